"""The built tool as a process for the Python tests of tests/tool: a copy of
it alone in a directory of its own (optionally with a stand-in VISA library
beside it, where the tool finds its own), started on a pseudo-terminal or
with pipes, every wait bounded by a deadline."""
import contextlib
import os
import resource
import select
import shutil
import tempfile
import termios
import time

DEADLINE_S = 10
# The file name the tool loads our library by (its SONAME), from the build.
OWN_LIBRARY_NAME = os.environ["MORVELT_VISA_SONAME"]


@contextlib.contextmanager
def isolated_tool(tool, library=None):
    """Yields the path of a copy of the tool, away from the build tree's copy
    of our VISA library; with `library`, that library is found instead."""
    with tempfile.TemporaryDirectory() as alone:
        copy = os.path.join(alone, "morvelt")
        shutil.copy2(tool, copy)
        if library is not None:
            shutil.copy2(library, os.path.join(alone, OWN_LIBRARY_NAME))
        yield copy


def environment(**extra):
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    env.update(extra)
    return env


def no_core_dump():
    # SIGQUIT and its kind dump core by default; a test run leaves none.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def spawn_on_pty(argv, env, in_child=None):
    """Starts argv with a new pseudo-terminal as its controlling terminal and
    standard streams; returns (pid, master, modes): modes are the terminal's
    modes before the child could touch them (read after the fork, a busy
    machine may already show the child's own). in_child runs in the child
    before the exec."""
    master, slave = os.openpty()
    modes = termios.tcgetattr(master)
    pid = os.fork()
    if pid == 0:
        try:
            os.close(master)
            os.login_tty(slave)
            no_core_dump()
            if in_child is not None:
                in_child()
            os.chdir(os.path.dirname(argv[0]))
            os.execve(argv[0], argv, env)
        finally:
            os._exit(127)
    os.close(slave)
    return pid, master, modes


def read_until(fd, marker, deadline):
    """Reads fd until marker has been seen (or, with marker None, until the
    end of output); returns (bytes, seen)."""
    seen = b""
    while marker is None or marker not in seen:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return seen, False
        ready, _, _ = select.select([fd], [], [], remaining)
        if not ready:
            return seen, False
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # EIO: the terminal's other side is closed
            return seen, marker is None
        if not chunk:
            return seen, marker is None
        seen += chunk
    return seen, True


def wait_for_exit(pid, deadline, master=None):
    """Waits for pid until the deadline, draining the terminal meanwhile so
    the child never blocks on output; returns the wait status or None."""
    process = os.pidfd_open(pid)
    try:
        watched = [process] + ([master] if master is not None else [])
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return status
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            ready, _, _ = select.select(watched, [], [], remaining)
            if master in ready:
                try:
                    os.read(master, 4096)
                except OSError:
                    watched.remove(master)
    finally:
        os.close(process)


def end(pid):
    """Kills and reaps a child that a failed check left running."""
    try:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    except (ProcessLookupError, ChildProcessError):
        pass
