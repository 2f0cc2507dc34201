#ifndef COMM_IPCONNECTION_H
#define COMM_IPCONNECTION_H

#include "comm/connection.h"

#include <QString>

class QAbstractSocket;

// The network links: a TCP connection, or UDP datagrams exchanged with one peer.
//
// The exchange engine moves the socket to no thread, so no event loop ever
// serves it: the socket makes progress only inside the blocking calls of the
// link (connect and wait, wait for input, wait until written), on whichever
// thread runs the request. Nothing here relies on signals or timers.
class IpConnection : public Connection
{
public:
    // How long open() waits for a TCP connection to be established.
    static constexpr int kConnectWait = 1000;
    // What one clear() may drop: on the UDP link 64 datagrams, on the TCP link
    // 64 x 16 KiB = 1 MiB, well under a millisecond of copying. A late reply is
    // one frame of at most 260 bytes, so a few of them always go at once; more
    // than that is a flood, or a device gone wrong, and dropping all of it would
    // keep clear() going for as long as the sender keeps sending. The rest goes
    // with the next exchanges: the machine holds no more than its socket buffer
    // for us (a few hundred datagrams; on TCP some MiB, gone at 1 MiB an
    // exchange), so polling resumes by itself soon after a flood ends.
    static constexpr int kClearReads = 64;
    static constexpr int kClearChunk = 16 * 1024;

    // Copies host and port; the derived constructor creates the socket. Nothing
    // is sent or looked up until open().
    IpConnection(const QString& host, const int& port);
    // Deletes the socket; a socket destroyed while connected ends its
    // connection itself.
    ~IpConnection() override;

    IpConnection(const IpConnection&) = delete;
    IpConnection& operator=(const IpConnection&) = delete;

    // Connects the socket towards host:port. A TCP connection must be
    // established within kConnectWait ms; a UDP socket only fixes its peer and
    // succeeds at once for any usable numeric address. False at once for a port
    // outside 1..65535 and for a host text that is not a numeric address.
    bool open() override;
    // Disconnects a connected socket and aborts one left in a transitional
    // state (host lookup, connecting, closing with unsent output): with no
    // event loop such a state never ends by itself, and it would make every
    // later open() fail. Returns at once; the next open() can connect.
    void close() override;
    // The socket is in the connected state.
    bool isOpen() override;
    bool flush() override;
    // Drops input that has arrived and not been delivered, including input the
    // machine has received but the socket has not yet taken in (no event loop
    // takes it in): at most kClearReads reads of at most kClearChunk bytes per
    // call, each read going to a scratch buffer and no further. Always true.
    bool clear() override;
    // Input already taken in is delivered at once; otherwise waits up to
    // inputWait() ms for input. Copies at most maxLen bytes; the socket never
    // holds more than one datagram (UDP) or kReadBufferSize bytes (TCP).
    // 0 when nothing arrived (also after the peer closed the connection, which
    // leaves the link closed); -1 when the socket reports a failure.
    int read(char* buf, int maxLen) override;
    void moveToThread(QThread* thread) override;

    QString host;
    int port;
    // Owned; created without a Qt parent by the derived constructor.
    QAbstractSocket* socket = nullptr;

protected:
    // The longest a read() waits for input.
    virtual int inputWait() const = 0;
    // For the derived constructors, once the socket exists.
    void detachErrorForwarding();
};

// Modbus frames over a TCP connection. A connection that the device closes is
// noticed inside a later blocking call; the link then reports itself closed and
// the engine's next exchange connects again.
class TcpIpConnection : public IpConnection
{
public:
    // How long write() waits until the request has left the socket.
    static constexpr int kWriteWait = 30000;
    static constexpr int kInputWait = 10;
    // The most stream the socket takes in from the machine in one go (its
    // waits take in everything there otherwise, in read() as in write()):
    // 16 KiB is some sixty of the longest replies, and one clear() read.
    static constexpr int kReadBufferSize = kClearChunk;

    TcpIpConnection(const QString& host, const int& port);

    // True when all len bytes were handed to the network within kWriteWait ms.
    bool write(const char* data, int len) override;

protected:
    int inputWait() const override { return kInputWait; }
};

// Modbus frames over UDP, one request per datagram. After open() the socket
// delivers only datagrams from the chosen peer. One read() takes one datagram:
// its bytes beyond maxLen are dropped.
class UdpIpConnection : public IpConnection
{
public:
    static constexpr int kInputWait = 100;

    UdpIpConnection(const QString& host, const int& port);

    // Sends data as one datagram. Always true: a datagram that gets lost shows
    // as a missing reply.
    bool write(const char* data, int len) override;

protected:
    int inputWait() const override { return kInputWait; }
};

#endif // COMM_IPCONNECTION_H
