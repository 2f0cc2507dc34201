#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_requests into corpus/ (layout: see
fuzz_requests.cpp). Each seed is a well-formed exchange that the fuzzer then
bends: good replies, chunked replies, exception replies, retries."""

import os
import sys

RTU, TCP = 0, 1
READ, WRITE, INPUT, REPORT = 0, 1, 2, 3
END = b"\xff"  # the reply to this request ends here
FAILED_READ = b"\xfe"


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def rtu(hexbytes):
    frame = bytes.fromhex(hexbytes)
    crc = crc16(frame)
    return frame + bytes([crc & 0xFF, crc >> 8])


def mbap(tid, hexpdu):
    pdu = bytes.fromhex(hexpdu)
    return tid.to_bytes(2, "big") + b"\x00\x00" + len(pdu).to_bytes(2, "big") + pdu


def header(framing, request, attempts, unit, address, count, first=True):
    flags = request | (attempts - 1) << 2 | (0x10 if first else 0)
    return bytes([framing, flags, unit]) + address.to_bytes(2, "big") + count.to_bytes(2, "big")


def chunks(data, size):
    out = b""
    for i in range(0, len(data), size):
        piece = data[i:i + size]
        out += bytes([len(piece)]) + piece
    return out


def seeds():
    data208 = bytes(range(208))
    yield "rtu-read-good", header(RTU, READ, 1, 1, 0, 2) + chunks(rtu("010304 12345678"), 64)
    yield "rtu-read-104-chunked", header(RTU, READ, 1, 1, 0xE800, 104) + chunks(rtu("0103D0" + data208.hex()), 37)
    yield "rtu-write-echo", header(RTU, WRITE, 2, 1, 0x0010, 1) + chunks(rtu("011000100001"), 3)
    yield "rtu-input-good", header(RTU, INPUT, 1, 7, 0x1506, 2) + chunks(rtu("070404 41424344"), 2)
    yield "rtu-report-bytewise", header(RTU, REPORT, 1, 1, 0, 0) + chunks(rtu("011103 414243"), 1)
    yield "rtu-exception", header(RTU, READ, 1, 1, 0, 10) + chunks(rtu("018302"), 2)
    yield "rtu-retry-then-good", (header(RTU, READ, 2, 1, 0, 1) + chunks(rtu("010302 0000")[:-1] + b"\x00", 7)
                                  + END + chunks(rtu("010302 BEEF"), 7))
    yield "rtu-failed-read", header(RTU, WRITE, 1, 1, 0xEF60, 1) + chunks(rtu("0110EF600001")[:4], 4) + \
        FAILED_READ + chunks(rtu("0110EF600001")[4:], 4)
    yield "tcp-read-104-chunked", header(TCP, READ, 1, 1, 0xE800, 104) + chunks(mbap(1, "0103D0" + data208.hex()), 37)
    yield "tcp-write-echo", header(TCP, WRITE, 2, 1, 0xEF60, 1) + chunks(mbap(1, "0110EF600001"), 5)
    yield "tcp-input-good", header(TCP, INPUT, 1, 7, 0x1506, 2) + chunks(mbap(1, "070404 41424344"), 3)
    yield "tcp-report-bytewise", header(TCP, REPORT, 1, 1, 0, 0) + chunks(mbap(1, "011103 414243"), 1)
    yield "tcp-exception", header(TCP, READ, 1, 1, 0xE800, 104) + chunks(mbap(1, "018302"), 4)
    yield "tcp-late-reply-then-good", (header(TCP, READ, 3, 1, 0, 2) + END + chunks(mbap(1, "010304 12345678"), 13)
                                       + END + chunks(mbap(3, "010304 BEEFCAFE"), 6))


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(out, exist_ok=True)
    for name, seed in seeds():
        with open(os.path.join(out, name), "wb") as f:
            f.write(seed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
