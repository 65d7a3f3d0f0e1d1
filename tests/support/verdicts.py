"""What a verbose run reports for each result code, read from verdicts.h,
the one copy the C++ tests compare against too.

    verdict_text(6)  # its lines and the blank line after them
"""

import ast
import os
import re

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "verdicts.h")

_STRING = r'"(?:[^"\\\n]|\\.)*"'
# {code, "lines" "lines"...} inside kVerdicts.
_ENTRY = re.compile(r"\{\s*(-?\d+),\s*((?:%s\s*)+)\}" % _STRING)
_UNKNOWN = re.compile(r"kUnknownVerdict\[\]\s*=\s*((?:%s\s*)+);" % _STRING)


def _joined(literals):
    """The value of adjacent C string literals; the texts use no escape
    that Python reads differently."""
    return "".join(ast.literal_eval(part) for part in re.findall(_STRING, literals))


def _read_table():
    with open(HEADER, encoding="ascii") as header:
        source = header.read()
    table = source[source.index("kVerdicts[]"):source.index("kUnknownVerdict")]
    lines = {int(code): _joined(literals) for code, literals in _ENTRY.findall(table)}
    unknown = _UNKNOWN.search(source)
    if not lines or unknown is None:
        raise RuntimeError("no verdict table in " + HEADER)
    return lines, _joined(unknown.group(1))


VERDICT_LINES, UNKNOWN_VERDICT = _read_table()


def verdict_text(result):
    """The report for a result as a verbose run prints it: its lines and a
    blank line."""
    return VERDICT_LINES.get(result, UNKNOWN_VERDICT) + "\n"
