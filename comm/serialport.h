#ifndef COMM_SERIALPORT_H
#define COMM_SERIALPORT_H

#include "platform/serialapi.h"

#include <QString>

// One serial port, opened for exclusive, synchronous use. It keeps the port's
// name and wanted line settings, puts them into the port's control block, and
// moves raw bytes: read() returns at once with what has arrived, and when
// nothing has, waits at most kReadWaitMs for the first byte. It knows nothing
// of frames.
//
// Parity, stop bits and flow control are plain ints numbered as QSerialPort's
// enumerations (NoParity 0, EvenParity 2, OddParity 3, SpaceParity 4, MarkParity 5;
// OneStop 1, TwoStop 2, OneAndHalfStop 3; NoFlowControl 0, HardwareControl 1,
// SoftwareControl 2). Values are not checked: one outside its table is applied as
// the table's fallback row (no parity, one stop bit, no flow control); a baud rate
// or data-bits count that the driver refuses makes open() or the setter fail.
//
// The destructor does not close the port: its owner closes it first.
// Used by one thread at a time; no locks.
class SerialPort
{
public:
    // Closed; "COM1", 9600 baud, 8 data bits, no parity, one stop bit, no flow control.
    SerialPort();
    // The same settings for the port called portName (such as COM3, no device prefix).
    explicit SerialPort(const QString& portName);
    virtual ~SerialPort();

    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens the port and puts every stored setting and the read time-outs into it.
    // True when it is open and configured. False when it was already open (it then
    // stays open, untouched) or when any step failed (it is then closed).
    bool open();
    // Releases the port; nothing happens on a closed port.
    void close();
    bool isOpen() const;

    // How long read() waits for the first byte when none has arrived: a caller
    // that polls read() for a reply then sleeps instead of spinning, and is
    // back within a few milliseconds to look at its own time-outs (the
    // shortest of them, the inter-byte time-out, is 50 ms).
    static constexpr int kReadWaitMs = 10;

    // Copies at most maxLen bytes of input into data and returns their number:
    // at once when bytes have arrived, otherwise as soon as the first one comes,
    // waiting at most kReadWaitMs. 0 when nothing arrived, on a failed read, on a
    // closed port and for maxLen <= 0 (these last two at once).
    int read(char* data, int maxLen);
    // Writes len bytes; true only when the driver took all of them. False on a
    // closed port and for a negative len.
    bool write(const char* data, int len);
    // Drops pending input and output and ends pending operations; false on a closed port.
    bool clear();
    // Returns when pending output has been sent; false on a closed port.
    bool flush();

    // Stores the name; it counts at the next open().
    void setPortName(const QString& name);
    // Each setter stores the value. On a closed port it returns true (the value is
    // applied at the next open()). On an open port it puts the value into the
    // control block and sends the whole block, returning whether the driver took
    // it; a refused value stays stored and is tried again at the next open().
    bool setBaudRate(int baudRate);
    bool setDataBits(int dataBits);
    bool setParity(int parity);
    bool setStopBits(int stopBits);
    bool setFlowControl(int flowControl);

    // The stored settings, never read back from the device.
    QString portName() const;
    int baudRate() const;
    int dataBits() const;
    int parity() const;
    int stopBits() const;
    int flowControl() const;

    // Collects input for up to waitMs, then for as long as bytes keep coming with
    // gaps below 25 ms, up to 1024 bytes; returns the bytes up to the first zero
    // byte, decoded as UTF-8.
    QString readText(int waitMs);
    // Purges the port, then writes the text's UTF-8 bytes (no terminating zero).
    bool writeText(const QString& text);

    // Put the stored parity, stop bits or flow control into the control block
    // without sending it.
    void applyParity();
    void applyStopBits();
    void applyFlowControl();
    // Sends the control block as it stands; true when the driver took it.
    bool applySettings();

private:
    platform::SerialHandle handle = platform::kInvalidHandleValue;
    QString m_portName;
    int m_baudRate = 9600;
    int m_dataBits = 8;
    int m_parity = 0;
    int m_stopBits = 1;
    int m_flowControl = 0;
    platform::Dcb dcb{};
};

#endif // COMM_SERIALPORT_H
