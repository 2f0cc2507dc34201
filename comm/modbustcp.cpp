#include "comm/modbustcp.h"

#include "comm/error.h"

namespace {

// Bytes in front of the unit id: transaction id, protocol id, length.
constexpr int kHeaderLength = 6;
// Length of an exception reply: header, unit, function | 0x80, exception code.
constexpr int kExceptionLength = 9;
// Length of a write-multiple reply: header, unit, function, address, count.
constexpr int kWriteReplyLength = 12;

uint8_t byteAt(const char* p, int i)
{
    return static_cast<uint8_t>(p[i]);
}

uint16_t wordAt(const char* p, int i)
{
    return uint16_t(byteAt(p, i) << 8 | byteAt(p, i + 1));
}

} // namespace

ModbusTcp::ModbusTcp(Connection* connection) : Modbus(connection)
{
    setDefaultTimeout(1000);
    setDefaultRetries(3);
}

char* ModbusTcp::beginMbap()
{
    ++transactionId; // 16 bits: 65535 is followed by 0
    tx[0] = char(transactionId >> 8);
    tx[1] = char(transactionId & 0xFF);
    tx[2] = tx[3] = 0; // protocol id
    tx[4] = tx[5] = 0; // length, set once the PDU is in
    return tx + kHeaderLength;
}

void ModbusTcp::setMbapLength(const char* end)
{
    const int length = int(end - (tx + kHeaderLength));
    tx[4] = char(length >> 8);
    tx[5] = char(length & 0xFF);
}

const char* ModbusTcp::responsePdu()
{
    return rx + kHeaderLength;
}

int ModbusTcp::buildReadHolding(uint8_t unit, uint16_t address, uint16_t count)
{
    const char* end = putReadPdu(beginMbap(), unit, ReadHoldingRegisters, address, count);
    setMbapLength(end);
    return int(end - tx);
}

int ModbusTcp::buildWriteMultiple(uint8_t unit, uint16_t address, uint16_t count, const char* data)
{
    const char* end = putWritePdu(beginMbap(), data, unit, address, count);
    setMbapLength(end);
    return int(end - tx);
}

int ModbusTcp::buildReadInput(uint8_t unit, uint16_t address, uint16_t count)
{
    const char* end = putReadPdu(beginMbap(), unit, ReadInputRegisters, address, count);
    setMbapLength(end);
    return int(end - tx);
}

int ModbusTcp::buildReportId(uint8_t unit)
{
    const char* end = putReportIdPdu(beginMbap(), unit);
    setMbapLength(end);
    return int(end - tx);
}

int ModbusTcp::readHoldingResponseLen(uint16_t count)
{
    return 2 * int(count) + 9;
}

int ModbusTcp::writeMultipleResponseLen()
{
    return kWriteReplyLength;
}

int ModbusTcp::readInputResponseLen(uint16_t count)
{
    return 2 * int(count) + 9;
}

int ModbusTcp::reportIdResponseLen()
{
    return UnknownLength;
}

Error* ModbusTcp::checkMbap()
{
    if (wordAt(rx, 0) != transactionId || int(wordAt(rx, 4)) != rxCount - kHeaderLength)
        return makeProtocolError(ProtocolError::InvalidFormat);
    return nullptr;
}

Error* ModbusTcp::parseReadHolding(uint8_t unit, uint16_t count, void* dest)
{
    if (Error* e = checkMbap())
        return e;
    return parseReadPdu(responsePdu(), unit, ReadHoldingRegisters, count, dest);
}

Error* ModbusTcp::parseWriteMultiple(uint8_t unit, uint16_t address, uint16_t count)
{
    if (Error* e = checkMbap())
        return e;
    return parseWritePdu(responsePdu(), unit, address, count);
}

Error* ModbusTcp::parseReadInput(uint8_t unit, uint16_t count, void* dest)
{
    if (Error* e = checkMbap())
        return e;
    return parseReadPdu(responsePdu(), unit, ReadInputRegisters, count, dest);
}

Error* ModbusTcp::parseReportId(uint8_t unit, char* dest, int* outCount)
{
    if (Error* e = checkMbap())
        return e;
    if (Error* e = parseReportIdPdu(responsePdu(), unit, dest, outCount))
        return e;
    if (rxCount != *outCount + 9)
        return makeProtocolError(ProtocolError::InvalidFormat);
    return nullptr;
}

void ModbusTcp::beginReceive() {}

bool ModbusTcp::absorb(const char*, int)
{
    return false;
}

bool ModbusTcp::checksumOk()
{
    return true;
}

int ModbusTcp::expectedLength(int current)
{
    // rx[7] is the function code; until it is in there is nothing to tell.
    if (rxCount <= 7)
        return current;
    const uint8_t function = byteAt(rx, 7);
    if (function & ExceptionFlag)
        return kExceptionLength;
    if (current != UnknownLength)
        return current;
    switch (function) {
    case ReadHoldingRegisters:
    case ReadInputRegisters:
    case ReportServerId:
        // Header, unit, function, byte count, then rx[8] data bytes.
        return rxCount == 8 ? current : byteAt(rx, 8) + 9;
    case WriteMultipleRegisters:
        return kWriteReplyLength;
    default:
        return current;
    }
}

int ModbusTcp::exceptionCode()
{
    if (!(byteAt(rx, 7) & ExceptionFlag))
        return 0;
    // The device's exception only when the frame answers this request: its
    // transaction id, protocol id 0, the length of an exception reply (unit,
    // function, code) and the request's unit. Anything else with the flag at
    // that place (a late reply to another attempt, the middle of one that
    // trickled in) is left to the parse, which rejects it.
    if (wordAt(rx, 0) != transactionId || wordAt(rx, 2) != 0 || wordAt(rx, 4) != kExceptionLength - kHeaderLength ||
        rx[6] != tx[6])
        return 0;
    return byteAt(rx, 8);
}
