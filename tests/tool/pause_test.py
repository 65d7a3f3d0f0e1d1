#!/usr/bin/python3
"""The verbose pause on a terminal: prompts, waits for one key, restores the
terminal, also when a signal ends the wait; and does not touch the terminal
at all from the background. Runs the tool on a pseudo-terminal with no VISA
library to be found, so the run itself ends at once with its report."""
import os
import signal
import sys
import termios
import time

from tool_process import (DEADLINE_S, end, environment, isolated_tool, read_until,
                          spawn_on_pty, wait_for_exit)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from verdicts import verdict_text  # noqa: E402

PROMPT = b"Press any key to continue . . ."
# Result 3, no VISA library, as the terminal shows it: each newline as CR LF.
NO_VISA_REPORT = verdict_text(3).replace("\n", "\r\n").encode()
# Signals that end the process while it waits: from the keyboard (Ctrl-C,
# Ctrl-\), a hang-up of the terminal, another process.
ENDING_SIGNALS = [signal.SIGINT, signal.SIGQUIT, signal.SIGHUP, signal.SIGTERM,
                  signal.SIGUSR1]
# How a background job that touched the terminal showed up before: stopped.
STOPPED = 99


def waiting_on_pty(copy):
    """Starts a verbose run on a new terminal and waits for its prompt;
    returns (pid, master, modes before the run)."""
    pid, master, before = spawn_on_pty([copy, "Demo", "128"], environment())
    seen, prompted = read_until(master, PROMPT, time.monotonic() + DEADLINE_S)
    assert prompted, "no prompt: %r" % seen
    assert NO_VISA_REPORT in seen, seen
    waiting = termios.tcgetattr(master)
    assert not waiting[3] & termios.ICANON, "terminal still line-buffered while waiting"
    assert not waiting[3] & termios.ECHO, "key press would be echoed"
    done, _ = os.waitpid(pid, os.WNOHANG)
    assert done == 0, "the pause did not wait"
    return pid, master, before


def key_press_ends_the_pause(copy):
    pid, master, before = waiting_on_pty(copy)
    try:
        os.write(master, b"x")
        status = wait_for_exit(pid, time.monotonic() + DEADLINE_S, master)
        assert status is not None, "a key press did not end the pause"
        assert os.waitstatus_to_exitcode(status) == 0
    finally:
        end(pid)
    assert termios.tcgetattr(master)[3] == before[3], "terminal modes not restored"
    os.close(master)


def ending_signal_restores_the_terminal(copy, signal_number):
    name = signal.Signals(signal_number).name
    pid, master, before = waiting_on_pty(copy)
    try:
        os.kill(pid, signal_number)
        status = wait_for_exit(pid, time.monotonic() + DEADLINE_S, master)
        assert status is not None, "%s did not end the pause" % name
        assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal_number, \
            "%s: ended with wait status %#x, not by the signal" % (name, status)
    finally:
        end(pid)
    assert termios.tcgetattr(master)[3] == before[3], "%s: terminal modes not restored" % name
    os.close(master)


def start_in_background(copy):
    """In the child on the new terminal (its session leader, in the
    foreground): runs the tool in a process group of its own, as a shell
    does for `morvelt Demo 128 &`, and exits with its status, or STOPPED."""
    def run_as_background_job():
        # SIGCHLD tells of the job's stop as well as of its end.
        signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGCHLD])
        job = os.fork()
        if job == 0:
            try:
                signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGCHLD])
                os.setpgid(0, 0)
                os.execve(copy, [copy, "Demo", "128"], environment())
            finally:
                os._exit(127)
        deadline = time.monotonic() + DEADLINE_S
        while True:
            done, status = os.waitpid(job, os.WUNTRACED | os.WNOHANG)
            if done and os.WIFSTOPPED(status):
                os.kill(job, signal.SIGKILL)
                os._exit(STOPPED)
            if done:
                os._exit(os.waitstatus_to_exitcode(status) & 0xFF)
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                os.kill(job, signal.SIGKILL)
                os._exit(STOPPED + 1)
            signal.sigtimedwait([signal.SIGCHLD], remaining)
    return run_as_background_job


def background_run_never_waits(copy):
    pid, master, before = spawn_on_pty([copy], environment(),
                                       in_child=start_in_background(copy))
    try:
        seen, _ = read_until(master, None, time.monotonic() + DEADLINE_S)
        status = wait_for_exit(pid, time.monotonic() + DEADLINE_S)
        assert status is not None, "the background job did not end"
        code = os.waitstatus_to_exitcode(status)
        assert code != STOPPED, "the background job was stopped (SIGTTOU/SIGTTIN)"
        assert code == 0, "background job ended with %d: %r" % (code, seen)
        assert NO_VISA_REPORT in seen, seen
        assert PROMPT not in seen, "a background job prompted for a key"
    finally:
        end(pid)
    assert termios.tcgetattr(master)[3] == before[3], "terminal modes changed"
    os.close(master)


def main():
    with isolated_tool(sys.argv[1]) as copy:
        key_press_ends_the_pause(copy)
        for signal_number in ENDING_SIGNALS:
            ending_signal_restores_the_terminal(copy, signal_number)
        background_run_never_waits(copy)
    print("pause test passed")


if __name__ == "__main__":
    main()
