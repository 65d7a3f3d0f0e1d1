#!/usr/bin/python3
"""Writes the seed corpus of the hislip_stream fuzz target into
tests/fuzz/corpus/hislip_stream/.

Each seed is a server's two streams as the simulated instrument sends them
for the target's dialogue (open, "*IDN?", two reads, the status byte, a long
write, a device clear, "*OPC?" and its read), written out here message by
message, with variations: replies in pieces, stale replies, overlapped mode,
errors, fatal errors, broken headers.

    tests/fuzz/make_hislip_seeds.py

Run it again only to change the seeds; the files are kept in the repository.
"""

import os
import shutil
import struct

SEGMENT = b"\x1e"

INITIALIZE_RESPONSE = 1
FATAL_ERROR = 2
ERROR = 3
ASYNC_LOCK_RESPONSE = 5
DATA = 6
DATA_END = 7
DEVICE_CLEAR_ACKNOWLEDGE = 9
INTERRUPTED = 13
ASYNC_MAXIMUM_MESSAGE_SIZE_RESPONSE = 16
ASYNC_INITIALIZE_RESPONSE = 18
ASYNC_SERVICE_REQUEST = 20
ASYNC_STATUS_RESPONSE = 22
ASYNC_DEVICE_CLEAR_ACKNOWLEDGE = 23

FIRST_ID = 0xFFFFFF00
UNKNOWN_ID = 0xFFFFFFFF
OVERLAPPED = 1
RMT_DELIVERED = 1
SESSION = 1
VENDOR = 0x4D53  # "MS"
VERSION = 0x0100

FLAG_LOCK = 0x01
FLAG_TERM_CHAR = 0x02
FLAG_NO_END = 0x04
FLAG_SYNC_CLOSES = 0x08
FLAG_AT_ONCE = 0x20

IDENTITY = b"Kelvane,PLQ-40,100042,2.1\n"


def message(kind, control=0, parameter=0, payload=b""):
    return b"HS" + struct.pack(">BBIQ", kind, control, parameter, len(payload)) + payload


def opening(overlapped=False, maximum=1 << 20):
    sync = message(INITIALIZE_RESPONSE, OVERLAPPED if overlapped else 0, (VERSION << 16) | SESSION)
    asynchronous = (message(ASYNC_INITIALIZE_RESPONSE, 0, VENDOR) +
                    message(ASYNC_MAXIMUM_MESSAGE_SIZE_RESPONSE, 0, 0, struct.pack(">Q", maximum)))
    return sync, asynchronous


def dialogue(identity_reply, opc_reply, status=0x10, clear_control=0, lock=b""):
    """The server's side of the target's dialogue after opening."""
    sync = identity_reply + message(DEVICE_CLEAR_ACKNOWLEDGE, clear_control) + opc_reply
    asynchronous = (lock + message(ASYNC_STATUS_RESPONSE, status) +
                    message(ASYNC_DEVICE_CLEAR_ACKNOWLEDGE, clear_control))
    return sync, asynchronous


def seed(chunk, flags, count, sync, asynchronous):
    for stream in (sync, asynchronous):
        assert SEGMENT not in stream, "a separator inside a stream"
    return bytes([chunk, flags, count - 1]) + sync + SEGMENT + asynchronous


def main():
    corpus = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "hislip_stream")
    shutil.rmtree(corpus, ignore_errors=True)
    os.makedirs(corpus)
    seeds = {}

    open_sync, open_async = opening()
    sync, asynchronous = dialogue(message(DATA_END, 0, FIRST_ID, IDENTITY),
                                  message(DATA_END, 0, FIRST_ID, b"1\n"))
    seeds["typical"] = seed(0, 0, 256, open_sync + sync, open_async + asynchronous)
    seeds["typical_bytewise"] = seed(1, 0, 256, open_sync + sync, open_async + asynchronous)
    seeds["typical_short_reads"] = seed(7, FLAG_SYNC_CLOSES, 10, open_sync + sync,
                                        open_async + asynchronous)
    seeds["typical_at_once"] = seed(0, FLAG_AT_ONCE, 256, open_sync + sync,
                                    open_async + asynchronous)

    pieces = b"".join(message(DATA, 0, FIRST_ID if i % 2 else UNKNOWN_ID, IDENTITY[i:i + 3])
                      for i in range(0, len(IDENTITY) - 3, 3))
    pieces += message(DATA_END, 0, FIRST_ID, IDENTITY[len(IDENTITY) - 3 + 1:])
    sync, asynchronous = dialogue(pieces, message(DATA, 0, FIRST_ID, b"1") +
                                  message(DATA_END, 0, FIRST_ID, b"\n"))
    seeds["reply_in_pieces"] = seed(0, FLAG_TERM_CHAR, 256, open_sync + sync,
                                    open_async + asynchronous)

    stale = (message(DATA_END, 0, FIRST_ID - 2, b"-1,\"Stale reply\"\n") +
             message(DATA, 0, UNKNOWN_ID, b"stale") + message(DATA_END, 0, FIRST_ID - 2, b"\n") +
             message(INTERRUPTED, 0, FIRST_ID))
    sync, asynchronous = dialogue(stale + message(DATA_END, 0, FIRST_ID, IDENTITY),
                                  stale + message(DATA_END, 0, FIRST_ID, b"1\n"))
    seeds["stale_replies"] = seed(0, 0, 256, open_sync + sync, open_async + asynchronous)

    small_sync, small_async = opening(maximum=20)
    sync, asynchronous = dialogue(message(DATA_END, 0, FIRST_ID, IDENTITY),
                                  message(DATA_END, 0, FIRST_ID, b"1\n"))
    seeds["small_maximum_no_end"] = seed(0, FLAG_NO_END, 256, small_sync + sync,
                                         small_async + asynchronous)

    # Overlapped: a device clear at opening keeps the mode; replies carry the
    # server's own count.
    over_sync, over_async = opening(overlapped=True)
    over_sync += message(DEVICE_CLEAR_ACKNOWLEDGE, OVERLAPPED)
    over_async += message(ASYNC_DEVICE_CLEAR_ACKNOWLEDGE, OVERLAPPED)
    sync, asynchronous = dialogue(message(DATA_END, 0, FIRST_ID, IDENTITY),
                                  message(DATA_END, 0, FIRST_ID + 2, b"1\n"),
                                  clear_control=OVERLAPPED)
    seeds["overlapped"] = seed(0, 0, 256, over_sync + sync, over_async + asynchronous)

    lock = message(ASYNC_SERVICE_REQUEST, 0x40) + message(ASYNC_LOCK_RESPONSE, 1)
    sync, asynchronous = dialogue(message(DATA_END, 0, FIRST_ID, IDENTITY),
                                  message(DATA_END, 0, FIRST_ID, b"1\n"), lock=lock)
    seeds["locked"] = seed(0, FLAG_LOCK, 256, open_sync + sync, open_async + asynchronous)

    sync, asynchronous = dialogue(message(ERROR, 1, 0, b"Unrecognized Message Type") +
                                  message(200, 1, 2, b"vendor") + message(50),
                                  message(FATAL_ERROR, 1, 0, b"Poorly formed message header"))
    seeds["errors"] = seed(0, 0, 256, open_sync + sync, open_async + asynchronous)

    broken = bytearray(message(DATA_END, 0, FIRST_ID, IDENTITY))
    broken[1] = ord("X")
    seeds["broken_header"] = seed(0, 0, 256, open_sync + bytes(broken), open_async)
    seeds["huge_length"] = seed(0, 0, 256, open_sync + b"HS\x07\x00\xff\xff\xff\x00" +
                                struct.pack(">Q", 1 << 63), open_async)
    seeds["refused"] = seed(0, 0, 256, message(FATAL_ERROR, 4, 0, b"Too many clients"), b"")

    for name, data in seeds.items():
        with open(os.path.join(corpus, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
