/*
 * Computes the checks declared in the header. crc8, crc16 and crc32 look each byte up in a
 * 256-entry table built at compile time by pushing every byte value through eight polynomial
 * shifts; crc8Bitwise and crc16Ccitt do those shifts per byte at run time. Each buffer function
 * passes its step to run, which folds the bytes into the running value in order.
 */
#include "comm/crc.h"


namespace {

// The tables are generated at compile time from their polynomials.

constexpr std::array<uint8_t, 256> makeCrc8Table()
{
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 0x80) ? ((c << 1) ^ 0x31) : (c << 1);
        t[i] = uint8_t(c);
    }
    return t;
}

constexpr std::array<uint16_t, 256> makeCrc16Table()
{
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? ((c >> 1) ^ 0xA001) : (c >> 1);
        t[i] = uint16_t(c);
    }
    return t;
}

constexpr std::array<uint32_t, 256> makeCrc32Table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; ++k)
            c = (c & 0x80000000u) ? ((c << 1) ^ 0x04C11DB7u) : (c << 1);
        t[i] = c;
    }
    return t;
}

constexpr auto t8 = makeCrc8Table();
constexpr auto t16 = makeCrc16Table();
constexpr auto t32 = makeCrc32Table();

// A few known entries are checked here, so a change to a generator fails the build rather than
// every checksum.
static_assert(t8[1] == 0x31 && t8[2] == 0x62 && t8[3] == 0x53, "CRC-8 table");
static_assert(t16[1] == 0xC0C1 && t16[2] == 0xC181 && t16[3] == 0x0140, "CRC-16 table");
static_assert(t32[1] == 0x04C11DB7u, "CRC-32 table");

template <typename T, T (*step)(T, uint8_t)>
T run(const uint8_t* data, unsigned length, T crc)
{
    for (unsigned i = 0; i < length; ++i)
        crc = step(crc, data[i]);
    return crc;
}

} // namespace

const std::array<uint8_t, 256> crc8Table = t8;
const std::array<uint16_t, 256> crc16Table = t16;
const std::array<uint32_t, 256> crc32Table = t32;

uint8_t crc8Step(uint8_t crc, uint8_t byte)
{
    return t8[uint8_t(crc ^ byte)];
}

uint8_t crc8(const uint8_t* data, unsigned length, uint8_t crc)
{
    return run<uint8_t, crc8Step>(data, length, crc);
}

uint8_t crc8BitwiseStep(uint8_t crc, uint8_t byte)
{
    unsigned c = crc ^ byte;
    for (int k = 0; k < 8; ++k)
        c = (c & 0x80) ? ((c << 1) ^ 0x31) : (c << 1);
    return uint8_t(c);
}

uint8_t crc8Bitwise(const uint8_t* data, unsigned length, uint8_t crc)
{
    return run<uint8_t, crc8BitwiseStep>(data, length, crc);
}

uint16_t crc16Step(uint16_t crc, uint8_t byte)
{
    // The low byte of the running value meets the data byte and is shifted out; the table entry
    // folds its effect into the byte that remains.
    return uint16_t((crc >> 8) ^ t16[(crc ^ byte) & 0xFF]);
}

uint16_t crc16(const uint8_t* data, unsigned length, uint16_t crc)
{
    return run<uint16_t, crc16Step>(data, length, crc);
}

uint32_t crc32Step(uint32_t crc, uint8_t byte)
{
    return (crc << 8) ^ t32[((crc >> 24) ^ byte) & 0xFF];
}

uint32_t crc32(const uint8_t* data, unsigned length, uint32_t crc)
{
    return run<uint32_t, crc32Step>(data, length, crc);
}

uint16_t crc16CcittStep(uint16_t crc, uint8_t byte)
{
    // The data byte enters at the top, and bits shifted past bit 15 are cut off by the final cast.
    unsigned c = crc ^ (unsigned(byte) << 8);
    for (int k = 0; k < 8; ++k)
        c = (c & 0x8000) ? ((c << 1) ^ 0x1021) : (c << 1);
    return uint16_t(c);
}

uint16_t crc16Ccitt(const uint8_t* data, unsigned length, uint16_t crc)
{
    return run<uint16_t, crc16CcittStep>(data, length, crc);
}
