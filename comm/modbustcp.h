#ifndef COMM_MODBUSTCP_H
#define COMM_MODBUSTCP_H

#include "comm/modbus.h"

#include <cstdint>

// Modbus TCP framing: the MBAP header in front of the unit-addressed PDU, with
// no checksum. Used over the TCP link, and with exactly the same frames over
// the UDP link (one request per datagram). Defaults: 1000 ms response
// time-out, 3 attempts.
//
// MBAP header, big-endian:
//   0  transaction id  the request's id; a reply must carry the same
//   2  protocol id     0 in requests; not checked in replies
//   4  length          bytes that follow this field, unit included (frame - 6)
//   6  unit id         first byte of the unit-addressed PDU
//
// Read 104 holding registers from 0xE800 at unit 1, first request:
//   00 01 00 00 00 06 01 03 E8 00 00 68; the good reply is 217 bytes,
//   00 01 00 00 00 D3 01 03 D0 and the 208 register bytes.
class ModbusTcp : public Modbus
{
public:
    explicit ModbusTcp(Connection* connection);

    // Every builder gives the request a new transaction id (1 for the first
    // request of the object, wrapping from 65535 to 0), so every attempt of a
    // request carries its own and a late reply to an earlier one is rejected.
    int buildReadHolding(uint8_t unit, uint16_t address, uint16_t count) override;
    int buildWriteMultiple(uint8_t unit, uint16_t address, uint16_t count, const char* data) override;
    int buildReadInput(uint8_t unit, uint16_t address, uint16_t count) override;
    int buildReportId(uint8_t unit) override;
    // 2 x count + 9: header (6), unit, function, byte count, data.
    int readHoldingResponseLen(uint16_t count) override;
    // 12: header, unit, function, address and count echoes.
    int writeMultipleResponseLen() override;
    int readInputResponseLen(uint16_t count) override;
    // Unknown until the byte count (rx[8]) is in.
    int reportIdResponseLen() override;
    // checkMbap(), then the PDU check; every failure "Invalid response format".
    Error* parseReadHolding(uint8_t unit, uint16_t count, void* dest) override;
    Error* parseWriteMultiple(uint8_t unit, uint16_t address, uint16_t count) override;
    Error* parseReadInput(uint8_t unit, uint16_t count, void* dest) override;
    // Also fails unless the frame is exactly the byte count + 9 long.
    Error* parseReportId(uint8_t unit, char* dest, int* outCount) override;
    // No checksum: nothing to follow while the reply arrives.
    void beginReceive() override;
    bool absorb(const char* bytes, int n) override;
    bool checksumOk() override;
    // 9 as soon as the function code (rx[7]) shows an exception reply; an
    // unknown length becomes rx[8] + 9 for function codes 3, 4 and 17 and 12
    // for 16; otherwise current.
    int expectedLength(int current) override;
    // rx[8] when rx[7] has the exception flag and the header is that of an
    // exception reply to the request in tx: its transaction id, protocol id
    // 0, length 3 and the request's unit; else 0. A frame that only looks
    // like one then fails the parse ("Invalid response format").
    int exceptionCode() override;

    // Null when the reply's transaction id is that of the request just built
    // and its length field agrees with the bytes received (rxCount - 6); else
    // "Invalid response format". The protocol id is not looked at; the unit id
    // is left to the PDU check.
    Error* checkMbap();

    // Starts a request frame: a new transaction id, protocol id 0 and length 0
    // for now. Returns tx + 6, where the unit-addressed PDU belongs.
    char* beginMbap();
    // Sets the length field to the bytes from the unit id up to end.
    void setMbapLength(const char* end);
    // The unit-addressed PDU of the reply: rx + 6.
    const char* responsePdu();

    // The transaction id of the request built last; 0 after construction.
    uint16_t transactionId = 0;
};

#endif // COMM_MODBUSTCP_H
