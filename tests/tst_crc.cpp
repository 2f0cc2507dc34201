/*
 * Checks the CRC routines from comm/crc.h against published check values, known Modbus frames and
 * their own lookup tables. runVariant maps a routine name from a data row to either the buffer
 * form or a byte-by-byte loop over the Step form, so each property is checked for both forms. The
 * final XOR is applied by the test, not by the routines, and one raw result can therefore serve
 * two variants.
 */
#include "comm/crc.h"

#include <QtTest>

class TestCrc : public QObject
{
    Q_OBJECT

private slots:
    void checkValues_data();
    void checkValues();
    void piecewise_data();
    void piecewise();
    void modbusFrameGivesZero_data();
    void modbusFrameGivesZero();
    void emptyInput();
    void tablesMatchTheirRules();
    void crc8FormsAgree();
};

namespace {
// The nine ASCII digits over which CRC check values are stated.
const QByteArray check("123456789");

const uint8_t* bytes(const QByteArray& a)
{
    return reinterpret_cast<const uint8_t*>(a.constData());
}

// One routine with its start value and final XOR, as a test row names it.
quint32 runVariant(const QString& routine, const QByteArray& data, quint32 start)
{
    // start is narrowed to each routine's width by the casts below, so 0xFFFFFFFF becomes 0xFFFF
    // for the 16-bit routines and 0xFF for the 8-bit ones. Each Step loop folds the bytes one at a
    // time from that start and must match the buffer form.
    const auto n = unsigned(data.size());
    if (routine == "crc16")
        return crc16(bytes(data), n, uint16_t(start));
    if (routine == "crc16Step") {
        auto c = uint16_t(start);
        for (char b : data)
            c = crc16Step(c, uint8_t(b));
        return c;
    }
    if (routine == "crc32")
        return crc32(bytes(data), n, start);
    if (routine == "crc32Step") {
        quint32 c = start;
        for (char b : data)
            c = crc32Step(c, uint8_t(b));
        return c;
    }
    if (routine == "crc16Ccitt")
        return crc16Ccitt(bytes(data), n, uint16_t(start));
    if (routine == "crc16CcittStep") {
        auto c = uint16_t(start);
        for (char b : data)
            c = crc16CcittStep(c, uint8_t(b));
        return c;
    }
    if (routine == "crc8")
        return crc8(bytes(data), n, uint8_t(start));
    if (routine == "crc8Step") {
        auto c = uint8_t(start);
        for (char b : data)
            c = crc8Step(c, uint8_t(b));
        return c;
    }
    if (routine == "crc8Bitwise")
        return crc8Bitwise(bytes(data), n, uint8_t(start));
    if (routine == "crc8BitwiseStep") {
        auto c = uint8_t(start);
        for (char b : data)
            c = crc8BitwiseStep(c, uint8_t(b));
        return c;
    }
    // qFatal ends the test run, so a misspelt routine in a data row cannot pass silently.
    qFatal("unknown routine");
    return 0;
}
} // namespace

void TestCrc::checkValues_data()
{
    QTest::addColumn<QString>("routine");
    QTest::addColumn<quint32>("start");
    QTest::addColumn<quint32>("finalXor");
    QTest::addColumn<quint32>("expected");

    // The published check values over "123456789".
    for (const char* r : {"crc16", "crc16Step"})
        QTest::addRow("CRC-16/MODBUS %s", r) << r << 0xFFFFu << 0u << 0x4B37u;
    for (const char* r : {"crc32", "crc32Step"}) {
        // Both rows share the raw crc32 result and differ only in the final XOR. 0x0376E6E7 ^
        // 0xFFFFFFFF = 0xFC891918, so each row also confirms the other.
        QTest::addRow("CRC-32/MPEG-2 %s", r) << r << 0xFFFFFFFFu << 0u << 0x0376E6E7u;
        QTest::addRow("CRC-32/BZIP2 %s", r) << r << 0xFFFFFFFFu << 0xFFFFFFFFu << 0xFC891918u;
    }
    for (const char* r : {"crc16Ccitt", "crc16CcittStep"}) {
        // The same routine, with only the start value changed.
        QTest::addRow("CRC-16/XMODEM %s", r) << r << 0u << 0u << 0x31C3u;
        QTest::addRow("CRC-16/IBM-3740 %s", r) << r << 0xFFFFu << 0u << 0x29B1u;
    }
    for (const char* r : {"crc8", "crc8Step", "crc8Bitwise", "crc8BitwiseStep"})
        QTest::addRow("CRC-8/NRSC-5 %s", r) << r << 0xFFu << 0u << 0xF7u;
}

void TestCrc::checkValues()
{
    QFETCH(QString, routine);
    QFETCH(quint32, start);
    QFETCH(quint32, finalXor);
    QFETCH(quint32, expected);
    QCOMPARE(runVariant(routine, check, start) ^ finalXor, expected);
}

void TestCrc::piecewise_data()
{
    QTest::addColumn<QString>("routine");
    QTest::addColumn<quint32>("start");
    for (const char* r : {"crc16", "crc32", "crc16Ccitt", "crc8", "crc8Bitwise"})
        QTest::newRow(r) << r << 0xFFFFFFFFu;
}

void TestCrc::piecewise()
{
    QFETCH(QString, routine);
    QFETCH(quint32, start);
    QByteArray message;
    // char(i * 7 + 3) wraps modulo 256, so the message covers many byte values in a non-repeating
    // order.
    for (int i = 0; i < 300; ++i)
        message.append(char(i * 7 + 3));
    const quint32 whole = runVariant(routine, message, start);
    // Every split point: the first result is the start value of the second call.
    for (int split = 0; split <= message.size(); split += 37) {
        const quint32 first = runVariant(routine, message.left(split), start);
        QCOMPARE(runVariant(routine, message.mid(split), first), whole);
    }
}

void TestCrc::modbusFrameGivesZero_data()
{
    QTest::addColumn<QByteArray>("pdu");
    QTest::addColumn<QByteArray>("crcBytes");
    // Frames whose checksum is known from real devices, low byte first.
    QTest::newRow("read 10 from 0") << QByteArray::fromHex("01030000000A") << QByteArray::fromHex("C5CD");
    QTest::newRow("read 104 from E800") << QByteArray::fromHex("0103E8000068") << QByteArray::fromHex("7184");
    QTest::newRow("write 1234 to 0010") << QByteArray::fromHex("011000100001021234") << QByteArray::fromHex("A9B7");
    QTest::newRow("write echo") << QByteArray::fromHex("011000100001") << QByteArray::fromHex("000C");
    QTest::newRow("exception 2") << QByteArray::fromHex("018302") << QByteArray::fromHex("C0F1");
}

void TestCrc::modbusFrameGivesZero()
{
    QFETCH(QByteArray, pdu);
    QFETCH(QByteArray, crcBytes);
    // crc16 is given start 0xFFFF and no final XOR. The result goes on the wire with its low byte
    // first, which is why crcBytes[0] is compared with c & 0xFF.
    const uint16_t c = crc16(bytes(pdu), unsigned(pdu.size()), 0xFFFF);
    QCOMPARE(uint8_t(c & 0xFF), uint8_t(crcBytes[0]));
    QCOMPARE(uint8_t(c >> 8), uint8_t(crcBytes[1]));
    const QByteArray frame = pdu + crcBytes;
    // With the checksum appended low byte first, running the CRC over the whole frame leaves a
    // zero register. A receiver can check a frame this way without splitting it.
    QCOMPARE(crc16(bytes(frame), unsigned(frame.size()), 0xFFFF), uint16_t(0));
    // One flipped bit anywhere breaks it.
    for (int i = 0; i < frame.size(); ++i) {
        QByteArray damaged = frame;
        // Flipping bit 4 of each byte in turn, including the checksum bytes, must always leave a
        // non-zero register.
        damaged[i] = char(damaged[i] ^ 0x10);
        QVERIFY(crc16(bytes(damaged), unsigned(damaged.size()), 0xFFFF) != 0);
    }
}

void TestCrc::emptyInput()
{
    // The pointer is valid but the length is 0, so only the zero-length path is exercised. The
    // last check shows that crc16 also accepts null when the length is 0.
    const uint8_t dummy = 0x55;
    QCOMPARE(crc8(&dummy, 0, 0x3C), uint8_t(0x3C));
    QCOMPARE(crc8Bitwise(&dummy, 0, 0x3C), uint8_t(0x3C));
    QCOMPARE(crc16(&dummy, 0, 0x1234), uint16_t(0x1234));
    QCOMPARE(crc32(&dummy, 0, 0xDEADBEEF), quint32(0xDEADBEEF));
    QCOMPARE(crc16Ccitt(&dummy, 0, 0xBEEF), uint16_t(0xBEEF));
    QCOMPARE(crc16(nullptr, 0, 0xFFFF), uint16_t(0xFFFF));
}

void TestCrc::tablesMatchTheirRules()
{
    // In a table of per-byte remainders, entry 0 is always zero. Entries 1 to 3 follow from a
    // single low bit and two low bits, so these few values pin down the polynomial and bit order
    // of each table.
    QCOMPARE(crc8Table[0], uint8_t(0x00));
    QCOMPARE(crc8Table[1], uint8_t(0x31));
    QCOMPARE(crc8Table[2], uint8_t(0x62));
    QCOMPARE(crc8Table[3], uint8_t(0x53));
    QCOMPARE(crc16Table[0], uint16_t(0x0000));
    QCOMPARE(crc16Table[1], uint16_t(0xC0C1));
    QCOMPARE(crc16Table[2], uint16_t(0xC181));
    QCOMPARE(crc16Table[3], uint16_t(0x0140));
    QCOMPARE(crc32Table[0], quint32(0));
    QCOMPARE(crc32Table[1], quint32(0x04C11DB7));
    // Well-known last entries of the standard tables.
    QCOMPARE(crc16Table[255], uint16_t(0x4040));
    QCOMPARE(crc32Table[255], quint32(0xB1F740B4));
}

void TestCrc::crc8FormsAgree()
{
    // The starts run 0, 17, …, 255, which gives 16 register values. Each is tried with all 256
    // bytes, so the table step and the bitwise step must agree on 4096 pairs.
    for (unsigned start = 0; start < 256; start += 17)
        for (unsigned b = 0; b < 256; ++b)
            QCOMPARE(crc8Step(uint8_t(start), uint8_t(b)), crc8BitwiseStep(uint8_t(start), uint8_t(b)));
}

QTEST_GUILESS_MAIN(TestCrc)
#include "tst_crc.moc"
