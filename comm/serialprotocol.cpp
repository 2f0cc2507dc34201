#include "comm/serialprotocol.h"

#include "comm/connection.h"
#include "comm/error.h"
#include "comm/prioritymutex.h"
#include "comm/serialportconnection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

namespace {

std::atomic<SerialProtocol::SleepFunction> sleepFunction{nullptr};
std::atomic<SerialProtocol::ClockFunction> clockFunction{nullptr};

// The slowest baud rate the program offers.
constexpr int kSlowestBaudRate = 4800;

// A character on the wire: start bit, 8 data bits, parity or a second stop
// bit, stop bit. The worst case the line settings allow, so the wire time is
// never underrated.
constexpr int kBitsPerByte = 11;
// The longest reply a request can bring: 255 bytes of data behind unit,
// function and byte count, and the CRC. A length not yet known counts as this.
constexpr int kLongestFrame = 260;
// How often a wait asks whether to abort, at the least.
constexpr int kAbortPollMs = 10;

// The baud rate of the engine's link when it is the serial link; otherwise (or
// for a rate of 0 or less) the slowest rate the program offers.
int baudRateOf(const Connection* connection)
{
    const auto* serial = dynamic_cast<const SerialPortConnection*>(connection);
    const int baud = serial ? serial->port->baudRate() : 0;
    return baud > 0 ? baud : kSlowestBaudRate;
}

} // namespace

SerialProtocol::SerialProtocol(Connection* connection) : QObject(nullptr), connection(connection)
{
    mutex = new PriorityMutex;
    // Every operation is a blocking call on the calling thread: neither the
    // engine nor the link's socket is served by an event loop.
    QObject::moveToThread(nullptr);
    connection->moveToThread(nullptr);
}

SerialProtocol::~SerialProtocol()
{
    connection->close();
    delete mutex;
}

void SerialProtocol::updateInterByteTimeout()
{
    if (connection->isNetwork) {
        interByteTimeout = 100;
        return;
    }
    // A link that is not a network link is the serial link; anything else
    // carries no baud rate to go by, and keeps the value it has.
    if (!dynamic_cast<const SerialPortConnection*>(connection))
        return;
    // 2800000 / baud: the time of about 280 bytes of ten bits each, at least
    // 50 ms (4800 baud: 583, 9600: 291, 19200: 145, 38400: 72, 57600 and up: 50).
    // A rate of 0 or less is no rate at all; the engine then allows what the
    // slowest rate the program offers (4800 baud) would need, rather than divide
    // by it.
    interByteTimeout = std::max(2800000 / baudRateOf(connection), 50);
}

void SerialProtocol::setDefaultTimeout(int ms)
{
    defTimeout = ms;
}

void SerialProtocol::setDefaultRetries(int n)
{
    defRetries = n > 0 ? n : 1;
}

int SerialProtocol::defaultTimeout() const
{
    return defTimeout;
}

int SerialProtocol::defaultRetries() const
{
    return defRetries;
}

Error* SerialProtocol::ensureOpen()
{
    wasOpen = connection->isOpen();
    if (wasOpen)
        return nullptr;
    return openLink();
}

Error* SerialProtocol::openIfClosed()
{
    if (connection->isOpen())
        return nullptr;
    return openLink();
}

Error* SerialProtocol::openLink()
{
    if (!connection->open())
        return new ConnectionError(ConnectionError::CouldNotOpen);
    // Only a link that the engine itself has just opened gets a new value.
    // What the engine knows of the line stays: a serial port opened afresh is
    // the same wire, and a late reply to an exchange before the close may
    // still come down it. (A network link is never suspect.)
    updateInterByteTimeout();
    return nullptr;
}

bool SerialProtocol::send(int len)
{
    connection->clear();
    return connection->write(tx, len);
}

int SerialProtocol::readInto(int offset, int maxLen)
{
    if (offset < 0 || offset >= BufferSize)
        return 0;
    const int count = std::min(maxLen, BufferSize - offset);
    if (count <= 0)
        return 0;
    const int n = connection->read(rx + offset, count);
    // A link never hands back more than it was asked for; should one do so,
    // count only what fits, so that rxCount can never run past rx.
    return std::min(n, count);
}

void SerialProtocol::closeIfWasOpen()
{
    if (wasOpen)
        connection->close();
    wasOpen = false;
}

void SerialProtocol::close()
{
    connection->close();
}

bool SerialProtocol::isOpen()
{
    return connection->isOpen();
}

namespace {

// Milliseconds left of a span of limit ms that began at start, never below 0.
int leftOf(qint64 start, int limit)
{
    if (start < 0)
        return 0;
    const qint64 left = qint64(limit) - (SerialProtocol::clockMs() - start);
    return int(std::clamp<qint64>(left, 0, std::numeric_limits<int>::max()));
}

} // namespace

void SerialProtocol::startWait(int ms)
{
    waitStart = clockMs();
    waitLimit = ms;
}

int SerialProtocol::remaining()
{
    return leftOf(waitStart, waitLimit);
}

void SerialProtocol::resumeResponseWait()
{
    waitStart = attemptStart;
    waitLimit = std::max(timeout, 0);
}

void SerialProtocol::startAttempt(int expected)
{
    attemptStart = clockMs();
    attemptLimit = attemptLimitMs(expected);
}

int SerialProtocol::attemptLeft()
{
    return leftOf(attemptStart, attemptLimit);
}

int SerialProtocol::attemptLimitMs(int expected) const
{
    const qint64 response = std::max(timeout, 0);
    qint64 limit;
    if (connection->isNetwork) {
        limit = response + kNetworkAllowanceMs;
    } else {
        const qint64 bytes = expected > 0 && expected <= BufferSize ? expected : kLongestFrame;
        // Bits on the wire * 1000 / baud, rounded up, then doubled: a line
        // that keeps pace with its baud rate is done well within that.
        const qint64 baud = baudRateOf(connection);
        const qint64 wireMs = (bytes * kBitsPerByte * 1000 + baud - 1) / baud;
        limit = response + 2 * wireMs + std::max(interByteTimeout, 0);
    }
    return int(std::min<qint64>(limit, std::numeric_limits<int>::max()));
}

int SerialProtocol::readNapMs(int missing) const
{
    if (connection->isNetwork || missing <= 0)
        return 0;
    // 10 bits a byte (8N1): the fastest the line can carry them, so the nap
    // never outlasts the bytes it waits for.
    const qint64 bytes = std::min(missing, kLongestFrame);
    const qint64 ms = bytes * 10 * 1000 / baudRateOf(connection) / 2;
    return int(std::min<qint64>(ms, kMaxReadNapMs));
}

void SerialProtocol::noteExchangeResult(const Error* e)
{
    if (!e || e->type() != Error::TypeProtocol || connection->isNetwork)
        return;
    // Nothing went out (aborted before the send): nothing new can come back,
    // and the line is as the exchanges before left it.
    if (attemptStart < 0)
        return;
    // An attempt without a whole reply gave up no sooner than its response
    // deadline, unless the abort cut it short: what may still come is a late
    // reply, and the device has until that deadline to begin it, so the line
    // counts as quiet from the deadline at the earliest. One that came whole
    // but damaged or not as asked shows that the device has answered: what
    // may still come is the rest of a reply cut short, and the line counts as
    // quiet from now.
    const qint64 now = clockMs();
    qint64 from = now;
    if (e->code == ProtocolError::Timeout)
        from = std::max(now, attemptStart + std::max(timeout, 0));
    line.suspect = true;
    line.failedAt = from;
    line.quietFrom = from;
    line.quietSpan = timeout;
}

int SerialProtocol::quietLineLimitMs() const
{
    return int(std::min<qint64>(qint64(std::max(line.quietSpan, 0)) + std::max(interByteTimeout, 0),
                                std::numeric_limits<int>::max()));
}

void SerialProtocol::waitForQuietLine()
{
    char sink[256];
    // A wait that begins before the failed exchange counts as over (after an
    // attempt cut short, before its response deadline) counts its limit from
    // then: the late reply has that long to come in any case.
    const qint64 limitFrom = std::max(clockMs(), line.failedAt);
    const int limit = quietLineLimitMs();
    while (line.suspect && !aborted()) {
        // Quiet for the time-out, or the line never falls quiet (noise, a
        // chattering device, another master): after the limit a late reply has
        // had its time to come, and the send drops whatever is left.
        const qint64 now = clockMs();
        if (line.quietAt(now) || now - limitFrom >= limit) {
            line.suspect = false;
            break;
        }
        // The serial read waits a little for input, so this does not spin.
        if (connection->read(sink, int(sizeof sink)) > 0)
            line.quietFrom = std::max(line.quietFrom, clockMs());
    }
}

void SerialProtocol::setAbortCheck(AbortCheck check)
{
    abortCheck = std::move(check);
}

bool SerialProtocol::aborted() const
{
    return abortCheck && abortCheck();
}

void SerialProtocol::sleep(int ms)
{
    if (SleepFunction f = sleepFunction.load()) {
        f(ms);
        return;
    }
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void SerialProtocol::pause(int ms)
{
    if (SleepFunction f = sleepFunction.load()) {
        f(ms);
        return;
    }
    const qint64 end = clockMs() + ms;
    while (!aborted()) {
        const qint64 left = end - clockMs();
        if (left <= 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<qint64>(left, kAbortPollMs)));
    }
}

void SerialProtocol::setSleepFunction(SleepFunction function)
{
    sleepFunction.store(function);
}

void SerialProtocol::setClockFunction(ClockFunction function)
{
    clockFunction.store(function);
}

qint64 SerialProtocol::clockMs()
{
    if (ClockFunction f = clockFunction.load())
        return f();
    static const std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - origin).count();
}

void SerialProtocol::lock(bool first)
{
    if (first)
        mutex->lockFirst();
    else
        mutex->lock();
}

void SerialProtocol::unlock()
{
    mutex->unlock();
}

void SerialProtocol::deleteError(Error* e)
{
    delete e;
}

void SerialProtocol::discardError(Error* e)
{
    if (!e)
        return;
    delete e;
    sleep(100);
}

Error* SerialProtocol::makeProtocolError(int code)
{
    return new ProtocolError(code);
}

Error* SerialProtocol::makeConnectionError(int code)
{
    return new ConnectionError(code);
}

const char* SerialProtocol::copyBytes(const char* src, char* dst, unsigned n)
{
    if (n)
        std::memcpy(dst, src, n);
    return src + n;
}

char* SerialProtocol::putBytes(const char* src, char* dst, unsigned n)
{
    if (n)
        std::memcpy(dst, src, n);
    return dst + n;
}

const char* SerialProtocol::swapBytes(const char* src, char* dst, unsigned pairs)
{
    for (unsigned i = 0; i < pairs; ++i) {
        const char hi = src[0];
        dst[0] = src[1];
        dst[1] = hi;
        src += 2;
        dst += 2;
    }
    return src;
}
