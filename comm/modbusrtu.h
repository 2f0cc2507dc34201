#ifndef COMM_MODBUSRTU_H
#define COMM_MODBUSRTU_H

#include "comm/modbus.h"

#include <cstdint>

struct SerialSettings;

// Modbus RTU framing for the serial link: the unit-addressed PDU followed by
// its CRC-16 (start value 0xFFFF, low byte first). The end of a reply is found
// from its length alone; the inter-byte time-out only ends a reply that stopped
// coming. Defaults: 1000 ms response time-out, 3 attempts.
//
// Frames (unit 1):
//   read 10 holding registers from 0:  01 03 00 00 00 0A C5 CD
//   write 0x1234 to register 0x0010:   01 10 00 10 00 01 02 12 34 A9 B7
//                                echo: 01 10 00 10 00 01 00 0C
//   exception 2 to a read:             01 83 02 C0 F1
class ModbusRtu : public Modbus
{
public:
    explicit ModbusRtu(Connection* connection);

    int buildReadHolding(uint8_t unit, uint16_t address, uint16_t count) override;
    int buildWriteMultiple(uint8_t unit, uint16_t address, uint16_t count, const char* data) override;
    int buildReadInput(uint8_t unit, uint16_t address, uint16_t count) override;
    int buildReportId(uint8_t unit) override;
    // 2 x count + 5: unit, function, byte count, data, CRC.
    int readHoldingResponseLen(uint16_t count) override;
    // 8: unit, function, address, count, CRC.
    int writeMultipleResponseLen() override;
    int readInputResponseLen(uint16_t count) override;
    // Unknown until the byte count (third byte) is in.
    int reportIdResponseLen() override;
    Error* parseReadHolding(uint8_t unit, uint16_t count, void* dest) override;
    Error* parseWriteMultiple(uint8_t unit, uint16_t address, uint16_t count) override;
    Error* parseReadInput(uint8_t unit, uint16_t count, void* dest) override;
    // Unpacks the PDU first, so dest and *outCount are filled even when the
    // frame length then disagrees with the byte count.
    Error* parseReportId(uint8_t unit, char* dest, int* outCount) override;
    void beginReceive() override;
    bool absorb(const char* bytes, int n) override;
    bool checksumOk() override;
    int expectedLength(int current) override;
    int exceptionCode() override;
    // A reply begins with the request's unit address and then its function
    // code, or that code with the exception flag: the bytes in front of the
    // first such start (or of a unit address that is the last byte in) cannot
    // belong to the reply. A stray byte that a line puts in front of the reply
    // (an RS-485 transceiver turning the bus round, noise) would otherwise be
    // taken for its start and spoil it.
    int strayBytes() override;

    // Hands a settings record to the serial link's configure(); null, or a link
    // that is not a serial port link, does nothing.
    void setSerialSettings(const SerialSettings* settings);
    Connection* getConnection();
    // Appends the CRC of tx up to end at end, low byte first; returns end + 2.
    char* appendCrc(char* end);

    // Running CRC of the reply bytes received so far in this exchange; over a
    // whole frame, its own CRC included, it comes to 0 exactly when that matches.
    uint16_t crc = 0xFFFF;
};

#endif // COMM_MODBUSRTU_H
