#include "comm/serialport.h"

#include <QByteArray>
#include <QElapsedTimer>

using namespace platform;

namespace {

// The stored kinds, numbered as QSerialPort's enumerations.
enum ParityKind { NoParity = 0, EvenParity = 2, OddParity = 3, SpaceParity = 4, MarkParity = 5 };
enum StopBitsKind { OneStop = 1, TwoStop = 2, OneAndHalfStop = 3 };
enum FlowKind { NoFlowControl = 0, HardwareControl = 1, SoftwareControl = 2 };

} // namespace

SerialPort::SerialPort() : SerialPort(QStringLiteral("COM1")) {}

SerialPort::SerialPort(const QString& portName) : m_portName(portName) {}

SerialPort::~SerialPort() = default;

bool SerialPort::open()
{
    if (isOpen())
        return false;

    const QString path = QStringLiteral("\\\\.\\%1").arg(m_portName);
    handle =
        createFile(reinterpret_cast<const char16_t*>(path.utf16()), kGenericRead | kGenericWrite, 0, kOpenExisting, 0);
    if (handle == kInvalidHandleValue)
        return false;

    dcb = Dcb{};
    dcb.DCBlength = sizeof(Dcb);
    if (!getCommState(handle, &dcb)) {
        close();
        return false;
    }

    // Raw binary transfer: no XON/XOFF unless the flow kind asks for it, no
    // replaced or dropped bytes, no stop on line errors.
    dcb.fBinary = 1;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fErrorChar = 0;
    dcb.fNull = 0;
    dcb.fAbortOnError = 0;
    dcb.BaudRate = static_cast<std::uint32_t>(m_baudRate);
    dcb.ByteSize = static_cast<std::uint8_t>(m_dataBits);
    applyParity();
    applyStopBits();
    applyFlowControl();
    // A device on the line may hold DSR as it likes: DTR handshaking would let it
    // stop our input, so it goes; a DTR level the driver holds stays.
    if (dcb.fDtrControl == kDtrControlHandshake)
        dcb.fDtrControl = kDtrControlDisable;

    if (!setCommState(handle, &dcb)) {
        close();
        return false;
    }

    // Reads return at once with what has arrived; when nothing has, they wait
    // for the first byte, at most the total constant (the interval and the
    // multiplier at their maximum ask for exactly this). Writes have no time-out.
    CommTimeouts timeouts{};
    timeouts.ReadIntervalTimeout = kMaxDword;
    timeouts.ReadTotalTimeoutMultiplier = kMaxDword;
    timeouts.ReadTotalTimeoutConstant = kReadWaitMs;
    if (!setCommTimeouts(handle, &timeouts)) {
        close();
        return false;
    }
    return true;
}

void SerialPort::close()
{
    if (!isOpen())
        return;
    closeHandle(handle);
    handle = kInvalidHandleValue;
}

bool SerialPort::isOpen() const
{
    return handle != kInvalidHandleValue;
}

int SerialPort::read(char* data, int maxLen)
{
    if (!isOpen() || maxLen <= 0)
        return 0;
    std::uint32_t got = 0;
    if (!readFile(handle, data, static_cast<std::uint32_t>(maxLen), &got))
        return 0;
    // A driver may not report more than it was asked for; never trust it to.
    return got > static_cast<std::uint32_t>(maxLen) ? maxLen : static_cast<int>(got);
}

bool SerialPort::write(const char* data, int len)
{
    if (!isOpen() || len < 0)
        return false;
    std::uint32_t written = 0;
    if (!writeFile(handle, data, static_cast<std::uint32_t>(len), &written))
        return false;
    return written == static_cast<std::uint32_t>(len);
}

bool SerialPort::clear()
{
    if (!isOpen())
        return false;
    return purgeComm(handle, kPurgeTxAbort | kPurgeRxAbort | kPurgeTxClear | kPurgeRxClear);
}

bool SerialPort::flush()
{
    if (!isOpen())
        return false;
    return flushFileBuffers(handle);
}

void SerialPort::setPortName(const QString& name)
{
    m_portName = name;
}

bool SerialPort::setBaudRate(int baudRate)
{
    m_baudRate = baudRate;
    if (!isOpen())
        return true;
    dcb.BaudRate = static_cast<std::uint32_t>(baudRate);
    return applySettings();
}

bool SerialPort::setDataBits(int dataBits)
{
    m_dataBits = dataBits;
    if (!isOpen())
        return true;
    dcb.ByteSize = static_cast<std::uint8_t>(dataBits);
    return applySettings();
}

bool SerialPort::setParity(int parity)
{
    m_parity = parity;
    if (!isOpen())
        return true;
    applyParity();
    return applySettings();
}

bool SerialPort::setStopBits(int stopBits)
{
    m_stopBits = stopBits;
    if (!isOpen())
        return true;
    applyStopBits();
    return applySettings();
}

bool SerialPort::setFlowControl(int flowControl)
{
    m_flowControl = flowControl;
    if (!isOpen())
        return true;
    applyFlowControl();
    return applySettings();
}

QString SerialPort::portName() const
{
    return m_portName;
}

int SerialPort::baudRate() const
{
    return m_baudRate;
}

int SerialPort::dataBits() const
{
    return m_dataBits;
}

int SerialPort::parity() const
{
    return m_parity;
}

int SerialPort::stopBits() const
{
    return m_stopBits;
}

int SerialPort::flowControl() const
{
    return m_flowControl;
}

QString SerialPort::readText(int waitMs)
{
    constexpr int kCapacity = 1024;
    // Once bytes come, a gap this long ends the text.
    constexpr int kGapMs = 25;
    char buffer[kCapacity];
    int held = 0;
    qint64 limit = waitMs;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < limit && held < kCapacity) {
        const int got = read(buffer + held, kCapacity - held);
        if (got > 0) {
            held += got;
            limit = kGapMs;
            timer.restart();
        }
    }
    int length = 0;
    while (length < held && buffer[length] != 0)
        ++length;
    return QString::fromUtf8(buffer, length);
}

bool SerialPort::writeText(const QString& text)
{
    clear();
    const QByteArray bytes = text.toUtf8();
    return write(bytes.constData(), bytes.size());
}

void SerialPort::applyParity()
{
    switch (m_parity) {
    case EvenParity:
        dcb.fParity = 1;
        dcb.Parity = kEvenParity;
        break;
    case OddParity:
        dcb.fParity = 1;
        dcb.Parity = kOddParity;
        break;
    case SpaceParity:
        dcb.fParity = 1;
        dcb.Parity = kSpaceParity;
        break;
    case MarkParity:
        dcb.fParity = 1;
        dcb.Parity = kMarkParity;
        break;
    default: // NoParity, and every value outside the table
        dcb.fParity = 0;
        dcb.Parity = kNoParity;
        break;
    }
}

void SerialPort::applyStopBits()
{
    switch (m_stopBits) {
    case TwoStop:
        dcb.StopBits = kTwoStopBits;
        break;
    case OneAndHalfStop:
        dcb.StopBits = kOne5StopBits;
        break;
    default: // OneStop, and every value outside the table
        dcb.StopBits = kOneStopBit;
        break;
    }
}

void SerialPort::applyFlowControl()
{
    // Start from no flow control at all, so that every kind but hardware
    // handshake leaves RTS off whatever the driver reported.
    dcb.fOutxCtsFlow = 0;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fRtsControl = kRtsControlDisable;
    switch (m_flowControl) {
    case HardwareControl:
        dcb.fOutxCtsFlow = 1;
        dcb.fRtsControl = kRtsControlHandshake;
        break;
    case SoftwareControl:
        dcb.fOutX = 1;
        dcb.fInX = 1;
        break;
    default: // NoFlowControl, and every value outside the table
        break;
    }
}

bool SerialPort::applySettings()
{
    if (!isOpen())
        return false;
    return setCommState(handle, &dcb);
}
