#ifndef COMM_SERIALPORTCONNECTION_H
#define COMM_SERIALPORTCONNECTION_H

#include "comm/connection.h"
#include "comm/serialport.h"
#include "comm/serialsettings.h"

// The link over a serial port: every link operation goes straight to the port.
// isNetwork is 0, so the exchange engine takes its inter-byte time-out from
// port->baudRate().
class SerialPortConnection : public Connection
{
public:
    // A closed link for portName, 9600 baud, no parity, one stop bit, 8 data bits,
    // no flow control. Nothing is opened.
    explicit SerialPortConnection(const QString& portName);
    // Deletes the port without closing it: the link's user closes it first.
    ~SerialPortConnection() override;

    SerialPortConnection(const SerialPortConnection&) = delete;
    SerialPortConnection& operator=(const SerialPortConnection&) = delete;

    // Opens and configures the port; false when it is already open or cannot be
    // opened or configured.
    bool open() override;
    void close() override;
    bool isOpen() override;
    bool flush() override;
    // Drops pending input and output of the port.
    bool clear() override;
    bool write(const char* data, int len) override;
    // What has arrived, at once; when nothing has, waits for a first byte at
    // most SerialPort::kReadWaitMs (0 when none came).
    int read(char* data, int maxLen) override;
    // Nothing to move: the port belongs to no thread.
    void moveToThread(QThread* thread) override;

    // Applies baud rate, parity and stop bits of settings to the port (the
    // record's data bits are not applied); nullptr applies 9600, no parity, one
    // stop bit. On a closed port the values are stored for the next open().
    // The setters' results are not reported. Keeps no reference to settings.
    void configure(const SerialSettings* settings);

    // The port; owned, created by the constructor.
    SerialPort* port;
};

#endif // COMM_SERIALPORTCONNECTION_H
