#ifndef TESTS_FAKESERIALDRIVER_H
#define TESTS_FAKESERIALDRIVER_H

#include "platform/serialapi.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>

// A serial driver for tests: no hardware, every call recorded. It reports a
// chosen starting control block, records every block and time-out it is sent,
// holds each device path exclusively while open, serves queued input and keeps
// the output, and fails any call on request.
class FakeSerialDriver : public platform::SerialDriver
{
public:
    enum Call {
        CreateFile,
        GetCommState,
        SetCommState,
        SetCommTimeouts,
        ReadFile,
        WriteFile,
        PurgeComm,
        FlushFileBuffers,
        CloseHandle
    };

    FakeSerialDriver();

    // What getCommState reports for every device (DCBlength is the caller's).
    platform::Dcb startBlock{};
    // Device paths that do not exist.
    QSet<QString> missing;
    // Fail the next call of this kind (once), or every call of it.
    void failNext(Call call) { failOnce.insert(call); }
    void failAlways(Call call) { failEvery.insert(call); }
    // Input served by readFile: chunks that become readable once the given
    // number of milliseconds has passed since the chunk was queued.
    void queueInput(const QByteArray& bytes, int afterMs = 0);
    // writeFile takes at most this many bytes per call (negative: all).
    int writeLimit = -1;
    // readFile hands out at most one queued chunk per call, as a line does
    // whose bytes come in pieces.
    bool chunkPerRead = false;
    // How long a read waits for its first byte, from the last time-outs set
    // (see setCommTimeouts), and how many reads have waited so far.
    int readWaitMs = 0;
    int readWaits = 0;

    // What was asked of the driver.
    QList<Call> calls;
    QStringList paths; // every createFile path
    std::uint32_t lastAccess = 0, lastShareMode = 0xFFFFFFFFu, lastCreation = 0, lastFlags = 0xFFFFFFFFu;
    QVector<std::uint32_t> lengthsAsked; // DCBlength of every getCommState
    QVector<platform::Dcb> blocks;       // every block setCommState was sent
    QVector<platform::CommTimeouts> timeouts;
    QVector<std::uint32_t> purges;
    QByteArray output;
    // Handles given out and not yet closed, and calls made with any other handle.
    QSet<std::uintptr_t> openHandles;
    int badHandleCalls = 0;

    int count(Call call) const { return calls.count(call); }
    void forgetCalls();

    platform::SerialHandle createFile(const char16_t* path, std::uint32_t desiredAccess, std::uint32_t shareMode,
                                      std::uint32_t creationDisposition, std::uint32_t flagsAndAttributes) override;
    bool getCommState(platform::SerialHandle handle, platform::Dcb* dcb) override;
    bool setCommState(platform::SerialHandle handle, const platform::Dcb* dcb) override;
    bool setCommTimeouts(platform::SerialHandle handle, const platform::CommTimeouts* timeouts) override;
    bool readFile(platform::SerialHandle handle, void* buffer, std::uint32_t count, std::uint32_t* bytesRead) override;
    bool writeFile(platform::SerialHandle handle, const void* data, std::uint32_t count,
                   std::uint32_t* bytesWritten) override;
    bool purgeComm(platform::SerialHandle handle, std::uint32_t flags) override;
    bool flushFileBuffers(platform::SerialHandle handle) override;
    bool closeHandle(platform::SerialHandle handle) override;

private:
    // Records the call; false when it is to fail.
    bool enter(Call call);
    bool known(platform::SerialHandle handle);

    struct Chunk
    {
        QByteArray bytes;
        qint64 dueMs;
    };
    QList<Chunk> input;
    QElapsedTimer clock;
    QSet<Call> failOnce, failEvery;
    std::uintptr_t nextHandle = 0x100;
    QHash<std::uintptr_t, QString> pathOf;
};

// Makes driver the current serial driver for the life of the object.
class InstallSerialDriver
{
public:
    explicit InstallSerialDriver(platform::SerialDriver* driver) : previous(platform::setSerialDriver(driver)) {}
    ~InstallSerialDriver()
    {
        platform::setSerialDriver(previous == &platform::nativeSerialDriver() ? nullptr : previous);
    }
    InstallSerialDriver(const InstallSerialDriver&) = delete;
    InstallSerialDriver& operator=(const InstallSerialDriver&) = delete;

private:
    platform::SerialDriver* previous;
};

#endif // TESTS_FAKESERIALDRIVER_H
