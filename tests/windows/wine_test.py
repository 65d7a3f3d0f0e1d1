#!/usr/bin/python3
"""The 64-bit Windows build under Wine: morvelt.exe with our morvelt-visa.dll
beside it, against a Linux morvelt-sim on loopback, and `morvelt --list`
finding one on a host of its own on the test LAN.

Runs inside a private network namespace of its own with the test LAN (it
re-executes itself under in-private-network --lan), so the simulator's
portmapper takes port 111 and the tool can be run at its default address. Wine creates its sockets in the
wineserver, so the wineserver is started in that namespace too, and ended
before the script returns.

With --zip it checks the 64-bit archive of scripts/package-windows
instead: unzipped into the C: drive of a fresh prefix, the tool runs a
reload from there.

usage: wine_test.py (--build DIR | --zip PATH) --sim PATH
                   --in-private-network PATH --prefix DIR [--wine PATH]
                   [--case CLASS]...
  --build   the Windows build tree (bin/morvelt.exe, bin/morvelt-visa.dll,
            bin/visa_c_program.exe, tests/windows/fake-visa/*.dll)
  --zip     the archive morvelt-VERSION-win64.zip
  --sim     the Linux morvelt-sim executable
  --in-private-network
            the Linux build's command that enters a private network namespace
  --prefix  the WINEPREFIX to use (created on first use; with --zip,
            removed first and made anew)
  --wine    Wine's 64-bit loader (default: wine64 on PATH, else
            /usr/lib/wine/wine64); wineserver is taken from beside it
  --case    with --build, run only this test class (ReloadUnderWine,
            SerialUnderWine, ...); may be given again
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import termios
import time
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from sim_launcher import SimLauncher, run_inside_private_network  # noqa: E402
from verdicts import verdict_text  # noqa: E402

IDENTITY = "Kelvane,PLQ-40,100042,2.1"
DEFAULT_ADDRESS = "TCPIP::localhost::INSTR"
# The simulator's HiSLIP side is at its default port inside the namespace.
HISLIP_ADDRESS = "TCPIP::localhost::hislip0::INSTR"
SYSTEM_FAKE_IDENTITY = "Fake,PLQ-SYSTEM,1,1"
# A simulator's host on the test LAN.
LAN_SIMULATOR = "192.0.2.10"
PLANTED_FAKE_IDENTITY = "Fake,PLQ-PLANTED,1,1"
# The message log writes a backslash as two.
LOGGED_PLQ_DIRECTORY = "C:\\\\K_V\\\\Instr\\\\user\\\\"
# What a typical reload says to the PLQ instrument, as the log shows it.
PLQ_DIALOGUE = ["*IDN?", "SYSTem:ERRor:ALL?",
                "MMEM:LOAD:STAT 1,'" + LOGGED_PLQ_DIRECTORY + "Demo.dfl'", "*STB?", "*ESR?"]
# On a serial line every message ends with its newline, which the log
# writes as \x0a.
LOGGED_NEWLINE = "\\x0a"

# Wine's COM ports for the serial tests, numbered above the ones Wine gives
# the machine's own serial devices (from COM1 up).
SERIAL_COM_PORT = 33
SERIAL_ADDRESS = "ASRL%d::INSTR" % SERIAL_COM_PORT
MISSING_COM_PORT = 34
# serial_line_program's timeout.
SERIAL_PROGRAM_TIMEOUT_S = 5.0
NOT_A_PORT_COM_PORT = 35

# Bound for a run expected to end normally; a hang shows as a killed run.
RUN_DEADLINE_S = 60
# Wine's first start in a new prefix sets the prefix up.
PREFIX_SETUP_DEADLINE_S = 300
# The library's own open deadline: a refused connection must be reported
# well before it.
OPEN_DEADLINE_S = 3.0
# A hung read is given up after the tool's 500 ms timeout and the library's
# margin; this bound only keeps an endless wait from passing.
HUNG_READ_BOUND_S = 5.0

VERDICT_NOT_AVAILABLE = verdict_text(6)
VERDICT_OPEN_FAILED = verdict_text(3)
VERDICT_IO_FAILED = verdict_text(2)
VERDICT_SUCCESS = verdict_text(0)

# What the command processor's PAUSE leaves after the verdict: its prompt,
# and nothing else (standard input is empty, so it returns at once).
PAUSE_TAIL = re.compile(r"(Press any key to continue[^\n]*\n?)?\Z")

config = None
baseline_s = None


def reply_field(text):
    """The 84-character reply field as the trace prints it."""
    field = text + "\0"
    return field + " " * (84 - len(field))


def typical_verbose_trace(address):
    """What `morvelt Demo 128 ADDRESS` prints when the PLQ instrument of
    IDENTITY takes the setup."""
    return (
        "Morvelt  v. 1.1, KVN 9KQP_LT, July 12th, 2016\n"
        "\n"
        "**1** number of command line parameters:  3\n"
        "\n"
        "**2** commands detected :\n"
        "1: Demo\n"
        "2: 128\n"
        "3: " + address + "\n"
        "\n"
        "\n"
        "**3** remote instrument detected :\n"
        + reply_field(IDENTITY + "\n") +
        "\n"
        "\n"
        "**4** status load command to INSTR :\n"
        "MMEM:LOAD:STAT 1,'C:\\K_V\\Instr\\user\\Demo.dfl'\n"
        "\n"
        "**5** INSTR status byte & error status register :\n"
        "Status STB :0\n"
        "Status ESR :0\n"
        "\n" + VERDICT_SUCCESS)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine_environment(extra=None):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "WINEPATH")}
    env["WINEPREFIX"] = config.prefix
    env["WINEDEBUG"] = "-all"
    # No Mono or Gecko installer for a console program.
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    if extra:
        env.update(extra)
    return env


class Outcome:
    def __init__(self, completed, elapsed):
        self.exit_status = completed.returncode
        # Windows writes text mode: every line ends in CR LF.
        self.out = completed.stdout.decode("latin-1").replace("\r\n", "\n")
        self.err = completed.stderr.decode("latin-1", "replace")
        self.elapsed = elapsed

    def before_pause(self):
        """The output without the pause's prompt at its end; anything else
        after the verdict stays, so that a comparison sees it."""
        match = PAUSE_TAIL.search(self.out)
        return self.out[:match.start()]

    def __str__(self):
        return "exit %d after %.2f s\n--- stdout\n%s--- stderr\n%s" % (
            self.exit_status, self.elapsed, self.out, self.err)


def run_tool(parameters, executable=None, cwd=None, env=None):
    executable = executable or config.tool
    started = time.monotonic()
    completed = subprocess.run(
        [config.wine, executable] + parameters, stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd or config.scratch,
        env=env or wine_environment(), timeout=RUN_DEADLINE_S)
    return Outcome(completed, time.monotonic() - started)


class Simulator:
    """One morvelt-sim with its setup store and message log; the default
    portmapper port 111 and the HiSLIP port 4880 are free inside the
    namespace."""

    def __init__(self, test, options, setups=("Demo.dfl",)):
        self.dir = tempfile.mkdtemp(dir=config.scratch)
        store = os.path.join(self.dir, "store")
        os.mkdir(store)
        for name in setups:
            with open(os.path.join(store, name), "w") as setup:
                setup.write("stored setup\n")
        self.log = os.path.join(self.dir, "messages.log")
        test.addCleanup(self.stop)
        self.launcher = SimLauncher(config.sim, ["--store", store, "--log", self.log] + options)

    def fixed_port_address(self, host="127.0.0.1"):
        return self.launcher.fixed_port_address(host)

    def transcript(self):
        with open(self.log) as log:
            return log.read().splitlines()

    def stop(self):
        if hasattr(self, "launcher"):
            self.launcher.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class ListUnderWine(unittest.TestCase):
    def test_list_identify_finds_the_simulator_on_the_lan(self):
        # A host of its own, so the DLL's Winsock broadcast and multicast
        # really travel to it.
        lan_host = os.path.join(os.path.dirname(config.in_private_network), "lan-host")
        launcher = SimLauncher(config.sim, ["--lan-address", LAN_SIMULATOR, "--mdns",
                                            "--family", "PLQ"],
                               run_under=[lan_host, LAN_SIMULATOR])
        self.addCleanup(launcher.stop)
        # Without the serial ports: Wine gives the machine's own (COM1 for
        # /dev/ttyS0) to the prefix.
        outcome = run_tool(["--list", "--identify"],
                           env=wine_environment({"MORVELT_VISA_SERIAL_SEARCH_MS": "0"}))
        self.assertEqual(outcome.exit_status, 0, outcome)
        self.assertEqual(outcome.out.splitlines(), [
            "TCPIP0::%s::hislip0::INSTR  %s" % (LAN_SIMULATOR, IDENTITY),
            "TCPIP0::%s::inst0::INSTR    %s" % (LAN_SIMULATOR, IDENTITY),
        ], outcome)


class ReloadUnderWine(unittest.TestCase):
    def test_typical_verbose_run_at_the_default_address(self):
        sim = Simulator(self, ["--family", "PLQ", "--identity", IDENTITY])
        outcome = run_tool(["Demo", "128", DEFAULT_ADDRESS])
        self.assertEqual(outcome.exit_status, 0, outcome)
        self.assertEqual(outcome.before_pause(), typical_verbose_trace(DEFAULT_ADDRESS), outcome)
        self.assertEqual(sim.transcript(), PLQ_DIALOGUE)

    def test_address_forms_reach_the_instrument(self):
        sim = Simulator(self, ["--family", "PLQ"])
        for address in (DEFAULT_ADDRESS, "TCPIP0::127.0.0.1::inst0::INSTR",
                        "TCPIP::[::1]::INSTR", sim.fixed_port_address(),
                        sim.fixed_port_address("[::1]")):
            with self.subTest(address=address):
                outcome = run_tool(["Demo", "384", address])
                self.assertEqual(outcome.exit_status, 0, outcome)
                self.assertTrue(outcome.before_pause().endswith(VERDICT_SUCCESS), outcome)

    def test_reload_over_hislip(self):
        sim = Simulator(self, ["--family", "PLQ"])
        outcome = run_tool(["Demo", "384", HISLIP_ADDRESS])
        self.assertEqual(outcome.exit_status, 0, outcome)
        self.assertTrue(outcome.before_pause().endswith(VERDICT_SUCCESS), outcome)
        self.assertEqual(sim.transcript(), [
            "*IDN?", "SYSTem:ERRor:ALL?",
            "MMEM:LOAD:STAT 1,'" + LOGGED_PLQ_DIRECTORY + "Demo.dfl'", "*STB?", "*ESR?"])

    def test_missing_setup_file_is_result_6(self):
        sim = Simulator(self, ["--family", "PLQ"])
        outcome = run_tool(["Absent", "384"])
        self.assertEqual(outcome.exit_status, 6, outcome)
        self.assertTrue(outcome.before_pause().endswith(VERDICT_NOT_AVAILABLE), outcome)
        self.assertIn("MMEM:LOAD:STAT 1,'" + LOGGED_PLQ_DIRECTORY + "Absent.dfl'",
                      sim.transcript())

    def test_nothing_listening_is_result_3_at_once(self):
        outcome = run_tool(["Demo", "384"])
        self.assertEqual(outcome.exit_status, 3, outcome)
        self.assertTrue(outcome.before_pause().endswith(VERDICT_OPEN_FAILED), outcome)
        self.assertNotIn("**3**", outcome.out)
        # A refusal needs no waiting; one that went unnoticed would wait out
        # the open deadline.
        self.assertLess(outcome.elapsed - baseline_s, OPEN_DEADLINE_S - 0.5, outcome)

    def test_hung_instrument_is_result_2_in_bounded_time(self):
        sim = Simulator(self, ["--family", "PLQ", "--no-read-reply"])
        outcome = run_tool(["Demo", "384", sim.fixed_port_address()])
        self.assertEqual(outcome.exit_status, 2, outcome)
        self.assertTrue(outcome.before_pause().endswith(VERDICT_IO_FAILED), outcome)
        self.assertLess(outcome.elapsed - baseline_s, HUNG_READ_BOUND_S, outcome)
        self.assertEqual(sim.transcript(), ["*IDN?"])


def map_com_port(test, number, unix_path):
    """Makes COM<number> of the prefix the device at unix_path, until the
    test ends: Wine opens \\\\.\\COMn through the dosdevices link comn."""
    link = os.path.join(config.prefix, "dosdevices", "com%d" % number)
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(unix_path, link)
    test.addCleanup(os.remove, link)


def list_com_port(test, number):
    """Lists COM<number> where the serial drivers list theirs, until the test
    ends."""
    key = "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM"
    value = "MorveltTestPort%d" % number
    run_reg(["add", key, "/v", value, "/t", "REG_SZ", "/d", "COM%d" % number, "/f"])
    test.addCleanup(run_reg, ["delete", key, "/v", value, "/f"])


def run_reg(arguments):
    subprocess.run([config.wine, "reg"] + arguments, env=wine_environment(),
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True,
                   timeout=RUN_DEADLINE_S)


class SerialUnderWine(unittest.TestCase):
    """The serial link on the Win32 comm API: a Wine COM port mapped to the
    pseudo-terminal of a Linux morvelt-sim --serial, reached as ASRLn::INSTR."""

    def serial_simulator(self, options=()):
        link = os.path.join(tempfile.mkdtemp(dir=config.scratch), "serial")
        sim = Simulator(self, ["--family", "PLQ", "--identity", IDENTITY, "--serial", link]
                        + list(options))
        map_com_port(self, SERIAL_COM_PORT, link)
        return sim, link

    def test_typical_verbose_run(self):
        sim, _ = self.serial_simulator()
        outcome = run_tool(["Demo", "128", SERIAL_ADDRESS])
        self.assertEqual(outcome.exit_status, 0, outcome)
        self.assertEqual(outcome.before_pause(), typical_verbose_trace(SERIAL_ADDRESS), outcome)
        self.assertEqual(sim.transcript(), [m + LOGGED_NEWLINE for m in PLQ_DIALOGUE])

    def test_the_line_settings_reach_the_port(self):
        sim, link = self.serial_simulator()
        list_com_port(self, SERIAL_COM_PORT)
        program = os.path.join(config.build, "bin", "serial_line_program.exe")
        outcome = run_tool([SERIAL_ADDRESS], executable=program)
        self.assertEqual(outcome.exit_status, 0, outcome)
        # The reply is read as it arrives, not when the timeout has passed.
        self.assertLess(outcome.elapsed - baseline_s, SERIAL_PROGRAM_TIMEOUT_S / 2, outcome)
        self.assertEqual(outcome.out, "".join(line + "\n" for line in (
            # The registry's list of COM ports names it.
            "listed " + SERIAL_ADDRESS,
            "set timeout 0x00000000",
            "set baud 0x00000000",
            # VI_ERROR_NSUP_ATTR_STATE: the pseudo-terminal keeps 8 data
            # bits and no parity, which the driver's settings read back
            # tell; the port keeps what it had.
            "set data bits 0xBFFF001E",
            "set parity 0xBFFF001E",
            "set stop bits 0x00000000",
            "set flow control 0x00000000",
            # 19200 baud, 8 data bits, no parity, two stop bits, RTS/CTS.
            "line 19200 8 0 20 2",
            "identity " + IDENTITY,
            "done")), outcome)
        self.assertEqual(sim.transcript(), ["*IDN?" + LOGGED_NEWLINE])
        # The pseudo-terminal keeps what Wine's driver set on it.
        port = os.open(link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            _, _, cflag, _, ispeed, ospeed, _ = termios.tcgetattr(port)
        finally:
            os.close(port)
        self.assertEqual((ispeed, ospeed), (termios.B19200, termios.B19200))
        self.assertTrue(cflag & termios.CSTOPB)
        self.assertTrue(cflag & termios.CRTSCTS)

    def test_what_is_no_port_is_result_3_at_once(self):
        # COM<n> with nothing behind it; one that reaches a device that is
        # no serial port; and the device-path form, which names no COM port
        # on Windows even where Wine could reach the path (a terminal here).
        map_com_port(self, NOT_A_PORT_COM_PORT, os.devnull)
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        for address in ("ASRL%d::INSTR" % MISSING_COM_PORT,
                        "ASRL%d::INSTR" % NOT_A_PORT_COM_PORT,
                        "ASRL%s::INSTR" % os.ttyname(slave)):
            with self.subTest(address=address):
                outcome = run_tool(["Demo", "384", address])
                self.assertEqual(outcome.exit_status, 3, outcome)
                self.assertTrue(outcome.before_pause().endswith(VERDICT_OPEN_FAILED), outcome)
                self.assertNotIn("**3**", outcome.out)
                self.assertLess(outcome.elapsed - baseline_s, OPEN_DEADLINE_S - 0.5, outcome)

    def test_silent_instrument_is_result_2_in_bounded_time(self):
        # A pseudo-terminal nobody answers on.
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        map_com_port(self, SERIAL_COM_PORT, os.ttyname(slave))
        outcome = run_tool(["Demo", "384", SERIAL_ADDRESS])
        self.assertEqual(outcome.exit_status, 2, outcome)
        self.assertTrue(outcome.before_pause().endswith(VERDICT_IO_FAILED), outcome)
        self.assertLess(outcome.elapsed - baseline_s, HUNG_READ_BOUND_S, outcome)
        self.assertEqual(os.read(master, 4096), b"*IDN?\n")


class CProgramUnderWine(unittest.TestCase):
    """tests/support/visa_c_program.c, a C program written against visa.h
    and linked with morvelt-visa.dll, over VXI-11 and HiSLIP: the exports
    and their calling convention as C programs use them."""

    def test_the_c_program_runs_over_each_protocol(self):
        sim = Simulator(self, ["--family", "PLQ", "--identity", IDENTITY])
        program = os.path.join(config.build, "bin", "visa_c_program.exe")
        for address, canonical in ((DEFAULT_ADDRESS, "TCPIP0::localhost::inst0::INSTR"),
                                   (HISLIP_ADDRESS, "TCPIP0::localhost::hislip0::INSTR")):
            with self.subTest(address=address):
                outcome = run_tool([address], executable=program)
                self.assertEqual(outcome.exit_status, 0, outcome)
                self.assertEqual(outcome.out, "".join(line + "\n" for line in (
                    "parse 6 0 INSTR " + canonical,
                    "manufacturer morvelt",
                    "identity " + IDENTITY,
                    "status byte 0",
                    "locked out 0xBFFF000F",
                    "status text The resource is locked by another session; the operation "
                    "was refused.",
                    "done")), outcome)
        # The program ends its query with a line feed, which the log writes
        # as \x0a.
        self.assertEqual(sim.transcript(), ["*IDN?\\x0a", "*IDN?\\x0a"])


class VisaDllSearch(unittest.TestCase):
    """Which VISA DLL the tool binds, told by the identity in its trace: our
    library talks to the simulator; the stand-ins answer as themselves."""

    def setUp(self):
        self.sim = Simulator(self, ["--family", "PLQ", "--identity", IDENTITY])
        self.fake_dir = os.path.join(config.build, "tests", "windows", "fake-visa")
        self.system32 = os.path.join(config.prefix, "drive_c", "windows", "system32")

    def identity_of_bound_library(self, outcome):
        match = re.search(r"\*\*3\*\* remote instrument detected :\n([^\n\0]*)", outcome.out)
        self.assertIsNotNone(match, outcome)
        return match.group(1)

    def plant(self, directory, name):
        path = os.path.join(directory, name)
        shutil.copyfile(os.path.join(self.fake_dir, "fake-visa-planted.dll"), path)
        self.addCleanup(os.remove, path)

    def test_a_vendor_dll_outside_the_system_directory_is_never_loaded(self):
        working = tempfile.mkdtemp(dir=config.scratch)
        on_path = tempfile.mkdtemp(dir=config.scratch)
        installed = tempfile.mkdtemp(dir=config.scratch)
        for name in ("morvelt.exe", "morvelt-visa.dll"):
            shutil.copyfile(os.path.join(config.build, "bin", name),
                            os.path.join(installed, name))
        for directory in (working, on_path, installed):
            self.plant(directory, "visa64.dll")
            self.plant(directory, "visa32.dll")
        path_env = wine_environment({"WINEPATH": windows_path(on_path)})
        cases = [
            ("working directory", {"cwd": working}),
            ("PATH", {"env": path_env}),
            ("beside the executable",
             {"executable": os.path.join(installed, "morvelt.exe"), "cwd": installed}),
        ]
        for where, how in cases:
            with self.subTest(where=where):
                outcome = run_tool(["Demo", "128", DEFAULT_ADDRESS], **how)
                self.assertEqual(self.identity_of_bound_library(outcome), IDENTITY, outcome)

    def test_a_vendor_dll_in_the_system_directory_is_bound(self):
        for name in ("visa64.dll", "visa32.dll"):
            with self.subTest(name=name):
                installed = os.path.join(self.system32, name)
                shutil.copyfile(os.path.join(self.fake_dir, "fake-visa-system.dll"), installed)
                try:
                    outcome = run_tool(["Demo", "128", DEFAULT_ADDRESS])
                finally:
                    os.remove(installed)
                self.assertEqual(self.identity_of_bound_library(outcome),
                                 SYSTEM_FAKE_IDENTITY, outcome)
                self.assertTrue(outcome.before_pause().endswith(VERDICT_SUCCESS), outcome)


class UnzippedArchive(unittest.TestCase):
    """The 64-bit archive as a user unpacks it: one folder with the tool,
    our library, the README and the licence, run from where it lies."""

    def test_the_archive_holds_one_folder_with_the_four_files(self):
        with zipfile.ZipFile(config.zip) as archive:
            files = sorted(n for n in archive.namelist() if not n.endswith("/"))
        self.assertEqual(files, [config.folder + "/" + name for name in
                                 ("LICENSE.txt", "README.txt", "morvelt-visa.dll",
                                  "morvelt.exe")])

    def test_reload_from_the_unzipped_folder(self):
        sim = Simulator(self, ["--family", "PLQ", "--identity", IDENTITY])
        outcome = run_tool(["Demo", "384"])
        self.assertEqual(outcome.exit_status, 0, outcome)
        self.assertIn("**3** remote instrument detected :\n" + reply_field(IDENTITY + "\n"),
                      outcome.out)
        self.assertTrue(outcome.before_pause().endswith(VERDICT_SUCCESS), outcome)
        self.assertEqual(sim.transcript(), [
            "*IDN?", "SYSTem:ERRor:ALL?",
            "MMEM:LOAD:STAT 1,'" + LOGGED_PLQ_DIRECTORY + "Demo.dfl'", "*STB?", "*ESR?"])


def unzip_into_prefix():
    """Unpacks the archive onto the prefix's C: drive; the tool is then
    C:\\<folder>\\morvelt.exe."""
    config.folder = os.path.basename(config.zip)[:-len(".zip")]
    drive_c = os.path.join(config.prefix, "drive_c")
    subprocess.run(["unzip", "-q", config.zip, "-d", drive_c], check=True,
                   timeout=RUN_DEADLINE_S)
    config.tool = "C:\\" + config.folder + "\\morvelt.exe"


def prepare_prefix():
    """Sets the prefix up (on first use) and starts its wineserver here, in
    this namespace, so that every socket a Windows program opens is on this
    namespace's loopback."""
    env = wine_environment()
    # A wineserver of this prefix left from an interrupted run would live in
    # another namespace.
    subprocess.run([config.wineserver, "-k"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    subprocess.run([config.wineserver, "-w"], env=env, timeout=RUN_DEADLINE_S)
    subprocess.run([config.wineserver, "-p"], env=env, check=True, timeout=RUN_DEADLINE_S)
    subprocess.run([config.wine, "wineboot", "--init"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                   timeout=PREFIX_SETUP_DEADLINE_S)


def measure_baseline():
    """How long Wine takes to run the tool at all, so that time bounds count
    only the tool's own time."""
    global baseline_s
    version = run_tool(["--version"])
    if version.exit_status != 0 or not version.out.startswith("Morvelt  v. "):
        raise RuntimeError("morvelt.exe --version does not run under Wine:\n%s" % version)
    baseline_s = version.elapsed


def stop_wine():
    env = wine_environment()
    subprocess.run([config.wineserver, "-k"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    subprocess.run([config.wineserver, "-w"], env=env, timeout=RUN_DEADLINE_S)


def parse_arguments():
    parser = argparse.ArgumentParser(description="morvelt's Windows build under Wine")
    build_or_zip = parser.add_mutually_exclusive_group(required=True)
    build_or_zip.add_argument("--build")
    build_or_zip.add_argument("--zip")
    parser.add_argument("--sim", required=True)
    parser.add_argument("--in-private-network", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--wine")
    parser.add_argument("--case", action="append")
    parsed = parser.parse_args()
    if parsed.wine is None:
        parsed.wine = shutil.which("wine64") or "/usr/lib/wine/wine64"
    parsed.wineserver = os.path.join(os.path.dirname(parsed.wine), "wineserver")
    for name in ("build", "zip", "sim", "in_private_network", "prefix", "wine",
                 "wineserver"):
        if getattr(parsed, name) is not None:
            setattr(parsed, name, os.path.abspath(getattr(parsed, name)))
    if parsed.build:
        parsed.tool = os.path.join(parsed.build, "bin", "morvelt.exe")
    return parsed


def main():
    global config
    config = parse_arguments()
    if not run_inside_private_network(config.in_private_network, lan=True):
        raise RuntimeError("no private network namespace on this host")
    if config.zip:
        shutil.rmtree(config.prefix, ignore_errors=True)
    os.makedirs(config.prefix, exist_ok=True)
    passed = failed = 0
    with tempfile.TemporaryDirectory() as scratch:
        config.scratch = scratch
        try:
            loader = unittest.defaultTestLoader
            prepare_prefix()
            if config.zip:
                unzip_into_prefix()
                measure_baseline()
                suite = loader.loadTestsFromTestCase(UnzippedArchive)
            else:
                measure_baseline()
                suite = unittest.TestSuite(loader.loadTestsFromTestCase(case) for case in
                                           (ReloadUnderWine, SerialUnderWine,
                                            CProgramUnderWine, VisaDllSearch,
                                            ListUnderWine)
                                           if not config.case or case.__name__ in config.case)
            result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(suite)
            failed = len(result.failures) + len(result.errors)
            passed = result.testsRun - failed - len(result.skipped)
        finally:
            stop_wine()
    print("wine: %d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
