#!/usr/bin/python3
"""pyvisa's own instrument-assisted test suite against morvelt-sim --echo.

    keysight_suite.py --library LIBRARY --sim SIM --in-private-network HELPER
                      [--expect FILE] [--report FILE] [PYTEST_ARGUMENT...]

Debian's python3-pyvisa ships the suite its maintainers run against a VISA
library and an instrument that plays an echo protocol
(pyvisa.testsuite.keysight_assisted_tests). It wants that instrument at
TCPIP::127.0.0.1::INSTR (VXI-11, found through the portmapper on port 111)
and TCPIP::127.0.0.1::5025::SOCKET. This script runs itself again in a
private network namespace (through in-private-network, the tests' one way
in), where those ports are free, starts morvelt-sim there in echo mode with
the one launcher, runs the suite with pytest through pyvisa with the VISA
library LIBRARY (PYVISA_LIBRARY: "@py" for pyvisa-py, or the path of a
library such as our libmorvelt-visa.so), and prints every test's outcome
and a summary.

--expect FILE names the tests that must pass (one node id a line as the
report writes them, lines starting with "#" are comments): any of them
that does not fails the run. --report FILE
writes the outcome of every test there, one "OUTCOME NODE-ID" a line.
Further arguments go to pytest (-k EXPRESSION, say).

Exit status: 0 when every expected test passed (or no --expect was given
and pytest ran), 1 otherwise, 77 when this host allows no private network
namespace.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from sim_launcher import SimLauncher, SimNotReady, run_inside_private_network  # noqa: E402

EXIT_SKIP = 77
SUITE = "pyvisa.testsuite.keysight_assisted_tests"
# Where the suite expects its instrument; the portmapper, HiSLIP and socket
# ports are morvelt-sim's defaults in echo mode. The suite's pyvisa-shell
# test wants the instrument's *IDN? answer to hold "Keysight ", as the
# instrument its maintainers run it against answers.
SIM_OPTIONS = ["--echo", "--listen", "127.0.0.1",
               "--identity", "Keysight stand-in,morvelt-sim echo instrument,0,1"]
# pytest's exit statuses that still mean the suite ran: all passed, some
# failed.
PYTEST_RAN = (0, 1)


def outcomes_from_junit(path):
    """{node id: outcome} from pytest's JUnit XML: passed, failed, error,
    skipped or xfailed. A test the suite marks as expected to fail that
    passes all the same (pytest's XPASS) is passed here: JUnit XML does not
    tell them apart, and a pass is a pass."""
    outcomes = {}
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        module = case.get("classname", "")
        # classname is dotted: package.module.Class; the node id pytest
        # prints is path::Class::name, which -k and --deselect take too.
        parts = module.split(".")
        node = "::".join([parts[-2] + ".py", parts[-1], case.get("name")]) \
            if len(parts) >= 2 and parts[-1][:1].isupper() else \
            "::".join([parts[-1] + ".py", case.get("name")])
        outcome = "passed"
        for child in case:
            if child.tag == "failure":
                outcome = "failed"
            elif child.tag == "error":
                outcome = "error"
            elif child.tag == "skipped":
                outcome = "xfailed" if child.get("type") == "pytest.xfail" else "skipped"
        outcomes[node] = outcome
    return outcomes


def read_expected(path):
    """The node ids in the file; lines starting with "#" are comments (a
    node id may hold "#" itself: test_write_binary_values[ieee-#212])."""
    with open(path, encoding="utf-8") as f:
        return [line.strip() for line in f if line.strip() and not line.startswith("#")]


def run_suite(args, pytest_args):
    with tempfile.TemporaryDirectory() as work:
        junit = os.path.join(work, "suite.xml")
        env = dict(os.environ)
        env["PYVISA_KEYSIGHT_VIRTUAL_INSTR"] = "1"
        env["PYVISA_LIBRARY"] = args.library
        # The suite lives in the system's site-packages: nothing is written
        # there.
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        command = [sys.executable, "-m", "pytest", "--pyargs", SUITE, "-p", "no:cacheprovider",
                   "-q", "-rN", "--junitxml=" + junit, "-o", "junit_family=xunit1"] + pytest_args
        try:
            sim = SimLauncher(args.sim, SIM_OPTIONS)
        except SimNotReady as error:
            print(error, file=sys.stderr)
            return None, 1
        with sim:
            status = subprocess.run(command, env=env, cwd=work).returncode
        if sim.exit_status != 0:
            print("the simulator ended with status %s" % sim.exit_status, file=sys.stderr)
            return None, 1
        if status not in PYTEST_RAN or not os.path.exists(junit):
            print("pytest did not run the suite (status %d)" % status, file=sys.stderr)
            return None, 1
        return outcomes_from_junit(junit), 0


def main(argv):
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0], usage=__doc__.split("\n\n")[1].strip())
    parser.add_argument("--library", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--in-private-network", dest="helper", required=True)
    parser.add_argument("--expect")
    parser.add_argument("--report")
    args, pytest_args = parser.parse_known_args(argv)
    if not run_inside_private_network(args.helper):
        print("skipped: no private network namespace on this host")
        return EXIT_SKIP
    outcomes, status = run_suite(args, pytest_args)
    if outcomes is None:
        return status

    lines = ["%-8s %s" % (outcome, node) for node, outcome in sorted(outcomes.items())]
    print("\n".join(lines))
    counts = {}
    for outcome in outcomes.values():
        counts[outcome] = counts.get(outcome, 0) + 1
    print("with %s: %s of %d tests" % (
        args.library, ", ".join("%d %s" % (n, o) for o, n in sorted(counts.items())),
        len(outcomes)))
    if args.report:
        with open(args.report, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
    if not args.expect:
        return 0
    missing = [node for node in read_expected(args.expect) if outcomes.get(node) != "passed"]
    for node in missing:
        print("EXPECTED TO PASS: %s (%s)" % (node, outcomes.get(node, "not run")))
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
