#!/usr/bin/python3
"""Checks a Windows build from its files' headers (objdump -p): each
executable and DLL is of the expected architecture and imports nothing but
the system's own DLLs (a program built against our VISA DLL: and that
DLL); our VISA DLL exports exactly the functions visa.h declares, and each
stand-in VISA DLL the six functions the tool binds, all under their plain
names.

usage: check_pe.py OBJDUMP ARCH --imports-only FILE... --visa-program FILE...
                   --visa FILE... --stand-in FILE...
  ARCH  i386 or x86-64 (objdump's pei-ARCH)
"""
import os
import re
import subprocess
import sys

VISA_H = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "visa", "include",
                      "visa.h")
# What the tool binds, and so what a stand-in for a vendor VISA offers.
TOOL_FUNCTIONS = {"viOpenDefaultRM", "viOpen", "viSetAttribute", "viWrite", "viRead", "viClose"}


def declared_functions():
    with open(VISA_H) as header:
        return set(re.findall(r"^ViStatus _VI_FUNC (vi\w+)\(", header.read(), re.M))

# DLLs every Windows system has. A build that needs anything else (the
# compiler's libstdc++-6.dll, libgcc_s_*.dll, libwinpthread-1.dll) would not
# start on a machine without the compiler.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ws2_32.dll", "advapi32.dll", "user32.dll"}
OUR_VISA_DLL = "morvelt-visa.dll"


def headers(objdump, path):
    return subprocess.run([objdump, "-p", path], check=True, stdout=subprocess.PIPE,
                          universal_newlines=True).stdout


def exported_names(dump):
    """The names in the export table's name pointer table."""
    match = re.search(r"\[Ordinal/Name Pointer\] Table\n((?:\s+\[\s*\d+\] .*\n)*)", dump)
    if match is None:
        return set()
    return {line.split("]", 1)[1].strip() for line in match.group(1).splitlines()}


def check(objdump, arch, path, exports, allowed_imports=SYSTEM_DLLS):
    """exports: the names the file must export, or None for no check."""
    problems = []
    dump = headers(objdump, path)
    if "file format pei-%s" % arch not in dump:
        problems.append("not a pei-%s file" % arch)
    imported = {name.lower() for name in re.findall(r"DLL Name: (\S+)", dump)}
    foreign = sorted(imported - allowed_imports)
    if foreign:
        problems.append("imports non-system DLLs: %s" % ", ".join(foreign))
    if exports is not None:
        exported = exported_names(dump)
        if exported != exports:
            problems.append("exports %s, not exactly %s (missing %s, more %s)" %
                            (sorted(exported), sorted(exports), sorted(exports - exported),
                             sorted(exported - exports)))
    for problem in problems:
        print("%s: %s" % (path, problem))
    if not problems:
        print("%s: pei-%s, imports %s%s" % (
            path, arch, ", ".join(sorted(imported)),
            ", exports the %d VISA functions" % len(exports) if exports is not None else ""))
    return not problems


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    objdump, arch = argv[1], argv[2]
    ok = True
    # What each mode checks: the exports, and the DLLs a file may import.
    modes = {"--imports-only": (None, SYSTEM_DLLS),
             "--visa-program": (None, SYSTEM_DLLS | {OUR_VISA_DLL}),
             "--visa": (declared_functions(), SYSTEM_DLLS),
             "--stand-in": (TOOL_FUNCTIONS, SYSTEM_DLLS)}
    exports, allowed = modes["--imports-only"]
    for argument in argv[3:]:
        if argument in modes:
            exports, allowed = modes[argument]
            continue
        ok = check(objdump, arch, argument, exports, allowed) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
