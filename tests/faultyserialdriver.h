#ifndef TESTS_FAULTYSERIALDRIVER_H
#define TESTS_FAULTYSERIALDRIVER_H

#include "platform/serialapi.h"

#include <QByteArray>
#include <QStringList>

#include <condition_variable>
#include <mutex>
#include <vector>

// A serial driver that passes every call on to the machine's own, so that the
// program talks to a real device (the simulated one on a pseudo-terminal), and
// breaks the line on cue: when a frame that a test named is written, that
// write is held, or fails after some of its bytes, and the port then refuses
// to open a number of times. A frame is named by its bytes after the unit
// address (function code and start address), so an RTU request is known by
// what it asks for.
//
// The program calls it from its worker thread while the test arms it and
// waits from its own: everything is under one lock.
class FaultySerialDriver : public platform::SerialDriver
{
public:
    FaultySerialDriver();

    // The next write of a frame that starts with match (after its unit byte)
    // waits, before anything of it is passed on, until release().
    void holdAt(const QByteArray& match);
    // True once a write is held; false when none was within ms.
    bool waitHeld(int ms);
    void release();

    // The next write of a frame that starts with match (after its unit byte)
    // passes only its first passBytes bytes on and fails; then the port refuses
    // to open refuseOpens times. Rules are kept in the order given, each one
    // used once.
    void breakAt(const QByteArray& match, int passBytes, int refuseOpens);
    // Whether every rule given has been used.
    bool allUsed();

    // What happened, in order: "open" (a handle given out), "open refused"
    // (by a rule), "close", and for every write "write HEX" with the frame's
    // bytes, or "write cut N HEX" for one that a rule failed after N bytes.
    QStringList events();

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
    struct Rule
    {
        QByteArray match;
        int passBytes;
        int refuseOpens;
    };
    static bool matches(const QByteArray& frame, const QByteArray& match);

    platform::SerialDriver& native;
    std::mutex lock;
    std::condition_variable changed;
    QByteArray holdMatch;
    bool held = false;
    bool released = false;
    std::vector<Rule> rules;
    int refusing = 0;
    QStringList log;
};

#endif // TESTS_FAULTYSERIALDRIVER_H
