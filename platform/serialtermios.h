#ifndef PLATFORM_SERIALTERMIOS_H
#define PLATFORM_SERIALTERMIOS_H

// How the POSIX serial driver maps a control block to termios and back. Apart
// from the driver itself only tests use this. POSIX only; no Qt in here.

#include "platform/serialapi.h"

#include <termios.h>

namespace platform {

// Puts the line settings of dcb into tio, in raw mode: nothing translated,
// stripped, marked or replaced, breaks ignored, no echo or signals, XON/XOFF
// only as the block asks. Fields outside the line settings stay as they are.
// False (tio untouched) when termios cannot express the block: an unknown
// baud rate, data bits outside 5..8, an unknown parity or stop-bits byte, one
// and a half stop bits with more than 5 data bits, CTS flow without RTS
// handshake or the other way round (termios has one flag for both), DTR
// handshake, RTS toggle, DSR flow or sensitivity, text mode, an error or null
// character, or stop on errors.
bool dcbToTermios(const Dcb& dcb, termios* tio);

// The line settings that tio holds, as a control block; modemLines are the
// TIOCM_* bits of the device (DTR and RTS taken from them). DCBlength stays as
// the caller set it.
void termiosToDcb(const termios& tio, int modemLines, Dcb* dcb);

// Whether held (read back from the driver) carries the line settings of
// wanted: speed, data bits, parity, stop bits, CTS/RTS and XON/XOFF flow.
bool sameLineSettings(const termios& wanted, const termios& held);

} // namespace platform

#endif // PLATFORM_SERIALTERMIOS_H
