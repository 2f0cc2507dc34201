// The simulated device: its Modbus slave, framing and faults, driven directly and
// through its sockets and pseudo-terminal, and checked with an independent
// Modbus master (mbpoll).

#include "devsimprocess.h"

#include "comm/crc.h"
#include "panel/keyword.h"
#include "tools/devsim/faultschedule.h"
#include "tools/devsim/modbusslave.h"
#include "tools/devsim/simdevice.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QUdpSocket>
#include <QtTest>

namespace {

// A display frame in which every byte differs from its neighbours, so a block
// served from the wrong offset shows.
QByteArray patternFrame()
{
    QByteArray frame(SimDevice::kDisplayBytes, '\0');
    for (int i = 0; i < frame.size(); ++i)
        frame[i] = char((i * 7 + 3) ^ (i >> 8));
    return frame;
}

const QByteArray kText = QByteArray("T= 21.5\xBF"
                                    "C")
                             .leftJustified(16, '\0') +
                         QByteArray("SP=25").leftJustified(16, '\0');

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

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
    return be16(tid) + be16(0) + be16(pdu.size() + 1) + char(unit) + pdu;
}

QByteArray readPdu(int address, int count)
{
    return char(3) + be16(address) + be16(count);
}

QByteArray keyPdu(uint16_t key)
{
    const uint16_t value = keyRegisterValue(makeKeyWord(key));
    return char(16) + be16(ModbusSlave::kKeyRegister) + be16(1) + char(2) + be16(value);
}

// Reads exactly n bytes from a socket, or what came before timeoutMs.
QByteArray readExactly(QIODevice& socket, int n, int timeoutMs = 5000)
{
    QByteArray got;
    QElapsedTimer timer;
    timer.start();
    while (got.size() < n && timer.elapsed() < timeoutMs) {
        if (socket.bytesAvailable() == 0)
            socket.waitForReadyRead(int(qMax<qint64>(1, timeoutMs - timer.elapsed())));
        got.append(socket.read(n - got.size()));
    }
    return got;
}

} // namespace

class TestDevsim : public QObject
{
    Q_OBJECT

private slots:
    // The slave on its own.
    void slaveRequests_data();
    void slaveRequests();

    // The program, through its sockets.
    void tcpServesTheFrame();
    void badArguments_data();
    void badArguments();
};

void TestDevsim::slaveRequests_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("key");    // key code reported, -1 none
    QTest::addColumn<int>("badKey"); // bad register value reported, -1 none

    const QByteArray frame = patternFrame();
    auto readReply = [](const QByteArray& data) { return char(3) + QByteArray(1, char(data.size())) + data; };

    QTest::newRow("first display register") << 0 << readPdu(0xE800, 1) << readReply(frame.left(2)) << -1 << -1;
    QTest::newRow("block 2 of the bitmap") << 2 << readPdu(0xE868, 104) << readReply(frame.mid(208, 208)) << -1 << -1;
    QTest::newRow("last block of the bitmap") << 0 << readPdu(0xE9A0, 96) << readReply(frame.mid(832)) << -1 << -1;
    QTest::newRow("125 registers") << 0 << readPdu(0xE800, 125) << readReply(frame.left(250)) << -1 << -1;
    QTest::newRow("text lines") << 1 << readPdu(0x1506, 16) << readReply(kText) << -1 << -1;
    QTest::newRow("second text line") << 1 << readPdu(0x150E, 8) << readReply(kText.mid(16)) << -1 << -1;
    QTest::newRow("lamp register") << 0 << readPdu(0xEF60, 1) << readReply(hex("0900")) << -1 << -1;
    QTest::newRow("lamp register, text model") << 1 << readPdu(0xEF60, 1) << readReply(hex("0900")) << -1 << -1;

    QTest::newRow("key word") << 0 << keyPdu(13) << hex("10EF600001") << 13 << -1;
    QTest::newRow("key word, text model") << 1 << keyPdu(0) << hex("10EF600001") << 0 << -1;
    QTest::newRow("key word by function 6")
        << 0 << QByteArray(hex("06EF60") + be16(keyRegisterValue(makeKeyWord(29))))
        << QByteArray(hex("06EF60") + be16(keyRegisterValue(makeKeyWord(29)))) << 29 << -1;
    QTest::newRow("bad check byte") << 0 << hex("10EF600001020D00") << hex("10EF600001") << -1 << 0x0D00;
    // The check is symmetric: a key word written high byte first arrives as the
    // key code XOR the guard, so a master with its bytes swapped shows up as a
    // wrong key rather than as a bad key word.
    QTest::newRow("key word in swapped order")
        << 0 << QByteArray(hex("10EF60000102") + be16(makeKeyWord(4))) << hex("10EF600001") << (4 ^ kKeyGuard) << -1;

    QTest::newRow("read input registers") << 0 << hex("04E8000001") << hex("8401") << -1 << -1;
    QTest::newRow("report server id") << 0 << hex("11") << hex("9101") << -1 << -1;
    QTest::newRow("write single coil") << 0 << hex("050000FF00") << hex("8501") << -1 << -1;

    QTest::newRow("address 0") << 0 << readPdu(0, 1) << hex("8302") << -1 << -1;
    QTest::newRow("past the bitmap's end") << 0 << readPdu(0xE9FF, 2) << hex("8302") << -1 << -1;
    QTest::newRow("before the bitmap") << 2 << readPdu(0xE7FF, 2) << hex("8302") << -1 << -1;
    QTest::newRow("bitmap on the text model") << 1 << readPdu(0xE800, 104) << hex("8302") << -1 << -1;
    QTest::newRow("text on a graphic model") << 0 << readPdu(0x1506, 16) << hex("8302") << -1 << -1;
    QTest::newRow("past the text") << 1 << readPdu(0x1506, 17) << hex("8302") << -1 << -1;
    QTest::newRow("two registers at the key register") << 0 << readPdu(0xEF60, 2) << hex("8302") << -1 << -1;
    QTest::newRow("write to the bitmap") << 0 << hex("10E80000010212 34") << hex("9002") << -1 << -1;
    QTest::newRow("function 6 to the bitmap") << 0 << hex("06E8001234") << hex("8602") << -1 << -1;
    QTest::newRow("write two registers at the key register")
        << 0 << hex("10EF600002040D A80DA8") << hex("9002") << -1 << -1;

    QTest::newRow("count 0") << 0 << readPdu(0xE800, 0) << hex("8303") << -1 << -1;
    QTest::newRow("count 126") << 0 << readPdu(0xE800, 126) << hex("8303") << -1 << -1;
    QTest::newRow("count 126 outside the map: count first") << 0 << readPdu(0, 126) << hex("8303") << -1 << -1;
    QTest::newRow("read request too short") << 0 << hex("03E80000") << hex("8303") << -1 << -1;
    QTest::newRow("read request too long") << 0 << hex("03E8000001FF") << hex("8303") << -1 << -1;
    QTest::newRow("write count 0") << 0 << hex("10EF60000000") << hex("9003") << -1 << -1;
    QTest::newRow("write count 124") << 0 << QByteArray(hex("10EF60007CF8") + QByteArray(248, '\0')) << hex("9003")
                                     << -1 << -1;
    QTest::newRow("byte count disagrees") << 0 << hex("10EF600001040DA80DA8") << hex("9003") << -1 << -1;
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
    device.setFixedContent(patternFrame(), kText, 0x09);
    ModbusSlave slave(&device);
    QSignalSpy keys(&slave, &ModbusSlave::keyReceived);
    QSignalSpy badKeys(&slave, &ModbusSlave::badKeyReceived);
    QSignalSpy requests(&slave, &ModbusSlave::requestReceived);

    QCOMPARE(slave.handle(request).toHex(), reply.toHex());
    QCOMPARE(keys.count(), key >= 0 ? 1 : 0);
    if (key >= 0)
        QCOMPARE(keys.at(0).at(0).toInt(), key);
    QCOMPARE(badKeys.count(), badKey >= 0 ? 1 : 0);
    if (badKey >= 0)
        QCOMPARE(int(badKeys.at(0).at(0).value<quint16>()), badKey);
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
    QVERIFY2(devsim.start({"--tcp", "0", "--frame", file.fileName(), "--lamps", "0x9C"}),
             qPrintable(devsim.errorString()));
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, devsim.tcpPort());
    QVERIFY(socket.waitForConnected(5000));

    // The five blocks the panel reads, then the lamp register.
    const QByteArray frame = patternFrame();
    const int blocks[5][2] = {{0xE800, 104}, {0xE868, 104}, {0xE8D0, 104}, {0xE938, 104}, {0xE9A0, 96}};
    QByteArray collected;
    for (int i = 0; i < 5; ++i) {
        socket.write(mbapFrame(100 + i, 1, readPdu(blocks[i][0], blocks[i][1])));
        const QByteArray reply = readExactly(socket, 9 + 2 * blocks[i][1]);
        QCOMPARE(reply.left(9).toHex(), QByteArray(be16(100 + i) + be16(0) + be16(3 + 2 * blocks[i][1]) + char(1) +
                                                   char(3) + char(2 * blocks[i][1]))
                                            .toHex());
        collected += reply.mid(9);
    }
    QCOMPARE(collected, frame);
    socket.write(mbapFrame(7, 1, readPdu(0xEF60, 1)));
    QCOMPARE(readExactly(socket, 11).toHex(), QByteArray(hex("000700000005010302") + hex("9C00")).toHex());

    socket.write(mbapFrame(8, 1, keyPdu(27)));
    QCOMPARE(readExactly(socket, 12).toHex(), hex("0008000000060110EF600001").toHex());
    QVERIFY(devsim.waitForLine("key 27") >= 0);
}

void TestDevsim::badArguments_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("no transport") << QStringList{"--type", "0"};
    QTest::newRow("type 3") << QStringList{"--tcp", "0", "--type", "3"};
    QTest::newRow("unit 0") << QStringList{"--tcp", "0", "--unit", "0"};
    QTest::newRow("unit 248") << QStringList{"--tcp", "0", "--unit", "248"};
    QTest::newRow("port missing") << QStringList{"--tcp"};
    QTest::newRow("port too large") << QStringList{"--tcp", "65536"};
    QTest::newRow("address not IP") << QStringList{"--tcp", "no.such.host:0"};
    QTest::newRow("unknown option") << QStringList{"--tcp", "0", "--colour"};
    QTest::newRow("text line too long") << QStringList{"--tcp", "0", "--text", "12345678901234567", "x"};
    QTest::newRow("one text line") << QStringList{"--tcp", "0", "--text", "x"};
    QTest::newRow("bad escape") << QStringList{"--tcp", "0", "--text", "\\xZ1", ""};
    QTest::newRow("lamps 256") << QStringList{"--tcp", "0", "--lamps", "256"};
    QTest::newRow("frame file missing") << QStringList{"--tcp", "0", "--frame", "/nonexistent/frame.bin"};
    QTest::newRow("unknown fault") << QStringList{"--tcp", "0", "--fault", "slow:3"};
    QTest::newRow("fault without value") << QStringList{"--tcp", "0", "--fault", "silent"};
    QTest::newRow("every 0th reply") << QStringList{"--tcp", "0", "--fault", "badcrc:0"};
    QTest::newRow("chunk without gap") << QStringList{"--tcp", "0", "--fault", "chunk:5"};
    QTest::newRow("exception 256") << QStringList{"--tcp", "0", "--fault", "exception:256"};
    QTest::newRow("fault twice") << QStringList{"--tcp", "0", "--fault", "delay:5", "--fault", "delay:6"};
}

void TestDevsim::badArguments()
{
    QFETCH(QStringList, args);
    QProcess p;
    p.start(QStringLiteral(DEVSIM_PATH), args);
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 2);
    QVERIFY(p.readAllStandardError().startsWith("devsim: "));
    QVERIFY(p.readAllStandardOutput().isEmpty());
}

QTEST_GUILESS_MAIN(TestDevsim)
#include "tst_devsim.moc"
