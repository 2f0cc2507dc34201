#ifndef COMM_SERIALSETTINGS_H
#define COMM_SERIALSETTINGS_H

#include <QString>

#include <cstdint>

// The serial line settings of one run: filled by the poll worker, applied by the
// serial link's configure(). Parity and stop bits are numbered as QSerialPort's
// enumerations (NoParity 0, EvenParity 2, OddParity 3, SpaceParity 4, MarkParity 5;
// OneStop 1, TwoStop 2, OneAndHalfStop 3).
struct SerialSettings
{
    int32_t baudRate;
    int32_t parity;
    int32_t stopBits;
    int32_t dataBits;

    // Whether text names a COM port: "com" in any case, then a decimal number
    // that fits 32 unsigned bits (COM3, com10; not COM, COMx, COM3x, LPT1).
    static bool isComPortName(const QString& text);
    // The short form: data bits, parity letter (N E O S M, U for anything else),
    // stop-bits kind as its number: 8N1, 7E2, 8M3.
    QString toString() const;
};

#endif // COMM_SERIALSETTINGS_H
