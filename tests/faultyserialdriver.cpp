/*
 * Wraps the machine's own serial driver and passes every call through to it, while a test thread
 * arms faults that the program's worker thread trips inside writeFile. A written frame is first
 * checked against the hold match, which parks that write until release, and then against the rules
 * in order; the first matching rule cuts the write short and adds to a refusal count that later
 * createFile calls use up. All shared state, including the event log, is guarded by one mutex.
 */
#include "tests/faultyserialdriver.h"

#include <chrono>

using namespace platform;

FaultySerialDriver::FaultySerialDriver() : native(nativeSerialDriver()) {}

void FaultySerialDriver::holdAt(const QByteArray& match)
{
    std::lock_guard<std::mutex> guard(lock);
    // Re-arming resets both flags, so an earlier release cannot let the new hold through at once
    // and waitHeld does not report an earlier hold.
    holdMatch = match;
    held = false;
    released = false;
}

bool FaultySerialDriver::waitHeld(int ms)
{
    std::unique_lock<std::mutex> guard(lock);
    // With a predicate, wait_for returns the predicate's value when the time runs out, so false
    // means nothing was held within ms.
    return changed.wait_for(guard, std::chrono::milliseconds(ms), [this] { return held; });
}

void FaultySerialDriver::release()
{
    std::lock_guard<std::mutex> guard(lock);
    released = true;
    changed.notify_all();
}

void FaultySerialDriver::breakAt(const QByteArray& match, int passBytes, int refuseOpens)
{
    std::lock_guard<std::mutex> guard(lock);
    rules.push_back(Rule{match, passBytes, refuseOpens});
}

bool FaultySerialDriver::allUsed()
{
    std::lock_guard<std::mutex> guard(lock);
    return rules.empty();
}

QStringList FaultySerialDriver::events()
{
    std::lock_guard<std::mutex> guard(lock);
    return log;
}

bool FaultySerialDriver::matches(const QByteArray& frame, const QByteArray& match)
{
    // mid(1) skips the unit byte: frame 01 03 00 10 … matches 03 00. An empty match never matches,
    // so a cleared holdMatch disables holding.
    return !match.isEmpty() && frame.mid(1).startsWith(match);
}

SerialHandle FaultySerialDriver::createFile(const char16_t* path, std::uint32_t desiredAccess, std::uint32_t shareMode,
                                            std::uint32_t creationDisposition, std::uint32_t flagsAndAttributes)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        // A refused open never reaches the native driver.
        if (refusing > 0) {
            --refusing;
            log << QStringLiteral("open refused");
            return kInvalidHandleValue;
        }
    }
    const SerialHandle handle =
        native.createFile(path, desiredAccess, shareMode, creationDisposition, flagsAndAttributes);
    // Native failures are not logged; only handles actually given out are.
    if (handle != kInvalidHandleValue) {
        std::lock_guard<std::mutex> guard(lock);
        log << QStringLiteral("open");
    }
    return handle;
}

bool FaultySerialDriver::getCommState(SerialHandle handle, Dcb* dcb)
{
    return native.getCommState(handle, dcb);
}

bool FaultySerialDriver::setCommState(SerialHandle handle, const Dcb* dcb)
{
    return native.setCommState(handle, dcb);
}

bool FaultySerialDriver::setCommTimeouts(SerialHandle handle, const CommTimeouts* timeouts)
{
    return native.setCommTimeouts(handle, timeouts);
}

bool FaultySerialDriver::readFile(SerialHandle handle, void* buffer, std::uint32_t count, std::uint32_t* bytesRead)
{
    return native.readFile(handle, buffer, count, bytesRead);
}

bool FaultySerialDriver::writeFile(SerialHandle handle, const void* data, std::uint32_t count,
                                   std::uint32_t* bytesWritten)
{
    const QByteArray frame(static_cast<const char*>(data), int(count));
    int pass = -1; // all of it
    {
        std::unique_lock<std::mutex> guard(lock);
        if (matches(frame, holdMatch)) {
            // Cleared before waiting, so only one write is held per holdAt.
            holdMatch.clear();
            held = true;
            changed.notify_all();
            // The wait releases the lock, which lets release() run from the test thread.
            changed.wait(guard, [this] { return released; });
        }
        for (auto rule = rules.begin(); rule != rules.end(); ++rule) {
            if (matches(frame, rule->match)) {
                // Example: passBytes 10 on an 8-byte frame passes all 8 bytes, yet the write still
                // fails.
                pass = qBound(0, rule->passBytes, frame.size());
                refusing += rule->refuseOpens;
                // Erasing and then breaking at once keeps the invalidated iterator from being used
                // again.
                rules.erase(rule);
                break;
            }
        }
        log << (pass < 0 ? QStringLiteral("write %1").arg(QString::fromLatin1(frame.toHex()))
                         : QStringLiteral("write cut %1 %2").arg(pass).arg(QString::fromLatin1(frame.toHex())));
    }
    if (pass < 0)
        return native.writeFile(handle, data, count, bytesWritten);
    *bytesWritten = 0;
    if (pass > 0) {
        std::uint32_t written = 0;
        // The native result is ignored; bytesWritten reports only what the native write took.
        native.writeFile(handle, data, std::uint32_t(pass), &written);
        *bytesWritten = written;
    }
    // A cut write always fails, even when all its bytes went out.
    return false;
}

bool FaultySerialDriver::purgeComm(SerialHandle handle, std::uint32_t flags)
{
    return native.purgeComm(handle, flags);
}

bool FaultySerialDriver::flushFileBuffers(SerialHandle handle)
{
    return native.flushFileBuffers(handle);
}

bool FaultySerialDriver::closeHandle(SerialHandle handle)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        // Logged before the native close, whatever that close returns.
        log << QStringLiteral("close");
    }
    return native.closeHandle(handle);
}
