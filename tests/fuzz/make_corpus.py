#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_requests into corpus/ (layout: see
fuzz_requests.cpp). Each seed is a well-formed run of requests that the fuzzer
then bends: good replies, chunked replies, exception replies, retries, late
replies that run into the next request, transaction ids about to wrap."""

import os
import sys

RTU, TCP = 0, 1
NETWORK = 2  # the link is a network link
READ, WRITE, INPUT, REPORT = 0, 1, 2, 3
END = b"\xff"  # the reply to this write ends here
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


# The first TCP request carries id TID0 + 1 (the target starts the counter at
# byte 3 * 256 + 0xFC; the seeds use byte 3 = 0).
TID0 = 0x00FC


def mbap(n, hexpdu):
    """The MBAP frame of the nth frame sent (1 is the first)."""
    tid = (TID0 + n) & 0xFFFF
    pdu = bytes.fromhex(hexpdu)
    return tid.to_bytes(2, "big") + b"\x00\x00" + len(pdu).to_bytes(2, "big") + pdu


def header(link, timeout=20, inter_byte=5, tid_high=0):
    return bytes([link, timeout - 1, inter_byte - 1, tid_high])


def request(kind, attempts, unit, address, count, first=True, open_fails=False, write_fails=False,
            new_engine=False):
    flags = kind | (attempts - 1) << 2 | (0x10 if first else 0) | (0x20 if open_fails else 0) | \
        (0x40 if write_fails else 0) | (0x80 if new_engine else 0)
    return b"\xfa" + bytes([flags, unit]) + address.to_bytes(2, "big") + count.to_bytes(2, "big")


def abort_after(ms):
    """The next request is aborted ms after it starts."""
    return b"\xfb" + bytes([ms])


def timeout_from_next(ms):
    """The requests from the next one on have a response time-out of ms (1 to 64)."""
    return b"\xfc" + bytes([ms - 1])


def delay(ms):
    return b"\xfd" + bytes([ms])


def chunks(data, size, gap=0):
    out = b""
    for i in range(0, len(data), size):
        piece = data[i:i + size]
        if gap and i:
            out += delay(gap)
        out += bytes([len(piece)]) + piece
    return out


def seeds():
    data208 = bytes(range(208))
    read104 = request(READ, 2, 1, 0xE800, 104)
    yield "rtu-read-good", header(RTU) + request(READ, 1, 1, 0, 2) + chunks(rtu("010304 12345678"), 64)
    yield "rtu-read-104-chunked", header(RTU) + read104 + chunks(rtu("0103D0" + data208.hex()), 37, 2)
    yield "rtu-write-echo", header(RTU) + request(WRITE, 2, 1, 0x0010, 1) + chunks(rtu("011000100001"), 3)
    yield "rtu-input-good", header(RTU) + request(INPUT, 1, 7, 0x1506, 2) + chunks(rtu("070404 41424344"), 2)
    yield "rtu-report-bytewise", header(RTU) + request(REPORT, 1, 1, 0, 0) + chunks(rtu("011103 414243"), 1)
    yield "rtu-exception", header(RTU) + request(READ, 1, 1, 0, 10) + chunks(rtu("018302"), 2)
    yield "rtu-retry-then-good", (header(RTU) + request(READ, 2, 1, 0, 1)
                                  + chunks(rtu("010302 0000")[:-1] + b"\x00", 7) + END + chunks(rtu("010302 BEEF"), 7))
    yield "rtu-failed-read", header(RTU) + request(WRITE, 1, 1, 0xEF60, 1) + chunks(rtu("0110EF600001")[:4], 4) + \
        FAILED_READ + chunks(rtu("0110EF600001")[4:], 4)
    # A reply 30 ms late to a 20 ms time-out, then a second request on the
    # serial line: the late reply must be dropped while the line goes quiet.
    yield "rtu-late-reply-then-next", (header(RTU) + request(READ, 1, 1, 0, 2) + request(READ, 1, 1, 4, 2)
                                       + delay(30) + chunks(rtu("010304 DEADBEEF"), 9) + END
                                       + chunks(rtu("010304 12345678"), 9))
    # A damaged reply, then a stray byte every 10 ms for a second (the line is
    # never quiet for the 20 ms time-out), then a second request: it goes out
    # once the quiet-line wait has reached its limit, and gets its reply.
    noise = b"".join(delay(10) + chunks(b"\x00", 1) for _ in range(100))
    yield "rtu-noisy-line", (header(RTU) + request(READ, 1, 1, 0, 2) + request(READ, 2, 1, 4, 2)
                             + chunks(rtu("010304 DEADBEEF")[:-1] + b"\x00", 9) + noise + END
                             + chunks(rtu("010304 12345678"), 9))
    # Stray bytes in front of the reply, and in its first chunk: the path where
    # the framing drops them as they come. The target checks its invariants
    # there (the bound, nothing read that was promised dropped); that the reply
    # is taken in the same attempt is for the engine's tests to show.
    yield "rtu-stray-bytes-before-reply", (header(RTU) + request(READ, 1, 1, 0, 2) + request(READ, 1, 1, 4, 2)
                                           + delay(1) + chunks(b"\x00", 1) + delay(1) + chunks(b"\xff", 1)
                                           + delay(1) + chunks(b"\x01\x10", 2) + delay(2)
                                           + chunks(b"\x01" + rtu("010304 12345678")[:4], 5)
                                           + chunks(rtu("010304 12345678")[4:], 5) + END
                                           + chunks(b"\x00\x00" + rtu("010304 DEADBEEF"), 11))
    # The unit's address alone 2 ms after the request (time-out 40 ms,
    # inter-byte time-out 15 ms): dropped once the inter-byte time-out has
    # passed with nothing more, and the attempt waits on to its response
    # deadline. The reply comes 70 ms after the request, less than twice the
    # time-out, and the quiet-line wait reads and drops it. An engine that gave
    # up on the lone address would count the quiet line from 17 ms and send the
    # second request at 57 ms; its own reply comes 25 ms after it, so the
    # second exchange would read the late one first, which the target fails.
    slow = header(RTU, timeout=40, inter_byte=15)
    yield "rtu-stray-byte-then-late-reply", (slow + request(READ, 1, 1, 0, 2) + request(READ, 2, 1, 4, 2)
                                             + delay(2) + chunks(b"\x01", 1) + delay(68)
                                             + chunks(rtu("010304 DEADBEEF"), 9) + END
                                             + delay(25) + chunks(rtu("010304 12345678"), 9))
    # The same with two more stray bytes after 17 ms and before the response
    # deadline, and the late reply 78 ms after the request. An engine that gave
    # up early would count the quiet line from the last stray byte and send the
    # second request at 72 ms.
    yield "rtu-stray-bytes-before-deadline", (slow + request(READ, 1, 1, 0, 2) + request(READ, 1, 1, 4, 2)
                                              + delay(2) + chunks(b"\x01", 1) + delay(23) + chunks(b"\x00", 1)
                                              + delay(7) + chunks(b"\x00", 1) + delay(46)
                                              + chunks(rtu("010304 DEADBEEF"), 9) + END
                                              + delay(25) + chunks(rtu("010304 12345678"), 9))
    # The unit's address and function code, silence for longer than the
    # inter-byte time-out, then the whole reply within the response time-out:
    # the path where bytes followed by silence are dropped and the reply is
    # still waited for (that it is taken is for the engine's tests to show).
    yield "rtu-unit-address-then-reply", (slow + request(READ, 1, 1, 0, 2)
                                          + delay(2) + chunks(b"\x01\x03", 2) + delay(23)
                                          + chunks(rtu("010304 12345678"), 9))
    # Half a reply, silence, its rest 28 ms later (before the 40 ms deadline),
    # then another reply in two halves that end 79 ms after the request, and
    # the second request: the first ends in "Timeout" at its deadline, and
    # none of it may reach the second exchange. An engine that gave up on the
    # first half would send the second request at 72 ms.
    half = rtu("010304 DEADBEEF")
    yield "rtu-half-reply-then-rest", (slow + request(READ, 1, 1, 0, 2) + request(READ, 1, 1, 4, 2)
                                       + delay(2) + chunks(half[:4], 4) + delay(28) + chunks(half[4:], 5)
                                       + delay(36) + chunks(half[:4], 4) + delay(13) + chunks(half[4:], 5) + END
                                       + delay(25) + chunks(rtu("010304 12345678"), 9))
    # A run stopped 5 ms into a read (time-out 40 ms), the device answering
    # 30 ms after the request, within its time-out, and the next run's first
    # request on a new engine over the same line, at once: the late reply must
    # be waited out first. An engine that forgot the line at the reopen, or
    # counted the quiet line from the abort rather than from the response
    # deadline, would take it.
    yield "rtu-cut-short-then-new-run", (slow + abort_after(5) + request(READ, 2, 1, 0, 2)
                                         + request(READ, 2, 1, 4, 2, new_engine=True)
                                         + delay(30) + chunks(rtu("010304 DEADBEEF"), 9) + END
                                         + delay(25) + chunks(rtu("010304 12345678"), 9))
    # The same with a device slower than its time-out, 72 ms for 40, still
    # within twice the time-out. The abort ends the first request at 10 ms,
    # after a read's wait. The quiet line must count from the response
    # deadline of the request cut short, and so must its limit (55 ms), not
    # from the abort or from the wait's start: those would send at 50 or at
    # 70 ms (a read's wait after the limit).
    yield "rtu-cut-short-slow-device-then-new-run", (slow + abort_after(5) + request(READ, 2, 1, 0, 2)
                                                     + request(READ, 2, 1, 4, 2, new_engine=True)
                                                     + delay(72) + chunks(rtu("010304 DEADBEEF"), 9) + END
                                                     + delay(25) + chunks(rtu("010304 12345678"), 9))
    # A run stopped 5 ms into a read with a time-out of 40 ms, the device
    # answering 75 ms after it, and the next run on the same port set to
    # 10 ms: its first request must still wait out that reply (the quiet line
    # of the line as handed over, 40 ms from the response deadline), and it
    # ends by the bound with the 30 ms that the old time-out adds.
    yield "rtu-cut-short-then-new-run-shorter-timeout", (slow + abort_after(5) + request(READ, 1, 1, 0, 2)
                                                         + timeout_from_next(10)
                                                         + request(READ, 2, 1, 4, 2, new_engine=True)
                                                         + delay(75) + chunks(rtu("010304 DEADBEEF"), 9) + END
                                                         + delay(5) + chunks(rtu("010304 12345678"), 9))
    # The same stop with a time-out of 64 ms, and the next run set to 1 ms on
    # a line that the rest of the device's reply keeps from falling quiet (a
    # byte at 60, 110 and 160 ms): the first wait runs to the limit of the
    # line as handed over, 65 ms after the response deadline, and the
    # request, which gets no reply, ends some 80 ms after that deadline;
    # within its bound only with the 63 ms that the old time-out adds.
    yield "rtu-cut-short-then-new-run-noisy-shorter-timeout", (header(RTU, timeout=64, inter_byte=1) + abort_after(5)
                                                               + request(READ, 1, 1, 0, 2) + timeout_from_next(1)
                                                               + request(READ, 1, 1, 4, 2, new_engine=True)
                                                               + delay(60) + chunks(b"\x00", 1)
                                                               + delay(50) + chunks(b"\x00", 1)
                                                               + delay(50) + chunks(b"\x00", 1) + END)
    # The reply 70 ms late to a request that ran its course, then a stop while
    # idle and the next run's first request on a new engine, on the line
    # opened again.
    yield "rtu-timed-out-then-reopened", (slow + request(READ, 1, 1, 0, 2) + request(READ, 1, 1, 4, 2, new_engine=True)
                                          + delay(70) + chunks(rtu("010304 DEADBEEF"), 9) + END
                                          + delay(25) + chunks(rtu("010304 12345678"), 9))
    yield "rtu-on-network-link", header(RTU | NETWORK) + request(READ, 1, 1, 0, 2) + chunks(rtu("010304 12345678"), 4)
    yield "tcp-read-104-chunked", header(TCP | NETWORK) + read104 + chunks(mbap(1, "0103D0" + data208.hex()), 37)
    yield "tcp-write-echo", header(TCP | NETWORK) + request(WRITE, 2, 1, 0xEF60, 1) + chunks(mbap(1, "0110EF600001"), 5)
    yield "tcp-input-good", header(TCP | NETWORK) + request(INPUT, 1, 7, 0x1506, 2) + chunks(mbap(1, "070404 41424344"), 3)
    yield "tcp-report-bytewise", header(TCP | NETWORK) + request(REPORT, 1, 1, 0, 0) + chunks(mbap(1, "011103 414243"), 1)
    yield "tcp-exception", header(TCP | NETWORK) + read104 + chunks(mbap(1, "018302"), 4)
    yield "tcp-late-reply-then-good", (header(TCP | NETWORK) + request(READ, 3, 1, 0, 2) + END
                                       + chunks(mbap(1, "010304 12345678"), 13) + END
                                       + chunks(mbap(3, "010304 BEEFCAFE"), 6))
    # Five requests in a row: the ids pass 65535 and start again at 0.
    run = header(TCP | NETWORK)
    for n in range(1, 6):
        run += request(READ, 1, 1, 0, 1)
    for n in range(1, 6):
        run += chunks(mbap(n, "010302 %04X" % n), 11) + END
    yield "tcp-ids-wrap", run
    # A failed open and a failed write between good requests.
    yield "tcp-open-and-write-fail", (header(TCP | NETWORK) + request(READ, 1, 1, 0, 1, open_fails=True)
                                      + request(READ, 2, 1, 0, 1, write_fails=True)
                                      + chunks(mbap(3, "010302 ABCD"), 11))


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(out, exist_ok=True)
    for name in os.listdir(out):
        os.remove(os.path.join(out, name))
    for name, seed in seeds():
        with open(os.path.join(out, name), "wb") as f:
            f.write(seed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
