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

namespace {

std::atomic<SerialProtocol::SleepFunction> sleepFunction{nullptr};

// The slowest baud rate the program offers.
constexpr int kSlowestBaudRate = 4800;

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
    const auto* serial = dynamic_cast<const SerialPortConnection*>(connection);
    if (!serial)
        return;
    // 2800000 / baud: the time of about 280 bytes of ten bits each, at least
    // 50 ms (4800 baud: 583, 9600: 291, 19200: 145, 38400: 72, 57600 and up: 50).
    // A rate of 0 or less is no rate at all; the engine then allows what the
    // slowest rate the program offers (4800 baud) would need, rather than divide
    // by it.
    const int baud = serial->port->baudRate();
    const int value = baud > 0 ? 2800000 / baud : 2800000 / kSlowestBaudRate;
    interByteTimeout = std::max(value, 50);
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

void SerialProtocol::startWait(int ms)
{
    timer.start();
    waitLimit = ms;
}

int SerialProtocol::remaining()
{
    if (!timer.isValid())
        return 0;
    const qint64 left = qint64(waitLimit) - timer.elapsed();
    return int(std::clamp<qint64>(left, 0, std::numeric_limits<int>::max()));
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

void SerialProtocol::setSleepFunction(SleepFunction function)
{
    sleepFunction.store(function);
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
