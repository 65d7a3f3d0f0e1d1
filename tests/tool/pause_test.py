#!/usr/bin/python3
"""The verbose pause on a terminal: prompts, waits for one key, restores the
terminal. Runs the tool on a pseudo-terminal with no VISA library to be found,
so the run itself ends at once with its report."""
import os
import pty
import select
import shutil
import sys
import tempfile
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from verdicts import verdict_text  # noqa: E402

PROMPT = b"Press any key to continue . . ."
# Result 3, no VISA library, as the terminal shows it: each newline as CR LF.
NO_VISA_REPORT = verdict_text(3).replace("\n", "\r\n").encode()
DEADLINE_S = 10


def read_until(fd, marker, deadline):
    seen = b""
    while marker not in seen:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return seen, False
        ready, _, _ = select.select([fd], [], [], remaining)
        if not ready:
            return seen, False
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            return seen, False
        if not chunk:
            return seen, False
        seen += chunk
    return seen, True


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory() as alone:
        # Away from the build tree, where our VISA library would be found.
        copy = os.path.join(alone, "morvelt")
        shutil.copy2(tool, copy)
        env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
        pid, master = pty.fork()
        if pid == 0:
            os.execve(copy, [copy, "Demo", "128"], env)
        done = 0
        try:
            before = termios.tcgetattr(master)
            deadline = time.monotonic() + DEADLINE_S
            seen, prompted = read_until(master, PROMPT, deadline)
            assert prompted, "no prompt: %r" % seen
            assert NO_VISA_REPORT in seen, seen
            waiting = termios.tcgetattr(master)
            assert not waiting[3] & termios.ICANON, "terminal still line-buffered while waiting"
            assert not waiting[3] & termios.ECHO, "key press would be echoed"
            # Still waiting: nothing has ended the process yet.
            done, _ = os.waitpid(pid, os.WNOHANG)
            assert done == 0, "the pause did not wait"
            os.write(master, b"x")
            while time.monotonic() < deadline:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    break
                read_until(master, b"\n", min(deadline, time.monotonic() + 0.1))
            assert done, "a key press did not end the pause"
            assert os.waitstatus_to_exitcode(status) == 0
        finally:
            if not done:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
        after = termios.tcgetattr(master)
        assert after[3] == before[3], "terminal modes not restored"
        os.close(master)
    print("pause test passed")


if __name__ == "__main__":
    main()
