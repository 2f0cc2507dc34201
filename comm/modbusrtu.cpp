/*
 * Builds RTU request frames in tx by writing the shared PDU and appending its CRC, gives the
 * expected reply lengths, and judges the reply that transact collects in rx. During an exchange
 * transact calls beginReceive, then absorb for each chunk, followed by strayBytes and
 * expectedLength, and at the end checksumOk and exceptionCode; the crc field is the state they
 * share. The parse routines run after that and check the frame length before the PDU.
 */
#include "comm/modbusrtu.h"

#include "comm/crc.h"
#include "comm/error.h"
#include "comm/serialportconnection.h"
#include "comm/serialsettings.h"

namespace {

// Length of an exception reply: unit, function | 0x80, exception code, CRC.
constexpr int kExceptionLength = 5;

uint8_t byteAt(const char* p, int i)
{
    return static_cast<uint8_t>(p[i]);
}

} // namespace

ModbusRtu::ModbusRtu(Connection* connection) : Modbus(connection)
{
    setDefaultTimeout(1000);
    setDefaultRetries(3);
}

int ModbusRtu::buildReadHolding(uint8_t unit, uint16_t address, uint16_t count)
{
    return int(appendCrc(putReadPdu(tx, unit, ReadHoldingRegisters, address, count)) - tx);
}

int ModbusRtu::buildWriteMultiple(uint8_t unit, uint16_t address, uint16_t count, const char* data)
{
    return int(appendCrc(putWritePdu(tx, data, unit, address, count)) - tx);
}

int ModbusRtu::buildReadInput(uint8_t unit, uint16_t address, uint16_t count)
{
    return int(appendCrc(putReadPdu(tx, unit, ReadInputRegisters, address, count)) - tx);
}

int ModbusRtu::buildReportId(uint8_t unit)
{
    return int(appendCrc(putReportIdPdu(tx, unit)) - tx);
}

int ModbusRtu::readHoldingResponseLen(uint16_t count)
{
    // For count 10: 2 x 10 + 5 = 25 bytes.
    return 2 * int(count) + 5;
}

int ModbusRtu::writeMultipleResponseLen()
{
    return 8;
}

int ModbusRtu::readInputResponseLen(uint16_t count)
{
    return 2 * int(count) + 5;
}

int ModbusRtu::reportIdResponseLen()
{
    return UnknownLength;
}

Error* ModbusRtu::parseReadHolding(uint8_t unit, uint16_t count, void* dest)
{
    if (rxCount != readHoldingResponseLen(count))
        return makeProtocolError(ProtocolError::InvalidFormat);
    return parseReadPdu(rx, unit, ReadHoldingRegisters, count, dest);
}

Error* ModbusRtu::parseWriteMultiple(uint8_t unit, uint16_t address, uint16_t count)
{
    if (rxCount != writeMultipleResponseLen())
        return makeProtocolError(ProtocolError::InvalidFormat);
    return parseWritePdu(rx, unit, address, count);
}

Error* ModbusRtu::parseReadInput(uint8_t unit, uint16_t count, void* dest)
{
    if (rxCount != readInputResponseLen(count))
        return makeProtocolError(ProtocolError::InvalidFormat);
    return parseReadPdu(rx, unit, ReadInputRegisters, count, dest);
}

Error* ModbusRtu::parseReportId(uint8_t unit, char* dest, int* outCount)
{
    if (Error* e = parseReportIdPdu(rx, unit, dest, outCount))
        return e;
    // unit, function, byte count, data, CRC
    if (rxCount - 5 != *outCount)
        return makeProtocolError(ProtocolError::InvalidFormat);
    return nullptr;
}

void ModbusRtu::beginReceive()
{
    // dropFront also resets here and then re-absorbs the bytes it keeps, so crc only ever covers
    // the bytes now in rx.
    crc = 0xFFFF;
}

bool ModbusRtu::absorb(const char* bytes, int n)
{
    // crc16 continues from the running value, so chunks of any size give the same result as the
    // whole frame at once.
    crc = crc16(reinterpret_cast<const uint8_t*>(bytes), unsigned(n), crc);
    return crc == 0;
}

bool ModbusRtu::checksumOk()
{
    return crc == 0;
}

int ModbusRtu::expectedLength(int current)
{
    if (rxCount <= 1)
        return current;
    // This check comes before the known-length check: a read of 10 registers expects 25 bytes, but
    // 01 83 02 C0 F1 ends after 5.
    if (byteAt(rx, 1) & ExceptionFlag)
        return kExceptionLength;
    if (current != UnknownLength)
        return current;
    // With two bytes in, the report-id byte count is not there yet, so the length stays unknown.
    if (rxCount == 2)
        return current;
    if (byteAt(rx, 1) == ReportServerId)
        return byteAt(rx, 2) + 5; // unit, function, byte count, data, CRC
    return current;
}

int ModbusRtu::exceptionCode()
{
    if (byteAt(rx, 1) & ExceptionFlag)
        return byteAt(rx, 2);
    return 0;
}

int ModbusRtu::strayBytes()
{
    const uint8_t unit = byteAt(tx, 0);
    const uint8_t function = byteAt(tx, 1);
    // With tx 01 03, rx 00 01 03 gives 1, so the 00 is dropped; rx 05 01 also gives 1, because the
    // trailing 01 may still start the reply.
    for (int i = 0; i < rxCount; ++i) {
        if (byteAt(rx, i) != unit)
            continue;
        if (i + 1 == rxCount)
            return i; // the next byte tells
        const uint8_t next = byteAt(rx, i + 1);
        if (next == function || next == (function | ExceptionFlag))
            return i;
    }
    // No byte can begin the reply, so all of them go.
    return rxCount;
}

void ModbusRtu::setSerialSettings(const SerialSettings* settings)
{
    if (!settings)
        return;
    if (auto* serial = dynamic_cast<SerialPortConnection*>(connection))
        serial->configure(settings);
}

Connection* ModbusRtu::getConnection()
{
    return connection;
}

char* ModbusRtu::appendCrc(char* end)
{
    // The CRC covers tx from its first byte, unit address included.
    const uint16_t value = crc16(reinterpret_cast<const uint8_t*>(tx), unsigned(end - tx), 0xFFFF);
    // The low-order byte of the CRC goes first on the wire.
    end[0] = char(value & 0xFF);
    end[1] = char(value >> 8);
    return end + 2;
}
