#ifndef TESTS_SCRIPTEDLINK_H
#define TESTS_SCRIPTEDLINK_H

#include "comm/connection.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

// A Connection for tests: it records what the engine does to it and answers
// every written request with a scripted reply, so that the engine and the
// framings can be driven byte by byte without a device.
//
// A reply is a list of steps. Each step comes delayMs after the previous one
// (the first after the write) and delivers one chunk of bytes, or makes one read
// return a failure (a negative count). An empty reply is silence. Replies are
// taken in order from a queue, one per successful write; when the queue is
// empty the responder (if set) is asked, else the device stays silent.
//
// Arrival follows the clock, as on a real line: a read returns what has arrived
// by then (up to the limit it is given), clear() drops only what has arrived,
// and chunks still on their way arrive later, even after the next write. Bytes
// beyond what a read asks for stay in the link.
//
// Instant mode (for fuzzing and for tests that need no real time): delays are
// ignored, everything of a reply has arrived at once, and each read returns at
// most the rest of one chunk, so the chunk boundaries still reach the engine.
//
// All operations lock an internal mutex, so a test may script the link from
// another thread while a worker drives it.
class ScriptedLink : public Connection
{
public:
    struct Step
    {
        int delayMs = 0;
        QByteArray bytes;
        int readResult = 0; // when negative: one read returns this instead of bytes
    };
    using Reply = QVector<Step>;

    // One recorded operation, at ms since the link was made.
    struct Event
    {
        qint64 ms;
        QString text;
    };

    explicit ScriptedLink(bool network = true);

    // Replies.
    static Reply reply(const QByteArray& bytes, int delayMs = 0);
    // bytes cut into chunks of chunkSize, the first after firstDelayMs, each
    // further one gapMs after the previous.
    static Reply chunked(const QByteArray& bytes, int chunkSize, int gapMs, int firstDelayMs = 0);
    static Reply silence();
    static Step failedRead(int delayMs = 0, int result = -1);

    void queueReply(const Reply& reply);
    void queueReply(const QByteArray& bytes) { queueReply(reply(bytes)); }
    // Asked for the reply to each written request once the queue is empty.
    void setResponder(std::function<Reply(const QByteArray& request)> responder);
    // Bytes that arrive delayMs from now, unasked.
    void inject(const QByteArray& bytes, int delayMs = 0);

    // Faults. n < 0: every one from now on; 0 ends the fault.
    void failOpens(int n);
    void failWrites(int n);

    void setInstant(bool instant);
    // The longest a read waits for input when none has arrived (default 1 ms;
    // SerialPort::kReadWaitMs waits as the serial port's read does; 0 returns
    // at once). Not used in instant mode.
    void setReadWait(int ms);

    // Adds a line of the test's own to the log (e.g. the engine's pauses).
    void note(const QString& text);

    // The log: "open", "open failed", "close", "clear", "write <hex>",
    // "write failed <hex>", "read <n>" for each read that returned bytes,
    // "read error <n>", "moveToThread". Reads that return 0 are only counted.
    QStringList log() const;
    QVector<Event> events() const;
    QList<QByteArray> writes() const;
    int count(const QString& text) const; // log lines equal to text
    int countPrefix(const QString& prefix) const;
    int readCalls() const;
    int lastReadLimit() const;
    int largestReadLimit() const;
    // Bytes that have arrived and are not yet read or cleared.
    int pendingBytes() const;
    void clearLog();

    // Connection
    bool open() override;
    void close() override;
    bool isOpen() override;
    bool flush() override;
    bool clear() override;
    bool write(const char* data, int len) override;
    int read(char* buf, int maxLen) override;
    void moveToThread(QThread* thread) override;

private:
    struct Pending
    {
        qint64 at; // ms since the link was made
        QByteArray bytes;
        int readResult;
    };

    qint64 nowMs() const;
    void record(const QString& text);
    void schedule(const Reply& reply, qint64 from);
    int takeArrived(char* buf, int maxLen, qint64 now);
    static bool consume(int& fault);

    mutable std::mutex m;
    std::condition_variable arrived;
    const std::chrono::steady_clock::time_point start;
    bool opened = false;
    bool instant = false;
    int readWait = 1;
    int openFaults = 0;
    int writeFaults = 0;
    std::deque<Reply> replies;
    std::function<Reply(const QByteArray&)> responder;
    std::deque<Pending> pending;
    QVector<Event> eventLog;
    QList<QByteArray> written;
    int reads = 0;
    int lastLimit = 0;
    int largestLimit = 0;
};

// While it lives, the engine's pauses (SerialProtocol::sleep) are noted in the
// link's log as "sleep <ms>", in order with the link's own events, and are
// skipped, or also waited when realSleep is set. One recorder at a time.
class PauseRecorder
{
public:
    explicit PauseRecorder(ScriptedLink* link, bool realSleep = false);
    ~PauseRecorder();

    PauseRecorder(const PauseRecorder&) = delete;
    PauseRecorder& operator=(const PauseRecorder&) = delete;
};

#endif // TESTS_SCRIPTEDLINK_H
