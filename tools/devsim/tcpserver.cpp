/*
 * Serves Modbus TCP: TcpServer accepts connections and gives each to a TcpSession, which cuts MBAP
 * frames out of the byte stream, passes each PDU to the shared ModbusSlave and hands the reply to
 * its own PacedWriter, which sends it after the planned delay and in the planned pieces.
 * mbap::replyFrame builds the reply header from the request, and the UDP server shares it. With
 * dropAfter > 0 a session closes after that many served frames, once the last reply has been
 * written.
 */
#include "tools/devsim/tcpserver.h"

#include "tools/devsim/faultschedule.h"
#include "tools/devsim/modbusslave.h"
#include "tools/devsim/pacedwriter.h"

#include <QTcpSocket>

QByteArray mbap::replyFrame(const QByteArray& request, const SlaveReply& reply)
{
    uint16_t tid = uint16_t(uint8_t(request[0]) << 8 | uint8_t(request[1]));
    if (reply.plan.wrongTid)
        tid = uint16_t(tid - 1);
    // Length counts the unit and the PDU but not the trailing fault bytes; e.g. a 5-byte PDU gives
    // length 6 and a 12-byte frame before trailing bytes.
    const int length = 1 + reply.pdu.size();
    QByteArray frame;
    frame.reserve(6 + length + reply.plan.trailing);
    frame.append(char(tid >> 8));
    frame.append(char(tid & 0xFF));
    frame.append(char(0));
    frame.append(char(0));
    frame.append(char(length >> 8));
    frame.append(char(length & 0xFF));
    frame.append(request[6]);
    frame.append(reply.pdu);
    frame.append(QByteArray(reply.plan.trailing, char(FaultSchedule::kTrailingByte)));
    return frame;
}

TcpServer::TcpServer(ModbusSlave* slave, int dropAfter, QObject* parent)
    : QObject(parent), slave(slave), dropAfter(dropAfter)
{
    connect(&server, &QTcpServer::newConnection, this, &TcpServer::accept);
}

bool TcpServer::listen(const QHostAddress& address, quint16 port)
{
    return server.listen(address, port);
}

void TcpServer::accept()
{
    // Drains every pending connection in one signal; each session is parented to this server.
    while (QTcpSocket* socket = server.nextPendingConnection())
        new TcpSession(socket, slave, dropAfter, this);
}

TcpSession::TcpSession(QTcpSocket* socket, ModbusSlave* slave, int dropAfter, QObject* parent)
    : QObject(parent), socket(socket), slave(slave), writer(new PacedWriter(this)), dropAfter(dropAfter)
{
    // The session now owns the socket, so deleting the session deletes it too.
    socket->setParent(this);
    // Replies sent in pieces must leave as pieces, not wait for an ACK.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(socket, &QTcpSocket::readyRead, this, &TcpSession::readFrames);
    connect(socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    // Handles bytes that arrived before readyRead was connected.
    readFrames();
}

void TcpSession::readFrames()
{
    buffer.append(socket->readAll());
    while (!closing && buffer.size() >= mbap::kHeader) {
        const int length = uint8_t(buffer[4]) << 8 | uint8_t(buffer[5]);
        // Below 2 there is no room for unit and function code.
        if (length < 2 || length > mbap::kMaxLength) {
            // Not a Modbus frame: there is no way to find the next one in the
            // stream, so the connection goes, as Modbus TCP servers do.
            closing = true;
            socket->abort();
            deleteLater();
            return;
        }
        // Partial frame: wait for the next readyRead with the bytes kept in buffer.
        if (buffer.size() < 6 + length)
            return;
        const QByteArray frame = buffer.left(6 + length);
        buffer.remove(0, 6 + length);
        // A frame of another protocol than Modbus (id 0) is not answered.
        if (frame[2] != 0 || frame[3] != 0)
            continue;

        const SlaveReply reply = slave->serve(frame.mid(mbap::kHeader));
        ++served;
        // Once the count is reached no further frame from the buffer is parsed; the disconnect
        // waits until the writer has finished this reply.
        const bool last = dropAfter > 0 && served >= dropAfter;
        if (last)
            closing = true;
        std::function<void()> done;
        if (last)
            done = [this] { socket->disconnectFromHost(); };
        if (reply.pdu.isEmpty()) {
            if (last)
                writer->post(
                    {}, reply.plan.delayMs, 0, 0, [](const QByteArray&) {}, done);
            continue;
        }
        QTcpSocket* s = socket;
        writer->post(
            mbap::replyFrame(frame, reply), reply.plan.delayMs, reply.plan.chunkBytes, reply.plan.chunkGapMs,
            [s](const QByteArray& piece) {
                // Pieces still pending when the peer has gone are dropped.
                if (s->state() != QAbstractSocket::ConnectedState)
                    return;
                s->write(piece);
                s->flush();
            },
            done);
    }
}
