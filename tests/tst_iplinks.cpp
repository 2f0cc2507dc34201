#include "comm/ipconnection.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QtTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

enum LinkType { Tcp, Udp };

// A link as the exchange engine holds it: its socket moved to no thread, so
// only the link's own blocking calls drive it.
std::unique_ptr<IpConnection> makeLink(LinkType type, int port, const QString& host = QStringLiteral("127.0.0.1"))
{
    std::unique_ptr<IpConnection> link;
    if (type == Tcp)
        link = std::make_unique<TcpIpConnection>(host, port);
    else
        link = std::make_unique<UdpIpConnection>(host, port);
    link->moveToThread(nullptr);
    return link;
}

// Reads from the link until want bytes are in or ms have passed.
QByteArray readAtLeast(Connection& link, int want, int ms = 5000)
{
    QByteArray got;
    char buf[1024];
    QElapsedTimer t;
    t.start();
    while (got.size() < want && t.elapsed() < ms) {
        const int n = link.read(buf, sizeof buf);
        if (n > 0)
            got.append(buf, n);
    }
    return got;
}

// The first non-empty result of read(), or 0 when nothing came within ms.
int readFirst(Connection& link, char* buf, int maxLen, int ms = 5000)
{
    QElapsedTimer t;
    t.start();
    int n = 0;
    while (n == 0 && t.elapsed() < ms)
        n = link.read(buf, maxLen);
    return n;
}

// The device end of a TCP link, played by the test thread with blocking calls.
class TcpDevice
{
public:
    TcpDevice() { server.listen(QHostAddress::LocalHost, 0); }
    int port() const { return server.serverPort(); }
    // The next connection the link made, or null when none came within ms.
    QTcpSocket* accept(int ms = 5000)
    {
        if (!server.hasPendingConnections() && !server.waitForNewConnection(ms))
            return nullptr;
        return server.nextPendingConnection();
    }
    bool connectionWaiting(int ms) { return server.hasPendingConnections() || server.waitForNewConnection(ms); }

    QTcpServer server;
};

QByteArray readFrom(QAbstractSocket* s, int want, int ms = 5000)
{
    QByteArray got;
    QElapsedTimer t;
    t.start();
    while (got.size() < want && t.elapsed() < ms) {
        if (s->bytesAvailable() == 0)
            s->waitForReadyRead(50);
        got += s->readAll();
    }
    return got;
}

void send(QAbstractSocket* s, const QByteArray& bytes)
{
    s->write(bytes);
    while (s->bytesToWrite() > 0 && s->waitForBytesWritten(5000)) {
    }
}

// A loopback TCP port that never completes a handshake: a listener with a
// backlog of 0 whose accept queue has been filled and is never drained, so the
// kernel drops every further SYN. Nothing leaves the machine.
class SilentTcpPort
{
public:
    SilentTcpPort()
    {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 0) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
        // Connect until one attempt hangs: from then on the queue is full.
        for (int i = 0; i < 16; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            fillers.push_back(fd);
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 300) == 0) {
                full = true;
                return;
            }
        }
    }
    ~SilentTcpPort()
    {
        for (int fd : fillers)
            ::close(fd);
        if (listener >= 0)
            ::close(listener);
    }
    int port = 0;
    bool full = false;

private:
    int listener = -1;
    std::vector<int> fillers;
};

// A TCP port on loopback where nothing listens (bound once, then released).
int closedTcpPort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    const int port = s.serverPort();
    s.close();
    return port;
}

// Warnings that Qt printed while a test ran: the links must never make the
// socket complain (writing to a closed device, queuing a signal of a socket
// that belongs to no thread, connecting a socket that is still busy).
std::atomic<int> qtWarnings{0};
QtMessageHandler previousHandler = nullptr;

void countWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtWarningMsg)
        ++qtWarnings;
    previousHandler(type, context, message);
}

} // namespace

class TestIpLinks : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { previousHandler = qInstallMessageHandler(countWarnings); }
    void init() { qtWarnings = 0; }
    void cleanup() { QCOMPARE(qtWarnings.load(), 0); }
    void cleanupTestCase() { qInstallMessageHandler(previousHandler); }

    void construction();
    void tcpExchangeFromAnotherThread();
    void tcpInputBeyondMaxLenStays();
    void openFailures_data();
    void openFailures();
    void openTowardsSilentAddressTimesOut();
    void reconnectAfterDeviceDropsConnection();
    void closeFromEveryState_data();
    void closeFromEveryState();
    void clearDropsUnreadInput_data();
    void clearDropsUnreadInput();
    void readWaitsWhenNothingArrives_data();
    void readWaitsWhenNothingArrives();
    void udpExchange();
    void udpOpenWithoutDevice();
    void udpIgnoresOtherSenders();
    void udpLongDatagramIsCut();
};

void TestIpLinks::construction()
{
    TcpIpConnection tcp(QStringLiteral("192.0.2.1"), 502);
    UdpIpConnection udp(QStringLiteral("192.0.2.1"), 502);
    for (IpConnection* link : {static_cast<IpConnection*>(&tcp), static_cast<IpConnection*>(&udp)}) {
        QCOMPARE(link->isNetwork, 1);
        QCOMPARE(link->host, QStringLiteral("192.0.2.1"));
        QCOMPARE(link->port, 502);
        QVERIFY(!link->isOpen());
        QCOMPARE(link->socket->state(), QAbstractSocket::UnconnectedState);
        QVERIFY(link->socket->parent() == nullptr);
        // Closing a link that was never opened does nothing.
        link->close();
        QVERIFY(!link->isOpen());
    }
    QVERIFY(qobject_cast<QTcpSocket*>(tcp.socket));
    QVERIFY(qobject_cast<QUdpSocket*>(udp.socket));
}

// The link belongs to no thread and is driven from a thread other than the one
// that created it, while the device answers in several segments.
void TestIpLinks::tcpExchangeFromAnotherThread()
{
    TcpDevice device;
    auto link = makeLink(Tcp, device.port());
    const QByteArray request = QByteArray::fromHex("000100000006010300000002");
    const QByteArray reply = QByteArray::fromHex("00010000000701030412345678");

    bool opened = false, wrote = false;
    QByteArray got;
    std::thread worker([&] {
        opened = link->open();
        link->clear();
        wrote = link->write(request.constData(), request.size());
        got = readAtLeast(*link, reply.size());
    });

    QTcpSocket* peer = device.accept();
    QVERIFY(peer);
    QCOMPARE(readFrom(peer, request.size()), request);
    // Three segments, each one flushed out on its own with a pause between.
    for (int at : {0, 5, 9}) {
        send(peer, reply.mid(at, at == 9 ? -1 : (at == 0 ? 5 : 4)));
        QTest::qSleep(30);
    }
    worker.join();
    QVERIFY(opened);
    QVERIFY(wrote);
    QCOMPARE(got, reply);
    QVERIFY(link->isOpen());
    delete peer;
}

void TestIpLinks::tcpInputBeyondMaxLenStays()
{
    TcpDevice device;
    auto link = makeLink(Tcp, device.port());
    QVERIFY(link->open());
    std::unique_ptr<QTcpSocket> peer(device.accept());
    QVERIFY(peer);
    send(peer.get(), "abcdefgh");

    char buf[16] = {};
    QCOMPARE(readFirst(*link, buf, 3), 3);
    QCOMPARE(QByteArray(buf, 3), QByteArray("abc"));
    QCOMPARE(readAtLeast(*link, 5), QByteArray("defgh"));
}

void TestIpLinks::openFailures_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    // Added to the port: the live device's port, or a closed one.
    QTest::addColumn<int>("base");

    const int device = 1, closed = 2;
    QTest::newRow("tcp closed port") << int(Tcp) << "127.0.0.1" << 0 << closed;
    QTest::newRow("tcp port 0") << int(Tcp) << "127.0.0.1" << 0 << 0;
    QTest::newRow("tcp negative port") << int(Tcp) << "127.0.0.1" << -502 << 0;
    QTest::newRow("tcp port 65536") << int(Tcp) << "127.0.0.1" << 65536 << 0;
    QTest::newRow("tcp device port + 65536") << int(Tcp) << "127.0.0.1" << 65536 << device;
    QTest::newRow("tcp host name") << int(Tcp) << "localhost" << 0 << device;
    QTest::newRow("tcp not an address") << int(Tcp) << "999.1.1.1" << 0 << device;
    QTest::newRow("udp port 0") << int(Udp) << "127.0.0.1" << 0 << 0;
    QTest::newRow("udp device port + 65536") << int(Udp) << "127.0.0.1" << 65536 << device;
    QTest::newRow("udp host name") << int(Udp) << "localhost" << 0 << device;
}

// Each of these fails at once, and leaves the link able to connect to a live
// device afterwards, without a close() in between.
void TestIpLinks::openFailures()
{
    QFETCH(int, type);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(int, base);

    TcpDevice tcpDevice;
    QUdpSocket udpDevice;
    QVERIFY(udpDevice.bind(QHostAddress(QHostAddress::LocalHost), 0));
    const int livePort = type == Tcp ? tcpDevice.port() : udpDevice.localPort();
    if (base == 1)
        port += livePort;
    else if (base == 2)
        port += closedTcpPort();

    auto link = makeLink(LinkType(type), port, host);
    QElapsedTimer t;
    t.start();
    QVERIFY(!link->open());
    QVERIFY2(t.elapsed() < 900, qPrintable(QString::number(t.elapsed())));
    QVERIFY(!link->isOpen());
    // A port cut to 16 bits would have reached the live device.
    if (type == Tcp)
        QVERIFY(!tcpDevice.connectionWaiting(100));

    link->host = QStringLiteral("127.0.0.1");
    link->port = livePort;
    QVERIFY(link->open());
    QVERIFY(link->isOpen());
    if (type == Tcp)
        QVERIFY(tcpDevice.accept());
}

void TestIpLinks::openTowardsSilentAddressTimesOut()
{
    SilentTcpPort silent;
    if (!silent.full)
        QSKIP("could not fill the accept queue of a loopback listener");
    auto link = makeLink(Tcp, silent.port);
    QElapsedTimer t;
    t.start();
    QVERIFY(!link->open());
    const qint64 ms = t.elapsed();
    QVERIFY2(ms >= 900 && ms < 10000, qPrintable(QString::number(ms)));
    QVERIFY(!link->isOpen());
    QCOMPARE(link->socket->state(), QAbstractSocket::UnconnectedState);
}

// The device closes the connection between two requests. The link notices it
// inside its own calls, reports itself closed, and connects again on open().
void TestIpLinks::reconnectAfterDeviceDropsConnection()
{
    TcpDevice device;
    auto link = makeLink(Tcp, device.port());
    QVERIFY(link->open());
    QTcpSocket* first = device.accept();
    QVERIFY(first);
    first->disconnectFromHost();
    delete first;

    // One exchange as the engine runs it on a link that it found open. Either
    // the write already fails, or the reply never comes and the drop shows.
    const QByteArray request("ping");
    link->clear();
    if (link->write(request.constData(), request.size()))
        QCOMPARE(readAtLeast(*link, 1, 300), QByteArray());
    QVERIFY(!link->isOpen());
    link->close();

    QVERIFY(link->open());
    std::unique_ptr<QTcpSocket> second(device.accept());
    QVERIFY(second);
    link->clear();
    QVERIFY(link->write(request.constData(), request.size()));
    QCOMPARE(readFrom(second.get(), request.size()), request);
    send(second.get(), "pong");
    QCOMPARE(readAtLeast(*link, 4), QByteArray("pong"));
}

void TestIpLinks::closeFromEveryState_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("state");

    for (const char* s : {"unconnected", "connected", "unsent output", "host lookup", "connecting"})
        QTest::newRow(qPrintable(QStringLiteral("tcp ") + s)) << int(Tcp) << QString(s);
    for (const char* s : {"unconnected", "connected", "host lookup"})
        QTest::newRow(qPrintable(QStringLiteral("udp ") + s)) << int(Udp) << QString(s);
}

// close() returns promptly from every state the socket can be in, and the
// next open() connects again.
void TestIpLinks::closeFromEveryState()
{
    QFETCH(int, type);
    QFETCH(QString, state);

    TcpDevice tcpDevice;
    QUdpSocket udpDevice;
    QVERIFY(udpDevice.bind(QHostAddress(QHostAddress::LocalHost), 0));
    const int livePort = type == Tcp ? tcpDevice.port() : udpDevice.localPort();
    SilentTcpPort silent;
    std::unique_ptr<QTcpSocket> peer;

    auto link = makeLink(LinkType(type), livePort);
    QAbstractSocket::SocketState expected = QAbstractSocket::UnconnectedState;
    if (state == "connected" || state == "unsent output") {
        QVERIFY(link->open());
        expected = QAbstractSocket::ConnectedState;
        if (type == Tcp) {
            peer.reset(tcpDevice.accept());
            QVERIFY(peer);
        }
        if (state == "unsent output") {
            // More than the kernel buffers take while the device reads nothing;
            // nothing drives the socket to send the rest.
            link->socket->write(QByteArray(64 << 20, 'x'));
            link->socket->waitForBytesWritten(100);
            QVERIFY(link->socket->bytesToWrite() > 0);
        }
    } else if (state == "host lookup") {
        link->host = QStringLiteral("localhost");
        QVERIFY(!link->open());
        expected = QAbstractSocket::HostLookupState;
    } else if (state == "connecting") {
        if (!silent.full)
            QSKIP("could not fill the accept queue of a loopback listener");
        link->socket->connectToHost(QHostAddress::LocalHost, silent.port);
        expected = QAbstractSocket::ConnectingState;
    }
    QCOMPARE(link->socket->state(), expected);

    QElapsedTimer t;
    t.start();
    link->close();
    QVERIFY2(t.elapsed() < 2000, qPrintable(QString::number(t.elapsed())));
    QVERIFY(!link->isOpen());
    QCOMPARE(link->socket->state(), QAbstractSocket::UnconnectedState);

    link->host = QStringLiteral("127.0.0.1");
    link->port = livePort;
    QVERIFY(link->open());
    QVERIFY(link->isOpen());
    if (type == Tcp) {
        std::unique_ptr<QTcpSocket> again(tcpDevice.accept());
        QVERIFY(again);
        QVERIFY(link->write("hi", 2));
        QCOMPARE(readFrom(again.get(), 2), QByteArray("hi"));
    }
}

void TestIpLinks::clearDropsUnreadInput_data()
{
    QTest::addColumn<int>("type");
    // Part of the input is already inside the socket (taken in by an earlier
    // read that asked for less), the rest still waits in the machine.
    QTest::addColumn<bool>("partlyTakenIn");

    QTest::newRow("tcp, nothing taken in") << int(Tcp) << false;
    QTest::newRow("tcp, partly taken in") << int(Tcp) << true;
    QTest::newRow("udp") << int(Udp) << false;
}

void TestIpLinks::clearDropsUnreadInput()
{
    QFETCH(int, type);
    QFETCH(bool, partlyTakenIn);

    TcpDevice tcpDevice;
    QUdpSocket udpDevice;
    QVERIFY(udpDevice.bind(QHostAddress(QHostAddress::LocalHost), 0));
    auto link = makeLink(LinkType(type), type == Tcp ? tcpDevice.port() : udpDevice.localPort());
    QVERIFY(link->open());
    QVERIFY(link->clear());

    std::unique_ptr<QTcpSocket> peer;
    auto deviceSends = [&](const QByteArray& bytes) {
        if (type == Tcp) {
            send(peer.get(), bytes);
        } else {
            udpDevice.writeDatagram(bytes, QHostAddress::LocalHost, link->socket->localPort());
            udpDevice.waitForBytesWritten(1000);
        }
    };
    if (type == Tcp) {
        peer.reset(tcpDevice.accept());
        QVERIFY(peer);
    }

    deviceSends("late reply");
    char buf[4];
    if (partlyTakenIn) {
        // The socket takes in all ten bytes and delivers four.
        QCOMPARE(readFirst(*link, buf, sizeof buf), int(sizeof buf));
        QCOMPARE(link->socket->bytesAvailable(), qint64(6));
    }
    deviceSends("second late reply");
    QTest::qSleep(50); // let loopback deliver it
    QVERIFY(link->clear());
    QCOMPARE(link->read(buf, sizeof buf), 0);

    // The link still works after a clear, and only new input arrives.
    deviceSends("fresh");
    QCOMPARE(readAtLeast(*link, 5), QByteArray("fresh"));
}

void TestIpLinks::readWaitsWhenNothingArrives_data()
{
    QTest::addColumn<int>("type");
    // What the link went through first: "open" (it is connected), "nothing",
    // or "open on a host name" (which fails, and leaves the socket in its
    // host-lookup state).
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("wait");

    QTest::newRow("tcp") << int(Tcp) << "open" << 10;
    QTest::newRow("udp") << int(Udp) << "open" << 100;
    QTest::newRow("tcp unconnected") << int(Tcp) << "nothing" << 10;
    QTest::newRow("udp unconnected") << int(Udp) << "nothing" << 100;
    QTest::newRow("tcp after open on a host name") << int(Tcp) << "open on a host name" << 10;
    QTest::newRow("udp after open on a host name") << int(Udp) << "open on a host name" << 100;
}

// Nothing arrives: 0 after the link's input wait (also on a link that is not
// connected, so that a caller polling read() never spins). A read never looks
// a name up or connects the link.
void TestIpLinks::readWaitsWhenNothingArrives()
{
    QFETCH(int, type);
    QFETCH(QString, before);
    QFETCH(int, wait);

    TcpDevice tcpDevice;
    const bool connected = before == "open";
    auto link = makeLink(LinkType(type), tcpDevice.port(),
                         connected ? QStringLiteral("127.0.0.1") : QStringLiteral("localhost"));
    std::unique_ptr<QTcpSocket> peer;
    if (connected) {
        QVERIFY(link->open());
        if (type == Tcp)
            peer.reset(tcpDevice.accept());
    } else if (before == "open on a host name") {
        QVERIFY(!link->open());
    }
    char buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    QElapsedTimer t;
    t.start();
    QCOMPARE(link->read(buf, sizeof buf), 0);
    const qint64 ms = t.elapsed();
    QVERIFY2(ms >= wait - 2 && ms < wait + 1000, qPrintable(QString::number(ms)));
    QCOMPARE(buf[0], char(1));
    QCOMPARE(link->isOpen(), connected);
    if (!connected && type == Tcp)
        QVERIFY(!tcpDevice.connectionWaiting(100));
}

void TestIpLinks::udpExchange()
{
    QUdpSocket device;
    QVERIFY(device.bind(QHostAddress(QHostAddress::LocalHost), 0));
    auto link = makeLink(Udp, device.localPort());
    const QByteArray request = QByteArray::fromHex("000100000006010300000002");
    const QByteArray reply = QByteArray::fromHex("00010000000701030412345678");

    bool opened = false, wrote = false;
    QByteArray got;
    std::thread worker([&] {
        opened = link->open();
        link->clear();
        wrote = link->write(request.constData(), request.size());
        got = readAtLeast(*link, reply.size());
    });

    QVERIFY(device.waitForReadyRead(5000));
    QHostAddress from;
    quint16 fromPort = 0;
    QByteArray datagram(device.pendingDatagramSize(), 0);
    device.readDatagram(datagram.data(), datagram.size(), &from, &fromPort);
    QCOMPARE(datagram, request);
    device.writeDatagram(reply, from, fromPort);
    worker.join();
    QVERIFY(opened);
    QVERIFY(wrote);
    QCOMPARE(got, reply);
}

void TestIpLinks::udpOpenWithoutDevice()
{
    // The highest port reaches the socket unchanged.
    for (int port : {closedTcpPort(), 65535}) {
        auto link = makeLink(Udp, port);
        QElapsedTimer t;
        t.start();
        QVERIFY(link->open());
        QVERIFY(t.elapsed() < 900);
        QCOMPARE(int(link->socket->peerPort()), port);
        // Nobody answers: every read comes back empty, whether or not the
        // machine reports the port unreachable; the link never fails hard.
        for (int i = 0; i < 3; ++i) {
            if (!link->isOpen())
                QVERIFY(link->open());
            link->clear();
            QVERIFY(link->write("x", 1));
            char buf[8];
            QVERIFY(link->read(buf, sizeof buf) <= 0);
        }
        link->close();
        QVERIFY(!link->isOpen());
    }
}

void TestIpLinks::udpIgnoresOtherSenders()
{
    QUdpSocket device, stranger;
    QVERIFY(device.bind(QHostAddress(QHostAddress::LocalHost), 0));
    QVERIFY(stranger.bind(QHostAddress(QHostAddress::LocalHost), 0));
    auto link = makeLink(Udp, device.localPort());
    QVERIFY(link->open());
    const quint16 linkPort = link->socket->localPort();

    stranger.writeDatagram("stranger", QHostAddress::LocalHost, linkPort);
    stranger.waitForBytesWritten(1000);
    char buf[32];
    QCOMPARE(link->read(buf, sizeof buf), 0);

    device.writeDatagram("device", QHostAddress::LocalHost, linkPort);
    QCOMPARE(readAtLeast(*link, 6), QByteArray("device"));
}

void TestIpLinks::udpLongDatagramIsCut()
{
    QUdpSocket device;
    QVERIFY(device.bind(QHostAddress(QHostAddress::LocalHost), 0));
    auto link = makeLink(Udp, device.localPort());
    QVERIFY(link->open());
    device.writeDatagram("0123456789abcdef", QHostAddress::LocalHost, link->socket->localPort());
    device.writeDatagram("next", QHostAddress::LocalHost, link->socket->localPort());

    char buf[16] = {};
    const int n = readFirst(*link, buf, 10);
    QCOMPARE(n, 10);
    QCOMPARE(QByteArray(buf, n), QByteArray("0123456789"));
    // The rest of the long datagram never arrives; the next datagram does.
    QCOMPARE(readAtLeast(*link, 1), QByteArray("next"));
}

QTEST_GUILESS_MAIN(TestIpLinks)
#include "tst_iplinks.moc"
