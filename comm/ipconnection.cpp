#include "comm/ipconnection.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QThread>
#include <QUdpSocket>

IpConnection::IpConnection(const QString& host, const int& port) : host(host), port(port)
{
    isNetwork = 1;
}

IpConnection::~IpConnection()
{
    delete socket;
}

bool IpConnection::open()
{
    // A port that does not fit 16 bits is refused rather than cut to its low
    // bits, which would quietly talk to some other service (65538 -> 2).
    if (port < 1 || port > 65535)
        return false;

    // A state left over from an earlier attempt (a host lookup that never ran,
    // a close that found output unsent) makes connectToHost() refuse to start.
    const QAbstractSocket::SocketState before = socket->state();
    if (before != QAbstractSocket::UnconnectedState && before != QAbstractSocket::ConnectedState)
        socket->abort();

    socket->connectToHost(host, static_cast<quint16>(port), QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    // With no event loop a host name is never looked up: the socket stays in
    // the host-lookup state and the open fails at once. A numeric address is
    // connecting (TCP) or already connected (UDP, and sometimes TCP on loopback).
    if (socket->state() == QAbstractSocket::ConnectingState)
        return socket->waitForConnected(kConnectWait);
    return socket->state() == QAbstractSocket::ConnectedState;
}

void IpConnection::close()
{
    switch (socket->state()) {
    case QAbstractSocket::UnconnectedState:
        return;
    case QAbstractSocket::ConnectedState:
        // Completes at once when no output is pending. Otherwise the socket
        // would sit in the closing state for good, since only our own blocking
        // calls could push the rest out; that output is a request nobody waits
        // for any more, so drop it.
        socket->disconnectFromHost();
        if (socket->state() != QAbstractSocket::UnconnectedState)
            socket->abort();
        return;
    default:
        // Host lookup, connecting, closing, bound: none of these moves on
        // without an event loop, and each would block the next open().
        socket->abort();
        return;
    }
}

bool IpConnection::isOpen()
{
    return socket->state() == QAbstractSocket::ConnectedState;
}

bool IpConnection::flush()
{
    return socket->flush();
}

bool IpConnection::clear()
{
    // A late reply to an earlier request must go: left in place, it would be
    // read as the reply to the next request, and every later exchange would be
    // one reply behind. It may be inside the socket already (an earlier read
    // asked for less) or still wait in the machine, where only a wait of ours
    // takes it in. Each read takes one datagram, or up to kClearChunk bytes of
    // the stream, into the scratch buffer and drops it there: nothing gathers
    // what a flood brings.
    if (!socket->isOpen())
        return true;
    char scratch[kClearChunk];
    for (int reads = 0; reads < kClearReads; ++reads) {
        // A datagram without data counts 0 bytes, yet the wait reports it and
        // the read takes it.
        if (socket->bytesAvailable() <= 0 &&
            (socket->state() != QAbstractSocket::ConnectedState || !socket->waitForReadyRead(0)))
            break;
        if (socket->read(scratch, sizeof scratch) < 0)
            break;
    }
    return true;
}

int IpConnection::read(char* buf, int maxLen)
{
    // Input that an earlier read() took in but did not deliver (it asked for
    // less) is there already: waitForReadyRead() would only wait for more.
    if (socket->bytesAvailable() > 0)
        return static_cast<int>(socket->read(buf, maxLen));

    const int wait = inputWait();
    // Only a connected socket is waited on. In any other state waitForReadyRead()
    // first tries to finish connecting: in the host-lookup state that a failed
    // open() leaves behind, it looks the name up with a blocking call that
    // ignores the wait, then connects the link from inside read().
    if (socket->state() != QAbstractSocket::ConnectedState) {
        QThread::msleep(static_cast<unsigned long>(wait));
        return 0;
    }
    QElapsedTimer timer;
    timer.start();
    if (!socket->waitForReadyRead(wait)) {
        // A socket that the peer has just left returns from its wait at once;
        // keep to the input wait all the same, so that a caller polling read()
        // in a loop does not spin.
        if (socket->state() != QAbstractSocket::ConnectedState) {
            const qint64 left = wait - timer.elapsed();
            if (left > 0)
                QThread::msleep(static_cast<unsigned long>(left));
        }
        return 0;
    }
    return static_cast<int>(socket->read(buf, maxLen));
}

void IpConnection::moveToThread(QThread* thread)
{
    socket->moveToThread(thread);
}

void IpConnection::detachErrorForwarding()
{
    // Qt's socket forwards errorOccurred() to its older error() signal through
    // a connection to itself. Once the socket belongs to no thread, every such
    // emission (a read that times out emits one) is treated as crossing threads
    // and queued, or refused with a warning: nothing listens to either signal,
    // so cut the forwarding.
    QObject::disconnect(socket, &QAbstractSocket::errorOccurred, socket, nullptr);
}

TcpIpConnection::TcpIpConnection(const QString& host, const int& port) : IpConnection(host, port)
{
    socket = new QTcpSocket();
    socket->setReadBufferSize(kReadBufferSize);
    detachErrorForwarding();
}

bool TcpIpConnection::write(const char* data, int len)
{
    // QIODevice::write() on a socket that the peer has closed only warns.
    if (socket->state() != QAbstractSocket::ConnectedState)
        return false;
    socket->write(data, len);
    return socket->waitForBytesWritten(kWriteWait);
}

UdpIpConnection::UdpIpConnection(const QString& host, const int& port) : IpConnection(host, port)
{
    socket = new QUdpSocket();
    detachErrorForwarding();
}

bool UdpIpConnection::write(const char* data, int len)
{
    if (socket->state() == QAbstractSocket::ConnectedState)
        socket->write(data, len);
    return true;
}
