#ifndef TOOLS_DEVSIM_TCPSERVER_H
#define TOOLS_DEVSIM_TCPSERVER_H

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QTcpServer>

class ModbusSlave;
class PacedWriter;
class QTcpSocket;
struct SlaveReply;

// The MBAP framing shared by the TCP and UDP servers: transaction id (2),
// protocol id (2, always 0), length (2: the bytes that follow it, unit included),
// unit (1), then the PDU.
namespace mbap {
constexpr int kHeader = 7;      // up to and including the unit
constexpr int kMaxLength = 254; // unit + the largest PDU of 253 bytes

// The reply frame for a request frame (of which the first 7 bytes are used):
// the request's transaction id (less 1 for a wrong-id fault) and unit, the reply
// PDU, and any trailing bytes.
QByteArray replyFrame(const QByteArray& request, const SlaveReply& reply);
} // namespace mbap

// Modbus TCP: any number of connections at once, each a stream of MBAP frames
// answered in order. Requests are answered whatever their unit, with that unit.
class TcpServer : public QObject
{
    Q_OBJECT

public:
    TcpServer(ModbusSlave* slave, int dropAfter, QObject* parent = nullptr);

    bool listen(const QHostAddress& address, quint16 port);
    QString errorString() const { return server.errorString(); }
    QHostAddress address() const { return server.serverAddress(); }
    quint16 port() const { return server.serverPort(); }

private:
    void accept();

    ModbusSlave* slave;
    int dropAfter;
    QTcpServer server;
};

// One TCP connection.
class TcpSession : public QObject
{
    Q_OBJECT

public:
    TcpSession(QTcpSocket* socket, ModbusSlave* slave, int dropAfter, QObject* parent);

private:
    void readFrames();

    QTcpSocket* socket;
    ModbusSlave* slave;
    PacedWriter* writer;
    QByteArray buffer;
    int dropAfter;
    int served = 0;
    bool closing = false;
};

#endif // TOOLS_DEVSIM_TCPSERVER_H
