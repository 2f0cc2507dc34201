/*
 * Checks each error class built from a code: the table in errorObjects_data names the class, the
 * code passed in, and the type(), stored code and message expected back. Another test deletes
 * subclasses through an Error pointer and counts a watched subclass's destructor. A third builds
 * errors while a translator that rewrites every text is installed, and expects the messages to
 * stay in English.
 */
#include "comm/error.h"

#include <QCoreApplication>
#include <QTranslator>
#include <QtTest>

#include <memory>

class TestError : public QObject
{
    Q_OBJECT

private slots:
    void errorObjects_data();
    void errorObjects();
    void deleteThroughBase();
    void messagesStayEnglish();
};

// Builds the error that a row names: the class and the code handed to it.
static Error* makeError(const QString& kind, int code)
{
    // Any kind other than "connection" or "protocol" builds a ModbusError, so a mistyped kind in a
    // row is tested as Modbus.
    if (kind == "connection")
        return new ConnectionError(code);
    if (kind == "protocol")
        return new ProtocolError(code);
    return new ModbusError(code);
}

void TestError::errorObjects_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("code");
    // Rows expect 0x1010 for connection errors, 0x1000 for protocol errors and 0x2000 for Modbus
    // errors.
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("storedCode");
    QTest::addColumn<QString>("message");

    QTest::newRow("could not open") << "connection" << 0 << 0x1010 << 0 << "Could not open port";
    QTest::newRow("port error") << "connection" << 1 << 0x1010 << 1 << "Port error";
    QTest::newRow("timeout") << "protocol" << 0 << 0x1000 << 0 << "Timeout";
    QTest::newRow("checksum") << "protocol" << 1 << 0x1000 << 1 << "Invalid checksum";
    QTest::newRow("format") << "protocol" << 2 << 0x1000 << 2 << "Invalid response format";

    const char* modbus[] = {
        "Modbus: code of the function is not supported",
        "Modbus: data address specified in the request is not available",
        "Modbus: value contained in the data request is not a valid value",
        "Modbus: unrecoverable error",
        "Modbus: request is accepted and processed",
        "Modbus: slave device is busy, replay request later",
        "Modbus: function can not be processed",
        "Modbus: parity error in cleared of extended memory",
    };
    // Each code indexes the table at code - 1, so code 1 expects the first text and code 8 the
    // last.
    for (int code = 1; code <= 8; ++code)
        QTest::addRow("modbus %d", code) << "modbus" << code << 0x2000 << code << modbus[code - 1];
    // Codes outside 1..8 are all "unknown", stored as 9.
    for (int code : {0, 9, 11, -1, 255, 0x7FFFFFFF})
        QTest::addRow("modbus unknown %d", code) << "modbus" << code << 0x2000 << 9 << "Modbus: uncknown error";
}

void TestError::errorObjects()
{
    QFETCH(QString, kind);
    QFETCH(int, code);
    QFETCH(int, type);
    QFETCH(int, storedCode);
    QFETCH(QString, message);

    // The unique_ptr frees each row's error through Error*, which is the path deleteThroughBase
    // checks.
    std::unique_ptr<Error> e(makeError(kind, code));
    QCOMPARE(e->type(), type);
    QCOMPARE(e->code, storedCode);
    QCOMPARE(e->message, message);
}

// A subclass that reports its own destruction, to show that deleting through
// Error* runs the subclass's destructor.
static int destroyedCount = 0;
class WatchedError : public ProtocolError
{
public:
    WatchedError() : ProtocolError(Timeout) {}
    ~WatchedError() override { ++destroyedCount; }
};

void TestError::deleteThroughBase()
{
    // The counter is static, so it is reset here to make a rerun of this test start from zero.
    destroyedCount = 0;
    Error* e = new WatchedError;
    QCOMPARE(e->type(), 0x1000);
    delete e;
    QCOMPARE(destroyedCount, 1);

    // Each class through the base pointer: no leak under the sanitizer build.
    for (Error* each : {static_cast<Error*>(new ConnectionError(1)), static_cast<Error*>(new ProtocolError(2)),
                        static_cast<Error*>(new ModbusError(4))})
        delete each;
}

// A translator that would turn every text into something else.
class EverythingTranslator : public QTranslator
{
public:
    // Prefixing the source text means any message that passed through translation can no longer
    // equal the English text.
    QString translate(const char*, const char* source, const char*, int) const override
    {
        return QStringLiteral("translated: ") + QString::fromLatin1(source);
    }
    bool isEmpty() const override { return false; }
};

void TestError::messagesStayEnglish()
{
    EverythingTranslator translator;
    QCoreApplication::installTranslator(&translator);
    std::unique_ptr<Error> e(new ConnectionError(ConnectionError::CouldNotOpen));
    std::unique_ptr<Error> m(new ModbusError(2));
    // The translator lives on the stack, so it must be removed before it goes out of scope. The
    // comparisons after removal show that each message was fixed when its error was constructed.
    QCoreApplication::removeTranslator(&translator);
    QCOMPARE(e->message, QStringLiteral("Could not open port"));
    QCOMPARE(m->message, QStringLiteral("Modbus: data address specified in the request is not available"));
}

// QTEST_GUILESS_MAIN creates the QCoreApplication that installTranslator works on.
QTEST_GUILESS_MAIN(TestError)
#include "tst_error.moc"
