#ifndef TOOLS_DEVSIM_UDPSERVER_H
#define TOOLS_DEVSIM_UDPSERVER_H

#include <QHostAddress>
#include <QObject>
#include <QUdpSocket>

class ModbusSlave;
class PacedWriter;

// The MBAP frames of Modbus TCP over UDP: one request per datagram, answered with
// one datagram to its sender (several when the reply goes out in pieces). A
// datagram whose length field disagrees with its size is not answered.
class UdpServer : public QObject
{
    Q_OBJECT

public:
    explicit UdpServer(ModbusSlave* slave, QObject* parent = nullptr);

    bool bind(const QHostAddress& address, quint16 port);
    QString errorString() const { return socket.errorString(); }
    QHostAddress address() const { return socket.localAddress(); }
    quint16 port() const { return socket.localPort(); }

private:
    void readDatagrams();

    ModbusSlave* slave;
    QUdpSocket socket;
    PacedWriter* writer;
};

#endif // TOOLS_DEVSIM_UDPSERVER_H
