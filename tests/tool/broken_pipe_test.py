#!/usr/bin/python3
"""Standard output a pipe that nobody reads (as after `| head` has quit): the
dialogue and the close still finish, and the exit status is what it would
have been. Runs the tool with the stand-in VISA library, which logs the
calls it gets."""
import os
import subprocess
import sys
import tempfile

from tool_process import DEADLINE_S, environment, isolated_tool

RECALL = "MMEM:LOAD:STAT 1,'C:\\K_V\\Instr\\user\\Demo.dfl'"
CLOSES = ["close 2", "close 1"]  # the instrument session, then the resource manager
CASES = [
    # name, identity (None: the library's own), exit status, calls logged
    ("full reload", None, 0,
     ["write *IDN?", "write SYSTem:ERRor:ALL?", "write " + RECALL, "write *STB?",
      "write *ESR?"] + CLOSES),
    ("unsupported instrument", "Someone,Other,1,1", 8, ["write *IDN?"] + CLOSES),
]


def run_into_closed_pipe(copy, identity, log):
    extra = {"FAKE_VISA_CALL_LOG": log}
    if identity is not None:
        extra["FAKE_VISA_IDENTITY"] = identity
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        # Verbose, and the result as the exit status.
        return subprocess.run([copy, "Demo", "384"], stdin=subprocess.DEVNULL, stdout=write_end,
                              env=environment(**extra), timeout=DEADLINE_S).returncode
    finally:
        os.close(write_end)


def main():
    tool, library = sys.argv[1:3]
    with isolated_tool(tool, library) as copy, tempfile.TemporaryDirectory() as logs:
        for name, identity, exit_status, calls in CASES:
            log = os.path.join(logs, name.replace(" ", "_") + ".log")
            returncode = run_into_closed_pipe(copy, identity, log)
            assert returncode == exit_status, "%s: exit status %d" % (name, returncode)
            with open(log) as logged:
                assert logged.read().splitlines() == calls, "%s: calls %r" % (name, calls)
    print("broken pipe test passed")


if __name__ == "__main__":
    main()
