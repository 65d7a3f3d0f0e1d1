#!/usr/bin/python3
"""An instrument's identity holding terminal control sequences (retitle the
window, bell, clear the screen): on a terminal the verbose trace shows them
as ^X, in a pipe it keeps every byte. Runs the tool with the stand-in VISA
library answering that identity."""
import os
import subprocess
import sys
import termios
import time

from tool_process import (DEADLINE_S, end, environment, isolated_tool, read_until,
                          spawn_on_pty, wait_for_exit)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from verdicts import verdict_text  # noqa: E402

HOSTILE_IDENTITY = b"Kelvane,PLQ-40\x1b]0;owned\x07\x1b[2J,1\x7f,2.1"
SHOWN_ON_TERMINAL = b"Kelvane,PLQ-40^[]0;owned^G^[[2J,1^?,2.1\n"
SECTION_3 = b"**3** remote instrument detected :\n"
SUCCESS = verdict_text(0).encode()


def run_env():
    return environment(FAKE_VISA_IDENTITY=HOSTILE_IDENTITY.decode("latin-1"))


def on_terminal(copy):
    def output_as_written():
        # The terminal's output processing would turn LF into CR LF; the
        # trace is compared byte for byte. Standard input stays off the
        # terminal, so the run does not pause.
        attributes = termios.tcgetattr(1)
        attributes[1] &= ~termios.OPOST
        termios.tcsetattr(1, termios.TCSANOW, attributes)
        devnull = os.open(os.devnull, os.O_RDONLY)
        os.dup2(devnull, 0)
        os.close(devnull)

    pid, master = spawn_on_pty([copy, "Demo", "128"], run_env(), in_child=output_as_written)
    try:
        out, _ = read_until(master, None, time.monotonic() + DEADLINE_S)
        status = wait_for_exit(pid, time.monotonic() + DEADLINE_S)
        assert status is not None and os.waitstatus_to_exitcode(status) == 0, status
    finally:
        end(pid)
    os.close(master)
    assert SUCCESS in out, out
    assert SECTION_3 + SHOWN_ON_TERMINAL in out, out
    for control in (b"\x1b", b"\x07", b"\x7f"):
        assert control not in out, "%r reached the terminal: %r" % (control, out)


def in_pipe(copy):
    run = subprocess.run([copy, "Demo", "128"], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, env=run_env(), timeout=DEADLINE_S,
                         check=True)
    assert SECTION_3 + HOSTILE_IDENTITY + b"\n\0" in run.stdout, run.stdout
    assert SUCCESS in run.stdout, run.stdout


def main():
    tool, library = sys.argv[1:3]
    with isolated_tool(tool, library) as copy:
        on_terminal(copy)
        in_pipe(copy)
    print("terminal reply test passed")


if __name__ == "__main__":
    main()
