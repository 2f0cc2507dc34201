// The Win32 serial backend on a real COM port, through the platform layer's own
// calls (no Qt: the layer sits below it). Cross-built with MinGW and run by
// run_under_wine.sh, whose COM port leads to a pseudo-terminal served by the
// simulated device: Modbus RTU, unit 1, the "Ruvex 3" register map, with a
// fixed display whose byte k is 7 k mod 256.
//
// Usage: tst_serialwin32 PORT MISSING KEY
//   PORT     the COM port the device is on, e.g. COM5
//   MISSING  a COM port that does not exist, e.g. COM77
//   KEY      a key code (0 to 255) to write to the device; the caller checks that
//            the device reports it
//
// Where Wine does not do what the Windows documentation says, the check keeps
// the documented behaviour: on Windows it must hold; under Wine its outcome is
// printed as a known difference and does not fail the run.

#include "panel/keyword.h"
#include "platform/serialapi.h"

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace platform;

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

int checkCount = 0;
int failureCount = 0;
int wineDifferenceCount = 0;
bool underWine = false;

bool check(bool ok, const std::string& what)
{
    ++checkCount;
    if (!ok) {
        ++failureCount;
        std::printf("FAIL: %s\n", what.c_str());
    }
    return ok;
}

// Documented Windows behaviour that Wine (8.0) is known not to follow.
void checkDocumented(bool ok, const std::string& what, const std::string& wineDifference)
{
    if (underWine && !ok) {
        ++wineDifferenceCount;
        std::printf("WINE DIFFERS: %s (%s)\n", what.c_str(), wineDifference.c_str());
        return;
    }
    check(ok, what);
}

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string hex(const Bytes& bytes, std::size_t limit = 16)
{
    std::string text;
    char part[4];
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        std::snprintf(part, sizeof(part), "%02X", bytes[i]);
        text += part;
    }
    if (bytes.size() > limit)
        text += "...";
    return text;
}

std::u16string devicePath(const char* portName)
{
    std::u16string path = u"\\\\.\\";
    for (const char* c = portName; *c; ++c)
        path += char16_t(static_cast<unsigned char>(*c));
    return path;
}

// Opened as the serial port opens it: read and write, no sharing, existing only,
// synchronous.
class OpenPort
{
public:
    explicit OpenPort(const std::u16string& path)
        : handle(createFile(path.c_str(), kGenericRead | kGenericWrite, 0, kOpenExisting, 0))
    {
    }
    ~OpenPort() { close(); }
    OpenPort(const OpenPort&) = delete;
    OpenPort& operator=(const OpenPort&) = delete;

    bool isOpen() const { return handle != kInvalidHandleValue; }
    bool close()
    {
        if (!isOpen())
            return false;
        const bool ok = closeHandle(handle);
        handle = kInvalidHandleValue;
        return ok;
    }

    SerialHandle handle;
};

// The read time-outs: return at once with what has arrived; or wait up to
// waitMs for the first byte (both interval and multiplier at their maximum).
// The serial port uses the second with 10 ms.
constexpr std::uint32_t kPortReadWaitMs = 10;

bool setReadWait(SerialHandle handle, std::uint32_t waitMs)
{
    CommTimeouts timeouts{};
    timeouts.ReadIntervalTimeout = kMaxDword;
    timeouts.ReadTotalTimeoutMultiplier = waitMs ? kMaxDword : 0;
    timeouts.ReadTotalTimeoutConstant = waitMs;
    return setCommTimeouts(handle, &timeouts);
}

Dcb freshBlock()
{
    Dcb dcb{};
    dcb.DCBlength = sizeof(Dcb);
    return dcb;
}

// The line settings as the serial port puts them: binary, no translation, no
// flow control, 8 data bits without parity, the given rate and stop bits.
bool setLine(SerialHandle handle, std::uint32_t baud, std::uint8_t stopBits = kOneStopBit)
{
    Dcb dcb = freshBlock();
    if (!getCommState(handle, &dcb))
        return false;
    dcb.fBinary = 1;
    dcb.fOutX = dcb.fInX = 0;
    dcb.fErrorChar = dcb.fNull = dcb.fAbortOnError = 0;
    dcb.fOutxCtsFlow = 0;
    dcb.fRtsControl = kRtsControlDisable;
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.fParity = 0;
    dcb.Parity = kNoParity;
    dcb.StopBits = stopBits;
    return setCommState(handle, &dcb);
}

// Modbus RTU's CRC, computed bit by bit (polynomial 0xA001, reflected, from
// 0xFFFF): a check of its own, independent of the program's table.
std::uint16_t crc16(const std::uint8_t* data, std::size_t length)
{
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? std::uint16_t((crc >> 1) ^ 0xA001) : std::uint16_t(crc >> 1);
    }
    return crc;
}

// The CRC goes low byte first.
Bytes withCrc(Bytes frame)
{
    const std::uint16_t crc = crc16(frame.data(), frame.size());
    frame.push_back(std::uint8_t(crc & 0xFF));
    frame.push_back(std::uint8_t(crc >> 8));
    return frame;
}

bool crcOk(const Bytes& frame)
{
    return frame.size() >= 4 && withCrc(Bytes(frame.begin(), frame.end() - 2)) == frame;
}

constexpr std::uint8_t kUnit = 1;
constexpr std::uint16_t kDisplayStart = 0xE800;
constexpr std::uint16_t kReadCount = 104;
constexpr std::size_t kReadReplyLength = 2 * kReadCount + 5; // unit, function, byte count, data, CRC
constexpr std::uint16_t kKeyRegister = 0xEF60;

Bytes readRequest()
{
    return withCrc({kUnit, 0x03, kDisplayStart >> 8, kDisplayStart & 0xFF, 0, kReadCount});
}

bool writeAll(SerialHandle handle, const Bytes& frame)
{
    std::uint32_t written = 0;
    const bool ok = writeFile(handle, frame.data(), std::uint32_t(frame.size()), &written);
    return check(ok && written == frame.size(), "write of " + std::to_string(frame.size()) + " bytes (ok " +
                                                    std::to_string(ok) + ", written " + std::to_string(written) + ")");
}

// Reads under the port's own time-outs until length bytes have come or limitMs
// has passed.
Bytes readFrame(SerialHandle handle, std::size_t length, long long limitMs)
{
    Bytes frame(length);
    std::size_t got = 0;
    const Clock::time_point start = Clock::now();
    while (got < length && msSince(start) < limitMs) {
        std::uint32_t count = 0;
        if (!readFile(handle, frame.data() + got, std::uint32_t(length - got), &count))
            break;
        got += count;
    }
    frame.resize(got);
    return frame;
}

// How many received bytes the driver holds, or -1. An observer of the test's,
// not a call of the backend.
long inputQueued(SerialHandle handle)
{
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle)), &errors, &status))
        return -1;
    return long(status.cbInQue);
}

bool waitForQueued(SerialHandle handle, long count, long long limitMs)
{
    const Clock::time_point start = Clock::now();
    while (inputQueued(handle) < count && msSince(start) < limitMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return inputQueued(handle) >= count;
}

// Open, refusal of a missing port, exclusive use, release on close.
void testOpen(const std::u16string& path, const std::u16string& missingPath)
{
    std::printf("== open\n");
    {
        OpenPort missing(missingPath);
        check(!missing.isOpen(), "a port that does not exist fails to open");
    }
    OpenPort port(path);
    if (!check(port.isOpen(), "the device's port opens (error " + std::to_string(GetLastError()) + ")"))
        return;
    {
        OpenPort second(path);
        checkDocumented(!second.isOpen(), "a second open of a port in use fails",
                        "the second open succeeds: no sharing check on a COM port");
    }
    check(port.close(), "close succeeds");
    OpenPort again(path);
    check(again.isOpen(), "the port opens again after close");
}

// Every rate the window offers, 8N1, read back from the driver; then two stop
// bits, so that a byte other than zero is seen to reach the driver and come
// back. Parity and data bits other than 8 cannot be shown on this line: a
// Linux pseudo-terminal keeps 8 data bits without parity whatever it is given.
void testControlBlock(const std::u16string& path)
{
    std::printf("== control block\n");
    OpenPort port(path);
    if (!check(port.isOpen(), "the port opens"))
        return;

    struct Line
    {
        std::uint32_t baud;
        std::uint8_t stopBits;
    };
    const Line lines[] = {
        {4800, kOneStopBit},  {9600, kOneStopBit},   {19200, kOneStopBit}, {38400, kOneStopBit},
        {57600, kOneStopBit}, {115200, kOneStopBit}, {9600, kTwoStopBits}, {115200, kOneStopBit},
    };
    for (const Line& line : lines) {
        const std::string name = std::to_string(line.baud) + " 8N, stop bits byte " + std::to_string(line.stopBits);
        if (!check(setLine(port.handle, line.baud, line.stopBits), name + ": the driver takes the block"))
            continue;
        Dcb back = freshBlock();
        if (!check(getCommState(port.handle, &back), name + ": the block reads back"))
            continue;
        check(back.BaudRate == line.baud && back.ByteSize == 8 && back.Parity == kNoParity &&
                  back.StopBits == line.stopBits && back.fParity == 0,
              name + ": read back as " + std::to_string(back.BaudRate) + " " + std::to_string(back.ByteSize) + "/" +
                  std::to_string(back.Parity) + "/" + std::to_string(back.StopBits) + " fParity " +
                  std::to_string(back.fParity));
        check(back.fBinary == 1 && back.fOutX == 0 && back.fInX == 0 && back.fOutxCtsFlow == 0 && back.fNull == 0,
              name + ": binary, no flow control, zero bytes kept");
    }
}

// The two read time-outs the serial port can use, and the documented early end
// of the wait when a byte comes.
void testTimeouts(const std::u16string& path)
{
    std::printf("== time-outs\n");
    OpenPort port(path);
    if (!check(port.isOpen(), "the port opens") || !check(setLine(port.handle, 115200), "the line is set"))
        return;
    std::uint8_t buffer[1024];
    std::uint32_t count = 99;

    check(setReadWait(port.handle, 0), "the return-at-once time-outs are taken");
    Clock::time_point start = Clock::now();
    bool ok = readFile(port.handle, buffer, sizeof(buffer), &count);
    long long elapsed = msSince(start);
    check(ok && count == 0, "a read with nothing received gives 0 bytes");
    check(elapsed < 1000, "... and returns at once (" + std::to_string(elapsed) + " ms)");

    check(setReadWait(port.handle, kPortReadWaitMs), "the port's time-outs are taken");
    for (int i = 0; i < 3; ++i) {
        count = 99;
        start = Clock::now();
        ok = readFile(port.handle, buffer, sizeof(buffer), &count);
        elapsed = msSince(start);
        check(ok && count == 0, "a read with nothing received gives 0 bytes");
        check(elapsed >= 5 && elapsed < 2000,
              "... after the short wait for a first byte (" + std::to_string(elapsed) + " ms)");
    }

    // A long wait, and a reply on its way: the read ends when bytes come.
    const std::uint32_t longWaitMs = 2000;
    check(setReadWait(port.handle, longWaitMs), "a longer wait is taken");
    if (!writeAll(port.handle, readRequest()))
        return;
    count = 0;
    start = Clock::now();
    ok = readFile(port.handle, buffer, sizeof(buffer), &count);
    elapsed = msSince(start);
    check(ok && count > 0, "the read during the device's reply brings bytes (" + std::to_string(count) + ")");
    check(elapsed < 2 * longWaitMs, "... within the wait (" + std::to_string(elapsed) + " ms)");
    checkDocumented(elapsed < longWaitMs * 3 / 4,
                    "... and ends when they come, long before the wait is over (" + std::to_string(elapsed) + " ms)",
                    "the read waits out the whole constant, or until the buffer is full");
    setReadWait(port.handle, kPortReadWaitMs);
    readFrame(port.handle, kReadReplyLength - count, 2000); // the rest of the reply, if any
}

// A read of 104 holding registers from the display memory, and a key write.
void testModbus(const std::u16string& path, unsigned key)
{
    std::printf("== modbus\n");
    OpenPort port(path);
    if (!check(port.isOpen(), "the port opens") || !check(setLine(port.handle, 9600), "the line is set") ||
        !check(setReadWait(port.handle, kPortReadWaitMs), "the port's time-outs are taken") ||
        !check(purgeComm(port.handle, kPurgeTxAbort | kPurgeRxAbort | kPurgeTxClear | kPurgeRxClear),
               "the line is purged"))
        return;

    if (writeAll(port.handle, readRequest())) {
        const Bytes reply = readFrame(port.handle, kReadReplyLength, 3000);
        check(reply.size() == kReadReplyLength, "the read's reply is " + std::to_string(kReadReplyLength) + " bytes (" +
                                                    std::to_string(reply.size()) + ")");
        check(reply.size() >= 3 && reply[0] == kUnit && reply[1] == 0x03 && reply[2] == 2 * kReadCount,
              "unit 1, function 3, 208 data bytes: " + hex(reply));
        check(crcOk(reply), "the read's reply has a good CRC");
        // Every byte as the device sent it: nothing translated, stripped or
        // taken for flow control.
        Bytes display;
        for (unsigned k = 0; k < 2 * kReadCount; ++k)
            display.push_back(std::uint8_t(k * 7 % 256));
        check(reply.size() == kReadReplyLength && Bytes(reply.begin() + 3, reply.end() - 2) == display,
              "the data are the display's first 208 bytes, unchanged");
    }

    // The key word as the panel writes it, low byte (the key code) first.
    const std::uint16_t keyWord = makeKeyWord(std::uint16_t(key));
    const Bytes write = withCrc({kUnit, 0x10, kKeyRegister >> 8, kKeyRegister & 0xFF, 0, 1, 2,
                                 std::uint8_t(keyWord & 0xFF), std::uint8_t(keyWord >> 8)});
    if (writeAll(port.handle, write)) {
        check(flushFileBuffers(port.handle), "the written key is drained");
        const Bytes reply = readFrame(port.handle, 8, 3000);
        check(Bytes(reply.begin(), reply.begin() + std::min<std::size_t>(reply.size(), 6)) ==
                  Bytes{kUnit, 0x10, kKeyRegister >> 8, kKeyRegister & 0xFF, 0, 1},
              "the key write's reply repeats its register and count: " + hex(reply));
        check(reply.size() == 8 && crcOk(reply), "the key write's reply has a good CRC");
        std::printf("key %u written\n", key);
    }
}

// Purge drops what has been received and not yet read.
void testPurge(const std::u16string& path)
{
    std::printf("== purge\n");
    OpenPort port(path);
    if (!check(port.isOpen(), "the port opens") || !check(setLine(port.handle, 115200), "the line is set") ||
        !check(setReadWait(port.handle, 0), "the return-at-once time-outs are taken"))
        return;

    if (!writeAll(port.handle, readRequest()))
        return;
    if (!check(waitForQueued(port.handle, long(kReadReplyLength), 3000),
               "the reply waits in the driver (" + std::to_string(inputQueued(port.handle)) + " bytes)"))
        return;
    check(purgeComm(port.handle, kPurgeTxAbort | kPurgeRxAbort | kPurgeTxClear | kPurgeRxClear), "purge succeeds");
    check(inputQueued(port.handle) == 0, "nothing is held after the purge");
    std::uint8_t buffer[1024];
    std::uint32_t count = 99;
    check(readFile(port.handle, buffer, sizeof(buffer), &count) && count == 0,
          "a read after the purge gives 0 bytes (" + std::to_string(count) + ")");

    // The next reply comes whole and alone: nothing of the dropped one is left.
    check(setReadWait(port.handle, kPortReadWaitMs), "the port's time-outs are taken");
    if (!writeAll(port.handle, readRequest()))
        return;
    const Bytes reply = readFrame(port.handle, sizeof(buffer), 1000);
    check(reply.size() == kReadReplyLength && crcOk(reply),
          "the next read brings exactly one whole reply (" + std::to_string(reply.size()) + " bytes)");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PORT MISSING KEY\n", argv[0]);
        return 2;
    }
    const std::u16string path = devicePath(argv[1]);
    const std::u16string missingPath = devicePath(argv[2]);
    const unsigned key = unsigned(std::strtoul(argv[3], nullptr, 10)) & 0xFF;

    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    underWine = ntdll && GetProcAddress(ntdll, "wine_get_version");
    std::printf("running %s\n", underWine ? "under Wine" : "on Windows");

    testOpen(path, missingPath);
    testControlBlock(path);
    testTimeouts(path);
    testModbus(path, key);
    testPurge(path);

    std::printf("%d checks, %d failed, %d known differences of Wine\n", checkCount, failureCount, wineDifferenceCount);
    return failureCount ? 1 : 0;
}
