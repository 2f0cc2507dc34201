// The exchange engine and the Modbus request layer, driven through the scripted
// link: the link helpers, the wait, the request outcomes with their attempts and
// pauses, the receive loop's timing and bounds, the deadline of an attempt (also
// against the simulated device), the quiet line after a failure, the abort,
// and requests from two threads.

#include "comm/crc.h"
#include "comm/error.h"
#include "comm/ipconnection.h"
#include "comm/modbusrtu.h"
#include "comm/modbustcp.h"
#include "comm/prioritymutex.h"
#include "comm/serialportconnection.h"
#include "comm/serialsettings.h"
#include "tests/devsimprocess.h"
#include "tests/scriptedlink.h"

#include <QElapsedTimer>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <thread>

namespace {

// The engine alone, for its helpers: transact is not under test here.
class Engine : public SerialProtocol
{
public:
    using SerialProtocol::SerialProtocol;
    Error* transact(int, int) override { return nullptr; }
};

// RTU with a chosen inter-byte time-out, for the timing tests. Each exchange
// spoils tx once it is over, so an attempt that sent the previous attempt's
// frame again, rather than one built afresh, shows on the wire.
class TimedRtu : public ModbusRtu
{
public:
    TimedRtu(Connection* link, int interByteMs) : ModbusRtu(link), interByteMs(interByteMs) {}
    void updateInterByteTimeout() override { interByteTimeout = interByteMs; }
    Error* transact(int requestLen, int responseLen) override
    {
        Error* e = ModbusRtu::transact(requestLen, responseLen);
        std::fill(std::begin(tx), std::end(tx), char(0xA5));
        return e;
    }
    int interByteMs;
};

// An RTU frame: the hex bytes and their CRC, low byte first.
QByteArray rtu(const char* hex)
{
    QByteArray frame = QByteArray::fromHex(hex);
    const uint16_t crc = crc16(reinterpret_cast<const uint8_t*>(frame.constData()), unsigned(frame.size()), 0xFFFF);
    frame.append(char(crc & 0xFF));
    frame.append(char(crc >> 8));
    return frame;
}

QByteArray withBadCrc(QByteArray frame)
{
    frame[frame.size() - 1] = char(frame[frame.size() - 1] ^ 0x01);
    return frame;
}

// The link's log reduced to what shapes a request: opens, closes, clears,
// writes (without their bytes) and pauses.
QString trace(const ScriptedLink& link)
{
    QStringList out;
    for (const QString& line : link.log()) {
        if (line.startsWith("write failed"))
            out << "write failed";
        else if (line.startsWith("write "))
            out << "write";
        else if (line.startsWith("open") || line == "close" || line == "clear" || line.startsWith("sleep"))
            out << line;
    }
    return out.join(", ");
}

struct ErrorDeleter
{
    void operator()(Error* e) const { SerialProtocol::deleteError(e); }
};
using ErrorPtr = std::unique_ptr<Error, ErrorDeleter>;

// Runs fn on a standard thread (visible to ThreadSanitizer); joined on scope exit.
class Runner
{
public:
    explicit Runner(std::function<void()> fn) : thread(std::move(fn)) {}
    ~Runner() { thread.join(); }

private:
    std::thread thread;
};

// The request mutex of the protocol under test, and whether it was held at
// each pause of the engine (only the test's own thread makes requests).
std::atomic<PriorityMutex*> watchedMutex{nullptr};
QStringList mutexAtPauses;

void noteMutexAtPause(int)
{
    mutexAtPauses << (watchedMutex.load()->isLocked() ? "held" : "free");
}

// The engine's clock and pauses for the tests that need no real time: the
// noisy line's reads move the clock on as a real read's wait would, and a
// pause moves it on by its length, noting when it began.
std::atomic<qint64> fakeNow{0};
QVector<qint64> fakePauses; // clock at the start of each 100 ms pause

qint64 fakeClock()
{
    return fakeNow.load();
}

void fakeSleep(int ms)
{
    if (ms == Modbus::PauseMs)
        fakePauses << fakeNow.load();
    if (ms > 0)
        fakeNow += ms;
}

// Installs the fake clock and pauses for as long as it lives.
class FakeTime
{
public:
    FakeTime()
    {
        fakeNow = 0;
        fakePauses.clear();
        SerialProtocol::setClockFunction(fakeClock);
        SerialProtocol::setSleepFunction(fakeSleep);
    }
    ~FakeTime()
    {
        SerialProtocol::setClockFunction(nullptr);
        SerialProtocol::setSleepFunction(nullptr);
    }
    FakeTime(const FakeTime&) = delete;
    FakeTime& operator=(const FakeTime&) = delete;
};

// A serial line on the fake clock. The device answers every request with a
// script of arrivals (bytes that come so many ms after the request was
// written) that answer makes of it; a script may carry stray bytes as well as
// the reply, or a reply late or spoilt. Besides, the line may be noisy: from
// noise.from on, a stray byte every noise.every ms, for noise.forMs (by
// default a minute, so that a wait that would wait for silence forever ends,
// and fails the test instead of hanging it). A read returns what has arrived;
// when nothing has, it waits for the next arrival as the serial link does, up
// to kReadWaitMs.
class NoisyLine : public Connection
{
public:
    static constexpr qint64 kReadWaitMs = 10;
    static constexpr qint64 kNoiseForMs = 60000;
    static constexpr qint64 kNever = std::numeric_limits<qint64>::max();

    struct Arrival
    {
        qint64 afterMs; // after the write
        QByteArray bytes;
    };
    using Script = QVector<Arrival>;
    using Answer = std::function<Script(const QByteArray& request)>;
    struct Noise
    {
        qint64 from = kNever;
        int every = 0;
        qint64 forMs = kNoiseForMs;
        char byte = 0x00;
    };

    NoisyLine(const Noise& noise, Answer answer)
        : nextNoise(noise.from), noiseEnd(noise.from == kNever ? kNever : noise.from + noise.forMs),
          noiseEvery(std::max(noise.every, 1)), noiseByte(noise.byte), answer(std::move(answer))
    {
        isNetwork = 0;
    }
    // A device that answers every request replyDelay ms after it, with what
    // reply makes of the request.
    static Answer after(int replyDelay, std::function<QByteArray(const QByteArray&)> reply)
    {
        return [replyDelay, reply](const QByteArray& request) { return Script{{replyDelay, reply(request)}}; };
    }
    static Answer after(int replyDelay, const QByteArray& reply)
    {
        return after(replyDelay, [reply](const QByteArray&) { return reply; });
    }
    // Noise from from on, every every ms, for forMs.
    static Noise noise(qint64 from, int every, char byte = 0x00, qint64 forMs = kNoiseForMs)
    {
        return Noise{from, every, forMs, byte};
    }

    QVector<qint64> writeTimes;

    bool open() override
    {
        opened = true;
        return true;
    }
    void close() override { opened = false; }
    bool isOpen() override { return opened; }
    bool flush() override { return true; }
    bool clear() override
    {
        collect(fakeNow);
        arrived.clear();
        return true;
    }
    bool write(const char* data, int len) override
    {
        writeTimes << fakeNow.load();
        for (const Arrival& a : answer(QByteArray(data, len)))
            pending.emplace(fakeNow + a.afterMs, a.bytes);
        return true;
    }
    int read(char* buf, int maxLen) override
    {
        collect(fakeNow);
        if (arrived.isEmpty()) {
            fakeNow = std::min(nextArrival(), fakeNow + kReadWaitMs);
            collect(fakeNow);
        }
        const int n = std::min(maxLen, int(arrived.size()));
        std::copy_n(arrived.constData(), n, buf);
        arrived.remove(0, n);
        return n;
    }
    void moveToThread(QThread*) override {}

private:
    // Everything that has arrived by now, in the order it came; a stray byte
    // of the noise first when it comes at the same time as a scripted one.
    void collect(qint64 now)
    {
        while (nextArrival() <= now) {
            if (noiseAt() <= scriptedAt()) {
                arrived.append(noiseByte);
                nextNoise += noiseEvery;
            } else {
                arrived.append(pending.begin()->second);
                pending.erase(pending.begin());
            }
        }
    }
    qint64 noiseAt() const { return nextNoise < noiseEnd ? nextNoise : kNever; }
    qint64 scriptedAt() const { return pending.empty() ? kNever : pending.begin()->first; }
    qint64 nextArrival() const { return std::min(noiseAt(), scriptedAt()); }

    qint64 nextNoise;
    const qint64 noiseEnd;
    const int noiseEvery;
    const char noiseByte;
    const Answer answer;
    std::multimap<qint64, QByteArray> pending; // by arrival; the same time in the order scripted
    QByteArray arrived;
    bool opened = false;
};

// The device's reply to a read of 2 registers in an RTU request: the
// request's own address, twice, as the data.
QByteArray ownReply(const QByteArray& request)
{
    const QByteArray address = request.mid(2, 2).toHex();
    return rtu(QByteArray("010304" + address + address).constData());
}

// What comes after a request, written "ms:bytes ms:bytes ...": the bytes in
// hex, R standing for ownReply(request), B for it with a bad checksum, and H
// and T for its first four bytes (unit, function code, byte count and a data
// byte) and the rest.
NoisyLine::Script script(const QString& text, const QByteArray& request)
{
    NoisyLine::Script out;
    const QByteArray reply = ownReply(request);
    const QHash<QChar, QByteArray> parts{{QLatin1Char('R'), reply},
                                         {QLatin1Char('B'), withBadCrc(reply)},
                                         {QLatin1Char('H'), reply.left(4)},
                                         {QLatin1Char('T'), reply.mid(4)}};
    for (const QString& item : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const int colon = item.indexOf(QLatin1Char(':'));
        QByteArray bytes, hex;
        for (const QChar c : item.mid(colon + 1)) {
            if (parts.contains(c)) {
                bytes += QByteArray::fromHex(hex);
                hex.clear();
                bytes += parts.value(c);
            } else {
                hex += c.toLatin1();
            }
        }
        bytes += QByteArray::fromHex(hex);
        out.append(NoisyLine::Arrival{item.left(colon).toInt(), bytes});
    }
    return out;
}

// The bound the engine states for a request of attempts attempts on the serial
// line that has just run on protocol, counted from the request's start: per
// attempt the quiet-line limit (its response time-out plus the inter-byte
// time-out) and the attempt's deadline, each wait with one read's wait over; a
// pause between attempts, and one after an error where the request makes one.
// foundTimeout: the time-out of the exchange that left the line suspect as the
// request found it, which sets its first quiet-line wait (0: the line was not
// suspect); when longer than the request's, the bound grows by the difference.
qint64 requestBound(const SerialProtocol& protocol, int attempts, int expected, bool pauseAfterError,
                    int foundTimeout = 0)
{
    const qint64 quietLimit = qint64(protocol.timeout) + protocol.interByteTimeout;
    return qint64(attempts) * (quietLimit + protocol.attemptLimitMs(expected) + 2 * NoisyLine::kReadWaitMs) +
           qint64(attempts - 1 + (pauseAfterError ? 1 : 0)) * Modbus::PauseMs +
           std::max(0, foundTimeout - protocol.timeout);
}

} // namespace

class TestEngine : public QObject
{
    Q_OBJECT

private slots:
    void construction();
    void destructionClosesLink();
    void defaults_data();
    void defaults();
    void ensureOpen();
    void closeIfWasOpen_data();
    void closeIfWasOpen();
    void sendClearsThenWrites();
    void readIntoStaysInsideRx_data();
    void readIntoStaysInsideRx();
    void remainingNeverNegative();
    void sleepWaits();
    void byteHelpers();
    void interByteTimeout_data();
    void interByteTimeout();

    void requestOutcomes_data();
    void requestOutcomes();
    void pausesTakeRealTime();
    void pausesAndTheMutex_data();
    void pausesAndTheMutex();
    void defaultsOfRequest();
    void writeOfTooManyRegisters();

    void chunksWithinInterByteTimeout();
    void gapLongerThanInterByteTimeout_data();
    void gapLongerThanInterByteTimeout();
    void bytesAfterFrameStayForNextSend();
    void failedReadAddsNothing();
    void exceptionShortensExpectedLength();
    void rxIsNeverOverrun();

    void attemptLimit_data();
    void attemptLimit();
    void readNap_data();
    void readNap();
    void dribblingReplyEndsByDeadline_data();
    void dribblingReplyEndsByDeadline();
    void dribblingDeviceEndsByDeadline_data();
    void dribblingDeviceEndsByDeadline();
    void quietLineAfterFailure_data();
    void quietLineAfterFailure();
    void quietLineRestartsWithEveryByte();
    void noisyLineNeverHoldsRequestsBack_data();
    void noisyLineNeverHoldsRequestsBack();
    void lateReplyOnNoisyLine_data();
    void lateReplyOnNoisyLine();
    void strayBytesOnTheLine_data();
    void strayBytesOnTheLine();
    void napNeverEndsTheWait();
    void abortEndsRequest_data();
    void abortEndsRequest();
    void lateReplyAcrossReopen_data();
    void lateReplyAcrossReopen();
    void lineFoundWithAnotherTimeout_data();
    void lineFoundWithAnotherTimeout();
    void abortBeforeSendLeavesLine_data();
    void abortBeforeSendLeavesLine();

    void requestsDoNotInterleave();
    void priorityRequestGoesFirst();
};

void TestEngine::construction()
{
    ScriptedLink link;
    Engine engine(&link);
    QCOMPARE(engine.defaultTimeout(), 250);
    QCOMPARE(engine.defaultRetries(), 2);
    QCOMPARE(engine.interByteTimeout, 50);
    QCOMPARE(engine.thread(), nullptr);
    // The link was handed to no thread, and not opened.
    QCOMPARE(link.log(), QStringList{"moveToThread"});
    QVERIFY(!link.isOpen());
}

void TestEngine::destructionClosesLink()
{
    ScriptedLink link;
    {
        Engine engine(&link);
    }
    // Closed even though it was never open; the link itself lives on.
    QCOMPARE(link.count("close"), 1);
    QVERIFY(link.open());

    {
        Engine engine(&link);
        QVERIFY(engine.isOpen());
    }
    QVERIFY(!link.isOpen());
}

void TestEngine::defaults_data()
{
    QTest::addColumn<int>("retries");
    QTest::addColumn<int>("storedRetries");
    QTest::addColumn<int>("timeout");

    QTest::newRow("zero retries") << 0 << 1 << 0;
    QTest::newRow("negative retries") << -3 << 1 << -5;
    QTest::newRow("four retries") << 4 << 4 << 1500;
}

void TestEngine::defaults()
{
    QFETCH(int, retries);
    QFETCH(int, storedRetries);
    QFETCH(int, timeout);

    ScriptedLink link;
    Engine engine(&link);
    engine.setDefaultRetries(retries);
    engine.setDefaultTimeout(timeout);
    QCOMPARE(engine.defaultRetries(), storedRetries);
    // The time-out is stored as given.
    QCOMPARE(engine.defaultTimeout(), timeout);
}

void TestEngine::ensureOpen()
{
    // Already open: no open call, wasOpen set, the inter-byte value kept.
    {
        ScriptedLink link;
        Engine engine(&link);
        link.open();
        link.clearLog();
        engine.interByteTimeout = 7;
        QCOMPARE(engine.ensureOpen(), nullptr);
        QVERIFY(engine.wasOpen);
        QCOMPARE(engine.interByteTimeout, 7);
        QCOMPARE(link.count("open"), 0);
    }
    // Closed and opens: wasOpen clear, the inter-byte value recomputed.
    {
        ScriptedLink link;
        Engine engine(&link);
        engine.wasOpen = true;
        QCOMPARE(engine.ensureOpen(), nullptr);
        QVERIFY(!engine.wasOpen);
        QVERIFY(link.isOpen());
        QCOMPARE(engine.interByteTimeout, 100);
    }
    // Closed and does not open.
    {
        ScriptedLink link;
        link.failOpens(1);
        Engine engine(&link);
        ErrorPtr e(engine.ensureOpen());
        QVERIFY(e);
        QCOMPARE(e->type(), int(Error::TypeConnection));
        QCOMPARE(e->code, int(ConnectionError::CouldNotOpen));
        QCOMPARE(e->message, QString("Could not open port"));
        QVERIFY(!engine.wasOpen);
        QVERIFY(!link.isOpen());
        QCOMPARE(engine.interByteTimeout, 50);
        // The next try opens it.
        QCOMPARE(engine.ensureOpen(), nullptr);
        QVERIFY(link.isOpen());
    }
}

void TestEngine::closeIfWasOpen_data()
{
    QTest::addColumn<bool>("openBefore");
    QTest::addColumn<bool>("openAfter");

    QTest::newRow("link found open is closed") << true << false;
    QTest::newRow("link opened by the exchange stays open") << false << true;
}

void TestEngine::closeIfWasOpen()
{
    QFETCH(bool, openBefore);
    QFETCH(bool, openAfter);

    ScriptedLink link;
    Engine engine(&link);
    if (openBefore)
        link.open();
    QCOMPARE(engine.ensureOpen(), nullptr);
    engine.closeIfWasOpen();
    QCOMPARE(link.isOpen(), openAfter);
    QVERIFY(!engine.wasOpen);
}

void TestEngine::sendClearsThenWrites()
{
    ScriptedLink link;
    link.setInstant(true);
    Engine engine(&link);
    link.open();
    link.inject("stale");
    for (int i = 0; i < 12; ++i)
        engine.tx[i] = char(0xA0 + i);
    link.clearLog();

    QVERIFY(engine.send(8));
    QCOMPARE(link.log(), (QStringList{"clear", "write a0a1a2a3a4a5a6a7"}));
    QCOMPARE(link.pendingBytes(), 0);

    link.failWrites(1);
    QVERIFY(!engine.send(8));
}

void TestEngine::readIntoStaysInsideRx_data()
{
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("maxLen");
    QTest::addColumn<int>("asked"); // what the link is asked for; 0: not called

    QTest::newRow("room for all") << 0 << 100 << 100;
    QTest::newRow("cut at the end of rx") << 1000 << 100 << 24;
    QTest::newRow("more than rx holds") << 0 << 2000 << 1024;
    QTest::newRow("last byte") << 1023 << 8 << 1;
    QTest::newRow("rx full") << 1024 << 10 << 0;
    QTest::newRow("nothing asked") << 5 << 0 << 0;
    QTest::newRow("negative limit") << 5 << -3 << 0;
}

void TestEngine::readIntoStaysInsideRx()
{
    QFETCH(int, offset);
    QFETCH(int, maxLen);
    QFETCH(int, asked);

    ScriptedLink link;
    link.setInstant(true);
    Engine engine(&link);
    link.open();
    link.inject(QByteArray(2000, 'x'));
    const int n = engine.readInto(offset, maxLen);
    QCOMPARE(n, asked);
    QCOMPARE(link.readCalls(), asked ? 1 : 0);
    if (asked)
        QCOMPARE(link.lastReadLimit(), asked);
}

void TestEngine::remainingNeverNegative()
{
    ScriptedLink link;
    Engine engine(&link);
    // A wait far longer than any stall of a busy machine between the two calls.
    engine.startWait(60000);
    const int left = engine.remaining();
    QVERIFY2(left > 0 && left <= 60000, qPrintable(QString::number(left)));
    engine.startWait(30);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    QCOMPARE(engine.remaining(), 0);

    engine.startWait(0);
    QCOMPARE(engine.remaining(), 0);
}

void TestEngine::sleepWaits()
{
    QElapsedTimer t;
    t.start();
    SerialProtocol::sleep(100);
    const qint64 ms = t.elapsed();
    QVERIFY2(ms >= 99 && ms < 5000, qPrintable(QString::number(ms)));
}

void TestEngine::byteHelpers()
{
    const char src[] = {1, 2, 3, 4, 5, 6};
    char dst[6] = {};

    QCOMPARE(int(SerialProtocol::copyBytes(src, dst, 4) - src), 4);
    QCOMPARE(QByteArray(dst, 6), QByteArray::fromHex("010203040000"));

    std::fill(dst, dst + 6, 0);
    QCOMPARE(int(SerialProtocol::putBytes(src, dst, 3) - dst), 3);
    QCOMPARE(QByteArray(dst, 6), QByteArray::fromHex("010203000000"));

    std::fill(dst, dst + 6, 0);
    QCOMPARE(int(SerialProtocol::swapBytes(src, dst, 2) - src), 4);
    QCOMPARE(QByteArray(dst, 6), QByteArray::fromHex("020104030000"));

    QCOMPARE(int(SerialProtocol::copyBytes(src, dst, 0) - src), 0);
}

void TestEngine::interByteTimeout_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("expected");

    QTest::newRow("4800") << 4800 << 583;
    QTest::newRow("9600") << 9600 << 291;
    QTest::newRow("19200") << 19200 << 145;
    QTest::newRow("38400") << 38400 << 72;
    QTest::newRow("57600") << 57600 << 50;
    QTest::newRow("115200") << 115200 << 50;
    // No rate at all: what the slowest offered rate needs, no division by 0.
    QTest::newRow("0") << 0 << 583;
    QTest::newRow("negative") << -9600 << 583;
}

void TestEngine::interByteTimeout()
{
    QFETCH(int, baud);
    QFETCH(int, expected);

    // The serial link is only configured here, never opened.
    SerialPortConnection serial("ttyOmnipanNone");
    SerialSettings settings{baud, 0, 1, 8};
    serial.configure(&settings);
    Engine engine(&serial);
    engine.updateInterByteTimeout();
    QCOMPARE(engine.interByteTimeout, expected);

    // A network link gets 100 ms whatever a baud rate says.
    ScriptedLink network(true);
    Engine onNetwork(&network);
    onNetwork.updateInterByteTimeout();
    QCOMPARE(onNetwork.interByteTimeout, 100);
}

// Every outcome of an attempt, through the request functions: the error object,
// the exchanges and pauses (the trace), and the caller's buffer.
void TestEngine::requestOutcomes_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<int>("openFaults");
    QTest::addColumn<int>("writeFaults");
    QTest::addColumn<QList<QByteArray>>("replies"); // one per exchange; empty: silence
    QTest::addColumn<int>("retries");
    QTest::addColumn<int>("type"); // -1: success
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("trace");
    QTest::addColumn<QByteArray>("data"); // what the caller's buffer must hold

    const QByteArray good = rtu("010304 12345678");
    const QByteArray good2 = rtu("010304 ABCDEF01");
    const QByteArray echo = rtu("011000100001");
    const int conn = Error::TypeConnection, proto = Error::TypeProtocol, modbus = Error::TypeModbus;
    const QString two = "open, clear, write, sleep 100, clear, write";
    using L = QList<QByteArray>;

    // read holding registers: no pause after the last attempt
    QTest::newRow("read: success") << "read" << 0 << 0 << L{good} << 2 << -1 << 0 << "open, clear, write"
                                   << QByteArray::fromHex("12345678");
    QTest::newRow("read: open fails") << "read" << -1 << 0 << L{} << 2 << conn << 0 << "open failed" << QByteArray();
    QTest::newRow("read: write fails") << "read" << 0 << -1 << L{} << 2 << conn << 1
                                       << "open, clear, write failed, sleep 100, clear, write failed, close"
                                       << QByteArray();
    QTest::newRow("read: silence") << "read" << 0 << 0 << L{} << 2 << proto << 0 << two << QByteArray();
    QTest::newRow("read: bad crc") << "read" << 0 << 0 << L{withBadCrc(good), withBadCrc(good)} << 2 << proto << 1
                                   << two << QByteArray();
    QTest::newRow("read: exception 2") << "read" << 0 << 0 << L{rtu("018302"), rtu("018302")} << 2 << modbus << 2 << two
                                       << QByteArray();
    QTest::newRow("read: exception code 0")
        << "read" << 0 << 0 << L{rtu("018300"), rtu("018300")} << 2 << proto << 2 << two << QByteArray();
    // A frame that does not begin with the request's unit and function code
    // is no reply to it: dropped, and the attempt waits on for the reply.
    QTest::newRow("read: another unit's frame") << "read" << 0 << 0 << L{rtu("020304 12345678"), rtu("020304 12345678")}
                                                << 2 << proto << 0 << two << QByteArray();
    QTest::newRow("read: another function's frame")
        << "read" << 0 << 0 << L{rtu("010404 12345678"), rtu("010404 12345678")} << 2 << proto << 0 << two
        << QByteArray();
    QTest::newRow("read: wrong byte count") << "read" << 0 << 0 << L{rtu("010305 12345678"), rtu("010305 12345678")}
                                            << 2 << proto << 2 << two << QByteArray();
    QTest::newRow("read: short reply") << "read" << 0 << 0 << L{rtu("010302 1234"), rtu("010302 1234")} << 2 << proto
                                       << 0 << two << QByteArray();
    QTest::newRow("read: second attempt succeeds")
        << "read" << 0 << 0 << L{withBadCrc(good), good2} << 2 << -1 << 0 << two << QByteArray::fromHex("ABCDEF01");
    QTest::newRow("read: exception, then success")
        << "read" << 0 << 0 << L{rtu("018306"), good2} << 2 << -1 << 0 << two << QByteArray::fromHex("ABCDEF01");
    QTest::newRow("read: one attempt") << "read" << 0 << 0 << L{} << 1 << proto << 0 << "open, clear, write"
                                       << QByteArray();
    QTest::newRow("read: default attempts")
        << "read" << 0 << 0 << L{} << 0 << proto << 0 << two + ", sleep 100, clear, write" << QByteArray();
    QTest::newRow("read: open fails once, no retry")
        << "read" << 1 << 0 << L{good} << 3 << conn << 0 << "open failed" << QByteArray();

    // write multiple registers: a pause after unlocking whenever it fails
    QTest::newRow("write: echo") << "write" << 0 << 0 << L{echo} << 2 << -1 << 0 << "open, clear, write"
                                 << QByteArray();
    QTest::newRow("write: open fails") << "write" << -1 << 0 << L{} << 2 << conn << 0 << "open failed, sleep 100"
                                       << QByteArray();
    QTest::newRow("write: write fails") << "write" << 0 << -1 << L{} << 2 << conn << 1
                                        << "open, clear, write failed, sleep 100, clear, write failed, close, sleep 100"
                                        << QByteArray();
    QTest::newRow("write: silence") << "write" << 0 << 0 << L{} << 2 << proto << 0 << two + ", sleep 100"
                                    << QByteArray();
    QTest::newRow("write: wrong address echo") << "write" << 0 << 0 << L{rtu("011000110001"), rtu("011000110001")} << 2
                                               << proto << 2 << two + ", sleep 100" << QByteArray();
    QTest::newRow("write: wrong count echo") << "write" << 0 << 0 << L{rtu("011000100002"), rtu("011000100002")} << 2
                                             << proto << 2 << two + ", sleep 100" << QByteArray();
    QTest::newRow("write: another unit's frame") << "write" << 0 << 0 << L{rtu("021000100001"), rtu("021000100001")}
                                                 << 2 << proto << 0 << two + ", sleep 100" << QByteArray();
    QTest::newRow("write: exception 2") << "write" << 0 << 0 << L{rtu("019002"), rtu("019002")} << 2 << modbus << 2
                                        << two + ", sleep 100" << QByteArray();
    QTest::newRow("write: second attempt succeeds")
        << "write" << 0 << 0 << L{withBadCrc(echo), echo} << 2 << -1 << 0 << two << QByteArray();

    // read input registers and report server id: pause after an error too
    QTest::newRow("input: success") << "input" << 0 << 0 << L{rtu("010404 12345678")} << 2 << -1 << 0
                                    << "open, clear, write" << QByteArray::fromHex("12345678");
    QTest::newRow("input: holding reply refused")
        << "input" << 0 << 0 << L{good, good} << 2 << proto << 0 << two + ", sleep 100" << QByteArray();
    QTest::newRow("input: open fails") << "input" << -1 << 0 << L{} << 2 << conn << 0 << "open failed, sleep 100"
                                       << QByteArray();
    QTest::newRow("report: success") << "report" << 0 << 0 << L{rtu("011103 414243")} << 2 << -1 << 0
                                     << "open, clear, write" << QByteArray("ABC");
    QTest::newRow("report: silence") << "report" << 0 << 0 << L{} << 2 << proto << 0 << two + ", sleep 100"
                                     << QByteArray();
}

void TestEngine::requestOutcomes()
{
    QFETCH(QString, request);
    QFETCH(int, openFaults);
    QFETCH(int, writeFaults);
    QFETCH(QList<QByteArray>, replies);
    QFETCH(int, retries);
    QFETCH(int, type);
    QFETCH(int, code);
    QFETCH(QString, trace);
    QFETCH(QByteArray, data);

    ScriptedLink link;
    link.setInstant(true);
    link.failOpens(openFaults);
    link.failWrites(writeFaults);
    for (const QByteArray& r : replies)
        link.queueReply(r);
    PauseRecorder pauses(&link);
    TimedRtu rtuProtocol(&link, 20);
    link.clearLog();

    // The buffer is larger than any reply's data, so a stray byte shows.
    QByteArray buffer(64, char(0xEE));
    int outCount = -1;
    const char words[] = {0x12, 0x34};
    ErrorPtr e;
    if (request == "read")
        e.reset(rtuProtocol.readHoldingRegisters(1, 0x0000, 2, buffer.data(), 20, retries, true));
    else if (request == "write")
        e.reset(rtuProtocol.writeMultipleRegisters(1, 0x0010, 1, words, 20, retries, true));
    else if (request == "input")
        e.reset(rtuProtocol.readInputRegisters(1, 0x0000, 2, buffer.data(), 20, retries, true));
    else
        e.reset(rtuProtocol.reportServerId(1, buffer.data(), &outCount, 20, retries, true));

    if (type < 0) {
        QVERIFY2(!e, e ? qPrintable(e->message) : "");
    } else {
        QVERIFY(e);
        QCOMPARE(e->type(), type);
        QCOMPARE(e->code, code);
    }
    QCOMPARE(::trace(link), trace);
    // Every attempt sends the same freshly built frame.
    const QList<QByteArray> sent = link.writes();
    for (const QByteArray& frame : sent)
        QCOMPARE(frame, sent.first());

    QByteArray expected(64, char(0xEE));
    expected.replace(0, data.size(), data);
    QCOMPARE(buffer.toHex(), expected.toHex());
    if (request == "report" && type < 0)
        QCOMPARE(outCount, data.size());
    QVERIFY(!rtuProtocol.mutex->isLocked());
}

// The pauses are real waits: a silent device with two attempts costs two
// response time-outs and a pause, and a write one pause more.
void TestEngine::pausesTakeRealTime()
{
    ScriptedLink link;
    ModbusRtu protocol(&link);
    char buf[4];
    const char words[] = {0, 1};

    QElapsedTimer t;
    t.start();
    ErrorPtr e(protocol.readHoldingRegisters(1, 0, 2, buf, 50, 2, true));
    qint64 ms = t.elapsed();
    QVERIFY(e);
    QCOMPARE(e->code, int(ProtocolError::Timeout));
    QVERIFY2(ms >= 2 * 50 + 100 - 2 && ms < 10000, qPrintable(QString::number(ms)));

    t.start();
    e.reset(protocol.writeMultipleRegisters(1, 0, 1, words, 50, 2, true));
    ms = t.elapsed();
    QVERIFY(e);
    QVERIFY2(ms >= 2 * 50 + 200 - 2 && ms < 10000, qPrintable(QString::number(ms)));
}

// The pauses between attempts hold the request mutex, so no other request
// slips in between; the pause after a failed request comes once it is
// released, so it holds up no other request.
void TestEngine::pausesAndTheMutex_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<bool>("openFails");
    QTest::addColumn<int>("retries");
    QTest::addColumn<QString>("pauses");

    QTest::newRow("read, silent") << "read" << false << 2 << "held";
    QTest::newRow("write, silent") << "write" << false << 2 << "held, free";
    QTest::newRow("write, open fails") << "write" << true << 2 << "free";
    QTest::newRow("input, silent, three attempts") << "input" << false << 3 << "held, held, free";
    QTest::newRow("report, silent, one attempt") << "report" << false << 1 << "free";
}

void TestEngine::pausesAndTheMutex()
{
    QFETCH(QString, request);
    QFETCH(bool, openFails);
    QFETCH(int, retries);
    QFETCH(QString, pauses);

    ScriptedLink link;
    link.setInstant(true);
    link.failOpens(openFails ? -1 : 0);
    TimedRtu protocol(&link, 20);
    watchedMutex = protocol.mutex;
    mutexAtPauses.clear();
    struct SleepGuard
    {
        SleepGuard() { SerialProtocol::setSleepFunction(noteMutexAtPause); }
        ~SleepGuard() { SerialProtocol::setSleepFunction(nullptr); }
    } guard;

    char buf[256]; // report server id may fill 255 bytes
    int outCount = 0;
    const char words[] = {0x12, 0x34};
    ErrorPtr e;
    if (request == "read")
        e.reset(protocol.readHoldingRegisters(1, 0, 2, buf, 20, retries, true));
    else if (request == "write")
        e.reset(protocol.writeMultipleRegisters(1, 0x0010, 1, words, 20, retries, true));
    else if (request == "input")
        e.reset(protocol.readInputRegisters(1, 0, 2, buf, 20, retries, true));
    else
        e.reset(protocol.reportServerId(1, buf, &outCount, 20, retries, true));
    QVERIFY(e);
    QCOMPARE(mutexAtPauses.join(", "), pauses);
}

// A time-out and an attempt count of 0 or less take the object's defaults.
void TestEngine::defaultsOfRequest()
{
    ScriptedLink link;
    link.setInstant(true);
    PauseRecorder pauses(&link);
    ModbusRtu protocol(&link);
    QCOMPARE(protocol.defaultTimeout(), 1000);
    QCOMPARE(protocol.defaultRetries(), 3);
    protocol.setDefaultTimeout(30);
    protocol.setDefaultRetries(2);

    char buf[4];
    QElapsedTimer t;
    t.start();
    ErrorPtr e(protocol.readHoldingRegisters(1, 0, 2, buf, -1, -1, false));
    QVERIFY(e);
    QCOMPARE(protocol.timeout, 30);
    QCOMPARE(link.countPrefix("write"), 2);
    QVERIFY(t.elapsed() >= 2 * 30 - 2);
}

// More registers than the one-byte byte count can describe would overrun tx:
// nothing is sent, the request reports that it cannot be written.
void TestEngine::writeOfTooManyRegisters()
{
    ScriptedLink link;
    link.setInstant(true);
    PauseRecorder pauses(&link);
    ModbusRtu protocol(&link);
    link.clearLog();
    const QByteArray data(2 * 600, 'x');

    ErrorPtr e(protocol.writeMultipleRegisters(1, 0, 600, data.constData(), 20, 2, true));
    QVERIFY(e);
    QCOMPARE(e->type(), int(Error::TypeConnection));
    QCOMPARE(e->code, int(ConnectionError::PortError));
    QCOMPARE(trace(link), QString("sleep 100"));

    // 127 registers is the largest that goes out.
    link.queueReply(rtu("0110000A007F"));
    e.reset(protocol.writeMultipleRegisters(1, 10, 127, data.constData(), 20, 1, true));
    QVERIFY(!e);
    QCOMPARE(link.writes().last().size(), 9 + 254);
    QCOMPARE(uint8_t(link.writes().last()[6]), uint8_t(254));
}

// How long one attempt may last: the response time-out, twice the reply's time
// on the wire and the inter-byte time-out on the serial line; the response
// time-out and a fixed allowance on a network link.
void TestEngine::attemptLimit_data()
{
    QTest::addColumn<bool>("network");
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("limit");

    // 213 bytes of 11 bits at 9600 baud: 244.1 ms, rounded up to 245.
    QTest::newRow("9600 baud, 104 registers") << false << 9600 << 300 << 213 << 300 + 2 * 245 + 291;
    // 213 * 11 / 115.2 = 20.3 ms, rounded up to 21.
    QTest::newRow("115200 baud, 104 registers") << false << 115200 << 300 << 213 << 300 + 2 * 21 + 50;
    // 8 bytes at 4800 baud: 18.3 ms, rounded up to 19.
    QTest::newRow("4800 baud, write echo") << false << 4800 << 550 << 8 << 550 + 2 * 19 + 583;
    // A length not known yet counts as the longest reply, 260 bytes.
    QTest::newRow("9600 baud, unknown length") << false << 9600 << 300 << 0x7FFF << 300 + 2 * 298 + 291;
    // No rate at all: the slowest rate offered, 4800.
    QTest::newRow("no baud rate") << false << 0 << 300 << 213 << 300 + 2 * 489 + 583;
    QTest::newRow("network") << true << 0 << 300 << 217 << 300 + SerialProtocol::kNetworkAllowanceMs;
    QTest::newRow("network, unknown length") << true << 0 << 50 << 0x7FFF << 50 + SerialProtocol::kNetworkAllowanceMs;
}

void TestEngine::attemptLimit()
{
    QFETCH(bool, network);
    QFETCH(int, baud);
    QFETCH(int, timeout);
    QFETCH(int, expected);
    QFETCH(int, limit);

    ScriptedLink ipLink;
    SerialPortConnection serialLink(QStringLiteral("COM7"));
    serialLink.port->setBaudRate(baud);
    Engine engine(network ? static_cast<Connection*>(&ipLink) : &serialLink);
    engine.updateInterByteTimeout();
    engine.timeout = timeout;
    QCOMPARE(engine.attemptLimitMs(expected), limit);

    engine.startAttempt(expected);
    QVERIFY(engine.attemptLeft() <= limit && engine.attemptLeft() >= limit - 1000);
}

// Between the chunks of a reply on the serial line the receive loop lets half
// the missing bytes' wire time pass (10 bits a byte), at most 10 ms; never on a
// network link.
void TestEngine::readNap_data()
{
    QTest::addColumn<bool>("network");
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("missing");
    QTest::addColumn<int>("nap");

    QTest::newRow("115200 baud, 200 bytes to come") << false << 115200 << 200 << 8; // 17.4 ms on the wire
    QTest::newRow("115200 baud, 20 bytes to come") << false << 115200 << 20 << 0;   // 1.7 ms
    QTest::newRow("9600 baud, 200 bytes to come") << false << 9600 << 200 << 10;    // 208 ms: at most 10
    QTest::newRow("9600 baud, 3 bytes to come") << false << 9600 << 3 << 1;         // 3.1 ms
    QTest::newRow("unknown length") << false << 9600 << 0x7FFF - 3 << 10;
    QTest::newRow("nothing to come") << false << 9600 << 0 << 0;
    QTest::newRow("network") << true << 0 << 200 << 0;
}

void TestEngine::readNap()
{
    QFETCH(bool, network);
    QFETCH(int, baud);
    QFETCH(int, missing);
    QFETCH(int, nap);

    ScriptedLink ipLink;
    SerialPortConnection serialLink(QStringLiteral("COM7"));
    serialLink.port->setBaudRate(baud);
    Engine engine(network ? static_cast<Connection*>(&ipLink) : &serialLink);
    QCOMPARE(engine.readNapMs(missing), nap);
}

// A reply that dribbles in just inside the inter-byte time-out no longer keeps
// one attempt going for its whole length: every attempt ends by its deadline
// with "Timeout", and the next one starts afresh.
void TestEngine::dribblingReplyEndsByDeadline_data()
{
    QTest::addColumn<bool>("network");
    QTest::addColumn<int>("interByte");
    QTest::addColumn<int>("gap");       // between single bytes, just inside the inter-byte time-out
    QTest::addColumn<int>("registers"); // the reply carries 2 x registers + 5 bytes
    QTest::addColumn<int>("attempts");

    QTest::newRow("network, 104 registers") << true << 100 << 70 << 104 << 2;
    // On the serial line one attempt: a second would first wait for the rest
    // of the dribble to stop (the quiet line).
    QTest::newRow("serial, 104 registers") << false << 120 << 90 << 104 << 1;
    QTest::newRow("serial, 10 registers") << false << 120 << 90 << 10 << 1;
}

void TestEngine::dribblingReplyEndsByDeadline()
{
    QFETCH(bool, network);
    QFETCH(int, interByte);
    QFETCH(int, gap);
    QFETCH(int, registers);
    QFETCH(int, attempts);

    // The network link carries the TCP framing (its inter-byte time-out is
    // 100 ms), the serial line RTU.
    ScriptedLink link(network);
    std::unique_ptr<Modbus> protocol;
    if (network)
        protocol.reset(new ModbusTcp(&link));
    else
        protocol.reset(new TimedRtu(&link, interByte));
    const QByteArray pdu = QByteArray::fromHex("0103") + char(2 * registers) + QByteArray(2 * registers, 'd');
    const int replyLength = network ? 6 + pdu.size() : pdu.size() + 2;
    // Every attempt gets the same dribble (over TCP with its own transaction
    // id); in all it would take far longer than the deadline.
    link.setResponder([&](const QByteArray& request) {
        const QByteArray reply = network ? request.left(4) + QByteArray::fromHex("00") + char(pdu.size()) + pdu
                                         : rtu(pdu.toHex().constData());
        return ScriptedLink::chunked(reply, 1, gap, gap);
    });
    const int timeout = 150;
    protocol->timeout = timeout;
    protocol->updateInterByteTimeout();
    QCOMPARE(protocol->interByteTimeout, interByte);
    const int limit = protocol->attemptLimitMs(replyLength);
    QVERIFY2(qint64(replyLength) * gap > 2 * limit, "the dribble must outlast the deadline");

    QByteArray buf(2 * registers, 0);
    QElapsedTimer t;
    t.start();
    ErrorPtr e(protocol->readHoldingRegisters(1, 0, uint16_t(registers), buf.data(), timeout, attempts, true));
    const qint64 ms = t.elapsed();
    QVERIFY(e);
    QCOMPARE(e->type(), int(Error::TypeProtocol));
    QCOMPARE(e->code, int(ProtocolError::Timeout));
    QCOMPARE(link.countPrefix("write"), attempts);
    // Each attempt ended by its deadline, with the pause between them.
    const qint64 lower = qint64(attempts) * limit + (attempts - 1) * 100;
    QVERIFY2(ms >= lower - 5 && ms < lower + 5000, qPrintable(QStringLiteral("%1 ms, limit %2").arg(ms).arg(limit)));
    QVERIFY(protocol->rxCount < replyLength);
}

void TestEngine::dribblingDeviceEndsByDeadline_data()
{
    QTest::addColumn<QString>("transport");
    QTest::addColumn<QString>("chunks"); // devsim's chunk fault: bytes per piece and the gap

    // One byte at a time, each just inside the inter-byte time-out: 100 ms on
    // the IP links, 291 ms on the serial line at 9600 baud.
    QTest::newRow("tcp") << "tcp"
                         << "chunk:1:85";
    QTest::newRow("udp, a datagram a byte") << "udp"
                                            << "chunk:1:85";
    QTest::newRow("rtu at 9600 baud") << "rtu"
                                      << "chunk:1:200";
}

// The same against the simulated device's own dribble, over the real links.
void TestEngine::dribblingDeviceEndsByDeadline()
{
    QFETCH(QString, transport);
    QFETCH(QString, chunks);

    DevsimProcess device;
    QStringList args{"--fault", chunks};
    if (transport == "rtu")
        args << "--pty";
    else
        args << "--" + transport << "127.0.0.1:0";
    QVERIFY2(device.start(args), qPrintable(device.errorString()));

    std::unique_ptr<Connection> link;
    std::unique_ptr<Modbus> protocol;
    if (transport == "rtu") {
        auto* serial = new SerialPortConnection(device.ptyName());
        const SerialSettings settings{9600, 0, 1, 8};
        serial->configure(&settings);
        link.reset(serial);
        protocol.reset(new ModbusRtu(link.get()));
    } else {
        const quint16 port = transport == "tcp" ? device.tcpPort() : device.udpPort();
        if (transport == "tcp")
            link.reset(new TcpIpConnection(QStringLiteral("127.0.0.1"), port));
        else
            link.reset(new UdpIpConnection(QStringLiteral("127.0.0.1"), port));
        protocol.reset(new ModbusTcp(link.get()));
    }

    QByteArray buf(208, 0);
    QElapsedTimer t;
    t.start();
    ErrorPtr e(protocol->readHoldingRegisters(1, 0xE800, 104, buf.data(), 150, 1, true));
    const qint64 ms = t.elapsed();
    QVERIFY(e);
    QCOMPARE(e->type(), int(Error::TypeProtocol));
    QCOMPARE(e->code, int(ProtocolError::Timeout));
    const int limit = protocol->attemptLimitMs(transport == "rtu" ? 213 : 217);
    // The attempt got well into the dribble, and ended by its deadline;
    // without the deadline it would take 18 s and more. A gap that a busy
    // machine stretches past the inter-byte time-out ends it sooner over the
    // IP links, with what had come in rx; on the serial line the bytes before
    // such a gap are dropped, and the attempt ends at once only when its
    // response deadline has passed.
    if (transport != "rtu")
        QVERIFY2(protocol->rxCount > 3, qPrintable(QString::number(protocol->rxCount)));
    else
        QVERIFY2(ms >= 150 - 5, qPrintable(QString::number(ms)));
    QVERIFY2(ms <= limit + 1500, qPrintable(QStringLiteral("%1 ms, limit %2").arg(ms).arg(limit)));
    protocol->close();
}

// After a failed exchange on the serial line, the next request goes out only
// once the line has been quiet for the response time-out; a late reply that
// comes meanwhile is dropped instead of being taken for the next answer. A
// good exchange, an exception reply and a network link keep their timing.
void TestEngine::quietLineAfterFailure_data()
{
    QTest::addColumn<bool>("network");
    QTest::addColumn<QByteArray>("firstReply");
    QTest::addColumn<int>("firstDelay"); // ms after the first request
    QTest::addColumn<int>("firstType");  // -1: success
    QTest::addColumn<bool>("quiet");
    QTest::addColumn<int>("failsAt"); // ms after the first request, at the earliest; -1: no failure

    // A whole reply that came damaged or not as asked fails when it has come;
    // without a whole reply an attempt waits to its response deadline. The
    // late reply has the length of a good one: only its timing tells it
    // from the second request's answer, which comes 150 ms after that request.
    const QByteArray other = rtu("010304 DEADBEEF");
    const int proto = Error::TypeProtocol;
    QTest::newRow("late reply") << false << other << 350 << proto << true << 300;
    QTest::newRow("bad checksum") << false << withBadCrc(other) << 0 << proto << true << 0;
    QTest::newRow("wrong byte count") << false << rtu("010305 DEADBEEF") << 0 << proto << true << 0;
    // Not a reply to this request at all: dropped, and the attempt waits to
    // its response time-out.
    QTest::newRow("another unit's frame") << false << rtu("020304 DEADBEEF") << 0 << proto << true << 300;
    // Half a reply, then nothing: dropped after the inter-byte time-out, and
    // the attempt waits to its response time-out.
    QTest::newRow("half a reply") << false << other.left(4) << 0 << proto << true << 300;
    QTest::newRow("good reply") << false << other << 0 << -1 << false << -1;
    QTest::newRow("exception reply") << false << rtu("018302") << 0 << int(Error::TypeModbus) << false << -1;
    QTest::newRow("network, late reply") << true << other << 350 << proto << false << 300;
}

void TestEngine::quietLineAfterFailure()
{
    QFETCH(bool, network);
    QFETCH(QByteArray, firstReply);
    QFETCH(int, firstDelay);
    QFETCH(int, firstType);
    QFETCH(bool, quiet);
    QFETCH(int, failsAt);

    const int timeout = 300;
    ScriptedLink link(network);
    TimedRtu protocol(&link, 50);
    link.queueReply(ScriptedLink::reply(firstReply, firstDelay));
    link.queueReply(ScriptedLink::reply(rtu("010304 12345678"), 150));

    QByteArray buf(4, char(0xEE));
    ErrorPtr e(protocol.readHoldingRegisters(1, 0, 2, buf.data(), timeout, 1, true));
    if (firstType < 0) {
        QVERIFY(!e);
    } else {
        QVERIFY(e);
        QCOMPARE(e->type(), firstType);
    }
    QCOMPARE(protocol.lineSuspect(), quiet);
    link.note("first done");

    buf.fill(char(0xEE));
    e.reset(protocol.readHoldingRegisters(1, 0, 2, buf.data(), timeout, 1, true));
    if (network) {
        // No transaction id in these RTU frames: over a network link the
        // framing with its ids is what catches the late reply, not a wait.
        QVERIFY(!e || e->type() == Error::TypeProtocol);
    } else {
        QVERIFY2(!e, e ? qPrintable(e->message) : "");
        // The second request's own reply, never the late one.
        QCOMPARE(buf.toHex(), QByteArray("12345678"));
    }
    QVERIFY(!protocol.lineSuspect());

    qint64 firstDone = -1, firstWrite = -1, secondWrite = -1;
    for (const ScriptedLink::Event& ev : link.events()) {
        if (ev.text == "first done")
            firstDone = ev.ms;
        else if (ev.text.startsWith("write ") && firstWrite < 0)
            firstWrite = ev.ms;
        else if (ev.text.startsWith("write "))
            secondWrite = ev.ms;
    }
    QVERIFY(firstDone >= 0 && secondWrite >= firstDone);
    if (failsAt >= 0)
        QVERIFY2(firstDone >= firstWrite + failsAt - 5,
                 qPrintable(QStringLiteral("failed %1 ms after the request").arg(firstDone - firstWrite)));
    if (quiet) {
        // Quiet for the response time-out from the failure on, and from the
        // late reply's arrival when that is later.
        const qint64 quietFrom = qMax(firstDone, firstWrite + firstDelay);
        QVERIFY2(secondWrite >= quietFrom + timeout - 5,
                 qPrintable(QStringLiteral("second request at %1, quiet from %2").arg(secondWrite).arg(quietFrom)));
        QVERIFY2(secondWrite < quietFrom + timeout + 5000, qPrintable(QString::number(secondWrite)));
    } else {
        QVERIFY2(secondWrite - firstDone < timeout - 50, qPrintable(QString::number(secondWrite - firstDone)));
    }
}

// Bytes that keep coming after a failure put the next request off until they
// have stopped for the response time-out, as long as that is within the
// quiet-line limit (response plus inter-byte time-out) from the failure.
void TestEngine::quietLineRestartsWithEveryByte()
{
    const int timeout = 200;
    ScriptedLink link(false);
    // The limit: 200 + 300 ms after the failure.
    TimedRtu protocol(&link, 300);
    // A damaged reply at once, then a stray byte every 30 ms for 240 ms.
    ScriptedLink::Reply damaged = ScriptedLink::reply(withBadCrc(rtu("010304 12345678")));
    for (int i = 1; i <= 8; ++i)
        damaged += ScriptedLink::reply("n", 30);
    link.queueReply(damaged);
    link.queueReply(rtu("010304 12345678"));

    QByteArray buf(4, 0);
    QElapsedTimer t;
    t.start();
    ErrorPtr e(protocol.readHoldingRegisters(1, 0, 2, buf.data(), timeout, 1, true));
    QVERIFY(e);
    QCOMPARE(e->code, int(ProtocolError::InvalidChecksum));
    e.reset(protocol.readHoldingRegisters(1, 0, 2, buf.data(), timeout, 1, true));
    QVERIFY2(!e, e ? qPrintable(e->message) : "");
    // The last stray byte comes about 240 ms after the first request; quiet
    // for 200 ms after that, within the limit.
    QVERIFY2(t.elapsed() >= 240 + timeout - 10, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(buf.toHex(), QByteArray("12345678"));
}

// Line noise that goes on for good: see noisyLineNeverHoldsRequestsBack.
void TestEngine::noisyLineNeverHoldsRequestsBack_data()
{
    QTest::addColumn<int>("noiseEvery"); // ms between stray bytes
    QTest::addColumn<bool>("spoilt");    // every reply comes damaged, not only the first
    QTest::addColumn<int>("attempts");   // of the request after the failure

    // The device answers within 2 ms; its first reply comes with a bad
    // checksum. The stray bytes come more often than the response time-out
    // (300 ms), the last row just so.
    QTest::newRow("a stray byte every 10 ms") << 10 << false << 1;
    QTest::newRow("every 50 ms") << 50 << false << 1;
    QTest::newRow("every 100 ms") << 100 << false << 2;
    QTest::newRow("every 290 ms") << 290 << false << 1;
    // Every reply damaged: every attempt waits for the line first.
    QTest::newRow("every 10 ms, every reply spoilt") << 10 << true << 2;
    QTest::newRow("every 10 ms, every reply spoilt, 3 attempts") << 10 << true << 3;
}

// A serial line that is never quiet for a response time-out (noise on a long
// run, a device that chatters, another master's traffic) does not hold the
// requests back for good: after a failure each attempt goes out at the latest
// the quiet-line limit after its wait began, and a request ends, with its
// reply or its error, by the bound the engine states. Here every failure is a
// damaged reply that came at once; the late-reply tests below cover attempts
// that got no whole reply. All on the engine's own clock, with no real
// waiting.
void TestEngine::noisyLineNeverHoldsRequestsBack()
{
    QFETCH(int, noiseEvery);
    QFETCH(bool, spoilt);
    QFETCH(int, attempts);

    FakeTime time;
    const QByteArray reply = rtu("010304 12345678");
    int replies = 0;
    NoisyLine line(NoisyLine::noise(1, noiseEvery), NoisyLine::after(2, [&](const QByteArray&) {
                       return ++replies == 1 || spoilt ? withBadCrc(reply) : reply;
                   }));
    TimedRtu protocol(&line, 50);
    const int timeout = 300;

    QByteArray buf(4, char(0xEE));
    ErrorPtr e(protocol.readHoldingRegisters(1, 0, 2, buf.data(), timeout, 1, true));
    QVERIFY(e);
    QCOMPARE(e->code, int(ProtocolError::InvalidChecksum));
    QVERIFY(protocol.lineSuspect());
    const int quietLimit = protocol.quietLineLimitMs();
    QCOMPARE(quietLimit, timeout + 50);
    // The damaged reply came at once, long before the response time-out.
    QVERIFY(fakeNow < line.writeTimes.last() + timeout);

    const qint64 start = fakeNow;
    fakePauses.clear();
    line.writeTimes.clear();
    e.reset(protocol.readHoldingRegisters(1, 0, 2, buf.data(), timeout, attempts, true));
    const qint64 end = fakeNow;

    if (!spoilt) {
        QVERIFY2(!e, e ? qPrintable(e->message) : "");
        QCOMPARE(buf.toHex(), QByteArray("12345678"));
    } else {
        QVERIFY(e);
        QCOMPARE(e->code, int(ProtocolError::InvalidChecksum));
        QCOMPARE(line.writeTimes.size(), attempts);
        QCOMPARE(buf.toHex(), QByteArray("eeeeeeee"));
    }
    // Each attempt waited for the line from when its wait began: the
    // request's start, or the end of the pause after the attempt before. The
    // line never fell quiet, so each wait ran to its limit, and no further.
    QCOMPARE(fakePauses.size(), line.writeTimes.size() - 1);
    for (int k = 0; k < line.writeTimes.size(); ++k) {
        const qint64 began = k == 0 ? start : fakePauses[k - 1] + Modbus::PauseMs;
        const qint64 waited = line.writeTimes[k] - began;
        QVERIFY2(waited >= quietLimit && waited <= quietLimit + NoisyLine::kReadWaitMs,
                 qPrintable(QStringLiteral("attempt %1 waited %2 ms").arg(k + 1).arg(waited)));
    }
    const qint64 bound = requestBound(protocol, attempts, reply.size(), false);
    QVERIFY2(end - start <= bound, qPrintable(QStringLiteral("%1 ms, bound %2").arg(end - start).arg(bound)));
}

void TestEngine::lateReplyOnNoisyLine_data()
{
    QTest::addColumn<int>("noiseEvery"); // ms between stray bytes; 0: one stray byte only
    QTest::addColumn<int>("noiseByte");
    QTest::addColumn<int>("replyDelay"); // ms from a request to its reply
    QTest::addColumn<int>("attempts");

    // The device answers 590 ms after each request, later than the 300 ms
    // response time-out; a stray byte comes 50 ms after the first request.
    // One that is the unit's address may begin the reply, until the
    // inter-byte time-out passes after it with nothing more.
    QTest::newRow("one unit address") << 0 << 0x01 << 590 << 1;
    QTest::newRow("one unit address, 2 attempts") << 0 << 0x01 << 590 << 2;
    QTest::newRow("a unit address every 100 ms") << 100 << 0x01 << 590 << 1;
    QTest::newRow("every 100 ms, 2 attempts") << 100 << 0x01 << 590 << 2;
    // One every 10 ms keeps an attempt going past its response deadline, to
    // its attempt's deadline.
    QTest::newRow("every 10 ms") << 10 << 0x01 << 590 << 2;
    // A byte that cannot begin the reply is dropped as it comes.
    QTest::newRow("a zero byte every 100 ms") << 100 << 0x00 << 590 << 2;
    // Just inside what the engine promises: a reply that starts less than
    // twice the response time-out after its request.
    QTest::newRow("one unit address, reply after 599 ms") << 0 << 0x01 << 599 << 1;
    QTest::newRow("every 100 ms, reply after 599 ms") << 100 << 0x01 << 599 << 2;
}

// A device slower than the response time-out on a noisy serial line: no
// attempt gives up before its response deadline whatever the stray bytes,
// and the wait for a quiet line that follows lasts until the late reply has
// come and been dropped. No request ever takes another's reply (every reply
// here has the length of every other, and carries its request's address as
// data), and each request ends by the bound the engine states.
void TestEngine::lateReplyOnNoisyLine()
{
    QFETCH(int, noiseEvery);
    QFETCH(int, noiseByte);
    QFETCH(int, replyDelay);
    QFETCH(int, attempts);

    FakeTime time;
    const int timeout = 300;
    const int interByte = 50;
    NoisyLine line(
        NoisyLine::noise(50, noiseEvery > 0 ? noiseEvery : 1000000, char(noiseByte), noiseEvery > 0 ? 60000 : 1),
        NoisyLine::after(replyDelay, ownReply));
    TimedRtu protocol(&line, interByte);

    const int requests = 4;
    for (int r = 1; r <= requests; ++r) {
        const qint64 start = fakeNow;
        const int writesBefore = line.writeTimes.size();
        QByteArray buf(4, char(0xEE));
        ErrorPtr e(protocol.readHoldingRegisters(1, uint16_t(r), 2, buf.data(), timeout, attempts, true));
        const QByteArray own = QByteArray::number(r, 16).rightJustified(4, '0');
        if (e) {
            QCOMPARE(e->type(), int(Error::TypeProtocol));
            QCOMPARE(buf.toHex(), QByteArray("eeeeeeee"));
        } else {
            QCOMPARE(buf.toHex(), own + own);
        }
        if (r > 1)
            QCOMPARE(protocol.quietLineLimitMs(), timeout + interByte);
        const qint64 bound = requestBound(protocol, attempts, 9, false);
        QVERIFY2(fakeNow - start <= bound,
                 qPrintable(QStringLiteral("request %1: %2 ms, bound %3").arg(r).arg(fakeNow - start).arg(bound)));
        QVERIFY(line.writeTimes.size() > writesBefore);
        if (r == 1) {
            // The first attempt ran to its response deadline at least.
            const qint64 firstFailure = attempts == 1 ? fakeNow.load() : fakePauses.value(0, -1);
            const qint64 due = line.writeTimes[0] + timeout;
            QVERIFY2(firstFailure >= due, qPrintable(QString::number(firstFailure)));
        }
    }
    // Every request went out only once the reply to the one before had come
    // (and the send dropped it, if the wait had not).
    for (int k = 1; k < line.writeTimes.size(); ++k)
        QVERIFY2(line.writeTimes[k] >= line.writeTimes[k - 1] + replyDelay,
                 qPrintable(QStringLiteral("request %1 at %2 ms, the reply before it due at %3 ms")
                                .arg(k + 1)
                                .arg(line.writeTimes[k])
                                .arg(line.writeTimes[k - 1] + replyDelay)));
}

void TestEngine::strayBytesOnTheLine_data()
{
    // What comes after the first write, and after every later one: arrivals
    // "ms:bytes" (ms after the write), the bytes in hex, R standing for the
    // request's reply, B for that reply with a bad checksum, H and T for its
    // first four bytes and the rest.
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("later");
    QTest::addColumn<int>("requests");
    QTest::addColumn<int>("attempts");         // per request
    QTest::addColumn<QString>("firstOutcome"); // "taken": the first attempt takes its reply (or exception);
                                               // "timeout": it ends in "Timeout"; "": not checked
    QTest::addColumn<int>("firstEndsAt");      // ms after the first write that the first request ends; -1: not checked
    QTest::addColumn<bool>("laterTaken");      // every later request takes its own reply in one attempt
    QTest::addColumn<int>("secondWriteAt");    // ms after the first write; -1: not checked
    QTest::addColumn<int>("replyBefore");      // every write after the first at least so many ms after the
                                               // previous one (its reply came first); -1: not checked

    // Stray bytes in front of a reply that comes 30 ms after its request: the
    // reply is taken in the same attempt, with one request on the line.
    QTest::newRow("0x00 before the reply") << "20:00 30:R" << QString() << 1 << 1 << "taken" << -1 << false << -1 << -1;
    QTest::newRow("0xFF before the reply") << "20:ff 30:R" << QString() << 1 << 1 << "taken" << -1 << false << -1 << -1;
    QTest::newRow("the unit's address, then not its function code")
        << "20:01 25:10 30:R" << QString() << 1 << 1 << "taken" << -1 << false << -1 << -1;
    QTest::newRow("the unit's address, then the reply")
        << "20:01 30:R" << QString() << 1 << 1 << "taken" << -1 << false << -1 << -1;
    QTest::newRow("two stray bytes 5 ms apart")
        << "20:ff 25:01 30:R" << QString() << 1 << 1 << "taken" << -1 << false << -1 << -1;
    QTest::newRow("stray bytes in the reply's chunk")
        << "30:0001ffR" << QString() << 1 << 1 << "taken" << -1 << false << -1 << -1;
    QTest::newRow("an exception reply behind a stray byte")
        << "20:00 30:018302c0f1" << QString() << 1 << 1 << "taken" << -1 << false << -1 << -1;
    // The response time-out counts to the reply's first byte, not to a
    // dropped one's.
    QTest::newRow("a stray byte, then the reply after the inter-byte time-out")
        << "20:00 150:R" << QString() << 1 << 1 << "taken" << -1 << false << -1 << -1;
    QTest::newRow("a stray byte before the response time-out, the reply after it")
        << "250:00 320:R" << QString() << 1 << 1 << "timeout" << 300 << false << -1 << -1;
    // What may begin the reply, followed by silence for the inter-byte
    // time-out, was not its start: dropped, and the reply still has until the
    // response deadline to begin.
    QTest::newRow("the unit's address, silence, then the reply")
        << "50:01 150:R" << QString() << 1 << 1 << "taken" << -1 << false << -1 << -1;
    QTest::newRow("the unit's address and function code, silence, then the reply")
        << "50:0103 200:R" << QString() << 1 << 1 << "taken" << -1 << false << -1 << -1;
    // The start of the exception form sets the length to an exception
    // reply's; once dropped, the reply behind it has its own length again.
    QTest::newRow("the exception form's start, silence, then the reply")
        << "50:0183 150:R" << QString() << 1 << 1 << "taken" << -1 << false << -1 << -1;
    // The whole fragment goes, not only its first byte: what is left would
    // begin the reply and spoil it.
    QTest::newRow("two reply starts, silence, then the reply")
        << "50:01030103 150:R" << QString() << 1 << 1 << "taken" << -1 << false << -1 << -1;
    // The unit's address, then a byte that shows it was none of the reply's:
    // the response time-out runs on from the send, not the inter-byte time-out
    // from the first stray byte.
    QTest::newRow("the unit's address, then not its function code, then the reply after a gap")
        << "50:01 60:10 150:R" << QString() << 1 << 1 << "taken" << -1 << false << -1 << -1;
    // A reply that stops halfway for longer than the inter-byte time-out:
    // "Timeout" at the response deadline, and its rest (each time here less
    // than twice the time-out after the request) is dropped before the next
    // request goes out.
    QTest::newRow("half a reply, its rest before the response deadline")
        << "30:H 200:T" << "30:R" << 2 << 1 << "timeout" << 300 << true << 600 << -1;
    QTest::newRow("half a reply, its rest after the response deadline")
        << "30:H 320:T" << "30:R" << 2 << 1 << "timeout" << 300 << true << 620 << -1;
    // The line never quiet for 300 ms after the failure: the next request
    // goes out at the quiet-line limit, 350 ms after its wait began.
    QTest::newRow("half a reply, its rest 590 ms after the request")
        << "30:H 590:T" << "30:R" << 2 << 1 << "timeout" << 300 << true << 650 << -1;
    // A fast device whose reply comes whole but damaged: it has answered, so
    // the next attempt goes out once the line has been quiet for the 300 ms
    // time-out from that failure (2 ms after the request): 302 ms.
    QTest::newRow("a whole damaged reply") << "2:B"
                                           << "2:R" << 1 << 2 << QString() << -1 << false << 302 << -1;
    // The unit's address 50 ms after the request, then silence: dropped, and
    // the attempt waits to its response deadline. The reply, 590 ms after the
    // request, is never taken for the next request's.
    QTest::newRow("the unit's address alone, then a late reply")
        << "50:01 590:R" << "590:R" << 2 << 1 << "timeout" << 300 << false << -1 << 590;
    // The same with more stray bytes before the response deadline, and the
    // reply at the last moment the engine's guarantee covers.
    QTest::newRow("stray bytes before the deadline, then a late reply")
        << "50:01 150:00 250:00 599:R" << "599:R" << 2 << 1 << "timeout" << 300 << false << -1 << 599;
}

// Stray bytes on the serial line (an RS-485 transceiver that turns the bus
// round, noise) on the engine's own clock, time-out 300 ms, inter-byte
// time-out 50 ms. Each request reads 2 registers at its own address, which
// the device sends back as the data, so a reply taken by another request
// shows. Every request ends by the bound the engine states.
void TestEngine::strayBytesOnTheLine()
{
    QFETCH(QString, first);
    QFETCH(QString, later);
    QFETCH(int, requests);
    QFETCH(int, attempts);
    QFETCH(QString, firstOutcome);
    QFETCH(int, firstEndsAt);
    QFETCH(bool, laterTaken);
    QFETCH(int, secondWriteAt);
    QFETCH(int, replyBefore);

    FakeTime time;
    const int timeout = 300;
    int writes = 0;
    NoisyLine line(NoisyLine::Noise{},
                   [&](const QByteArray& request) { return script(++writes == 1 ? first : later, request); });
    TimedRtu protocol(&line, 50);

    for (int r = 1; r <= requests; ++r) {
        const qint64 start = fakeNow;
        const int writesBefore = line.writeTimes.size();
        QByteArray buf(4, char(0xEE));
        ErrorPtr e(protocol.readHoldingRegisters(1, uint16_t(r), 2, buf.data(), timeout, attempts, true));
        const QByteArray own = QByteArray::number(r, 16).rightJustified(4, '0');
        if (e) {
            QVERIFY(e->type() == Error::TypeProtocol || e->type() == Error::TypeModbus);
            QCOMPARE(buf.toHex(), QByteArray("eeeeeeee"));
        } else {
            QCOMPARE(buf.toHex(), own + own);
        }
        if (r == 1 && firstOutcome == "taken") {
            QVERIFY2(!e || e->type() == Error::TypeModbus, e ? qPrintable(e->message) : "");
            QCOMPARE(line.writeTimes.size(), 1);
            QVERIFY(!protocol.lineSuspect());
        } else if (r == 1 && firstOutcome == "timeout") {
            QVERIFY(e);
            QCOMPARE(e->code, int(ProtocolError::Timeout));
        }
        if (r == 1 && firstEndsAt >= 0) {
            const qint64 at = fakeNow - line.writeTimes[0];
            QVERIFY2(at >= firstEndsAt && at <= firstEndsAt + NoisyLine::kReadWaitMs, qPrintable(QString::number(at)));
        }
        if (r > 1 && laterTaken) {
            QVERIFY2(!e, e ? qPrintable(QStringLiteral("request %1: %2").arg(r).arg(e->message)) : "");
            QCOMPARE(line.writeTimes.size(), writesBefore + 1);
        }
        const qint64 bound = requestBound(protocol, attempts, 9, false);
        QVERIFY2(fakeNow - start <= bound,
                 qPrintable(QStringLiteral("request %1: %2 ms, bound %3").arg(r).arg(fakeNow - start).arg(bound)));
    }
    if (secondWriteAt >= 0) {
        QVERIFY(line.writeTimes.size() >= 2);
        const qint64 at = line.writeTimes[1] - line.writeTimes[0];
        QVERIFY2(at >= secondWriteAt && at <= secondWriteAt + NoisyLine::kReadWaitMs, qPrintable(QString::number(at)));
    }
    if (replyBefore >= 0) {
        for (int k = 1; k < line.writeTimes.size(); ++k)
            QVERIFY2(line.writeTimes[k] >= line.writeTimes[k - 1] + replyBefore,
                     qPrintable(QStringLiteral("write %1 at %2 ms").arg(k + 1).arg(line.writeTimes[k])));
    }
}

// The receive loop naps while the rest of a reply is on the wire; a nap that
// takes all that is left of the inter-byte wait must not end the wait with the
// rest unread. Inter-byte time-out 5 ms; the line counts as 4800 baud (no
// serial port to ask), so the nap for the 5 bytes still to come is 5 ms, and
// they arrive 4 ms into it.
void TestEngine::napNeverEndsTheWait()
{
    FakeTime time;
    NoisyLine line(NoisyLine::Noise{}, [](const QByteArray& request) { return script("30:H 34:T", request); });
    TimedRtu protocol(&line, 5);
    QCOMPARE(protocol.readNapMs(5), 5);

    QByteArray buf(4, char(0xEE));
    ErrorPtr e(protocol.readHoldingRegisters(1, 1, 2, buf.data(), 300, 1, true));
    QVERIFY2(!e, e ? qPrintable(e->message) : "");
    QCOMPARE(buf.toHex(), QByteArray("00010001"));
    QCOMPARE(line.writeTimes.size(), 1);
}

// An abort ends a request from another thread within a short while,
// whatever it is waiting for and whatever comes on the line, with the error of
// the attempt under way, and no further attempt goes out.
void TestEngine::abortEndsRequest_data()
{
    QTest::addColumn<QString>("during");
    QTest::addColumn<bool>("network");
    QTest::newRow("reply wait, serial") << "reply" << false;
    QTest::newRow("reply wait, network") << "reply" << true;
    // Bytes that keep coming after the abort, each within a read's wait for
    // the first byte, so that no read comes back empty: the request must not
    // wait for them to stop. Each would keep it going for seconds.
    QTest::newRow("a long reply dribbling in, serial") << "dribble" << false;
    QTest::newRow("the unit's address every 3 ms, serial") << "noise" << false;
    QTest::newRow("pause between attempts") << "pause" << true;
    QTest::newRow("quiet line") << "quiet" << false;
    QTest::newRow("a write asked for after the abort") << "before" << true;
}

void TestEngine::abortEndsRequest()
{
    QFETCH(QString, during);
    QFETCH(bool, network);

    ScriptedLink link(network);
    // A read that finds nothing waits for a first byte as the serial port's does.
    if (!network)
        link.setReadWait(SerialPort::kReadWaitMs);
    TimedRtu protocol(&link, 50);
    std::atomic<bool> abort{false};
    protocol.setAbortCheck([&abort] { return abort.load(); });
    QByteArray buf(4, 0);
    int timeout = 20000;
    if (during == "pause" || during == "before")
        timeout = 20; // the silent attempts end at once; the pauses are what is left
    uint16_t registers = 2;
    if (during == "dribble") {
        // The longest reply a read brings, 255 bytes, one every 9 ms: 2.3 s.
        registers = 125;
        buf.resize(2 * registers);
        const QByteArray data(2 * registers, 'd');
        link.queueReply(ScriptedLink::chunked(rtu(QByteArray("0103FA" + data.toHex()).constData()), 1, 9, 9));
    } else if (during == "noise") {
        // The unit's address, which may begin the reply, over and over for
        // 10 s: never a reply, and never a read without a byte.
        link.queueReply(ScriptedLink::chunked(QByteArray(3334, char(0x01)), 1, 3, 3));
    }
    if (during == "quiet") {
        // A damaged reply under a long time-out: the line stays suspect until
        // it has been quiet that long.
        link.queueReply(withBadCrc(rtu("010304 12345678")));
        ErrorPtr first(protocol.readHoldingRegisters(1, 0, 2, buf.data(), timeout, 1, true));
        QVERIFY(first);
        QVERIFY(protocol.lineSuspect());
    }
    link.clearLog();
    if (during == "before")
        abort = true;

    QElapsedTimer t;
    t.start();
    std::atomic<qint64> abortedAt{0};
    Runner aborter([&] {
        if (during == "before")
            return;
        QThread::msleep(during == "pause" ? 60 : 200);
        abortedAt = t.elapsed();
        abort = true;
    });
    const char words[] = {0, 1};
    // Many attempts where the abort must stop them: without it the pauses
    // alone would take five seconds.
    ErrorPtr e(during == "before" ? protocol.writeMultipleRegisters(1, 0, 1, words, timeout, 50, true)
                                  : protocol.readHoldingRegisters(1, 0, registers, buf.data(), timeout,
                                                                  during == "pause" ? 50 : 3, true));
    const qint64 ms = t.elapsed() - abortedAt;
    QVERIFY(e);
    QCOMPARE(e->type(), int(Error::TypeProtocol));
    QCOMPARE(e->code, int(ProtocolError::Timeout));
    // A link read or a pause's step takes 10 ms at most; the rest is the
    // machine's own slowness.
    QVERIFY2(ms >= 0 && ms < 1000, qPrintable(QStringLiteral("%1 ms after the abort").arg(ms)));
    if (during == "quiet" || during == "before")
        QCOMPARE(link.countPrefix("write"), 0); // nothing went out after the abort
    else if (during != "pause")
        QCOMPARE(link.countPrefix("write"), 1);
    QVERIFY(!protocol.mutex->isLocked());
}

// What the engine knows of a serial line outlives the link's closing and the
// engine itself: a late reply to a request that failed, or that an abort cut
// short, is read and dropped before the next request goes out, on a link
// reopened since (after a failed send, the key resend, the end of a run) and
// on a new engine over the same line that was handed the old one's state (the
// worker's next run). A request that an abort stopped before it went out
// leaves nothing to wait for. On the engine's own clock, with no real waiting.
void TestEngine::lateReplyAcrossReopen_data()
{
    QTest::addColumn<int>("abortAt");   // ms after the first request's start; -1: none, 0: before it goes out
    QTest::addColumn<int>("lateAt");    // ms after the first request, when its reply comes; -1: never
    QTest::addColumn<bool>("handOver"); // a new engine, given the old one's line state, makes the next request
    QTest::addColumn<int>("strayAt");   // ms after the first request, when a stray byte comes; -1: none

    // Response time-out 300 ms, inter-byte time-out 50 ms; the device answers
    // every later request 290 ms after it, within the time-out, so that a
    // late reply that is still to come lands inside the next request's wait.
    QTest::newRow("timed out, reopened, reply after 450 ms") << -1 << 450 << false << -1;
    QTest::newRow("cut short 20 ms in, reopened, reply after 250 ms") << 20 << 250 << false << -1;
    // Just inside what the engine promises: less than twice the time-out
    // after the request that was cut short. A stray byte before that
    // request's response deadline does not move the quiet time earlier.
    QTest::newRow("cut short 20 ms in, reopened, reply after 590 ms") << 20 << 590 << false << -1;
    QTest::newRow("cut short 20 ms in, reopened, a stray byte, reply after 590 ms") << 20 << 590 << false << 250;
    QTest::newRow("cut short 20 ms in, new engine, reply after 250 ms") << 20 << 250 << true << -1;
    QTest::newRow("cut short 20 ms in, new engine, reply after 590 ms") << 20 << 590 << true << -1;
    // Nothing went out: the next request goes out at once.
    QTest::newRow("aborted before it went out") << 0 << -1 << false << -1;
    QTest::newRow("aborted before it went out, new engine") << 0 << -1 << true << -1;
}

void TestEngine::lateReplyAcrossReopen()
{
    QFETCH(int, abortAt);
    QFETCH(int, lateAt);
    QFETCH(bool, handOver);
    QFETCH(int, strayAt);

    FakeTime time;
    const int timeout = 300;
    const int interByte = 50;
    NoisyLine line(NoisyLine::Noise{}, [lateAt, strayAt](const QByteArray& request) {
        // The first request reads register 1.
        if (request.mid(2, 2) != QByteArray::fromHex("0001"))
            return NoisyLine::Script{{290, ownReply(request)}};
        NoisyLine::Script script;
        if (strayAt >= 0)
            script.append({strayAt, QByteArray(1, '\0')});
        if (lateAt >= 0)
            script.append({lateAt, ownReply(request)});
        return script;
    });
    auto first = std::make_unique<TimedRtu>(&line, interByte);
    first->setAbortCheck([abortAt] { return abortAt >= 0 && fakeNow.load() >= abortAt; });

    QByteArray buf(4, char(0xEE));
    ErrorPtr e(first->readHoldingRegisters(1, 1, 2, buf.data(), timeout, 1, true));
    QVERIFY(e);
    QCOMPARE(e->code, int(ProtocolError::Timeout));
    QCOMPARE(line.writeTimes.size(), abortAt == 0 ? 0 : 1);
    QCOMPARE(first->lineSuspect(), abortAt != 0);
    // Closed by its owner, as the key resend does, or as a run ends.
    first->close();

    std::unique_ptr<TimedRtu> next;
    if (handOver) {
        next = std::make_unique<TimedRtu>(&line, interByte);
        next->setLineState(first->lineState());
    }
    TimedRtu& protocol = handOver ? *next : *first;
    protocol.setAbortCheck(nullptr);
    const qint64 start = fakeNow;
    buf.fill(char(0xEE));
    e.reset(protocol.readHoldingRegisters(1, 2, 2, buf.data(), timeout, 1, true));
    QVERIFY2(!e, e ? qPrintable(e->message) : "");
    // Its own reply, never the late one to the first request.
    QCOMPARE(buf.toHex(), QByteArray("00020002"));
    QVERIFY(!protocol.lineSuspect());

    const qint64 sent = line.writeTimes.last();
    if (abortAt == 0) {
        QVERIFY2(sent - start <= NoisyLine::kReadWaitMs, qPrintable(QString::number(sent - start)));
        return;
    }
    // Quiet for the time-out from the first request's response deadline at
    // the earliest, and from the late reply; but no later than the quiet-line
    // limit after that deadline or after the wait's start.
    const qint64 firstSent = line.writeTimes.first();
    const qint64 deadline = firstSent + timeout;
    QVERIFY2(sent >= std::min<qint64>(deadline + timeout, firstSent + lateAt + timeout),
             qPrintable(QString::number(sent - firstSent)));
    const qint64 limit = std::max(start, deadline) + protocol.quietLineLimitMs() + NoisyLine::kReadWaitMs;
    QVERIFY2(sent <= limit, qPrintable(QStringLiteral("sent at %1, limit %2").arg(sent).arg(limit)));
}

void TestEngine::lineFoundWithAnotherTimeout_data()
{
    QTest::addColumn<int>("cutTimeout");  // ms, of the read cut short 20 ms in on the first engine
    QTest::addColumn<int>("timeout");     // ms, of the requests on the engine handed the line
    QTest::addColumn<int>("lateAt");      // ms after the read cut short, when its reply comes; -1: never
    QTest::addColumn<int>("noiseEvery");  // ms between stray bytes on the line; 0: none
    QTest::addColumn<int>("answerAfter"); // ms after each later request, when its reply comes; -1: never
    QTest::addColumn<int>("attempts");

    // A run stopped in a read with a time-out of 1000 ms, and the next run on
    // the same port set to 300 ms. A line that never falls quiet makes the
    // first wait run to its limit, that of the line as it was handed over;
    // the device is silent, so every attempt runs its course.
    QTest::newRow("1000 then 300 ms, noisy line, silent device") << 1000 << 300 << -1 << 50 << -1 << 2;
    // The late reply, less than twice the old time-out after its request, is
    // not taken for the new request's, with its shorter time-out.
    QTest::newRow("1000 then 300 ms, reply after 1900 ms") << 1000 << 300 << 1900 << 0 << 290 << 1;
    // A shorter time-out before: nothing more than the request's own bound.
    QTest::newRow("300 then 1000 ms, noisy line, silent device") << 300 << 1000 << -1 << 50 << -1 << 2;
}

// The line's state, handed to a new engine whose requests have another
// response time-out: the first quiet-line wait is that of the exchange that
// left the line suspect, and the request still ends by the bound the engine
// states, counted from that exchange's response deadline, with the
// difference of the time-outs when the old one was longer.
void TestEngine::lineFoundWithAnotherTimeout()
{
    QFETCH(int, cutTimeout);
    QFETCH(int, timeout);
    QFETCH(int, lateAt);
    QFETCH(int, noiseEvery);
    QFETCH(int, answerAfter);
    QFETCH(int, attempts);

    FakeTime time;
    const int interByte = 50;
    const NoisyLine::Noise noise = noiseEvery > 0 ? NoisyLine::noise(1, noiseEvery) : NoisyLine::Noise{};
    NoisyLine line(noise, [lateAt, answerAfter](const QByteArray& request) {
        // The read cut short is that of register 1.
        const bool cut = request.mid(2, 2) == QByteArray::fromHex("0001");
        const int at = cut ? lateAt : answerAfter;
        return at >= 0 ? NoisyLine::Script{{at, ownReply(request)}} : NoisyLine::Script{};
    });
    TimedRtu first(&line, interByte);
    first.setAbortCheck([] { return fakeNow.load() >= 20; });
    QByteArray buf(4, char(0xEE));
    ErrorPtr e(first.readHoldingRegisters(1, 1, 2, buf.data(), cutTimeout, 1, true));
    QVERIFY(e);
    QVERIFY(first.lineSuspect());
    first.close();

    TimedRtu next(&line, interByte);
    next.setLineState(first.lineState());
    const qint64 start = fakeNow;
    const qint64 boundFrom = std::max(start, next.lineState().failedAt);
    QCOMPARE(boundFrom, line.writeTimes.first() + cutTimeout);
    e.reset(next.readHoldingRegisters(1, 2, 2, buf.data(), timeout, attempts, true));
    const qint64 end = fakeNow;

    if (answerAfter >= 0) {
        QVERIFY2(!e, e ? qPrintable(e->message) : "");
        // Its own reply, never the late one.
        QCOMPARE(buf.toHex(), QByteArray("00020002"));
    } else {
        QVERIFY(e);
        QCOMPARE(e->code, int(ProtocolError::Timeout));
        QCOMPARE(line.writeTimes.size(), 1 + attempts);
    }
    const qint64 sent = line.writeTimes[1];
    if (lateAt >= 0)
        QVERIFY2(sent > line.writeTimes.first() + lateAt, qPrintable(QString::number(sent)));
    if (noiseEvery > 0) {
        // The line never fell quiet: the first wait ran to the limit of the
        // line as found, the old time-out plus the inter-byte time-out.
        const qint64 waited = sent - boundFrom;
        QVERIFY2(waited >= cutTimeout + interByte && waited <= cutTimeout + interByte + NoisyLine::kReadWaitMs,
                 qPrintable(QString::number(waited)));
    }
    const qint64 bound = requestBound(next, attempts, 9, false, cutTimeout);
    QVERIFY2(end - boundFrom <= bound, qPrintable(QStringLiteral("%1 ms, bound %2").arg(end - boundFrom).arg(bound)));
}

// Describes a line state for a comparison.
static QByteArray lineText(const SerialProtocol::LineState& line)
{
    return QStringLiteral("suspect %1, failed at %2, quiet from %3, for %4 ms")
        .arg(line.suspect)
        .arg(line.failedAt)
        .arg(line.quietFrom)
        .arg(line.quietSpan)
        .toUtf8();
}

void TestEngine::abortBeforeSendLeavesLine_data()
{
    QTest::addColumn<QString>("reply"); // to the exchange before, as script() writes it; empty: none

    QTest::newRow("after a good exchange") << "5:R";
    QTest::newRow("after an exchange that timed out") << "";
    QTest::newRow("after a damaged reply") << "5:B";
}

// A request stopped before its request went out, on an engine that has made
// an exchange: the line is as that exchange left it, and the next request
// goes out at once when that left it quiet, else when it falls quiet.
void TestEngine::abortBeforeSendLeavesLine()
{
    QFETCH(QString, reply);

    FakeTime time;
    const int timeout = 300;
    int writes = 0;
    NoisyLine line(NoisyLine::Noise{}, [&](const QByteArray& request) {
        return script(++writes == 1 ? reply : QStringLiteral("5:R"), request);
    });
    TimedRtu protocol(&line, 50);
    QByteArray buf(4, char(0xEE));
    ErrorPtr e(protocol.readHoldingRegisters(1, 1, 2, buf.data(), timeout, 1, true));
    QCOMPARE(bool(e), !reply.endsWith('R'));
    const SerialProtocol::LineState before = protocol.lineState();
    QCOMPARE(before.suspect, bool(e));

    // A while later the stop comes before the next request goes out.
    fakeNow += 50;
    bool stop = true;
    protocol.setAbortCheck([&stop] { return stop; });
    e.reset(protocol.readHoldingRegisters(1, 2, 2, buf.data(), timeout, 2, true));
    QVERIFY(e);
    QCOMPARE(line.writeTimes.size(), 1);
    QCOMPARE(lineText(protocol.lineState()), lineText(before));

    stop = false;
    const qint64 start = fakeNow;
    e.reset(protocol.readHoldingRegisters(1, 3, 2, buf.data(), timeout, 1, true));
    QVERIFY2(!e, e ? qPrintable(e->message) : "");
    QCOMPARE(buf.toHex(), QByteArray("00030003"));
    const qint64 sent = line.writeTimes.last();
    const qint64 due = before.suspect ? std::max(start, before.quietFrom + before.quietSpan) : start;
    QVERIFY2(sent >= due && sent <= due + NoisyLine::kReadWaitMs,
             qPrintable(QStringLiteral("sent at %1, due at %2").arg(sent).arg(due)));
}

// Chunks that come closer together than the inter-byte time-out keep the reply
// alive, even when it takes longer in all than the response time-out.
void TestEngine::chunksWithinInterByteTimeout()
{
    ScriptedLink link;
    TimedRtu protocol(&link, 400);
    QByteArray data;
    for (int i = 0; i < 208; ++i)
        data.append(char(i));
    const QByteArray reply = rtu(QByteArray("0103D0" + data.toHex()).constData());
    QCOMPARE(reply.size(), 213);
    // 11 chunks, 60 ms apart: about 600 ms for a 150 ms response time-out.
    link.queueReply(ScriptedLink::chunked(reply, 20, 60, 20));

    QByteArray buf(208, 0);
    QElapsedTimer t;
    t.start();
    ErrorPtr e(protocol.readHoldingRegisters(1, 0xE800, 104, buf.data(), 150, 1, true));
    QVERIFY2(!e, e ? qPrintable(e->message) : "");
    QVERIFY(t.elapsed() >= 10 * 60 - 2);
    QCOMPARE(buf, data);
}

// A gap longer than the inter-byte time-out before the frame is complete
// ends the exchange with "Timeout". On a network link that comes after about
// the gap; on a serial line what came before the gap was not the reply, and
// the attempt waits on to its response deadline.
void TestEngine::gapLongerThanInterByteTimeout_data()
{
    QTest::addColumn<bool>("network");
    QTest::addColumn<int>("restAfter"); // ms after the first half
    QTest::addColumn<int>("endsFrom");  // ms, at the earliest
    QTest::addColumn<int>("endsBy");    // ms, at the latest (generously)
    QTest::addColumn<int>("rxCount");   // what is left in rx

    // Response time-out 700 ms, inter-byte time-out 100 ms.
    QTest::newRow("network") << true << 1000 << 98 << 650 << 4;
    QTest::newRow("serial, the rest after the deadline") << false << 1000 << 698 << 950 << 0;
    // The rest alone cannot begin the reply: dropped as it comes.
    QTest::newRow("serial, the rest before the deadline") << false << 300 << 698 << 950 << 0;
}

void TestEngine::gapLongerThanInterByteTimeout()
{
    QFETCH(bool, network);
    QFETCH(int, restAfter);
    QFETCH(int, endsFrom);
    QFETCH(int, endsBy);
    QFETCH(int, rxCount);

    ScriptedLink link(network);
    TimedRtu protocol(&link, 100);
    const QByteArray reply = rtu("010304 12345678");
    ScriptedLink::Reply script = ScriptedLink::reply(reply.left(4));
    script += ScriptedLink::reply(reply.mid(4), restAfter);
    link.queueReply(script);

    QByteArray buf(4, char(0xEE));
    QElapsedTimer t;
    t.start();
    ErrorPtr e(protocol.readHoldingRegisters(1, 0, 2, buf.data(), 700, 1, true));
    const qint64 ms = t.elapsed();
    QVERIFY(e);
    QCOMPARE(e->type(), int(Error::TypeProtocol));
    QCOMPARE(e->code, int(ProtocolError::Timeout));
    QVERIFY2(ms >= endsFrom && ms < endsBy, qPrintable(QString::number(ms)));
    QCOMPARE(protocol.rxCount, rxCount);
    QCOMPARE(buf, QByteArray(4, char(0xEE)));
}

// Bytes after a complete frame are not read in that exchange; the next send
// drops them, so the next request sees only its own reply.
void TestEngine::bytesAfterFrameStayForNextSend()
{
    ScriptedLink link;
    link.setInstant(true);
    ModbusRtu protocol(&link);
    link.queueReply(rtu("010304 12345678") + QByteArray::fromHex("0103020000"));
    link.queueReply(rtu("010304 ABCDEF01"));

    QByteArray buf(4, 0);
    ErrorPtr e(protocol.readHoldingRegisters(1, 0, 2, buf.data(), 100, 1, true));
    QVERIFY(!e);
    QCOMPARE(protocol.rxCount, 9);
    QCOMPARE(link.largestReadLimit(), 9);
    QCOMPARE(link.pendingBytes(), 5);

    e.reset(protocol.readHoldingRegisters(1, 0, 2, buf.data(), 100, 1, true));
    QVERIFY(!e);
    QCOMPARE(buf, QByteArray::fromHex("ABCDEF01"));
}

// A read that reports a link failure adds no bytes; the reply goes on.
void TestEngine::failedReadAddsNothing()
{
    ScriptedLink link;
    link.setInstant(true);
    ModbusRtu protocol(&link);
    const QByteArray reply = rtu("010304 12345678");
    ScriptedLink::Reply script = ScriptedLink::reply(reply.left(3));
    script.append(ScriptedLink::failedRead(0, -1));
    script.append(ScriptedLink::failedRead(0, -7));
    script += ScriptedLink::reply(reply.mid(3));
    link.queueReply(script);

    QByteArray buf(4, 0);
    ErrorPtr e(protocol.readHoldingRegisters(1, 0, 2, buf.data(), 200, 1, true));
    QVERIFY2(!e, e ? qPrintable(e->message) : "");
    QCOMPARE(link.countPrefix("read error"), 2);
    QCOMPARE(protocol.rxCount, 9);
    QCOMPARE(buf, QByteArray::fromHex("12345678"));
}

// An exception reply while 213 bytes were expected: the exchange ends as soon
// as its 5 bytes are in and reads nothing beyond them.
void TestEngine::exceptionShortensExpectedLength()
{
    ScriptedLink link;
    link.setInstant(true);
    ModbusRtu protocol(&link);
    const QByteArray exception = rtu("018302");
    ScriptedLink::Reply script = ScriptedLink::reply(exception.left(2));
    script += ScriptedLink::reply(exception.mid(2) + QByteArray(10, 'z'));
    link.queueReply(script);

    QByteArray buf(208, char(0xEE));
    QElapsedTimer t;
    t.start();
    ErrorPtr e(protocol.readHoldingRegisters(1, 0xE800, 104, buf.data(), 3000, 1, true));
    QVERIFY(e);
    QCOMPARE(e->type(), int(Error::TypeModbus));
    QCOMPARE(e->code, 2);
    QCOMPARE(link.lastReadLimit(), 3);
    QCOMPARE(link.pendingBytes(), 10);
    QVERIFY(t.elapsed() < 2500);
    QCOMPARE(buf, QByteArray(208, char(0xEE)));
}

// A reply whose length never becomes known fills rx and no more: the link is
// never asked for bytes beyond its end, and the exchange ends by its time-out.
void TestEngine::rxIsNeverOverrun()
{
    ScriptedLink link;
    link.setInstant(true);
    ModbusTcp protocol(&link);
    // A report-server-id request answered with function 5, which the framing
    // cannot size: the length stays unknown. (On the serial line a reply's
    // length is known by its third byte, as what cannot begin it is dropped.)
    const QByteArray header = QByteArray::fromHex("00010000000601") + char(0x05);
    link.queueReply(ScriptedLink::chunked(header + QByteArray(1100, 'r'), 100, 0));

    char dest[256];
    int outCount = -1;
    ErrorPtr e(protocol.reportServerId(1, dest, &outCount, 50, 1, true));
    QVERIFY(e);
    QCOMPARE(e->code, int(ProtocolError::Timeout));
    QCOMPARE(protocol.rxCount, 1024);
    QVERIFY(link.largestReadLimit() <= 1024);
    QCOMPARE(link.pendingBytes(), 1108 - 1024);
}

// Two threads making requests on one protocol object: each request's exchange
// runs whole before the other's begins.
void TestEngine::requestsDoNotInterleave()
{
    ScriptedLink link;
    link.setResponder([](const QByteArray& request) {
        // Answer a read of 1 register from address A with the value A, in two
        // chunks 20 ms apart, so that a second writer would show in between.
        const QByteArray reply = rtu(QByteArray("010302" + request.mid(2, 2).toHex()).constData());
        return ScriptedLink::chunked(reply, 4, 20, 5);
    });
    ModbusRtu protocol(&link);

    std::atomic<int> failures{0};
    auto worker = [&](uint16_t address) {
        for (int i = 0; i < 5; ++i) {
            char buf[2] = {};
            Error* e = protocol.readHoldingRegisters(1, address, 1, buf, 1000, 1, address == 0x1111);
            if (e || uint8_t(buf[0]) != address >> 8 || uint8_t(buf[1]) != (address & 0xFF))
                failures++;
            SerialProtocol::deleteError(e);
        }
    };
    {
        Runner a([&] { worker(0x1111); });
        Runner b([&] { worker(0x2222); });
    }
    QCOMPARE(failures.load(), 0);

    // Every write is followed by its own reply's reads before the next write.
    int readsSinceWrite = -1;
    for (const QString& line : link.log()) {
        if (line.startsWith("write")) {
            QVERIFY(readsSinceWrite != 0);
            readsSinceWrite = 0;
        } else if (line.startsWith("read")) {
            ++readsSinceWrite;
        }
    }
    QCOMPARE(link.countPrefix("write"), 10);
}

// While a request holds the mutex, a request with priority overtakes one that
// queued before it.
void TestEngine::priorityRequestGoesFirst()
{
    ScriptedLink link;
    link.setResponder([](const QByteArray& request) {
        return ScriptedLink::reply(rtu(QByteArray("010302" + request.mid(2, 2).toHex()).constData()));
    });
    ModbusRtu protocol(&link);

    protocol.lock(false);
    auto read = [&](uint16_t address, bool first) {
        char buf[2];
        SerialProtocol::deleteError(protocol.readHoldingRegisters(1, address, 1, buf, 1000, 1, first));
    };
    {
        Runner normal([&] { read(0x0001, false); });
        QTRY_COMPARE(protocol.mutex->waiterCount(), 1);
        Runner priority([&] { read(0x0002, true); });
        QTRY_COMPARE(protocol.mutex->waiterCount(), 2);
        protocol.unlock();
    }
    const QList<QByteArray> sent = link.writes();
    QCOMPARE(sent.size(), 2);
    QCOMPARE(sent[0].mid(2, 2), QByteArray::fromHex("0002"));
    QCOMPARE(sent[1].mid(2, 2), QByteArray::fromHex("0001"));
}

QTEST_GUILESS_MAIN(TestEngine)
#include "tst_engine.moc"
