#ifndef PANEL_KEYWORD_H
#define PANEL_KEYWORD_H

#include <cstdint>

// The word written to the device's key register 0xEF60 for a key press.
//
// For key code k the check byte is k's low 8 bits XOR the guard constant, and the
// key word is the check byte shifted left by 8, OR-ed with k. The write sends the
// word's low byte first, so the device's register receives k * 256 + check byte:
// the key code in the register's high byte, the check byte in its low byte.
// The poll worker and the simulated device both use these definitions.

constexpr uint8_t kKeyGuard = 0xA5;

constexpr uint8_t keyCheckByte(uint16_t key)
{
    return uint8_t((key & 0xFF) ^ kKeyGuard);
}

constexpr uint16_t makeKeyWord(uint16_t key)
{
    return uint16_t((keyCheckByte(key) << 8) | key);
}

// The register value that a device sees for a key word written in wire order.
constexpr uint16_t keyRegisterValue(uint16_t keyWord)
{
    return uint16_t(((keyWord & 0xFF) << 8) | (keyWord >> 8));
}

// Whether a register value written by the panel carries a valid check byte;
// the key code is then its high byte.
constexpr bool keyRegisterValid(uint16_t registerValue)
{
    return uint8_t(registerValue & 0xFF) == keyCheckByte(registerValue >> 8);
}

static_assert(keyRegisterValue(makeKeyWord(13)) == ((13 << 8) | (13 ^ kKeyGuard)), "key word layout");
static_assert(keyRegisterValid(keyRegisterValue(makeKeyWord(29))), "key word check");

#endif // PANEL_KEYWORD_H
