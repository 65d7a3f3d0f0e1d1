#!/usr/bin/python3
"""Writes the seed corpus of the dns_message fuzz target into
tests/fuzz/corpus/dns_message/.

Each seed is one UDP payload as hosts on a LAN send them to an mDNS search:
the search's own queries, answers as a responder lays them out (PTR in the
answer section, SRV, TXT and A in the additional section, names compressed),
and the hostile ones the tests also send (a compression loop, a record that
runs past the end).

    tests/fuzz/make_dns_seeds.py

Run it again only to change the seeds; the files are kept in the repository.
"""

import os
import shutil
import struct

TYPE_A, TYPE_PTR, TYPE_TXT, TYPE_AAAA, TYPE_SRV = 1, 12, 16, 28, 33
CLASS_IN = 1
RESPONSE_AUTHORITATIVE = 0x8400


def name(dotted):
    out = b""
    for label in dotted.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\x00"


def pointer(offset):
    return struct.pack(">H", 0xC000 | offset)


def header(ident, flags, questions, answers, authorities, additionals):
    return struct.pack(">6H", ident, flags, questions, answers, authorities, additionals)


def record(owner, rtype, data, ttl=10, klass=CLASS_IN):
    return owner + struct.pack(">HHIH", rtype, klass, ttl, len(data)) + data


def query(service):
    return header(0x2A2A, 0, 1, 0, 0, 0) + name(service) + struct.pack(">HH", TYPE_PTR, CLASS_IN)


def answer(service, instance, host, port, address, txt):
    message = header(0x2A2A, RESPONSE_AUTHORITATIVE, 1, 1, 0, 3)
    question_at = len(message)
    message += name(service) + struct.pack(">HH", TYPE_PTR, CLASS_IN)
    ptr_data_at = len(message) + 12
    instance_label = bytes([len(instance)]) + instance.encode()
    message += record(pointer(question_at), TYPE_PTR, instance_label + pointer(question_at))
    srv_data = struct.pack(">HHH", 0, 0, port) + name(host)
    message += record(pointer(ptr_data_at), TYPE_SRV, srv_data)
    host_at = len(message) - len(name(host))
    txt_data = b"".join(bytes([len(t)]) + t.encode() for t in txt)
    message += record(pointer(ptr_data_at), TYPE_TXT, txt_data)
    message += record(pointer(host_at), TYPE_A, bytes(address))
    return message


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    corpus = os.path.join(here, "corpus", "dns_message")
    shutil.rmtree(corpus, ignore_errors=True)
    os.makedirs(corpus)
    identity = ["txtvers=1", "Manufacturer=Morvelt", "Model=PLQ", "SerialNumber=000001",
                "FirmwareVersion=1.1"]
    seeds = {
        "query_vxi11": query("_vxi-11._tcp.local"),
        "query_hislip": query("_hislip._tcp.local"),
        "answer_vxi11": answer("_vxi-11._tcp.local", "PLQ 000001", "sim-192-0-2-10.local", 111,
                               [192, 0, 2, 10], identity),
        "answer_hislip": answer("_hislip._tcp.local", "PLQ 000001", "sim-192-0-2-10.local", 4880,
                                [192, 0, 2, 10], identity + ["SubAddress=hislip0"]),
        "answer_scpi_raw": answer("_scpi-raw._tcp.local", "QN 7", "qn.local", 5025,
                                  [192, 0, 2, 11], []),
        "answer_lxi": answer("_lxi._tcp.local", "Box", "box.local", 80, [192, 0, 2, 12],
                             identity),
        "aaaa_record": header(1, RESPONSE_AUTHORITATIVE, 0, 1, 0, 0)
        + record(name("box.local"), TYPE_AAAA, bytes(range(16))),
        # "a" then a pointer back to it: a loop only the name limit ends.
        "compression_loop": header(1, RESPONSE_AUTHORITATIVE, 0, 1, 0, 0)
        + b"\x01a" + pointer(12) + struct.pack(">HHIH", TYPE_PTR, CLASS_IN, 10, 0),
        "record_past_end": header(1, RESPONSE_AUTHORITATIVE, 0, 1, 0, 0)
        + name("box.local") + struct.pack(">HHIH", TYPE_A, CLASS_IN, 10, 400) + b"\x01\x02",
    }
    for seed, payload in seeds.items():
        with open(os.path.join(corpus, seed), "wb") as out:
            out.write(payload)


if __name__ == "__main__":
    main()
