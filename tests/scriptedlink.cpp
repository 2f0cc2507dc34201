/*
 * Simulates a connection for tests by turning written requests into timed arrivals on a
 * millisecond clock counted from construction, and serving reads from those arrivals. write takes
 * the next queued Reply or asks the responder, schedule files its steps into pending in arrival
 * order, and read with takeArrived hands out whatever has arrived by now, waiting on the condition
 * variable at most readWait. Every public method holds the one mutex m, while record, schedule and
 * takeArrived expect the caller to hold it already. PauseRecorder reroutes SerialProtocol's sleep
 * hook into the link's log through two file-scope atomics.
 */
#include "tests/scriptedlink.h"

#include "comm/serialprotocol.h"

#include <algorithm>
#include <atomic>
#include <thread>

ScriptedLink::ScriptedLink(bool network) : start(std::chrono::steady_clock::now())
{
    isNetwork = network ? 1 : 0;
}

ScriptedLink::Reply ScriptedLink::reply(const QByteArray& bytes, int delayMs)
{
    Step step;
    step.delayMs = delayMs;
    step.bytes = bytes;
    return Reply{step};
}

// The delays chain, because schedule adds each step's delay to the previous arrival time. For
// example, 10 bytes with chunkSize 4 give steps of 4, 4 and 2 bytes at firstDelayMs, then +gapMs,
// then +gapMs again. Empty bytes give an empty reply, which is silence.
ScriptedLink::Reply ScriptedLink::chunked(const QByteArray& bytes, int chunkSize, int gapMs, int firstDelayMs)
{
    Reply r;
    // A zero or negative size would keep i from advancing, so it is raised to 1.
    chunkSize = std::max(1, chunkSize);
    for (int i = 0; i < bytes.size(); i += chunkSize) {
        Step step;
        step.delayMs = i == 0 ? firstDelayMs : gapMs;
        step.bytes = bytes.mid(i, chunkSize);
        r.append(step);
    }
    return r;
}

ScriptedLink::Reply ScriptedLink::silence()
{
    return Reply();
}

ScriptedLink::Step ScriptedLink::failedRead(int delayMs, int result)
{
    Step step;
    step.delayMs = delayMs;
    // A non-negative result would not count as a failure in takeArrived, so it becomes -1. The
    // step carries no bytes.
    step.readResult = result < 0 ? result : -1;
    return step;
}

void ScriptedLink::queueReply(const Reply& reply)
{
    std::lock_guard<std::mutex> lock(m);
    replies.push_back(reply);
}

void ScriptedLink::setResponder(std::function<Reply(const QByteArray&)> r)
{
    std::lock_guard<std::mutex> lock(m);
    responder = std::move(r);
}

// Scheduled from now, independent of any write. The notify wakes a read that is already waiting.
void ScriptedLink::inject(const QByteArray& bytes, int delayMs)
{
    std::lock_guard<std::mutex> lock(m);
    schedule(reply(bytes, delayMs), nowMs());
    arrived.notify_all();
}

void ScriptedLink::failOpens(int n)
{
    std::lock_guard<std::mutex> lock(m);
    openFaults = n;
}

void ScriptedLink::failWrites(int n)
{
    std::lock_guard<std::mutex> lock(m);
    writeFaults = n;
}

void ScriptedLink::setInstant(bool on)
{
    std::lock_guard<std::mutex> lock(m);
    instant = on;
}

void ScriptedLink::setReadWait(int ms)
{
    std::lock_guard<std::mutex> lock(m);
    // A negative wait is stored as 0, so reads never block.
    readWait = std::max(0, ms);
}

void ScriptedLink::note(const QString& text)
{
    std::lock_guard<std::mutex> lock(m);
    record(text);
}

QStringList ScriptedLink::log() const
{
    std::lock_guard<std::mutex> lock(m);
    QStringList lines;
    for (const Event& e : eventLog)
        lines << e.text;
    return lines;
}

QVector<ScriptedLink::Event> ScriptedLink::events() const
{
    std::lock_guard<std::mutex> lock(m);
    return eventLog;
}

QList<QByteArray> ScriptedLink::writes() const
{
    std::lock_guard<std::mutex> lock(m);
    return written;
}

int ScriptedLink::count(const QString& text) const
{
    std::lock_guard<std::mutex> lock(m);
    return int(std::count_if(eventLog.begin(), eventLog.end(), [&](const Event& e) { return e.text == text; }));
}

int ScriptedLink::countPrefix(const QString& prefix) const
{
    std::lock_guard<std::mutex> lock(m);
    return int(
        std::count_if(eventLog.begin(), eventLog.end(), [&](const Event& e) { return e.text.startsWith(prefix); }));
}

int ScriptedLink::readCalls() const
{
    std::lock_guard<std::mutex> lock(m);
    return reads;
}

int ScriptedLink::lastReadLimit() const
{
    std::lock_guard<std::mutex> lock(m);
    return lastLimit;
}

int ScriptedLink::largestReadLimit() const
{
    std::lock_guard<std::mutex> lock(m);
    return largestLimit;
}

int ScriptedLink::pendingBytes() const
{
    std::lock_guard<std::mutex> lock(m);
    const qint64 now = nowMs();
    int n = 0;
    for (const Pending& p : pending) {
        // Only entries whose time has come are counted, or every entry in instant mode. Failure
        // steps carry no bytes and add 0.
        if (instant || p.at <= now)
            n += p.bytes.size();
    }
    return n;
}

// Only the statistics are reset. Pending arrivals, queued replies, the responder and the fault
// counts stay as they are.
void ScriptedLink::clearLog()
{
    std::lock_guard<std::mutex> lock(m);
    eventLog.clear();
    written.clear();
    reads = 0;
    lastLimit = 0;
    largestLimit = 0;
}

bool ScriptedLink::open()
{
    std::lock_guard<std::mutex> lock(m);
    // On a failed open, opened keeps its previous value.
    if (consume(openFaults)) {
        record("open failed");
        return false;
    }
    opened = true;
    record("open");
    return true;
}

void ScriptedLink::close()
{
    std::lock_guard<std::mutex> lock(m);
    opened = false;
    // What the line delivered and nobody read is gone with the port.
    pending.clear();
    record("close");
}

bool ScriptedLink::isOpen()
{
    std::lock_guard<std::mutex> lock(m);
    return opened;
}

bool ScriptedLink::flush()
{
    std::lock_guard<std::mutex> lock(m);
    record("flush");
    return true;
}

// Chunks still on their way survive, so a reply cut short by clear() can go on arriving
// afterwards.
bool ScriptedLink::clear()
{
    std::lock_guard<std::mutex> lock(m);
    const qint64 now = nowMs();
    pending.erase(
        std::remove_if(pending.begin(), pending.end(), [&](const Pending& p) { return instant || p.at <= now; }),
        pending.end());
    record("clear");
    return true;
}

bool ScriptedLink::write(const char* data, int len)
{
    std::unique_lock<std::mutex> lock(m);
    // A negative length records an empty request. Every request, including a failed one, goes into
    // written.
    const QByteArray request(data, std::max(0, len));
    written.append(request);
    // The short-circuit means a closed link fails without using up a write fault. A failed write
    // never takes a reply.
    if (!opened || consume(writeFaults)) {
        record("write failed " + QString::fromLatin1(request.toHex()));
        return false;
    }
    record("write " + QString::fromLatin1(request.toHex()));
    const qint64 now = nowMs();
    // Queued replies come before the responder. The responder is asked only once the queue is
    // empty.
    if (!replies.empty()) {
        const Reply r = replies.front();
        replies.pop_front();
        schedule(r, now);
    } else if (responder) {
        // The responder is the test's code: call it without holding the lock.
        auto respond = responder;
        lock.unlock();
        const Reply r = respond(request);
        lock.lock();
        // Delays count from the time of the write, so time spent inside the responder eats into
        // them.
        schedule(r, now);
    }
    arrived.notify_all();
    return true;
}

int ScriptedLink::read(char* buf, int maxLen)
{
    std::unique_lock<std::mutex> lock(m);
    // The counters are updated even for a zero or negative limit, so a test can see such calls.
    ++reads;
    lastLimit = maxLen;
    largestLimit = std::max(largestLimit, maxLen);
    if (maxLen <= 0)
        return 0;

    qint64 now = nowMs();
    int n = takeArrived(buf, maxLen, now);
    // When nothing is taken, pending is either empty or its front lies in the future, because an
    // arrived front yields bytes or a negative result.
    if (n == 0 && !instant && readWait > 0) {
        // Wait for the next arrival, at most readWait ms.
        qint64 until = now + readWait;
        if (!pending.empty())
            until = std::min(until, pending.front().at);
        arrived.wait_until(lock, start + std::chrono::milliseconds(until));
        now = nowMs();
        n = takeArrived(buf, maxLen, now);
    }
    // Reads that return 0 are counted in reads but not logged.
    if (n > 0)
        record(QString("read %1").arg(n));
    else if (n < 0)
        record(QString("read error %1").arg(n));
    return n;
}

// The thread argument is ignored; the call is only logged.
void ScriptedLink::moveToThread(QThread*)
{
    std::lock_guard<std::mutex> lock(m);
    record("moveToThread");
}

qint64 ScriptedLink::nowMs() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

void ScriptedLink::record(const QString& text)
{
    // Callers must already hold m.
    eventLog.append(Event{nowMs(), text});
}

void ScriptedLink::schedule(const Reply& reply, qint64 from)
{
    qint64 at = from;
    // Example: steps with delays 10 and 5 scheduled from 100 arrive at 110 and 115. In instant
    // mode, every step arrives at from. Negative delays count as 0.
    for (const Step& step : reply) {
        if (!instant)
            at += std::max(0, step.delayMs);
        Pending p{at, step.bytes, step.readResult};
        // Keep the queue in arrival order; equal times keep their order.
        auto pos =
            std::upper_bound(pending.begin(), pending.end(), at, [](qint64 t, const Pending& q) { return t < q.at; });
        pending.insert(pos, p);
    }
}

int ScriptedLink::takeArrived(char* buf, int maxLen, qint64 now)
{
    int n = 0;
    // Outside instant mode the loop joins consecutive arrived chunks into one read. Example: with
    // maxLen 3 and a 5-byte head, 3 bytes are copied and the head keeps its last 2 for the next
    // read.
    while (n < maxLen && !pending.empty()) {
        Pending& head = pending.front();
        if (!instant && head.at > now)
            break;
        if (head.readResult < 0) {
            // A failing read reports only itself; bytes already taken go first.
            if (n > 0)
                break;
            const int result = head.readResult;
            pending.pop_front();
            return result;
        }
        const int take = std::min(maxLen - n, int(head.bytes.size()));
        std::copy_n(head.bytes.constData(), take, buf + n);
        n += take;
        head.bytes.remove(0, take);
        if (head.bytes.isEmpty())
            pending.pop_front();
        if (instant)
            break; // one chunk per read
    }
    return n;
}

bool ScriptedLink::consume(int& fault)
{
    // A count of 0 means no fault. A positive count fails that many times, then reaches 0. A
    // negative count is never decremented, so it fails forever.
    if (fault == 0)
        return false;
    if (fault > 0)
        --fault;
    return true;
}

namespace {

// notePause captures nothing, so the recorder hands it the link and the sleep mode through these
// atomics.
std::atomic<ScriptedLink*> pauseLink{nullptr};
std::atomic<bool> pauseWaits{false};

void notePause(int ms)
{
    if (ScriptedLink* link = pauseLink.load())
        link->note(QString("sleep %1").arg(ms));
    if (pauseWaits.load() && ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

PauseRecorder::PauseRecorder(ScriptedLink* link, bool realSleep)
{
    // The link and mode are stored before the hook is installed, so the first pause already finds
    // them.
    pauseLink.store(link);
    pauseWaits.store(realSleep);
    SerialProtocol::setSleepFunction(notePause);
}

PauseRecorder::~PauseRecorder()
{
    // The hook is removed before the link is cleared. A notePause call already running sees either
    // the link or null, and skips the note when it sees null.
    SerialProtocol::setSleepFunction(nullptr);
    pauseLink.store(nullptr);
}
