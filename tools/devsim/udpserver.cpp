/*
 * Serves Modbus requests that arrive as UDP datagrams. Each datagram is checked as an MBAP frame,
 * and its PDU is handed to the slave. The framed reply then goes to the paced writer, which sends
 * it after the reply plan's delay, whole or in chunks, back to the sender's address and port.
 */
#include "tools/devsim/udpserver.h"

#include "tools/devsim/modbusslave.h"
#include "tools/devsim/pacedwriter.h"
#include "tools/devsim/tcpserver.h"

#include <QNetworkDatagram>

UdpServer::UdpServer(ModbusSlave* slave, QObject* parent) : QObject(parent), slave(slave), writer(new PacedWriter(this))
{
    connect(&socket, &QUdpSocket::readyRead, this, &UdpServer::readDatagrams);
}

bool UdpServer::bind(const QHostAddress& address, quint16 port)
{
    return socket.bind(address, port);
}

void UdpServer::readDatagrams()
{
    while (socket.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket.receiveDatagram();
        const QByteArray frame = datagram.data();
        if (frame.size() < mbap::kHeader + 1)
            continue;
        const int length = uint8_t(frame[4]) << 8 | uint8_t(frame[5]);
        // The length field counts the bytes after itself, so a 12-byte datagram must carry 6. The
        // protocol identifier in bytes 2 and 3 must be zero.
        if (length != frame.size() - 6 || length > mbap::kMaxLength || frame[2] != 0 || frame[3] != 0)
            continue;
        const SlaveReply reply = slave->serve(frame.mid(mbap::kHeader));
        if (reply.pdu.isEmpty())
            continue;
        const QHostAddress peer = datagram.senderAddress();
        const quint16 peerPort = quint16(datagram.senderPort());
        QUdpSocket* s = &socket;
        writer->post(mbap::replyFrame(frame, reply), reply.plan.delayMs, reply.plan.chunkBytes, reply.plan.chunkGapMs,
                     [s, peer, peerPort](const QByteArray& piece) { s->writeDatagram(piece, peer, peerPort); });
    }
}
