#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/.

Instrument replies are captured from a running morvelt-sim: for each case
the script starts the simulator on loopback (no portmapper), plays the
tool's dialogue over raw VXI-11 calls and keeps the reply stream, the call
records and the read data. A few seeds that no simulator run gives (a stuck
instrument, a refused open, bad command lines) are written by hand below.

    tests/fuzz/make_seeds.py build/release/bin/morvelt-sim

Run it again only to change the seeds; the files are kept in the repository.
"""

import os
import shutil
import socket
import struct
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from sim_launcher import SimLauncher  # noqa: E402

CORE_PROGRAM = 0x0607AF
CORE_VERSION = 1
PROC_CREATE_LINK = 10
PROC_DEVICE_WRITE = 11
PROC_DEVICE_READ = 12
PROC_DEVICE_LOCK = 18
PROC_DEVICE_UNLOCK = 19
PROC_DESTROY_LINK = 23
FLAG_WAIT_LOCK = 0x01
FLAG_END = 0x08
REASON_END = 0x04
LAST_FRAGMENT = 0x80000000
IO_TIMEOUT_MS = 2000
# The tool reads in chunks of this many bytes.
READ_CHUNK = 256

SEGMENT = b"\x1e"
PART = b"\x1f"

PLQ_DIRECTORY = "C:\\K_V\\Instr\\user\\"
QN_DIRECTORY = "C:\\Kelvane\\NWA\\RecallSets\\"
PANEL_COMMAND = "DISP:MENU:KEY:SEL 'TRM_Panel.bat'"


def u32(value):
    return struct.pack(">I", value & 0xFFFFFFFF)


def opaque(data):
    return u32(len(data)) + data + b"\0" * ((4 - len(data) % 4) % 4)


def call_record(xid, procedure, args):
    header = [xid, 0, 2, CORE_PROGRAM, CORE_VERSION, procedure, 0, 0, 0, 0]
    return b"".join(u32(word) for word in header) + args


class Session:
    """One connection to the simulator's core channel, calls numbered from 1."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.xid = 0
        self.reply_stream = b""
        self.calls = []
        self.link = 0

    def _receive(self, count):
        data = b""
        while len(data) < count:
            more = self.sock.recv(count - len(data))
            if not more:
                raise RuntimeError("simulator closed the connection")
            data += more
        return data

    def call(self, procedure, args):
        self.xid += 1
        record = call_record(self.xid, procedure, args)
        self.calls.append(record)
        self.sock.sendall(u32(LAST_FRAGMENT | len(record)) + record)
        reply = b""
        while True:
            marker = self._receive(4)
            length = struct.unpack(">I", marker)[0]
            fragment = self._receive(length & ~LAST_FRAGMENT)
            self.reply_stream += marker + fragment
            reply += fragment
            if length & LAST_FRAGMENT:
                break
        xid, message_type, reply_stat, _, verifier_length, accept_stat = struct.unpack(
            ">6I", reply[:24])
        assert (xid, message_type, reply_stat, verifier_length, accept_stat) == (
            self.xid, 1, 0, 0, 0), "unexpected reply header"
        return reply[24:]

    def create_link(self):
        results = self.call(PROC_CREATE_LINK, u32(0) + u32(0) + u32(0) + opaque(b"inst0"))
        error, self.link = struct.unpack(">iI", results[:8])
        assert error == 0

    def write(self, message):
        args = u32(self.link) + u32(IO_TIMEOUT_MS) + u32(0) + u32(FLAG_END) + opaque(message)
        self.call(PROC_DEVICE_WRITE, args)

    def read_reply(self):
        """The reply as the tool's reads see it: (status letter, bytes) per read."""
        chunks = []
        while True:
            args = (u32(self.link) + u32(READ_CHUNK) + u32(IO_TIMEOUT_MS) + u32(0) + u32(0) +
                    u32(0))
            results = self.call(PROC_DEVICE_READ, args)
            error, reason, length = struct.unpack(">iiI", results[:12])
            assert error == 0, "device_read failed"
            data = results[12:12 + length]
            ended = bool(reason & REASON_END)
            chunks.append((b"k" if ended else b"m", data))
            if ended:
                return chunks

    def destroy_link(self):
        self.call(PROC_DESTROY_LINK, u32(self.link))
        self.sock.close()


class Simulator:
    def __init__(self, sim_path, options, store_files):
        self.directory = tempfile.mkdtemp(prefix="morvelt-seeds-")
        store = os.path.join(self.directory, "store")
        os.mkdir(store)
        for name in store_files:
            with open(os.path.join(store, name), "w") as f:
                f.write("stored setup\n")
        self.launcher = SimLauncher(
            sim_path, ["--listen", "127.0.0.1", "--portmapper-port", "0", "--hislip-port", "0",
             "--store", store] +
            options)
        self.port = self.launcher.port

    def stop(self):
        status = self.launcher.stop()
        shutil.rmtree(self.directory)
        if status != 0:
            raise RuntimeError("simulator ended with status %s" % status)


def classify(identity):
    for token, family in (("PLQ", "PLQ"), ("QN", "QN"), ("PLT", "PLT")):
        at = identity.find(token.encode())
        if at > 0:
            return family
    return None


def leading_integer(reply):
    text = reply.split(b"\0")[0][:10].decode("latin-1").lstrip()
    sign = -1 if text.startswith("-") else 1
    text = text.lstrip("+-")
    digits = ""
    for c in text:
        if not c.isdigit():
            break
        digits += c
    return sign * int(digits) if digits else 0


def play_dialogue(session, setup_name):
    """Plays the tool's dialogue; returns the answers to every VISA call."""
    answers = [b"k", b"k", b"k"]  # resource manager, instrument, timeout attribute
    session.create_link()

    def query(command):
        session.write(command.encode("latin-1"))
        answers.append(b"k")
        chunks = session.read_reply()
        answers.extend(letter + data for letter, data in chunks)
        return b"".join(data for _, data in chunks)

    def send(command):
        session.write(command.encode("latin-1"))
        answers.append(b"k")

    family = classify(query("*IDN?"))
    if family is not None:
        quoted = setup_name.replace("'", "''")
        if family == "PLT":
            for _ in range(1000):
                if leading_integer(query("SYSTem:ERRor?")) == 0:
                    break
            send("MMEM:SEL:ALL")
            recall = "MMEM:LOAD:STAT 1,'" + PLQ_DIRECTORY + quoted + "'"
        elif family == "QN":
            query("SYSTem:ERRor:ALL?")
            recall = "MMEM:LOAD:STAT 1,'" + QN_DIRECTORY + quoted + ".qnd'"
        else:
            query("SYSTem:ERRor:ALL?")
            recall = "MMEM:LOAD:STAT 1,'" + PLQ_DIRECTORY + quoted + ".dfl'"
        send(recall)
        stb = leading_integer(query("*STB?"))
        esr = leading_integer(query("*ESR?"))
        if family == "QN" and stb == 0 and esr == 0:
            send(PANEL_COMMAND)
    session.destroy_link()
    answers.extend([b"k", b"k"])  # instrument, resource manager
    return answers


# name, simulator options, files in its store, setup name, flags
CAPTURED_CASES = [
    ("plq_reload", ["--family", "PLQ"], ["Demo.dfl"], "Demo", "128"),
    ("qn_reload_panel", ["--family", "QN"], ["Demo.qnd"], "Demo", "384"),
    ("plt_drain", ["--family", "PLT", "--errors", "3"], ["Demo.dfl"], "Demo.dfl", "256"),
    ("plq_setup_missing", ["--family", "PLQ"], [], "Demo", "384"),
    ("unsupported", ["--identity", "Acme,Model 7,1,1"], [], "Demo", "384"),
    ("plq_long_replies", ["--family", "PLQ", "--errors", "10", "--oversized-reply", "600"],
     ["Demo.dfl"], "Demo", "384"),
    ("plq_quoted_name", ["--family", "PLQ"], ["Bob's.dfl"], "Bob's", "384"),
    ("qn_rejected", ["--family", "QN"], [], "Demo", "128"),
]

# Command lines and answers that no simulator run gives.
WRITTEN_DIALOGUES = {
    # An instrument whose error queue never empties, stuck answering -221.
    "plt_stuck_error_queue": [b"Demo.dfl" + PART + b"384", b"k", b"k", b"k", b"k",
                              b"kKelvane,PLT-26,100317,3.4\n",
                              b"*k-221,\"Settings conflict\"\n"],
    "identity_read_times_out": [b"Demo" + PART + b"384", b"k", b"k", b"k", b"k", b"t", b"k",
                                b"k"],
    "identity_write_fails": [b"Demo" + PART + b"384", b"k", b"k", b"k", b"i", b"k", b"k"],
    "open_refused": [b"Demo" + PART + b"384" + PART + b"TCPIP::10.0.0.1::INSTR", b"k", b"n",
                     b"k"],
    "no_resource_manager": [b"Demo" + PART + b"128", b"n"],
    "address_without_instr": [b"Demo" + PART + b"384" + PART + b"TCPIP::10.0.0.1"],
    "address_starting_with_instr": [b"Demo" + PART + b"384" + PART + b"INSTR::x"],
    "name_with_control_character": [b"De\x01mo" + PART + b"384"],
    "name_with_injection": [b"Demo';*RST;'" + PART + b"384", b"k", b"k", b"k", b"k",
                            b"kKelvane,PLQ-40,100042,2.1\n", b"k", b"k0,\"No error\"\n", b"k",
                            b"k", b"k0\n", b"k", b"k0\n", b"k", b"k"],
    "count_beyond_request": [b"Demo" + PART + b"384", b"k", b"k", b"k", b"k",
                             b"m#\x02\x00Kelvane,PLQ-40", b"k,100042,2.1\n"],
    "help": [b"--help"],
}


def write_file(directory, name, data):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def rpc_reply_seed(chunk, limit_selector, request_words, timeouts, stream):
    return bytes([chunk, limit_selector, request_words, timeouts]) + stream


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_seeds.py MORVELT_SIM")
    sim_path = sys.argv[1]
    corpus = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    for target in ("rpc_reply", "scpi", "dialogue"):
        shutil.rmtree(os.path.join(corpus, target), ignore_errors=True)

    for name, options, files, setup_name, flags in CAPTURED_CASES:
        simulator = Simulator(sim_path, options, files)
        try:
            session = Session(simulator.port)
            answers = play_dialogue(session, setup_name)
        finally:
            simulator.stop()
        command_line = setup_name.encode("latin-1") + PART + flags.encode()
        dialogue = SEGMENT.join([command_line] + answers)
        assert dialogue.count(SEGMENT) == len(answers), name + ": separator inside a reply"
        write_file(os.path.join(corpus, "dialogue"), name, dialogue)

        # The whole reply stream at once, with the limit and request size the
        # library uses; the first case also byte by byte and with timeouts.
        write_file(os.path.join(corpus, "rpc_reply"), name,
                   rpc_reply_seed(0, 13, READ_CHUNK // 4, 0, session.reply_stream))
        if name == "plq_reload":
            write_file(os.path.join(corpus, "rpc_reply"), name + "_bytewise",
                       rpc_reply_seed(1, 13, READ_CHUNK // 4, 0, session.reply_stream))
            write_file(os.path.join(corpus, "rpc_reply"), name + "_timeouts",
                       rpc_reply_seed(7, 13, READ_CHUNK // 4, 0x24, session.reply_stream))
            write_file(os.path.join(corpus, "rpc_reply"), name + "_small_limit",
                       rpc_reply_seed(0, 2, 2, 0, session.reply_stream))

        # The same calls, record by record, into the simulator's core channel.
        config = {"PLQ": b"", "QN": b"Q", "PLT": b"T"}.get(options[1], b"") if options[
            0] == "--family" else b""
        steps = [b"v\x00" + record for record in session.calls]
        if not any(SEGMENT in step for step in steps):
            write_file(os.path.join(corpus, "scpi"), "calls_" + name,
                       SEGMENT.join([config + b"e"] + steps))

    for name, segments in WRITTEN_DIALOGUES.items():
        write_file(os.path.join(corpus, "dialogue"), name, SEGMENT.join(segments))

    # A getport answer (port 1024) and a denied reply, written by hand.
    getport = u32(1) + u32(1) + u32(0) + u32(0) + u32(0) + u32(0) + u32(1024)
    denied = u32(2) + u32(1) + u32(1) + u32(0) + u32(2) + u32(2)
    write_file(os.path.join(corpus, "rpc_reply"), "getport_then_denied",
               rpc_reply_seed(0, 4, 64, 0, u32(LAST_FRAGMENT | len(getport)) + getport +
                              u32(len(denied) - 8) + denied[:-8] +
                              u32(LAST_FRAGMENT | 8) + denied[-8:]))

    scpi = os.path.join(corpus, "scpi")
    message_seeds = {
        "tool_dialogue_plq": [b"e", b"w*IDN?", b"a", b"wSYSTem:ERRor:ALL?", b"a",
                              b"wMMEM:LOAD:STAT 1,'" + PLQ_DIRECTORY.encode() + b"Demo.dfl'",
                              b"w*STB?", b"a", b"w*ESR?", b"a"],
        "tool_dialogue_plt": [b"Teee", b"w*IDN?", b"a", b"wSYSTem:ERRor?", b"a",
                              b"wSYSTem:ERRor?", b"a", b"wSYST:ERR:NEXT?", b"a", b"wSYST:ERR?",
                              b"a", b"wMMEM:SEL:ALL",
                              b"wMMEM:LOAD:STAT 1,'" + PLQ_DIRECTORY.encode() + b"missing.dfl'",
                              b"w*STB?", b"a", b"w*ESR?", b"a"],
        "tool_dialogue_qn": [b"Q", b"w*IDN?", b"a", b"wSYSTem:ERRor:ALL?", b"a",
                             b"wMMEM:LOAD:STAT 1,'" + QN_DIRECTORY.encode() + b"Demo.qnd'",
                             b"w*STB?", b"a", b"w*ESR?", b"a",
                             b"w" + PANEL_COMMAND.encode()],
        "units_and_paths": [b"", b"w*IDN?;*STB?", b"a\x05", b"w:SYST:ERR?;ERR:ALL?;:syst:err:next?",
                            b"a", b"w*CLS;*OPC;*ESR?;*OPC?", b"r\x03,", b"r\x40",
                            b"wmmem:load:stat 1,\"C:\\K_V\\INSTR\\USER\\..\\x\"", b"w*STB?",
                            b"r"],
        "command_errors": [b"eeeeeeeeeeee", b"wbogus", b"w*IDN? 1", b"w*", b"w:SYST:ERR? 'x",
                           b"wDISP:MENU:KEY:SEL 'a''b'", b"wDISP:MENU:KEY:SEL", b"wMMEM:LOAD:STAT 'x',1",
                           b"wSYST:ERR:ALL?", b"a"],
        "interrupted_and_cleared": [b"Fpppp", b"w*IDN?", b"w*STB?\n*ESR?", b"r\x10\n", b"c", b"u",
                                    b"o", b"w*ESR?", b"a\x01"],
        "status_model": [b"e", b"w*SRE 255;*ESE 16;*SRE?;*ESE?", b"r\x02", b"wBOGUS;*OPC?;*STB?",
                         b"a", b"w*ESE 2.5E1;*SRE 16", b"w*IDN?", b"w*TRG;*ESE -1", b"a"],
    }
    for name, segments in message_seeds.items():
        write_file(scpi, name, SEGMENT.join(segments))
    write_file(scpi, "calls_locks_across_connections", SEGMENT.join(lock_seed()))


def lock_seed():
    """Two connections taking turns at the device lock: link 1 (connection 0)
    locks at create_link, link 2 (connection 1) waits for it with a lock, a
    write and a read, then the lock moves on by unlock, destroy_link and a
    closed connection, and a last wait runs out."""
    def on(connection, xid, procedure, args):
        return b"v" + bytes([connection]) + call_record(xid, procedure, args)

    def link_args(lock):
        return u32(7) + u32(1 if lock else 0) + u32(500) + opaque(b"inst0")

    wait = u32(FLAG_WAIT_LOCK) + u32(500)
    return [b"",
            on(0, 1, PROC_CREATE_LINK, link_args(True)),
            on(1, 2, PROC_CREATE_LINK, link_args(False)),
            on(1, 3, PROC_DEVICE_LOCK, u32(2) + wait),
            on(0, 4, PROC_DEVICE_UNLOCK, u32(1)),
            on(0, 5, PROC_DEVICE_WRITE, u32(1) + u32(IO_TIMEOUT_MS) + u32(500) +
               u32(FLAG_END | FLAG_WAIT_LOCK) + opaque(b"*IDN?")),
            on(1, 6, PROC_DESTROY_LINK, u32(2)),
            on(1, 7, PROC_CREATE_LINK, link_args(True)),
            on(0, 8, PROC_DEVICE_READ, u32(1) + u32(READ_CHUNK) + u32(IO_TIMEOUT_MS) + u32(500) +
               u32(FLAG_WAIT_LOCK) + u32(0)),
            b"x\x01",
            on(1, 9, PROC_CREATE_LINK, link_args(True)),
            on(0, 10, PROC_DEVICE_LOCK, u32(1) + wait),
            b"l"]


if __name__ == "__main__":
    main()
