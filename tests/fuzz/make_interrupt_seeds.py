#!/usr/bin/python3
"""Writes the seed corpus of the interrupt_calls fuzz target into
tests/fuzz/corpus/interrupt_calls/.

Each seed is what an instrument sends on its interrupt channel, read by
read (0x1E between reads): device_intr_srq calls carrying the target's
handle, one by one, several in one read, one cut across reads, in several
fragments; and what the server must pass over or give up on: another
handle, another procedure, a reply, a record longer than any device sends.

    tests/fuzz/make_interrupt_seeds.py

Run it again only to change the seeds; the files are kept in the repository.
"""

import os
import shutil
import struct

SEGMENT = b"\x1e"
INTERRUPT_PROGRAM = 0x0607B1
CORE_PROGRAM = 0x0607AF
VERSION = 1
PROC_INTR_SRQ = 30
CALL = 0
REPLY = 1
RPC_VERSION = 2
LAST_FRAGMENT = 0x80000000
# As in interrupt_calls_fuzzer.cpp.
HANDLE = b"morvelt-srq-seed"


def u32(value):
    return struct.pack(">I", value & 0xFFFFFFFF)


def opaque(data):
    return u32(len(data)) + data + b"\0" * ((4 - len(data) % 4) % 4)


def call(xid, handle=HANDLE, program=INTERRUPT_PROGRAM, procedure=PROC_INTR_SRQ):
    header = [xid, CALL, RPC_VERSION, program, VERSION, procedure, 0, 0, 0, 0]
    return b"".join(u32(word) for word in header) + opaque(handle)


def record(message):
    return u32(LAST_FRAGMENT | len(message)) + message


def fragments(message, size):
    pieces = [message[i:i + size] for i in range(0, len(message), size)]
    out = b""
    for index, piece in enumerate(pieces):
        last = LAST_FRAGMENT if index == len(pieces) - 1 else 0
        out += u32(last | len(piece)) + piece
    return out


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "interrupt_calls")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    one = record(call(1))
    two = record(call(2))
    reply = [1, REPLY, 0, 0, 0, 0]
    seeds = {
        "one_call": one,
        "two_calls_one_read": one + two,
        "call_cut_across_reads": one[:7] + SEGMENT + one[7:] + SEGMENT + two,
        "call_in_fragments": fragments(call(3), 12),
        "another_handle": record(call(4, b"another handle")) + one,
        "another_procedure": record(call(5, procedure=0)) + record(call(6, program=CORE_PROGRAM)),
        "a_reply": record(b"".join(u32(word) for word in reply)) + one,
        "too_long": u32(0x7FFFFFFF) + b"\0" * 8 + SEGMENT + one,
        "empty_records": record(b"") + record(b"") + one,
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as seed:
            seed.write(data)


if __name__ == "__main__":
    main()
