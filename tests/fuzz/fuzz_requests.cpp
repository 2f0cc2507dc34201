// Coverage-guided fuzz target for the Modbus request layer and its framings:
// a run of requests on one engine, answered by arbitrary reply bytes in
// arbitrary chunks at arbitrary times, so that what spans requests is fuzzed
// too: late replies, replies that run into the next exchange, stray bytes,
// the wait for a quiet serial line after a failure, transaction ids wrapping
// round, requests cut short by the abort, the link closed and opened again
// and the line handed to a new engine as the poll worker's next run takes it
// over, the response time-out changed between requests. A crash, a sanitizer
// report, a leak or a hang (the fuzzer's -timeout) is a failure; so is a
// broken invariant checked below, among them the time bound of every request
// and, on a serial line, that no exchange reads a byte the engine promises to
// have dropped before it: one that arrived less than twice an earlier
// attempt's response time-out after that attempt's request, when that attempt
// got no whole reply. Every byte on the line here belongs to the
// scripted reply to some write, whichever write that is.
//
// Nothing waits for real. The engine runs on a clock of the target's own: the
// link's reads move it on as a real link's waits would, and the pauses move it
// on by their length. A loop that looks at the clock over and over without
// touching the link or pausing (the receive loop once rx is full) is a loop
// that burns time: every kSpinLooks such looks move the clock on by a
// millisecond, so every wait ends.
//
// Input layout:
//   byte 0     bit 0: framing (0 RTU, 1 TCP); bit 1: the link is a network link
//              (else a serial line, with its quiet line after failures)
//   byte 1     response time-out: (byte & 63) + 1 ms, until a 0xFC token
//   byte 2     inter-byte time-out: (byte & 31) + 1 ms
//   byte 3     the TCP framing's transaction id starts at byte * 256 + 0xFC, so
//              that it wraps round within a few requests
//   the rest   tokens:
//     0xFA F U A A C C  a request, run in the order given (at most kMaxRequests):
//                       F bits 0-1: 0 read holding, 1 write multiple, 2 read
//                       input, 3 report server id; bits 2-3: attempts - 1;
//                       bit 4: priority; bit 5: the next open fails; bit 6: the
//                       next write fails; bit 7: first the owner closes the
//                       link and hands the line to a new engine, as the
//                       worker's next run on the same port. U unit, A A start
//                       address and C C register count, big-endian
//     0xFB D            the next request is aborted D ms after it starts
//     0xFC T            the requests from the next one on have a response
//                       time-out of (T & 63) + 1 ms, as when the setting
//                       changes between two runs or two poll steps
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
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr int kMaxRequests = 8;
// How long a read waits for input when none has arrived, as the serial link does.
constexpr qint64 kReadWaitMs = 10;
constexpr int kSpinLooks = 64;
// Far more ids than the frames built and never sent between two writes can
// skip: the requests of one input build at most 4 + 1 frames each.
constexpr int kMaxIdsPerWrite = 64;

qint64 fakeNow = 0;
int looksSinceLinkOrPause = 0;

qint64 fakeClock()
{
    if (++looksSinceLinkOrPause >= kSpinLooks) {
        looksSinceLinkOrPause = 0;
        ++fakeNow;
    }
    return fakeNow;
}

// Every call on the link, and every pause, counts as doing something.
void touched()
{
    looksSinceLinkOrPause = 0;
}

void fakeSleep(int ms)
{
    touched();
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
// them is over. Only what has arrived can be read or cleared. The chunks point
// into the input itself: nothing is copied or allocated per chunk.
class FuzzLink : public Connection
{
public:
    struct Step
    {
        qint64 delayMs;
        const uint8_t* bytes;
        int size;
        int result; // negative: a failing read instead of bytes
    };
    struct Reply
    {
        int first; // index into steps
        int count;
    };

    FuzzLink(bool network, bool tcpFraming, uint16_t firstId) : tcpFraming(tcpFraming), nextId(uint16_t(firstId + 1))
    {
        isNetwork = network ? 1 : 0;
    }

    std::vector<Step> steps;
    std::vector<Reply> replies;
    int openFaults = 0;
    int writeFaults = 0;
    int writes = 0;
    int goodWrites = 0;
    int largestLimit = 0;
    // Per good write, in order: when it went out, the response time-out of
    // its request, and whether its exchange ended in "Timeout" (no whole
    // reply came); that is noted once the exchange is over.
    std::vector<qint64> writeAt;
    std::vector<int> writeTimeout;
    std::vector<bool> timedOut;
    int timeoutMs = 0; // the response time-out of the request under way
    // The TCP framing's transaction id of the frame built last.
    std::function<uint16_t()> builtId;

    bool open() override
    {
        touched();
        if (openFaults > 0) {
            --openFaults;
            return false;
        }
        opened = true;
        dropArrived();
        return true;
    }
    // Closing drops what has arrived and nobody read; bytes still on their way
    // come all the same, and those that come while the link is closed are
    // gone when it opens again. What comes after that is read: the line is the
    // same wire.
    void close() override
    {
        touched();
        opened = false;
        dropArrived();
    }
    bool isOpen() override
    {
        touched();
        return opened;
    }
    bool flush() override { return true; }
    bool clear() override
    {
        touched();
        dropArrived();
        return true;
    }
    bool write(const char* data, int len) override
    {
        touched();
        ++writes;
        if (tcpFraming) {
            // Every attempt goes out as a freshly built frame: the one built
            // last, its id later than the last one written (wrapping from
            // 65535 to 0), where a frame built and never sent (a failed open,
            // an abort) skipped one; the length field counts the rest of the
            // frame.
            check(len >= 8);
            const uint16_t id = uint16_t(uint8_t(data[0]) << 8 | uint8_t(data[1]));
            check(id == builtId());
            check(uint16_t(id - nextId) < kMaxIdsPerWrite);
            check((uint8_t(data[4]) << 8 | uint8_t(data[5])) == len - 6);
            nextId = uint16_t(id + 1);
        }
        if (!opened || writeFaults > 0) {
            if (writeFaults > 0)
                --writeFaults;
            return false;
        }
        ++goodWrites;
        writeAt.push_back(fakeNow);
        writeTimeout.push_back(timeoutMs);
        timedOut.push_back(false);
        if (nextReply < replies.size()) {
            const Reply& r = replies[nextReply++];
            qint64 at = fakeNow;
            for (int i = r.first; i < r.first + r.count; ++i) {
                at += steps[size_t(i)].delayMs;
                const auto pos = std::upper_bound(pending.begin(), pending.end(), at,
                                                  [](qint64 t, const Pending& p) { return t < p.at; });
                pending.insert(pos, Pending{at, steps[size_t(i)].bytes, steps[size_t(i)].size, steps[size_t(i)].result});
            }
        }
        return true;
    }
    int read(char* buf, int maxLen) override
    {
        touched();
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
            pending.erase(pending.begin());
            return result;
        }
        check(!promised(head.at));
        // One chunk (or what fits of it) per read.
        const int take = std::min(maxLen, head.size);
        std::copy_n(head.bytes, take, buf);
        head.bytes += take;
        head.size -= take;
        if (head.size == 0)
            pending.erase(pending.begin());
        return take;
    }
    void moveToThread(QThread*) override {}

private:
    struct Pending
    {
        qint64 at;
        const uint8_t* bytes;
        int size;
        int result;
    };
    void dropArrived()
    {
        size_t arrived = 0;
        while (arrived < pending.size() && pending[arrived].at <= fakeNow)
            ++arrived;
        pending.erase(pending.begin(), pending.begin() + long(arrived));
    }
    // On a serial line, after an attempt that got no whole reply, the engine
    // keeps the next request back until every byte that arrives less than
    // twice that attempt's response time-out after its request has come, and
    // reads or drops it: no exchange after that attempt's reads a byte that
    // arrived at that time, whatever reply it belongs to. The exchange under
    // way is that of the last good write.
    bool promised(qint64 at) const
    {
        if (isNetwork)
            return false;
        for (int k = goodWrites - 2; k >= 0; --k) {
            if (timedOut[size_t(k)])
                return at < writeAt[size_t(k)] + 2 * qint64(writeTimeout[size_t(k)]);
        }
        return false;
    }
    const bool tcpFraming;
    uint16_t nextId;
    bool opened = false;
    size_t nextReply = 0;
    std::vector<Pending> pending; // in arrival order
};

// A framing whose inter-byte time-out comes from the input, whatever the link,
// and which tells the link how each exchange that sent its request ended.
int interByteMs = 1;
template <class Framing> class Quick : public Framing
{
public:
    explicit Quick(FuzzLink* link) : Framing(link), link(link) {}
    void updateInterByteTimeout() override { this->interByteTimeout = interByteMs; }
    Error* transact(int requestLen, int responseLen) override
    {
        const int before = link->goodWrites;
        Error* e = Framing::transact(requestLen, responseLen);
        if (link->goodWrites > before)
            link->timedOut.back() = e && e->type() == Error::TypeProtocol && e->code == ProtocolError::Timeout;
        return e;
    }

private:
    FuzzLink* link;
};

struct Request
{
    uint8_t flags;
    uint8_t unit;
    uint16_t address;
    uint16_t count;
    int abortAfter; // ms after the request's start; -1: never
    int timeout;    // ms, the response time-out
};

// Cuts the input after the header into requests and replies.
int parse(const uint8_t* p, size_t n, int timeout, Request* requests, FuzzLink* link)
{
    int requestCount = 0;
    link->replies.push_back(FuzzLink::Reply{0, 0});
    qint64 delay = 0;
    int abortAfter = -1;
    size_t i = 0;
    const auto addStep = [&](const uint8_t* bytes, int size, int result) {
        link->steps.push_back(FuzzLink::Step{delay, bytes, size, result});
        ++link->replies.back().count;
        delay = 0;
    };
    while (i < n) {
        const uint8_t token = p[i++];
        if (token == 0xFA) {
            if (n - i < 6)
                break;
            if (requestCount < kMaxRequests) {
                const uint16_t address = uint16_t(p[i + 2] << 8 | p[i + 3]);
                const uint16_t count = uint16_t(p[i + 4] << 8 | p[i + 5]);
                requests[requestCount++] = Request{p[i], p[i + 1], address, count, abortAfter, timeout};
            }
            abortAfter = -1;
            i += 6;
        } else if (token == 0xFB) {
            if (i < n)
                abortAfter = p[i++];
        } else if (token == 0xFC) {
            if (i < n)
                timeout = (p[i++] & 63) + 1;
        } else if (token == 0xFF) {
            link->replies.push_back(FuzzLink::Reply{int(link->steps.size()), 0});
            delay = 0;
        } else if (token == 0xFE) {
            addStep(nullptr, 0, -1);
        } else if (token == 0xFD) {
            if (i < n)
                delay = p[i++];
        } else if (token < 0xFA) {
            const size_t take = std::min<size_t>(token, n - i);
            addStep(p + i, int(take), 0);
            i += take;
        }
    }
    return requestCount;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    SerialProtocol::setSleepFunction(fakeSleep);
    SerialProtocol::setClockFunction(fakeClock);
    fakeNow = 0;
    looksSinceLinkOrPause = 0;

    const bool tcpFraming = data[0] & 1;
    const bool network = data[0] & 2;
    const int firstTimeout = (data[1] & 63) + 1;
    interByteMs = (data[2] & 31) + 1;
    const uint16_t firstId = uint16_t(data[3] << 8 | 0xFC);

    Request requests[kMaxRequests];
    FuzzLink link(network, tcpFraming, firstId);
    const int requestCount = parse(data + 4, size - 4, firstTimeout, requests, &link);

    // An engine over the link; the TCP framing's ids go on from nextId.
    const auto makeEngine = [&](uint16_t nextId) -> Modbus* {
        if (!tcpFraming)
            return new Quick<ModbusRtu>(&link);
        auto* tcp = new Quick<ModbusTcp>(&link);
        tcp->transactionId = nextId;
        return tcp;
    };
    std::unique_ptr<Modbus> protocol(makeEngine(firstId));
    link.builtId = [&protocol] { return static_cast<ModbusTcp*>(protocol.get())->transactionId; };
    // The abort of the request under way, on the target's clock.
    qint64 abortAt = -1;
    const auto abortCheck = [&abortAt] { return abortAt >= 0 && fakeNow >= abortAt; };
    protocol->setAbortCheck(abortCheck);

    for (int n = 0; n < requestCount; ++n) {
        const Request& r = requests[n];
        const int kind = r.flags & 3;
        const int attempts = ((r.flags >> 2) & 3) + 1;
        const bool first = r.flags & 0x10;
        const int timeout = r.timeout;
        link.timeoutMs = timeout;
        if (r.flags & 0x80) {
            // As a run ends and the next one starts on the same port: the old
            // engine closes the link, and the new one takes over the line.
            const SerialProtocol::LineState line = protocol->lineState();
            protocol->close();
            const uint16_t nextId = tcpFraming ? static_cast<ModbusTcp*>(protocol.get())->transactionId : 0;
            protocol.reset(makeEngine(nextId));
            protocol->setLineState(line);
            protocol->setAbortCheck(abortCheck);
        }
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
        const qint64 startedAt = fakeNow;
        abortAt = r.abortAfter >= 0 ? startedAt + r.abortAfter : -1;
        // The bound below counts from the request's start, or from the
        // response deadline of an attempt cut short before it when that is
        // later: the wait for a quiet line cannot end sooner. The first wait
        // is that of the line as the request finds it, with the time-out of
        // the exchange that left it suspect.
        const SerialProtocol::LineState line = protocol->lineState();
        const qint64 boundFrom = line.suspect ? std::max(startedAt, line.failedAt) : startedAt;
        const qint64 foundLonger = line.suspect ? std::max(0, line.quietSpan - timeout) : 0;

        Error* e = nullptr;
        int expected = 0; // the length of the reply the request waits for
        switch (kind) {
        case 0:
            e = protocol->readHoldingRegisters(r.unit, r.address, r.count, buffer.get(), timeout, attempts, first);
            expected = protocol->readHoldingResponseLen(r.count);
            break;
        case 1:
            for (size_t i = 0; i < bytes; ++i)
                buffer[i] = char(i * 7);
            e = protocol->writeMultipleRegisters(r.unit, r.address, r.count, buffer.get(), timeout, attempts, first);
            expected = protocol->writeMultipleResponseLen();
            break;
        case 2:
            e = protocol->readInputRegisters(r.unit, r.address, r.count, buffer.get(), timeout, attempts, first);
            expected = protocol->readInputResponseLen(r.count);
            break;
        default:
            e = protocol->reportServerId(r.unit, buffer.get(), &outCount, timeout, attempts, first);
            expected = protocol->reportIdResponseLen();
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
        // However the chunks keep coming, the request ended by the bound the
        // engine states: per attempt the quiet-line limit (response plus
        // inter-byte time-out) and the attempt's deadline for the reply it
        // expects, each wait with one read's wait over; a pause between
        // attempts, and one after an error where the request makes one (all
        // but the read of holding registers); and what the first quiet-line
        // wait may take longer when the line was left suspect by an exchange
        // with a longer time-out.
        const qint64 quietLimit = timeout + interByteMs;
        const qint64 pauses = attempts - 1 + (e && kind != 0 ? 1 : 0);
        const qint64 bound = attempts * (quietLimit + protocol->attemptLimitMs(expected) + 2 * kReadWaitMs) +
                             pauses * Modbus::PauseMs + foundLonger;
        check(fakeNow - boundFrom <= bound);
        SerialProtocol::deleteError(e);
    }

    SerialProtocol::setClockFunction(nullptr);
    return 0;
}
