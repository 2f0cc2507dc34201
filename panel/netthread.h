#ifndef PANEL_NETTHREAD_H
#define PANEL_NETTHREAD_H

#include "comm/serialprotocol.h"

#include <QHash>
#include <QString>
#include <QThread>
#include <QTime>

#include <condition_variable>
#include <cstdint>
#include <mutex>

class Error;
class Modbus;
class SerialPortConnection;
class TcpIpConnection;
class UdpIpConnection;

// The worker that talks to the device while a connection is wanted. Its thread
// body builds the link and the Modbus protocol object for the chosen connection
// type and repeats poll steps until stop() is called: five block reads (or one
// text read) fill one of two display buffers, a finished frame is announced with
// redrawscreen, a pending key is written to the key register, and on the
// "Ruvex 3" the lamp register is read. A failed request becomes one ErrMsg; no
// failure stops the polling.
//
// The object belongs to the GUI thread, so its slots run there; only run(),
// pollStep() and checkResult() run on the worker thread. What the two threads
// share is guarded:
//  - the stop flag is QThread's own interruption request: every start of the
//    thread clears it, whichever way the thread is started, and stop() raises
//    it only while a run is under way, so a stop that follows a start at once
//    is never undone;
//  - the settings and the key word with its pending flag live under sharedLock;
//    the worker copies what it needs at every step;
//  - the worker writes the screen buffers and the lamp bytes only while holding
//    frameBufferLock() (panel/framelock.h), copying each block from a scratch
//    area of its own, and the panel copies an announced frame under the same lock.
//
// A stop ends a run within a short while whatever the device does and whatever
// comes on the line: the worker's sleeps end on the stop flag at once, and the
// engine's waits inside a request (its abort check) after the link read under
// way (up to 10 ms on the serial line and on TCP, 100 ms on UDP) or a pause's
// 10 ms step; a request cut short is not reported. Its reply may still come
// down a serial line: the next run on that port waits it out before its first
// request, as a run does after any failed exchange, whatever ran on other
// ports, over TCP or over UDP in between. The worker keeps each serial port's
// line state from the end of a run on it until the line has fallen quiet; a
// run on another port, or on a port whose line has fallen quiet, starts
// clean and is never held back. A call inside a link runs its course first: a
// TCP connect under way (at most IpConnection::kConnectWait, 1 s), a TCP write
// that the network will not take (at most TcpIpConnection::kWriteWait, 30 s),
// and a serial write, which has no time-out and waits for as long as the
// port's driver takes nothing. With no flow control the port sends at its
// baud rate whatever the device does, and a request is far smaller than the
// driver's buffer, so in practice a serial write returns at once; only a
// driver that has stopped sending (a wedged USB adapter) holds it, and the
// stop with it.
class NetThread : public QThread
{
    Q_OBJECT

public:
    NetThread();
    // Meant for after the thread has finished; a run still going is stopped and
    // waited for first.
    ~NetThread() override;

    // Register map of the devices (holding registers, two bytes each, copied in
    // wire order).
    static constexpr uint16_t kScreenAddress = 0xE800; // 512 registers: 128x64 bitmap
    static constexpr uint16_t kTextAddress = 0x1506;   // 16 registers: two 16-character lines
    static constexpr uint16_t kTextCount = 16;
    static constexpr uint16_t kKeyAddress = 0xEF60; // write: key word; read: lamp states in the high byte
    static constexpr int kScreenBytes = 1024;
    // The bitmap goes in five requests of at most 104 registers: 4 x 104 + 96 = 512.
    static constexpr int kBlockCount = 5;
    static constexpr uint16_t kBlockRegisters[kBlockCount] = {104, 104, 104, 104, 96};

    // The shortest response time-out on the serial line: 2640000 / baud ms
    // (550 ms at 4800 baud, 275 at 9600, 22 at 115200). Only for baud > 0.
    static int minimumSerialTimeout(int baud) { return 2640000 / baud; }

    // What the worker reports, once per run start, when a serial run is asked
    // for with a baud rate of 0 or less; such a run does not poll.
    static QString invalidBaudRateMessage();

signals:
    // A frame is complete: scr_data points at the buffer just filled (1024 bytes,
    // or the 32 text bytes at its start for "KRAVO-KX2"); ledstate at the two lamp
    // bytes (the lamp register's high byte first), or null for "KRAVO-KX2".
    // The buffers belong to the worker: read them only under frameBufferLock().
    void redrawscreen(uint8_t* scr_data, uint8_t* ledstate);
    // true when a run starts, false when its loop has ended.
    void working(bool done);
    // The message text of an error that a request returned.
    void ErrMsg(QString Msg);

public slots:
    // Forms the key word for key and marks it pending; a later call before the
    // next key step replaces it. A key pressed while no run is active (none
    // under way, or the one under way asked to stop) is dropped, unless a start
    // is waiting for the previous run to end: the key then goes to the new run.
    void presskey(uint16_t key);
    // Stores the settings. The link settings take effect at the next run start;
    // td, addr and timeout are read again at every poll step.
    void DeviceSetting(int td, int bd, int timeout, uint8_t addr, int TypeConn, QString strIP, QString pname, int port);
    // The run ends soon after, whatever it is waiting for; cancels a start
    // still waiting for the previous run to end.
    void stop();
    // Starts a run. When the previous run is still ending, the new one starts as
    // soon as that one has finished, with the settings delivered by then.
    // Hides QThread::start; a start through QThread's own (a QThread pointer)
    // behaves the same, except that it is ignored while a run is ending.
    void start(QThread::Priority priority = QThread::InheritPriority);

protected:
    void run() override;

    // One step of the poll cycle, chosen by step; period is the shortest time
    // between two cycle starts.
    void pollStep(int timeout, int period);
    // true for no error; otherwise reports the error's text through ErrMsg,
    // deletes the error and gives false.
    bool checkResult(Error* e);

private:
    // What a poll step needs of the settings, copied under sharedLock.
    struct StepSettings
    {
        int deviceType;
        uint8_t address;
        int timeout;
    };
    StepSettings stepSettings();
    void startPendingRun();
    // Whether the run under way has been asked to stop.
    bool stopping() const { return isInterruptionRequested(); }
    // Sleeps ms milliseconds, or less when a stop comes meanwhile.
    void sleepUnlessStopped(int ms);
    void waitForStop();
    // The last thing a run does to the shared state.
    void endRun();
    // Drops the serial lines that have fallen quiet, at the end of every
    // serial run: such a line is as good as one never driven (an entry that
    // falls quiet before the next run's start makes its wait end at once).
    void forgetQuietLines();
    // Reads count registers from first into the scratch area and, on success,
    // copies them to byte offset of the buffer being filled.
    bool readBlock(const StepSettings& s, uint16_t first, uint16_t count, int offset);
    void keyStep(const StepSettings& s);
    void announceFrame(bool withLamps);

    bool keyPending = false; // under sharedLock
    int step = 0;
    int bufferIndex = 0;
    // Settings, under sharedLock.
    int deviceType = 0;
    int baudRate = 0;
    int timeout = 300;
    QTime cycleTimer;
    uint16_t keyWord = 0; // under sharedLock
    uint8_t ledWord[2] = {0, 0};
    uint8_t address = 1;
    uint8_t screen[2][kScreenBytes] = {};
    int connectionType = 0;
    QString portName;
    QString lastError;
    QString ipAddress;
    int ipPort = 0;
    SerialPortConnection* serialLink = nullptr;
    TcpIpConnection* tcpLink = nullptr;
    UdpIpConnection* udpLink = nullptr;
    Modbus* protocol = nullptr;
    // Worker thread only (runs follow each other, see runEndLock): what the
    // engine knew of each serial port's line at the end of the last run on
    // it, by port name, so that the next run on that port waits out a reply
    // still on its way, whatever ran on other ports or links in between. A
    // line that has fallen quiet goes at the next serial run's end
    // (forgetQuietLines).
    QHash<QString, SerialProtocol::LineState> serialLines;

    std::mutex sharedLock;
    // Where a request puts its registers before they are copied into a screen
    // buffer or the lamp bytes under frameBufferLock().
    uint8_t scratch[2 * 104] = {};
    // GUI thread only: a start came while the previous run was still ending,
    // with its priority; and a key pressed since, for that run.
    bool restartPending = false;
    QThread::Priority restartPriority = QThread::InheritPriority;
    bool restartKeyPending = false;
    uint16_t restartKeyWord = 0;
    // Wakes the worker's sleeps when a stop comes.
    std::mutex stopWaitLock;
    std::condition_variable stopSignal;
    // Taken at the very end of every run (in the emission of finished), at the
    // start of the next run and by the destructor.
    std::mutex runEndLock;
};

// Milliseconds from the time of day start to the time of day now; when now is
// earlier (midnight has passed) a day is added.
int cycleElapsedMs(const QTime& start, const QTime& now);

#endif // PANEL_NETTHREAD_H
