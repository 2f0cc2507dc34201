// SerialPort on the POSIX serial driver, against a pseudo-terminal pair: the
// port opens the terminal end by its name under /dev, and the test plays the
// device on the other end.

#include "comm/error.h"
#include "comm/modbusrtu.h"
#include "comm/serialport.h"
#include "comm/serialportconnection.h"
#include "platform/serialapi.h"
#include "platform/serialtermios.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A fresh pseudo-terminal pair. The device end (master) is raw and
// non-blocking; the terminal end starts out cooked, with every translation the
// port has to switch off, so the tests show that open() makes it raw.
class PtyPair
{
public:
    PtyPair()
    {
        char path[256] = {};
        if (openpty(&master, &slave, path, nullptr, nullptr) != 0)
            return;
        termios raw;
        tcgetattr(master, &raw);
        cfmakeraw(&raw);
        tcsetattr(master, TCSANOW, &raw);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

        termios cooked;
        tcgetattr(slave, &cooked);
        cooked.c_iflag |= ICRNL | INLCR | IXON | IXOFF | ISTRIP | INPCK | PARMRK | BRKINT;
        cooked.c_oflag |= OPOST | ONLCR;
        cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
        tcsetattr(slave, TCSANOW, &cooked);

        const QString full = QString::fromLocal8Bit(path);
        if (full.startsWith(QLatin1String("/dev/")))
            name = full.mid(5);
    }
    ~PtyPair()
    {
        if (slave >= 0)
            ::close(slave);
        if (master >= 0)
            ::close(master);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return master >= 0 && slave >= 0 && !name.isEmpty(); }

    bool send(const QByteArray& bytes)
    {
        qint64 done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master, bytes.constData() + done, bytes.size() - done);
            if (n > 0)
                done += n;
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
        }
        return true;
    }

    // What the port sent: up to count bytes, waiting at most ms for them.
    QByteArray receive(int count, int ms = 5000)
    {
        QByteArray got;
        QElapsedTimer timer;
        timer.start();
        while (got.size() < count && timer.elapsed() < ms) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = ::read(master, buf, qMin<qint64>(sizeof buf, count - got.size()));
            if (n > 0)
                got.append(buf, int(n));
        }
        return got;
    }

    // Waits until the terminal end holds count unread bytes.
    bool waitPending(int count, int ms = 5000)
    {
        QElapsedTimer timer;
        timer.start();
        int pending = 0;
        while (timer.elapsed() < ms) {
            if (ioctl(slave, FIONREAD, &pending) == 0 && pending >= count)
                return true;
            QThread::msleep(2);
        }
        return false;
    }

    // Raw terminal end, as a port leaves it once open; for tests that drive
    // the driver's calls without a port.
    void makeTerminalRaw()
    {
        termios raw;
        tcgetattr(slave, &raw);
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
    }

    termios attributes() const
    {
        termios tio{};
        tcgetattr(slave, &tio);
        return tio;
    }

    int master = -1;
    int slave = -1;
    QString name; // such as pts/3
};

// Reads from the port until count bytes came or ms passed.
QByteArray readFromPort(SerialPort& port, int count, int ms = 5000)
{
    QByteArray got;
    QElapsedTimer timer;
    timer.start();
    char buf[512];
    while (got.size() < count && timer.elapsed() < ms) {
        const int n = port.read(buf, qMin<int>(sizeof buf, count - got.size()));
        if (n > 0)
            got.append(buf, n);
        else
            QThread::msleep(1);
    }
    return got;
}

// Every byte value, and the ones a terminal likes to act on next to each other.
QByteArray allByteValues()
{
    QByteArray bytes;
    for (int i = 0; i < 256; ++i)
        bytes.append(char(i));
    bytes.append(QByteArray("\r\n\n\r\x11\x13\x13\x11\x00\x00\xff\xff\x7f\x03\x04\x1a\x1c", 17));
    return bytes;
}

} // namespace

class TestSerialPosix : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void rawBytesBothWays();
    void openMakesTerminalRaw();
    void readWaitsBrieflyForFirstByte();
    void readReturnsWhenFirstByteComes();
    void readTimeouts_data();
    void readTimeouts();
    void silentExchangeCostsLittleCpu();
    void clearDropsInput();
    void openDropsWhatCameBefore();
    void exclusiveOpen();
    void readTextOnTerminal();
    void longWrite();
    void lineSettings_data();
    void lineSettings();
    void parityAndDataBits_data();
    void parityAndDataBits();
    void noSerialDevice_data();
    void noSerialDevice();
    void nameOutsideDevNeverOpened_data();
    void nameOutsideDevNeverOpened();

    void blockToTermios_data();
    void blockToTermios();
    void termiosToBlock_data();
    void termiosToBlock();

private:
    std::unique_ptr<PtyPair> pty;
};

void TestSerialPosix::init()
{
    // Tests of other areas may swap drivers; these need the real one.
    platform::setSerialDriver(nullptr);
    pty.reset(new PtyPair);
    if (!pty->ok())
        QSKIP("no pseudo-terminal available");
}

void TestSerialPosix::cleanup()
{
    pty.reset();
}

void TestSerialPosix::rawBytesBothWays()
{
    SerialPort port(pty->name);
    QVERIFY(port.open());
    const QByteArray bytes = allByteValues();

    QVERIFY(port.write(bytes.constData(), bytes.size()));
    QCOMPARE(pty->receive(bytes.size()).toHex(), bytes.toHex());
    // Nothing added after them either (no echo, no CR before LF).
    QCOMPARE(pty->receive(1, 100), QByteArray());

    QVERIFY(pty->send(bytes));
    QCOMPARE(readFromPort(port, bytes.size()).toHex(), bytes.toHex());
    QCOMPARE(port.read(nullptr, 0), 0);
    char extra[8];
    QCOMPARE(port.read(extra, sizeof extra), 0);
    port.close();
}

void TestSerialPosix::openMakesTerminalRaw()
{
    SerialPort port(pty->name);
    QVERIFY(port.open());
    const termios tio = pty->attributes();
    QCOMPARE(tio.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP | INPCK | PARMRK | BRKINT), tcflag_t(0));
    QVERIFY(tio.c_iflag & IGNBRK);
    QCOMPARE(tio.c_oflag & OPOST, tcflag_t(0));
    QCOMPARE(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), tcflag_t(0));
    QCOMPARE(tio.c_cflag & CSIZE, tcflag_t(CS8));
    QCOMPARE(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), tcflag_t(0));
    QVERIFY(tio.c_cflag & CREAD);
    QVERIFY(tio.c_cflag & CLOCAL);
    QCOMPARE(cfgetospeed(&tio), speed_t(B9600));
    QCOMPARE(int(tio.c_cc[VMIN]), 0);
    QCOMPARE(int(tio.c_cc[VTIME]), 0);
    QVERIFY(port.flush());
    port.close();
}

void TestSerialPosix::readWaitsBrieflyForFirstByte()
{
    SerialPort port(pty->name);
    QVERIFY(port.open());
    char buf[64];

    // Silence: every read waits its little while for a first byte, so a
    // caller polling for a reply sleeps rather than spins.
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < 10; ++i)
        QCOMPARE(port.read(buf, sizeof buf), 0);
    QVERIFY2(timer.elapsed() >= 10 * (SerialPort::kReadWaitMs - 1), qPrintable(QString::number(timer.elapsed())));
    QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));

    // Bytes already there come at once, at most as many as asked for.
    QVERIFY(pty->send("abcdef"));
    QVERIFY(pty->waitPending(6));
    QCOMPARE(port.read(buf, 4), 4);
    QCOMPARE(QByteArray(buf, 4), QByteArray("abcd"));
    QCOMPARE(port.read(buf, sizeof buf), 2);
    QCOMPARE(QByteArray(buf, 2), QByteArray("ef"));
    port.close();
}

// The driver's wait for the first byte ends when the byte comes, not when the
// time-outs' constant runs out.
void TestSerialPosix::readReturnsWhenFirstByteComes()
{
    using namespace platform;
    const QString path = QStringLiteral("\\\\.\\") + pty->name;
    const SerialHandle handle =
        createFile(reinterpret_cast<const char16_t*>(path.utf16()), kGenericRead | kGenericWrite, 0, kOpenExisting, 0);
    QVERIFY(handle != kInvalidHandleValue);
    pty->makeTerminalRaw();
    const CommTimeouts longWait{kMaxDword, kMaxDword, 4000, 0, 0};
    QVERIFY(setCommTimeouts(handle, &longWait));

    std::thread device([this] {
        QThread::msleep(150);
        pty->send("z");
    });
    char byte = 0;
    std::uint32_t got = 0;
    QElapsedTimer timer;
    timer.start();
    const bool ok = readFile(handle, &byte, 1, &got);
    const qint64 elapsed = timer.elapsed();
    device.join();
    QVERIFY(ok);
    QCOMPARE(got, 1u);
    QCOMPARE(byte, 'z');
    QVERIFY2(elapsed >= 100 && elapsed < 3000, qPrintable(QString::number(elapsed)));
    QVERIFY(closeHandle(handle));
}

// The two read time-outs a port can ask for, and what the driver refuses.
void TestSerialPosix::readTimeouts_data()
{
    QTest::addColumn<uint>("interval");
    QTest::addColumn<uint>("multiplier");
    QTest::addColumn<uint>("constant");
    QTest::addColumn<uint>("writeConstant");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<int>("waitMs"); // how long a read of nothing takes, at least

    const uint max = platform::kMaxDword;
    QTest::newRow("return at once") << max << 0u << 0u << 0u << true << 0;
    QTest::newRow("wait for the first byte") << max << max << 60u << 0u << true << 60;
    QTest::newRow("no constant to wait") << max << max << 0u << 0u << false << 0;
    QTest::newRow("endless constant") << max << max << max << 0u << false << 0;
    QTest::newRow("blocking read") << 0u << 0u << 0u << 0u << false << 0;
    QTest::newRow("interval wait") << 20u << 0u << 0u << 0u << false << 0;
    QTest::newRow("write time-out") << max << 0u << 0u << 100u << false << 0;
}

void TestSerialPosix::readTimeouts()
{
    using namespace platform;
    QFETCH(uint, interval);
    QFETCH(uint, multiplier);
    QFETCH(uint, constant);
    QFETCH(uint, writeConstant);
    QFETCH(bool, taken);
    QFETCH(int, waitMs);

    const QString path = QStringLiteral("\\\\.\\") + pty->name;
    const SerialHandle handle =
        createFile(reinterpret_cast<const char16_t*>(path.utf16()), kGenericRead | kGenericWrite, 0, kOpenExisting, 0);
    QVERIFY(handle != kInvalidHandleValue);
    const CommTimeouts timeouts{interval, multiplier, constant, 0, writeConstant};
    QCOMPARE(setCommTimeouts(handle, &timeouts), taken);
    if (taken) {
        char byte;
        std::uint32_t got = 7;
        QElapsedTimer timer;
        timer.start();
        QVERIFY(readFile(handle, &byte, 1, &got));
        QCOMPARE(got, 0u);
        QVERIFY2(timer.elapsed() >= waitMs - 1 && timer.elapsed() < waitMs + 3000,
                 qPrintable(QString::number(timer.elapsed())));
    }
    QVERIFY(closeHandle(handle));
}

namespace {

qint64 threadCpuMicroseconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

} // namespace

// A request over the serial link against a silent line spends its second
// asleep, not polling; and a reply still comes through.
void TestSerialPosix::silentExchangeCostsLittleCpu()
{
    SerialPortConnection link(pty->name);
    const SerialSettings settings{115200, 0, 1, 8};
    link.configure(&settings);
    char dest[20] = {};
    {
        ModbusRtu rtu(&link);
        QElapsedTimer timer;
        timer.start();
        const qint64 cpuBefore = threadCpuMicroseconds();
        Error* e = rtu.readHoldingRegisters(1, 0, 10, dest, 1000, 1, true);
        const qint64 cpu = threadCpuMicroseconds() - cpuBefore;
        const qint64 wall = timer.elapsed();
        QVERIFY(e);
        QCOMPARE(e->message, QStringLiteral("Timeout"));
        delete e;
        QVERIFY2(wall >= 990 && wall < 10000, qPrintable(QString::number(wall)));
        // Polling without pause took the whole second; asleep in the read it
        // is a few milliseconds, even under a sanitizer.
        QVERIFY2(cpu < wall * 1000 / 10, qPrintable(QStringLiteral("%1 us of CPU in %2 ms").arg(cpu).arg(wall)));
        pty->receive(8, 1000); // the request nobody answered
    }

    // A round trip on the same line: the test answers the request.
    ModbusRtu rtu(&link);
    std::thread device([this] {
        const QByteArray request = pty->receive(8);
        if (request == QByteArray::fromHex("010300000001840A"))
            pty->send(QByteArray::fromHex("0103021234B533"));
    });
    Error* e = rtu.readHoldingRegisters(1, 0, 1, dest, 1000, 1, true);
    device.join();
    QVERIFY2(!e, e ? qPrintable(e->message) : "");
    QCOMPARE(QByteArray(dest, 2), QByteArray::fromHex("1234"));
    rtu.close();
}
void TestSerialPosix::clearDropsInput()
{
    SerialPort port(pty->name);
    QVERIFY(port.open());
    QVERIFY(pty->send("stale bytes"));
    QVERIFY(pty->waitPending(11));
    QVERIFY(port.clear());
    QVERIFY(pty->send("fresh"));
    // Had anything stale been left, it would come first.
    QCOMPARE(readFromPort(port, 5), QByteArray("fresh"));
    port.close();
    QVERIFY(!port.clear());
}

// What came while the port was closed (the terminal's other end holds it)
// is not handed over when it opens, the first time or again.
void TestSerialPosix::openDropsWhatCameBefore()
{
    pty->makeTerminalRaw(); // so that the stale bytes count as pending before any open
    SerialPort port(pty->name);
    for (int round = 0; round < 2; ++round) {
        QVERIFY(pty->send("stale bytes"));
        QVERIFY(pty->waitPending(11));
        QVERIFY(port.open());
        QVERIFY(pty->send("fresh"));
        QCOMPARE(readFromPort(port, 5), QByteArray("fresh"));
        QCOMPARE(readFromPort(port, 1, 50), QByteArray());
        port.close();
    }
}

void TestSerialPosix::exclusiveOpen()
{
    SerialPort first(pty->name);
    SerialPort second(pty->name);
    QVERIFY(first.open());
    QVERIFY(!second.open());
    QVERIFY(!second.isOpen());

    // Another program that takes the usual lock is kept out as well.
    const QByteArray path = "/dev/" + pty->name.toLocal8Bit();
    const int other = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (other >= 0) { // as root TIOCEXCL lets the open through; the lock still holds
        QCOMPARE(flock(other, LOCK_EX | LOCK_NB), -1);
        ::close(other);
    }

    // The holder still works, and its close frees the port.
    QVERIFY(first.write("x", 1));
    QCOMPARE(pty->receive(1), QByteArray("x"));
    first.close();
    QVERIFY(second.open());
    QVERIFY(second.write("y", 1));
    QCOMPARE(pty->receive(1), QByteArray("y"));
    second.close();
    QVERIFY(first.open());
    first.close();
}

void TestSerialPosix::readTextOnTerminal()
{
    SerialPort port(pty->name);
    QVERIFY(port.open());
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(port.readText(100), QString());
    QVERIFY2(timer.elapsed() >= 100, qPrintable(QString::number(timer.elapsed())));
    QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));

    QVERIFY(pty->send(QByteArray("\x41\x42\x00\x43\x44", 5)));
    QCOMPARE(port.readText(2000), QStringLiteral("AB"));
    port.close();
}

void TestSerialPosix::longWrite()
{
    // Far more than a terminal buffers: the write must wait for the driver to
    // take every byte rather than give up when the buffer is full.
    SerialPort port(pty->name);
    QVERIFY(port.open());
    QByteArray bytes(300 * 1024, Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 7 + i / 256) & 0xFF);

    QByteArray received;
    std::thread reader([&] { received = pty->receive(bytes.size(), 30000); });
    const bool written = port.write(bytes.constData(), bytes.size());
    reader.join();
    QVERIFY(written);
    QCOMPARE(received.size(), bytes.size());
    QVERIFY(received == bytes);
    port.close();
}

void TestSerialPosix::lineSettings_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<uint>("cflagMask");
    QTest::addColumn<uint>("cflag");
    QTest::addColumn<uint>("iflagMask");
    QTest::addColumn<uint>("iflag");

    const uint flow = CRTSCTS;
    const uint xonXoff = IXON | IXOFF;
    QTest::newRow("19200 baud") << "baud" << 19200 << true << 0u << 0u << 0u << 0u;
    QTest::newRow("115200 baud") << "baud" << 115200 << true << 0u << 0u << 0u << 0u;
    QTest::newRow("unsupported baud rate") << "baud" << 12345 << false << 0u << 0u << 0u << 0u;
    QTest::newRow("zero baud") << "baud" << 0 << false << 0u << 0u << 0u << 0u;
    QTest::newRow("two stop bits") << "stop" << 2 << true << uint(CSTOPB) << uint(CSTOPB) << 0u << 0u;
    QTest::newRow("stop bits 7 are one") << "stop" << 7 << true << uint(CSTOPB) << 0u << 0u << 0u;
    QTest::newRow("one and a half with 8 data bits") << "stop" << 3 << false << 0u << 0u << 0u << 0u;
    QTest::newRow("hardware flow") << "flow" << 1 << true << flow << flow << xonXoff << 0u;
    QTest::newRow("software flow") << "flow" << 2 << true << flow << 0u << xonXoff << xonXoff;
    QTest::newRow("no flow") << "flow" << 0 << true << flow << 0u << xonXoff << 0u;
    QTest::newRow("data bits 9") << "data" << 9 << false << 0u << 0u << 0u << 0u;
}

void TestSerialPosix::lineSettings()
{
    QFETCH(QString, setting);
    QFETCH(int, value);
    QFETCH(bool, accepted);
    QFETCH(uint, cflagMask);
    QFETCH(uint, cflag);
    QFETCH(uint, iflagMask);
    QFETCH(uint, iflag);

    auto apply = [&](SerialPort& port) {
        if (setting == QLatin1String("baud"))
            return port.setBaudRate(value);
        if (setting == QLatin1String("stop"))
            return port.setStopBits(value);
        if (setting == QLatin1String("flow"))
            return port.setFlowControl(value);
        return port.setDataBits(value);
    };

    // On the open port, by the setter.
    SerialPort port(pty->name);
    QVERIFY(port.open());
    if (setting == QLatin1String("flow"))
        QVERIFY(port.setFlowControl(value == 0 ? 1 : 0)); // start from the other state
    QCOMPARE(apply(port), accepted);
    QVERIFY(port.isOpen());
    if (accepted) {
        const termios tio = pty->attributes();
        QCOMPARE(uint(tio.c_cflag) & cflagMask, cflag);
        QCOMPARE(uint(tio.c_iflag) & iflagMask, iflag);
        if (setting == QLatin1String("baud"))
            QCOMPARE(cfgetospeed(&tio), speed_t(value == 19200 ? B19200 : B115200));
    }
    port.close();

    // At open: the same setting stored first decides whether open() works.
    SerialPort later(pty->name);
    apply(later);
    QCOMPARE(later.open(), accepted);
    QCOMPARE(later.isOpen(), accepted);
    if (accepted) {
        const termios tio = pty->attributes();
        QCOMPARE(uint(tio.c_cflag) & cflagMask, cflag);
        QCOMPARE(uint(tio.c_iflag) & iflagMask, iflag);
    }
    later.close();
    // A refused open left the terminal free.
    SerialPort fresh(pty->name);
    QVERIFY(fresh.open());
    fresh.close();
}

void TestSerialPosix::parityAndDataBits_data()
{
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("dataBits");
    QTest::addColumn<uint>("cflag");
    QTest::newRow("even") << 2 << 8 << uint(PARENB);
    QTest::newRow("odd") << 3 << 8 << uint(PARENB | PARODD);
    QTest::newRow("space") << 4 << 8 << uint(PARENB | CMSPAR);
    QTest::newRow("mark") << 5 << 8 << uint(PARENB | CMSPAR | PARODD);
    QTest::newRow("7 data bits") << 0 << 7 << uint(CS7);
}

void TestSerialPosix::parityAndDataBits()
{
    QFETCH(int, parity);
    QFETCH(int, dataBits);
    QFETCH(uint, cflag);
    // A pseudo-terminal carries no parity and always 8 data bits; drivers
    // differ in whether they say so. Either the driver holds the setting
    // afterwards, or the call fails: never success with the setting lost.
    SerialPort port(pty->name);
    QVERIFY(port.open());
    const bool ok = parity ? port.setParity(parity) : port.setDataBits(dataBits);
    const uint mask = PARENB | PARODD | CMSPAR | CSIZE;
    const uint held = uint(pty->attributes().c_cflag) & mask;
    const uint wanted = parity ? (cflag | CS8) : cflag;
    if (ok)
        QCOMPARE(held, wanted);
    else
        QVERIFY(held != wanted);
    QVERIFY(port.isOpen());
    port.close();
}

void TestSerialPosix::noSerialDevice_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("missing device") << "ttyNOPE";
    QTest::newRow("not a terminal") << "null";
    QTest::newRow("a directory") << "pts";
    QTest::newRow("pseudo-terminal without a number") << "pts/";
    QTest::newRow("pseudo-terminal, not a number") << "pts/ptmx";
    QTest::newRow("a path below a device") << "input/mice";
    QTest::newRow("empty") << "";
}

void TestSerialPosix::nameOutsideDevNeverOpened_data()
{
    // Relative to /dev, each of these reaches the file; none must even be
    // opened, let alone read or written.
    QTest::addColumn<QString>("relative"); // the way from /dev to the file
    QTest::newRow("up and over") << "..";
    QTest::newRow("up through the pseudo-terminals") << "pts/../..";
    // /dev/fd/N is the file that descriptor N of the opening process has open.
    QTest::newRow("through a link out of /dev") << "fd";
}

void TestSerialPosix::nameOutsideDevNeverOpened()
{
    QFETCH(QString, relative);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("target"));
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("untouched");
    }
    // Held open for the link; opened before the watch, so not seen by it.
    QFile held(file);
    QVERIFY(held.open(QIODevice::ReadOnly));
    const QString name = relative == QLatin1String("fd") ? QStringLiteral("fd/%1").arg(held.handle()) : relative + file;

    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watch >= 0);
    QVERIFY(inotify_add_watch(watch, QFile::encodeName(file).constData(), IN_OPEN | IN_ACCESS | IN_MODIFY) >= 0);

    SerialPort port(name);
    QVERIFY(!port.open());
    QVERIFY(!port.isOpen());

    char events[4096];
    const ssize_t n = ::read(watch, events, sizeof events);
    ::close(watch);
    QVERIFY2(n < 0 && errno == EAGAIN, "the file was opened");
}

void TestSerialPosix::noSerialDevice()
{
    QFETCH(QString, name);
    if (name == QLatin1String("ttyNOPE") && QFile::exists(QStringLiteral("/dev/ttyNOPE")))
        QSKIP("this machine has a /dev/ttyNOPE");
    SerialPort port(name);
    QVERIFY(!port.open());
    QVERIFY(!port.isOpen());
    QCOMPARE(port.read(nullptr, 0), 0);
}

namespace {

// The block a port sends for 9600 8N1 with no flow control.
platform::Dcb plainBlock()
{
    platform::Dcb dcb{};
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = 9600;
    dcb.fBinary = 1;
    dcb.ByteSize = 8;
    dcb.fDtrControl = platform::kDtrControlEnable;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    return dcb;
}

// A terminal in cooked mode, as a fresh device may come.
termios cookedTermios()
{
    termios tio{};
    tio.c_iflag = ICRNL | INLCR | IGNCR | IXON | IXOFF | IXANY | ISTRIP | INPCK | PARMRK | BRKINT | IMAXBEL | IUTF8;
    tio.c_oflag = OPOST | ONLCR;
    tio.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
    tio.c_cflag = CS7 | PARENB | CSTOPB | HUPCL;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 5;
    cfsetispeed(&tio, B38400);
    cfsetospeed(&tio, B38400);
    return tio;
}

} // namespace

void TestSerialPosix::blockToTermios_data()
{
    using namespace platform;
    QTest::addColumn<uint>("baud");
    QTest::addColumn<int>("byteSize");
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("stopBits");
    QTest::addColumn<int>("flow");    // 0 none, 1 CTS/RTS, 2 XON/XOFF
    QTest::addColumn<QString>("odd"); // one field set that termios cannot express
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<uint>("cflag"); // CSIZE, parity, stop and flow bits

    QTest::newRow("8N1") << 9600u << 8 << int(kNoParity) << int(kOneStopBit) << 0 << "" << true << uint(CS8);
    QTest::newRow("even") << 9600u << 8 << int(kEvenParity) << 0 << 0 << "" << true << uint(CS8 | PARENB);
    QTest::newRow("odd") << 9600u << 8 << int(kOddParity) << 0 << 0 << "" << true << uint(CS8 | PARENB | PARODD);
    QTest::newRow("mark") << 9600u << 8 << int(kMarkParity) << 0 << 0 << "" << true
                          << uint(CS8 | PARENB | CMSPAR | PARODD);
    QTest::newRow("space") << 9600u << 8 << int(kSpaceParity) << 0 << 0 << "" << true << uint(CS8 | PARENB | CMSPAR);
    QTest::newRow("7 data bits, two stop bits")
        << 4800u << 7 << 0 << int(kTwoStopBits) << 0 << "" << true << uint(CS7 | CSTOPB);
    QTest::newRow("5 data bits, one and a half")
        << 110u << 5 << 0 << int(kOne5StopBits) << 0 << "" << true << uint(CS5 | CSTOPB);
    QTest::newRow("6 data bits") << 9600u << 6 << 0 << 0 << 0 << "" << true << uint(CS6);
    QTest::newRow("hardware flow") << 115200u << 8 << 0 << 0 << 1 << "" << true << uint(CS8 | CRTSCTS);
    QTest::newRow("software flow") << 115200u << 8 << 0 << 0 << 2 << "" << true << uint(CS8);

    QTest::newRow("unknown baud rate") << 12345u << 8 << 0 << 0 << 0 << "" << false << 0u;
    QTest::newRow("4 data bits") << 9600u << 4 << 0 << 0 << 0 << "" << false << 0u;
    QTest::newRow("9 data bits") << 9600u << 9 << 0 << 0 << 0 << "" << false << 0u;
    QTest::newRow("unknown parity byte") << 9600u << 8 << 5 << 0 << 0 << "" << false << 0u;
    QTest::newRow("unknown stop-bits byte") << 9600u << 8 << 0 << 3 << 0 << "" << false << 0u;
    QTest::newRow("one and a half with 8 data bits") << 9600u << 8 << 0 << int(kOne5StopBits) << 0 << "" << false << 0u;
    for (const char* odd :
         {"cts without rts handshake", "rts handshake without cts", "dtr handshake", "rts toggle", "dsr flow",
          "dsr sensitivity", "error char", "null stripping", "abort on error", "text mode"})
        QTest::newRow(odd) << 9600u << 8 << 0 << 0 << 0 << odd << false << 0u;
}

void TestSerialPosix::blockToTermios()
{
    using namespace platform;
    QFETCH(uint, baud);
    QFETCH(int, byteSize);
    QFETCH(int, parity);
    QFETCH(int, stopBits);
    QFETCH(int, flow);
    QFETCH(QString, odd);
    QFETCH(bool, accepted);
    QFETCH(uint, cflag);

    Dcb dcb = plainBlock();
    dcb.BaudRate = baud;
    dcb.ByteSize = std::uint8_t(byteSize);
    dcb.Parity = std::uint8_t(parity);
    dcb.fParity = parity != kNoParity;
    dcb.StopBits = std::uint8_t(stopBits);
    if (flow == 1) {
        dcb.fOutxCtsFlow = 1;
        dcb.fRtsControl = kRtsControlHandshake;
    } else if (flow == 2) {
        dcb.fOutX = 1;
        dcb.fInX = 1;
    }
    if (odd == "cts without rts handshake")
        dcb.fOutxCtsFlow = 1;
    else if (odd == "rts handshake without cts")
        dcb.fRtsControl = kRtsControlHandshake;
    else if (odd == "dtr handshake")
        dcb.fDtrControl = kDtrControlHandshake;
    else if (odd == "rts toggle")
        dcb.fRtsControl = kRtsControlToggle;
    else if (odd == "dsr flow")
        dcb.fOutxDsrFlow = 1;
    else if (odd == "dsr sensitivity")
        dcb.fDsrSensitivity = 1;
    else if (odd == "error char")
        dcb.fErrorChar = 1;
    else if (odd == "null stripping")
        dcb.fNull = 1;
    else if (odd == "abort on error")
        dcb.fAbortOnError = 1;
    else if (odd == "text mode")
        dcb.fBinary = 0;

    const termios before = cookedTermios();
    termios tio = before;
    QCOMPARE(dcbToTermios(dcb, &tio), accepted);
    if (!accepted) {
        QVERIFY(std::memcmp(&tio, &before, sizeof tio) == 0);
        return;
    }
    QCOMPARE(uint(tio.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS)), cflag);
    QVERIFY(tio.c_cflag & CREAD);
    QVERIFY(tio.c_cflag & CLOCAL);
    QVERIFY(tio.c_cflag & HUPCL); // not a line setting: left alone
    // Raw whatever it was before; XON/XOFF only under software flow.
    QCOMPARE(uint(tio.c_iflag), uint(IGNBRK | (flow == 2 ? IXON | IXOFF : 0)));
    QCOMPARE(uint(tio.c_oflag & OPOST), 0u);
    QCOMPARE(uint(tio.c_lflag & (ICANON | ECHO | ECHOE | ISIG | IEXTEN)), 0u);
    QCOMPARE(int(tio.c_cc[VSTART]), 0x11);
    QCOMPARE(int(tio.c_cc[VSTOP]), 0x13);
    // The read time-outs belong to the time-out call.
    QCOMPARE(int(tio.c_cc[VMIN]), 1);
    QCOMPARE(int(tio.c_cc[VTIME]), 5);

    // And back: the driver reports what it was given.
    Dcb back{};
    back.DCBlength = 28;
    termiosToDcb(tio, TIOCM_DTR, &back);
    QCOMPARE(back.BaudRate, baud);
    QCOMPARE(int(back.ByteSize), byteSize);
    QCOMPARE(int(back.Parity), parity);
    QCOMPARE(int(back.fParity), parity != kNoParity ? 1 : 0);
    QCOMPARE(int(back.StopBits), stopBits);
    QCOMPARE(int(back.fOutxCtsFlow), int(dcb.fOutxCtsFlow));
    QCOMPARE(int(back.fRtsControl), flow == 1 ? int(kRtsControlHandshake) : int(kRtsControlDisable));
    QCOMPARE(int(back.fOutX), int(dcb.fOutX));
    QCOMPARE(int(back.fInX), int(dcb.fInX));
    QCOMPARE(int(back.fDtrControl), int(kDtrControlEnable));
    QCOMPARE(back.DCBlength, 28u);
    QVERIFY(sameLineSettings(tio, tio));
}

void TestSerialPosix::termiosToBlock_data()
{
    QTest::addColumn<int>("lines");
    QTest::addColumn<bool>("hardwareFlow");
    QTest::addColumn<int>("dtr");
    QTest::addColumn<int>("rts");
    QTest::newRow("both lines up") << int(TIOCM_DTR | TIOCM_RTS) << false << int(platform::kDtrControlEnable)
                                   << int(platform::kRtsControlEnable);
    QTest::newRow("both lines down") << 0 << false << int(platform::kDtrControlDisable)
                                     << int(platform::kRtsControlDisable);
    QTest::newRow("handshake drives RTS")
        << 0 << true << int(platform::kDtrControlDisable) << int(platform::kRtsControlHandshake);
}

void TestSerialPosix::termiosToBlock()
{
    QFETCH(int, lines);
    QFETCH(bool, hardwareFlow);
    QFETCH(int, dtr);
    QFETCH(int, rts);
    termios tio = cookedTermios();
    if (hardwareFlow)
        tio.c_cflag |= CRTSCTS;
    platform::Dcb dcb{};
    termiosToDcb(tio, lines, &dcb);
    QCOMPARE(int(dcb.fDtrControl), dtr);
    QCOMPARE(int(dcb.fRtsControl), rts);
    QCOMPARE(int(dcb.fOutxCtsFlow), hardwareFlow ? 1 : 0);
    // The cooked terminal of the fixture: 38400 7E2 with XON/XOFF.
    QCOMPARE(dcb.BaudRate, 38400u);
    QCOMPARE(int(dcb.ByteSize), 7);
    QCOMPARE(int(dcb.Parity), int(platform::kEvenParity));
    QCOMPARE(int(dcb.StopBits), int(platform::kTwoStopBits));
    QCOMPARE(int(dcb.fOutX), 1);
    QCOMPARE(int(dcb.fInX), 1);
    QCOMPARE(int(dcb.fBinary), 1);
}

QTEST_GUILESS_MAIN(TestSerialPosix)
#include "tst_serialposix.moc"
