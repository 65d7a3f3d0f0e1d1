#!/usr/bin/python3
"""The library exports exactly the functions visa.h declares, and the
Windows module definition lists the same: no function is missing from any
of the three, and nothing else leaves the library.

usage: exported_symbols.py LIBRARY VISA_H MODULE_DEF
"""
import re
import subprocess
import sys


def exported(library):
    out = subprocess.run(["nm", "-D", "--defined-only", library], check=True,
                         capture_output=True, text=True).stdout
    return {line.split()[-1] for line in out.splitlines() if line.strip()}


def declared(header):
    with open(header) as f:
        return set(re.findall(r"^ViStatus _VI_FUNC (vi\w+)\(", f.read(), re.M))


def listed(module_def):
    with open(module_def) as f:
        text = f.read()
    return set(re.findall(r"^\s+(vi\w+)\s*$", text.split("EXPORTS", 1)[1], re.M))


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sets = {"exported by the library": exported(sys.argv[1]),
            "declared in visa.h": declared(sys.argv[2]),
            "listed in the .def file": listed(sys.argv[3])}
    reference = sets["declared in visa.h"]
    failed = not reference
    for name, names in sets.items():
        for missing in sorted(reference - names):
            print("FAIL %s is not %s" % (missing, name))
            failed = True
        for extra in sorted(names - reference):
            print("FAIL %s is %s but not declared in visa.h" % (extra, name))
            failed = True
    print("%d functions checked" % len(reference))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
