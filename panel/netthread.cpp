#include "panel/netthread.h"

#include "comm/error.h"
#include "comm/ipconnection.h"
#include "comm/modbus.h"
#include "comm/modbusrtu.h"
#include "comm/modbustcp.h"
#include "comm/serialportconnection.h"
#include "comm/serialsettings.h"
#include "panel/framelock.h"
#include "panel/keyword.h"

#include <QMetaType>

#include <cstring>

namespace {

// Every read: two attempts, and the worker takes the protocol's mutex first.
constexpr int kAttempts = 2;
constexpr bool kPriority = true;
// A key write makes one attempt. A device may act on a write whose reply is
// lost, late, spoilt or an exception; a second attempt would press the key
// again (a doubled ENT can raise and acknowledge an alarm at once). Such a
// failure is reported, and the user, who sees that nothing happened, clicks
// again. Only a write that the device cannot have acted on goes out once more
// (neverSent below).
constexpr int kKeyAttempts = 1;

// Whether a request failed before the device could act on it: the link would
// not open, or would not take the request whole. A device or gateway that
// closes its connection after each transaction, or after an idle time, leaves
// the link looking open until the next write finds it closed.
//
// A write the link would not take whole may still have sent its first bytes.
// On TCP the link did not hand the request whole to the network within its
// wait: a connection that is gone takes nothing more, and a stalled one (30 s
// without taking a byte) may hold its first bytes. Closing the link drops
// what it held of the request (the resend below closes it first), so the
// device gets at most the start of a frame whose header promises bytes that
// never come, and a frame cut short by the end of its connection is never
// acted on. A UDP datagram goes whole or not at all. On the serial line the
// bytes sent are a frame cut short, which lacks at least the last byte of its
// checksum: the device cannot take it for a request, and drops it once the
// line has been silent for a few characters (the failed write pauses 100 ms
// before it returns) or as a frame with a bad checksum. Either way nothing was
// pressed, and the key can go again.
bool neverSent(const Error* e)
{
    return e && e->type() == Error::TypeConnection &&
           (e->code == ConnectionError::CouldNotOpen || e->code == ConnectionError::PortError);
}

// The pause after every poll step, idle ones included, so that requests are
// never sent back to back.
constexpr int kStepSleepMs = 30;
// The shortest time between two cycle starts.
constexpr int kCyclePeriodMs = 500;
constexpr int kDayMs = 24 * 60 * 60 * 1000;

} // namespace

int cycleElapsedMs(const QTime& start, const QTime& now)
{
    int elapsed = now.msecsSinceStartOfDay() - start.msecsSinceStartOfDay();
    if (elapsed < 0)
        elapsed += kDayMs;
    return elapsed;
}

QString NetThread::invalidBaudRateMessage()
{
    return QStringLiteral("Invalid baud rate");
}

NetThread::NetThread() : QThread(nullptr)
{
    // The frame pointers and key codes cross threads in queued calls.
    qRegisterMetaType<uint8_t*>("uint8_t*");
    qRegisterMetaType<uint16_t>("uint16_t");
    qRegisterMetaType<uint8_t>("uint8_t");
    // A start that came while the previous run was ending is carried out here, in
    // the GUI thread, once the thread has finished.
    connect(this, &QThread::finished, this, &NetThread::startPendingRun);
    // The thread's last touch of this object is Qt's emission of finished() (the
    // queued connection above reads the meta-object there). This slot, connected
    // last, runs last in that emission; the destructor takes the same lock, so
    // everything the thread did happens before it, visibly to ThreadSanitizer
    // too (QThread::wait synchronises inside Qt, out of its sight).
    connect(
        this, &QThread::finished, this, [this] { std::lock_guard<std::mutex> ended(runEndLock); },
        Qt::DirectConnection);
}

NetThread::~NetThread()
{
    // Normally the thread has finished already and these return at once; wait()
    // also covers a thread still inside Qt's own finishing after run().
    stop();
    wait();
    std::lock_guard<std::mutex> ended(runEndLock);
}

void NetThread::presskey(uint16_t key)
{
    // A key belongs to a run under way, or to the one a start is waiting to
    // begin. Pressed at any other time (disconnected, or the run under way
    // asked to stop and nothing to follow) it has nowhere to go.
    if (restartPending) {
        restartKeyWord = makeKeyWord(key);
        restartKeyPending = true;
        return;
    }
    if (!isRunning() || stopping())
        return;
    std::lock_guard<std::mutex> lock(sharedLock);
    keyWord = makeKeyWord(key);
    keyPending = true;
}

void NetThread::DeviceSetting(int td, int bd, int timeout, uint8_t addr, int TypeConn, QString strIP, QString pname,
                              int port)
{
    std::lock_guard<std::mutex> lock(sharedLock);
    deviceType = td;
    address = addr;
    baudRate = bd;
    portName = pname;
    ipAddress = strIP;
    this->timeout = timeout;
    connectionType = TypeConn;
    ipPort = port;
}

void NetThread::stop()
{
    restartPending = false;
    restartKeyPending = false;
    // Raised only while a run is under way (QThread ignores it otherwise), so
    // it can never stop a run that starts later.
    requestInterruption();
    // Under the lock, so that a sleep that has just looked at the flag is
    // already waiting when the signal comes.
    std::lock_guard<std::mutex> lock(stopWaitLock);
    stopSignal.notify_all();
}

void NetThread::start(QThread::Priority priority)
{
    // QThread::start does nothing while the thread runs, so a start that comes
    // while the previous run is still ending would be lost: keep it for
    // startPendingRun instead.
    if (isRunning()) {
        restartPending = true;
        restartPriority = priority;
        return;
    }
    QThread::start(priority);
}

void NetThread::startPendingRun()
{
    // A newer run may have started meanwhile (this call was queued by the end of
    // an older one); the pending start then waits for that run's end.
    if (!restartPending || isRunning())
        return;
    restartPending = false;
    if (restartKeyPending) {
        // Pressed after the start was asked for: it goes to this run.
        std::lock_guard<std::mutex> lock(sharedLock);
        keyWord = restartKeyWord;
        keyPending = true;
    }
    restartKeyPending = false;
    QThread::start(restartPriority);
}

NetThread::StepSettings NetThread::stepSettings()
{
    std::lock_guard<std::mutex> lock(sharedLock);
    return StepSettings{deviceType, address, timeout};
}

void NetThread::sleepUnlessStopped(int ms)
{
    std::unique_lock<std::mutex> lock(stopWaitLock);
    stopSignal.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping(); });
}

void NetThread::waitForStop()
{
    while (!stopping())
        sleepUnlessStopped(1000);
}

void NetThread::run()
{
    // The previous run released this lock at its very end; taking it here orders
    // that run's writes before this one's for ThreadSanitizer as well.
    {
        std::lock_guard<std::mutex> previous(runEndLock);
    }

    // The stop flag was cleared by the start; a key pressed before it was
    // dropped (keys are taken only while a run is wanted, and the last run
    // cleared its own at its end).
    step = 0;
    bufferIndex = 0;
    emit working(true);

    int type;
    int baud;
    QString port;
    QString host;
    int hostPort;
    {
        std::lock_guard<std::mutex> lock(sharedLock);
        type = connectionType;
        baud = baudRate;
        port = portName;
        host = ipAddress;
        hostPort = ipPort;
        // The serial time-out must cover a whole reply at this baud rate; the raised
        // value stays until the next settings arrive.
        if (type == 0 && baud > 0 && timeout < minimumSerialTimeout(baud))
            timeout = minimumSerialTimeout(baud);
    }

    if (type == 0 && baud <= 0) {
        // No usable line speed (none selected): there is nothing to poll with.
        // Say so once and stay until stopped, like any other run.
        lastError = invalidBaudRateMessage();
        emit ErrMsg(lastError);
        waitForStop();
        emit working(false);
        endRun();
        return;
    }

    if (type == 0) {
        serialLink = new SerialPortConnection(port);
        const SerialSettings settings{baud, 0, 1, 8}; // no parity, one stop bit
        serialLink->configure(&settings);
        protocol = new ModbusRtu(serialLink);
        // The same wire as the last run on this port: a reply to a request
        // that run's stop cut short, or to an exchange that failed before it,
        // may still be on its way, and must not be taken for this run's first.
        // A port not driven lately starts clean.
        const auto known = serialLines.constFind(port);
        if (known != serialLines.constEnd())
            protocol->setLineState(*known);
    } else if (type == 1) {
        tcpLink = new TcpIpConnection(host, hostPort);
        protocol = new ModbusTcp(tcpLink);
    } else {
        udpLink = new UdpIpConnection(host, hostPort);
        protocol = new ModbusTcp(udpLink);
    }
    // A stop ends the waits inside a request too.
    protocol->setAbortCheck([this] { return stopping(); });

    cycleTimer = QTime::currentTime();
    do {
        int stepTimeout;
        {
            std::lock_guard<std::mutex> lock(sharedLock);
            stepTimeout = timeout;
        }
        pollStep(stepTimeout, kCyclePeriodMs);
        sleepUnlessStopped(kStepSleepMs);
    } while (!stopping());

    emit working(false);

    protocol->close();
    if (serialLink) {
        serialLines.insert(port, protocol->lineState());
        forgetQuietLines();
    }
    delete protocol;
    protocol = nullptr;
    delete serialLink;
    serialLink = nullptr;
    delete tcpLink;
    tcpLink = nullptr;
    delete udpLink;
    udpLink = nullptr;
    endRun();
}

void NetThread::forgetQuietLines()
{
    const qint64 now = SerialProtocol::clockMs();
    for (auto it = serialLines.begin(); it != serialLines.end();) {
        if (it->quietAt(now))
            it = serialLines.erase(it);
        else
            ++it;
    }
}

void NetThread::endRun()
{
    // A key still pending belongs to this run; the next one starts without it.
    std::lock_guard<std::mutex> lock(sharedLock);
    keyPending = false;
}

void NetThread::pollStep(int timeout, int period)
{
    StepSettings s = stepSettings();
    s.timeout = timeout;

    switch (step) {
    case 1: {
        const int wait = period - cycleElapsedMs(cycleTimer, QTime::currentTime());
        if (wait > 0)
            sleepUnlessStopped(wait);
        if (stopping())
            return; // the run ends: no new cycle
        cycleTimer = QTime::currentTime();
        if (s.deviceType == 1) {
            if (readBlock(s, kTextAddress, kTextCount, 0))
                announceFrame(false);
            bufferIndex = 1 - bufferIndex;
            step = 6;
        } else {
            readBlock(s, kScreenAddress, kBlockRegisters[0], 0);
            step = 2;
        }
        break;
    }
    case 2:
    case 3:
    case 4:
    case 5: {
        // Block b starts at register 0xE800 + 104 b and at byte 208 b.
        const int block = step - 1;
        const uint16_t first = uint16_t(kScreenAddress + block * kBlockRegisters[0]);
        const bool ok = readBlock(s, first, kBlockRegisters[block], block * kBlockRegisters[0] * 2);
        if (step == 5) {
            if (ok)
                announceFrame(true);
            bufferIndex = 1 - bufferIndex;
            step = 6;
        } else {
            ++step;
        }
        break;
    }
    case 6:
        keyStep(s);
        step = 7;
        break;
    default: // 0, 7 and anything else: idle
        step = 1;
        break;
    }
}

bool NetThread::readBlock(const StepSettings& s, uint16_t first, uint16_t count, int offset)
{
    if (!checkResult(protocol->readHoldingRegisters(s.address, first, count, scratch, s.timeout, kAttempts, kPriority)))
        return false;
    std::lock_guard<std::mutex> lock(frameBufferLock());
    std::memcpy(screen[bufferIndex] + offset, scratch, 2 * count);
    return true;
}

void NetThread::keyStep(const StepSettings& s)
{
    // Take the key and clear its flag in one go, before the write: a key pressed
    // while the write is under way stays pending for the next key step.
    bool pending;
    uint16_t word;
    {
        std::lock_guard<std::mutex> lock(sharedLock);
        pending = keyPending;
        word = keyWord;
        keyPending = false;
    }
    if (pending) {
        // Low byte first: the register receives key code * 256 + check byte.
        const uint8_t data[2] = {uint8_t(word & 0xFF), uint8_t(word >> 8)};
        Error* e =
            protocol->writeMultipleRegisters(s.address, kKeyAddress, 1, data, s.timeout, kKeyAttempts, kPriority);
        if (neverSent(e) && !stopping()) {
            // The device cannot have acted on it, so nothing can be pressed
            // twice: send the key once more, on a link opened afresh (closed
            // here also when this very write had opened it). Any failure on the
            // reply side is final.
            delete e;
            protocol->close();
            e = protocol->writeMultipleRegisters(s.address, kKeyAddress, 1, data, s.timeout, kKeyAttempts, kPriority);
        }
        checkResult(e);
    } else if (s.deviceType == 0) {
        if (checkResult(
                protocol->readHoldingRegisters(s.address, kKeyAddress, 1, scratch, s.timeout, kAttempts, kPriority))) {
            std::lock_guard<std::mutex> lock(frameBufferLock());
            std::memcpy(ledWord, scratch, sizeof ledWord);
        }
    }
}

void NetThread::announceFrame(bool withLamps)
{
    emit redrawscreen(screen[bufferIndex], withLamps ? ledWord : nullptr);
}

bool NetThread::checkResult(Error* e)
{
    if (!e)
        return true;
    lastError = e->message;
    delete e;
    // A request that a stop cut short did not fail: nobody is connected to
    // hear about it any more.
    if (!stopping())
        emit ErrMsg(lastError);
    return false;
}
