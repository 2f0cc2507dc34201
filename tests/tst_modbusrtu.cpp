// The Modbus RTU framing: frames byte for byte, reply lengths and how a reply
// is followed as it arrives, the checks on replies, and a real round trip over
// a pseudo-terminal pair with a small responder on the other end.

#include "comm/crc.h"
#include "comm/error.h"
#include "comm/modbusrtu.h"
#include "comm/serialportconnection.h"
#include "tests/scriptedlink.h"

#include <QElapsedTimer>
#include <QtTest>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

QByteArray withCrc(QByteArray frame)
{
    const uint16_t crc = crc16(reinterpret_cast<const uint8_t*>(frame.constData()), unsigned(frame.size()), 0xFFFF);
    frame.append(char(crc & 0xFF));
    frame.append(char(crc >> 8));
    return frame;
}

QByteArray rtu(const char* hex)
{
    return withCrc(QByteArray::fromHex(hex));
}

struct ErrorDeleter
{
    void operator()(Error* e) const { SerialProtocol::deleteError(e); }
};
using ErrorPtr = std::unique_ptr<Error, ErrorDeleter>;

// The register data 00 01 02 ... of count registers.
QByteArray pattern(int count)
{
    QByteArray data;
    for (int i = 0; i < 2 * count; ++i)
        data.append(char(i));
    return data;
}

// A small Modbus RTU device on the master side of a pseudo-terminal: answers
// function 3 with the pattern data (exception 2 from address 0xDEAD on) and
// function 16 with the echo, each reply in two writes a few ms apart.
class PtyResponder
{
public:
    bool start()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return false;
        const char* name = ptsname(master);
        if (!name || QByteArray(name).left(5) != "/dev/")
            return false;
        slaveName = QString::fromLatin1(name + 5); // the serial layer adds /dev/
        thread = std::thread([this] { run(); });
        return true;
    }

    ~PtyResponder()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
        if (master >= 0)
            ::close(master);
    }

    QList<QByteArray> requests() const
    {
        std::lock_guard<std::mutex> lock(m);
        return received;
    }

    QString slaveName;

private:
    void run()
    {
        QByteArray in;
        while (!stop) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            char buf[512];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) {
                // The slave side is closed between opens.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            in.append(buf, int(n));
            while (answerOne(in)) {
            }
        }
    }

    // Answers the request at the start of in when it is complete.
    bool answerOne(QByteArray& in)
    {
        if (in.size() < 2)
            return false;
        const uint8_t function = uint8_t(in[1]);
        int length = 8;
        if (function == 0x10) {
            if (in.size() < 7)
                return false;
            length = 9 + uint8_t(in[6]);
        }
        if (in.size() < length)
            return false;
        const QByteArray request = in.left(length);
        in.remove(0, length);
        {
            std::lock_guard<std::mutex> lock(m);
            received.append(request);
        }
        const uint16_t address = uint16_t(uint8_t(request[2]) << 8 | uint8_t(request[3]));
        const uint16_t count = uint16_t(uint8_t(request[4]) << 8 | uint8_t(request[5]));
        QByteArray reply;
        if (address == 0xDEAD)
            reply = withCrc(request.left(1) + char(function | 0x80) + char(2));
        else if (function == 0x03)
            reply = withCrc(request.left(2) + char(2 * count) + pattern(count));
        else
            reply = withCrc(request.left(6));
        const int half = reply.size() / 2;
        send(reply.left(half));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        send(reply.mid(half));
        return true;
    }

    void send(const QByteArray& bytes)
    {
        const ssize_t n = ::write(master, bytes.constData(), size_t(bytes.size()));
        (void)n;
    }

    int master = -1;
    std::atomic<bool> stop{false};
    std::thread thread;
    mutable std::mutex m;
    QList<QByteArray> received;
};

} // namespace

class TestModbusRtu : public QObject
{
    Q_OBJECT

private slots:
    void defaults();
    void requestFrames_data();
    void requestFrames();
    void appendCrc();
    void responseLengths();
    void workedReplies_data();
    void workedReplies();
    void expectedLength_data();
    void expectedLength();
    void strayBytes_data();
    void strayBytes();
    void replyAfterExceptionByteByByte();
    void byteCountCutToEightBits_data();
    void byteCountCutToEightBits();
    void longReplyInChunks();
    void reportServerIdLengthFromByteCount();
    void reportServerIdLengthMismatch();
    void oneByteThenSilence_data();
    void oneByteThenSilence();
    void serialSettingsPassThrough();
    void roundTripOverPseudoTerminal();
};

void TestModbusRtu::defaults()
{
    ScriptedLink link;
    ModbusRtu protocol(&link);
    QCOMPARE(protocol.defaultTimeout(), 1000);
    QCOMPARE(protocol.defaultRetries(), 3);
    QCOMPARE(protocol.interByteTimeout, 50);
    QCOMPARE(protocol.getConnection(), static_cast<Connection*>(&link));
}

void TestModbusRtu::requestFrames_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<int>("unit");
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("frame");

    QTest::newRow("read 10 from 0") << "holding" << 1 << 0 << 10 << QByteArray()
                                    << QByteArray::fromHex("01030000000AC5CD");
    QTest::newRow("read 104 from 0xE800")
        << "holding" << 1 << 0xE800 << 104 << QByteArray() << QByteArray::fromHex("0103E80000687184");
    QTest::newRow("write 0x1234 to 0x0010")
        << "write" << 1 << 0x0010 << 1 << QByteArray::fromHex("1234") << QByteArray::fromHex("0110001000010212 34A9B7");
    QTest::newRow("write two registers, wire order kept")
        << "write" << 247 << 0xEF60 << 2 << QByteArray::fromHex("A1B2C3D4") << rtu("F710EF60000204A1B2C3D4");
    QTest::newRow("read input 10 from 0") << "input" << 1 << 0 << 10 << QByteArray() << rtu("01040000000A");
    QTest::newRow("report server id") << "report" << 17 << 0 << 0 << QByteArray() << rtu("1111");
}

void TestModbusRtu::requestFrames()
{
    QFETCH(QString, request);
    QFETCH(int, unit);
    QFETCH(int, address);
    QFETCH(int, count);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, frame);

    ScriptedLink link;
    ModbusRtu protocol(&link);
    std::fill(std::begin(protocol.tx), std::end(protocol.tx), char(0x5A));
    int len = 0;
    if (request == "holding")
        len = protocol.buildReadHolding(uint8_t(unit), uint16_t(address), uint16_t(count));
    else if (request == "write")
        len = protocol.buildWriteMultiple(uint8_t(unit), uint16_t(address), uint16_t(count), data.constData());
    else if (request == "input")
        len = protocol.buildReadInput(uint8_t(unit), uint16_t(address), uint16_t(count));
    else
        len = protocol.buildReportId(uint8_t(unit));
    QCOMPARE(len, frame.size());
    QCOMPARE(QByteArray(protocol.tx, len).toHex(), frame.toHex());
    // Nothing written past the frame.
    QCOMPARE(protocol.tx[len], char(0x5A));
}

void TestModbusRtu::appendCrc()
{
    ScriptedLink link;
    ModbusRtu protocol(&link);
    const QByteArray pdu = QByteArray::fromHex("01100010000102 1234");
    std::copy(pdu.begin(), pdu.end(), protocol.tx);
    char* end = protocol.appendCrc(protocol.tx + pdu.size());
    QCOMPARE(int(end - protocol.tx), pdu.size() + 2);
    QCOMPARE(QByteArray(protocol.tx, int(end - protocol.tx)).toHex(), QByteArray("01100010000102123"
                                                                                 "4a9b7"));
}

void TestModbusRtu::responseLengths()
{
    ScriptedLink link;
    ModbusRtu protocol(&link);
    QCOMPARE(protocol.readHoldingResponseLen(104), 213);
    QCOMPARE(protocol.readHoldingResponseLen(0), 5);
    QCOMPARE(protocol.readInputResponseLen(10), 25);
    // A count of 0xFFFF is taken unsigned.
    QCOMPARE(protocol.readHoldingResponseLen(0xFFFF), 2 * 65535 + 5);
    QCOMPARE(protocol.writeMultipleResponseLen(), 8);
    QCOMPARE(protocol.reportIdResponseLen(), 0x7FFF);
}

// Replies given byte for byte, to the read of 2 registers from 0 or to the
// write of 0x1234 to 0x0010 (unit 1).
void TestModbusRtu::workedReplies_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("type"); // -1: success
    QTest::addColumn<int>("code");

    QTest::newRow("write echo") << "write" << QByteArray::fromHex("011000100001000C") << -1 << 0;
    QTest::newRow("read") << "read" << rtu("010304 00011234") << -1 << 0;
    QTest::newRow("exception 2") << "read" << QByteArray::fromHex("018302C0F1") << int(Error::TypeModbus) << 2;
    QTest::newRow("exception to a write") << "write" << rtu("019004") << int(Error::TypeModbus) << 4;
    QTest::newRow("exception with bad crc") << "read" << QByteArray::fromHex("018302C0F0") << int(Error::TypeProtocol)
                                            << int(ProtocolError::InvalidChecksum);
    QTest::newRow("exception code 0") << "read" << rtu("018300") << int(Error::TypeProtocol)
                                      << int(ProtocolError::InvalidFormat);
    QTest::newRow("unknown exception code") << "read" << rtu("018311") << int(Error::TypeModbus) << 9;
    QTest::newRow("wrong byte count, right length and crc")
        << "read" << rtu("010302 00011234") << int(Error::TypeProtocol) << int(ProtocolError::InvalidFormat);
    QTest::newRow("echo with bad crc") << "write" << QByteArray::fromHex("011000100001000D") << int(Error::TypeProtocol)
                                       << int(ProtocolError::InvalidChecksum);
}

void TestModbusRtu::workedReplies()
{
    QFETCH(QString, request);
    QFETCH(QByteArray, reply);
    QFETCH(int, type);
    QFETCH(int, code);

    ScriptedLink link;
    link.setInstant(true);
    link.queueReply(reply);
    ModbusRtu protocol(&link);
    QByteArray buf(8, char(0xEE));
    const char words[] = {0x12, 0x34};
    ErrorPtr e(request == "read" ? protocol.readHoldingRegisters(1, 0, 2, buf.data(), 200, 1, true)
                                 : protocol.writeMultipleRegisters(1, 0x0010, 1, words, 200, 1, true));
    if (type < 0) {
        QVERIFY2(!e, e ? qPrintable(e->message) : "");
        if (request == "read")
            QCOMPARE(buf.toHex(), QByteArray("00011234eeeeeeee"));
    } else {
        QVERIFY(e);
        QCOMPARE(e->type(), type);
        QCOMPARE(e->code, code);
        QCOMPARE(buf, QByteArray(8, char(0xEE)));
    }
    // The exchange stopped at the reply's own length.
    QCOMPARE(protocol.rxCount, reply.size());
}

// How many bytes at the front of what has come cannot begin the reply to a
// read of holding registers at unit 1 (or, where the row says, a write at
// unit 7): a reply begins with the unit address and the function code or its
// exception form, and a unit address that came last may yet begin one.
void TestModbusRtu::strayBytes_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<int>("stray");

    QTest::newRow("nothing") << "read" << QByteArray() << 0;
    QTest::newRow("a reply's start") << "read" << QByteArray::fromHex("0103D0") << 0;
    QTest::newRow("an exception's start") << "read" << QByteArray::fromHex("018302") << 0;
    QTest::newRow("the unit address last") << "read" << QByteArray::fromHex("01") << 0;
    QTest::newRow("a zero byte") << "read" << QByteArray::fromHex("00") << 1;
    QTest::newRow("0xFF, then the reply") << "read" << QByteArray::fromHex("FF0103D0") << 1;
    QTest::newRow("the unit address twice, then the function") << "read" << QByteArray::fromHex("010103") << 1;
    QTest::newRow("the unit address, then another function") << "read" << QByteArray::fromHex("0104") << 2;
    QTest::newRow("another unit's reply") << "read" << QByteArray::fromHex("0203D0") << 3;
    QTest::newRow("stray bytes, then the unit address last") << "read" << QByteArray::fromHex("00FF01") << 2;
    QTest::newRow("write at unit 7: the echo") << "write" << QByteArray::fromHex("000710") << 1;
    QTest::newRow("write at unit 7: an exception") << "write" << QByteArray::fromHex("0790") << 0;
    QTest::newRow("write at unit 7: a read's reply") << "write" << QByteArray::fromHex("0703") << 2;
}

void TestModbusRtu::strayBytes()
{
    QFETCH(QString, request);
    QFETCH(QByteArray, received);
    QFETCH(int, stray);

    ScriptedLink link;
    ModbusRtu protocol(&link);
    const char words[] = {0x12, 0x34};
    if (request == "read")
        protocol.buildReadHolding(1, 0xE800, 104);
    else
        protocol.buildWriteMultiple(7, 0xEF60, 1, words);
    // Nothing past rxCount may count.
    std::fill(std::begin(protocol.rx), std::end(protocol.rx), char(0x01));
    std::copy(received.begin(), received.end(), protocol.rx);
    protocol.rxCount = received.size();
    QCOMPARE(protocol.strayBytes(), stray);
}

void TestModbusRtu::expectedLength_data()
{
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<int>("current");
    QTest::addColumn<int>("expected");

    QTest::newRow("nothing yet") << QByteArray() << 213 << 213;
    QTest::newRow("unit only") << QByteArray::fromHex("01") << 213 << 213;
    QTest::newRow("exception flag") << QByteArray::fromHex("0183") << 213 << 5;
    QTest::newRow("exception for an unknown length") << QByteArray::fromHex("0191") << 0x7FFF << 5;
    QTest::newRow("known length kept") << QByteArray::fromHex("010304") << 9 << 9;
    QTest::newRow("unknown, byte count not in") << QByteArray::fromHex("0111") << 0x7FFF << 0x7FFF;
    QTest::newRow("report id, byte count 3") << QByteArray::fromHex("011103") << 0x7FFF << 8;
    QTest::newRow("report id, byte count 255") << QByteArray::fromHex("0111FF") << 0x7FFF << 260;
    QTest::newRow("report id, length already known") << QByteArray::fromHex("01110341") << 8 << 8;
    QTest::newRow("known length, function 17 in the reply") << QByteArray::fromHex("011103") << 9 << 9;
    QTest::newRow("unknown, other function") << QByteArray::fromHex("010304") << 0x7FFF << 0x7FFF;
}

void TestModbusRtu::expectedLength()
{
    QFETCH(QByteArray, received);
    QFETCH(int, current);
    QFETCH(int, expected);

    ScriptedLink link;
    ModbusRtu protocol(&link);
    // rx still holds an exception reply of an earlier exchange beyond the bytes
    // received now: nothing past rxCount may count.
    std::fill(std::begin(protocol.rx), std::end(protocol.rx), char(0x83));
    std::copy(received.begin(), received.end(), protocol.rx);
    protocol.rxCount = received.size();
    QCOMPARE(protocol.expectedLength(current), expected);
}

// After an exception reply, the next reply arrives one byte per read: its first
// byte alone must not be taken for an exception reply by the stale function
// code behind it, or the exchange would stop at 5 bytes with a bad checksum.
void TestModbusRtu::replyAfterExceptionByteByByte()
{
    ScriptedLink link;
    link.setInstant(true);
    link.queueReply(rtu("018302"));
    link.queueReply(ScriptedLink::chunked(rtu("010304 12345678"), 1, 0));
    ModbusRtu protocol(&link);
    QByteArray buf(4, char(0xEE));

    ErrorPtr e(protocol.readHoldingRegisters(1, 0, 2, buf.data(), 500, 1, true));
    QVERIFY(e);
    QCOMPARE(e->type(), int(Error::TypeModbus));

    e.reset(protocol.readHoldingRegisters(1, 0, 2, buf.data(), 500, 1, true));
    QVERIFY2(!e, e ? qPrintable(e->message) : "");
    QCOMPARE(protocol.rxCount, 9);
    QCOMPARE(buf, QByteArray::fromHex("12345678"));
}

// A read of more than 127 registers: the reply's one-byte byte count cannot
// say 2 x count, so even a frame of the right length and CRC whose byte count
// is 2 x count cut to 8 bits is refused, and the buffer stays untouched.
void TestModbusRtu::byteCountCutToEightBits_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("128 registers, byte count 0") << 128;
    QTest::newRow("129 registers, byte count 2") << 129;
    QTest::newRow("255 registers, byte count 254") << 255;
}

void TestModbusRtu::byteCountCutToEightBits()
{
    QFETCH(int, count);
    ScriptedLink link;
    link.setInstant(true);
    const QByteArray data = pattern(count);
    link.queueReply(withCrc(QByteArray::fromHex("0103") + char(2 * count) + data));
    ModbusRtu protocol(&link);

    QByteArray buf(2 * count, char(0xEE));
    ErrorPtr e(protocol.readHoldingRegisters(1, 0, uint16_t(count), buf.data(), 500, 1, true));
    QVERIFY(e);
    QCOMPARE(e->type(), int(Error::TypeProtocol));
    QCOMPARE(e->code, int(ProtocolError::InvalidFormat));
    QCOMPARE(protocol.rxCount, 2 * count + 5);
    QCOMPARE(buf, QByteArray(2 * count, char(0xEE)));
}

// The 213-byte reply to the 104-register read, in uneven chunks: accepted once
// the last byte is in, its bytes 3 to 210 in the caller's buffer.
void TestModbusRtu::longReplyInChunks()
{
    ScriptedLink link;
    link.setInstant(true);
    const QByteArray data = pattern(104);
    const QByteArray reply = withCrc(QByteArray::fromHex("0103D0") + data);
    ScriptedLink::Reply script;
    for (int at = 0, size = 1; at < reply.size(); at += size, size = size % 37 + 3)
        script += ScriptedLink::reply(reply.mid(at, size));
    link.queueReply(script);

    ModbusRtu protocol(&link);
    QByteArray buf(210, char(0xEE));
    ErrorPtr e(protocol.readHoldingRegisters(1, 0xE800, 104, buf.data(), 500, 1, true));
    QVERIFY2(!e, e ? qPrintable(e->message) : "");
    QCOMPARE(protocol.rxCount, 213);
    QCOMPARE(buf.left(208), data);
    QCOMPARE(buf.mid(208), QByteArray(2, char(0xEE)));
}

// The reply's length is learnt from its third byte: byte by byte, the exchange
// ends at 8 bytes and leaves what follows unread.
void TestModbusRtu::reportServerIdLengthFromByteCount()
{
    ScriptedLink link;
    link.setInstant(true);
    link.queueReply(ScriptedLink::chunked(rtu("011103 414243") + "tail", 1, 0));
    ModbusRtu protocol(&link);

    char dest[256] = {};
    int outCount = -1;
    ErrorPtr e(protocol.reportServerId(1, dest, &outCount, 500, 1, true));
    QVERIFY2(!e, e ? qPrintable(e->message) : "");
    QCOMPARE(outCount, 3);
    QCOMPARE(QByteArray(dest, 4), QByteArray("ABC\0", 4));
    QCOMPARE(protocol.rxCount, 8);
    QCOMPARE(link.pendingBytes(), 4);
}

// The PDU is unpacked before the length check: when the frame length then
// disagrees with the byte count, the caller already has the bytes.
void TestModbusRtu::reportServerIdLengthMismatch()
{
    ScriptedLink link;
    ModbusRtu protocol(&link);
    const QByteArray frame = rtu("011103 414243");
    std::copy(frame.begin(), frame.end(), protocol.rx);
    char dest[256] = {};
    int outCount = -1;

    protocol.rxCount = frame.size() - 1;
    ErrorPtr e(protocol.parseReportId(1, dest, &outCount));
    QVERIFY(e);
    QCOMPARE(e->code, int(ProtocolError::InvalidFormat));
    QCOMPARE(outCount, 3);
    QCOMPARE(QByteArray(dest, 3), QByteArray("ABC"));

    // A wrong unit fails before anything is copied, with a count of 0.
    std::fill(dest, dest + 3, 0);
    protocol.rxCount = frame.size();
    e.reset(protocol.parseReportId(2, dest, &outCount));
    QVERIFY(e);
    QCOMPARE(outCount, 0);
    QCOMPARE(dest[0], char(0));

    e.reset(protocol.parseReportId(1, dest, &outCount));
    QVERIFY(!e);
}

// One byte and then nothing gives "Timeout". On a network-flagged link it
// comes after the inter-byte time-out (100 ms there), not after the response
// time-out; on a serial line the byte, followed by silence, was not the
// reply's start, and the attempt waits on to its response deadline.
void TestModbusRtu::oneByteThenSilence_data()
{
    QTest::addColumn<bool>("network");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("interByte"); // what the link gives
    QTest::addColumn<int>("endsFrom");  // ms, at the earliest
    QTest::addColumn<int>("endsBy");    // ms, at the latest (generously)

    QTest::newRow("network link") << true << 3000 << 100 << 98 << 2800;
    // A link that is no serial port carries no baud rate: the inter-byte
    // time-out stays at its 50 ms.
    QTest::newRow("serial line") << false << 600 << 50 << 598 << 2800;
}

void TestModbusRtu::oneByteThenSilence()
{
    QFETCH(bool, network);
    QFETCH(int, timeout);
    QFETCH(int, interByte);
    QFETCH(int, endsFrom);
    QFETCH(int, endsBy);

    ScriptedLink link(network);
    link.queueReply(QByteArray::fromHex("01"));
    ModbusRtu protocol(&link);
    char buf[4];
    QElapsedTimer t;
    t.start();
    ErrorPtr e(protocol.readHoldingRegisters(1, 0, 2, buf, timeout, 1, true));
    const qint64 ms = t.elapsed();
    QVERIFY(e);
    QCOMPARE(e->code, int(ProtocolError::Timeout));
    QCOMPARE(protocol.interByteTimeout, interByte);
    QVERIFY2(ms >= endsFrom && ms < endsBy, qPrintable(QString::number(ms)));
}

void TestModbusRtu::serialSettingsPassThrough()
{
    SerialPortConnection serial("ttyOmnipanNone");
    ModbusRtu protocol(&serial);
    SerialSettings settings{19200, 2, 2, 7};
    protocol.setSerialSettings(&settings);
    QCOMPARE(serial.port->baudRate(), 19200);
    protocol.setSerialSettings(nullptr);
    QCOMPARE(serial.port->baudRate(), 19200);

    // Not a serial link: nothing to configure, and nothing breaks.
    ScriptedLink link;
    ModbusRtu onScripted(&link);
    onScripted.setSerialSettings(&settings);
    QCOMPARE(link.log(), QStringList{"moveToThread"});
}

// ModbusRtu over the real serial link, with a device on the other end of a
// pseudo-terminal: a long read, a write and an exception reply.
void TestModbusRtu::roundTripOverPseudoTerminal()
{
    PtyResponder device;
    if (!device.start())
        QSKIP("no pseudo-terminals here");

    SerialPortConnection serial(device.slaveName);
    SerialSettings settings{19200, 0, 1, 8};
    serial.configure(&settings);
    ModbusRtu protocol(&serial);

    QByteArray buf(208, char(0xEE));
    ErrorPtr e(protocol.readHoldingRegisters(1, 0xE800, 104, buf.data(), 1000, 2, true));
    QVERIFY2(!e, e ? qPrintable(e->message) : "");
    QCOMPARE(buf, pattern(104));
    // Opened by the exchange: the inter-byte time-out follows the baud rate.
    QCOMPARE(protocol.interByteTimeout, 145);

    const char words[] = {0x12, 0x34};
    e.reset(protocol.writeMultipleRegisters(1, 0x0010, 1, words, 1000, 2, true));
    QVERIFY2(!e, e ? qPrintable(e->message) : "");

    e.reset(protocol.readHoldingRegisters(1, 0xDEAD, 1, buf.data(), 1000, 1, true));
    QVERIFY(e);
    QCOMPARE(e->type(), int(Error::TypeModbus));
    QCOMPARE(e->code, 2);

    const QList<QByteArray> requests = device.requests();
    QCOMPARE(requests.size(), 3);
    QCOMPARE(requests[0].toHex(), QByteArray("0103e80000687184"));
    QCOMPARE(requests[1].toHex(), QByteArray("0110001000010212"
                                             "34a9b7"));
    protocol.close();
    QVERIFY(!serial.isOpen());
}

QTEST_GUILESS_MAIN(TestModbusRtu)
#include "tst_modbusrtu.moc"
