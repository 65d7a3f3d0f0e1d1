#!/usr/bin/python3
"""A VXI-11 and raw socket client we did not write, pyvisa-py, holds a dialogue
with morvelt-sim.

  pyvisa_peer.py SIM portmapper IN_PRIVATE_NETWORK
      Runs itself again under in-private-network (a private loopback where
      port 111 is free), starts the sim with its portmapper on port 111 and
      opens TCPIP::127.0.0.1::INSTR through pyvisa's ResourceManager('@py'),
      which finds the core channel through the portmapper.
  pyvisa_peer.py SIM fixed-port
      Starts the sim without a portmapper and drives pyvisa-py's own VXI-11
      core client code at the core port the sim announces.
  pyvisa_peer.py SIM echo IN_PRIVATE_NETWORK
      Runs itself again under in-private-network, starts the sim in echo
      mode (portmapper on port 111, socket port 5025) and holds the echo
      dialogue of pyvisa's instrument-assisted tests through pyvisa-py at
      TCPIP::127.0.0.1::INSTR and TCPIP::127.0.0.1::5025::SOCKET.
  pyvisa_peer.py SIM serial
      Starts the sim with --serial (no portmapper) and holds the dialogue
      through pyvisa-py's serial side (pyserial) at ASRL<link>::INSTR, the
      link the sim made to its pseudo-terminal.

The script starts and ends the sim itself (SIGTERM by PID) and checks that
it exits with status 0. Exit status: 0 passed, 1 failed, 77 skipped (no
private network namespace on this host; for serial, no pyserial).
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from sim_launcher import SimLauncher, run_inside_private_network  # noqa: E402

EXIT_SKIP = 77

IDENTITY = "Kelvane,PLQ-40,100042,2.1"
MISSING_SETUP = "MMEM:LOAD:STAT 1,'C:\\K_V\\Instr\\user\\Missing.dfl'"
FILE_NOT_FOUND = '-256,"File name not found"'
STB_ERROR_QUEUE_AND_EVENT = "36"
ESR_EXECUTION_ERROR = "16"

failures = []


def check(label, actual, expected):
    if actual != expected:
        failures.append(f"{label}: expected {expected!r}, got {actual!r}")


class Sim:
    """morvelt-sim with a setup store and a message log of its own."""

    def __init__(self, path, options):
        self.store = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.store.name, "messages.log")
        self.launcher = SimLauncher(path, ["--store", self.store.name, "--log", self.log] + options)
        self.port = self.launcher.port

    def messages(self):
        with open(self.log, encoding="ascii") as log:
            return log.read().splitlines()

    def stop(self):
        check("sim exit status", self.launcher.stop(), 0)
        self.store.cleanup()


def portmapper_dialogue(sim_path):
    import pyvisa

    sim = Sim(sim_path, ["--family", "PLQ"])
    try:
        manager = pyvisa.ResourceManager("@py")
        instrument = manager.open_resource("TCPIP::127.0.0.1::INSTR")
        instrument.timeout = 2000
        instrument.read_termination = "\n"
        instrument.write_termination = "\n"
        check("*IDN?", instrument.query("*IDN?"), IDENTITY)
        instrument.write(MISSING_SETUP)
        check("*STB?", instrument.query("*STB?"), STB_ERROR_QUEUE_AND_EVENT)
        check("*ESR?", instrument.query("*ESR?"), ESR_EXECUTION_ERROR)
        check("SYST:ERR?", instrument.query("SYST:ERR?"), FILE_NOT_FOUND)
        check("read_stb", instrument.read_stb(), 0)
        instrument.close()
        manager.close()
        check("log", sim.messages(),
              ["*IDN?\\x0a", MISSING_SETUP.replace("\\", "\\\\") + "\\x0a",
               "*STB?\\x0a", "*ESR?\\x0a", "SYST:ERR?\\x0a"])
    finally:
        sim.stop()


def fixed_port_dialogue(sim_path):
    from pyvisa_py.protocols import rpc, vxi11

    class FixedPortCoreClient(vxi11.CoreClient):
        """pyvisa-py's core client, aimed at a port instead of asking the portmapper."""

        def __init__(self, host, port):
            self.packer = vxi11.Vxi11Packer()
            self.unpacker = vxi11.Vxi11Unpacker("")
            rpc.RawTCPClient.__init__(
                self, host, vxi11.DEVICE_CORE_PROG, vxi11.DEVICE_CORE_VERS, port)

    io_timeout_ms = 1000
    sim = Sim(sim_path, ["--family", "PLQ", "--portmapper-port", "0", "--hislip-port", "0"])
    try:
        client = FixedPortCoreClient("127.0.0.1", sim.port)
        error, link, _abort_port, max_recv_size = client.create_link(0, False, 0, "inst0")
        check("create_link", (error, max_recv_size), (vxi11.ErrorCodes.no_error, 4096))

        def write(data):
            error, size = client.device_write(link, io_timeout_ms, 0, vxi11.OP_FLAG_END, data)
            check(f"write {data!r}", (error, size), (0, len(data)))

        def read(size, flags=0, term_char=0, io_timeout=io_timeout_ms):
            return client.device_read(link, size, io_timeout, 0, flags, term_char)

        write(b"*IDN?\n")
        check("read by count", read(4), (0, vxi11.RX_REQCNT, b"Kelv"))
        check("read to term char", read(100, vxi11.OP_FLAG_TERMCHAR_SET, ord(",")),
              (0, vxi11.RX_CHR, b"ane,"))
        check("read to end", read(100), (0, vxi11.RX_END, IDENTITY[8:].encode() + b"\n"))
        check("read of nothing", read(100, io_timeout=300),
              (vxi11.ErrorCodes.io_timeout, 0, b""))

        write(MISSING_SETUP.encode())
        check("readstb", client.device_read_stb(link, 0, 0, io_timeout_ms),
              (0, int(STB_ERROR_QUEUE_AND_EVENT)))
        write(b"*ESR?;SYST:ERR:ALL?")
        check("*ESR?;SYST:ERR:ALL?", read(200),
              (0, vxi11.RX_END,
               b'20;-420,"Query UNTERMINATED",' + FILE_NOT_FOUND.encode() + b"\n"))
        check("device_clear", client.device_clear(link, 0, 0, io_timeout_ms), 0)
        check("destroy_link", client.destroy_link(link), 0)
        check("write after destroy",
              client.device_write(link, io_timeout_ms, 0, vxi11.OP_FLAG_END, b"*CLS")[0],
              vxi11.ErrorCodes.invalid_link_identifier)
        client.close()
    finally:
        sim.stop()


def echo_dialogue(sim_path):
    import time

    import pyvisa

    sim = Sim(sim_path, ["--family", "PLQ", "--echo"])
    try:
        check("socket port in the ready line", sim.launcher.socket_port, 5025)
        manager = pyvisa.ResourceManager("@py")
        for address in ("TCPIP::127.0.0.1::INSTR", "TCPIP::127.0.0.1::5025::SOCKET"):
            instrument = manager.open_resource(address)
            instrument.timeout = 2000
            instrument.read_termination = "\n"
            instrument.write_termination = "\n"
            instrument.write_raw(b"RECEIVE\n")
            instrument.write_raw(b"te\rst\r\n")
            instrument.write_raw(b"SEND\n")
            check(address + " raw", instrument.read_raw(), b"te\rst\r\n")
            instrument.write("RECEIVE")
            instrument.write_binary_values("", [1, 2, 3328, 3], "h", header_fmt="ieee")
            check(address + " binary block",
                  instrument.query_binary_values("SEND", datatype="h", header_fmt="ieee"),
                  [1, 2, 3328, 3])
            check(address + " *IDN?", instrument.query("*IDN?"), IDENTITY)
            instrument.write("RCVSLOWSRQ")
            instrument.write("1")
            asked = time.monotonic()
            instrument.write("SENDSLOWSRQ")
            if address.endswith("INSTR"):
                # The answer's arrival sets MAV, which *SRE enables in echo
                # mode: MSS too.
                while instrument.read_stb() != 0x50 and time.monotonic() - asked < 5:
                    time.sleep(0.05)
                check(address + " status byte", instrument.read_stb(), 0x50)
            check(address + " slow answer", instrument.read(), "1")
            check(address + " slow answer comes late", time.monotonic() - asked >= 0.45, True)
            instrument.close()
        manager.close()
    finally:
        sim.stop()


def serial_dialogue(sim_path):
    import pyvisa

    link_dir = tempfile.TemporaryDirectory()
    link = os.path.join(link_dir.name, "port")
    sim = Sim(sim_path, ["--family", "PLQ", "--portmapper-port", "0", "--hislip-port", "0",
                         "--serial", link])
    try:
        manager = pyvisa.ResourceManager("@py")
        instrument = manager.open_resource(f"ASRL{link}::INSTR")
        instrument.timeout = 2000
        instrument.read_termination = "\n"
        instrument.write_termination = "\n"
        check("*IDN?", instrument.query("*IDN?"), IDENTITY)
        instrument.write(MISSING_SETUP)
        check("*STB?", instrument.query("*STB?"), STB_ERROR_QUEUE_AND_EVENT)
        check("*ESR?", instrument.query("*ESR?"), ESR_EXECUTION_ERROR)
        check("SYST:ERR?", instrument.query("SYST:ERR?"), FILE_NOT_FOUND)
        instrument.close()
        manager.close()
        check("messages", sim.messages(),
              [message + "\\x0a" for message in
               ["*IDN?", MISSING_SETUP.replace("\\", "\\\\"), "*STB?", "*ESR?", "SYST:ERR?"]])
    finally:
        sim.stop()
        link_dir.cleanup()


def main(argv):
    if len(argv) < 2 or (argv[1], len(argv)) not in (("portmapper", 3), ("fixed-port", 2),
                                                     ("echo", 3), ("serial", 2)):
        print(__doc__)
        return 2
    sim_path, mode = argv[0], argv[1]
    if mode in ("portmapper", "echo"):
        if not run_inside_private_network(argv[2]):
            print("skipped: no private network namespace on this host")
            return EXIT_SKIP
        (portmapper_dialogue if mode == "portmapper" else echo_dialogue)(sim_path)
    elif mode == "serial":
        try:
            import serial  # noqa: F401  pyserial, pyvisa-py's serial side
        except ImportError:
            print("skipped: pyserial (python3-serial, in scripts/packages) is not installed")
            return EXIT_SKIP
        serial_dialogue(sim_path)
    else:
        fixed_port_dialogue(sim_path)
    for failure in failures:
        print("FAILED", failure)
    if not failures:
        print("passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
