// Coverage-guided fuzz target for the Modbus request layer and its framings:
// a run of requests on one engine, answered by arbitrary reply bytes in
// arbitrary chunks at arbitrary times, so that what spans requests is fuzzed
// too: late replies, replies that run into the next exchange, the wait for a
// quiet serial line after a failure, transaction ids wrapping round. A crash,
// a sanitizer report, a leak or a hang (the fuzzer's -timeout) is a failure;
// so is a broken invariant checked below.
//
// Nothing waits for real. The engine runs on a clock of the target's own: the
// link's reads move it on as a real link's waits would, the pauses move it on
// by their length, and every look at it moves it on by a millisecond, so
// every wait ends.
//
// Input layout:
//   byte 0     bit 0: framing (0 RTU, 1 TCP); bit 1: the link is a network link
//              (else a serial line, with its quiet line after failures)
//   byte 1     response time-out: (byte & 63) + 1 ms
//   byte 2     inter-byte time-out: (byte & 31) + 1 ms
//   byte 3     the TCP framing's transaction id starts at byte * 256 + 0xFC, so
//              that it wraps round within a few requests
//   the rest   tokens:
//     0xFA F U A A C C  a request, run in the order given (at most kMaxRequests):
//                       F bits 0-1: 0 read holding, 1 write multiple, 2 read
//                       input, 3 report server id; bits 2-3: attempts - 1;
//                       bit 4: priority; bit 5: the next open fails; bit 6: the
//                       next write fails. U unit, A A start address and C C
//                       register count, big-endian
//     0xFF              the reply to this write ends; what follows answers the
//                       next write (of whichever request)
//     0xFE              one read reports a link failure (-1)
//     0xFD D            the next chunk comes D ms after the one before it (the
//                       first after the write): a reply late, or in pieces
//     L (below 0xFA)    the next L bytes (fewer at the end) arrive as one chunk

#include "comm/connection.h"
#include "comm/error.h"
#include "comm/modbusrtu.h"
#include "comm/modbustcp.h"
#include "comm/prioritymutex.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kMaxRequests = 8;
// How long a read waits for input when none has arrived, as the links do.
constexpr qint64 kReadWaitMs = 10;

qint64 fakeNow = 0;

qint64 fakeClock()
{
    return ++fakeNow;
}

void fakeSleep(int ms)
{
    if (ms > 0)
        fakeNow += ms;
}

void check(bool condition)
{
    if (!condition)
        abort();
}

// A link on the fake clock: every write takes the next scripted reply, whose
// chunks then arrive at their times, also after the exchange that asked for
// them is over. Only what has arrived can be read or cleared.
class FuzzLink : public Connection
{
public:
    struct Step
    {
        qint64 delayMs;
        std::string bytes;
        int result; // negative: a failing read instead of bytes
    };
    using Reply = std::vector<Step>;

    explicit FuzzLink(bool network) { isNetwork = network ? 1 : 0; }

    std::deque<Reply> replies;
    int openFaults = 0;
    int writeFaults = 0;
    // Every frame handed to write(), failed ones included, and the opens that
    // failed, in order: 'w' with the frame's first two bytes, or 'o'.
    std::vector<std::pair<char, uint16_t>> events;
    int writes = 0;
    int goodWrites = 0;
    int largestLimit = 0;

    bool open() override
    {
        if (openFaults > 0) {
            --openFaults;
            events.push_back({'o', 0});
            return false;
        }
        opened = true;
        return true;
    }
    void close() override
    {
        opened = false;
        pending.clear();
    }
    bool isOpen() override { return opened; }
    bool flush() override { return true; }
    bool clear() override
    {
        while (!pending.empty() && pending.front().at <= fakeNow)
            pending.pop_front();
        return true;
    }
    bool write(const char* data, int len) override
    {
        ++writes;
        events.push_back({'w', len >= 2 ? uint16_t(uint8_t(data[0]) << 8 | uint8_t(data[1])) : uint16_t(0)});
        frames.emplace_back(data, size_t(std::max(len, 0)));
        if (!opened || writeFaults > 0) {
            if (writeFaults > 0)
                --writeFaults;
            return false;
        }
        ++goodWrites;
        if (!replies.empty()) {
            qint64 at = fakeNow;
            for (const Step& step : replies.front()) {
                at += step.delayMs;
                const auto pos = std::upper_bound(pending.begin(), pending.end(), at,
                                                  [](qint64 t, const Pending& p) { return t < p.at; });
                pending.insert(pos, Pending{at, step.bytes, step.result});
            }
            replies.pop_front();
        }
        return true;
    }
    int read(char* buf, int maxLen) override
    {
        largestLimit = std::max(largestLimit, maxLen);
        if (maxLen <= 0 || !opened)
            return 0;
        if (pending.empty() || pending.front().at > fakeNow) {
            // Nothing yet: wait for the next arrival, as long as a read waits.
            const qint64 next = pending.empty() ? fakeNow + kReadWaitMs : pending.front().at;
            fakeNow = std::min(next, fakeNow + kReadWaitMs);
            if (pending.empty() || pending.front().at > fakeNow)
                return 0;
        }
        Pending& head = pending.front();
        if (head.result < 0) {
            const int result = head.result;
            pending.pop_front();
            return result;
        }
        // One chunk (or what fits of it) per read.
        const int take = std::min(maxLen, int(head.bytes.size()));
        std::copy_n(head.bytes.data(), take, buf);
        head.bytes.erase(0, size_t(take));
        if (head.bytes.empty())
            pending.pop_front();
        return take;
    }
    void moveToThread(QThread*) override {}

    std::vector<std::string> frames;

private:
    struct Pending
    {
        qint64 at;
        std::string bytes;
        int result;
    };
    bool opened = false;
    std::deque<Pending> pending;
};

// A framing whose inter-byte time-out comes from the input, whatever the link.
int interByteMs = 1;
template <class Framing> class Quick : public Framing
{
public:
    explicit Quick(Connection* link) : Framing(link) {}
    void updateInterByteTimeout() override { this->interByteTimeout = interByteMs; }
};

struct Request
{
    uint8_t flags;
    uint8_t unit;
    uint16_t address;
    uint16_t count;
};

// Cuts the input after the header into requests and replies.
void parse(const uint8_t* p, size_t n, std::vector<Request>* requests, std::deque<FuzzLink::Reply>* replies)
{
    replies->emplace_back();
    qint64 delay = 0;
    size_t i = 0;
    while (i < n) {
        const uint8_t token = p[i++];
        if (token == 0xFA) {
            if (n - i < 6)
                break;
            if (int(requests->size()) < kMaxRequests)
                requests->push_back(
                    Request{p[i], p[i + 1], uint16_t(p[i + 2] << 8 | p[i + 3]), uint16_t(p[i + 4] << 8 | p[i + 5])});
            i += 6;
        } else if (token == 0xFF) {
            replies->emplace_back();
            delay = 0;
        } else if (token == 0xFE) {
            replies->back().push_back(FuzzLink::Step{delay, std::string(), -1});
            delay = 0;
        } else if (token == 0xFD) {
            if (i < n)
                delay = p[i++];
        } else if (token < 0xFA) {
            const size_t take = std::min<size_t>(token, n - i);
            replies->back().push_back(
                FuzzLink::Step{delay, std::string(reinterpret_cast<const char*>(p + i), take), 0});
            delay = 0;
            i += take;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    SerialProtocol::setSleepFunction(fakeSleep);
    SerialProtocol::setClockFunction(fakeClock);
    fakeNow = 0;

    const bool tcpFraming = data[0] & 1;
    const bool network = data[0] & 2;
    const int timeout = (data[1] & 63) + 1;
    interByteMs = (data[2] & 31) + 1;
    const uint16_t firstId = uint16_t(data[3] << 8 | 0xFC);

    std::vector<Request> requests;
    FuzzLink link(network);
    parse(data + 4, size - 4, &requests, &link.replies);

    std::unique_ptr<Modbus> protocol;
    if (tcpFraming) {
        auto* tcp = new Quick<ModbusTcp>(&link);
        tcp->transactionId = firstId;
        protocol.reset(tcp);
    } else {
        protocol.reset(new Quick<ModbusRtu>(&link));
    }

    for (const Request& r : requests) {
        const int kind = r.flags & 3;
        const int attempts = ((r.flags >> 2) & 3) + 1;
        const bool first = r.flags & 0x10;
        if (r.flags & 0x20)
            link.openFaults = 1;
        if (r.flags & 0x40)
            link.writeFaults = 1;

        // The caller's buffers are exactly as large as the request allows, so
        // the sanitizer sees any write or read past them.
        const size_t bytes = 2u * r.count;
        std::unique_ptr<char[]> buffer(new char[kind == 3 ? 255 : bytes]);
        int outCount = -1;
        const int writesBefore = link.writes;
        const int goodWritesBefore = link.goodWrites;

        Error* e = nullptr;
        switch (kind) {
        case 0:
            e = protocol->readHoldingRegisters(r.unit, r.address, r.count, buffer.get(), timeout, attempts, first);
            break;
        case 1:
            for (size_t i = 0; i < bytes; ++i)
                buffer[i] = char(i * 7);
            e = protocol->writeMultipleRegisters(r.unit, r.address, r.count, buffer.get(), timeout, attempts, first);
            break;
        case 2:
            e = protocol->readInputRegisters(r.unit, r.address, r.count, buffer.get(), timeout, attempts, first);
            break;
        default:
            e = protocol->reportServerId(r.unit, buffer.get(), &outCount, timeout, attempts, first);
            check(outCount == -1 || (outCount >= 0 && outCount <= 255));
            break;
        }

        // The request let go of its mutex, kept within rx and made no more
        // exchanges than it had attempts.
        check(!protocol->mutex->isLocked());
        check(protocol->rxCount >= 0 && protocol->rxCount <= SerialProtocol::BufferSize);
        check(link.writes - writesBefore <= attempts);
        check(link.largestLimit <= SerialProtocol::BufferSize);
        if (e) {
            const int type = e->type();
            check(type == Error::TypeProtocol || type == Error::TypeConnection || type == Error::TypeModbus);
            check(!e->message.isEmpty());
        } else {
            check(link.goodWrites > goodWritesBefore);
        }
        // A network link never waits for a quiet line.
        check(!network || !protocol->lineSuspect());
        SerialProtocol::deleteError(e);
    }

    if (tcpFraming) {
        // Every attempt went out as a freshly built frame: each id one more
        // than the last (wrapping from 65535 to 0), where a failed open, which
        // ends its request with a frame built and not sent, skips one. Each
        // frame's length field counts the rest of it.
        uint16_t expected = uint16_t(firstId + 1);
        for (const auto& ev : link.events) {
            if (ev.first == 'w') {
                check(ev.second == expected);
                ++expected;
            } else if (ev.first == 'o') {
                // The open that failed may have been a retry's, whose frame was
                // built; or the first attempt's, whose frame was built as well.
                ++expected;
            }
        }
        for (const std::string& f : link.frames) {
            check(f.size() >= 8);
            check((uint8_t(f[4]) << 8 | uint8_t(f[5])) == int(f.size()) - 6);
        }
    }
    SerialProtocol::setClockFunction(nullptr);
    return 0;
}
