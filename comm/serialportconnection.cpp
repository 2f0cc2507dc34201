/*
 * Adapts a SerialPort to the Connection interface: each link operation forwards to the owned port.
 * The constructor and configure() push baud rate, parity and stop bits into the port, which stores
 * them while closed and applies them at open().
 */
#include "comm/serialportconnection.h"

namespace {
constexpr int kDefaultBaudRate = 9600;
constexpr int kNoParity = 0;
constexpr int kOneStop = 1;
} // namespace

SerialPortConnection::SerialPortConnection(const QString& portName) : port(new SerialPort(portName))
{
    isNetwork = 0;
    // The port is still closed here, so each setter only stores its value and returns true.
    port->setBaudRate(kDefaultBaudRate);
    port->setParity(kNoParity);
    port->setStopBits(kOneStop);
}

SerialPortConnection::~SerialPortConnection()
{
    delete port;
}

bool SerialPortConnection::open()
{
    return port->open();
}

void SerialPortConnection::close()
{
    port->close();
}

bool SerialPortConnection::isOpen()
{
    return port->isOpen();
}

bool SerialPortConnection::flush()
{
    return port->flush();
}

bool SerialPortConnection::clear()
{
    return port->clear();
}

bool SerialPortConnection::write(const char* data, int len)
{
    return port->write(data, len);
}

int SerialPortConnection::read(char* data, int maxLen)
{
    return port->read(data, maxLen);
}

void SerialPortConnection::moveToThread(QThread* /*thread*/) {}

void SerialPortConnection::configure(const SerialSettings* settings)
{
    // The record's data bits stay out: the port keeps its own count.
    if (settings) {
        port->setBaudRate(settings->baudRate);
        port->setParity(settings->parity);
        port->setStopBits(settings->stopBits);
    } else {
        // Null puts back the constructor's defaults, undoing any record configured before.
        port->setBaudRate(kDefaultBaudRate);
        port->setParity(kNoParity);
        port->setStopBits(kOneStop);
    }
}
