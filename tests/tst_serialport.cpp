// SerialPort, SerialPortConnection and SerialSettings over the fake serial
// driver: the control blocks that reach the driver, every failure path of open(),
// the link's forwarding and configure(), the settings record's text forms.

#include "comm/serialport.h"
#include "comm/serialportconnection.h"
#include "comm/serialsettings.h"
#include "fakeserialdriver.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

#include <memory>

using namespace platform;
using Call = FakeSerialDriver::Call;

namespace {

// Every field of a block, so that a comparison shows which one differs.
QString describe(const Dcb& d)
{
    // Three templates of nine placeholders each, joined with +, so each chain of .arg() fills only
    // its own %1 to %9. The character fields are cast to int so that they print as numbers rather
    // than as characters.
    return QStringLiteral("len=%1 baud=%2 bin=%3 fpar=%4 cts=%5 dsrflow=%6 dtr=%7 dsrsens=%8 txcont=%9 ")
               .arg(d.DCBlength)
               .arg(d.BaudRate)
               .arg(d.fBinary)
               .arg(d.fParity)
               .arg(d.fOutxCtsFlow)
               .arg(d.fOutxDsrFlow)
               .arg(d.fDtrControl)
               .arg(d.fDsrSensitivity)
               .arg(d.fTXContinueOnXoff) +
           QStringLiteral("outx=%1 inx=%2 errch=%3 null=%4 rts=%5 abort=%6 xonlim=%7 xofflim=%8 size=%9 ")
               .arg(d.fOutX)
               .arg(d.fInX)
               .arg(d.fErrorChar)
               .arg(d.fNull)
               .arg(d.fRtsControl)
               .arg(d.fAbortOnError)
               .arg(d.XonLim)
               .arg(d.XoffLim)
               .arg(d.ByteSize) +
           QStringLiteral("parity=%1 stop=%2 xon=%3 xoff=%4 err=%5 eof=%6 evt=%7")
               .arg(d.Parity)
               .arg(d.StopBits)
               .arg(int(d.XonChar))
               .arg(int(d.XoffChar))
               .arg(int(d.ErrorChar))
               .arg(int(d.EofChar))
               .arg(int(d.EvtChar));
}

} // namespace

// A Qt Test class: QTest runs each private slot as a test, with init before and cleanup after
// every one. A slot ending in _data supplies the rows that the slot of the same name reads with
// QFETCH.
class TestSerialPort : public QObject
{
    Q_OBJECT

private slots:
    // Gives each test its own fake, so the logged calls, blocks, queued input and failure settings
    // never carry over from an earlier test.
    void init();
    // Checks the handle rule for the test that just ran, then tears down what init built.
    void cleanup();

    // Holds the settings a port has before any setter runs. A port built without a name is COM1.
    // Building a port never calls the driver.
    void defaults();
    void openSequence_data();
    void openSequence();
    void openAdjustsBlock();
    void parity_data();
    void parity();
    void stopBits_data();
    void stopBits();
    void flowControl_data();
    void flowControl();
    void flowControlOnAndOff();
    void baudRateAndDataBits();
    void dtrControl_data();
    void dtrControl();
    void openFailure_data();
    void openFailure();
    void openWhenOpen();
    void settersOnClosedPort();
    void refusedSetting();
    void closedPort();
    void transfers();
    void closeTwice();
    void portNameChange();
    void readText_data();
    void readText();
    void readTextWaits();
    void writeText();

    void linkDefaults();
    void linkForwards();
    void configure_data();
    void configure();
    void configureOpenPort();
    void linkMoveToThread();

    void isComPortName_data();
    void isComPortName();
    void toString_data();
    void toString();

private:
    // The block of the setter on an open port: exactly one block is sent, and it
    // is the one before with only the fields of patch changed.
    template <typename Setter, typename Patch> void checkOpenSetter(Setter setter, Patch patch);

    // Owned here and replaced in every init. Each test reads its log (calls, paths, blocks,
    // timeouts, purges, output) and steers it through startBlock, queueInput, failNext,
    // failAlways, writeLimit and chunkPerRead.
    std::unique_ptr<FakeSerialDriver> fake;
    // Holds fake as the installed driver for as long as it lives. It is built only after fake
    // exists, because it is given fake's pointer.
    std::unique_ptr<InstallSerialDriver> installed;
};

void TestSerialPort::init()
{
    fake.reset(new FakeSerialDriver);
    // Installs the fake only after it exists, because the installer is given its pointer.
    installed.reset(new InstallSerialDriver(fake.get()));
}

void TestSerialPort::cleanup()
{
    // A port may never hand the driver a handle it did not get, or a closed one.
    QCOMPARE(fake->badHandleCalls, 0);
    // Ends the installation before the driver it points to is deleted. Swapping these two resets
    // would leave the installer holding a pointer to a freed fake.
    installed.reset();
    fake.reset();
}

template <typename Setter, typename Patch> void TestSerialPort::checkOpenSetter(Setter setter, Patch patch)
{
    // The port is opened first, so that the block open sent is the base that patch edits.
    SerialPort port(QStringLiteral("COM4"));
    QVERIFY(port.open());
    // Copied by value before the setter runs. forgetCalls also empties blocks: configureOpenPort
    // counts exactly three blocks after calling it, although open had sent one before.
    Dcb expected = fake->blocks.last();
    // After this, calls holds only what the setter did, so the single-element comparison proves
    // that the setter made exactly one SetCommState and nothing else.
    fake->forgetCalls();
    QVERIFY(setter(port));
    QCOMPARE(fake->calls, QList<Call>{FakeSerialDriver::SetCommState});
    patch(expected);
    // Example: setStopBits(2) on a port opened with the defaults must send the open block with
    // only StopBits changed to kTwoStopBits.
    QCOMPARE(describe(fake->blocks.last()), describe(expected));
    port.close();
}

void TestSerialPort::defaults()
{
    const SerialPort named(QStringLiteral("COM5"));
    const SerialPort unnamed;
    QCOMPARE(named.portName(), QStringLiteral("COM5"));
    QCOMPARE(unnamed.portName(), QStringLiteral("COM1"));
    for (const SerialPort* port : {&named, &unnamed}) {
        QVERIFY(!port->isOpen());
        QCOMPARE(port->baudRate(), 9600);
        QCOMPARE(port->dataBits(), 8);
        QCOMPARE(port->parity(), 0);
        QCOMPARE(port->stopBits(), 1);
        QCOMPARE(port->flowControl(), 0);
    }
    // Neither the constructors nor the getters reach the driver.
    QVERIFY(fake->calls.isEmpty());
}

void TestSerialPort::openSequence_data()
{
    // name is what the port is given; path is what CreateFile receives. The name is passed on
    // unchanged after the device prefix, even when it holds a slash.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("path");
    QTest::newRow("COM3") << "COM3"
                          << "\\\\.\\COM3";
    QTest::newRow("COM12") << "COM12"
                           << "\\\\.\\COM12";
    QTest::newRow("device under a directory") << "pts/3"
                                              << "\\\\.\\pts/3";
}

void TestSerialPort::openSequence()
{
    QFETCH(QString, name);
    QFETCH(QString, path);
    SerialPort port(name);
    QVERIFY(port.open());
    QVERIFY(port.isOpen());

    // open reads the driver's block before it sends one back. That way the fields the port does
    // not manage keep the values the driver reported, which openAdjustsBlock checks.
    const QList<Call> expected{FakeSerialDriver::CreateFile, FakeSerialDriver::GetCommState,
                               FakeSerialDriver::SetCommState, FakeSerialDriver::SetCommTimeouts};
    QCOMPARE(fake->calls, expected);
    QCOMPARE(fake->paths, QStringList{path});
    QCOMPARE(fake->lastAccess, kGenericRead | kGenericWrite);
    QCOMPARE(fake->lastShareMode, 0u);
    QCOMPARE(fake->lastCreation, kOpenExisting);
    QCOMPARE(fake->lastFlags, 0u);
    QCOMPARE(fake->lengthsAsked, QVector<std::uint32_t>{28});

    // Reads return at once with what has arrived, or wait a little for the
    // first byte: the interval and the multiplier at their maximum with a
    // short total constant.
    const CommTimeouts& t = fake->timeouts.last();
    QCOMPARE(t.ReadIntervalTimeout, 0xFFFFFFFFu);
    QCOMPARE(t.ReadTotalTimeoutMultiplier, 0xFFFFFFFFu);
    QCOMPARE(t.ReadTotalTimeoutConstant, std::uint32_t(SerialPort::kReadWaitMs));
    // The wait is at least 1 ms and at most 20 ms, so a read on a silent line never blocks for
    // long.
    QVERIFY(SerialPort::kReadWaitMs > 0 && SerialPort::kReadWaitMs <= 20);
    QCOMPARE(t.WriteTotalTimeoutMultiplier, 0u);
    QCOMPARE(t.WriteTotalTimeoutConstant, 0u);

    port.close();
    QVERIFY(!port.isOpen());
    // close gave back the one handle that CreateFile returned.
    QVERIFY(fake->openHandles.isEmpty());
}

void TestSerialPort::openAdjustsBlock()
{
    // A driver that reports every flag the port must clear, and odd values in
    // the fields that the port must leave as reported.
    Dcb& start = fake->startBlock;
    // Every field set here is either cleared by open or must come back exactly as set. DtrControl
    // is left at the fake's own value.
    start.fBinary = 0;
    start.fOutX = 1;
    start.fInX = 1;
    start.fErrorChar = 1;
    start.fNull = 1;
    start.fAbortOnError = 1;
    start.fOutxDsrFlow = 1;
    start.fDsrSensitivity = 1;
    start.fTXContinueOnXoff = 1;
    start.XonLim = 77;
    start.XoffLim = 88;
    start.XonChar = 0x21;
    start.XoffChar = 0x22;
    start.ErrorChar = '?';
    start.EofChar = 0x1A;
    start.EvtChar = 0x7E;
    start.Parity = kEvenParity;
    start.fParity = 1;
    start.StopBits = kTwoStopBits;
    start.ByteSize = 7;

    SerialPort port(QStringLiteral("COM3"));
    // A value stored before open goes into the same block as the flag clearing.
    QVERIFY(port.setBaudRate(38400));
    QVERIFY(port.open());

    // Built from start, so any field not overwritten below must pass through open unchanged.
    // Example: XonLim 77 and XoffLim 88 must reach the driver as 77 and 88.
    Dcb expected = start;
    expected.DCBlength = 28;
    expected.fBinary = 1;
    expected.fOutX = 0;
    expected.fInX = 0;
    expected.fErrorChar = 0;
    expected.fNull = 0;
    expected.fAbortOnError = 0;
    expected.BaudRate = 38400;
    expected.ByteSize = 8;
    expected.fParity = 0;
    expected.Parity = kNoParity;
    expected.StopBits = kOneStopBit;
    expected.fOutxCtsFlow = 0;
    expected.fRtsControl = kRtsControlDisable; // no flow control: RTS held off
    // One SetCommState carries both the clearing and the stored settings.
    QCOMPARE(fake->blocks.size(), 1);
    QCOMPARE(describe(fake->blocks.last()), describe(expected));
    port.close();
}

void TestSerialPort::parity_data()
{
    // value is the port's parity code, checked the fParity bit, and byte the Parity field. Codes 2
    // to 5 map to 2, 1, 4 and 3. Every other code, including 1 and negatives, falls back to no
    // parity with checking off.
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("checked");
    QTest::addColumn<int>("byte");
    QTest::newRow("NoParity") << 0 << 0 << int(kNoParity);
    QTest::newRow("EvenParity") << 2 << 1 << 2;
    QTest::newRow("OddParity") << 3 << 1 << 1;
    QTest::newRow("SpaceParity") << 4 << 1 << 4;
    QTest::newRow("MarkParity") << 5 << 1 << 3;
    QTest::newRow("1 is no parity") << 1 << 0 << 0;
    QTest::newRow("9 is no parity") << 9 << 0 << 0;
    QTest::newRow("negative is no parity") << -1 << 0 << 0;
}

void TestSerialPort::parity()
{
    QFETCH(int, value);
    QFETCH(int, checked);
    QFETCH(int, byte);
    // The driver reports odd parity, so a fallback row must really reset it.
    fake->startBlock.fParity = 1;
    fake->startBlock.Parity = kOddParity;

    SerialPort port(QStringLiteral("COM3"));
    // A setter on a closed port returns true even for a code it does not know.
    QVERIFY(port.setParity(value));
    QVERIFY(port.open());
    QCOMPARE(int(fake->blocks.last().fParity), checked);
    QCOMPARE(int(fake->blocks.last().Parity), byte);
    port.close();

    // Checks the same mapping once more, this time applied at once on an open port. Example: value
    // 5 must send fParity 1 and Parity 3, with every other field unchanged.
    checkOpenSetter([value](SerialPort& p) { return p.setParity(value); },
                    [&](Dcb& d) {
                        d.fParity = checked;
                        d.Parity = std::uint8_t(byte);
                    });
}

void TestSerialPort::stopBits_data()
{
    // Codes 1, 2 and 3 map to one, two and one-and-a-half stop bits. Any other code is written as
    // the raw value 0, which the row names call one stop bit.
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("byte");
    QTest::newRow("OneStop") << 1 << int(kOneStopBit);
    QTest::newRow("TwoStop") << 2 << int(kTwoStopBits);
    QTest::newRow("OneAndHalfStop") << 3 << int(kOne5StopBits);
    QTest::newRow("7 is one stop bit") << 7 << 0;
    QTest::newRow("0 is one stop bit") << 0 << 0;
}

void TestSerialPort::stopBits()
{
    QFETCH(int, value);
    QFETCH(int, byte);
    // The driver reports two stop bits, so a fallback row proves that the port writes 0 rather
    // than keeping the reported value.
    fake->startBlock.StopBits = kTwoStopBits;

    SerialPort port(QStringLiteral("COM3"));
    QVERIFY(port.setStopBits(value));
    QVERIFY(port.open());
    QCOMPARE(int(fake->blocks.last().StopBits), byte);
    port.close();

    checkOpenSetter([value](SerialPort& p) { return p.setStopBits(value); },
                    [byte](Dcb& d) { d.StopBits = std::uint8_t(byte); });
}

void TestSerialPort::flowControl_data()
{
    // Code 0 means none, 1 hardware flow (CTS flow plus RTS handshake), and 2 software flow
    // (XON/XOFF in both directions). Any other code is treated as none.
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("cts");
    QTest::addColumn<int>("rts");
    QTest::addColumn<int>("xonXoff");
    QTest::newRow("NoFlowControl") << 0 << 0 << int(kRtsControlDisable) << 0;
    QTest::newRow("HardwareControl") << 1 << 1 << int(kRtsControlHandshake) << 0;
    QTest::newRow("SoftwareControl") << 2 << 0 << int(kRtsControlDisable) << 1;
    QTest::newRow("3 is none") << 3 << 0 << int(kRtsControlDisable) << 0;
    QTest::newRow("negative is none") << -5 << 0 << int(kRtsControlDisable) << 0;
}

void TestSerialPort::flowControl()
{
    QFETCH(int, value);
    QFETCH(int, cts);
    QFETCH(int, rts);
    QFETCH(int, xonXoff);
    // The driver reports RTS raised and CTS flow on: only hardware flow keeps
    // RTS out of our hands.
    fake->startBlock.fRtsControl = kRtsControlEnable;
    fake->startBlock.fOutxCtsFlow = 1;

    SerialPort port(QStringLiteral("COM3"));
    QVERIFY(port.setFlowControl(value));
    QVERIFY(port.open());
    const Dcb& atOpen = fake->blocks.last();
    QCOMPARE(int(atOpen.fOutxCtsFlow), cts);
    QCOMPARE(int(atOpen.fRtsControl), rts);
    QCOMPARE(int(atOpen.fOutX), xonXoff);
    QCOMPARE(int(atOpen.fInX), xonXoff);
    port.close();

    // On an open port all four flags are rewritten together, so a single block switches the mode
    // completely.
    checkOpenSetter([value](SerialPort& p) { return p.setFlowControl(value); },
                    [&](Dcb& d) {
                        d.fOutxCtsFlow = cts;
                        d.fRtsControl = rts;
                        d.fOutX = xonXoff;
                        d.fInX = xonXoff;
                    });
}

// A mode change leaves no flag behind from the previous mode: going from hardware through software
// back to none clears CTS flow, RTS handshake and XON/XOFF.
void TestSerialPort::flowControlOnAndOff()
{
    SerialPort port(QStringLiteral("COM3"));
    QVERIFY(port.open());
    QVERIFY(port.setFlowControl(1));
    QCOMPARE(int(fake->blocks.last().fOutxCtsFlow), 1);
    QCOMPARE(int(fake->blocks.last().fRtsControl), int(kRtsControlHandshake));
    QVERIFY(port.setFlowControl(2));
    QVERIFY(port.setFlowControl(0));
    const Dcb& last = fake->blocks.last();
    QCOMPARE(int(last.fOutxCtsFlow), 0);
    QCOMPARE(int(last.fRtsControl), int(kRtsControlDisable));
    QCOMPARE(int(last.fOutX), 0);
    QCOMPARE(int(last.fInX), 0);
    QCOMPARE(port.flowControl(), 0);
    port.close();
}

void TestSerialPort::baudRateAndDataBits()
{
    // 0x107 is 263. Its low byte is 7, so ByteSize becomes 7, while the stored count itself is not
    // checked here.
    checkOpenSetter([](SerialPort& p) { return p.setBaudRate(115200); }, [](Dcb& d) { d.BaudRate = 115200; });
    // Only the low 8 bits of the count reach the block.
    checkOpenSetter([](SerialPort& p) { return p.setDataBits(0x107); }, [](Dcb& d) { d.ByteSize = 7; });

    // Values stored while the port is closed reach the block that open sends.
    SerialPort port(QStringLiteral("COM3"));
    QVERIFY(port.setBaudRate(4800));
    QVERIFY(port.setDataBits(7));
    QVERIFY(port.open());
    QCOMPARE(fake->blocks.last().BaudRate, 4800u);
    QCOMPARE(int(fake->blocks.last().ByteSize), 7);
    port.close();
}

void TestSerialPort::dtrControl_data()
{
    // reported is what the driver's block holds, sent is what the port writes. Only handshake is
    // changed, to disable. Enable and disable pass through unchanged.
    QTest::addColumn<int>("reported");
    QTest::addColumn<int>("sent");
    QTest::newRow("handshake turned off") << int(kDtrControlHandshake) << int(kDtrControlDisable);
    QTest::newRow("enable kept") << int(kDtrControlEnable) << int(kDtrControlEnable);
    QTest::newRow("disable kept") << int(kDtrControlDisable) << int(kDtrControlDisable);
}

void TestSerialPort::dtrControl()
{
    QFETCH(int, reported);
    QFETCH(int, sent);
    fake->startBlock.fDtrControl = reported;
    SerialPort port(QStringLiteral("COM3"));
    QVERIFY(port.open());
    QCOMPARE(int(fake->blocks.last().fDtrControl), sent);
    // A later setter sends the adjusted block, not what the driver reported.
    QVERIFY(port.setParity(2));
    QCOMPARE(int(fake->blocks.last().fDtrControl), sent);
    port.close();
}

void TestSerialPort::openFailure_data()
{
    // closes is the expected number of CloseHandle calls. It is 0 when CreateFile fails, because
    // no handle exists yet. It is 1 when a later step fails, because that handle must be given
    // back.
    QTest::addColumn<int>("failing");
    QTest::addColumn<int>("closes");
    QTest::newRow("device missing or held") << int(FakeSerialDriver::CreateFile) << 0;
    QTest::newRow("block cannot be read") << int(FakeSerialDriver::GetCommState) << 1;
    QTest::newRow("block refused") << int(FakeSerialDriver::SetCommState) << 1;
    QTest::newRow("time-outs refused") << int(FakeSerialDriver::SetCommTimeouts) << 1;
}

void TestSerialPort::openFailure()
{
    QFETCH(int, failing);
    QFETCH(int, closes);
    // failNext makes only the next call of that kind fail, so the later opens in this test
    // succeed.
    fake->failNext(Call(failing));
    SerialPort port(QStringLiteral("COM7"));
    QVERIFY(!port.open());
    QVERIFY(!port.isOpen());
    // Every handle it got is given back, and nothing runs after the failed step.
    QVERIFY(fake->openHandles.isEmpty());
    QCOMPARE(fake->count(FakeSerialDriver::CloseHandle), closes);
    // The failing call sits just before the closes. Example: for SetCommState with closes 1, the
    // log ends with SetCommState, CloseHandle, so the failing call is the second to last. For
    // CreateFile with closes 0, it is the last call.
    QCOMPARE(fake->calls.at(fake->calls.size() - 1 - closes), Call(failing));

    // The closed port does nothing more, and the device is free for anybody.
    QCOMPARE(port.read(nullptr, 0), 0);
    QVERIFY(!port.write("x", 1));
    // close on a port whose open failed makes no further CloseHandle, because the handle was
    // already given back.
    port.close();
    QCOMPARE(fake->count(FakeSerialDriver::CloseHandle), closes);
    SerialPort other(QStringLiteral("COM7"));
    QVERIFY(other.open());
    other.close();
    // And the next attempt of the same port opens it.
    QVERIFY(port.open());
    port.close();
}

void TestSerialPort::openWhenOpen()
{
    SerialPort port(QStringLiteral("COM3"));
    QVERIFY(port.setBaudRate(19200));
    QVERIFY(port.open());
    fake->forgetCalls();
    // A second open is refused without any driver call, and it keeps the handle and the stored
    // settings.
    QVERIFY(!port.open());
    QVERIFY(fake->calls.isEmpty());
    QVERIFY(port.isOpen());
    QCOMPARE(port.baudRate(), 19200);
    // Still the same, working handle.
    fake->queueInput("ok");
    char buf[4];
    QCOMPARE(port.read(buf, 4), 2);
    port.close();
    QVERIFY(fake->openHandles.isEmpty());
}

void TestSerialPort::settersOnClosedPort()
{
    // Each setter on a closed port stores its value and returns true without a driver call.
    // Everything is applied at the next open, under the new name. Parity code 3 becomes
    // kOddParity.
    SerialPort port(QStringLiteral("COM3"));
    QVERIFY(port.setBaudRate(57600));
    QVERIFY(port.setDataBits(7));
    QVERIFY(port.setParity(3));
    QVERIFY(port.setStopBits(2));
    QVERIFY(port.setFlowControl(2));
    port.setPortName(QStringLiteral("COM9"));
    QVERIFY(fake->calls.isEmpty());
    QCOMPARE(port.baudRate(), 57600);
    QCOMPARE(port.dataBits(), 7);
    QCOMPARE(port.parity(), 3);
    QCOMPARE(port.stopBits(), 2);
    QCOMPARE(port.flowControl(), 2);
    QCOMPARE(port.portName(), QStringLiteral("COM9"));

    QVERIFY(port.open());
    QCOMPARE(fake->paths, QStringList{"\\\\.\\COM9"});
    const Dcb& b = fake->blocks.last();
    QCOMPARE(b.BaudRate, 57600u);
    QCOMPARE(int(b.ByteSize), 7);
    QCOMPARE(int(b.Parity), int(kOddParity));
    QCOMPARE(int(b.StopBits), int(kTwoStopBits));
    QCOMPARE(int(b.fOutX), 1);
    QCOMPARE(int(b.fInX), 1);
    port.close();
}

void TestSerialPort::refusedSetting()
{
    SerialPort port(QStringLiteral("COM3"));
    QVERIFY(port.open());
    // Only this one SetCommState fails, so the setParity below succeeds and sends the stored baud
    // rate again.
    fake->failNext(FakeSerialDriver::SetCommState);
    QVERIFY(!port.setBaudRate(12345));
    // Nothing rolled back: the value stays stored and the port open.
    QCOMPARE(port.baudRate(), 12345);
    QVERIFY(port.isOpen());
    QCOMPARE(fake->blocks.last().BaudRate, 12345u);
    // The block keeps it too, so the next setter sends it again.
    QVERIFY(port.setParity(2));
    QCOMPARE(fake->blocks.last().BaudRate, 12345u);
    port.close();
    // And the next open tries it again.
    QVERIFY(port.open());
    QCOMPARE(fake->blocks.last().BaudRate, 12345u);
    port.close();
}

void TestSerialPort::closedPort()
{
    // Each operation on a port that was never opened returns 0 or false without a driver call.
    // close on it is a harmless no-op.
    SerialPort port(QStringLiteral("COM3"));
    char buf[8];
    QCOMPARE(port.read(buf, sizeof buf), 0);
    QVERIFY(!port.write("abc", 3));
    QVERIFY(!port.clear());
    QVERIFY(!port.flush());
    QVERIFY(!port.applySettings());
    port.close();
    QVERIFY(!port.writeText(QStringLiteral("x")));
    QVERIFY(fake->calls.isEmpty());
}

void TestSerialPort::transfers()
{
    SerialPort port(QStringLiteral("COM3"));
    QVERIFY(port.open());
    fake->forgetCalls();
    char buf[8] = {};

    // Nothing to read, or no room: 0, and no room means no driver call.
    QCOMPARE(port.read(buf, sizeof buf), 0);
    QCOMPARE(port.read(buf, 0), 0);
    QCOMPARE(port.read(buf, -3), 0);
    QCOMPARE(fake->count(FakeSerialDriver::ReadFile), 1);

    // Reads take what has arrived, at most maxLen.
    fake->queueInput(QByteArray("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09", 10));
    QCOMPARE(port.read(buf, 8), 8);
    QCOMPARE(QByteArray(buf, 8), QByteArray("\x00\x01\x02\x03\x04\x05\x06\x07", 8));
    // The two bytes left over from the ten queued above.
    QCOMPARE(port.read(buf, 8), 2);
    fake->queueInput("zz");
    // A failed ReadFile returns 0. The queued "zz" stays in the fake until the purge below.
    fake->failNext(FakeSerialDriver::ReadFile);
    QCOMPARE(port.read(buf, 8), 0);

    QVERIFY(port.write("\x00\xff", 2));
    QCOMPARE(fake->output, QByteArray("\x00\xff", 2));
    // A zero-length write succeeds, while a negative length fails.
    QVERIFY(port.write("", 0));
    QVERIFY(!port.write("abc", -1));
    fake->failNext(FakeSerialDriver::WriteFile);
    QVERIFY(!port.write("abc", 3));
    // A driver that takes fewer bytes than given fails the write.
    fake->writeLimit = 2;
    // Example: 3 bytes are given but the driver takes 2, so write returns false.
    QVERIFY(!port.write("abc", 3));

    QVERIFY(port.clear());
    QCOMPARE(fake->purges.last(), 0x0Fu);
    QCOMPARE(port.read(buf, 8), 0); // the purge dropped "zz"
    fake->failNext(FakeSerialDriver::PurgeComm);
    QVERIFY(!port.clear());
    QVERIFY(port.flush());
    fake->failNext(FakeSerialDriver::FlushFileBuffers);
    QVERIFY(!port.flush());
    // A failed purge or flush does not close the port.
    QVERIFY(port.isOpen());
    port.close();
}

void TestSerialPort::closeTwice()
{
    SerialPort port(QStringLiteral("COM3"));
    QVERIFY(port.open());
    port.close();
    port.close();
    // The second close finds no handle and makes no driver call.
    QCOMPARE(fake->count(FakeSerialDriver::CloseHandle), 1);
    QVERIFY(!port.isOpen());
    QVERIFY(fake->openHandles.isEmpty());
}

void TestSerialPort::portNameChange()
{
    SerialPort port(QStringLiteral("COM3"));
    QVERIFY(port.open());
    // Renaming an open port neither closes nor reopens it. The new name is used only at the next
    // open.
    port.setPortName(QStringLiteral("COM12"));
    QVERIFY(port.isOpen());
    QCOMPARE(fake->count(FakeSerialDriver::CloseHandle), 0);
    QCOMPARE(fake->count(FakeSerialDriver::CreateFile), 1);
    port.close();
    QVERIFY(port.open());
    QCOMPARE(fake->paths, (QStringList{"\\\\.\\COM3", "\\\\.\\COM12"}));
    port.close();
}

void TestSerialPort::readText_data()
{
    // readText decodes the bytes as UTF-8 up to the first zero byte and takes at most 1024 bytes.
    // Example: 1500 queued bytes give 1024 characters.
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("text");
    QTest::newRow("stops at a zero byte") << QByteArray("AB\0CD", 5) << "AB";
    QTest::newRow("zero byte first") << QByteArray("\0AB", 3) << "";
    QTest::newRow("UTF-8") << QByteArray("Gr\xc3\xbc\xc3\x9f"
                                         "e\r\n")
                           << QString::fromUtf8("Gr\xc3\xbc\xc3\x9f"
                                                "e\r\n");
    QTest::newRow("no more than 1024 bytes") << QByteArray(1500, 'x') << QString(1024, 'x');
}

void TestSerialPort::readText()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, text);
    SerialPort port(QStringLiteral("COM3"));
    QVERIFY(port.open());
    fake->queueInput(input);
    // The argument is a wait in milliseconds, as readTextWaits measures with its timer.
    QCOMPARE(port.readText(1000), text);
    port.close();
}

void TestSerialPort::readTextWaits()
{
    SerialPort port(QStringLiteral("COM3"));
    QVERIFY(port.open());

    // Silence: empty after the whole wait.
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(port.readText(100), QString());
    QVERIFY2(timer.elapsed() >= 100, qPrintable(QString::number(timer.elapsed())));
    // This bound only catches a wait that hangs. It is not a measure of how long the wait should
    // take.
    QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));

    // Bytes that come late in the wait are taken; after them only a 25 ms gap
    // is waited for, not the rest of the wait, so a chunk at 600 ms is left.
    fake->queueInput("late", 60);
    // The second chunk is not lost: the next readText picks it up.
    fake->queueInput("too late", 600);
    timer.restart();
    QCOMPARE(port.readText(1000), QStringLiteral("late"));
    QVERIFY2(timer.elapsed() >= 60, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(port.readText(1000), QStringLiteral("too late"));

    // A text that starts well into the wait and comes in pieces: each piece
    // restarts the 25 ms gap, so the pieces right behind the first are taken.
    fake->chunkPerRead = true;
    fake->queueInput("AB", 60);
    fake->queueInput("CD", 60);
    fake->queueInput("EF", 60);
    QCOMPARE(port.readText(1000), QStringLiteral("ABCDEF"));
    port.close();
}

void TestSerialPort::writeText()
{
    SerialPort port(QStringLiteral("COM3"));
    QVERIFY(port.open());
    fake->forgetCalls();
    fake->queueInput("stale");
    // writeText purges before it writes, then sends the text as UTF-8 bytes. The expected output
    // is the same byte string the text was built from.
    QVERIFY(port.writeText(QString::fromUtf8("\xd0\x9f\xd1\x83\xd1\x81\xd0\xba")));
    QCOMPARE(fake->calls, (QList<Call>{FakeSerialDriver::PurgeComm, FakeSerialDriver::WriteFile}));
    QCOMPARE(fake->purges.last(), 0x0Fu);
    QCOMPARE(fake->output, QByteArray("\xd0\x9f\xd1\x83\xd1\x81\xd0\xba"));
    char buf[8];
    // The purge before the write dropped "stale".
    QCOMPARE(port.read(buf, 8), 0);
    fake->failNext(FakeSerialDriver::WriteFile);
    QVERIFY(!port.writeText(QStringLiteral("x")));
    port.close();
}

void TestSerialPort::linkDefaults()
{
    // isNetwork is 0 for a serial link. The link builds its port at construction with the given
    // name and the port defaults, and makes no driver call.
    SerialPortConnection link(QStringLiteral("COM5"));
    QCOMPARE(link.isNetwork, 0);
    QVERIFY(!link.isOpen());
    QVERIFY(link.port);
    QCOMPARE(link.port->portName(), QStringLiteral("COM5"));
    QCOMPARE(link.port->baudRate(), 9600);
    QCOMPARE(link.port->dataBits(), 8);
    QCOMPARE(link.port->parity(), 0);
    QCOMPARE(link.port->stopBits(), 1);
    QCOMPARE(link.port->flowControl(), 0);
    QVERIFY(fake->calls.isEmpty());
}

void TestSerialPort::linkForwards()
{
    // Used through a Connection pointer. Each call reaches the port, as the fake's log shows: the
    // path opened, the bytes written, the purge flags.
    Connection* link = new SerialPortConnection(QStringLiteral("COM5"));
    QVERIFY(link->open());
    QCOMPARE(fake->paths, QStringList{"\\\\.\\COM5"});
    QVERIFY(link->isOpen());
    QVERIFY(!link->open());

    fake->queueInput("\x01\x03");
    char buf[4];
    QCOMPARE(link->read(buf, 4), 2);
    QVERIFY(link->write("\x01\x03\x00", 3));
    QCOMPARE(fake->output, QByteArray("\x01\x03\x00", 3));
    fake->writeLimit = 1;
    // The port's short-write rule holds through the link: 2 bytes given, 1 taken, so the write
    // fails.
    QVERIFY(!link->write("ab", 2));
    QVERIFY(link->clear());
    QCOMPARE(fake->purges.last(), 0x0Fu);
    QVERIFY(link->flush());

    link->close();
    // The second close makes no CloseHandle, because the count stays at 1.
    link->close();
    QVERIFY(!link->isOpen());
    QCOMPARE(fake->count(FakeSerialDriver::CloseHandle), 1);
    QVERIFY(!link->clear());
    QVERIFY(!link->flush());
    QCOMPARE(link->read(buf, 4), 0);

    // Destroying a closed link releases the port object and touches no device.
    fake->forgetCalls();
    delete link;
    QVERIFY(fake->calls.isEmpty());
}

void TestSerialPort::configure_data()
{
    // With a record, the baud rate, parity and stop bits come from it. Without one (nullptr), the
    // port is set to 9600, parity 0 and one stop bit.
    QTest::addColumn<bool>("withRecord");
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("stop");
    QTest::newRow("record") << true << 19200 << 2 << 2;
    QTest::newRow("no record") << false << 9600 << 0 << 1;
}

void TestSerialPort::configure()
{
    QFETCH(bool, withRecord);
    QFETCH(int, baud);
    QFETCH(int, parity);
    QFETCH(int, stop);
    SerialPortConnection link(QStringLiteral("COM5"));
    // Something else first, so that the record-less form shows its defaults.
    link.port->setBaudRate(4800);
    link.port->setParity(5);
    link.port->setStopBits(3);
    // The fields in order are baud rate, parity, stop bits and data bits, the same order toString
    // builds from.
    const SerialSettings settings{19200, 2, 2, 7};
    link.configure(withRecord ? &settings : nullptr);
    QCOMPARE(link.port->baudRate(), baud);
    QCOMPARE(link.port->parity(), parity);
    QCOMPARE(link.port->stopBits(), stop);
    QCOMPARE(link.port->dataBits(), 8); // the record's data bits are not applied
    QVERIFY(!link.isOpen());
    QVERIFY(fake->calls.isEmpty());
}

void TestSerialPort::configureOpenPort()
{
    SerialPortConnection link(QStringLiteral("COM5"));
    QVERIFY(link.open());
    fake->forgetCalls();
    const SerialSettings settings{115200, 5, 3, 7};
    // Each of the three settings sends its own block on an open port.
    link.configure(&settings);
    // One block per setting, in the order baud rate, parity, stop bits.
    QCOMPARE(fake->blocks.size(), 3);
    // The first block still has no parity, so the baud rate went first. Example: {115200, 5, 3, 7}
    // gives baud 115200, then mark parity, then one-and-a-half stop bits, while ByteSize stays 8.
    QCOMPARE(fake->blocks.at(0).BaudRate, 115200u);
    QCOMPARE(int(fake->blocks.at(0).Parity), int(kNoParity));
    QCOMPARE(int(fake->blocks.at(1).Parity), int(kMarkParity));
    QCOMPARE(int(fake->blocks.at(1).StopBits), int(kOneStopBit));
    QCOMPARE(int(fake->blocks.at(2).StopBits), int(kOne5StopBits));
    QCOMPARE(int(fake->blocks.at(2).ByteSize), 8);

    // A refused setting goes unreported and stays stored.
    fake->failAlways(FakeSerialDriver::SetCommState);
    const SerialSettings refused{12345, 0, 1, 8};
    link.configure(&refused);
    QCOMPARE(link.port->baudRate(), 12345);
    QVERIFY(link.isOpen());
    link.close();
}

void TestSerialPort::linkMoveToThread()
{
    SerialPortConnection link(QStringLiteral("COM5"));
    QThread thread;
    // The thread is never started. Moving to it and then to no thread opens nothing and makes no
    // driver call.
    link.moveToThread(&thread);
    link.moveToThread(nullptr);
    QVERIFY(!link.isOpen());
    QCOMPARE(link.port->portName(), QStringLiteral("COM5"));
    QVERIFY(fake->calls.isEmpty());
}

void TestSerialPort::isComPortName_data()
{
    // A name matches when it starts with "COM" in any case, followed only by decimal digits whose
    // value fits in 32 unsigned bits. Example: COM4294967295 is accepted and COM4294967296 is
    // rejected. A sign, trailing characters, other prefixes and device paths are rejected.
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("expected");
    QTest::newRow("COM3") << "COM3" << true;
    QTest::newRow("com10") << "com10" << true;
    QTest::newRow("Com7") << "Com7" << true;
    QTest::newRow("COM0") << "COM0" << true;
    QTest::newRow("largest 32-bit number") << "COM4294967295" << true;
    QTest::newRow("beyond 32 bits") << "COM4294967296" << false;
    QTest::newRow("COM") << "COM" << false;
    QTest::newRow("CO") << "CO" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("COMx") << "COMx" << false;
    QTest::newRow("COM3x") << "COM3x" << false;
    QTest::newRow("COM-1") << "COM-1" << false;
    QTest::newRow("LPT1") << "LPT1" << false;
    QTest::newRow("device path") << "\\\\.\\COM3" << false;
}

void TestSerialPort::isComPortName()
{
    QFETCH(QString, text);
    QFETCH(bool, expected);
    QCOMPARE(SerialSettings::isComPortName(text), expected);
}

void TestSerialPort::toString_data()
{
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("stopBits");
    QTest::addColumn<int>("dataBits");
    QTest::addColumn<QString>("text");
    // The text is the data bits, then a parity letter, then the stop bits as a plain number.
    // Unknown parity codes give U, and stop code 3 prints as 3.
    QTest::newRow("8N1") << 0 << 1 << 8 << "8N1";
    QTest::newRow("7E2") << 2 << 2 << 7 << "7E2";
    QTest::newRow("8O1") << 3 << 1 << 8 << "8O1";
    QTest::newRow("8S1") << 4 << 1 << 8 << "8S1";
    QTest::newRow("8M3") << 5 << 3 << 8 << "8M3";
    QTest::newRow("parity 1") << 1 << 1 << 8 << "8U1";
    QTest::newRow("parity 9") << 9 << 1 << 8 << "8U1";
    QTest::newRow("negative parity") << -2 << 1 << 8 << "8U1";
    QTest::newRow("odd values as numbers") << 0 << 7 << 10 << "10N7";
}

void TestSerialPort::toString()
{
    QFETCH(int, parity);
    QFETCH(int, stopBits);
    QFETCH(int, dataBits);
    QFETCH(QString, text);
    // The same text for two baud rates shows that the baud rate is not part of it.
    for (int baud : {4800, 115200}) {
        const SerialSettings settings{baud, parity, stopBits, dataBits};
        QCOMPARE(settings.toString(), text);
    }
}

// Runs the test class under a QCoreApplication, with no GUI application. The .moc include supplies
// the meta-object code for the Q_OBJECT class declared in this file.
QTEST_GUILESS_MAIN(TestSerialPort)
#include "tst_serialport.moc"
