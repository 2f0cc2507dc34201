// The poll worker against the simulated device (devsim) over TCP, UDP and RTU on
// a pseudo-terminal: frames, lamps, keys, the rhythm of the poll cycle, errors,
// and the run's life cycle.

#include "panel/framelock.h"
#include "panel/keyword.h"
#include "panel/netthread.h"
#include "tests/devsimprocess.h"
#include "tests/fakeserialdriver.h"
#include "tests/faultyserialdriver.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryFile>
#include <QtTest>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace {

enum Link { Rtu = 0, Tcp = 1, Udp = 2 };

// Spins the event loop (queued signals, the device's output) until cond holds or
// ms have passed; true when it holds.
bool waitUntil(const std::function<bool()>& cond, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > ms)
            return false;
        QTest::qWait(10);
    }
    return true;
}

// The simulated device on link, as deviceType, with the test's own arguments.
bool startDevice(DevsimProcess& dev, Link link, int deviceType, const QStringList& extra)
{
    QStringList args{"--type", QString::number(deviceType)};
    if (link == Tcp)
        args << "--tcp"
             << "127.0.0.1:0";
    else if (link == Udp)
        args << "--udp"
             << "127.0.0.1:0";
    else
        args << "--pty";
    return dev.start(args + extra);
}

using LogEntry = DevsimProcess::Request;

// What the worker announced. Frames are copied in the test's (GUI) thread under
// the frame lock, as the panel does; errors and run state are recorded with the
// worker thread's own time of emission.
class Recorder : public QObject
{
public:
    struct Frame
    {
        const uint8_t* buffer;
        bool hasLamps;
        QByteArray bytes; // 1024
        QByteArray lamps; // 2, empty without lamps
    };
    struct Event
    {
        qint64 ms;
        QString text; // the error text, or "working true" / "working false"
    };

    explicit Recorder(NetThread& worker)
    {
        clock.start();
        connect(&worker, &NetThread::redrawscreen, this, &Recorder::onFrame);
        connect(
            &worker, &NetThread::ErrMsg, this, [this](QString msg) { add(msg); }, Qt::DirectConnection);
        connect(
            &worker, &NetThread::working, this,
            [this](bool done) { add(done ? QStringLiteral("working true") : QStringLiteral("working false")); },
            Qt::DirectConnection);
    }

    ~Recorder() override
    {
        // The worker has finished, but its last entries were made under the lock.
        std::lock_guard<std::mutex> lock(m);
        recorded.clear();
    }

    QList<Frame> frames;
    QElapsedTimer clock;

    // A deep copy: the worker keeps appending to the original.
    std::vector<Event> events()
    {
        std::lock_guard<std::mutex> lock(m);
        return recorded;
    }
    QStringList errors()
    {
        QStringList e;
        for (const Event& ev : events())
            if (!ev.text.startsWith("working "))
                e << ev.text;
        return e;
    }
    QStringList working()
    {
        QStringList w;
        for (const Event& ev : events())
            if (ev.text.startsWith("working "))
                w << ev.text.mid(8);
        return w;
    }

private:
    void onFrame(uint8_t* scr, uint8_t* led)
    {
        Frame f;
        f.buffer = scr;
        f.hasLamps = led != nullptr;
        std::lock_guard<std::mutex> lock(frameBufferLock());
        f.bytes = QByteArray(reinterpret_cast<const char*>(scr), NetThread::kScreenBytes);
        if (led)
            f.lamps = QByteArray(reinterpret_cast<const char*>(led), 2);
        frames << f;
    }
    void add(const QString& text)
    {
        std::lock_guard<std::mutex> lock(m);
        recorded.push_back(Event{clock.elapsed(), text});
    }

    std::mutex m;
    std::vector<Event> recorded; // not implicitly shared: copies never alias it
};

// The settings a main window would deliver for a device on link.
void configure(NetThread& worker, Link link, int deviceType, const DevsimProcess& dev, int timeout = 300,
               int baud = 115200, uint8_t unit = 1)
{
    const int port = link == Tcp ? dev.tcpPort() : dev.udpPort();
    worker.DeviceSetting(deviceType, baud, timeout, unit, link, QStringLiteral("127.0.0.1"), dev.ptyName(), port);
}

// Stops the worker and waits for its run to end; false when it did not.
bool stopAndWait(NetThread& worker)
{
    worker.stop();
    return worker.wait(15000);
}

// 1024 bytes that differ from block to block and from byte to byte.
QByteArray testFrame()
{
    QByteArray frame(NetThread::kScreenBytes, '\0');
    for (int i = 0; i < frame.size(); ++i)
        frame[i] = char((i * 37 + i / 208 * 11 + 5) & 0xFF);
    return frame;
}

// A frame file for --frame; kept as long as the object lives.
class FrameFile
{
public:
    explicit FrameFile(const QByteArray& bytes)
    {
        file.open();
        file.write(bytes);
        file.flush();
    }
    QString path() const { return file.fileName(); }

private:
    QTemporaryFile file;
};

// The time of day less the monotonic clock: it changes only when the
// machine's clock is set.
qint64 wallClockOffsetMs()
{
    QElapsedTimer monotonic;
    monotonic.start();
    return QDateTime::currentMSecsSinceEpoch() - monotonic.msecsSinceReference();
}

// A TCP port on which nothing listens.
int closedTcpPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// Holds the worker thread at the end of its first run (inside its
// working(false)) until released, so that a test can act while that run is
// certainly still ending. Release it, and wait for the worker, before the gate
// goes.
class RunEndGate : public QObject
{
public:
    explicit RunEndGate(NetThread& worker)
    {
        connect(
            &worker, &NetThread::working, this,
            [this](bool done) {
                std::unique_lock<std::mutex> lock(m);
                if (done || reached)
                    return;
                reached = true;
                changed.notify_all();
                changed.wait(lock, [this] { return released; });
            },
            Qt::DirectConnection);
    }
    bool waitReached(int ms)
    {
        std::unique_lock<std::mutex> lock(m);
        return changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return reached; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m);
        released = true;
        changed.notify_all();
    }
    // Every call from the worker took the lock first thing; taking it here
    // orders those calls before the connection goes, for ThreadSanitizer too
    // (QThread::wait orders them inside Qt, out of its sight).
    ~RunEndGate() override { std::lock_guard<std::mutex> lock(m); }

private:
    std::mutex m;
    std::condition_variable changed;
    bool reached = false;
    bool released = false;
};

} // namespace

Q_DECLARE_METATYPE(Link)

class TestNetThread : public QObject
{
    Q_OBJECT

private slots:
    void cycleElapsed_data();
    void cycleElapsed();

    void frames_data();
    void frames();
    void stepOrderAndTiming_data();
    void stepOrderAndTiming();

    void keyReachesDeviceOnce_data();
    void keyReachesDeviceOnce();
    void lastKeyBeforeKeyStepWins();
    void keyWhileIdleIsDropped();
    void keyDuringKeyWriteStaysPending();
    void keyActedOnAtMostOnce_data();
    void keyActedOnAtMostOnce();
    void keyForRunThatIsWaitingToStart();
    void keyReachesDeviceThatClosesConnection_data();
    void keyReachesDeviceThatClosesConnection();
    void keyResentOnSerialLineOnlyIfNeverTaken_data();
    void keyResentOnSerialLineOnlyIfNeverTaken();

    void refusedPort_data();
    void refusedPort();
    void silentDevice_data();
    void silentDevice();
    void serialTimeoutRaisedForSlowLines_data();
    void serialTimeoutRaisedForSlowLines();
    void lateSerialReplyNeverTakenForAnother_data();
    void lateSerialReplyNeverTakenForAnother();
    void noisySerialLine_data();
    void noisySerialLine();
    void tricklingReplyIsNoException_data();
    void tricklingReplyIsNoException();
    void failedFifthBlock();
    void droppedConnectionRecovers();
    void badBaudRate_data();
    void badBaudRate();

    void stopDuringCycleWait();
    void stopIsPrompt_data();
    void stopIsPrompt();
    void settingsReadEveryStep();
    void stopThenStartAgain();
    void restartAfterStopInARead_data();
    void restartAfterStopInARead();
    void startWhileEnding();
    void stopCancelsPendingStart();
    void startThroughQThread_data();
    void startThroughQThread();
};

void TestNetThread::cycleElapsed_data()
{
    QTest::addColumn<QTime>("start");
    QTest::addColumn<QTime>("now");
    QTest::addColumn<int>("elapsed");

    QTest::newRow("same instant") << QTime(12, 0) << QTime(12, 0) << 0;
    QTest::newRow("within the day") << QTime(9, 59, 59, 700) << QTime(10, 0, 0, 150) << 450;
    QTest::newRow("across midnight") << QTime(23, 59, 59, 800) << QTime(0, 0, 0, 300) << 500;
    QTest::newRow("clock set back an hour") << QTime(10, 0) << QTime(9, 0) << 23 * 3600 * 1000;
}

// The cycle timer keeps its rhythm across midnight; a clock set back gives one
// elapsed time far beyond the period, so that cycle starts at once.
void TestNetThread::cycleElapsed()
{
    QFETCH(QTime, start);
    QFETCH(QTime, now);
    QFETCH(int, elapsed);
    QCOMPARE(cycleElapsedMs(start, now), elapsed);
}

void TestNetThread::frames_data()
{
    QTest::addColumn<Link>("link");
    QTest::addColumn<int>("deviceType");

    QTest::newRow("tcp ruvex") << Tcp << 0;
    QTest::newRow("tcp kx2") << Tcp << 1;
    QTest::newRow("tcp kx3") << Tcp << 2;
    QTest::newRow("udp ruvex") << Udp << 0;
    QTest::newRow("udp kx2") << Udp << 1;
    QTest::newRow("rtu ruvex") << Rtu << 0;
    QTest::newRow("rtu kx2") << Rtu << 1;
    QTest::newRow("rtu kx3") << Rtu << 2;
}

// The served frame arrives byte for byte in the announced buffer; the buffers
// alternate; the lamp pointer is there for the graphic models and null for the
// text model; the lamp byte is read back on the "Ruvex 3" only.
void TestNetThread::frames()
{
    QFETCH(Link, link);
    QFETCH(int, deviceType);

    const QByteArray frame = testFrame();
    FrameFile file(frame);
    const QByteArray line1 = "Uout=  230.0 V";
    const QByteArray line2 = QByteArray("Temp 21.5") + char(0xBF) + "C";
    QStringList extra{"--lamps", "0x5A"};
    if (deviceType == 1)
        extra << "--text" << QString::fromLatin1(line1) << "Temp 21.5\\xBFC";
    else
        extra << "--frame" << file.path();
    DevsimProcess dev;
    QVERIFY2(startDevice(dev, link, deviceType, extra), qPrintable(dev.errorString()));

    NetThread worker;
    Recorder rec(worker);
    configure(worker, link, deviceType, dev);
    worker.start();
    QVERIFY(waitUntil([&] { return rec.frames.size() >= 3; }, 20000));
    QVERIFY(stopAndWait(worker));

    QVERIFY(rec.errors().isEmpty());
    const auto& f = rec.frames;
    // Each cycle fills the other buffer.
    QVERIFY(f[0].buffer != f[1].buffer);
    QCOMPARE(f[2].buffer, f[0].buffer);

    if (deviceType == 1) {
        QByteArray text(32, '\0');
        std::memcpy(text.data(), line1.constData(), size_t(line1.size()));
        std::memcpy(text.data() + 16, line2.constData(), size_t(line2.size()));
        for (const auto& fr : f) {
            QVERIFY(!fr.hasLamps);
            QCOMPARE(fr.bytes.left(32), text);
            // The rest of the buffer is not touched.
            QCOMPARE(fr.bytes.mid(32), QByteArray(NetThread::kScreenBytes - 32, '\0'));
        }
        return;
    }

    for (const auto& fr : f) {
        QVERIFY(fr.hasLamps);
        QCOMPARE(fr.bytes, frame);
    }
    // The first frame of a run comes before the run's first lamp read.
    QCOMPARE(f[0].lamps, QByteArray(2, '\0'));
    // The lamp register's high byte first; the "KRAVO-KX3" has no lamps to read.
    QCOMPARE(uint8_t(f[2].lamps[0]), uint8_t(deviceType == 0 ? 0x5A : 0));
}

void TestNetThread::stepOrderAndTiming_data()
{
    QTest::addColumn<Link>("link");
    QTest::addColumn<int>("deviceType");

    QTest::newRow("tcp ruvex") << Tcp << 0;
    QTest::newRow("tcp kx2") << Tcp << 1;
    QTest::newRow("udp kx3") << Udp << 2;
    QTest::newRow("rtu ruvex") << Rtu << 0;
}

// The requests of each model in the order of the poll cycle; cycles start at
// least 500 ms apart and requests are never sent back to back. The device stamps
// a request when its event loop gets to it, a few ms late at times, hence the
// margins.
void TestNetThread::stepOrderAndTiming()
{
    QFETCH(Link, link);
    QFETCH(int, deviceType);

    // Fixed content: a device that draws a living display answers late at times.
    DevsimProcess dev;
    QVERIFY2(startDevice(dev, link, deviceType, {"--log", "--lamps", "0x5A"}), qPrintable(dev.errorString()));

    QList<LogEntry> cycle;
    if (deviceType == 1) {
        cycle << LogEntry{0, 3, 0x1506, 16};
    } else {
        for (int b = 0; b < 5; ++b)
            cycle << LogEntry{0, 3, 0xE800 + 104 * b, b < 4 ? 104 : 96};
        if (deviceType == 0)
            cycle << LogEntry{0, 3, 0xEF60, 1};
    }

    // The worker times its cycles by the time of day, so a clock that the
    // machine's time service sets during the run starts one cycle early or
    // late, as on any computer. The run is measured again when that happened.
    QList<LogEntry> log;
    for (int run = 1;; ++run) {
        const qint64 clockBefore = wallClockOffsetMs();
        NetThread worker;
        Recorder rec(worker);
        configure(worker, link, deviceType, dev);
        const int before = dev.requests().size();
        QElapsedTimer sinceStart;
        sinceStart.start();
        worker.start();
        // The first request goes out one period after the run starts.
        QVERIFY(waitUntil([&] { return dev.requests().size() > before; }, 10000));
        QVERIFY2(sinceStart.elapsed() >= 480, qPrintable(QString::number(sinceStart.elapsed())));
        QVERIFY(waitUntil([&] { return dev.requests().size() >= before + 5 * cycle.size() + 1; }, 20000));
        QVERIFY(stopAndWait(worker));
        QVERIFY(rec.errors().isEmpty());
        log = dev.requests().mid(before);
        if (qAbs(wallClockOffsetMs() - clockBefore) < 20)
            break;
        if (run == 3)
            QSKIP("the clock was set during every run");
        qInfo("the clock was set during run %d: measuring again", run);
    }

    QList<qint64> cycleStarts;
    for (int i = 0; i < log.size(); ++i) {
        const LogEntry& want = cycle[i % cycle.size()];
        const LogEntry& got = log[i];
        QVERIFY2(
            got.fc == want.fc && got.addr == want.addr && got.count == want.count,
            qPrintable(
                QString("request %1: fc=%2 addr=%3 count=%4").arg(i).arg(got.fc).arg(got.addr, 0, 16).arg(got.count)));
        // The worker sleeps 30 ms after it has the reply, and the device stamps a
        // request before it replies: no two stamps can be closer (1 ms for the
        // stamps' rounding).
        if (i > 0)
            QVERIFY2(got.ms - log[i - 1].ms >= 29, qPrintable(QString("gap before request %1").arg(i)));
        if (i % cycle.size() == 0)
            cycleStarts << got.ms;
    }
    // The period runs from the end of the wait at a cycle's start, and the first
    // cycle sets up the connection after it: that gap is short by the time the
    // connection takes, so the cycles are timed from the second one on. A stamp
    // may also come late when the device is busy, which makes the gap it opens
    // look short and the next one long; each gap stays well above the steps' own
    // time, and over four gaps the average keeps within 10 ms of the period (a
    // cycle that took 30 ms off the period would miss it by 30).
    QStringList starts;
    for (qint64 ms : cycleStarts)
        starts << QString::number(ms);
    const QByteArray seen = starts.join(' ').toUtf8();
    QVERIFY2(cycleStarts.size() >= 6, seen.constData());
    for (int c = 2; c < cycleStarts.size(); ++c)
        QVERIFY2(cycleStarts[c] - cycleStarts[c - 1] >= 450, seen.constData());
    const double average = double(cycleStarts.last() - cycleStarts[1]) / (cycleStarts.size() - 2);
    QVERIFY2(average >= 490, seen.constData());
}

void TestNetThread::keyReachesDeviceOnce_data()
{
    QTest::addColumn<Link>("link");
    QTest::addColumn<int>("deviceType");

    QTest::newRow("tcp ruvex") << Tcp << 0;
    QTest::newRow("udp kx3") << Udp << 2;
    QTest::newRow("rtu kx2") << Rtu << 1;
}

// A key pressed during a run is written once, in place of that cycle's lamp read.
void TestNetThread::keyReachesDeviceOnce()
{
    QFETCH(Link, link);
    QFETCH(int, deviceType);

    DevsimProcess dev;
    QVERIFY2(startDevice(dev, link, deviceType, {"--log"}), qPrintable(dev.errorString()));
    NetThread worker;
    Recorder rec(worker);
    configure(worker, link, deviceType, dev);
    worker.start();
    QVERIFY(waitUntil([&] { return rec.frames.size() >= 1; }, 10000));

    worker.presskey(13);
    QVERIFY(waitUntil([&] { return !dev.keys().isEmpty(); }, 10000));
    const int framesAtKey = rec.frames.size();
    QVERIFY(waitUntil([&] { return rec.frames.size() >= framesAtKey + 2; }, 10000));
    QVERIFY(stopAndWait(worker));

    QCOMPARE(dev.keys(), QList<int>{13});
    QCOMPARE(dev.badKeys(), 0);
    QVERIFY(rec.errors().isEmpty());

    // Each cycle's key step: the write once, otherwise the lamp read of the
    // "Ruvex 3" and nothing on the others.
    int writes = 0;
    int lampReads = 0;
    int cycles = 0;
    for (const LogEntry& e : dev.requests()) {
        writes += e.fc == 16 && e.addr == 0xEF60 && e.count == 1;
        lampReads += e.fc == 3 && e.addr == 0xEF60;
        cycles += e.fc == 3 && (e.addr == 0xE800 || e.addr == 0x1506);
    }
    QCOMPARE(writes, 1);
    if (deviceType == 0)
        QVERIFY(lampReads >= cycles - 2 && lampReads <= cycles - 1);
    else
        QCOMPARE(lampReads, 0);
}

// Two keys pressed before one key step: only the second is written, once.
void TestNetThread::lastKeyBeforeKeyStepWins()
{
    DevsimProcess dev;
    QVERIFY2(startDevice(dev, Tcp, 0, {}), qPrintable(dev.errorString()));
    NetThread worker;
    Recorder rec(worker);
    configure(worker, Tcp, 0, dev);
    worker.start();
    // The first key step of a run comes after a whole period.
    worker.presskey(3);
    worker.presskey(5);
    QVERIFY(waitUntil([&] { return !dev.keys().isEmpty(); }, 10000));
    QVERIFY(waitUntil([&] { return rec.frames.size() >= 3; }, 10000));
    QVERIFY(stopAndWait(worker));
    QCOMPARE(dev.keys(), QList<int>{5});
}

// A key pressed while no run is active is dropped when the next run starts.
void TestNetThread::keyWhileIdleIsDropped()
{
    DevsimProcess dev;
    QVERIFY2(startDevice(dev, Tcp, 2, {}), qPrintable(dev.errorString()));
    NetThread worker;
    Recorder rec(worker);
    configure(worker, Tcp, 2, dev);
    worker.presskey(7);
    worker.start();
    QVERIFY(waitUntil([&] { return rec.frames.size() >= 2; }, 10000));
    QVERIFY(stopAndWait(worker));
    QVERIFY(dev.keys().isEmpty());

    // Also a key pressed between two runs.
    worker.presskey(9);
    worker.start();
    QVERIFY(waitUntil([&] { return rec.frames.size() >= 4; }, 10000));
    worker.presskey(8);
    QVERIFY(waitUntil([&] { return !dev.keys().isEmpty(); }, 10000));
    QVERIFY(stopAndWait(worker));
    QCOMPARE(dev.keys(), QList<int>{8});
}

// A key pressed while the previous key is being written is not lost: the next
// key step writes it.
void TestNetThread::keyDuringKeyWriteStaysPending()
{
    // Every reply comes 300 ms late, so the key write is under way for a while
    // after the device has logged it.
    DevsimProcess dev;
    QVERIFY2(startDevice(dev, Tcp, 1, {"--log", "--fault", "delay:300"}), qPrintable(dev.errorString()));
    NetThread worker;
    Recorder rec(worker);
    configure(worker, Tcp, 1, dev, 2000);
    worker.start();
    QVERIFY(waitUntil([&] { return rec.frames.size() >= 1; }, 10000));
    worker.presskey(4);
    QVERIFY(waitUntil(
        [&] {
            for (const LogEntry& e : dev.requests())
                if (e.fc == 16)
                    return true;
            return false;
        },
        10000));
    worker.presskey(6);
    QVERIFY(waitUntil([&] { return dev.keys().size() >= 2; }, 15000));
    const int framesNow = rec.frames.size();
    QVERIFY(waitUntil([&] { return rec.frames.size() >= framesNow + 2; }, 15000));
    QVERIFY(stopAndWait(worker));
    QCOMPARE(dev.keys(), (QList<int>{4, 6}));
    QVERIFY(rec.errors().isEmpty());
}

void TestNetThread::keyActedOnAtMostOnce_data()
{
    QTest::addColumn<Link>("link");
    QTest::addColumn<QStringList>("faults");

    // Every reply spoilt the same way, so that every key write meets it: a
    // second attempt would press the key again each time.
    QTest::newRow("tcp, wrong transaction id") << Tcp << QStringList{"--fault", "wrongtid:1"};
    QTest::newRow("udp, wrong transaction id") << Udp << QStringList{"--fault", "wrongtid:1"};
    QTest::newRow("tcp, reply withheld") << Tcp << QStringList{"--fault", "silent:1"};
    QTest::newRow("udp, reply withheld") << Udp << QStringList{"--fault", "silent:1"};
    QTest::newRow("rtu, reply withheld") << Rtu << QStringList{"--fault", "silent:1"};
    QTest::newRow("tcp, reply after the time-out") << Tcp << QStringList{"--fault", "delay:400"};
    QTest::newRow("udp, reply after the time-out") << Udp << QStringList{"--fault", "delay:400"};
    QTest::newRow("rtu, reply after the time-out") << Rtu << QStringList{"--fault", "delay:400"};
    QTest::newRow("rtu, reply with a bad checksum") << Rtu << QStringList{"--fault", "badcrc:1"};
    // A gateway that passed the write on and lost the device's answer says
    // so with an exception (11); a device may refuse after acting, too.
    QTest::newRow("tcp, exception after the key was taken") << Tcp << QStringList{"--fault", "lostreply:11"};
    QTest::newRow("udp, exception after the key was taken") << Udp << QStringList{"--fault", "lostreply:11"};
    QTest::newRow("rtu, exception after the key was taken") << Rtu << QStringList{"--fault", "lostreply:4"};
}

// The device acts on a key write whose reply it then loses, spoils, sends late
// or turns into an exception: the key must not be written again. Each key
// clicked is acted on once.
void TestNetThread::keyActedOnAtMostOnce()
{
    QFETCH(Link, link);
    QFETCH(QStringList, faults);

    // "KRAVO-KX2": one read a cycle, so the key steps come often.
    DevsimProcess dev;
    QVERIFY2(startDevice(dev, link, 1, QStringList{"--log"} + faults), qPrintable(dev.errorString()));
    NetThread worker;
    Recorder rec(worker);
    configure(worker, link, 1, dev, 300);
    worker.start();
    QVERIFY(waitUntil([&] { return !dev.requests().isEmpty(); }, 10000));

    const QList<int> clicked{1, 2, 3};
    for (int key : clicked) {
        worker.presskey(uint16_t(key));
        QVERIFY2(waitUntil([&] { return dev.keys().contains(key); }, 15000), qPrintable(dev.lines().join('\n')));
        // Once the device has logged a read after the write, the write and
        // anything that could have followed it are over.
        int write = -1;
        QVERIFY(waitUntil(
            [&] {
                const QList<LogEntry> log = dev.requests();
                for (int i = 0; i < log.size(); ++i) {
                    if (log[i].fc == 16)
                        write = i;
                }
                return write >= 0 && log.size() > write + 1 && log.last().fc == 3;
            },
            15000));
    }
    QVERIFY(stopAndWait(worker));
    QCOMPARE(dev.keys(), clicked);
    int writes = 0;
    for (const LogEntry& e : dev.requests())
        writes += e.fc == 16;
    QCOMPARE(writes, clicked.size());
    // Each failed write was reported, as every failed request is.
    QVERIFY(!rec.errors().isEmpty());
}

void TestNetThread::keyReachesDeviceThatClosesConnection_data()
{
    QTest::addColumn<int>("deviceType");
    QTest::addColumn<QString>("drop");

    // The device closes the connection after every reply, or after every 5th;
    // the key write finds it closed the moment it is sent. "Ruvex 3": five
    // reads and a key write or lamp read a cycle; "KRAVO-KX2": one read.
    QTest::newRow("kx2, closed after every reply") << 1 << "drop:1";
    QTest::newRow("ruvex, closed after every reply") << 0 << "drop:1";
    QTest::newRow("kx2, closed after every 5th reply") << 1 << "drop:5";
    QTest::newRow("ruvex, closed after every 5th reply") << 0 << "drop:5";
}

// Devices and gateways that close their TCP connection after each transaction
// or after a while: a key write that found the connection closed never reached
// the device, and goes out again on a fresh connection. Every key clicked is
// acted on exactly once, and nothing is reported, since nothing was lost.
void TestNetThread::keyReachesDeviceThatClosesConnection()
{
    QFETCH(int, deviceType);
    QFETCH(QString, drop);

    DevsimProcess dev;
    QVERIFY2(startDevice(dev, Tcp, deviceType, {"--log", "--fault", drop}), qPrintable(dev.errorString()));
    NetThread worker;
    Recorder rec(worker);
    configure(worker, Tcp, deviceType, dev, 300);
    worker.start();
    QVERIFY(waitUntil([&] { return rec.frames.size() >= 1; }, 15000));

    // Clicked one after another, each once the one before has arrived.
    const QList<int> clicked{1, 2, 3, 4, 5, 6, 7, 8, 9, 0};
    for (int i = 0; i < clicked.size(); ++i) {
        worker.presskey(uint16_t(clicked[i]));
        QVERIFY2(waitUntil([&] { return dev.keys().size() > i; }, 15000),
                 qPrintable(QStringLiteral("key %1 lost; errors: %2").arg(clicked[i]).arg(rec.errors().join(", "))));
    }
    // A key pressed twice would show within the next cycle.
    const int frames = rec.frames.size();
    QVERIFY(waitUntil([&] { return rec.frames.size() >= frames + 2; }, 15000));
    QVERIFY(stopAndWait(worker));
    QCOMPARE(dev.keys(), clicked);
    QCOMPARE(dev.badKeys(), 0);
    QVERIFY2(rec.errors().isEmpty(), qPrintable(rec.errors().join(", ")));
}

void TestNetThread::keyResentOnSerialLineOnlyIfNeverTaken_data()
{
    QTest::addColumn<bool>("closeBefore");   // the step before the key step leaves the port closed
    QTest::addColumn<int>("refusedOpens");   // then the port refuses to open this many times
    QTest::addColumn<int>("keyBytesPassed"); // of the key's first write; -1: all

    // The fifth block's write fails, and its second attempt finds the port
    // refusing to open: the key step begins on a closed port.
    QTest::newRow("port will not open for the first write") << true << 2 << -1;
    // The key's first write opens the port, then stops after 9 of its 11
    // bytes: all but the checksum.
    QTest::newRow("write cut short on the port it opened") << true << 1 << 9;
    QTest::newRow("write cut short on a port open before") << false << 0 << 9;
    QTest::newRow("write of nothing on a port open before") << false << 0 << 0;
}

// On the serial line, a key write that the device cannot have acted on (the
// port would not open, or would not take the frame whole) goes out once more,
// whole, on a port opened afresh, and the device acts on the key once. The
// port is the simulated device's, behind a driver that breaks it on cue.
void TestNetThread::keyResentOnSerialLineOnlyIfNeverTaken()
{
    QFETCH(bool, closeBefore);
    QFETCH(int, refusedOpens);
    QFETCH(int, keyBytesPassed);

    const QByteArray block2 = QByteArray::fromHex("03E868");
    const QByteArray block5 = QByteArray::fromHex("03E9A0");
    const QByteArray keyWrite = QByteArray::fromHex("10EF60");

    FaultySerialDriver driver;
    InstallSerialDriver installed(&driver);
    DevsimProcess dev;
    QVERIFY2(startDevice(dev, Rtu, 2, {"--log"}), qPrintable(dev.errorString()));
    NetThread worker;
    Recorder rec(worker);
    // Whatever fails below, the worker is not left held inside the driver.
    struct ReleaseOnExit
    {
        FaultySerialDriver& driver;
        ~ReleaseOnExit() { driver.release(); }
    } releaseOnExit{driver};
    configure(worker, Rtu, 2, dev, 300);
    worker.start();
    QVERIFY(waitUntil([&] { return rec.frames.size() >= 1; }, 15000));

    // Held at the second block, the worker is certain to write the fifth, and
    // then the key, next.
    driver.holdAt(block2);
    QVERIFY(driver.waitHeld(15000));
    worker.presskey(7);
    if (closeBefore)
        driver.breakAt(block5, 0, refusedOpens);
    if (keyBytesPassed >= 0)
        driver.breakAt(keyWrite, keyBytesPassed, 0);
    driver.release();

    QVERIFY2(
        waitUntil([&] { return !dev.keys().isEmpty(); }, 15000),
        qPrintable(QStringLiteral("errors: %1; line: %2").arg(rec.errors().join(", "), driver.events().join(", "))));
    const int frames = rec.frames.size();
    QVERIFY(waitUntil([&] { return rec.frames.size() >= frames + 2; }, 15000));
    QVERIFY(stopAndWait(worker));
    QVERIFY(driver.allUsed());

    QCOMPARE(dev.keys(), QList<int>{7});
    QCOMPARE(dev.badKeys(), 0);
    int keyRequests = 0;
    for (const LogEntry& e : dev.requests())
        keyRequests += e.fc == 16;
    QCOMPARE(keyRequests, 1);
    // Only the fifth block's failure is reported: the key got through.
    QCOMPARE(rec.errors(), closeBefore ? QStringList{"Could not open port"} : QStringList());

    // On the line: one whole key frame, written on a port opened after the
    // first attempt failed (after the cut write, a close and an open).
    const QStringList events = driver.events();
    const QString keyPrefix = QStringLiteral("01") + QString::fromLatin1(keyWrite.toHex());
    int whole = -1;
    int cut = -1;
    for (int i = 0; i < events.size(); ++i) {
        if (events[i].startsWith(QStringLiteral("write %1").arg(keyPrefix))) {
            QCOMPARE(whole, -1);
            whole = i;
        } else if (events[i].startsWith(QStringLiteral("write cut")) &&
                   events[i].section(' ', 3).startsWith(keyPrefix)) {
            cut = i;
        }
    }
    QVERIFY2(whole >= 0, qPrintable(events.join(", ")));
    if (keyBytesPassed >= 0) {
        QVERIFY2(cut >= 0 && cut < whole, qPrintable(events.join(", ")));
        const QStringList between = events.mid(cut + 1, whole - cut - 1);
        QVERIFY2(between.contains("close") && between.lastIndexOf("open") > between.indexOf("close"),
                 qPrintable(events.join(", ")));
    } else {
        // The first attempt found the port refusing; the second opened it.
        QVERIFY2(whole >= 2 && events[whole - 1] == "open" && events[whole - 2] == "open refused",
                 qPrintable(events.join(", ")));
    }
}

// Connect ticked again while the previous run is still ending: a key clicked
// then goes to the new run. One clicked between the untick and the tick is
// dropped, as is every key clicked while disconnected.
void TestNetThread::keyForRunThatIsWaitingToStart()
{
    DevsimProcess dev;
    QVERIFY2(startDevice(dev, Tcp, 2, {}), qPrintable(dev.errorString()));
    NetThread worker;
    Recorder rec(worker);
    RunEndGate gate(worker);
    configure(worker, Tcp, 2, dev);
    worker.start();
    QVERIFY(waitUntil([&] { return rec.frames.size() >= 1; }, 10000));

    worker.stop();
    QVERIFY(gate.waitReached(10000)); // the run is ending, and stays so for now
    worker.presskey(8);               // disconnected: dropped
    worker.start();                   // waits for the run to end
    worker.presskey(4);               // for the new run
    gate.release();
    QVERIFY(waitUntil([&] { return !dev.keys().isEmpty(); }, 10000));
    const int frames = rec.frames.size();
    QVERIFY(waitUntil([&] { return rec.frames.size() >= frames + 2; }, 10000));
    QVERIFY(stopAndWait(worker));
    QCOMPARE(dev.keys(), QList<int>{4});
    QCOMPARE(rec.working(), (QStringList{"true", "false", "true", "false"}));
}

void TestNetThread::refusedPort_data()
{
    QTest::addColumn<int>("deviceType");
    QTest::addColumn<int>("requestsPerCycle");

    QTest::newRow("ruvex") << 0 << 6;
    QTest::newRow("kx3") << 2 << 5;
    QTest::newRow("kx2") << 1 << 1;
}

// A link that cannot be opened: every request of every cycle reports it once,
// and the polling goes on.
void TestNetThread::refusedPort()
{
    QFETCH(int, deviceType);
    QFETCH(int, requestsPerCycle);

    NetThread worker;
    Recorder rec(worker);
    worker.DeviceSetting(deviceType, 115200, 300, 1, Tcp, "127.0.0.1", QString(), closedTcpPort());
    worker.start();
    QVERIFY(waitUntil([&] { return rec.errors().size() >= 3 * requestsPerCycle + 1; }, 20000));
    QVERIFY(stopAndWait(worker));

    for (const QString& e : rec.errors())
        QCOMPARE(e, QStringLiteral("Could not open port"));
    QVERIFY(rec.frames.isEmpty());

    // The requests of one cycle are 30 ms apart, the cycles about 300 ms: group
    // the messages by the pauses between them. Every whole cycle has one message
    // per request.
    QList<int> groups;
    qint64 last = -1;
    for (const Recorder::Event& e : rec.events()) {
        if (e.text.startsWith("working "))
            continue;
        if (last < 0 || e.ms - last > 150)
            groups << 0;
        ++groups.last();
        last = e.ms;
    }
    groups.removeLast(); // the stop may have cut the last one short
    QVERIFY(groups.size() >= 2);
    for (int n : groups)
        QCOMPARE(n, requestsPerCycle);
}

void TestNetThread::silentDevice_data()
{
    QTest::addColumn<Link>("link");

    QTest::newRow("tcp") << Tcp;
    QTest::newRow("udp") << Udp;
    QTest::newRow("rtu") << Rtu;
}

// A device that never answers: "Timeout" for each request, and no frame.
void TestNetThread::silentDevice()
{
    QFETCH(Link, link);

    DevsimProcess dev;
    QVERIFY2(startDevice(dev, link, 0, {"--fault", "silent:1"}), qPrintable(dev.errorString()));
    NetThread worker;
    Recorder rec(worker);
    configure(worker, link, 0, dev, 100, 115200);
    worker.start();
    QVERIFY(waitUntil([&] { return rec.errors().size() >= 3; }, 20000));
    QVERIFY(stopAndWait(worker));
    for (const QString& e : rec.errors())
        QCOMPARE(e, QStringLiteral("Timeout"));
    QVERIFY(rec.frames.isEmpty());
}

void TestNetThread::serialTimeoutRaisedForSlowLines_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("minGap");

    // Consecutive reads of a silent device fail four response time-outs apart:
    // after each failed attempt the line must stay quiet for a response
    // time-out (the 100 ms pause and the 30 ms step pause count towards it)
    // before the next attempt goes out. 2200 ms at 550, 1200 ms at 300 (a
    // time-out lowered to 275 would give 1100). 2 ms for rounding.
    QTest::newRow("4800 baud: 550 ms") << 4800 << 4 * 550 - 2;
    QTest::newRow("9600 baud: 300 ms kept") << 9600 << 4 * 300 - 2;
}

// On the serial line the response time-out is raised to 2640000 / baud ms.
// Measured between the worker's own failure reports: its waits never end early,
// so load can only lengthen the gap. The device's stamps cannot tell 300 from
// 275 ms: a stamp that comes late on a busy machine shortens the gap it opens.
void TestNetThread::serialTimeoutRaisedForSlowLines()
{
    QFETCH(int, baud);
    QFETCH(int, minGap);

    DevsimProcess dev;
    QVERIFY2(startDevice(dev, Rtu, 2, {"--log", "--fault", "silent:1"}), qPrintable(dev.errorString()));
    NetThread worker;
    Recorder rec(worker);
    configure(worker, Rtu, 2, dev, 300, baud);
    worker.start();
    QVERIFY(waitUntil([&] { return rec.errors().size() >= 2; }, 20000));
    QVERIFY(stopAndWait(worker));
    // Each failed read was sent twice.
    const QList<LogEntry> log = dev.requests();
    QVERIFY(log.size() >= 4);
    QCOMPARE(log[0].addr, log[1].addr);
    QCOMPARE(log[2].addr, log[3].addr);
    QVERIFY(log[2].addr != log[0].addr);

    std::vector<Recorder::Event> failures;
    for (const Recorder::Event& e : rec.events())
        if (!e.text.startsWith("working "))
            failures.push_back(e);
    QCOMPARE(failures[0].text, QStringLiteral("Timeout"));
    QCOMPARE(failures[1].text, QStringLiteral("Timeout"));
    const qint64 gap = failures[1].ms - failures[0].ms;
    QVERIFY2(gap >= minGap, qPrintable(QString::number(gap)));
}

void TestNetThread::lateSerialReplyNeverTakenForAnother_data()
{
    QTest::addColumn<int>("delay");
    QTest::addColumn<bool>("framesExpected");

    // 50 ms after the worker's 300 ms time-out: without a quiet line, the next
    // block's request would take this late reply as its own.
    QTest::newRow("reply after the time-out") << 350 << false;
    QTest::newRow("reply within the time-out") << 150 << true;
}

// RTU has no transaction id: a reply that comes after its request gave up
// must never be shown as another block's data. Every frame shown is the
// device's frame, byte for byte, and the only errors are time-outs.
void TestNetThread::lateSerialReplyNeverTakenForAnother()
{
    QFETCH(int, delay);
    QFETCH(bool, framesExpected);

    const QByteArray frame = testFrame();
    FrameFile file(frame);
    DevsimProcess dev;
    QVERIFY2(
        startDevice(dev, Rtu, 2, {"--frame", file.path(), "--log", "--fault", QStringLiteral("delay:%1").arg(delay)}),
        qPrintable(dev.errorString()));
    NetThread worker;
    Recorder rec(worker);
    configure(worker, Rtu, 2, dev, 300);
    worker.start();
    if (framesExpected)
        QVERIFY(waitUntil([&] { return rec.frames.size() >= 3; }, 20000));
    else
        QVERIFY(waitUntil([&] { return dev.requests().size() >= 12; }, 30000));
    QVERIFY(stopAndWait(worker));

    for (const Recorder::Frame& f : rec.frames)
        QCOMPARE(f.bytes, frame);
    for (const QString& e : rec.errors())
        QCOMPARE(e, QStringLiteral("Timeout"));
    QCOMPARE(rec.errors().isEmpty(), framesExpected);
}

void TestNetThread::noisySerialLine_data()
{
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<int>("framesWanted"); // run until this many frames; 0: for runMs
    QTest::addColumn<int>("runMs");
    QTest::addColumn<int>("framedReads"); // at least this share (%) of the fifth block's reads make a frame

    // A stray byte just before the first reply, and then one every 50 ms, far
    // more often than the 300 ms response time-out. About two frames a second
    // on a quiet line; they must keep coming.
    QTest::newRow("a stray byte every 50 ms") << QStringList{"--fault", "noise:50"} << 6 << 30000 << 0;
    // The device answers 30 ms after each request, so a stray byte comes in
    // front of some three replies in five: each is dropped, and the reply read
    // in the same attempt. Frames come at close to the quiet line's rate of
    // two a second: every cycle's fifth block makes one, and 30 of them take
    // some 15 s (the run allows 30).
    QTest::newRow("a stray byte every 50 ms, replies after 30 ms")
        << QStringList{"--fault", "delay:30", "--fault", "noise:50"} << 30 << 30000 << 90;
    // The unit's own address every 100 ms and the device answering 150 ms
    // after each request: an address that comes alone, followed by silence,
    // was not the reply's start and is dropped, and the reply behind it is
    // taken in the same attempt. Frames come at the device's own pace, about
    // one a second; 15 of them take some 17 s.
    QTest::newRow("the unit's address every 100 ms, replies after 150 ms")
        << QStringList{"--fault", "delay:150", "--fault", "noise:100:0x01"} << 15 << 40000 << 90;
    // A device slower than the response time-out: every reply 590 ms after its
    // request, and the unit's address every 100 ms, which may begin a reply.
    // No attempt gives up before its response deadline, and the late reply
    // must never be shown as another block's data (the first four blocks have
    // the same length, so only their timing tells their replies apart). For a
    // minute; every request fails, and says so.
    QTest::newRow("device slower than the time-out, the unit's address every 100 ms")
        << QStringList{"--fault", "delay:590", "--fault", "noise:100:0x01"} << 0 << 60000 << 0;
}

// A serial line that is never quiet for long (noise on a long run, a device
// that chatters, another master's traffic): every frame shown is the device's
// own, byte for byte, the only errors are those of spoilt replies, and a stop
// is prompt.
void TestNetThread::noisySerialLine()
{
    QFETCH(QStringList, faults);
    QFETCH(int, framesWanted);
    QFETCH(int, runMs);
    QFETCH(int, framedReads);

    const QByteArray frame = testFrame();
    FrameFile file(frame);
    DevsimProcess dev;
    QVERIFY2(startDevice(dev, Rtu, 2, QStringList{"--frame", file.path(), "--log"} + faults),
             qPrintable(dev.errorString()));
    NetThread worker;
    Recorder rec(worker);
    configure(worker, Rtu, 2, dev, 300);
    worker.start();
    if (framesWanted > 0)
        QVERIFY2(
            waitUntil([&] { return rec.frames.size() >= framesWanted; }, runMs),
            qPrintable(QStringLiteral("%1 frames; errors: %2").arg(rec.frames.size()).arg(rec.errors().join(", "))));
    else
        QTest::qWait(runMs);

    QElapsedTimer t;
    t.start();
    worker.stop();
    QVERIFY(worker.wait(15000));
    QVERIFY2(t.elapsed() < 1500, qPrintable(QString::number(t.elapsed())));

    for (const Recorder::Frame& f : rec.frames)
        QCOMPARE(f.bytes, frame);
    // Only what a stray byte or a late reply does to a reply, when it spoilt
    // both attempts.
    const QStringList spoilt{"Invalid checksum", "Invalid response format", "Timeout"};
    const QStringList errors = rec.errors();
    for (const QString& e : errors)
        QVERIFY2(spoilt.contains(e), qPrintable(e));
    if (framesWanted == 0) {
        // Polling went on all along (a request takes some 1.5 s on this
        // line), and every request failed and said so: no reply came in time,
        // so any read that succeeded took a reply meant for an earlier attempt
        // (at most the one under way at the stop goes unreported, with its
        // two attempts).
        const int attempts = dev.requests().size();
        QVERIFY2(attempts >= 20, qPrintable(QString::number(attempts)));
        QVERIFY2(rec.frames.isEmpty(), qPrintable(QString::number(rec.frames.size())));
        QVERIFY2(errors.size() * 2 >= attempts - 2,
                 qPrintable(QStringLiteral("%1 errors for %2 attempts").arg(errors.size()).arg(attempts)));
    }
    if (framedReads > 0) {
        // A read of the fifth block that fails, or needs a second attempt,
        // costs its cycle's frame; counted against the reads rather than the
        // clock, so a slow machine does not lower the share.
        const int fifthBlock = 0xE800 + 4 * 104;
        int fifthReads = 0;
        for (const LogEntry& r : dev.requests())
            fifthReads += r.fc == 3 && r.addr == fifthBlock ? 1 : 0;
        QVERIFY2(rec.frames.size() * 100 >= framedReads * fifthReads,
                 qPrintable(QStringLiteral("%1 frames, %2 reads of the fifth block; errors: %3")
                                .arg(rec.frames.size())
                                .arg(fifthReads)
                                .arg(errors.join(", "))));
    }
}

void TestNetThread::tricklingReplyIsNoException_data()
{
    QTest::addColumn<Link>("link");
    QTest::newRow("tcp") << Tcp;
    QTest::newRow("udp") << Udp;
}

// A reply that trickles in, a byte every 50 ms, outlasts its attempt, and its
// bytes keep coming during the attempts that follow, so that any byte may
// stand at the function code's place. The device refuses nothing: no request
// may report one of its exceptions, only that no reply came or that what came
// was no reply to the request.
void TestNetThread::tricklingReplyIsNoException()
{
    QFETCH(Link, link);

    const QByteArray frame = testFrame();
    FrameFile file(frame);
    DevsimProcess dev;
    QVERIFY2(startDevice(dev, link, 2, {"--frame", file.path(), "--log", "--fault", "chunk:1:50"}),
             qPrintable(dev.errorString()));
    NetThread worker;
    Recorder rec(worker);
    configure(worker, link, 2, dev, 300);
    worker.start();
    // Some 25 bytes of a reply per attempt, read from wherever the trickle has
    // got to: 12 attempts, where half the bytes of the frame have the top bit.
    QVERIFY(waitUntil([&] { return dev.requests().size() >= 12; }, 60000));
    QVERIFY(stopAndWait(worker));

    QVERIFY(!rec.errors().isEmpty());
    for (const QString& e : rec.errors())
        QVERIFY2(e == QLatin1String("Timeout") || e == QLatin1String("Invalid response format"), qPrintable(e));
    QVERIFY(rec.frames.isEmpty());
}

// A failed fifth block: no frame for that cycle, and the next frame comes from
// the other buffer.
void TestNetThread::failedFifthBlock()
{
    // "KRAVO-KX3" sends five reads a cycle. Reply 10 carries a wrong transaction
    // id and request 11 goes unanswered: both attempts of the second cycle's fifth
    // block fail. The other failures these faults cause later are retried away.
    const QByteArray frame = testFrame();
    FrameFile file(frame);
    DevsimProcess dev;
    QVERIFY2(startDevice(dev, Tcp, 2, {"--frame", file.path(), "--fault", "wrongtid:10", "--fault", "silent:11"}),
             qPrintable(dev.errorString()));
    NetThread worker;
    Recorder rec(worker);
    configure(worker, Tcp, 2, dev, 200);
    worker.start();
    QVERIFY(waitUntil([&] { return rec.frames.size() >= 2; }, 20000));
    QVERIFY(stopAndWait(worker));

    // Cycle 1 filled buffer A, the failed cycle 2 buffer B, cycle 3 A again.
    QCOMPARE(rec.frames[1].buffer, rec.frames[0].buffer);
    QCOMPARE(rec.frames[1].bytes, frame);
    QCOMPARE(rec.errors(), QStringList{"Timeout"});
}

// The device drops the TCP connection: the next request connects again and the
// frames go on.
void TestNetThread::droppedConnectionRecovers()
{
    // Every connection is closed by the device after its seventh reply, so each
    // cycle or so one request meets a closed connection.
    const QByteArray frame = testFrame();
    FrameFile file(frame);
    DevsimProcess dev;
    QVERIFY2(startDevice(dev, Tcp, 2, {"--frame", file.path(), "--fault", "drop:7", "--log"}),
             qPrintable(dev.errorString()));
    NetThread worker;
    Recorder rec(worker);
    configure(worker, Tcp, 2, dev, 200);
    worker.start();
    QVERIFY(waitUntil([&] { return rec.frames.size() >= 4; }, 20000));
    QVERIFY(stopAndWait(worker));

    // The request's second attempt connects again, so no request fails.
    QVERIFY(dev.requests().size() >= 20);
    QVERIFY2(rec.errors().isEmpty(), qPrintable(rec.errors().join(", ")));
    for (const auto& f : rec.frames)
        QCOMPARE(f.bytes, frame);
}

void TestNetThread::badBaudRate_data()
{
    QTest::addColumn<int>("baud");

    QTest::newRow("none selected") << 0;
    QTest::newRow("negative") << -9600;
}

// A serial run without a usable baud rate reports it once and does not poll,
// but it is a run like any other: working true, then false when stopped.
void TestNetThread::badBaudRate()
{
    QFETCH(int, baud);

    DevsimProcess dev;
    QVERIFY2(startDevice(dev, Rtu, 0, {"--log"}), qPrintable(dev.errorString()));
    NetThread worker;
    Recorder rec(worker);
    configure(worker, Rtu, 0, dev, 300, baud);
    worker.start();
    QVERIFY(waitUntil([&] { return !rec.errors().isEmpty(); }, 10000));
    QTest::qWait(1200);
    QCOMPARE(rec.errors(), QStringList{NetThread::invalidBaudRateMessage()});
    QCOMPARE(rec.working(), QStringList{"true"});
    QVERIFY(worker.isRunning());
    QVERIFY(stopAndWait(worker));
    QCOMPARE(rec.working(), (QStringList{"true", "false"}));
    QVERIFY(dev.requests().isEmpty());
    QVERIFY(rec.frames.isEmpty());
}

// A stop during the wait at the start of a cycle ends the run at once: no new
// cycle begins.
void TestNetThread::stopDuringCycleWait()
{
    DevsimProcess dev;
    QVERIFY2(startDevice(dev, Tcp, 0, {"--log", "--lamps", "0x5A"}), qPrintable(dev.errorString()));
    NetThread worker;
    Recorder rec(worker);
    configure(worker, Tcp, 0, dev);
    worker.start();
    // The first cycle waits until a period after the run's start.
    QTest::qWait(200);
    QVERIFY(dev.requests().isEmpty());
    QElapsedTimer t;
    t.start();
    QVERIFY(stopAndWait(worker));
    QVERIFY2(t.elapsed() < 1500, qPrintable(QString::number(t.elapsed())));
    QTest::qWait(300);
    QVERIFY(dev.requests().isEmpty());
    QCOMPARE(rec.working(), (QStringList{"true", "false"}));
    QVERIFY(rec.errors().isEmpty());
}

void TestNetThread::stopIsPrompt_data()
{
    QTest::addColumn<Link>("link");
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<int>("timeout"); // ms, as stored
    QTest::addColumn<int>("baud");

    // A stored time-out of 20 s: every wait below would last that long, or
    // longer.
    QTest::newRow("tcp, silent device") << Tcp << QStringList{"--fault", "silent:1"} << 20000 << 115200;
    QTest::newRow("udp, silent device") << Udp << QStringList{"--fault", "silent:1"} << 20000 << 115200;
    QTest::newRow("rtu, silent device") << Rtu << QStringList{"--fault", "silent:1"} << 20000 << 115200;
    QTest::newRow("udp, slow device") << Udp << QStringList{"--fault", "delay:15000"} << 20000 << 115200;
    QTest::newRow("tcp, dribbling bytes") << Tcp << QStringList{"--fault", "chunk:1:90"} << 20000 << 115200;
    QTest::newRow("rtu, dribbling bytes") << Rtu << QStringList{"--fault", "chunk:1:40"} << 20000 << 115200;
    // A damaged reply, then the wait for a quiet line of 20 s.
    QTest::newRow("rtu, waiting for a quiet line") << Rtu << QStringList{"--fault", "badcrc:1"} << 20000 << 115200;
    // Bytes that never stop: the unit's address, which may begin a reply,
    // every millisecond, so that no read of the line comes back empty; the
    // device never answers. The stop must not wait for the line to fall
    // quiet, nor for the attempt's deadline (over 20 s; at 4800 baud and
    // 550 ms, over 2 s, some 1.8 s after a stop half-way through the time-out).
    const QStringList noisy{"--fault", "silent:1", "--fault", "noise:1:0x01"};
    QTest::newRow("rtu, the unit's address every millisecond") << Rtu << noisy << 20000 << 115200;
    QTest::newRow("rtu at 4800 baud, the unit's address every millisecond") << Rtu << noisy << 550 << 4800;
}

// Unticking Connect ends the run within about a second whatever the stored
// time-out and whatever the device does, and the request cut short is not
// reported.
void TestNetThread::stopIsPrompt()
{
    QFETCH(Link, link);
    QFETCH(QStringList, faults);
    QFETCH(int, timeout);
    QFETCH(int, baud);

    DevsimProcess dev;
    QVERIFY2(startDevice(dev, link, 0, QStringList{"--log"} + faults), qPrintable(dev.errorString()));
    NetThread worker;
    Recorder rec(worker);
    configure(worker, link, 0, dev, timeout, baud);
    worker.start();
    QVERIFY(waitUntil([&] { return !dev.requests().isEmpty(); }, 10000));
    // Well into the first request's wait, before its response time-out.
    QTest::qWait(std::min(700, timeout / 2));
    const int errorsBefore = rec.errors().size();
    QElapsedTimer t;
    t.start();
    worker.stop();
    QVERIFY(worker.wait(15000));
    const qint64 ms = t.elapsed();
    QVERIFY2(ms < 1500, qPrintable(QString::number(ms)));
    QCOMPARE(rec.working(), (QStringList{"true", "false"}));
    QCOMPARE(rec.errors().size(), errorsBefore);
}

// The device type, the unit address and the time-out are taken afresh at every
// step; the link settings only at the next run start.
void TestNetThread::settingsReadEveryStep()
{
    // On the serial line a device answers only its own unit.
    DevsimProcess dev;
    QVERIFY2(startDevice(dev, Rtu, 2, {"--unit", "7", "--log"}), qPrintable(dev.errorString()));
    NetThread worker;
    Recorder rec(worker);
    configure(worker, Rtu, 2, dev, 300, 115200, 7);
    worker.start();
    QVERIFY(waitUntil([&] { return rec.frames.size() >= 1; }, 10000));
    QVERIFY(rec.errors().isEmpty());

    // Another unit and a short time-out: the same run now times out.
    configure(worker, Rtu, 2, dev, 50, 115200, 8);
    QVERIFY(waitUntil([&] { return !rec.errors().isEmpty(); }, 10000));
    QCOMPARE(rec.errors().first(), QStringLiteral("Timeout"));
    // Back to the device's unit as a "Ruvex 3": frames again, now with lamp reads.
    configure(worker, Rtu, 0, dev, 300, 115200, 7);
    const int frames = rec.frames.size();
    QVERIFY(waitUntil([&] { return rec.frames.size() >= frames + 2; }, 10000));
    QVERIFY(stopAndWait(worker));
    QCOMPARE(rec.working(), (QStringList{"true", "false"}));
    bool lampRead = false;
    for (const LogEntry& e : dev.requests())
        lampRead = lampRead || (e.fc == 3 && e.addr == 0xEF60);
    QVERIFY(lampRead);
}

// Stop ends the run, and nothing is polled after it; a later start polls again.
void TestNetThread::stopThenStartAgain()
{
    DevsimProcess dev;
    QVERIFY2(startDevice(dev, Tcp, 0, {"--log"}), qPrintable(dev.errorString()));
    NetThread worker;
    Recorder rec(worker);
    configure(worker, Tcp, 0, dev);
    worker.start();
    QVERIFY(waitUntil([&] { return rec.frames.size() >= 1; }, 10000));
    worker.stop();
    QVERIFY(waitUntil([&] { return rec.working().size() == 2; }, 10000));
    QVERIFY(worker.wait(10000));
    const int requests = dev.requests().size();
    const int frames = rec.frames.size();
    QTest::qWait(800);
    QCOMPARE(dev.requests().size(), requests);
    QCOMPARE(rec.frames.size(), frames);

    worker.start();
    QVERIFY(waitUntil([&] { return rec.frames.size() >= frames + 2; }, 10000));
    QVERIFY(stopAndWait(worker));
    QCOMPARE(rec.working(), (QStringList{"true", "false", "true", "false"}));
}

void TestNetThread::restartAfterStopInARead_data()
{
    QTest::addColumn<Link>("link");
    QTest::addColumn<int>("delay");     // ms from each read to the device's reply
    QTest::addColumn<int>("cutBlock");  // the read cut short: of this block (0 to 4)
    // A run in between: "port" (another serial port), "tcp", "same port", or none.
    QTest::addColumn<QString>("other");
    QTest::addColumn<int>("otherMs");   // how long that run lasts
    QTest::addColumn<bool>("heldBack"); // the new run waits for the reply to the read cut short

    // 9600 baud, a 1000 ms time-out. The device answers every read 600 ms
    // after it; the stop cuts the read of block 1 short a moment after it
    // went out, and the start follows at once (Connect unticked and ticked
    // again). The reply to that read is still to come when the new run's
    // first request would go out, about 500 ms after the start.
    QTest::newRow("rtu at 9600 baud") << Rtu << 600 << 1 << QString() << 0 << true;
    // A new connection cannot carry the old reply: nothing to wait for.
    QTest::newRow("tcp") << Tcp << 600 << 1 << QString() << 0 << false;
    // A device at 900 ms, cut short in the read of block 0; then a run on
    // another port (switched to and back through the settings) or over TCP,
    // and the run on the first port again: it still waits for the reply.
    QTest::newRow("rtu, another port briefly, rtu again") << Rtu << 900 << 0 << "port" << 100 << true;
    QTest::newRow("rtu, tcp briefly, rtu again") << Rtu << 900 << 0 << "tcp" << 100 << true;
    // A run on the same port stopped while it waits for the reply, before its
    // first request: the next run still waits for what is left of it.
    QTest::newRow("rtu, stopped again while waiting, rtu again") << Rtu << 900 << 0 << "same port" << 700 << true;
    // Long enough on the other port for the reply to have come and gone: the
    // run on the first port starts as a fresh one does. The run on the other
    // port is never held back by the first port's line.
    QTest::newRow("rtu, another port for long, rtu again") << Rtu << 900 << 0 << "port" << 3000 << false;
}

// A stop in the middle of a read, then a start: on the serial line the reply
// to the read cut short must not be taken for the new run's first block (RTU
// has no transaction id, and the device is still on the wire), so the new
// run waits it out before its first request, whatever ran on other ports or
// links in between; every block of its first frame holds its own data. A run
// that need not wait, does not.
void TestNetThread::restartAfterStopInARead()
{
    QFETCH(Link, link);
    QFETCH(int, delay);
    QFETCH(int, cutBlock);
    QFETCH(QString, other);
    QFETCH(int, otherMs);
    QFETCH(bool, heldBack);

    const int timeout = 1000;
    const int baud = 9600;
    const QByteArray frame = testFrame();
    FrameFile file(frame);
    DevsimProcess dev;
    QVERIFY2(startDevice(dev, link, 2, {"--frame", file.path(), "--log", "--fault", "delay:" + QString::number(delay)}),
             qPrintable(dev.errorString()));
    // The other device is a "KRAVO-KX2" that answers at once: its frames
    // carry no lamps, which tells them from the first device's.
    const bool samePort = other == "same port";
    const Link otherLink = other == "tcp" ? Tcp : Rtu;
    DevsimProcess anotherDev;
    if (!other.isEmpty() && !samePort)
        QVERIFY2(startDevice(anotherDev, otherLink, 1, {"--log"}), qPrintable(anotherDev.errorString()));
    DevsimProcess& otherDev = samePort ? dev : anotherDev;

    NetThread worker;
    Recorder rec(worker);
    configure(worker, link, 2, dev, timeout, baud);
    worker.start();
    const uint16_t cutAddress = uint16_t(NetThread::kScreenAddress + cutBlock * NetThread::kBlockRegisters[0]);
    const auto cutRead = [&] {
        const QList<LogEntry> log = dev.requests();
        for (int i = 0; i < log.size(); ++i)
            if (log[i].addr == cutAddress)
                return i;
        return -1;
    };
    // Stopped as soon as the device's log shows the read (some ms after it
    // went out), long before its reply is due.
    QVERIFY(waitUntil([&] { return cutRead() >= 0; }, 15000));
    worker.stop();
    int runs = 1;

    if (!other.isEmpty()) {
        configure(worker, otherLink, samePort ? 2 : 1, otherDev, timeout, baud);
        QElapsedTimer sinceOther;
        sinceOther.start();
        worker.start();
        ++runs;
        QVERIFY(waitUntil([&] { return rec.working().count("true") == runs; }, 5000));
        if (otherMs >= 1500) {
            // Its first request goes out about 500 ms after its start.
            QVERIFY(waitUntil([&] { return !otherDev.requests().isEmpty(); }, 5000));
            QVERIFY2(sinceOther.elapsed() < 1500, qPrintable(QString::number(sinceOther.elapsed())));
        }
        QVERIFY(waitUntil([&] { return sinceOther.elapsed() >= otherMs; }, otherMs + 1000));
        worker.stop();
        configure(worker, link, 2, dev, timeout, baud);
    }

    QElapsedTimer sinceStart;
    sinceStart.start();
    worker.start();
    ++runs;
    const int cut = cutRead();
    QVERIFY(waitUntil([&] { return dev.requests().size() > cut + 1; }, 10000));
    const qint64 firstRequest = sinceStart.elapsed();
    // The first device's frames carry lamps; the other's do not.
    const auto ownFrame = [&]() -> const Recorder::Frame* {
        for (const Recorder::Frame& f : rec.frames)
            if (f.hasLamps)
                return &f;
        return nullptr;
    };
    QVERIFY(waitUntil([&] { return ownFrame() != nullptr; }, 20000));
    QVERIFY(stopAndWait(worker));

    QStringList working;
    for (int r = 0; r < runs; ++r)
        working << "true"
                << "false";
    QCOMPARE(rec.working(), working);
    // The first run made no frame; this is the last run's first.
    QCOMPARE(ownFrame()->bytes, frame);
    QCOMPARE(rec.errors(), QStringList());

    const QList<LogEntry> log = dev.requests();
    QCOMPARE(log[cut + 1].addr, int(NetThread::kScreenAddress));
    const qint64 gap = log[cut + 1].ms - log[cut].ms;
    if (heldBack) {
        // Every byte that comes less than twice the time-out after the read
        // cut short is waited out first (the device's log times each request
        // a little after it arrived, both alike).
        QVERIFY2(gap >= 2 * timeout - 100, qPrintable(QString::number(gap)));
    } else {
        // About 500 ms after the start, as every run begins.
        QVERIFY2(firstRequest < 1500, qPrintable(QString::number(firstRequest)));
    }
}

// A start that comes while the previous run is still ending is not lost: the next
// run follows with the settings delivered just before it.
void TestNetThread::startWhileEnding()
{
    const QByteArray frame = testFrame();
    FrameFile file(frame);
    DevsimProcess graphic;
    DevsimProcess text;
    QVERIFY2(startDevice(graphic, Tcp, 0, {"--frame", file.path()}), qPrintable(graphic.errorString()));
    QVERIFY2(startDevice(text, Tcp, 1, {"--text", "second", "device"}), qPrintable(text.errorString()));

    NetThread worker;
    Recorder rec(worker);
    RunEndGate gate(worker);
    configure(worker, Tcp, 0, graphic);
    worker.start();
    QVERIFY(waitUntil([&] { return rec.frames.size() >= 1; }, 10000));

    // As the main window does when Connect is unticked and ticked again at once,
    // while the run is still ending.
    worker.stop();
    QVERIFY(gate.waitReached(10000));
    configure(worker, Tcp, 1, text);
    worker.start();
    gate.release();
    QVERIFY(waitUntil([&] { return !rec.frames.isEmpty() && !rec.frames.last().hasLamps; }, 10000));
    QCOMPARE(rec.frames.last().bytes.left(6), QByteArray("second"));
    QCOMPARE(rec.working(), (QStringList{"true", "false", "true"}));
    QVERIFY(stopAndWait(worker));
    QCOMPARE(rec.working(), (QStringList{"true", "false", "true", "false"}));
}

// stop() after such a start cancels it.
void TestNetThread::stopCancelsPendingStart()
{
    DevsimProcess dev;
    QVERIFY2(startDevice(dev, Tcp, 2, {"--log"}), qPrintable(dev.errorString()));
    NetThread worker;
    Recorder rec(worker);
    RunEndGate gate(worker);
    configure(worker, Tcp, 2, dev);
    worker.start();
    QVERIFY(waitUntil([&] { return rec.frames.size() >= 1; }, 10000));
    worker.stop();
    QVERIFY(gate.waitReached(10000));
    worker.start();
    worker.stop();
    gate.release();
    QVERIFY(worker.wait(10000));
    QTest::qWait(1000);
    QCOMPARE(rec.working(), (QStringList{"true", "false"}));
    QVERIFY(!worker.isRunning());
}

void TestNetThread::startThroughQThread_data()
{
    QTest::addColumn<bool>("asQThread");
    QTest::newRow("through a QThread") << true;
    QTest::newRow("with a priority") << false;
}

// However the thread is started, a run begins with the stop of the last run
// forgotten and without a key left over from it; a stop that follows the
// start at once still ends it.
void TestNetThread::startThroughQThread()
{
    QFETCH(bool, asQThread);

    DevsimProcess dev;
    QVERIFY2(startDevice(dev, Tcp, 2, {"--log"}), qPrintable(dev.errorString()));
    NetThread worker;
    Recorder rec(worker);
    configure(worker, Tcp, 2, dev);
    const auto startIt = [&] {
        if (asQThread)
            static_cast<QThread&>(worker).start();
        else
            worker.start(QThread::LowPriority);
    };

    startIt();
    QVERIFY(waitUntil([&] { return rec.frames.size() >= 1; }, 10000));
    // A key clicked just before Connect is unticked: the run ends before its
    // key step.
    worker.presskey(6);
    QVERIFY(stopAndWait(worker));

    startIt();
    QVERIFY(waitUntil([&] { return rec.frames.size() >= 3; }, 10000));
    QVERIFY(worker.isRunning());
    QVERIFY(stopAndWait(worker));
    QVERIFY(dev.keys().isEmpty());

    // Started and stopped at once: the run ends and polls nothing.
    const int requests = dev.requests().size();
    startIt();
    worker.stop();
    QVERIFY(worker.wait(10000));
    QTest::qWait(700);
    QCOMPARE(dev.requests().size(), requests);
    QCOMPARE(rec.working(), (QStringList{"true", "false", "true", "false", "true", "false"}));
}

QTEST_GUILESS_MAIN(TestNetThread)
#include "tst_netthread.moc"
