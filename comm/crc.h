#ifndef COMM_CRC_H
#define COMM_CRC_H

#include <array>
#include <cstdint>

// Cyclic redundancy checks. None of these keeps state or applies a start value
// or a final XOR of its own: the running value goes in and comes out, so a
// message can be fed in pieces, the result of one call being the start value of
// the next. A length of 0 returns the running value unchanged.
//
// With the caller's start value (and final XOR) they give these published variants:
//   crc16          from 0xFFFF                       CRC-16/MODBUS
//   crc32          from 0xFFFFFFFF                   CRC-32/MPEG-2
//   crc32          from 0xFFFFFFFF, XOR 0xFFFFFFFF   CRC-32/BZIP2
//   crc16Ccitt     from 0x0000                       CRC-16/XMODEM
//   crc16Ccitt     from 0xFFFF                       CRC-16/IBM-3740
//   crc8, crc8Bitwise from 0xFF                      CRC-8/NRSC-5
//
// Modbus RTU: crc16 over the frame from 0xFFFF, appended low byte first; run over
// a whole received frame including those two bytes it gives 0 exactly when the
// checksum matches.

// CRC-8, polynomial 0x31, most significant bit first.
uint8_t crc8(const uint8_t* data, unsigned length, uint8_t crc);
uint8_t crc8Step(uint8_t crc, uint8_t byte);
uint8_t crc8Bitwise(const uint8_t* data, unsigned length, uint8_t crc);
uint8_t crc8BitwiseStep(uint8_t crc, uint8_t byte);

// CRC-16, polynomial 0x8005 reflected (0xA001), least significant bit first.
uint16_t crc16(const uint8_t* data, unsigned length, uint16_t crc);
uint16_t crc16Step(uint16_t crc, uint8_t byte);

// CRC-32, polynomial 0x04C11DB7, most significant bit first.
uint32_t crc32(const uint8_t* data, unsigned length, uint32_t crc);
uint32_t crc32Step(uint32_t crc, uint8_t byte);

// CRC-16, polynomial 0x1021, most significant bit first, bit by bit.
uint16_t crc16Ccitt(const uint8_t* data, unsigned length, uint16_t crc);
uint16_t crc16CcittStep(uint16_t crc, uint8_t byte);

// The three lookup tables, for tests and for anyone who wants to look.
extern const std::array<uint8_t, 256> crc8Table;
extern const std::array<uint16_t, 256> crc16Table;
extern const std::array<uint32_t, 256> crc32Table;

#endif // COMM_CRC_H
