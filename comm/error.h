#ifndef COMM_ERROR_H
#define COMM_ERROR_H

#include <QString>

// Failures of the communication layer are returned, never thrown: an operation
// that can fail hands back a new error object (the caller owns it and deletes it
// through Error*), or nullptr on success. The message text is the English text
// that the user sees in the status bar; it is never translated.
class Error
{
public:
    // Type values that tell the classes apart.
    enum : int {
        TypeBase = 0,
        TypeProtocol = 0x1000,
        TypeConnection = 0x1010,
        TypeModbus = 0x2000,
    };

    Error(int code, const QString& message);
    virtual ~Error();
    virtual int type() const;

    int code;
    QString message;
};

// The reply did not come in time, or came damaged or not matching the request.
class ProtocolError : public Error
{
public:
    enum : int {
        Timeout = 0,
        InvalidChecksum = 1,
        InvalidFormat = 2,
    };

    // code must be one of the three above.
    explicit ProtocolError(int code);
    int type() const override;
};

// Opening the link failed, or writing the request to it failed.
class ConnectionError : public Error
{
public:
    enum : int {
        CouldNotOpen = 0,
        PortError = 1,
    };

    // code must be one of the two above.
    explicit ConnectionError(int code);
    int type() const override;
};

// The device answered with a Modbus exception reply.
class ModbusError : public Error
{
public:
    // Exception codes 1 to 8 keep their code and text; any other value is
    // stored as Unknown with the text for unknown codes.
    enum : int { Unknown = 9 };

    explicit ModbusError(int exceptionCode);
    int type() const override;
};

#endif // COMM_ERROR_H
