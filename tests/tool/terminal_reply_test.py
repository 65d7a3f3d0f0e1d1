#!/usr/bin/python3
"""An instrument's identity holding terminal control sequences (retitle the
window, bell, clear the screen), with C0 control characters, C1 ones as
bytes and C1 ones encoded in UTF-8: on a terminal the verbose trace shows
them as cat -v does (^X, M-^X), in a pipe it keeps every byte. Runs the
tool with the stand-in VISA library answering each identity."""
import os
import subprocess
import sys
import termios
import time

from tool_process import (DEADLINE_S, end, environment, isolated_tool, read_until,
                          spawn_on_pty, wait_for_exit)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from verdicts import verdict_text  # noqa: E402

class Identity:
    def __init__(self, sent, shown_on_terminal, result):
        self.sent = sent
        self.shown_on_terminal = shown_on_terminal
        self.verdict = verdict_text(result).encode()


IDENTITIES = [
    Identity(b"Kelvane,PLQ-40\x1b]0;owned\x07\x1b[2J,1\x7f,2.1",
             b"Kelvane,PLQ-40^[]0;owned^G^[[2J,1^?,2.1", 0),
    # U+009D OSC retitles the window, U+009C ST ends it, U+009B CSI 2J
    # clears the screen; no family is named, so the run ends with 8.
    Identity(b"\xc2\x9d0;PWNED\xc2\x9c\xc2\x9b2J", b"M-BM-^]0;PWNEDM-BM-^\\M-BM-^[2J", 8),
    # The same as single bytes, which a terminal in an 8-bit mode obeys.
    Identity(b"Kelvane,PLQ-40\x9d0;owned\x9c\x9b2J,1,2.1",
             b"Kelvane,PLQ-40M-^]0;ownedM-^\\M-^[2J,1,2.1", 0),
]
SECTION_3 = b"**3** remote instrument detected :\n"
CONTROL_BYTES = [bytes([b]) for b in list(range(0x01, 0x20)) + list(range(0x7f, 0xa0))
                 if bytes([b]) not in (b"\t", b"\n", b"\r")]


def run_env(identity):
    # fsdecode: the environment takes the identity's bytes back unchanged.
    return environment(FAKE_VISA_IDENTITY=os.fsdecode(identity.sent))


def on_terminal(copy, identity):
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

    pid, master = spawn_on_pty([copy, "Demo", "128"], run_env(identity),
                               in_child=output_as_written)
    try:
        out, _ = read_until(master, None, time.monotonic() + DEADLINE_S)
        status = wait_for_exit(pid, time.monotonic() + DEADLINE_S)
        assert status is not None and os.waitstatus_to_exitcode(status) == 0, status
    finally:
        end(pid)
    os.close(master)
    assert identity.verdict in out, out
    assert SECTION_3 + identity.shown_on_terminal + b"\n" in out, out
    for control in CONTROL_BYTES:
        assert control not in out, "%r reached the terminal: %r" % (control, out)


def in_pipe(copy, identity):
    run = subprocess.run([copy, "Demo", "128"], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, env=run_env(identity), timeout=DEADLINE_S,
                         check=True)
    assert SECTION_3 + identity.sent + b"\n\0" in run.stdout, run.stdout
    assert identity.verdict in run.stdout, run.stdout


def main():
    tool, library = sys.argv[1:3]
    with isolated_tool(tool, library) as copy:
        for identity in IDENTITIES:
            on_terminal(copy, identity)
            in_pipe(copy, identity)
    print("terminal reply test passed")


if __name__ == "__main__":
    main()
