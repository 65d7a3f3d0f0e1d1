#!/usr/bin/python3
"""Checks a Windows build from its files' headers (objdump -p): each
executable and DLL is of the expected architecture and imports nothing but
the system's own DLLs, and each VISA DLL exports exactly the functions
the tool binds, under their plain names: the six of a reload, and for our
own DLL (--own-visa) also the search functions of --list.

usage: check_pe.py OBJDUMP ARCH --imports-only FILE... --visa FILE...
                   --own-visa FILE...
  ARCH  i386 or x86-64 (objdump's pei-ARCH)
"""
import re
import subprocess
import sys

VISA_FUNCTIONS = {"viOpenDefaultRM", "viOpen", "viSetAttribute", "viWrite", "viRead", "viClose"}
SEARCH_FUNCTIONS = {"viFindRsrc", "viFindNext"}

# DLLs every Windows system has. A build that needs anything else (the
# compiler's libstdc++-6.dll, libgcc_s_*.dll, libwinpthread-1.dll) would not
# start on a machine without the compiler.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ws2_32.dll", "advapi32.dll", "user32.dll"}


def headers(objdump, path):
    return subprocess.run([objdump, "-p", path], check=True, stdout=subprocess.PIPE,
                          universal_newlines=True).stdout


def exported_names(dump):
    """The names in the export table's name pointer table."""
    match = re.search(r"\[Ordinal/Name Pointer\] Table\n((?:\s+\[\s*\d+\] .*\n)*)", dump)
    if match is None:
        return set()
    return {line.split("]", 1)[1].strip() for line in match.group(1).splitlines()}


def check(objdump, arch, path, expected_exports):
    problems = []
    dump = headers(objdump, path)
    if "file format pei-%s" % arch not in dump:
        problems.append("not a pei-%s file" % arch)
    imported = {name.lower() for name in re.findall(r"DLL Name: (\S+)", dump)}
    foreign = sorted(imported - SYSTEM_DLLS)
    if foreign:
        problems.append("imports non-system DLLs: %s" % ", ".join(foreign))
    if expected_exports is not None:
        exported = exported_names(dump)
        if exported != expected_exports:
            problems.append("exports %s, not exactly %s" %
                            (sorted(exported), sorted(expected_exports)))
    for problem in problems:
        print("%s: %s" % (path, problem))
    if not problems:
        exports = (", exports %s" % ", ".join(sorted(expected_exports))
                   if expected_exports is not None else "")
        print("%s: pei-%s, imports %s%s" % (path, arch, ", ".join(sorted(imported)), exports))
    return not problems


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    objdump, arch = argv[1], argv[2]
    ok = True
    expected = None
    exports_of = {"--imports-only": None, "--visa": VISA_FUNCTIONS,
                  "--own-visa": VISA_FUNCTIONS | SEARCH_FUNCTIONS}
    for argument in argv[3:]:
        if argument in exports_of:
            expected = exports_of[argument]
            continue
        ok = check(objdump, arch, argument, expected) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
