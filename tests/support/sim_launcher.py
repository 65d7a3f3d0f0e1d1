"""morvelt-sim for the Python tests and the scripts, started one way: launched
with the given options, waited for until it prints its `ready` line (within
a deadline), ended with SIGTERM by its PID and reaped, its exit status
checked. Also the one way they enter a private network namespace: by running
again under the `in-private-network` command of the build.

    with SimLauncher(sim_path, ["--family", "PLQ"]) as sim:
        ... sim.port, sim.fixed_port_address() ...
    # leaving the block stops it; stop() returns the exit status

As a command, for shell scripts:

    sim_launcher.py SIM [OPTION...] -- COMMAND [ARGUMENT...]

starts SIM with the options, runs COMMAND with MORVELT_SIM_PORT (the core
channel's port), MORVELT_SIM_READY (the whole ready line) and, when the ready
line names one, MORVELT_SIM_SOCKET_PORT (the raw socket port) in its
environment, then stops SIM. Exits with COMMAND's status, or 1 when SIM
does not become ready or does not end with status 0.
"""

import os
import select
import signal
import subprocess
import sys
import time

# How long the simulator may take to start listening, sanitizers included.
START_DEADLINE_S = 20
# How long it may take to end on SIGTERM, whatever it was doing.
STOP_DEADLINE_S = 10

READY_WORD = "ready"
HISLIP_WORD = "hislip"
SOCKET_WORD = "socket"
HIGHEST_PORT = 65535
LONGEST_PORT = 5
# Set in the environment of a script run again inside the namespace.
INSIDE_PRIVATE_NETWORK = "MORVELT_IN_PRIVATE_NETWORK"


class ReadyLine:
    """"ready PORT", perhaps followed by further words (another transport's
    port, say): the core channel's port, and the rest as printed."""

    def __init__(self, text, port, more):
        self.text = text
        self.port = port
        self.more = more

    def __repr__(self):
        return "ReadyLine(%r)" % self.text


def port_word(word):
    """The port a word names, 1 to 65535 in ASCII decimal digits alone; 0 for
    a word that names none, "0" among them."""
    if not word or len(word) > LONGEST_PORT or not word.isascii() or not word.isdigit():
        return 0
    number = int(word)
    return number if number <= HIGHEST_PORT else 0


def parse_ready_line(text):
    """A ReadyLine, or None unless text is "ready", a blank and a port from 1
    to 65535, with any further words separated by blanks."""
    prefix = READY_WORD + " "
    if not text.startswith(prefix):
        return None
    words = text[len(prefix):].split()
    if not words or not text[len(prefix):].startswith(words[0]):
        return None
    port = port_word(words[0])
    if port == 0:
        return None
    return ReadyLine(text, port, words[1:])


def named_port(ready, word):
    """The port that follows `word` in the words after the core port, which
    come in pairs of a transport's word and its port ("hislip 4880 socket
    5025"); 0 when it names none or the words do not come in pairs."""
    if len(ready.more) % 2 != 0:
        return 0
    for name, port in zip(ready.more[0::2], ready.more[1::2]):
        if name == word:
            return port_word(port)
    return 0


def hislip_port_of(ready):
    """The HiSLIP port the ready line names ("hislip PORT"), or 0."""
    return named_port(ready, HISLIP_WORD)


def socket_port_of(ready):
    """The raw socket port the ready line names ("socket PORT"), or 0."""
    return named_port(ready, SOCKET_WORD)


class SimNotReady(RuntimeError):
    pass


class SimLauncher:
    """One morvelt-sim, started with options and waited for until ready."""

    def __init__(self, executable, options, start_deadline_s=START_DEADLINE_S, run_under=()):
        self.process = subprocess.Popen(
            list(run_under) + [executable] + list(options),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.exit_status = None
        line = self._first_line(start_deadline_s)
        self.ready_line = parse_ready_line(line) if line is not None else None
        if self.ready_line is None:
            status = self.stop()
            if line is None:
                why = "never said it was ready within %g s" % start_deadline_s
            else:
                why = "said %r instead of 'ready PORT'" % line
            raise SimNotReady("the simulator %s (exit status %s)" % (why, status))
        self.port = self.ready_line.port

    @property
    def pid(self):
        return self.process.pid

    def _first_line(self, deadline_s):
        deadline = time.monotonic() + deadline_s
        line = b""
        while not line.endswith(b"\n"):
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            ready, _, _ = select.select([self.process.stdout], [], [], remaining)
            if not ready:
                return None
            # One byte at a time: nothing after the line stays in a buffer.
            chunk = os.read(self.process.stdout.fileno(), 1)
            if not chunk:
                return None
            line += chunk
        return line[:-1].decode("ascii", "replace")

    def fixed_port_address(self, host="127.0.0.1"):
        """The core channel at its port, without the portmapper."""
        return "TCPIP::%s,%d::INSTR" % (host, self.port)

    @property
    def hislip_port(self):
        """The HiSLIP port the ready line names ("hislip PORT"), or 0."""
        return hislip_port_of(self.ready_line)

    def hislip_address(self, sub_address="hislip0", host="127.0.0.1"):
        """The HiSLIP server at its port."""
        return "TCPIP::%s::%s,%d::INSTR" % (host, sub_address, self.hislip_port)

    @property
    def socket_port(self):
        """The raw socket port the ready line names ("socket PORT"), or 0."""
        return socket_port_of(self.ready_line)

    def socket_address(self, host="127.0.0.1"):
        """The raw socket at its port, as a VISA SOCKET resource."""
        return "TCPIP::%s::%d::SOCKET" % (host, self.socket_port)

    def stop(self, deadline_s=STOP_DEADLINE_S):
        """SIGTERM by PID, then waits for the exit and reaps the simulator
        (killed at the deadline). Its exit status, negative for a signal as
        subprocess gives it; the same again on a later call."""
        if self.exit_status is not None:
            return self.exit_status
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
        try:
            self.exit_status = self.process.wait(timeout=deadline_s)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            # Killed at the deadline: not an end of its own.
            self.exit_status = -signal.SIGKILL
        self.process.stdout.close()
        return self.exit_status

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


def run_inside_private_network(helper, lan=False):
    """Runs the calling script again, with the same arguments, under
    in-private-network (the helper's path), with the test LAN when lan is
    true (hosts then join it with `lan-host`). True inside the namespace;
    False when this host allows none; otherwise it does not return, as the
    process becomes the one inside."""
    if os.environ.get(INSIDE_PRIVATE_NETWORK) == "1":
        return True
    lan_option = ["--lan"] if lan else []
    if subprocess.run([helper] + lan_option + ["true"]).returncode != 0:
        return False
    env = dict(os.environ)
    env[INSIDE_PRIVATE_NETWORK] = "1"
    script = os.path.abspath(sys.argv[0])
    os.execve(helper, [helper] + lan_option + [sys.executable, script] + sys.argv[1:], env)


def main(argv):
    if "--" not in argv or argv.index("--") < 1 or argv.index("--") == len(argv) - 1:
        sys.stderr.write(__doc__)
        return 2
    split = argv.index("--")
    executable, options, command = argv[0], argv[1:split], argv[split + 1:]
    try:
        sim = SimLauncher(executable, options)
    except SimNotReady as error:
        print(error, file=sys.stderr)
        return 1
    with sim:
        env = dict(os.environ)
        env["MORVELT_SIM_PORT"] = str(sim.port)
        env["MORVELT_SIM_READY"] = sim.ready_line.text
        if sim.socket_port:
            env["MORVELT_SIM_SOCKET_PORT"] = str(sim.socket_port)
        status = subprocess.run(command, env=env).returncode
    if status < 0:
        # Ended by a signal, told as a shell tells it.
        status = 128 - status
    if sim.exit_status != 0:
        print("the simulator ended with status %s" % sim.exit_status, file=sys.stderr)
        return 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
