// The simulated device: its Modbus slave, framing and faults, driven directly and
// through its sockets and pseudo-terminal, and checked with an independent
// Modbus master (mbpoll).

#include "devsimprocess.h"

#include "comm/crc.h"
#include "panel/keyword.h"
#include "tools/devsim/canvas.h"
#include "tools/devsim/faultschedule.h"
#include "tools/devsim/modbusslave.h"
#include "tools/devsim/options.h"
#include "tools/devsim/rtuframer.h"
#include "tools/devsim/simdevice.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QUdpSocket>
#include <QtTest>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A display frame in which every byte differs from its neighbours, so a block
// served from the wrong offset shows.
QByteArray patternFrame()
{
    // Sized to SimDevice::kDisplayBytes, which the five register blocks in tcpServesTheFrame add
    // up to (1024 bytes). char() keeps only the low byte, so without the i >> 8 term, bytes 256
    // apart would be equal. With it, byte 0 is 3 and byte 256 is (1795 ^ 1) & 0xFF = 2.
    QByteArray frame(SimDevice::kDisplayBytes, '\0');
    for (int i = 0; i < frame.size(); ++i)
        frame[i] = char((i * 7 + 3) ^ (i >> 8));
    return frame;
}

// Two 16-byte text lines padded with zero bytes. The literal is split after \xBF because a hex
// escape takes every hex digit that follows it, so "\xBFC" would be read as a single escape.
const QByteArray kText = QByteArray("T= 21.5\xBF"
                                    "C")
                             .leftJustified(16, '\0') +
                         QByteArray("SP=25").leftJustified(16, '\0');

// QByteArray::fromHex skips characters that are not hex digits, so the spaces some rows put inside
// a frame for readability don't change the bytes.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// High byte first, the order Modbus sends registers in: be16(0xE868) gives E8 68. Only the low 16
// bits survive, since char() cuts value >> 8 to one byte.
QByteArray be16(int value)
{
    QByteArray a;
    a.append(char(value >> 8));
    a.append(char(value & 0xFF));
    return a;
}

// An MBAP request frame: transaction id, protocol 0, length, unit, PDU.
QByteArray mbapFrame(int tid, int unit, const QByteArray& pdu)
{
    // The length field counts the unit byte and the PDU, so a five-byte read PDU gives a length of
    // 00 06.
    return be16(tid) + be16(0) + be16(pdu.size() + 1) + char(unit) + pdu;
}

// Function 3, read holding registers: readPdu(0xE800, 104) gives 03 E8 00 00 68.
QByteArray readPdu(int address, int count)
{
    return char(3) + be16(address) + be16(count);
}

QByteArray keyPdu(uint16_t key)
{
    // A function 16 write of one register (count 1, byte count 2) at the key register, carrying
    // the value keyRegisterValue makes from the key's word. The slave's reply echoes function,
    // address and count.
    const uint16_t value = keyRegisterValue(makeKeyWord(key));
    return char(16) + be16(ModbusSlave::kKeyRegister) + be16(1) + char(2) + be16(value);
}

// Reads exactly n bytes from a socket, or what came before timeoutMs.
QByteArray readExactly(QIODevice& socket, int n, int timeoutMs = 5000)
{
    // read(n - got.size()) never takes more than is still missing, so the bytes of a following
    // reply stay in the socket for the next call.
    QByteArray got;
    QElapsedTimer timer;
    timer.start();
    while (got.size() < n && timer.elapsed() < timeoutMs) {
        // The wait is clamped to at least 1 ms. The time left can reach 0 or below between the
        // loop test and this call, and waitForReadyRead(-1) would wait without limit.
        if (socket.bytesAvailable() == 0)
            socket.waitForReadyRead(int(qMax<qint64>(1, timeoutMs - timer.elapsed())));
        got.append(socket.read(n - got.size()));
    }
    return got;
}

// An RTU frame: the bytes with their CRC appended, low byte first.
QByteArray rtu(const QByteArray& body)
{
    // The check starts from 0xFFFF and its two bytes go low byte first. The framer in devsim
    // accepts these frames, so a test can build any valid RTU frame from its body alone.
    const uint16_t crc = crc16(reinterpret_cast<const uint8_t*>(body.constData()), unsigned(body.size()), 0xFFFF);
    return body + char(crc & 0xFF) + char(crc >> 8);
}

QByteArray frameFile(QTemporaryFile& file)
{
    // The frame is returned even when the file fails to open, and the file stays open. flush()
    // puts the bytes on disk before devsim is started with --frame and reads the path.
    const QByteArray frame = patternFrame();
    if (file.open()) {
        file.write(frame);
        file.flush();
    }
    return frame;
}

// The test's end of a serial line: the pseudo-terminal devsim made (--pty), or
// the master side of one the test makes for devsim's --serial.
class LineEnd
{
public:
    // Each object owns one descriptor. Copying is deleted so that two destructors never close the
    // same fd.
    LineEnd() = default;
    LineEnd(const LineEnd&) = delete;
    LineEnd& operator=(const LineEnd&) = delete;
    ~LineEnd()
    {
        if (fd >= 0)
            ::close(fd);
    }

    bool openPath(const QString& path)
    {
        // O_NOCTTY keeps the terminal from becoming the test's controlling terminal. O_NONBLOCK
        // makes read() return at once, with poll() doing the waiting. If tcgetattr fails, the fd
        // stays open and the destructor closes it.
        fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios t{};
        if (fd < 0 || tcgetattr(fd, &t) != 0)
            return false;
        // Raw mode turns off echo, line editing, CR/LF translation and XON/XOFF handling, so every
        // Modbus byte passes as sent.
        cfmakeraw(&t);
        return tcsetattr(fd, TCSANOW, &t) == 0;
    }

    // Makes a pseudo-terminal and returns the path of the end devsim opens.
    QString createPty()
    {
        // The master side stays in fd for write() and read(). The returned path names the slave
        // side that devsim opens with --serial, which grantpt and unlockpt must first allow. On
        // any failure the path is empty, and an fd opened before the failure is still closed by
        // the destructor.
        fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        char name[128];
        if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname_r(fd, name, sizeof name) != 0)
            return {};
        return QString::fromLocal8Bit(name);
    }

    // Counts as success only when the whole buffer goes out in one call; a short or failed write
    // on the non-blocking descriptor gives false.
    bool write(const QByteArray& bytes) { return ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size(); }

    // Reads until n bytes came or timeoutMs passed.
    QByteArray read(int n, int timeoutMs = 5000)
    {
        QByteArray got;
        QElapsedTimer timer;
        timer.start();
        // The time left is recomputed on each pass, so every empty or interrupted poll counts
        // against the one deadline.
        while (got.size() < n) {
            const qint64 left = timeoutMs - timer.elapsed();
            if (left <= 0)
                break;
            pollfd p{fd, POLLIN, 0};
            // A poll timeout or interruption goes back to the deadline check instead of ending the
            // read.
            if (::poll(&p, 1, int(left)) <= 0)
                continue;
            char chunk[512];
            // Asks for no more than is still missing, in slices of at most 512 bytes, so a frame
            // that follows is left on the line.
            const ssize_t r = ::read(fd, chunk, size_t(qMin<int>(n - got.size(), int(sizeof chunk))));
            // EAGAIN and EINTR are retried; any other error ends the read with what came so far.
            if (r > 0)
                got.append(chunk, int(r));
            else if (r < 0 && errno != EAGAIN && errno != EINTR)
                break;
        }
        return got;
    }

    // Everything that arrives within ms.
    QByteArray readFor(int ms) { return read(1 << 20, ms); }

private:
    // Stays -1 until openPath or createPty opens a descriptor; the destructor closes it only when
    // it is not negative.
    int fd = -1;
};

// Waits for one UDP datagram; empty after timeoutMs.
QByteArray receiveDatagram(QUdpSocket& socket, int timeoutMs = 5000)
{
    // Gives an empty array both on timeout and for an empty datagram; callers take empty to mean
    // nothing arrived.
    if (!socket.hasPendingDatagrams() && !socket.waitForReadyRead(timeoutMs))
        return {};
    // Sized from the pending datagram so all of one datagram is read. Each call takes only one, so
    // a chunked reply comes one piece per call.
    QByteArray data(int(socket.pendingDatagramSize()), '\0');
    socket.readDatagram(data.data(), data.size());
    return data;
}

// The text of a line of the text model, up to its first zero byte.
QByteArray textLine(const SimDevice& device, int line)
{
    const QByteArray bytes(reinterpret_cast<const char*>(device.text()) + 16 * line, 16);
    // A line with no zero byte is taken whole, all 16 characters, as in the "sixteen bytes" row.
    return bytes.left(bytes.indexOf('\0') < 0 ? 16 : bytes.indexOf('\0'));
}

// A copy of the whole bitmap, so two states of the display can be compared byte for byte.
QByteArray displayBytes(const SimDevice& device)
{
    return QByteArray(reinterpret_cast<const char*>(device.display()), SimDevice::kDisplayBytes);
}

} // namespace

// Qt Test runs each private slot as a test, in declaration order. A slot named X_data fills the
// table that X reads with QFETCH, and X runs once per row. The first group drives devsim's classes
// in process. The later groups start the built program through DevsimProcess and talk to it over
// TCP, UDP and a pseudo-terminal.
class TestDevsim : public QObject
{
    Q_OBJECT

private slots:
    // The parts on their own.
    void goodArguments_data();
    void goodArguments();
    void slaveRequests_data();
    void slaveRequests();
    void slaveFaults_data();
    void slaveFaults();
    void faultSchedule_data();
    void faultSchedule();
    void rtuFramer_data();
    void rtuFramer();
    void canvasLayout();
    void livingGraphicDevice();
    void livingLamps();
    void livingTextDevice();
    void fixedContentIgnoresKeys();

    // The program, through its sockets and its pseudo-terminal.
    void tcpServesTheFrame();
    void tcpMalformedFrames();
    void udpServesTheText();
    void rtuRequests_data();
    void rtuRequests();
    void serialDevice();
    void logLines();
    void badArguments_data();
    void badArguments();
    void portInUse();

    // Each fault on the wire.
    void faultDelay();
    void faultChunkTcp();
    void faultChunkUdp();
    void faultBadCrc();
    void faultSilent();
    void faultWrongTid();
    void faultException_data();
    void faultException();
    void faultDrop();
    void faultTrailing();
    void faultNoise_data();
    void faultNoise();

    // An independent master.
    void mbpoll_data();
    void mbpoll();
};

void TestDevsim::goodArguments_data()
{
    QTest::addColumn<QStringList>("args");
    // What the options come to: "tcp ADDR:PORT", "udp ADDR:PORT", "type N",
    // "unit N", "lamps N", "baud N", "text HEX", "pty", "log", "noise MS BYTE" (BYTE hex).
    QTest::addColumn<QStringList>("summary");

    // A bare port listens on 127.0.0.1. The defaults show as well: type 0, unit 1, lamps -1, baud
    // 9600.
    QTest::newRow("port alone") << QStringList{"--tcp", "5020"}
                                << QStringList{"tcp 127.0.0.1:5020", "type 0", "unit 1", "lamps -1", "baud 9600"};
    // [::1] is bracketed so its colons are not taken for the port separator. QHostAddress prints
    // it without brackets, hence "udp ::1:7".
    QTest::newRow("every link") << QStringList{"--tcp",    "0.0.0.0:0",  "--udp",  "[::1]:7", "--pty",
                                               "--serial", "/dev/ttyS0", "--baud", "115200"}
                                << QStringList{"tcp 0.0.0.0:0", "udp ::1:7",   "type 0", "unit 1",
                                               "lamps -1",      "baud 115200", "pty",    "serial /dev/ttyS0"};
    // 0x13BA is 5050 and 0X1f6 is 502; the prefix may be upper or lower case.
    QTest::newRow("ports in hex") << QStringList{"--tcp", "0x13BA", "--udp", "127.0.0.1:0X1f6"}
                                  << QStringList{"tcp 127.0.0.1:5050", "udp 127.0.0.1:502", "type 0", "unit 1",
                                                 "lamps -1",           "baud 9600"};
    // localhost comes out as 127.0.0.1.
    QTest::newRow("localhost") << QStringList{"--udp", "localhost:502"}
                               << QStringList{"udp 127.0.0.1:502", "type 0", "unit 1", "lamps -1", "baud 9600"};
    // A leading zero is still decimal, so unit 010 is 10, while lamps 0x9c is 156.
    QTest::newRow("hex and decimal, no octal")
        << QStringList{"--tcp", "0", "--type", "2", "--unit", "010", "--lamps", "0x9c", "--log"}
        << QStringList{"tcp 127.0.0.1:0", "type 2", "unit 10", "lamps 156", "baud 9600", "log"};
    // In --text, \xBF becomes the byte BF and a doubled backslash one backslash (5c), so the first
    // line starts 32 35 BF 5C. The second argument, \x00 then A, gives 00 41. Each line is padded
    // with zeros to 16 bytes.
    QTest::newRow("text escapes") << QStringList{"--pty", "--type", "1", "--text", "25\\xBF\\\\", "\\x00A"}
                                  << QStringList{"type 1",
                                                 "unit 1",
                                                 "lamps -1",
                                                 "baud 9600",
                                                 "pty",
                                                 "text 3235bf5c000000000000000000000000"
                                                 "00410000000000000000000000000000"};
    // Exactly 16 characters fill a line without a zero byte; an empty second argument is a line of
    // 16 zeros.
    QTest::newRow("sixteen bytes")
        << QStringList{"--pty", "--text", "0123456789ABCDEF", ""}
        << QStringList{"type 0",    "unit 1", "lamps -1",
                       "baud 9600", "pty",    "text 3031323334353637383941424344454600000000000000000000000000000000"};
    // The stray byte of line noise: 0x00 unless given, decimal or hex, the
    // unit's own address among them.
    const QStringList plain{"type 0", "unit 1", "lamps -1", "baud 9600", "pty"};
    // With no BYTE the stray byte is 00. The summary prints it as two lowercase hex digits.
    QTest::newRow("noise, default byte") << QStringList{"--pty", "--fault", "noise:40"}
                                         << plain + QStringList{"noise 40 00"};
    // 0x01 gives 01.
    QTest::newRow("noise, the unit's address in hex")
        << QStringList{"--pty", "--fault", "noise:100:0x01"} << plain + QStringList{"noise 100 01"};
    // 010 is ten, printed as 0a.
    QTest::newRow("noise, decimal byte, no octal")
        << QStringList{"--pty", "--fault", "noise:1:010"} << plain + QStringList{"noise 1 0a"};
    // 600000 ms and 0xFF are the largest accepted values; badArguments refuses 600001 and 0x100.
    QTest::newRow("noise, top of both ranges")
        << QStringList{"--pty", "--fault", "noise:600000:0XfF"} << plain + QStringList{"noise 600000 ff"};
}

void TestDevsim::goodArguments()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, summary);
    // The parser takes raw byte arrays, as argv would hold them, so each argument goes in as
    // UTF-8.
    QList<QByteArray> raw;
    for (const QString& a : args)
        raw << a.toUtf8();
    DevsimOptions o;
    QString error;
    QVERIFY2(parseOptions(raw, &o, &error), qPrintable(error));
    QStringList got;
    // The summary is built in a fixed order: tcp, udp, type, unit, lamps, baud, pty, serial, text,
    // log, noise. Every expected list must follow that order.
    for (const Endpoint& e : o.tcp)
        got << QString("tcp %1:%2").arg(e.address.toString()).arg(e.port);
    for (const Endpoint& e : o.udp)
        got << QString("udp %1:%2").arg(e.address.toString()).arg(e.port);
    got << QString("type %1").arg(o.type) << QString("unit %1").arg(o.unit) << QString("lamps %1").arg(o.lamps)
        << QString("baud %1").arg(o.baud);
    if (o.pty)
        got << "pty";
    if (!o.serialPath.isEmpty())
        got << "serial " + o.serialPath;
    if (o.hasText)
        got << "text " + o.text.toHex();
    if (o.log)
        got << "log";
    // Noise shows only when a period is set; a schedule without a noise fault reports 0.
    if (o.faults.noiseEveryMs() > 0)
        got << QString("noise %1 %2")
                   .arg(o.faults.noiseEveryMs())
                   .arg(int(o.faults.noiseByte()), 2, 16, QLatin1Char('0'));
    QCOMPARE(got, summary);
}

void TestDevsim::slaveRequests_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("key");    // key code reported, -1 none
    QTest::addColumn<int>("badKey"); // bad register value reported, -1 none

    // The device gets this frame and kText as fixed content in slaveRequests, so the served bytes
    // can be checked against slices of them.
    const QByteArray frame = patternFrame();
    // A function 3 reply PDU is 03, a byte count, then the data; 104 registers give a byte count
    // of D0 (208).
    auto readReply = [](const QByteArray& data) { return char(3) + QByteArray(1, char(data.size())) + data; };

    // Row columns: model type, request PDU, expected reply PDU, key code expected from
    // keyReceived, bad value expected from badKeyReceived.
    QTest::newRow("first display register") << 0 << readPdu(0xE800, 1) << readReply(frame.left(2)) << -1 << -1;
    // 0xE868 is 104 registers past 0xE800, so the data starts at byte 2 × 104 = 208 of the frame.
    QTest::newRow("block 2 of the bitmap") << 2 << readPdu(0xE868, 104) << readReply(frame.mid(208, 208)) << -1 << -1;
    // 0xE9A0 is 416 registers in, at byte 832. Its 96 registers reach byte 1024, the end of the
    // bitmap.
    QTest::newRow("last block of the bitmap") << 0 << readPdu(0xE9A0, 96) << readReply(frame.mid(832)) << -1 << -1;
    // 125 registers, the most one read may ask for, come back as 250 bytes.
    QTest::newRow("125 registers") << 0 << readPdu(0xE800, 125) << readReply(frame.left(250)) << -1 << -1;
    // The text starts at 0x1506, where 16 registers cover both 16-byte lines. 0x150E, eight
    // registers further, starts the second line.
    QTest::newRow("text lines") << 1 << readPdu(0x1506, 16) << readReply(kText) << -1 << -1;
    QTest::newRow("second text line") << 1 << readPdu(0x150E, 8) << readReply(kText.mid(16)) << -1 << -1;
    // The lamp byte sits in the register's high byte, so lamps 0x09 read as 09 00 on both models.
    QTest::newRow("lamp register") << 0 << readPdu(0xEF60, 1) << readReply(hex("0900")) << -1 << -1;
    QTest::newRow("lamp register, text model") << 1 << readPdu(0xEF60, 1) << readReply(hex("0900")) << -1 << -1;

    // A key write is answered with function, address EF60 and count 1, and the key code is
    // reported.
    QTest::newRow("key word") << 0 << keyPdu(13) << hex("10EF600001") << 13 << -1;
    QTest::newRow("key word, text model") << 1 << keyPdu(0) << hex("10EF600001") << 0 << -1;
    // Function 6 writes the same register alone, and its reply echoes the whole request.
    QTest::newRow("key word by function 6")
        << 0 << QByteArray(hex("06EF60") + be16(keyRegisterValue(makeKeyWord(29))))
        << QByteArray(hex("06EF60") + be16(keyRegisterValue(makeKeyWord(29)))) << 29 << -1;
    // A value that fails the key check is still acknowledged like a good write, but it is reported
    // as a bad key with the value as received.
    QTest::newRow("bad check byte") << 0 << hex("10EF600001020D00") << hex("10EF600001") << -1 << 0x0D00;
    // The check is symmetric: a key word written high byte first arrives as the
    // key code XOR the guard, so a master with its bytes swapped shows up as a
    // wrong key rather than as a bad key word.
    QTest::newRow("key word in swapped order")
        << 0 << QByteArray(hex("10EF60000102") + be16(makeKeyWord(4))) << hex("10EF600001") << (4 ^ kKeyGuard) << -1;

    // Functions the slave does not serve get exception 01: the function code with its top bit set
    // (04 becomes 84), then the code.
    QTest::newRow("read input registers") << 0 << hex("04E8000001") << hex("8401") << -1 << -1;
    QTest::newRow("report server id") << 0 << hex("11") << hex("9101") << -1 << -1;
    QTest::newRow("write single coil") << 0 << hex("050000FF00") << hex("8501") << -1 << -1;

    // Exception 02 for addresses outside the model's map. 0xE9FF is the bitmap's last register, so
    // reading two from there runs past it.
    QTest::newRow("address 0") << 0 << readPdu(0, 1) << hex("8302") << -1 << -1;
    QTest::newRow("past the bitmap's end") << 0 << readPdu(0xE9FF, 2) << hex("8302") << -1 << -1;
    QTest::newRow("before the bitmap") << 2 << readPdu(0xE7FF, 2) << hex("8302") << -1 << -1;
    QTest::newRow("bitmap on the text model") << 1 << readPdu(0xE800, 104) << hex("8302") << -1 << -1;
    QTest::newRow("text on a graphic model") << 0 << readPdu(0x1506, 16) << hex("8302") << -1 << -1;
    QTest::newRow("past the text") << 1 << readPdu(0x1506, 17) << hex("8302") << -1 << -1;
    // The key register is one register wide, so reading or writing two at it is refused with 02.
    QTest::newRow("two registers at the key register") << 0 << readPdu(0xEF60, 2) << hex("8302") << -1 << -1;
    QTest::newRow("write to the bitmap") << 0 << hex("10E80000010212 34") << hex("9002") << -1 << -1;
    QTest::newRow("function 6 to the bitmap") << 0 << hex("06E8001234") << hex("8602") << -1 << -1;
    QTest::newRow("write two registers at the key register")
        << 0 << hex("10EF600002040D A80DA8") << hex("9002") << -1 << -1;

    // Exception 03 for counts outside 1 to 125 and for malformed requests.
    QTest::newRow("count 0") << 0 << readPdu(0xE800, 0) << hex("8303") << -1 << -1;
    QTest::newRow("count 126") << 0 << readPdu(0xE800, 126) << hex("8303") << -1 << -1;
    // Address 0 alone gives 02 (see "address 0"), so 03 here shows that the count is checked
    // before the address.
    QTest::newRow("count 126 outside the map: count first") << 0 << readPdu(0, 126) << hex("8303") << -1 << -1;
    // A read PDU must be exactly five bytes; four or six are refused.
    QTest::newRow("read request too short") << 0 << hex("03E80000") << hex("8303") << -1 << -1;
    QTest::newRow("read request too long") << 0 << hex("03E8000001FF") << hex("8303") << -1 << -1;
    QTest::newRow("write count 0") << 0 << hex("10EF60000000") << hex("9003") << -1 << -1;
    // 124 registers (7C) with their 248 data bytes are refused even though the byte count agrees
    // with the count.
    QTest::newRow("write count 124") << 0 << QByteArray(hex("10EF60007CF8") + QByteArray(248, '\0')) << hex("9003")
                                     << -1 << -1;
    // A byte count of 4 disagrees with the 2 bytes that one register needs.
    QTest::newRow("byte count disagrees") << 0 << hex("10EF600001040DA80DA8") << hex("9003") << -1 << -1;
    // The byte count says 2, but only one data byte follows.
    QTest::newRow("data missing") << 0 << hex("10EF600001020D") << hex("9003") << -1 << -1;
    QTest::newRow("write header only") << 0 << hex("10EF60") << hex("9003") << -1 << -1;
}

void TestDevsim::slaveRequests()
{
    QFETCH(int, type);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    QFETCH(int, key);
    QFETCH(int, badKey);

    SimDevice device(type, 1);
    // Fixed content (the pattern frame, kText and lamp byte 0x09) keeps replies independent of
    // time and keys.
    device.setFixedContent(patternFrame(), kText, 0x09);
    ModbusSlave slave(&device);
    QSignalSpy keys(&slave, &ModbusSlave::keyReceived);
    QSignalSpy badKeys(&slave, &ModbusSlave::badKeyReceived);
    QSignalSpy requests(&slave, &ModbusSlave::requestReceived);

    // Comparing as hex makes a failure print readable bytes.
    QCOMPARE(slave.handle(request).toHex(), reply.toHex());
    QCOMPARE(keys.count(), key >= 0 ? 1 : 0);
    if (key >= 0)
        QCOMPARE(keys.at(0).at(0).toInt(), key);
    QCOMPARE(badKeys.count(), badKey >= 0 ? 1 : 0);
    if (badKey >= 0)
        QCOMPARE(int(badKeys.at(0).at(0).value<quint16>()), badKey);
    // requestReceived fires once for every request, refused or not. Its second argument is the
    // function code, the first byte of the PDU.
    QCOMPARE(requests.count(), 1);
    QCOMPARE(requests.at(0).at(1).toInt(), int(uint8_t(request[0])));
}

void TestDevsim::tcpServesTheFrame()
{
    QTemporaryFile file;
    QVERIFY(file.open());
    file.write(patternFrame());
    file.flush();

    DevsimProcess devsim;
    // Port 0 lets devsim choose a free port, which DevsimProcess reports as tcpPort().
    QVERIFY2(devsim.start({"--tcp", "0", "--frame", file.fileName(), "--lamps", "0x9C"}),
             qPrintable(devsim.errorString()));
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, devsim.tcpPort());
    QVERIFY(socket.waitForConnected(5000));

    // The five blocks the panel reads, then the lamp register.
    const QByteArray frame = patternFrame();
    // Four blocks of 104 registers and one of 96: 512 registers, the 1024 bytes of the frame.
    const int blocks[5][2] = {{0xE800, 104}, {0xE868, 104}, {0xE8D0, 104}, {0xE938, 104}, {0xE9A0, 96}};
    QByteArray collected;
    for (int i = 0; i < 5; ++i) {
        socket.write(mbapFrame(100 + i, 1, readPdu(blocks[i][0], blocks[i][1])));
        // Each reply is 9 header bytes (transaction id, protocol, length, unit, function, byte
        // count) plus 2 bytes per register: 217 for 104 registers.
        const QByteArray reply = readExactly(socket, 9 + 2 * blocks[i][1]);
        // The length counts unit, function, byte count and data: 3 + 208 = 211 for a full block.
        QCOMPARE(reply.left(9).toHex(), QByteArray(be16(100 + i) + be16(0) + be16(3 + 2 * blocks[i][1]) + char(1) +
                                                   char(3) + char(2 * blocks[i][1]))
                                            .toHex());
        collected += reply.mid(9);
    }
    QCOMPARE(collected, frame);
    socket.write(mbapFrame(7, 1, readPdu(0xEF60, 1)));
    // --lamps 0x9C shows in the lamp register as 9C 00.
    QCOMPARE(readExactly(socket, 11).toHex(), QByteArray(hex("000700000005010302") + hex("9C00")).toHex());

    socket.write(mbapFrame(8, 1, keyPdu(27)));
    QCOMPARE(readExactly(socket, 12).toHex(), hex("0008000000060110EF600001").toHex());
    // devsim prints "key N" for each key it takes; waitForLine gives the line's index, or a
    // negative value if the line never comes.
    QVERIFY(devsim.waitForLine("key 27") >= 0);
}

void TestDevsim::badArguments_data()
{
    QTest::addColumn<QStringList>("args");
    // badArguments expects every row to end devsim with exit code 2 before it serves anything.
    QTest::newRow("no transport") << QStringList{"--type", "0"};
    QTest::newRow("type 3") << QStringList{"--tcp", "0", "--type", "3"};
    // Unit 0 is refused, and so is 248.
    QTest::newRow("unit 0") << QStringList{"--tcp", "0", "--unit", "0"};
    QTest::newRow("unit 248") << QStringList{"--tcp", "0", "--unit", "248"};
    QTest::newRow("port missing") << QStringList{"--tcp"};
    QTest::newRow("port too large") << QStringList{"--tcp", "65536"};
    // A host name other than localhost is refused.
    QTest::newRow("address not IP") << QStringList{"--tcp", "no.such.host:0"};
    QTest::newRow("unknown option") << QStringList{"--tcp", "0", "--colour"};
    // 17 characters are one more than a 16-byte line holds.
    QTest::newRow("text line too long") << QStringList{"--tcp", "0", "--text", "12345678901234567", "x"};
    // --text takes two line arguments; one alone is refused.
    QTest::newRow("one text line") << QStringList{"--tcp", "0", "--text", "x"};
    QTest::newRow("bad escape") << QStringList{"--tcp", "0", "--text", "\\xZ1", ""};
    QTest::newRow("lamps 256") << QStringList{"--tcp", "0", "--lamps", "256"};
    QTest::newRow("lamps 0x100") << QStringList{"--tcp", "0", "--lamps", "0x100"};
    QTest::newRow("baud rate no line offers") << QStringList{"--pty", "--baud", "10000"};
    QTest::newRow("serial without path") << QStringList{"--serial"};
    // /dev/null exists but is empty, which is refused like a missing file.
    QTest::newRow("empty frame file") << QStringList{"--tcp", "0", "--frame", "/dev/null"};
    QTest::newRow("frame file missing") << QStringList{"--tcp", "0", "--frame", "/nonexistent/frame.bin"};
    QTest::newRow("unknown fault") << QStringList{"--tcp", "0", "--fault", "slow:3"};
    // These faults need a count, and a count of 0 is refused too.
    QTest::newRow("fault without value") << QStringList{"--tcp", "0", "--fault", "silent"};
    QTest::newRow("every 0th reply") << QStringList{"--tcp", "0", "--fault", "badcrc:0"};
    // chunk needs both a size and a gap.
    QTest::newRow("chunk without gap") << QStringList{"--tcp", "0", "--fault", "chunk:5"};
    QTest::newRow("exception 256") << QStringList{"--tcp", "0", "--fault", "exception:256"};
    QTest::newRow("lostreply 256") << QStringList{"--tcp", "0", "--fault", "lostreply:256"};
    // lostreply takes codes 0 to 255, as faultSchedule shows at both ends of the range.
    QTest::newRow("lostreply -1") << QStringList{"--tcp", "0", "--fault", "lostreply:-1"};
    // Each fault kind may be given only once, and lostreply and exception exclude each other in
    // either order.
    QTest::newRow("lostreply twice") << QStringList{"--tcp", "0", "--fault", "lostreply:11", "--fault", "lostreply:11"};
    QTest::newRow("exception, then lostreply")
        << QStringList{"--tcp", "0", "--fault", "exception:6", "--fault", "lostreply:11"};
    QTest::newRow("lostreply, then exception")
        << QStringList{"--tcp", "0", "--fault", "lostreply:11", "--fault", "exception:6"};
    QTest::newRow("fault twice") << QStringList{"--tcp", "0", "--fault", "delay:5", "--fault", "delay:6"};
    // 0x927C1 is 600001 ms, one past the ten-minute limit, so a hex value is range-checked like a
    // decimal one.
    QTest::newRow("delay in hex above ten minutes") << QStringList{"--tcp", "0", "--fault", "delay:0x927C1"};
    QTest::newRow("every 0th reply in hex") << QStringList{"--tcp", "0", "--fault", "silent:0x0"};
    QTest::newRow("chunk gap 0x alone") << QStringList{"--tcp", "0", "--fault", "chunk:5:0x"};
    // Digits only after the prefix: no second prefix, sign or blank.
    QTest::newRow("delay 0x0x10") << QStringList{"--tcp", "0", "--fault", "delay:0x0x10"};
    QTest::newRow("delay 0x+10") << QStringList{"--tcp", "0", "--fault", "delay:0x+10"};
    QTest::newRow("delay 0x 10") << QStringList{"--tcp", "0", "--fault", "delay:0x 10"};
    QTest::newRow("delay +10") << QStringList{"--tcp", "0", "--fault", "delay:+10"};
    QTest::newRow("delay 10 and a blank") << QStringList{"--tcp", "0", "--fault", "delay:10 "};
    // A hex digit in a decimal number.
    QTest::newRow("delay 1a") << QStringList{"--tcp", "0", "--fault", "delay:1a"};
    // Without a prefix the value is decimal, so the hex digit A makes "2A" invalid.
    QTest::newRow("noise byte 2A") << QStringList{"--pty", "--fault", "noise:50:2A"};
    QTest::newRow("port 0x+1f6") << QStringList{"--tcp", "0x+1f6"};
    // 0x10000 is 65536, one past the largest port.
    QTest::newRow("port in hex too large") << QStringList{"--tcp", "0x10000"};
    QTest::newRow("noise every 0 ms") << QStringList{"--pty", "--fault", "noise:0"};
    QTest::newRow("noise above ten minutes") << QStringList{"--pty", "--fault", "noise:600001"};
    QTest::newRow("noise not a number") << QStringList{"--pty", "--fault", "noise:often"};
    QTest::newRow("noise byte 256") << QStringList{"--pty", "--fault", "noise:50:256"};
    QTest::newRow("noise byte 0x100") << QStringList{"--pty", "--fault", "noise:50:0x100"};
    QTest::newRow("noise byte -1") << QStringList{"--pty", "--fault", "noise:50:-1"};
    QTest::newRow("noise byte not a number") << QStringList{"--pty", "--fault", "noise:50:one"};
    QTest::newRow("noise byte empty") << QStringList{"--pty", "--fault", "noise:50:"};
    QTest::newRow("noise byte 0x alone") << QStringList{"--pty", "--fault", "noise:50:0x"};
    QTest::newRow("noise with three values") << QStringList{"--pty", "--fault", "noise:50:1:2"};
    // A bad MS refuses the whole fault even though its BYTE is valid.
    QTest::newRow("noise, bad MS before a good byte") << QStringList{"--pty", "--fault", "noise:0:0x01"};
    QTest::newRow("noise twice") << QStringList{"--pty", "--fault", "noise:50", "--fault", "noise:60"};
}

void TestDevsim::badArguments()
{
    QFETCH(QStringList, args);
    QProcess p;
    // DEVSIM_PATH names the built program and is fixed when this test is compiled.
    p.start(QStringLiteral(DEVSIM_PATH), args);
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    // Exit code 2 is a usage error, unlike the 1 that portInUse gets for a failure at run time.
    // The message goes to stderr, beginning with the program's name, and stdout stays empty.
    QCOMPARE(p.exitCode(), 2);
    QVERIFY(p.readAllStandardError().startsWith("devsim: "));
    QVERIFY(p.readAllStandardOutput().isEmpty());
}

void TestDevsim::slaveFaults_data()
{
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<QList<QByteArray>>("requests"); // PDUs, served in turn
    QTest::addColumn<QList<QByteArray>>("replies");  // the reply PDUs; empty: not sent
    QTest::addColumn<QList<int>>("keys");            // the keys taken, in order

    using L = QList<QByteArray>;
    // With lamp byte 0x05, this read is answered 03 02 05 00.
    const QByteArray lamps = readPdu(0xEF60, 1);
    // Reply 1 goes out; reply 2 is silent, but its key is taken all the same.
    QTest::newRow("silent") << QStringList{"silent:2"} << L{lamps, keyPdu(3)} << L{hex("03020500"), {}}
                            << QList<int>{3};
    // A forced exception refuses the request: the key is not taken.
    QTest::newRow("exception") << QStringList{"exception:6"} << L{keyPdu(3), readPdu(0xE800, 1)}
                               << L{hex("9006"), hex("8306")} << QList<int>{};
    // A lost reply: the key is taken, yet the master hears only the exception.
    QTest::newRow("lost reply") << QStringList{"lostreply:11"} << L{keyPdu(3), lamps} << L{hex("900B"), hex("830B")}
                                << QList<int>{3};
    // It stands in for any reply, the device's own exceptions too.
    QTest::newRow("lost reply of a refused request")
        << QStringList{"lostreply:0"} << L{hex("04E8000001"), hex("10E80000010212 34")} << L{hex("8400"), hex("9000")}
        << QList<int>{};
    // A silent reply stays unsent.
    QTest::newRow("lost reply, every second silent")
        << QStringList{"lostreply:11", "silent:2"} << L{keyPdu(3), keyPdu(4), keyPdu(5)}
        << L{hex("900B"), {}, hex("900B")} << QList<int>{3, 4, 5};
}

void TestDevsim::slaveFaults()
{
    QFETCH(QStringList, faults);
    QFETCH(QList<QByteArray>, requests);
    QFETCH(QList<QByteArray>, replies);
    QFETCH(QList<int>, keys);

    SimDevice device(0, 1);
    // Empty frame and text with lamp 0x05; only the lamp and key registers are used here.
    device.setFixedContent({}, {}, 0x05);
    FaultSchedule schedule;
    QString error;
    for (const QString& fault : faults)
        QVERIFY2(schedule.add(fault, &error), qPrintable(error));
    ModbusSlave slave(&device, &schedule);
    QSignalSpy keySpy(&slave, &ModbusSlave::keyReceived);
    QSignalSpy requestSpy(&slave, &ModbusSlave::requestReceived);

    for (int i = 0; i < requests.size(); ++i) {
        // serve returns the reply PDU with its fault plan already applied. A silent plan leaves
        // the PDU empty, which is what the {} entries in the table stand for.
        const SlaveReply reply = slave.serve(requests[i]);
        QCOMPARE(reply.pdu.toHex(), replies[i].toHex());
        // The silent flag must agree with an empty expected reply.
        QCOMPARE(reply.plan.silent, replies[i].isEmpty());
    }
    // The keys are collected in the order keyReceived fired. A silent or lost reply still takes
    // its key; a forced exception does not.
    QList<int> taken;
    for (const QList<QVariant>& args : keySpy)
        taken << args.at(0).toInt();
    QCOMPARE(taken, keys);
    // Every request reaches the slave, refused or not.
    QCOMPARE(requestSpy.count(), requests.size());
}

void TestDevsim::faultSchedule_data()
{
    QTest::addColumn<QStringList>("faults");
    // What replies 1 to 6 get: s silent, c bad CRC, t wrong transaction id, - nothing.
    QTest::addColumn<QStringList>("marks");

    // Without faults, every reply is plain.
    QTest::newRow("none") << QStringList{} << QStringList{"-", "-", "-", "-", "-", "-"};
    QTest::newRow("every reply") << QStringList{"badcrc:1"} << QStringList{"c", "c", "c", "c", "c", "c"};
    QTest::newRow("every third") << QStringList{"silent:3"} << QStringList{"-", "-", "s", "-", "-", "s"};
    // wrongtid:2 hits replies 2, 4 and 6, and silent:3 hits 3 and 6. Each count runs on its own,
    // so reply 6 gets both.
    QTest::newRow("two counts") << QStringList{"wrongtid:2", "silent:3"} << QStringList{"-", "t", "s", "t", "-", "st"};
    // badcrc:2 and wrongtid:2 fall on every even reply, and silent:4 adds to reply 4 only.
    QTest::newRow("all three") << QStringList{"badcrc:2", "wrongtid:2", "silent:4"}
                               << QStringList{"-", "ct", "-", "sct", "-", "ct"};
}

void TestDevsim::faultSchedule()
{
    QFETCH(QStringList, faults);
    QFETCH(QStringList, marks);
    FaultSchedule schedule;
    QString error;
    for (const QString& fault : faults)
        QVERIFY2(schedule.add(fault, &error), qPrintable(error));
    QStringList got;
    for (int i = 0; i < marks.size(); ++i) {
        // Each next() stands for one reply: it advances every count and returns that reply's plan.
        const FaultPlan plan = schedule.next();
        // The marks are always written in the order s, c, t, whatever order the faults were added
        // in.
        QString mark = QString(plan.silent ? "s" : "") + (plan.badCrc ? "c" : "") + (plan.wrongTid ? "t" : "");
        got << (mark.isEmpty() ? "-" : mark);
    }
    QCOMPARE(got, marks);

    // The faults that hit every reply, their values in decimal and in hex (a
    // leading 0 is not octal: 010 is ten).
    const QList<QStringList> spellings{
        {"delay:15", "chunk:7:30", "exception:0", "trailing:10", "drop:9", "noise:40"},
        {"delay:0xF", "chunk:0x07:0X1e", "exception:0x0", "trailing:010", "drop:0x9", "noise:0x28:0x0"}};
    // Both spellings must give the same plan: 0xF is 15, 0X1e is 30, 010 is ten, 0x9 is 9 and 0x28
    // is 40.
    for (const QStringList& spelling : spellings) {
        FaultSchedule every;
        for (const QString& fault : spelling)
            QVERIFY2(every.add(fault, &error), qPrintable(error));
        for (int i = 0; i < 3; ++i) {
            const FaultPlan plan = every.next();
            // Delay, chunking, exception and trailing bytes are carried on every plan.
            QCOMPARE(plan.delayMs, 15);
            QCOMPARE(plan.chunkBytes, 7);
            QCOMPARE(plan.chunkGapMs, 30);
            QCOMPARE(plan.exceptionCode, 0);
            // -1 means no lost reply. Exception 0 is a real code, so "none" has to be -1.
            QCOMPARE(plan.lostReplyCode, -1);
            QCOMPARE(plan.trailing, 10);
        }
        // drop and noise are not part of a plan; the schedule itself holds them.
        QCOMPARE(every.dropAfter(), 9);
        QCOMPARE(every.noiseEveryMs(), 40);
        QCOMPARE(every.noiseByte(), uint8_t(0));
        // A schedule that already has an exception refuses lostreply.
        QVERIFY(!every.add("lostreply:11", &error));
        QVERIFY2(error.contains("cannot be combined"), qPrintable(error));
    }

    // A lost reply hits every reply as well, at either end of its range, and
    // cannot go with a forced exception (in either order).
    for (int code : {0, 255}) {
        FaultSchedule lost;
        // isEmpty stays true until a fault is added.
        QVERIFY(lost.isEmpty());
        QVERIFY2(lost.add(QString("lostreply:%1").arg(code), &error), qPrintable(error));
        QVERIFY(!lost.isEmpty());
        for (int i = 0; i < 2; ++i) {
            const FaultPlan plan = lost.next();
            QCOMPARE(plan.lostReplyCode, code);
            QCOMPARE(plan.exceptionCode, -1);
        }
        QVERIFY(!lost.add("exception:3", &error));
        QVERIFY2(error.contains("cannot be combined"), qPrintable(error));
    }

    // Noise alone is a fault too, at either end of its range; the message for
    // an unknown kind names it, and the lost reply, among the known ones.
    for (int ms : {1, 600000}) {
        FaultSchedule noisy;
        QVERIFY(noisy.isEmpty());
        // noiseEveryMs is 0 while no noise fault is set.
        QCOMPARE(noisy.noiseEveryMs(), 0);
        QVERIFY2(noisy.add(QString("noise:%1").arg(ms), &error), qPrintable(error));
        QVERIFY(!noisy.isEmpty());
        QCOMPARE(noisy.noiseEveryMs(), ms);
        QVERIFY(!noisy.add("hum:5", &error));
        // The message for an unknown kind lists the known ones.
        QVERIFY2(error.contains("noise") && error.contains("lostreply"), qPrintable(error));
    }

    // A bad stray byte is named as such, and a refused noise fault leaves
    // nothing behind: a good one after it is not "given twice".
    for (const char* fault : {"noise:50:256", "noise:50:0x100", "noise:50:one"}) {
        FaultSchedule refused;
        // A refused noise fault leaves the schedule empty, so the later noise:50:7 is not taken
        // for a repeat.
        QVERIFY(!refused.add(fault, &error));
        QVERIFY2(error.contains(fault) && error.contains("BYTE must be 0 to 255"), qPrintable(error));
        QVERIFY(refused.isEmpty());
        QVERIFY2(refused.add("noise:50:7", &error), qPrintable(error));
        QCOMPARE(refused.noiseByte(), uint8_t(7));
    }
    FaultSchedule three;
    // Three values are refused, and the message shows the form noise:MS:BYTE.
    QVERIFY(!three.add("noise:50:1:2", &error));
    QVERIFY2(error.contains("noise:MS:BYTE"), qPrintable(error));
}

void TestDevsim::rtuFramer_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<bool>("thenSilence");
    QTest::addColumn<QList<QByteArray>>("frames");
    QTest::addColumn<int>("dropped");

    // An eight-byte read: unit 01, function 03, address E800, count 0068, then the two CRC bytes.
    const QByteArray read = rtu(hex("0103E8000068"));
    const QByteArray read2 = rtu(hex("0103EF600001"));
    // The write's byte count, 02 at index 6, tells the framer that two data bytes and the CRC
    // follow: eleven bytes in all.
    const QByteArray write = rtu(hex("0110EF600001020DA8"));
    const QByteArray reportId = rtu(hex("0111"));
    QByteArray badRead = read;
    // Flipping a bit of the last CRC byte (index 7) makes the whole eight-byte frame fail its
    // check.
    badRead[7] = char(badRead[7] ^ 0x01);
    QList<QByteArray> bytewise;
    for (char c : read)
        bytewise << QByteArray(1, c);

    using L = QList<QByteArray>;
    // Row columns: the chunks fed in turn, whether silence() follows them, the frames expected,
    // and the count of bytes dropped.
    QTest::newRow("one read") << L{read} << false << L{read} << 0;
    QTest::newRow("byte by byte") << bytewise << false << L{read} << 0;
    QTest::newRow("two back to back") << L{read + write} << false << L{read, write} << 0;
    // The split falls just before the byte count, so the framer must wait for it to learn the
    // frame's length.
    QTest::newRow("write split in its byte count") << L{write.left(6), write.mid(6)} << false << L{write} << 0;
    // Function 0x11 has no layout the framer knows, so its end is found where a CRC matches, after
    // 01 11 and two CRC bytes.
    QTest::newRow("function of unknown layout by its CRC") << L{reportId + read} << false << L{reportId, read} << 0;
    // The two bytes in front are dropped, and the read is found behind them.
    QTest::newRow("stray bytes in front") << L{hex("FF00") + read} << false << L{read} << 2;
    // All eight bytes of the bad frame are dropped, then read2 is framed.
    QTest::newRow("bad CRC, then a good frame") << L{badRead + read2} << false << L{read2} << 8;
    QTest::newRow("bad CRC alone") << L{badRead} << true << L{} << 8;
    // At silence, an incomplete frame is dropped: five bytes here.
    QTest::newRow("incomplete at silence") << L{read.left(5)} << true << L{} << 5;
    QTest::newRow("one byte at silence") << L{hex("01")} << true << L{} << 1;
    // A stray function 16 header announces 255 data bytes; the request behind
    // it is found once the line falls silent.
    QTest::newRow("frame behind a false byte count") << L{hex("0110000000 01FF") + read} << true << L{read} << 7;
    // With seven of eight bytes and no silence, the framer keeps waiting and has dropped nothing.
    QTest::newRow("waits without silence") << L{read.left(7)} << false << L{} << 0;
}

void TestDevsim::rtuFramer()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(bool, thenSilence);
    QFETCH(QList<QByteArray>, frames);
    QFETCH(int, dropped);

    RtuFramer framer;
    QList<QByteArray> got;
    // feed returns the frames that each chunk completes; they are gathered across all chunks.
    for (const QByteArray& chunk : chunks)
        got += framer.feed(chunk);
    if (thenSilence) {
        // silence() marks the end of a burst on the line and settles whatever is still buffered,
        // so the buffer is empty afterwards.
        got += framer.silence();
        QVERIFY(framer.isEmpty());
    }
    QCOMPARE(got, frames);
    QCOMPARE(framer.droppedBytes(), dropped);
}

void TestDevsim::canvasLayout()
{
    // The display's corners: byte k is column k / 8, bit j row 8 * (k % 8) + j.
    const int corners[][4] = {
        {0, 0, 0, 0x01}, {0, 63, 7, 0x80}, {1, 0, 8, 0x01}, {127, 63, 1023, 0x80}, {5, 20, 42, 0x10}};
    // Each row is x, y, byte index, bit. For (5, 20): 5 × 8 + 20 / 8 = 42 and 20 % 8 = 4 gives bit
    // 0x10. For (127, 63): byte 1023, bit 0x80.
    for (const auto& c : corners) {
        Canvas canvas;
        canvas.setPixel(c[0], c[1]);
        canvas.setPixel(200, 10); // clipped
        canvas.setPixel(-1, 70);  // clipped
        // Canvas::kBytes is 1024: 128 columns of 8 bytes.
        const QByteArray bytes(reinterpret_cast<const char*>(canvas.bytes()), Canvas::kBytes);
        QByteArray expected(Canvas::kBytes, '\0');
        expected[c[2]] = char(c[3]);
        QCOMPARE(bytes, expected);
    }
    // A glyph on a cell row is a run of column bytes: "I" is 00 41 7F 41 00, and
    // the cell's sixth column stays blank.
    Canvas canvas;
    // y = 8 is cell row 1, so glyph column c lands in byte c × 8 + 1. text returns the width it
    // advanced, one cell.
    QCOMPARE(canvas.text(0, 8, "I"), Canvas::kCharWidth);
    const int glyph[] = {0x00, 0x41, 0x7F, 0x41, 0x00, 0x00};
    for (int column = 0; column < 6; ++column)
        QCOMPARE(int(canvas.bytes()[column * 8 + 1]), glyph[column]);
    // Inverting columns 0 to 1, rows 0 to 7, turns bytes 0 and 8 from 00 to FF and leaves the
    // glyph in byte 9 alone.
    canvas.invertRect(0, 0, 2, 8);
    QCOMPARE(int(canvas.bytes()[0]), 0xFF);
    QCOMPARE(int(canvas.bytes()[8]), 0xFF);
    QCOMPARE(int(canvas.bytes()[9]), 0x41);
}

void TestDevsim::livingGraphicDevice()
{
    // Types 0 and 2 are graphic models; type 1, the text model, is tested below.
    for (int type : {0, 2}) {
        SimDevice device(type, 7);
        // The times are passed in by the caller, so the test moves the clock itself without
        // waiting.
        device.refreshDisplay(1000);
        const QByteArray menu = displayBytes(device);
        // The inverted title bar: the top-left pixel is dark.
        QVERIFY(uint8_t(menu[0]) & 1);
        QCOMPARE(device.page(), SimDevice::Page::Menu);

        // The cursor moves and wraps.
        device.keyPressed(SimDevice::KeyDown, 1100);
        QCOMPARE(device.menuCursor(), 1);
        // There are four menu items. From 1, Up twice goes to 0 and then wraps to 3; Down from 3
        // wraps to 0.
        device.keyPressed(SimDevice::KeyUp, 1200);
        device.keyPressed(SimDevice::KeyUp, 1300);
        QCOMPARE(device.menuCursor(), 3);
        device.keyPressed(SimDevice::KeyDown, 1400);
        QCOMPARE(device.menuCursor(), 0);
        // Back at item 0 the display equals the first menu byte for byte, so what is drawn depends
        // only on the cursor, not on the path taken.
        device.refreshDisplay(1000);
        QCOMPARE(displayBytes(device), menu);
        device.keyPressed(SimDevice::KeyDown, 1500);
        device.refreshDisplay(1000);
        QVERIFY(displayBytes(device) != menu);
        device.keyPressed(SimDevice::KeyUp, 1600);

        // ENT opens the process page, whose values change with time; ESC goes back.
        device.keyPressed(SimDevice::KeyEnt, 2000);
        QCOMPARE(device.page(), SimDevice::Page::Process);
        device.refreshDisplay(2000);
        const QByteArray process = displayBytes(device);
        QVERIFY(process != menu);
        // Five thousand later, the process values have moved, so the page is drawn differently.
        device.refreshDisplay(7000);
        QVERIFY(displayBytes(device) != process);
        device.keyPressed(SimDevice::KeyEsc, 8000);
        QCOMPARE(device.page(), SimDevice::Page::Menu);

        // The service keys belong to "Ruvex 3" alone.
        device.keyPressed(28, 9000);
        // Key 28 opens the service page only on type 0; type 2 stays on the menu.
        QCOMPARE(device.page(), type == 0 ? SimDevice::Page::Service : SimDevice::Page::Menu);
    }
}

void TestDevsim::livingLamps()
{
    SimDevice ruvex(0, 1);
    // The low nibble holds the link lamps and the high nibble the alarm lamps, with two bits per
    // lamp.
    auto left = [&](qint64 t) { return ruvex.lampByte(t) & 0x0F; };
    auto right = [&](qint64 t) { return ruvex.lampByte(t) >> 4; };

    // Link: off before any request, green while they come, blinking after a
    // key, red after a bad key word.
    QCOMPARE(left(0), 0);
    // A request at 1000 lights the link lamp at 1500, and it is off again by 4000.
    ruvex.requestReceived(1000);
    QCOMPARE(left(1500), 0x1);
    QCOMPARE(left(4000), 0x0);
    ruvex.keyPressed(SimDevice::KeyEsc, 5000);
    QCOMPARE(left(6000), 0x2);
    // A bad key word puts 3 in the upper two bits beside the key state: 0x2 | 0xC = 0x0E at 7000.
    // Both are gone by 20000.
    ruvex.badKeyReceived(6000);
    QCOMPARE(left(7000), 0x2 | 0x3 << 2);
    QCOMPARE(left(20000), 0x0);

    // Alarm: green, then raised (red blinking), acknowledged (red on), cleared.
    QCOMPARE(right(0), 0x1);
    // Down twice and then ENT opens the third menu item, the alarm page. Each further ENT steps
    // the alarm: raised, acknowledged, cleared.
    for (int i = 0; i < 2; ++i)
        ruvex.keyPressed(SimDevice::KeyDown, 100);
    ruvex.keyPressed(SimDevice::KeyEnt, 100);
    QCOMPARE(ruvex.page(), SimDevice::Page::Alarm);
    ruvex.keyPressed(SimDevice::KeyEnt, 100);
    // Raised puts 2 in the upper bits (0x08), acknowledged puts 3 (0x0C), and cleared goes back to
    // 0x1.
    QCOMPARE(right(100), 0x2 << 2);
    ruvex.keyPressed(SimDevice::KeyEnt, 100);
    QCOMPARE(right(100), 0x3 << 2);
    ruvex.keyPressed(SimDevice::KeyEnt, 100);
    QCOMPARE(right(100), 0x1);

    // "KRAVO-KX3" has no lamps, whatever happens.
    SimDevice kx3(2, 1);
    kx3.requestReceived(0);
    kx3.badKeyReceived(0);
    for (int key : {SimDevice::KeyDown, SimDevice::KeyDown, SimDevice::KeyEnt, SimDevice::KeyEnt})
        kx3.keyPressed(key, 0);
    // Type 2 keeps the alarm state, as alarm() shows, yet its lamp byte stays 0.
    QCOMPARE(kx3.alarm(), SimDevice::Alarm::Raised);
    QCOMPARE(int(kx3.lampByte(100)), 0);
}

void TestDevsim::livingTextDevice()
{
    SimDevice device(1, 1);
    device.refreshText(0);
    QVERIFY(textLine(device, 0).startsWith("T="));
    QVERIFY(textLine(device, 0).contains("\xBF"
                                         "C"));
    QCOMPARE(textLine(device, 1), QByteArray("SP=  75.0\xBF"
                                             "C     "));

    auto temperature = [&](qint64 t) {
        device.refreshText(t);
        return textLine(device, 0).mid(2, 6).trimmed().toDouble();
    };

    // Digits type a new setpoint, ENT takes it.
    device.keyPressed(4, 1000);
    // Typed digits form an entry shown as "SP>" with a cursor. The setpoint stays 750 tenths until
    // PadEnt takes the entry.
    device.keyPressed(2, 1100);
    device.refreshText(1200);
    QVERIFY(textLine(device, 1).startsWith("SP>42_"));
    QCOMPARE(device.setpointTenths(), 750);
    device.keyPressed(SimDevice::PadEnt, 1300);
    QCOMPARE(device.setpointTenths(), 420);
    device.refreshText(1400);
    QVERIFY(textLine(device, 1).startsWith("SP=  42.0\xBF"
                                           "C"));

    // The temperature follows: after five time constants it is close.
    QVERIFY(qAbs(temperature(200000) - 42.0) < 1.0);

    // E drops an entry; the dash key makes it negative; up and down step by 0.5.
    device.keyPressed(9, 200100);
    // PadE drops the 9 that was typed, leaving 420.
    device.keyPressed(SimDevice::PadE, 200200);
    QCOMPARE(device.setpointTenths(), 420);
    // Dash and then 5 enter -5.0, or -50 tenths. One PadUp gives -45, and two PadDown give -55.
    device.keyPressed(SimDevice::PadDash, 200300);
    device.keyPressed(5, 200400);
    device.keyPressed(SimDevice::PadEnt, 200500);
    QCOMPARE(device.setpointTenths(), -50);
    device.keyPressed(SimDevice::PadUp, 200600);
    QCOMPARE(device.setpointTenths(), -45);
    device.keyPressed(SimDevice::PadDown, 200700);
    device.keyPressed(SimDevice::PadDown, 200800);
    QCOMPARE(device.setpointTenths(), -55);
    QVERIFY(qAbs(temperature(400000) - -5.5) < 1.0);

    // # shows the output instead of the temperature.
    device.keyPressed(SimDevice::PadHash, 400100);
    device.refreshText(400200);
    QVERIFY(textLine(device, 0).startsWith("OUT="));
}

void TestDevsim::fixedContentIgnoresKeys()
{
    SimDevice device(0, 1);
    // Once the content is fixed, keys, a bad key and time change neither the display nor the lamp
    // byte 0x42.
    device.setFixedContent(patternFrame(), {}, 0x42);
    for (int key : {int(SimDevice::KeyDown), int(SimDevice::KeyEnt), 28})
        device.keyPressed(key, 1000);
    device.badKeyReceived(1000);
    device.refreshDisplay(5000);
    QCOMPARE(displayBytes(device), patternFrame());
    QCOMPARE(int(device.lampByte(5000)), 0x42);
}

void TestDevsim::tcpMalformedFrames()
{
    DevsimProcess devsim;
    QVERIFY2(devsim.start({"--tcp", "0", "--lamps", "0x01"}), qPrintable(devsim.errorString()));

    // Another protocol id is not answered; the stream goes on.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, devsim.tcpPort());
    QVERIFY(socket.waitForConnected(5000));
    QByteArray foreign = mbapFrame(1, 1, readPdu(0xEF60, 1));
    // Byte 3 is the low byte of the protocol id. Setting it to 1 makes the frame another
    // protocol's: it is skipped, and the next frame in the same write is still answered.
    foreign[3] = 1;
    socket.write(foreign + mbapFrame(2, 1, readPdu(0xEF60, 1)));
    // Only the reply to transaction 2 comes back, with lamps 0x01 read as 01 00.
    QCOMPARE(readExactly(socket, 11).toHex(), hex("0002000000050103020100").toHex());

    // Any unit is answered, with that unit.
    socket.write(mbapFrame(3, 200, readPdu(0xEF60, 1)));
    // Unit 200 comes back as C8.
    QCOMPARE(readExactly(socket, 11).toHex(), hex("000300000005C803020100").toHex());

    // A length field that cannot be Modbus ends the connection.
    socket.write(hex("00040000000001"));
    // A length of 1 counts only the unit byte and leaves no function code. The connection may
    // already be closed by the time state() is read.
    QVERIFY(socket.state() == QAbstractSocket::UnconnectedState || socket.waitForDisconnected(5000));
}

void TestDevsim::udpServesTheText()
{
    DevsimProcess devsim;
    // With the escapes, the first text line is T, =, the byte BF and one backslash.
    QVERIFY2(devsim.start({"--type", "1", "--udp", "0", "--text", "T=\\xBF\\\\", "SP=25"}),
             qPrintable(devsim.errorString()));
    QUdpSocket socket;
    QVERIFY(socket.bind(QHostAddress(QHostAddress::LocalHost), 0));
    const QHostAddress device = QHostAddress::LocalHost;

    // A datagram whose length field disagrees with its size is not answered.
    QByteArray bad = mbapFrame(0x1233, 1, readPdu(0x1506, 16));
    // Byte 5 is the low byte of the length field; one more than the datagram holds makes the two
    // disagree.
    bad[5] = char(bad[5] + 1);
    socket.writeDatagram(bad, device, devsim.udpPort());
    // Unit 17 (0x11) is answered with that unit.
    socket.writeDatagram(mbapFrame(0x1234, 17, readPdu(0x1506, 16)), device, devsim.udpPort());
    const QByteArray reply = receiveDatagram(socket);
    const QByteArray text =
        QByteArray("T=\xBF\\").leftJustified(16, '\0') + QByteArray("SP=25").leftJustified(16, '\0');
    // Length 0x23 = 35 covers unit, function, byte count 0x20 and the 32 bytes of text.
    QCOMPARE(reply.toHex(), QByteArray(hex("123400000023110320") + text).toHex());
    // The refused datagram had id 0x1233; no further datagram arriving shows that it got no reply.
    QVERIFY(!socket.waitForReadyRead(200));

    // The bitmap is not on the text model's map.
    socket.writeDatagram(mbapFrame(5, 1, readPdu(0xE800, 104)), device, devsim.udpPort());
    // The reply is a 02 exception with length 3: unit, 83, 02.
    QCOMPARE(receiveDatagram(socket).toHex(), hex("000500000003018302").toHex());
}

void TestDevsim::rtuRequests_data()
{
    QTest::addColumn<QByteArray>("request"); // sent as is
    QTest::addColumn<QByteArray>("reply");   // empty: no reply
    QTest::addColumn<QString>("line");       // printed by devsim, or empty

    // devsim runs as unit 5 with lamps 0x5A, so a lamp read is answered 05 03 02 5A 00.
    QTest::newRow("lamp register") << rtu(hex("0503EF600001")) << rtu(hex("0503025A00")) << QString();
    QTest::newRow("key") << rtu(hex("0510EF600001020DA8")) << rtu(hex("0510EF600001")) << "key 13";
    // FFFF fails the key check and is printed in hex as received.
    QTest::newRow("bad key") << rtu(hex("0510EF60000102FFFF")) << rtu(hex("0510EF600001")) << "badkey 0xFFFF";
    QTest::newRow("exception 1") << rtu(hex("0504E8000001")) << rtu(hex("058401")) << QString();
    QTest::newRow("exception 2") << rtu(hex("0503E9FF0002")) << rtu(hex("058302")) << QString();
    // 7E is 126 registers, one over the limit.
    QTest::newRow("exception 3") << rtu(hex("0503E800007E")) << rtu(hex("058303")) << QString();
    QTest::newRow("exception 1, function 17") << rtu(hex("0511")) << rtu(hex("059101")) << QString();
    // A frame for unit 6 is not addressed to this device and gets no reply.
    QTest::newRow("another unit") << rtu(hex("0603EF600001")) << QByteArray() << QString();
    QByteArray badCrc = rtu(hex("0510EF6000010204A1"));
    // Flipping bit 0x40 of the last CRC byte makes the frame fail its check, so it is neither
    // answered nor acted on.
    badCrc[10] = char(badCrc[10] ^ 0x40);
    QTest::newRow("bad CRC") << badCrc << QByteArray() << QString();
    // Unit 0 is a broadcast: the key is taken, but nothing is sent back, just as for the broadcast
    // read.
    QTest::newRow("broadcast key") << rtu(hex("0010EF600001020AAF")) << QByteArray() << "key 10";
    QTest::newRow("broadcast read") << rtu(hex("0003EF600001")) << QByteArray() << QString();
}

void TestDevsim::rtuRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    QFETCH(QString, line);

    DevsimProcess devsim;
    QVERIFY2(devsim.start({"--pty", "--unit", "5", "--lamps", "0x5A"}), qPrintable(devsim.errorString()));
    LineEnd link;
    // Opens devsim's --pty path in raw mode.
    QVERIFY(link.openPath(devsim.ptyPath()));

    QVERIFY(link.write(request));
    // No reply expected means nothing may arrive within 300 ms.
    if (reply.isEmpty())
        QCOMPARE(link.readFor(300).toHex(), QByteArray());
    else
        QCOMPARE(link.read(reply.size()).toHex(), reply.toHex());
    // When no line is expected, no line mentioning "key" may have been printed by now.
    if (!line.isEmpty())
        QVERIFY(devsim.waitForLine(line) >= 0);
    else
        QCOMPARE(devsim.lines().filter(QRegularExpression("key")).size(), 0);

    // The device still answers the next request at once.
    const QByteArray next = rtu(hex("0503EF600001"));
    // A refused or ignored frame must leave nothing behind in the framer, so the next read is
    // answered at once with nothing in front of it.
    QVERIFY(link.write(next));
    QCOMPARE(link.read(7).toHex(), rtu(hex("0503025A00")).toHex());
}

void TestDevsim::serialDevice()
{
    // A pseudo-terminal of the test's own stands in for the serial device.
    LineEnd link;
    // devsim opens the slave end through --serial; the test keeps the master end.
    const QString path = link.createPty();
    QVERIFY(!path.isEmpty());
    DevsimProcess devsim;
    QVERIFY2(devsim.start({"--serial", path, "--baud", "19200", "--lamps", "0x33"}), qPrintable(devsim.errorString()));
    // The first line devsim prints names what it listens on.
    QCOMPARE(devsim.lines().value(0), "listening serial " + path);

    // Bytes that a cooked line would change or eat (XOFF, XON, CR, LF, DEL)
    // pass untouched: key 19 is XOFF, and the bad key words are shown as sent.
    const QByteArray keys = rtu(QByteArray(hex("0110EF60000102")) + be16(keyRegisterValue(makeKeyWord(19)))) +
                            rtu(hex("0110EF600001020D0A")) + rtu(hex("0110EF60000102117F"));
    // The lamp read goes first, then the three key writes back to back, all in one write.
    QVERIFY(link.write(rtu(hex("0103EF600001")) + keys));
    QCOMPARE(link.read(7).toHex(), rtu(hex("0103023300")).toHex());
    const QByteArray echo = rtu(hex("0110EF600001"));
    // Three echoes of eight bytes each: every write is acknowledged, the bad key words too.
    QCOMPARE(link.read(24).toHex(), QByteArray(echo + echo + echo).toHex());
    const int key = devsim.waitForLine("key 19");
    QVERIFY(key >= 0);
    // The second argument is the index the search starts from, so the bad keys must be printed
    // after key 19, in the order they were sent.
    QVERIFY(devsim.waitForLine("badkey 0x0D0A", key) > key);
    QVERIFY(devsim.waitForLine("badkey 0x117F", key) > key + 1);

    // A terminal that holds nothing more answers a read with 0 bytes: that is
    // the end of a burst, not of the line, and a request that comes a little
    // later (as a master's next one does) is served at once. Ten round trips
    // 30 ms apart take far less than the 200 ms each that a rest after every
    // burst would cost.
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < 10; ++i) {
        QThread::msleep(30);
        QVERIFY(link.write(rtu(hex("0103EF600001"))));
        QCOMPARE(link.read(7).toHex(), rtu(hex("0103023300")).toHex());
    }
    // The ten sleeps add up to 300 ms. Even with 1200 ms spare, the bound stays below the 2000 ms
    // that ten 200 ms rests would add.
    QVERIFY2(timer.elapsed() < 10 * 30 + 1200, qPrintable(QString::number(timer.elapsed())));
}

void TestDevsim::logLines()
{
    DevsimProcess devsim;
    QVERIFY2(devsim.start({"--tcp", "0", "--udp", "0", "--pty", "--log"}), qPrintable(devsim.errorString()));
    QTcpSocket tcp;
    tcp.connectToHost(QHostAddress::LocalHost, devsim.tcpPort());
    QVERIFY(tcp.waitForConnected(5000));
    tcp.write(mbapFrame(1, 1, readPdu(0xE800, 104)));
    // 217 bytes are the full reply to 104 registers.
    QCOMPARE(readExactly(tcp, 217).size(), 217);
    QUdpSocket udp;
    udp.writeDatagram(mbapFrame(2, 1, readPdu(0xEF60, 1)), QHostAddress::LocalHost, devsim.udpPort());
    QVERIFY(!receiveDatagram(udp).isEmpty());
    LineEnd link;
    QVERIFY(link.openPath(devsim.ptyPath()));
    // Key 4 over RTU; its echo is eight bytes.
    QVERIFY(link.write(rtu(hex("0110EF6000010204A1"))));
    QCOMPARE(link.read(8).size(), 8);
    QVERIFY(devsim.waitForLine("key 4") >= 0);

    // With --log, devsim prints one line per request: a time, the function, the address in hex and
    // the count. Other lines do not match and are skipped.
    const QRegularExpression log("^(\\d+) fc=(\\d+) addr=(0x[0-9A-F]{4}) count=(\\d+)$");
    QStringList requests;
    qint64 last = -1;
    for (const QString& line : devsim.lines()) {
        const QRegularExpressionMatch m = log.match(line);
        if (!m.hasMatch())
            continue;
        // The times must never go backwards across the three transports.
        QVERIFY(m.captured(1).toLongLong() >= last);
        last = m.captured(1).toLongLong();
        requests << QStringList{m.captured(2), m.captured(3), m.captured(4)}.join(' ');
    }
    // One line per request, in the order sent: over TCP, over UDP, then over the pseudo-terminal.
    QCOMPARE(requests, (QStringList{"3 0xE800 104", "3 0xEF60 1", "16 0xEF60 1"}));
}

void TestDevsim::portInUse()
{
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
    QProcess p;
    p.start(QStringLiteral(DEVSIM_PATH), {"--udp", "0", "--tcp", QString::number(taken.serverPort())});
    QVERIFY(p.waitForFinished(10000));
    // Exit code 1 is a failure at run time, as opposed to 2 for a bad argument.
    QCOMPARE(p.exitCode(), 1);
    QVERIFY(p.readAllStandardError().startsWith("devsim: cannot listen on tcp"));
}

void TestDevsim::faultDelay()
{
    DevsimProcess devsim;
    QVERIFY2(devsim.start({"--tcp", "0", "--fault", "delay:300"}), qPrintable(devsim.errorString()));
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, devsim.tcpPort());
    QVERIFY(socket.waitForConnected(5000));
    for (int tid = 1; tid <= 2; ++tid) {
        QElapsedTimer timer;
        timer.start();
        socket.write(mbapFrame(tid, 1, readPdu(0xEF60, 1)));
        // The 20 s limit leaves room for the delay, and the id shows that the reply belongs to
        // this request.
        QCOMPARE(readExactly(socket, 11, 20000).left(2), be16(tid));
        // The bound is 20 ms under the 300 ms delay.
        QVERIFY2(timer.elapsed() >= 280, qPrintable(QString::number(timer.elapsed())));
    }
}

void TestDevsim::faultChunkTcp()
{
    QTemporaryFile file;
    const QByteArray frame = frameFile(file);
    DevsimProcess devsim;
    QVERIFY2(devsim.start({"--tcp", "0", "--frame", file.fileName(), "--fault", "chunk:50:100"}),
             qPrintable(devsim.errorString()));
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, devsim.tcpPort());
    QVERIFY(socket.waitForConnected(5000));

    // 217 bytes in pieces of 50: five pieces, four gaps of 100 ms.
    QElapsedTimer timer;
    timer.start();
    socket.write(mbapFrame(9, 1, readPdu(0xE800, 104)));
    QVERIFY(socket.waitForReadyRead(5000));
    // The first piece is read as it comes; the rest is gathered until 217 bytes are in.
    const QByteArray first = socket.readAll();
    const QByteArray reply = first + readExactly(socket, 217 - first.size(), 20000);
    // Four gaps of 100 ms make at least 400 ms; the bound sits 20 ms lower.
    QVERIFY2(timer.elapsed() >= 380, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(reply.mid(9), frame.left(208));
    // Header: length 0xD3 = 211, byte count 0xD0 = 208.
    QCOMPARE(reply.left(9).toHex(), hex("0009000000D30103D0").toHex());
}

void TestDevsim::faultChunkUdp()
{
    DevsimProcess devsim;
    QVERIFY2(devsim.start({"--udp", "0", "--fault", "chunk:50:20"}), qPrintable(devsim.errorString()));
    QUdpSocket socket;
    socket.writeDatagram(mbapFrame(1, 1, readPdu(0xE800, 104)), QHostAddress::LocalHost, devsim.udpPort());
    QList<int> sizes;
    QByteArray reply;
    // Each piece is a datagram of its own. An empty receive, meaning a timeout, ends the loop, so
    // a short reply fails on the sizes instead of hanging.
    while (reply.size() < 217) {
        const QByteArray piece = receiveDatagram(socket);
        if (piece.isEmpty())
            break;
        sizes << piece.size();
        reply += piece;
    }
    // 217 bytes cut every 50: four full pieces and a last one of 17.
    QCOMPARE(sizes, (QList<int>{50, 50, 50, 50, 17}));
    QCOMPARE(reply.left(9).toHex(), hex("0001000000D30103D0").toHex());
}

void TestDevsim::faultBadCrc()
{
    DevsimProcess devsim;
    QVERIFY2(devsim.start({"--pty", "--lamps", "0x24", "--fault", "badcrc:2"}), qPrintable(devsim.errorString()));
    LineEnd link;
    QVERIFY(link.openPath(devsim.ptyPath()));
    const QByteArray good = rtu(hex("0103022400"));
    QByteArray bad = good;
    // Both CRC bytes, at index 5 and 6, inverted: the faulty reply the test expects from badcrc.
    bad[5] = char(~bad[5]);
    bad[6] = char(~bad[6]);
    // badcrc:2 spoils replies 2 and 4 only.
    for (const QByteArray& expected : {good, bad, good, bad}) {
        QVERIFY(link.write(rtu(hex("0103EF600001"))));
        QCOMPARE(link.read(7).toHex(), expected.toHex());
    }
}

void TestDevsim::faultSilent()
{
    DevsimProcess devsim;
    QVERIFY2(devsim.start({"--tcp", "0", "--fault", "silent:2"}), qPrintable(devsim.errorString()));
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, devsim.tcpPort());
    QVERIFY(socket.waitForConnected(5000));

    socket.write(mbapFrame(1, 1, keyPdu(1)));
    QCOMPARE(readExactly(socket, 12).left(2), be16(1));
    // The second request is acted on (its key shows) but not answered.
    socket.write(mbapFrame(2, 1, keyPdu(2)));
    // The write must be out, and devsim must have printed "key 2", before the 300 ms silence
    // check; otherwise a slow delivery would pass for silence.
    QVERIFY(socket.waitForBytesWritten(5000));
    QVERIFY(devsim.waitForLine("key 2") >= 0);
    QCOMPARE(readExactly(socket, 12, 300), QByteArray());
    socket.write(mbapFrame(3, 1, keyPdu(3)));
    // The third reply goes out as normal, with its own id.
    QCOMPARE(readExactly(socket, 12).toHex(), hex("0003000000060110EF600001").toHex());
}

void TestDevsim::faultWrongTid()
{
    DevsimProcess devsim;
    QVERIFY2(devsim.start({"--tcp", "0", "--fault", "wrongtid:2"}), qPrintable(devsim.errorString()));
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, devsim.tcpPort());
    QVERIFY(socket.waitForConnected(5000));
    // Replies 2 and 4 carry the request's id less one, 0 wrapping to 0xFFFF.
    const int sent[] = {0x10, 0x11, 0x12, 0x0000};
    // The request's id less one; 0x0000 less one wraps to 0xFFFF.
    const int expected[] = {0x10, 0x10, 0x12, 0xFFFF};
    for (int i = 0; i < 4; ++i) {
        socket.write(mbapFrame(sent[i], 1, readPdu(0xEF60, 1)));
        QCOMPARE(readExactly(socket, 11).left(2).toHex(), be16(expected[i]).toHex());
    }
}

void TestDevsim::faultException_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QByteArray>("readReply");  // the PDU
    QTest::addColumn<QByteArray>("writeReply"); // the PDU
    QTest::addColumn<bool>("acted");            // whether the keys are taken
    // Row columns: the fault, the PDU expected for a read, the PDU expected for a key write, and
    // whether keys are taken.
    QTest::newRow("device busy") << "exception:6" << hex("8306") << hex("9006") << false;
    QTest::newRow("code 0") << "exception:0" << hex("8300") << hex("9000") << false;
    QTest::newRow("code 255") << "exception:255" << hex("83FF") << hex("90FF") << false;
    // lostreply:11 sends code 0B yet still takes the keys, so acted is true for it alone.
    QTest::newRow("gateway lost the reply") << "lostreply:11" << hex("830B") << hex("900B") << true;
}

void TestDevsim::faultException()
{
    QFETCH(QString, fault);
    QFETCH(QByteArray, readReply);
    QFETCH(QByteArray, writeReply);
    QFETCH(bool, acted);
    DevsimProcess devsim;
    // All three transports run at once and get the same fault.
    QVERIFY2(devsim.start({"--tcp", "0", "--udp", "0", "--pty", "--fault", fault}), qPrintable(devsim.errorString()));

    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, devsim.tcpPort());
    QVERIFY(socket.waitForConnected(5000));
    socket.write(mbapFrame(1, 1, readPdu(0xE800, 104)));
    // Nine bytes: the seven-byte header with length 3, then the function with its top bit set and
    // the code.
    QCOMPARE(readExactly(socket, 9).toHex(), QByteArray(hex("000100000003 01") + readReply).toHex());
    socket.write(mbapFrame(2, 1, keyPdu(13)));
    QCOMPARE(readExactly(socket, 9).toHex(), QByteArray(hex("000200000003 01") + writeReply).toHex());

    // UDP: with the request's transaction id and unit.
    QUdpSocket udp;
    udp.writeDatagram(mbapFrame(0x1234, 17, keyPdu(14)), QHostAddress::LocalHost, devsim.udpPort());
    // The reply keeps transaction id 0x1234 and unit 17 (0x11).
    QCOMPARE(receiveDatagram(udp).toHex(), QByteArray(hex("123400000003 11") + writeReply).toHex());

    // RTU: an exception frame with a good CRC.
    LineEnd link;
    QVERIFY(link.openPath(devsim.ptyPath()));
    QVERIFY(link.write(rtu(hex("0103E8000068"))));
    // Five bytes on RTU: unit, function, code and the two CRC bytes.
    QCOMPARE(link.read(5).toHex(), rtu(hex("01") + readReply).toHex());
    QVERIFY(link.write(rtu(char(1) + keyPdu(15))));
    QCOMPARE(link.read(5).toHex(), rtu(hex("01") + writeReply).toHex());

    // When keys are taken, waiting for key 15, the last one sent, lets the earlier ones print too.
    // Otherwise, 200 ms without "key 13" stands for none taken.
    if (acted)
        QVERIFY(devsim.waitForLine("key 15") >= 0);
    else
        QCOMPARE(devsim.waitForLine("key 13", 0, 200), -1);
    // devsim.keys() lists the keys taken in order, one per transport.
    QCOMPARE(devsim.keys(), acted ? (QList<int>{13, 14, 15}) : QList<int>{});
}

void TestDevsim::faultDrop()
{
    DevsimProcess devsim;
    QVERIFY2(devsim.start({"--tcp", "0", "--fault", "drop:2"}), qPrintable(devsim.errorString()));
    // Counted per connection: each new one gets two replies again.
    for (int round = 0; round < 2; ++round) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, devsim.tcpPort());
        QVERIFY(socket.waitForConnected(5000));
        for (int tid = 1; tid <= 2; ++tid) {
            socket.write(mbapFrame(tid, 1, readPdu(0xEF60, 1)));
            // Both replies arrive before the drop.
            QCOMPARE(readExactly(socket, 11).left(2), be16(tid));
        }
        // After the second reply devsim ends the connection; the next round's new connection
        // starts counting again.
        QVERIFY(socket.state() == QAbstractSocket::UnconnectedState || socket.waitForDisconnected(5000));
    }
}

void TestDevsim::faultTrailing()
{
    DevsimProcess devsim;
    QVERIFY2(devsim.start({"--tcp", "0", "--pty", "--lamps", "0x81", "--fault", "trailing:3"}),
             qPrintable(devsim.errorString()));
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, devsim.tcpPort());
    QVERIFY(socket.waitForConnected(5000));
    socket.write(mbapFrame(1, 1, readPdu(0xEF60, 1)));
    // Eleven reply bytes, then three FF: 14 in all.
    QCOMPARE(readExactly(socket, 14).toHex(), hex("00010000000501030281 00FFFFFF").toHex());
    // No further trailing byte comes within 200 ms.
    QCOMPARE(readExactly(socket, 1, 200), QByteArray());

    LineEnd link;
    QVERIFY(link.openPath(devsim.ptyPath()));
    QVERIFY(link.write(rtu(hex("0103EF600001"))));
    // On RTU the three FF follow the CRC; readFor collects everything that arrives within 500 ms.
    QCOMPARE(link.readFor(500).toHex(), QByteArray(rtu(hex("0103028100")) + hex("FFFFFF")).toHex());
}

void TestDevsim::faultNoise_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("noiseByte");      // the stray byte expected on the line
    QTest::addColumn<QByteArray>("request"); // the first frame on the line
    QTest::addColumn<QByteArray>("reply");   // empty: no reply

    const QByteArray read = rtu(hex("0103EF600001"));
    // Lamps are 0x42 in faultNoise, so this read is answered 01 03 02 42 00.
    QTest::newRow("read for this unit") << "noise:50" << 0x00 << read << rtu(hex("0103024200"));
    // The unit's own address as noise, right in front of a reply that starts with it.
    QTest::newRow("read for this unit, its address as noise")
        << "noise:50:0x01" << 0x01 << read << rtu(hex("0103024200"));
    // The device stays silent for unit 2, yet the noise still starts, made of 02 bytes.
    QTest::newRow("read for another unit, its address as noise")
        << "noise:50:2" << 0x02 << rtu(hex("0203EF600001")) << QByteArray();
    // A broadcast key is not answered, but the line still gets noise.
    QTest::newRow("broadcast key") << "noise:50" << 0x00 << rtu(hex("0010EF600001020AAF")) << QByteArray();
}

void TestDevsim::faultNoise()
{
    QFETCH(QString, fault);
    QFETCH(int, noiseByte);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    const char stray = char(noiseByte);
    // True when every byte is the stray one, and also for an empty array.
    auto isNoise = [stray](const QByteArray& bytes) { return bytes.count(stray) == bytes.size(); };

    QTemporaryFile file;
    const QByteArray frame = frameFile(file);
    DevsimProcess devsim;
    QVERIFY2(devsim.start({"--tcp", "0", "--pty", "--frame", file.fileName(), "--lamps", "0x42", "--fault", fault}),
             qPrintable(devsim.errorString()));
    LineEnd link;
    QVERIFY(link.openPath(devsim.ptyPath()));

    // The line is quiet until its first frame; a request over TCP neither
    // starts the noise nor gets any.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, devsim.tcpPort());
    QVERIFY(socket.waitForConnected(5000));
    socket.write(mbapFrame(1, 1, readPdu(0xEF60, 1)));
    // TCP is answered as usual.
    QCOMPARE(readExactly(socket, 11).toHex(), hex("0001000000050103024200").toHex());
    // No frame has come on the line yet, so it stays quiet for 200 ms, and the TCP socket gets no
    // stray byte either.
    QCOMPARE(link.readFor(200).toHex(), QByteArray());
    QCOMPARE(readExactly(socket, 1, 50), QByteArray());

    // A stray byte at once, ahead of the reply, then one every 50 ms: about ten
    // in half a second.
    QVERIFY(link.write(request));
    // The first 500 ms of the line after its first frame.
    const QByteArray got = link.readFor(500);
    QVERIFY2(got.startsWith(stray), got.toHex().constData());
    // The whole reply follows the first stray byte; for an empty reply, mid(1, 0) is empty too.
    QCOMPARE(got.mid(1, reply.size()).toHex(), reply.toHex());
    const QByteArray after = got.mid(1 + reply.size());
    QVERIFY2(isNoise(after), after.toHex().constData());
    // At one byte per 50 ms, about ten arrive after the reply; 4 to 20 allows for scheduling.
    QVERIFY2(after.size() >= 4 && after.size() <= 20, qPrintable(QString::number(after.size())));

    // A long reply amid the noise comes whole, with stray bytes only around it.
    const QByteArray block = rtu(hex("0103D0") + frame.left(208));
    // The 104-register reply in RTU framing: 01 03 D0, 208 bytes and the CRC, 213 bytes in all.
    QVERIFY(link.write(rtu(hex("0103E8000068"))));
    QByteArray around;
    QElapsedTimer timer;
    timer.start();
    // Reads in 100 ms slices until the block shows, for at most 5 s.
    while (!around.contains(block) && timer.elapsed() < 5000)
        around += link.readFor(100);
    const int at = around.indexOf(block);
    QVERIFY2(at >= 0, around.toHex().constData());
    // Everything before and after the block must be noise, which also shows that no stray byte
    // landed inside the reply.
    QVERIFY2(isNoise(around.left(at) + around.mid(at + block.size())), around.toHex().constData());
}

void TestDevsim::mbpoll_data()
{
    QTest::addColumn<bool>("overTcp");
    QTest::newRow("tcp") << true;
    QTest::newRow("rtu on the pseudo-terminal") << false;
}

void TestDevsim::mbpoll()
{
    QFETCH(bool, overTcp);
    const QString mbpoll = QStandardPaths::findExecutable("mbpoll");
    // The test fails, rather than being skipped, when mbpoll is not on the PATH.
    QVERIFY2(!mbpoll.isEmpty(), "mbpoll is not installed (scripts/deps installs it)");

    QTemporaryFile file;
    const QByteArray frame = frameFile(file);
    DevsimProcess devsim;
    QVERIFY2(devsim.start({"--tcp", "0", "--pty", "--frame", file.fileName(), "--lamps", "0x9C"}),
             qPrintable(devsim.errorString()));

    // -0: references are register addresses, not the 1-based numbers of old.
    const QStringList link = overTcp ? QStringList{"-m", "tcp", "-p", QString::number(devsim.tcpPort())}
                                     : QStringList{"-m", "rtu", "-b", "9600", "-P", "none"};
    // For RTU, the device argument is devsim's pseudo-terminal path, at 9600 baud, devsim's
    // default.
    const QString device = overTcp ? QStringLiteral("127.0.0.1") : devsim.ptyPath();
    auto run = [&](const QStringList& args, const QStringList& values = {}) {
        QProcess p;
        // -a 1 is the unit, -1 polls only once, and -o 5 sets the timeout in seconds. The options
        // common to every run go first, then the test's own, then the device, then any values to
        // write.
        p.start(mbpoll, link + QStringList{"-a", "1", "-0", "-1", "-o", "5"} + args + QStringList{device} + values);
        // A run hung past 30 s is killed, so the test ends.
        if (!p.waitForFinished(30000)) {
            p.kill();
            p.waitForFinished();
        }
        // On failure the text returned is mbpoll's error, so the checks that follow fail with it
        // in their message.
        return p.exitCode() == 0 ? QString::fromLocal8Bit(p.readAllStandardOutput())
                                 : QString("mbpoll failed: ") + p.readAllStandardError();
    };
    // mbpoll prints "[reference]: 0xHHHH" per register.
    auto registers = [](const QString& output) {
        QByteArray bytes;
        // Each matching line gives four hex digits, which become two bytes, high byte first, the
        // order the frame is served in.
        const QRegularExpression row("^\\[(\\d+)\\]:\\s+0x([0-9A-Fa-f]{4})$", QRegularExpression::MultilineOption);
        auto it = row.globalMatch(output);
        while (it.hasNext())
            bytes += QByteArray::fromHex(it.next().captured(2).toLatin1());
        return bytes;
    };

    const QString first = run({"-t", "4:hex", "-r", QString::number(0xE800), "-c", "104"});
    // The first reference printed is 0xE800 written as a decimal number, the register address
    // itself.
    QVERIFY2(first.contains(QString("[%1]:").arg(0xE800)), qPrintable(first));
    QCOMPARE(registers(first).toHex(), frame.left(208).toHex());
    const QString last = run({"-t", "4:hex", "-r", QString::number(0xE9A0), "-c", "96"});
    QCOMPARE(registers(last).toHex(), frame.mid(832).toHex());
    // The lamp register reads 9c 00 for --lamps 0x9C.
    QCOMPARE(registers(run({"-t", "4:hex", "-r", QString::number(0xEF60), "-c", "1"})).toHex(), QByteArray("9c00"));

    const int value = keyRegisterValue(makeKeyWord(13));
    // -t 4 without hex writes the value, given in decimal, to the key register.
    const QString written = run({"-t", "4", "-r", QString::number(0xEF60)}, {QString::number(value)});
    QVERIFY2(written.contains("Written 1 references"), qPrintable(written));
    QVERIFY(devsim.waitForLine("key 13") >= 0);
}
// Builds main() around a QCoreApplication, without a GUI. The .moc include compiles the
// meta-object code that Q_OBJECT in this .cpp needs.
QTEST_GUILESS_MAIN(TestDevsim)
#include "tst_devsim.moc"
