#include "comm/error.h"
#include "comm/ipconnection.h"
#include "comm/modbustcp.h"
#include "panel/keyword.h"
#include "tests/devsimprocess.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QUdpSocket>
#include <QtTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

enum LinkType { Tcp, Udp };

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

uint16_t tidOf(const QByteArray& frame)
{
    return uint16_t(uint8_t(frame[0]) << 8 | uint8_t(frame[1]));
}

// An MBAP frame: the given transaction id, protocol id 0, the length field
// counted from the PDU (unit id included), then the PDU.
QByteArray mbap(uint16_t tid, const QByteArray& pdu)
{
    QByteArray f;
    f.append(char(tid >> 8)).append(char(tid & 0xFF)).append('\0').append('\0');
    f.append(char(pdu.size() >> 8)).append(char(pdu.size() & 0xFF));
    return f + pdu;
}

QByteArray withTid(QByteArray frame, uint16_t tid)
{
    frame[0] = char(tid >> 8);
    frame[1] = char(tid & 0xFF);
    return frame;
}

// The register bytes that the test device holds from address on.
QByteArray registers(int address, int count)
{
    QByteArray data;
    for (int i = 0; i < 2 * count; ++i)
        data.append(char((address + i * 7) & 0xFF));
    return data;
}

// The good reply to a read request frame.
QByteArray readReply(const QByteArray& request)
{
    const int address = uint8_t(request[8]) << 8 | uint8_t(request[9]);
    const int count = uint8_t(request[10]) << 8 | uint8_t(request[11]);
    return mbap(tidOf(request), request.mid(6, 2) + char(2 * count) + registers(address, count));
}

// What the device does with one request.
struct Answer
{
    // A chunk's pause that lasts until the test gives its cue.
    static constexpr int OnCue = -1;
    struct Chunk
    {
        int pauseMs; // before the chunk goes out; OnCue: until Responder::cue()
        QByteArray bytes;
    };
    std::vector<Chunk> chunks;
    QByteArray fromStranger; // UDP: a datagram from another socket, sent first
    bool drop = false;       // TCP: close the connection after the chunks
};

Answer answer(const QByteArray& bytes)
{
    return Answer{{{0, bytes}}, {}, false};
}

// A small Modbus TCP device on loopback, on a thread of its own: it collects
// each request (over TCP by its length field, over UDP one per datagram),
// records it, and carries out what the handler answers.
class Responder
{
public:
    using Handler = std::function<Answer(const QByteArray& request, int index)>;

    Responder(LinkType type, Handler handler) : type(type), handler(std::move(handler))
    {
        thread = std::thread([this] { run(); });
        std::unique_lock<std::mutex> l(m);
        ready.wait(l, [this] { return port != 0; });
    }
    ~Responder()
    {
        stop = true;
        thread.join();
    }

    int devicePort()
    {
        std::lock_guard<std::mutex> l(m);
        return port;
    }
    QList<QByteArray> requests()
    {
        std::lock_guard<std::mutex> l(m);
        return seen;
    }
    int connections()
    {
        std::lock_guard<std::mutex> l(m);
        return accepted;
    }
    // Ends the pause of a chunk that waits for its cue.
    void cue() { cued = true; }

private:
    void publishPort(int p)
    {
        std::lock_guard<std::mutex> l(m);
        port = p;
        ready.notify_all();
    }
    int record(const QByteArray& request)
    {
        std::lock_guard<std::mutex> l(m);
        seen << request;
        return seen.size() - 1;
    }
    void pause(int ms)
    {
        QElapsedTimer t;
        t.start();
        while (!stop && (ms == Answer::OnCue ? !cued : t.elapsed() < ms))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        cued = false;
    }

    void run()
    {
        if (type == Tcp)
            runTcp();
        else
            runUdp();
    }

    void runTcp()
    {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        publishPort(server.serverPort());
        std::unique_ptr<QTcpSocket> client;
        QByteArray pending;
        while (!stop) {
            if (!client || client->state() != QAbstractSocket::ConnectedState) {
                client.reset();
                pending.clear();
                if (server.waitForNewConnection(20)) {
                    client.reset(server.nextPendingConnection());
                    std::lock_guard<std::mutex> l(m);
                    ++accepted;
                }
                continue;
            }
            if (client->bytesAvailable() == 0)
                client->waitForReadyRead(20);
            pending += client->readAll();
            if (pending.size() < 6)
                continue;
            const int total = 6 + (uint8_t(pending[4]) << 8 | uint8_t(pending[5]));
            if (pending.size() < total)
                continue;
            const QByteArray request = pending.left(total);
            pending.remove(0, total);
            const Answer a = handler(request, record(request));
            for (const Answer::Chunk& c : a.chunks) {
                pause(c.pauseMs);
                client->write(c.bytes);
                while (client->bytesToWrite() > 0 && client->waitForBytesWritten(1000)) {
                }
            }
            if (a.drop) {
                client->disconnectFromHost();
                client.reset();
            }
        }
    }

    void runUdp()
    {
        QUdpSocket socket, stranger;
        socket.bind(QHostAddress(QHostAddress::LocalHost), 0);
        stranger.bind(QHostAddress(QHostAddress::LocalHost), 0);
        publishPort(socket.localPort());
        while (!stop) {
            if (!socket.hasPendingDatagrams() && !socket.waitForReadyRead(20))
                continue;
            QByteArray request(int(socket.pendingDatagramSize()), 0);
            QHostAddress from;
            quint16 fromPort = 0;
            socket.readDatagram(request.data(), request.size(), &from, &fromPort);
            const Answer a = handler(request, record(request));
            if (!a.fromStranger.isEmpty())
                stranger.writeDatagram(a.fromStranger, from, fromPort);
            for (const Answer::Chunk& c : a.chunks) {
                pause(c.pauseMs);
                socket.writeDatagram(c.bytes, from, fromPort);
            }
        }
    }

    const LinkType type;
    const Handler handler;
    std::atomic<bool> stop{false};
    std::atomic<bool> cued{false};
    std::mutex m;
    std::condition_variable ready;
    int port = 0;
    int accepted = 0;
    QList<QByteArray> seen;
    std::thread thread;
};

// The link and the framing as the poll worker builds them for one run.
struct Session
{
    Session(LinkType type, int port)
    {
        if (type == Tcp)
            link = std::make_unique<TcpIpConnection>(QStringLiteral("127.0.0.1"), port);
        else
            link = std::make_unique<UdpIpConnection>(QStringLiteral("127.0.0.1"), port);
        modbus = std::make_unique<ModbusTcp>(link.get());
    }
    ~Session()
    {
        modbus->close();
        modbus.reset();
    }
    std::unique_ptr<IpConnection> link;
    std::unique_ptr<ModbusTcp> modbus;
};

// A link that never opens, for the framing operations that need no device.
class NoLink : public Connection
{
public:
    bool open() override { return false; }
    void close() override {}
    bool isOpen() override { return false; }
    bool flush() override { return true; }
    bool clear() override { return true; }
    bool write(const char*, int) override { return false; }
    int read(char*, int) override { return 0; }
    void moveToThread(QThread*) override {}
};

// Passes every operation on to the IP link it wraps; before the clear() with the
// given number (counted from 1) it first runs a hook, so that a test can put
// input in place at that very moment of an exchange.
class ClearHook : public Connection
{
public:
    ClearHook(IpConnection& link, int at, std::function<void()> hook) : link(link), at(at), hook(std::move(hook))
    {
        isNetwork = link.isNetwork;
    }
    bool open() override { return link.open(); }
    void close() override { link.close(); }
    bool isOpen() override { return link.isOpen(); }
    bool flush() override { return link.flush(); }
    bool clear() override
    {
        if (++clears == at)
            hook();
        return link.clear();
    }
    bool write(const char* data, int len) override { return link.write(data, len); }
    int read(char* buf, int maxLen) override { return link.read(buf, maxLen); }
    void moveToThread(QThread* thread) override { link.moveToThread(thread); }

private:
    IpConnection& link;
    const int at;
    const std::function<void()> hook;
    int clears = 0;
};

// Waits until input waits on a link: taken into its socket already, or still in
// the machine. False when none came within ms.
bool inputWaits(IpConnection& link, int ms = 5000)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        if (link.socket->bytesAvailable() > 0)
            return true;
        pollfd p{int(link.socket->socketDescriptor()), POLLIN, 0};
        if (::poll(&p, 1, 10) > 0)
            return true;
    }
    return false;
}

// "none", or the error's class and code, for comparing in one go.
QString describe(const Error* e)
{
    if (!e)
        return QStringLiteral("none");
    return QStringLiteral("%1/%2 %3").arg(e->type(), 0, 16).arg(e->code).arg(e->message);
}

const QString kTimeout = describe(std::unique_ptr<Error>(new ProtocolError(ProtocolError::Timeout)).get());
const QString kInvalid = describe(std::unique_ptr<Error>(new ProtocolError(ProtocolError::InvalidFormat)).get());
const QString kCouldNotOpen =
    describe(std::unique_ptr<Error>(new ConnectionError(ConnectionError::CouldNotOpen)).get());

QString modbusError(int code)
{
    return describe(std::unique_ptr<Error>(new ModbusError(code)).get());
}

// Takes ownership of e and describes it.
QString take(Error* e)
{
    std::unique_ptr<Error> owned(e);
    return describe(e);
}

// A field in KiB of /proc/self/status: "VmRSS" the resident set, "VmHWM" its
// peak since the start or since resetResidentPeak(). -1 where the system does
// not tell. It allocates nothing, so that watching the resident set does not
// grow it (a sanitizer holds freed blocks back for a while).
qint64 statusKb(const char* field)
{
    const int fd = ::open("/proc/self/status", O_RDONLY);
    if (fd < 0)
        return -1;
    char text[4096];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    const char* line = std::strstr(text, field);
    return line ? std::strtoll(line + std::strlen(field) + 1, nullptr, 10) : -1;
}

qint64 residentKb()
{
    return statusKb("VmRSS");
}

// Sets the peak of the resident set to the resident set now; false where the
// system cannot.
bool resetResidentPeak()
{
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
    if (fd < 0)
        return false;
    const bool done = ::write(fd, "5", 1) == 1;
    ::close(fd);
    return done;
}

sockaddr_in loopback(quint16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Stands between a link and devsim on loopback, so that to the link it is the
// device: requests go on to devsim, replies come back. On demand a thread of its
// own floods the link from that same address and port in a tight loop, as a
// sender that forges the device's address would (a connected UDP socket takes
// datagrams from its peer only; a TCP link hears only its own connection).
//
// The flood thread also watches the resident set: it keeps the largest growth
// over the start of the flood, and ends the flood early once the growth passes
// a cap, so that a link that gathers all it drops cannot take the machine's
// memory.
class FloodingRelay
{
public:
    FloodingRelay(LinkType linkType, quint16 devsimPort) : type(linkType), devicePort(devsimPort)
    {
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        if (linkType == Udp) {
            front = ::socket(AF_INET, SOCK_DGRAM, 0);
            ::bind(front, reinterpret_cast<sockaddr*>(&a), sizeof a);
            ::getsockname(front, reinterpret_cast<sockaddr*>(&a), &len);
            back = ::socket(AF_INET, SOCK_DGRAM, 0);
            const sockaddr_in d = loopback(devsimPort);
            ::connect(back, reinterpret_cast<const sockaddr*>(&d), sizeof d);
        } else {
            listener = ::socket(AF_INET, SOCK_STREAM, 0);
            ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
            ::listen(listener, 4);
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        }
        relayPort = ntohs(a.sin_port);
        relay = std::thread([this] { type == Udp ? relayUdp() : relayTcp(); });
    }
    ~FloodingRelay()
    {
        stop = true;
        if (flooder.joinable())
            flooder.join();
        relay.join();
        for (int fd : {front, back, listener})
            if (fd >= 0)
                ::close(fd);
    }
    FloodingRelay(const FloodingRelay&) = delete;
    FloodingRelay& operator=(const FloodingRelay&) = delete;

    // Where the link is to send its requests.
    quint16 port() const { return relayPort; }

    // Starts a flood of ms milliseconds, ended early once the resident set has
    // grown by more than capKb. The link must have sent a request first, so that
    // the relay knows where it is.
    void startFlood(int ms, qint64 capKb)
    {
        peakReset = resetResidentPeak();
        baseKb = residentKb();
        floodOn = true;
        flooder = std::thread([this, ms, capKb] { flood(ms, capKb); });
    }
    bool flooding() const { return floodOn; }
    // Garbage sent, in bytes; whether the growth of the resident set passed the
    // cap.
    qint64 floodedBytes() const { return sent; }
    bool capReached() const { return capHit; }
    // The largest growth of the resident set since the flood began, in KiB: the
    // system's own peak where it can be reset (it catches a block that lived
    // for a moment only), else the largest the flood thread saw.
    qint64 peakGrowthKb() const
    {
        const qint64 seen = sampledPeak;
        return peakReset ? std::max(seen, statusKb("VmHWM") - baseKb) : seen;
    }

private:
    // The header of a reply to a read of 104 registers, with a transaction id
    // that no request of the test reaches, in 16 KiB: each one that a link takes
    // for its reply is rejected. Large, because a link that gathers what it
    // drops copies small datagrams as fast as one sender sends them; large ones
    // it falls behind on, and then it gathers without end.
    static QByteArray garbage()
    {
        QByteArray bytes = mbap(0xFFFF, hex("0103D0") + QByteArray(208, '\xA5'));
        bytes.append(QByteArray(16 * 1024 - bytes.size(), '\x5A'));
        return bytes;
    }

    void flood(int ms, qint64 capKb)
    {
        const QByteArray bytes = garbage();
        QElapsedTimer t;
        t.start();
        qint64 sampled = -1;
        sockaddr_in to{};
        {
            std::lock_guard<std::mutex> l(m);
            to = linkAddress;
        }
        while (!stop && t.elapsed() < ms) {
            if (t.elapsed() != sampled) {
                sampled = t.elapsed();
                const qint64 growth = residentKb() - baseKb;
                sampledPeak = std::max<qint64>(sampledPeak, growth);
                if (growth > capKb) {
                    capHit = true;
                    break;
                }
            }
            if (type == Udp) {
                if (::sendto(front, bytes.constData(), size_t(bytes.size()), 0, reinterpret_cast<sockaddr*>(&to),
                             sizeof to) > 0)
                    sent += bytes.size();
                continue;
            }
            int fd;
            {
                std::lock_guard<std::mutex> l(m);
                fd = front;
                const ssize_t n =
                    fd < 0 ? -1 : ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0)
                    sent += n;
                if (n >= 0 || errno != EAGAIN)
                    continue;
            }
            // The link does not take more for now.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 5);
        }
        floodOn = false;
    }

    void relayUdp()
    {
        char buf[2048];
        while (!stop) {
            pollfd p[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
            if (::poll(p, 2, 10) <= 0)
                continue;
            if (p[0].revents & POLLIN) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n =
                    ::recvfrom(front, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
                if (n >= 0) {
                    {
                        std::lock_guard<std::mutex> l(m);
                        linkAddress = from;
                    }
                    ::send(back, buf, size_t(n), MSG_DONTWAIT);
                }
            }
            if (p[1].revents & POLLIN) {
                const ssize_t n = ::recv(back, buf, sizeof buf, MSG_DONTWAIT);
                sockaddr_in to{};
                {
                    std::lock_guard<std::mutex> l(m);
                    to = linkAddress;
                }
                if (n >= 0)
                    ::sendto(front, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            }
        }
    }

    void relayTcp()
    {
        char buf[4096];
        while (!stop) {
            pollfd p[3] = {{listener, POLLIN, 0}, {front, POLLIN, 0}, {back, POLLIN, 0}};
            if (::poll(p, 3, 10) <= 0)
                continue;
            if (p[0].revents & POLLIN) {
                // A new connection of the link replaces the one before.
                const int fd = ::accept(listener, nullptr, nullptr);
                if (fd < 0)
                    continue;
                ::fcntl(fd, F_SETFL, O_NONBLOCK);
                dropTcpPair();
                std::lock_guard<std::mutex> l(m);
                front = fd;
                back = ::socket(AF_INET, SOCK_STREAM, 0);
                const sockaddr_in d = loopback(devicePort);
                ::connect(back, reinterpret_cast<const sockaddr*>(&d), sizeof d);
                continue;
            }
            if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(front, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN)) {
                    dropTcpPair();
                    continue;
                }
                if (n > 0)
                    ::send(back, buf, size_t(n), MSG_NOSIGNAL);
            }
            if (p[2].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(back, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0) {
                    if (n == 0 || errno != EAGAIN)
                        dropTcpPair();
                    continue;
                }
                // In among the flood, whole: the link may be slow to make room.
                std::lock_guard<std::mutex> l(m);
                for (ssize_t at = 0; at < n && !stop;) {
                    const ssize_t w = ::send(front, buf + at, size_t(n - at), MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (w > 0) {
                        at += w;
                    } else if (w < 0 && errno == EAGAIN) {
                        pollfd out{front, POLLOUT, 0};
                        ::poll(&out, 1, 10);
                    } else {
                        break;
                    }
                }
            }
        }
    }

    void dropTcpPair()
    {
        std::lock_guard<std::mutex> l(m);
        for (int* fd : {&front, &back}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }

    const LinkType type;
    const quint16 devicePort;
    quint16 relayPort = 0;
    int listener = -1;
    // The link's end and devsim's end. Over TCP both change when the link
    // connects again; the relay thread changes them, under m.
    int front = -1;
    int back = -1;
    std::mutex m;
    sockaddr_in linkAddress{}; // UDP: where the link's requests come from; under m
    std::atomic<bool> stop{false};
    std::atomic<bool> floodOn{false};
    std::atomic<bool> capHit{false};
    std::atomic<qint64> sent{0};
    std::atomic<qint64> sampledPeak{0};
    // Set before the flood thread starts.
    bool peakReset = false;
    qint64 baseKb = 0;
    std::thread relay;
    std::thread flooder;
};

// A display frame for devsim's --frame with no two neighbouring bytes alike.
QByteArray testFrame()
{
    QByteArray frame(1024, 0);
    for (int i = 0; i < frame.size(); ++i)
        frame[i] = char(i * 13 + i / 256);
    return frame;
}

// Reads the whole display frame in the worker's five blocks, one attempt each
// with the worker's time-out; true when every block came.
bool readScreen(ModbusTcp& modbus, QByteArray& screen)
{
    screen.fill('\xEE', 1024);
    const uint16_t counts[] = {104, 104, 104, 104, 96};
    int offset = 0;
    for (uint16_t count : counts) {
        std::unique_ptr<Error> e(
            modbus.readHoldingRegisters(1, uint16_t(0xE800 + offset / 2), count, screen.data() + offset, 300, 1, true));
        if (e)
            return false;
        offset += 2 * count;
    }
    return true;
}

} // namespace

class TestModbusTcp : public QObject
{
    Q_OBJECT

private slots:
    void frames_data();
    void frames();
    void transactionIdsCountAndWrap();
    void followReply_data();
    void followReply();
    void exampleReadAndWrite_data();
    void exampleReadAndWrite();
    void replies_data();
    void replies();
    void retryCarriesNewIdAndLateReplyIsRejected();
    void lateReplyNeverAnswersALaterAttempt_data();
    void lateReplyNeverAnswersALaterAttempt();
    void tcpReplyInSegments();
    void tcpReconnectsAfterDeviceDropsConnection();
    void openFailures_data();
    void openFailures();
    void udpNoDeviceTimesOut();
    void udpStrangerIgnored();
    void udpLongDatagramRejected();
    void requestsFromTwoOtherThreads();
    void simulatedDevice_data();
    void simulatedDevice();
    void floodedLink_data();
    void floodedLink();
};

void TestModbusTcp::frames_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<int>("responseLen");

    QTest::newRow("read 104 holding from 0xE800") << "holding" << hex("000100000006 0103E8000068") << 217;
    QTest::newRow("read 2 input from 0x1506") << "input" << hex("000100000006 110415060002") << 13;
    QTest::newRow("write 0x1234 to 0x0010") << "write" << hex("000100000009 0110001000010212 34") << 12;
    QTest::newRow("report server id") << "reportId" << hex("000100000002 0111") << 0x7FFF;
}

// The first request of a new object, byte for byte, and the reply length.
void TestModbusTcp::frames()
{
    QFETCH(QString, call);
    QFETCH(QByteArray, frame);
    QFETCH(int, responseLen);

    NoLink link;
    ModbusTcp m(&link);
    QCOMPARE(m.transactionId, uint16_t(0));
    QCOMPARE(m.defaultTimeout(), 1000);
    QCOMPARE(m.defaultRetries(), 3);

    int len = 0, rlen = 0;
    if (call == "holding") {
        len = m.buildReadHolding(1, 0xE800, 104);
        rlen = m.readHoldingResponseLen(104);
    } else if (call == "input") {
        len = m.buildReadInput(0x11, 0x1506, 2);
        rlen = m.readInputResponseLen(2);
    } else if (call == "write") {
        const char data[] = {0x12, 0x34};
        len = m.buildWriteMultiple(1, 0x0010, 1, data);
        rlen = m.writeMultipleResponseLen();
    } else {
        len = m.buildReportId(1);
        rlen = m.reportIdResponseLen();
    }
    QCOMPARE(QByteArray(m.tx, len), frame);
    QCOMPARE(rlen, responseLen);
}

void TestModbusTcp::transactionIdsCountAndWrap()
{
    NoLink link;
    ModbusTcp m(&link);
    const char data[2] = {};
    QCOMPARE(tidOf(QByteArray(m.tx, m.buildReadHolding(1, 0, 1))), uint16_t(1));
    QCOMPARE(tidOf(QByteArray(m.tx, m.buildWriteMultiple(1, 0, 1, data))), uint16_t(2));
    QCOMPARE(tidOf(QByteArray(m.tx, m.buildReportId(1))), uint16_t(3));
    QCOMPARE(m.transactionId, uint16_t(3));

    for (int i = 3; i < 65535; ++i)
        m.buildReadInput(1, 0, 1);
    QCOMPARE(tidOf(QByteArray(m.tx, 2)), uint16_t(65535));
    QCOMPARE(QByteArray(m.tx, 2), hex("FFFF"));
    m.buildReadHolding(1, 0, 1);
    QCOMPARE(QByteArray(m.tx, 2), hex("0000"));
    QCOMPARE(m.transactionId, uint16_t(0));
    m.buildReadHolding(1, 0, 1);
    QCOMPARE(m.transactionId, uint16_t(1));

    // The helpers take the same steps as the builders.
    char* pdu = m.beginMbap();
    QCOMPARE(pdu, m.tx + 6);
    pdu = Modbus::putReportIdPdu(pdu, 7);
    m.setMbapLength(pdu);
    QCOMPARE(QByteArray(m.tx, 8), hex("000200000002 0711"));
    QCOMPARE(m.responsePdu(), static_cast<const char*>(m.rx + 6));
}

void TestModbusTcp::followReply_data()
{
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<int>("current");
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("exceptionCode");

    // Every row answers the first request of the object (id 1, unit 1). The
    // exception flag sets the length of an exception reply whatever the
    // header; only a frame that answers the request has an exception code.
    const int unknown = 0x7FFF;
    QTest::newRow("header only") << hex("00010000000301") << 217 << 217 << 0;
    QTest::newRow("exception flag, long reply expected") << hex("000100000003 0183") << 217 << 9 << 0;
    QTest::newRow("exception with its code") << hex("000100000003 018302") << 217 << 9 << 2;
    QTest::newRow("exception while unknown") << hex("000100000003 0191") << unknown << 9 << 0;
    QTest::newRow("exception form, previous id") << hex("000000000003 018302") << 217 << 9 << 0;
    QTest::newRow("exception form, other protocol id") << hex("000100010003 018302") << 217 << 9 << 0;
    QTest::newRow("exception form, length field 4") << hex("000100000004 018302") << 217 << 9 << 0;
    QTest::newRow("exception form, other unit") << hex("000100000003 028302") << 217 << 9 << 0;
    QTest::newRow("known length stays") << hex("0001000000D3 0103D0") << 217 << 217 << 0;
    QTest::newRow("known length stays, other count") << hex("000100000005 010302") << 217 << 217 << 0;
    QTest::newRow("read, byte count not in") << hex("000100000005 0103") << unknown << unknown << 0;
    QTest::newRow("read, byte count in") << hex("0001000000D3 0103D0") << unknown << 217 << 0;
    QTest::newRow("read input, byte count in") << hex("000100000005 010402") << unknown << 11 << 0;
    QTest::newRow("report id, byte count in") << hex("000100000005 011103") << unknown << 12 << 0;
    QTest::newRow("report id, byte count 255") << hex("000100000102 0111FF") << unknown << 264 << 0;
    QTest::newRow("write echo") << hex("000100000006 0110") << unknown << 12 << 0;
    QTest::newRow("other function") << hex("000100000006 012B0E") << unknown << unknown << 0;
}

void TestModbusTcp::followReply()
{
    QFETCH(QByteArray, received);
    QFETCH(int, current);
    QFETCH(int, expected);
    QFETCH(int, exceptionCode);

    NoLink link;
    ModbusTcp m(&link);
    m.buildReadHolding(1, 0xE800, 104);
    memcpy(m.rx, received.constData(), size_t(received.size()));
    m.rxCount = received.size();
    QCOMPARE(m.expectedLength(current), expected);
    if (received.size() >= 9)
        QCOMPARE(m.exceptionCode(), exceptionCode);
    m.beginReceive();
    QVERIFY(m.checksumOk());
}

void TestModbusTcp::exampleReadAndWrite_data()
{
    QTest::addColumn<int>("type");
    QTest::newRow("tcp") << int(Tcp);
    QTest::newRow("udp") << int(Udp);
}

// The first request of a run reads 104 registers from 0xE800; then one key
// word is written.
void TestModbusTcp::exampleReadAndWrite()
{
    QFETCH(int, type);
    Responder device(LinkType(type), [](const QByteArray& request, int) {
        if (request[7] == 0x03)
            return answer(readReply(request));
        return answer(mbap(tidOf(request), request.mid(6, 6)));
    });
    Session s(LinkType(type), device.devicePort());

    QByteArray screen(208, '\xEE');
    QCOMPARE(take(s.modbus->readHoldingRegisters(1, 0xE800, 104, screen.data(), 1000, 2, true)),
             QStringLiteral("none"));
    QByteArray expected = readReply(hex("000100000006 0103E8000068"));
    QCOMPARE(expected.size(), 217);
    QCOMPARE(expected.left(9), hex("0001000000D3 0103D0"));
    QCOMPARE(screen, expected.mid(9));

    const char key[2] = {0x12, 0x34};
    QCOMPARE(take(s.modbus->writeMultipleRegisters(1, 0xEF60, 1, key, 1000, 2, true)), QStringLiteral("none"));

    const QList<QByteArray> requests = device.requests();
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests[0], hex("000100000006 0103E8000068"));
    QCOMPARE(requests[1], hex("000200000009 0110EF6000010212 34"));
}

void TestModbusTcp::replies_data()
{
    QTest::addColumn<QString>("call");
    // The reply with TT standing for the request's transaction id.
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("result");
    // What the caller's buffer holds afterwards (EE: untouched).
    QTest::addColumn<QByteArray>("data");

    const QByteArray untouched = hex("EEEEEEEE");
    QTest::newRow("read") << "read"
                          << "TT 0000 0007 01 03 04 12345678"
                          << "none" << hex("12345678");
    QTest::newRow("protocol id not zero") << "read"
                                          << "TT 1234 0007 01 03 04 12345678"
                                          << "none" << hex("12345678");
    QTest::newRow("length field one more") << "read"
                                           << "TT 0000 0008 01 03 04 12345678" << kInvalid << untouched;
    QTest::newRow("length field one less") << "read"
                                           << "TT 0000 0006 01 03 04 12345678" << kInvalid << untouched;
    QTest::newRow("other transaction id") << "read"
                                          << "0999 0000 0007 01 03 04 12345678" << kInvalid << untouched;
    QTest::newRow("other unit") << "read"
                                << "TT 0000 0007 02 03 04 12345678" << kInvalid << untouched;
    QTest::newRow("other function") << "read"
                                    << "TT 0000 0007 01 04 04 12345678" << kInvalid << untouched;
    QTest::newRow("byte count wrong") << "read"
                                      << "TT 0000 0007 01 03 05 12345678" << kInvalid << untouched;
    QTest::newRow("short, then silence") << "read"
                                         << "TT 0000 0007 01 03 04 1234" << kTimeout << untouched;
    QTest::newRow("exception") << "read"
                               << "TT 0000 0003 01 83 02" << modbusError(2) << untouched;
    // The device's exception only when the frame answers this request; a
    // frame that only has its form is a reply of another exchange. TP stands
    // for the previous request's id: a late reply to an earlier attempt.
    QTest::newRow("exception form, previous id") << "read"
                                                 << "TP 0000 0003 01 83 02" << kInvalid << untouched;
    QTest::newRow("exception form, other id and unit") << "read"
                                                       << "0999 0000 0003 09 83 04" << kInvalid << untouched;
    QTest::newRow("exception form, other protocol id") << "read"
                                                       << "TT 0001 0003 01 83 02" << kInvalid << untouched;
    QTest::newRow("exception form, length field 4") << "read"
                                                    << "TT 0000 0004 01 83 02" << kInvalid << untouched;
    QTest::newRow("exception form, other unit") << "read"
                                                << "TT 0000 0003 02 83 02" << kInvalid << untouched;
    QTest::newRow("exception to a write") << "write"
                                          << "TT 0000 0003 01 90 04" << modbusError(4) << QByteArray();
    QTest::newRow("exception form to a write, previous id") << "write"
                                                            << "TP 0000 0003 01 90 04" << kInvalid << QByteArray();
    QTest::newRow("exception with code 0") << "read"
                                           << "TT 0000 0003 01 83 00" << kInvalid << untouched;
    QTest::newRow("exception, long reply expected") << "read104"
                                                    << "TT 0000 0003 01 83 02" << modbusError(2) << QByteArray();
    QTest::newRow("write echo") << "write"
                                << "TT 0000 0006 01 10 EF60 0001"
                                << "none" << QByteArray();
    QTest::newRow("write echo, other address") << "write"
                                               << "TT 0000 0006 01 10 EF61 0001" << kInvalid << QByteArray();
    QTest::newRow("write echo, other count") << "write"
                                             << "TT 0000 0006 01 10 EF60 0002" << kInvalid << QByteArray();
    QTest::newRow("report id") << "reportId"
                               << "TT 0000 0006 01 11 03 414243"
                               << "none" << hex("414243");
    QTest::newRow("report id, no data") << "reportId"
                                        << "TT 0000 0003 01 11 00"
                                        << "none" << QByteArray();
    // Its length is learnt from the byte count, which never comes.
    QTest::newRow("report id, only 8 bytes") << "reportId"
                                             << "TT 0000 0006 01 11" << kTimeout << QByteArray();
    QTest::newRow("report id, length field off") << "reportId"
                                                 << "TT 0000 0007 01 11 03 414243" << kInvalid << QByteArray();
}

// One attempt per request against a device that sends the row's reply.
void TestModbusTcp::replies()
{
    QFETCH(QString, call);
    QFETCH(QString, reply);
    QFETCH(QString, result);
    QFETCH(QByteArray, data);

    Responder device(Tcp, [reply](const QByteArray& request, int) {
        QString text = reply;
        text.replace("TT", QString::number(tidOf(request), 16).rightJustified(4, '0'));
        text.replace("TP", QString::number(uint16_t(tidOf(request) - 1), 16).rightJustified(4, '0'));
        return answer(QByteArray::fromHex(text.toLatin1()));
    });
    Session s(Tcp, device.devicePort());
    const int timeout = 400;

    QElapsedTimer t;
    t.start();
    if (call == "read") {
        QByteArray buf(4, '\xEE');
        QCOMPARE(take(s.modbus->readHoldingRegisters(1, 0x10, 2, buf.data(), timeout, 1, true)), result);
        QCOMPARE(buf, data);
    } else if (call == "read104") {
        QByteArray buf(208, '\xEE');
        QCOMPARE(take(s.modbus->readHoldingRegisters(1, 0xE800, 104, buf.data(), 3000, 1, true)), result);
        QCOMPARE(buf, QByteArray(208, '\xEE'));
        // Ended by the nine bytes, not by the wait.
        QVERIFY2(t.elapsed() < 2500, qPrintable(QString::number(t.elapsed())));
    } else if (call == "write") {
        const char key[2] = {0, 5};
        QCOMPARE(take(s.modbus->writeMultipleRegisters(1, 0xEF60, 1, key, timeout, 1, true)), result);
    } else {
        char buf[256];
        int count = -1;
        QCOMPARE(take(s.modbus->reportServerId(1, buf, &count, timeout, 1, true)), result);
        if (result == "none") {
            QCOMPARE(QByteArray(buf, count), data);
        }
    }
    QCOMPARE(device.requests().size(), 1);
}

// The first attempt gets no answer; the reply to it comes late, while the
// second attempt waits, and is rejected by its transaction id.
void TestModbusTcp::retryCarriesNewIdAndLateReplyIsRejected()
{
    Responder device(Tcp, [](const QByteArray& request, int index) {
        if (index == 0)
            return Answer{};
        return answer(readReply(withTid(request, tidOf(request) - 1)));
    });
    Session s(Tcp, device.devicePort());
    QByteArray buf(4, '\xEE');
    QElapsedTimer t;
    t.start();
    QCOMPARE(take(s.modbus->readHoldingRegisters(1, 0x10, 2, buf.data(), 300, 2, true)), kInvalid);
    // Two response waits and the pause between them.
    QVERIFY2(t.elapsed() >= 350, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(buf, hex("EEEEEEEE"));

    const QList<QByteArray> requests = device.requests();
    QCOMPARE(requests.size(), 2);
    QCOMPARE(tidOf(requests[0]), uint16_t(1));
    QCOMPARE(tidOf(requests[1]), uint16_t(2));
    QCOMPARE(requests[0].mid(2), requests[1].mid(2));
}

void TestModbusTcp::lateReplyNeverAnswersALaterAttempt_data()
{
    // Whether the second attempt's own reply goes out together with the stale
    // one, so that the socket takes it in while it reads the stale one; or only
    // in the pause before the third attempt, so that it still waits in the
    // machine when that attempt clears the link.
    QTest::addColumn<bool>("together");
    QTest::newRow("taken into the socket with the stale reply") << true;
    QTest::newRow("still in the machine") << false;
}

// Replies that come after their attempt has given up stay unread. Every later
// attempt must start from a clean link, or it would read the previous attempt's
// reply as its own, and stay one reply behind for good.
void TestModbusTcp::lateReplyNeverAnswersALaterAttempt()
{
    QFETCH(bool, together);

    Responder device(Tcp, [together](const QByteArray& request, int index) {
        Answer a;
        if (index == 1) {
            // The late reply to the first attempt, which this attempt rejects,
            // then this attempt's own reply, which comes too late for it.
            const QByteArray stale = readReply(withTid(request, tidOf(request) - 1));
            if (together)
                a = answer(stale + readReply(request));
            else
                a.chunks = {{0, stale}, {Answer::OnCue, readReply(request)}};
        } else if (index >= 2) {
            a = answer(readReply(request));
        }
        return a;
    });
    // The second attempt's reply is sent, and has reached the link, before the
    // third attempt clears it: between the second attempt and the third, at no
    // moment that the machine's load can shift.
    TcpIpConnection link(QStringLiteral("127.0.0.1"), device.devicePort());
    bool waited = false;
    ClearHook hooked(link, 3, [&] {
        device.cue();
        waited = inputWaits(link);
    });
    ModbusTcp modbus(&hooked);

    QByteArray buf(4, '\xEE');
    QCOMPARE(take(modbus.readHoldingRegisters(1, 0x10, 2, buf.data(), 300, 3, true)), QStringLiteral("none"));
    QVERIFY(waited);
    QCOMPARE(buf, registers(0x10, 2));
    QCOMPARE(device.requests().size(), 3);
    // And the link is in step for the next request.
    QCOMPARE(take(modbus.readHoldingRegisters(1, 0x20, 2, buf.data(), 300, 1, true)), QStringLiteral("none"));
    QCOMPARE(buf, registers(0x20, 2));
    modbus.close();
}

void TestModbusTcp::tcpReplyInSegments()
{
    Responder device(Tcp, [](const QByteArray& request, int) {
        const QByteArray r = readReply(request);
        Answer a;
        // Gaps shorter than the inter-byte time-out of the network links.
        a.chunks = {{0, r.left(3)}, {40, r.mid(3, 5)}, {40, r.mid(8, 100)}, {40, r.mid(108)}};
        return a;
    });
    Session s(Tcp, device.devicePort());
    QByteArray buf(208, '\xEE');
    QCOMPARE(take(s.modbus->readHoldingRegisters(1, 0xE800, 104, buf.data(), 1000, 1, true)), QStringLiteral("none"));
    QCOMPARE(buf, registers(0xE800, 104));
}

// The device closes the connection after each reply, as some gateways do. The
// next request connects again and succeeds within the worker's two attempts.
void TestModbusTcp::tcpReconnectsAfterDeviceDropsConnection()
{
    Responder device(Tcp, [](const QByteArray& request, int) {
        Answer a = answer(readReply(request));
        a.drop = true;
        return a;
    });
    Session s(Tcp, device.devicePort());
    for (int i = 0; i < 3; ++i) {
        QByteArray buf(4, '\xEE');
        QCOMPARE(take(s.modbus->readHoldingRegisters(1, 0x10, 2, buf.data(), 1000, 2, true)), QStringLiteral("none"));
        QCOMPARE(buf, registers(0x10, 2));
    }
    QCOMPARE(device.connections(), 3);
}

void TestModbusTcp::openFailures_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("wrapPort");

    QTest::newRow("tcp, nothing listens") << int(Tcp) << false;
    QTest::newRow("tcp, port beyond 65535") << int(Tcp) << true;
    QTest::newRow("udp, port beyond 65535") << int(Udp) << true;
}

// A link that cannot be opened ends the request at once with no retry. A port
// beyond 16 bits is refused, though its low bits name a live device.
void TestModbusTcp::openFailures()
{
    QFETCH(int, type);
    QFETCH(bool, wrapPort);

    int port = 0;
    std::unique_ptr<Responder> device;
    if (wrapPort) {
        device =
            std::make_unique<Responder>(LinkType(type), [](const QByteArray& r, int) { return answer(readReply(r)); });
        port = device->devicePort() + 65536;
    } else {
        QTcpServer closed;
        closed.listen(QHostAddress::LocalHost, 0);
        port = closed.serverPort();
    }
    Session s(LinkType(type), port);
    QByteArray buf(4, '\xEE');
    QElapsedTimer t;
    t.start();
    QCOMPARE(take(s.modbus->readHoldingRegisters(1, 0x10, 2, buf.data(), 1000, 3, true)), kCouldNotOpen);
    QVERIFY2(t.elapsed() < 900, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(s.modbus->transactionId, uint16_t(1));
    if (device)
        QCOMPARE(device->requests().size(), 0);
}

void TestModbusTcp::udpNoDeviceTimesOut()
{
    QUdpSocket silent;
    QVERIFY(silent.bind(QHostAddress(QHostAddress::LocalHost), 0));
    Session s(Udp, silent.localPort());
    QByteArray buf(4, '\xEE');
    QElapsedTimer t;
    t.start();
    QCOMPARE(take(s.modbus->readHoldingRegisters(1, 0x10, 2, buf.data(), 300, 2, true)), kTimeout);
    const qint64 ms = t.elapsed();
    // Two response waits and the pause between them.
    QVERIFY2(ms >= 650 && ms < 5000, qPrintable(QString::number(ms)));
    QCOMPARE(buf, hex("EEEEEEEE"));
}

void TestModbusTcp::udpStrangerIgnored()
{
    Responder device(Udp, [](const QByteArray& request, int) {
        Answer a = answer(readReply(request));
        // A well-formed reply, from the wrong address.
        a.fromStranger = mbap(tidOf(request), hex("0103040BADBAD0"));
        a.chunks[0].pauseMs = 30;
        return a;
    });
    Session s(Udp, device.devicePort());
    QByteArray buf(4, '\xEE');
    QCOMPARE(take(s.modbus->readHoldingRegisters(1, 0x10, 2, buf.data(), 1000, 1, true)), QStringLiteral("none"));
    QCOMPARE(buf, registers(0x10, 2));
}

// A datagram longer than the expected reply is cut to the expected length;
// its own length field then gives it away. Everything else in the part that
// arrives is right (unit, function, byte count), so only the length check can
// reject it.
void TestModbusTcp::udpLongDatagramRejected()
{
    Responder device(
        Udp, [](const QByteArray& request, int) { return answer(mbap(tidOf(request), hex("010304 12345678 90AB"))); });
    Session s(Udp, device.devicePort());
    QByteArray buf(4, '\xEE');
    QCOMPARE(take(s.modbus->readHoldingRegisters(1, 0x10, 2, buf.data(), 1000, 1, true)), kInvalid);
    QCOMPARE(buf, hex("EEEEEEEE"));
}

// The protocol object and its link are created on this thread and driven from
// two others at once; the request mutex keeps every exchange whole.
void TestModbusTcp::requestsFromTwoOtherThreads()
{
    Responder device(Tcp, [](const QByteArray& request, int) { return answer(readReply(request)); });
    Session s(Tcp, device.devicePort());
    std::atomic<int> failures{0};
    auto worker = [&](uint16_t address, bool first) {
        for (int i = 0; i < 20; ++i) {
            QByteArray buf(8, '\xEE');
            Error* e = s.modbus->readHoldingRegisters(1, address, 4, buf.data(), 1000, 1, first);
            if (e || buf != registers(address, 4))
                ++failures;
            delete e;
        }
    };
    std::thread a(worker, 0x0100, true);
    std::thread b(worker, 0x0200, false);
    a.join();
    b.join();
    QCOMPARE(failures.load(), 0);
    QCOMPARE(device.requests().size(), 40);
    QCOMPARE(device.connections(), 1);
}

void TestModbusTcp::simulatedDevice_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("fault");

    for (int type : {int(Tcp), int(Udp)}) {
        const QString name = type == Tcp ? "tcp" : "udp";
        QTest::newRow(qPrintable(name)) << type << QString();
        QTest::newRow(qPrintable(name + ", replies in pieces")) << type << "chunk:50:20";
        QTest::newRow(qPrintable(name + ", trailing bytes")) << type << "trailing:3";
        QTest::newRow(qPrintable(name + ", every 3rd reply a wrong id")) << type << "wrongtid:3";
        QTest::newRow(qPrintable(name + ", every 4th request unanswered")) << type << "silent:4";
    }
    QTest::newRow("tcp, connection dropped after every 2nd reply") << int(Tcp) << "drop:2";
}

// Two poll cycles as the worker runs them (five display blocks, the lamp
// register, a key) against the simulated
// device misbehaving in one way: every cycle delivers the whole frame.
void TestModbusTcp::simulatedDevice()
{
    QFETCH(int, type);
    QFETCH(QString, fault);

    const QByteArray frame = testFrame();
    QTemporaryFile file;
    QVERIFY(file.open());
    file.write(frame);
    file.flush();

    QStringList args{type == Tcp ? "--tcp" : "--udp", "0", "--frame", file.fileName(), "--lamps", "0x5A"};
    if (!fault.isEmpty())
        args << "--fault" << fault;
    DevsimProcess device;
    QVERIFY2(device.start(args), qPrintable(device.errorString()));
    Session s(LinkType(type), type == Tcp ? device.tcpPort() : device.udpPort());

    // The worker's two attempts, with a time-out shorter than its default so
    // that the silent rows stay quick.
    const int timeout = 300;
    for (int cycle = 0; cycle < 2; ++cycle) {
        QByteArray screen(1024, '\xEE');
        const uint16_t counts[] = {104, 104, 104, 104, 96};
        int offset = 0;
        for (uint16_t count : counts) {
            QCOMPARE(take(s.modbus->readHoldingRegisters(1, uint16_t(0xE800 + offset / 2), count,
                                                         screen.data() + offset, timeout, 2, true)),
                     QStringLiteral("none"));
            offset += 2 * count;
        }
        QCOMPARE(screen, frame);

        char lamps[2] = {};
        QCOMPARE(take(s.modbus->readHoldingRegisters(1, 0xEF60, 1, lamps, timeout, 2, true)), QStringLiteral("none"));
        QCOMPARE(QByteArray(lamps, 2), hex("5A00"));

        const uint16_t key = uint16_t(10 + cycle);
        const uint16_t word = makeKeyWord(key);
        const char wire[2] = {char(word & 0xFF), char(word >> 8)};
        QCOMPARE(take(s.modbus->writeMultipleRegisters(1, 0xEF60, 1, wire, timeout, 2, true)), QStringLiteral("none"));
        QVERIFY(device.waitForLine(QStringLiteral("key %1").arg(key)) >= 0);
    }
}

void TestModbusTcp::floodedLink_data()
{
    QTest::addColumn<int>("type");
    QTest::newRow("udp, datagrams from the device's address") << int(Udp);
    QTest::newRow("tcp, a device that streams bytes") << int(Tcp);
}

// The link is flooded from the device's address while it polls the simulated
// device. What clear() drops it must not gather: the resident set stays nearly
// flat. Once the flood ends, polling gets whole frames again within a few
// seconds, with nothing done to the link.
void TestModbusTcp::floodedLink()
{
    QFETCH(int, type);
    if (residentKb() < 0)
        QSKIP("the system does not tell the resident set");

    const QByteArray frame = testFrame();
    QTemporaryFile file;
    QVERIFY(file.open());
    file.write(frame);
    file.flush();
    DevsimProcess device;
    QVERIFY2(device.start({type == Tcp ? "--tcp" : "--udp", "0", "--frame", file.fileName()}),
             qPrintable(device.errorString()));

    FloodingRelay relay(LinkType(type), type == Tcp ? device.tcpPort() : device.udpPort());
    Session s(LinkType(type), relay.port());
    QByteArray screen;
    QVERIFY(readScreen(*s.modbus, screen));
    QCOMPARE(screen, frame);

    // A link that drops input through a scratch buffer grows by well under the
    // limit (2 MiB at most under the sanitizers). One that gathers what it drops
    // grows by what the machine buffers for the connection at every clear(),
    // some tens of MiB, or over UDP without end: the flood is short, and cut
    // shorter at 1 GiB, far beyond the limit and well within the machine.
    const int floodMs = 2000;
    const qint64 capKb = 1 << 20;
    const qint64 limitKb = 8 << 10;
    relay.startFlood(floodMs, capKb);
    int polls = 0;
    while (relay.flooding()) {
        char block[208];
        take(s.modbus->readHoldingRegisters(1, 0xE800, 104, block, 300, 1, true));
        ++polls;
        // As the worker sleeps between its steps; the machine's buffers fill
        // meanwhile.
        QThread::msleep(30);
    }
    const QString flood = QStringLiteral("%1 MB flooded, %2 polls, resident set grew by up to %3 MB")
                              .arg(relay.floodedBytes() >> 20)
                              .arg(polls)
                              .arg(relay.peakGrowthKb() >> 10);
    QVERIFY2(!relay.capReached() && relay.peakGrowthKb() < limitKb, qPrintable(flood));
    // The flood was a flood: far more than one clear() may drop.
    QVERIFY2(relay.floodedBytes() > (8 << 20), qPrintable(flood));

    // What the machine still holds goes with the next few exchanges; a few
    // seconds is plenty, even under the sanitizers.
    QElapsedTimer t;
    t.start();
    bool whole = false;
    while (!whole && t.elapsed() < 10000)
        whole = readScreen(*s.modbus, screen) && screen == frame;
    QVERIFY2(whole, qPrintable(flood));
}

QTEST_GUILESS_MAIN(TestModbusTcp)
#include "tst_modbustcp.moc"
