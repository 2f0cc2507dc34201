#include "tools/devsim/rtuport.h"

#include "comm/crc.h"
#include "tools/devsim/modbusslave.h"
#include "tools/devsim/pacedwriter.h"

#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

QString systemError(const QString& what)
{
    return QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(errno)));
}

// The termios speed constant for a rate; B0 for one the system does not have.
speed_t speedFor(int baud)
{
    switch (baud) {
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
    case 460800:
        return B460800;
    case 921600:
        return B921600;
    default:
        return B0;
    }
}

// Raw 8N1 without flow control; reads return at once with what is there.
bool makeRaw(int fd, speed_t speed)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return false;
    cfmakeraw(&t);
    t.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS | CSIZE);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (speed != B0 && (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0))
        return false;
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

} // namespace

RtuPort::RtuPort(ModbusSlave* slave, int unit, int noiseEveryMs, uint8_t noiseByte, QObject* parent)
    : QObject(parent), slave(slave), unit(unit), noiseByte(char(noiseByte)), writer(new PacedWriter(this))
{
    silenceTimer.setSingleShot(true);
    silenceTimer.setTimerType(Qt::PreciseTimer);
    connect(&silenceTimer, &QTimer::timeout, this, &RtuPort::lineSilent);
    retryTimer.setSingleShot(true);
    connect(&retryTimer, &QTimer::timeout, this, [this] {
        if (readNotifier)
            readNotifier->setEnabled(true);
    });
    noiseTimer.setTimerType(Qt::PreciseTimer);
    noiseTimer.setInterval(noiseEveryMs);
    connect(&noiseTimer, &QTimer::timeout, this, &RtuPort::writeNoise);
}

RtuPort::~RtuPort()
{
    delete readNotifier;
    delete writeNotifier;
    if (fd >= 0)
        ::close(fd);
    if (ptySlaveFd >= 0)
        ::close(ptySlaveFd);
}

bool RtuPort::openPty(int baud, QString* error)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) {
        *error = systemError(QStringLiteral("cannot create a pseudo-terminal"));
        return false;
    }
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        *error = systemError(QStringLiteral("cannot set up the pseudo-terminal"));
        ::close(master);
        return false;
    }
    // Holding the other end open ourselves keeps the line up while no master
    // has it open (reads would fail with EIO otherwise), and lets us make it raw
    // before the first master comes: no echo, no line editing, no CR/LF mapping.
    ptySlaveFd = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (ptySlaveFd < 0 || !makeRaw(ptySlaveFd, speedFor(baud))) {
        *error = systemError(QStringLiteral("cannot open %1").arg(QString::fromLocal8Bit(name)));
        ::close(master);
        return false;
    }
    devicePath = QString::fromLocal8Bit(name);
    return attach(master, baud, error);
}

bool RtuPort::openSerial(const QString& path, int baud, QString* error)
{
    const speed_t speed = speedFor(baud);
    if (speed == B0) {
        *error = QStringLiteral("baud rate %1 is not one the serial line offers").arg(baud);
        return false;
    }
    const int device = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (device < 0) {
        *error = systemError(QStringLiteral("cannot open %1").arg(path));
        return false;
    }
    if (!makeRaw(device, speed)) {
        *error = systemError(QStringLiteral("cannot set up %1").arg(path));
        ::close(device);
        return false;
    }
    tcflush(device, TCIOFLUSH);
    devicePath = path;
    return attach(device, baud, error);
}

bool RtuPort::attach(int device, int baud, QString* error)
{
    const int flags = fcntl(device, F_GETFL);
    if (flags < 0 || fcntl(device, F_SETFL, flags | O_NONBLOCK) != 0) {
        *error = systemError(QStringLiteral("cannot use %1").arg(devicePath));
        ::close(device);
        return false;
    }
    fd = device;
    // 3.5 characters of 11 bits: 38500 / baud ms, rounded up.
    silenceTimer.setInterval(std::max(5, (38500 + baud - 1) / baud));
    readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(readNotifier, &QSocketNotifier::activated, this, &RtuPort::readLine);
    writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    writeNotifier->setEnabled(false);
    connect(writeNotifier, &QSocketNotifier::activated, this, &RtuPort::writePending);
    return true;
}

// Reads what the line holds into the framer and serves the frames found.
// Returns whether anything came. notified: the line was reported readable.
bool RtuPort::readPending(bool notified)
{
    bool any = false;
    char chunk[512];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            any = true;
            for (const QByteArray& frame : framer.feed(QByteArray(chunk, int(n))))
                serveFrame(frame);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A terminal in raw mode with no minimum count answers 0 when it holds
        // nothing more, a pseudo-terminal's device end EAGAIN: either way the
        // burst is over. Only a line that was reported readable and then gave
        // nothing at all, or an error (a serial adapter unplugged, the other end
        // of a pseudo-terminal gone), is at its end: rest a while instead of
        // spinning on a line that keeps reporting it.
        const bool empty = n == 0 || errno == EAGAIN || errno == EWOULDBLOCK;
        if (!empty || (notified && !any)) {
            readNotifier->setEnabled(false);
            retryTimer.start(200);
        }
        return any;
    }
}

void RtuPort::readLine()
{
    if (readPending(true))
        silenceTimer.start();
}

void RtuPort::lineSilent()
{
    // The timer may have been late on a busy machine: bytes that are already
    // waiting belong to the frame under way, not after a silence.
    if (readPending(false)) {
        silenceTimer.start();
        return;
    }
    for (const QByteArray& frame : framer.silence())
        serveFrame(frame);
}

void RtuPort::serveFrame(const QByteArray& frame)
{
    // The noise starts with the first frame, ahead of its reply.
    if (noiseTimer.interval() > 0 && !noiseTimer.isActive()) {
        writeNoise();
        noiseTimer.start();
    }
    const int address = uint8_t(frame[0]);
    const QByteArray pdu = frame.mid(1, frame.size() - 3);
    if (address == 0) {
        slave->handle(pdu);
        return;
    }
    if (address != unit)
        return;
    const SlaveReply reply = slave->serve(pdu);
    if (reply.pdu.isEmpty())
        return;
    QByteArray adu = char(unit) + reply.pdu;
    uint16_t crc = crc16(reinterpret_cast<const uint8_t*>(adu.constData()), unsigned(adu.size()), 0xFFFF);
    if (reply.plan.badCrc)
        crc = uint16_t(~crc);
    // The CRC goes low byte first.
    adu.append(char(crc & 0xFF));
    adu.append(char(crc >> 8));
    adu.append(QByteArray(reply.plan.trailing, char(FaultSchedule::kTrailingByte)));
    writer->post(adu, reply.plan.delayMs, reply.plan.chunkBytes, reply.plan.chunkGapMs,
                 [this](const QByteArray& piece) { writeBytes(piece); });
}

void RtuPort::writeBytes(const QByteArray& bytes)
{
    outgoing.append(bytes);
    writePending();
}

void RtuPort::writeNoise()
{
    // A line that takes nothing (a pseudo-terminal that no master reads) gets
    // no more noise until it does: the stray bytes are not to pile up without end.
    if (outgoing.isEmpty())
        writeBytes(QByteArray(1, noiseByte));
}

void RtuPort::writePending()
{
    while (!outgoing.isEmpty()) {
        const ssize_t n = ::write(fd, outgoing.constData(), size_t(outgoing.size()));
        if (n > 0) {
            outgoing.remove(0, int(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            writeNotifier->setEnabled(true);
            return;
        }
        // The line is gone: what was to be sent is lost, as on a real wire.
        outgoing.clear();
        break;
    }
    writeNotifier->setEnabled(false);
}
