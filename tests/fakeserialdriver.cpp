/*
 * A fake serial driver in memory: it records each call and its arguments, fails chosen calls once
 * or every time, and serves reads from a queue of timed chunks. Handles are counters kept in
 * openHandles with their path, so a second open of the same path fails, and any call on an unknown
 * handle fails and is counted. setCommTimeouts sets how long readFile may sleep for the first
 * chunk, following the Windows rule; writes append to output up to writeLimit.
 */
#include "fakeserialdriver.h"

#include <QThread>

#include <cstring>

using namespace platform;

FakeSerialDriver::FakeSerialDriver()
{
    // A port as a driver might report it before anybody configured it.
    startBlock.BaudRate = 1200;
    startBlock.ByteSize = 8;
    startBlock.fBinary = 1;
    startBlock.fDtrControl = kDtrControlEnable;
    startBlock.fRtsControl = kRtsControlEnable;
    startBlock.XonLim = 2048;
    startBlock.XoffLim = 512;
    startBlock.XonChar = 0x11;
    startBlock.XoffChar = 0x13;
    clock.start();
}

void FakeSerialDriver::queueInput(const QByteArray& bytes, int afterMs)
{
    // The due time is on the driver's own clock, so afterMs 50 makes the chunk readable 50 ms
    // after this call.
    input.append({bytes, clock.elapsed() + afterMs});
}

void FakeSerialDriver::forgetCalls()
{
    calls.clear();
    paths.clear();
    lengthsAsked.clear();
    blocks.clear();
    timeouts.clear();
    purges.clear();
}

bool FakeSerialDriver::enter(Call call)
{
    calls.append(call);
    if (failEvery.contains(call))
        return false;
    // A call in failOnce fails the first time and is removed from it, so the next one succeeds;
    // failEvery is checked first and leaves failOnce untouched.
    return !failOnce.remove(call);
}

bool FakeSerialDriver::known(SerialHandle handle)
{
    if (openHandles.contains(static_cast<std::uintptr_t>(handle)))
        return true;
    ++badHandleCalls;
    return false;
}

SerialHandle FakeSerialDriver::createFile(const char16_t* path, std::uint32_t desiredAccess, std::uint32_t shareMode,
                                          std::uint32_t creationDisposition, std::uint32_t flagsAndAttributes)
{
    const QString name = QString::fromUtf16(path);
    paths.append(name);
    lastAccess = desiredAccess;
    lastShareMode = shareMode;
    lastCreation = creationDisposition;
    lastFlags = flagsAndAttributes;
    // The path and arguments are recorded before any failure check, so tests also see refused
    // opens.
    if (!enter(CreateFile) || missing.contains(name))
        return kInvalidHandleValue;
    // No sharing: one handle per device.
    for (const QString& held : pathOf)
        if (held == name)
            return kInvalidHandleValue;
    // Handles count up from nextHandle and are not handed out twice, so a closed handle stays
    // unknown.
    const std::uintptr_t handle = nextHandle++;
    openHandles.insert(handle);
    pathOf.insert(handle, name);
    return SerialHandle(handle);
}

bool FakeSerialDriver::getCommState(SerialHandle handle, Dcb* dcb)
{
    lengthsAsked.append(dcb->DCBlength);
    if (!enter(GetCommState) || !known(handle))
        return false;
    // Hands back startBlock but keeps the caller's DCBlength, as the Win32 layer does.
    const std::uint32_t length = dcb->DCBlength;
    *dcb = startBlock;
    dcb->DCBlength = length;
    return true;
}

bool FakeSerialDriver::setCommState(SerialHandle handle, const Dcb* dcb)
{
    blocks.append(*dcb);
    return enter(SetCommState) && known(handle);
}

bool FakeSerialDriver::setCommTimeouts(SerialHandle handle, const CommTimeouts* t)
{
    timeouts.append(*t);
    if (!enter(SetCommTimeouts) || !known(handle))
        return false;
    // As a Windows driver reads the record: interval and multiplier at their
    // maximum with a total constant between them wait up to the constant for
    // the first byte; anything else here returns at once.
    const bool waitForFirst = t->ReadIntervalTimeout == kMaxDword && t->ReadTotalTimeoutMultiplier == kMaxDword &&
                              t->ReadTotalTimeoutConstant > 0 && t->ReadTotalTimeoutConstant < kMaxDword;
    // Example: interval and multiplier at kMaxDword with constant 200 give a 200 ms wait; constant
    // 0 or kMaxDword, or any other interval, gives 0.
    readWaitMs = waitForFirst ? int(t->ReadTotalTimeoutConstant) : 0;
    return true;
}

bool FakeSerialDriver::readFile(SerialHandle handle, void* buffer, std::uint32_t count, std::uint32_t* bytesRead)
{
    *bytesRead = 0;
    if (!enter(ReadFile) || !known(handle))
        return false;
    char* out = static_cast<char*>(buffer);
    // Nothing due yet: wait for the first chunk, as long as the time-outs allow.
    const qint64 end = clock.elapsed() + readWaitMs;
    // Sleeps only when bytes are wanted and the front chunk is absent or not yet due, until that
    // chunk is due or readWaitMs has passed, whichever comes first.
    if (count > 0 && (input.isEmpty() || input.first().dueMs > clock.elapsed())) {
        const qint64 until = input.isEmpty() ? end : qMin(end, input.first().dueMs);
        const qint64 wait = until - clock.elapsed();
        if (wait > 0) {
            ++readWaits;
            QThread::msleep(static_cast<unsigned long>(wait));
        }
    }
    // Copies due chunks in order and splits one that does not fit: count 3 against a 5-byte chunk
    // leaves 2 bytes at the front; chunkPerRead stops after one chunk.
    while (*bytesRead < count && !input.isEmpty() && input.first().dueMs <= clock.elapsed()) {
        Chunk& chunk = input.first();
        const int n = qMin<qint64>(chunk.bytes.size(), count - *bytesRead);
        std::memcpy(out + *bytesRead, chunk.bytes.constData(), n);
        *bytesRead += n;
        chunk.bytes.remove(0, n);
        if (chunk.bytes.isEmpty())
            input.removeFirst();
        if (chunkPerRead)
            break;
    }
    return true;
}

bool FakeSerialDriver::writeFile(SerialHandle handle, const void* data, std::uint32_t count,
                                 std::uint32_t* bytesWritten)
{
    *bytesWritten = 0;
    if (!enter(WriteFile) || !known(handle))
        return false;
    // A negative writeLimit means no limit; otherwise the write is cut short, e.g. limit 4 with
    // count 10 takes and reports 4.
    const std::uint32_t taken = writeLimit < 0 ? count : qMin<std::uint32_t>(count, writeLimit);
    output.append(static_cast<const char*>(data), int(taken));
    *bytesWritten = taken;
    return true;
}

bool FakeSerialDriver::purgeComm(SerialHandle handle, std::uint32_t flags)
{
    purges.append(flags);
    if (!enter(PurgeComm) || !known(handle))
        return false;
    // Only the receive-clear flag drops queued input; any other flags are just recorded.
    if (flags & kPurgeRxClear)
        input.clear();
    return true;
}

bool FakeSerialDriver::flushFileBuffers(SerialHandle handle)
{
    return enter(FlushFileBuffers) && known(handle);
}

bool FakeSerialDriver::closeHandle(SerialHandle handle)
{
    if (!enter(CloseHandle) || !known(handle))
        return false;
    // Dropping the path as well lets the same device be opened again.
    openHandles.remove(static_cast<std::uintptr_t>(handle));
    pathOf.remove(static_cast<std::uintptr_t>(handle));
    return true;
}
