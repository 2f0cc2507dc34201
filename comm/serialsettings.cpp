/*
 * Checks whether a port name is a COM port name, and writes the line settings in their short form,
 * turning the QSerialPort parity numbers into letters.
 */
#include "comm/serialsettings.h"

bool SerialSettings::isComPortName(const QString& text)
{
    if (text.left(3).toLower() != QLatin1String("com"))
        return false;
    bool ok = false;
    text.mid(3).toUInt(&ok, 10);
    return ok;
}

QString SerialSettings::toString() const
{
    QChar letter;
    switch (parity) {
    case 0:
        letter = QLatin1Char('N');
        break;
    case 2:
        letter = QLatin1Char('E');
        break;
    case 3:
        letter = QLatin1Char('O');
        break;
    case 4:
        letter = QLatin1Char('S');
        break;
    case 5:
        letter = QLatin1Char('M');
        break;
    // Any other number, including 1 and negative values, gives 'U'.
    default:
        letter = QLatin1Char('U');
        break;
    }
    return QStringLiteral("%1%2%3").arg(dataBits).arg(letter).arg(stopBits);
}
