#include "comm/modbus.h"

#include "comm/connection.h"
#include "comm/error.h"

#include <algorithm>
#include <cstring>

namespace {

uint8_t byteAt(const char* p, int i)
{
    return static_cast<uint8_t>(p[i]);
}

char* putWord(char* out, uint16_t value)
{
    out[0] = char(value >> 8);
    out[1] = char(value & 0xFF);
    return out + 2;
}

uint16_t wordAt(const char* p, int i)
{
    return uint16_t(byteAt(p, i) << 8 | byteAt(p, i + 1));
}

bool isCouldNotOpen(const Error* e)
{
    return e && e->type() == Error::TypeConnection && e->code == ConnectionError::CouldNotOpen;
}

} // namespace

Modbus::Modbus(Connection* connection) : SerialProtocol(connection) {}

Error* Modbus::request(bool first, int timeoutMs, int retries, bool pauseAfterError,
                       const std::function<Frame()>& build, const std::function<Error*()>& parse)
{
    lock(first);
    timeout = timeoutMs > 0 ? timeoutMs : defTimeout;
    retriesLeft = retries > 0 ? retries : defRetries;

    Frame frame = build();
    Error* e = nullptr;
    for (;;) {
        deleteError(e);
        e = transact(frame.requestLen, frame.responseLen);
        if (isCouldNotOpen(e))
            break; // a link that cannot be opened will not open on a retry either
        if (!e)
            e = parse();
        noteExchangeResult(e);
        if (--retriesLeft <= 0 || !e || aborted())
            break;
        // A fresh frame for every attempt (the TCP framing gives each one a new
        // transaction id), then the pause, still holding the mutex.
        frame = build();
        pause(PauseMs);
        if (aborted())
            break;
    }
    unlock();

    if (e && pauseAfterError)
        pause(PauseMs);
    return e;
}

Error* Modbus::readHoldingRegisters(uint8_t unit, uint16_t address, uint16_t count, void* dest, int timeout,
                                    int retries, bool first)
{
    return request(
        first, timeout, retries, false,
        [&] {
            const int len = buildReadHolding(unit, address, count);
            return Frame{len, readHoldingResponseLen(count)};
        },
        [&] { return parseReadHolding(unit, count, dest); });
}

Error* Modbus::writeMultipleRegisters(uint8_t unit, uint16_t address, uint16_t count, const void* data, int timeout,
                                      int retries, bool first)
{
    if (count > MaxRegisters) {
        // The frame would not fit tx, and its one-byte byte count could not
        // describe the data anyway: no exchange, the request cannot be written.
        pause(PauseMs);
        return makeConnectionError(ConnectionError::PortError);
    }
    const char* bytes = static_cast<const char*>(data);
    return request(
        first, timeout, retries, true,
        [&] {
            const int len = buildWriteMultiple(unit, address, count, bytes);
            return Frame{len, writeMultipleResponseLen()};
        },
        [&] { return parseWriteMultiple(unit, address, count); });
}

Error* Modbus::readInputRegisters(uint8_t unit, uint16_t address, uint16_t count, void* dest, int timeout, int retries,
                                  bool first)
{
    return request(
        first, timeout, retries, true,
        [&] {
            const int len = buildReadInput(unit, address, count);
            return Frame{len, readInputResponseLen(count)};
        },
        [&] { return parseReadInput(unit, count, dest); });
}

Error* Modbus::reportServerId(uint8_t unit, char* dest, int* outCount, int timeout, int retries, bool first)
{
    return request(
        first, timeout, retries, true,
        [&] {
            const int len = buildReportId(unit);
            return Frame{len, reportIdResponseLen()};
        },
        [&] { return parseReportId(unit, dest, outCount); });
}

Error* Modbus::transact(int requestLen, int responseLen)
{
    rxCount = 0;
    attemptStart = -1; // no request out yet in this exchange
    // An aborted request sends nothing more; its error is that no reply came.
    if (aborted())
        return makeProtocolError(ProtocolError::Timeout);
    if (Error* e = ensureOpen())
        return e;

    // After a failed exchange a late reply may still be coming down a serial
    // line; it must not be taken for the answer to this request.
    waitForQuietLine();
    if (aborted())
        return makeProtocolError(ProtocolError::Timeout);

    if (!send(requestLen)) {
        Error* e = makeConnectionError(ConnectionError::PortError);
        // A link that was open before this exchange may have gone bad: close it
        // so that the next attempt opens it afresh.
        closeIfWasOpen();
        return e;
    }

    rxCount = 0;
    beginReceive();
    const int asked = responseLen < 0 ? int(UnknownLength) : responseLen;
    int expected = asked;
    startWait(timeout);
    startAttempt(expected);

    // The response time-out runs until the first bytes of the reply arrive;
    // after that every chunk restarts the wait with the inter-byte time-out.
    // Bytes that cannot begin the reply (a stray byte on a serial line) are
    // dropped: when nothing is left, the response time-out runs on from the
    // send. On a serial line, so are bytes that the inter-byte time-out passed
    // after without their making a whole reply (a unit address alone, a reply
    // cut short): the reply still has until the response deadline to begin.
    // Whatever the chunks do, the attempt ends by its deadline. Waiting for
    // input happens inside the link's read, which returns as soon as input is
    // there and otherwise waits a few milliseconds at most; on the serial line,
    // after a chunk, the loop also lets part of the rest's wire time pass
    // before it reads again.
    for (;;) {
        const int n = readInto(rxCount, expected - rxCount);
        if (n > 0) {
            absorb(rx + rxCount, n);
            rxCount += n;
            const int stray = strayBytes();
            if (stray > 0)
                dropFront(stray);
            if (rxCount > 0) {
                // What is left begins the reply: its length is learnt afresh.
                expected = expectedLength(stray > 0 ? asked : expected);
                startWait(interByteTimeout);
                if (rxCount < expected) {
                    const int nap = std::min({readNapMs(expected - rxCount), remaining(), attemptLeft()});
                    if (nap > 0) {
                        pause(nap);
                        // A nap may take all that is left of the wait: what
                        // came meanwhile is read before the wait is judged.
                        // An abort is not: bytes that keep coming must not
                        // keep the request going.
                        if (aborted())
                            break;
                        continue;
                    }
                }
            } else {
                expected = asked;
                resumeResponseWait();
            }
        }
        if (rxCount >= expected || attemptLeft() == 0 || aborted())
            break;
        if (remaining() > 0)
            continue;
        // Nothing began the reply within the response time-out, or what did
        // stopped coming. On a network link a reply cut short ends the
        // attempt. On a serial line bytes followed by a silence longer than
        // the inter-byte time-out are taken as not the reply, as RTU framing
        // has it (a silence ends a frame): dropped, and the reply still has
        // until the response deadline to begin. A real reply that pauses that
        // long is dropped too; the attempt then fails no sooner than that
        // deadline: at the later of the deadline and the end of the silence,
        // or, while bytes keep coming, at the attempt's deadline.
        if (rxCount == 0 || connection->isNetwork)
            break;
        dropFront(rxCount);
        expected = asked;
        resumeResponseWait();
        if (remaining() == 0)
            break;
    }

    if (expected == UnknownLength || rxCount < expected)
        return makeProtocolError(ProtocolError::Timeout);
    if (!checksumOk())
        return makeProtocolError(ProtocolError::InvalidChecksum);
    if (const int code = exceptionCode())
        return makeModbusError(code);
    return nullptr;
}

int Modbus::strayBytes()
{
    return 0;
}

void Modbus::dropFront(int n)
{
    const int kept = std::max(rxCount - n, 0);
    if (kept > 0)
        std::memmove(rx, rx + n, size_t(kept));
    rxCount = 0;
    beginReceive();
    if (kept > 0)
        absorb(rx, kept);
    rxCount = kept;
}

Error* Modbus::makeModbusError(int code)
{
    return new ModbusError(code);
}

char* Modbus::putReadPdu(char* out, uint8_t unit, uint8_t function, uint16_t address, uint16_t count)
{
    out[0] = char(unit);
    out[1] = char(function);
    putWord(out + 2, address);
    return putWord(out + 4, count);
}

char* Modbus::putWritePdu(char* out, const char* data, uint8_t unit, uint16_t address, uint16_t count)
{
    out[0] = char(unit);
    out[1] = char(WriteMultipleRegisters);
    putWord(out + 2, address);
    putWord(out + 4, count);
    const unsigned bytes = 2u * count;
    out[6] = char(bytes & 0xFF);
    return putBytes(data, out + 7, bytes);
}

char* Modbus::putReportIdPdu(char* out, uint8_t unit)
{
    out[0] = char(unit);
    out[1] = char(ReportServerId);
    return out + 2;
}

Error* Modbus::parseReadPdu(const char* p, uint8_t unit, uint8_t function, uint16_t count, void* dest)
{
    // 2 x count in 16 bits: a count above 127 never matches the one-byte count.
    const uint16_t bytes = uint16_t(2 * count);
    if (byteAt(p, 0) != unit || byteAt(p, 1) != function || byteAt(p, 2) != bytes)
        return makeProtocolError(ProtocolError::InvalidFormat);
    copyBytes(p + 3, static_cast<char*>(dest), byteAt(p, 2));
    return nullptr;
}

Error* Modbus::parseWritePdu(const char* p, uint8_t unit, uint16_t address, uint16_t count)
{
    if (byteAt(p, 0) != unit || byteAt(p, 1) != WriteMultipleRegisters || wordAt(p, 2) != address ||
        wordAt(p, 4) != count)
        return makeProtocolError(ProtocolError::InvalidFormat);
    return nullptr;
}

Error* Modbus::parseReportIdPdu(const char* p, uint8_t unit, char* dest, int* outCount)
{
    *outCount = 0;
    if (byteAt(p, 0) != unit || byteAt(p, 1) != ReportServerId)
        return makeProtocolError(ProtocolError::InvalidFormat);
    *outCount = byteAt(p, 2);
    copyBytes(p + 3, dest, byteAt(p, 2));
    return nullptr;
}
