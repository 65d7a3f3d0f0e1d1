#!/usr/bin/python3
"""A manual page against what it documents: `mandoc -T lint` has nothing to
say about it, and
- a program's page shows everything the program's own usage text
  (`PROGRAM --help`) offers: every option, every address form, every flag
  bit, every value of a list such as PLQ|QN|PLT; the other way round, every
  address form the page lists under "Addresses" is in the usage text too,
  so neither can learn a transport the other does not;
- the library's page shows every function visa.h declares and every
  attribute the library's attribute table has.

usage: man_test.py PAGE PROGRAM
       man_test.py PAGE --library VISA_H ATTRIBUTES_CPP
"""
import re
import subprocess
import sys

DEADLINE_S = 30

# Cross-references between this project's own pages: mandoc looks them up
# among the installed pages only, so they are found once the packages are
# installed.
OWN_PAGES = ("morvelt 1", "morvelt-sim 1", "morvelt-visa 7")
OWN_REFERENCE = re.compile(
    r"STYLE: referenced manual not found: Xr (%s)( \(\d+ times\))?$"
    % "|".join(re.escape(name) for name in OWN_PAGES))

OPTION = re.compile(r"(?<![\w/-])(--?[A-Za-z][\w-]*|/\?)")
# A serial form has its port in the interface part: ASRLn::INSTR,
# ASRL/dev/PATH::INSTR.
ADDRESS_FORM = re.compile(r"\b[A-Z]+(?:n|/[\w/.-]*)?::\S*INSTR\b")
FLAG_BIT = re.compile(r"\b\d+ \(0x[0-9A-Fa-f]+\)")
ALTERNATIVES = re.compile(r"\b[A-Z]+(?:\|[A-Z]+)+\b")
# In the rendered page: a subsection head is indented by three blanks, the
# tag of a list item in it by five.
ADDRESSES_HEAD = "   Addresses"
SUBSECTION_HEAD = re.compile(r"^ {3}\S")
LISTED_FORM = re.compile(r"^ {5}(%s)$" % ADDRESS_FORM.pattern)


def lint_messages(page):
    """What mandoc says about the page; not what it says about the
    machine's own page index (an outdated mandoc.db, say)."""
    completed = subprocess.run(["mandoc", "-T", "lint", page], capture_output=True,
                               text=True, timeout=DEADLINE_S)
    about_page = "mandoc: %s:" % page
    return [m for m in (completed.stdout + completed.stderr).splitlines()
            if m.startswith(about_page) and not OWN_REFERENCE.search(m)]


def rendered(page):
    text = subprocess.run(["mandoc", "-T", "ascii", "-O", "width=1000", page],
                          capture_output=True, text=True, check=True,
                          timeout=DEADLINE_S).stdout
    # Bold and underline are overstrikes: a character, a backspace, another.
    return re.sub(".\b", "", text)


def offered(usage):
    """What the usage text offers, each item once, in order."""
    items = OPTION.findall(usage) + ADDRESS_FORM.findall(usage) + FLAG_BIT.findall(usage)
    for alternatives in ALTERNATIVES.findall(usage):
        items += alternatives.split("|")
    return list(dict.fromkeys(items))


def listed_address_forms(text):
    """The address forms the page's "Addresses" subsection lists, one a tag."""
    lines = text.splitlines()
    if ADDRESSES_HEAD not in lines:
        return []
    forms = []
    for line in lines[lines.index(ADDRESSES_HEAD) + 1:]:
        if SUBSECTION_HEAD.match(line):
            break
        listed = LISTED_FORM.match(line)
        if listed:
            forms.append(listed.group(1))
    return forms


def appears(item, text):
    return re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(item), text) is not None


def library_items(header, attribute_table):
    """The functions visa.h declares and the attributes of the table."""
    with open(header) as f:
        functions = re.findall(r"^ViStatus _VI_FUNC (vi\w+)\(", f.read(), re.M)
    with open(attribute_table) as f:
        attributes = re.findall(r"^\s*\{(VI_ATTR_\w+),", f.read(), re.M)
    return list(dict.fromkeys([name + "()" for name in functions] + attributes))


def check_library(page, header, attribute_table):
    failures = ["mandoc -T lint: " + m for m in lint_messages(page)]
    items = library_items(header, attribute_table)
    if not items:
        failures.append("nothing found to check in %s and %s" % (header, attribute_table))
    text = rendered(page)
    failures += ["the library has %s, the page never shows it" % item
                 for item in items if item not in text]
    for failure in failures:
        print("FAIL", failure)
    print("%s: %d functions and attributes checked" % (page, len(items)))
    return 1 if failures else 0


def main():
    if len(sys.argv) == 5 and sys.argv[2] == "--library":
        return check_library(sys.argv[1], sys.argv[3], sys.argv[4])
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    page, program = sys.argv[1], sys.argv[2]
    failures = ["mandoc -T lint: " + m for m in lint_messages(page)]

    usage = subprocess.run([program, "--help"], capture_output=True, text=True,
                           timeout=DEADLINE_S)
    items = offered(usage.stdout)
    if usage.returncode != 0 or not items:
        failures.append("%s --help: status %d, nothing offered:\n%s"
                        % (program, usage.returncode, usage.stdout))
    text = rendered(page)
    failures += ["%s --help offers %r, the page never shows it" % (program, item)
                 for item in items if not appears(item, text)]
    forms = listed_address_forms(text)
    failures += ["the page lists the address form %r, %s --help does not" % (form, program)
                 for form in forms if form not in ADDRESS_FORM.findall(usage.stdout)]

    for failure in failures:
        print("FAIL", failure)
    print("%s: %d items of the usage and %d address forms of the page checked"
          % (page, len(items), len(forms)))
    print("man: %d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
