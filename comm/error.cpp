/*
 * Gives each error class its type value and its message, read from that class's table at the index
 * of its code. lookup yields an empty text for a code outside the table.
 */
#include "comm/error.h"

namespace {

// The message tables, indexed by code. The texts are the program's own,
// spelling included.
const char* const connectionMessages[] = {
    "Could not open port",
    "Port error",
};

const char* const protocolMessages[] = {
    "Timeout",
    "Invalid checksum",
    "Invalid response format",
};

// The index equals the Modbus exception code for 1 to 8; index 0 holds the text used for any other
// code.
const char* const modbusMessages[] = {
    "Modbus: uncknown error",
    "Modbus: code of the function is not supported",
    "Modbus: data address specified in the request is not available",
    "Modbus: value contained in the data request is not a valid value",
    "Modbus: unrecoverable error",
    "Modbus: request is accepted and processed",
    "Modbus: slave device is busy, replay request later",
    "Modbus: function can not be processed",
    "Modbus: parity error in cleared of extended memory",
};

// N is taken from the table itself, so a text added to a table widens the range of codes accepted.
template <size_t N>
QString lookup(const char* const (&table)[N], int code)
{
    // Callers pass the class's own constants; anything else gets an empty text
    // rather than a read outside the table.
    if (code < 0 || code >= int(N))
        return QString();
    return QString::fromLatin1(table[code]);
}

bool isKnownException(int code)
{
    return code >= 1 && code <= 8;
}

} // namespace

Error::Error(int code, const QString& message) : code(code), message(message) {}

Error::~Error() = default;

int Error::type() const
{
    return TypeBase;
}

ProtocolError::ProtocolError(int code) : Error(code, lookup(protocolMessages, code)) {}

int ProtocolError::type() const
{
    return TypeProtocol;
}

ConnectionError::ConnectionError(int code) : Error(code, lookup(connectionMessages, code)) {}

int ConnectionError::type() const
{
    return TypeConnection;
}

// An unknown code is stored as Unknown (9), but its text comes from index 0. For exception code
// 12, the error holds code 9 and the first text.
ModbusError::ModbusError(int exceptionCode)
    : Error(isKnownException(exceptionCode) ? exceptionCode : Unknown,
            lookup(modbusMessages, isKnownException(exceptionCode) ? exceptionCode : 0))
{
}

int ModbusError::type() const
{
    return TypeModbus;
}
