// The serial layer on POSIX termios (Linux).
//
// A handle is the file descriptor. The device path "\\.\NAME" opens /dev/NAME,
// so "ttyUSB0" is /dev/ttyUSB0 and "pts/3" /dev/pts/3. NAME must be a device
// name, with no other path separator and no "..", so that nothing outside
// /dev is ever opened; any other path is refused before an open. The device
// must be a terminal.
//
// Exclusive use: an advisory flock() on the descriptor (a second open by us, or
// by any program that takes serial locks the same way, fails) and TIOCEXCL (the
// kernel refuses further opens by unprivileged programs).
//
// A port opened afresh holds no input from before the open, as a COM port's
// driver starts with empty buffers: a pseudo-terminal whose other end stayed
// open would otherwise hand over what came while the port was closed.
//
// The descriptor stays non-blocking: a read returns at once with what the driver
// holds, and when it holds nothing waits with poll() for the first byte as long
// as the port's time-outs allow; a write waits with poll() until the driver
// has taken every byte.
//
// The control block is mapped to termios in raw mode (serialtermios.h): no
// translation of any byte, no stripped or replaced bytes, breaks ignored, no
// signals or echo; what termios cannot express is refused. The settings are
// checked after tcsetattr() by reading the attributes back: a setting that the
// driver did not take fails the call, as a refused block does on Windows (a
// pseudo-terminal, for one, keeps 8 data bits and no parity whatever it is
// asked). DTR and RTS are raised or dropped as the block says; devices without
// modem lines (pseudo-terminals) ignore that. The XON/XOFF limits and the
// end-of-file and event characters have no meaning here and are ignored.

#include "platform/serialapi.h"
#include "platform/serialtermios.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace platform {

namespace {

struct BaudEntry
{
    std::uint32_t rate;
    speed_t speed;
};

// The rates this driver accepts; any other rate is refused.
constexpr BaudEntry kBaudRates[] = {
    {50, B50},           {75, B75},       {110, B110},     {134, B134},     {150, B150},       {200, B200},
    {300, B300},         {600, B600},     {1200, B1200},   {1800, B1800},   {2400, B2400},     {4800, B4800},
    {9600, B9600},       {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1152000
    {1152000, B1152000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000},
#endif
#ifdef B3000000
    {3000000, B3000000},
#endif
#ifdef B3500000
    {3500000, B3500000},
#endif
#ifdef B4000000
    {4000000, B4000000},
#endif
};

bool speedOf(std::uint32_t rate, speed_t* speed)
{
    for (const BaudEntry& entry : kBaudRates) {
        if (entry.rate == rate) {
            *speed = entry.speed;
            return true;
        }
    }
    return false;
}

std::uint32_t rateOf(speed_t speed)
{
    for (const BaudEntry& entry : kBaudRates) {
        if (entry.speed == speed)
            return entry.rate;
    }
    return 0;
}

int fdOf(SerialHandle handle)
{
    const auto value = static_cast<std::uintptr_t>(handle);
    return handle == kInvalidHandleValue || value > 0x7FFFFFFFu ? -1 : static_cast<int>(value);
}

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string toUtf8(const char16_t* text)
{
    std::string out;
    for (const char16_t* p = text; *p; ++p) {
        std::uint32_t code = *p;
        if (code >= 0xD800 && code <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = 0xFFFD;
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

// Whether name can stand for a serial device under /dev: a plain device name
// (ttyS0, ttyUSB0, ttyACM3), or a pseudo-terminal as the port list names it
// ("pts/" and its number). Nothing else: no other path separator, no "..", so
// that a port name can never reach a file outside /dev.
bool isDeviceName(const std::string& name)
{
    if (name.empty() || name == "." || name.find("..") != std::string::npos || name.find('\\') != std::string::npos)
        return false;
    if (name.find('/') == std::string::npos)
        return true;
    const std::string pts = "pts/";
    if (name.compare(0, pts.size(), pts) != 0 || name.size() == pts.size())
        return false;
    return std::all_of(name.begin() + pts.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "\\.\NAME" names the device NAME under /dev; empty for anything else, and
// for a NAME that is no device name.
std::string devicePath(const char16_t* path)
{
    const std::string text = toUtf8(path);
    const std::string prefix = "\\\\.\\";
    if (text.compare(0, prefix.size(), prefix) != 0)
        return std::string();
    const std::string name = text.substr(prefix.size());
    return isDeviceName(name) ? "/dev/" + name : std::string();
}

// Pseudo-terminals and some other terminals have no modem lines: their
// drivers answer the modem ioctls with ENOTTY or EINVAL.
bool noModemLines(int error)
{
    return error == ENOTTY || error == EINVAL;
}

// Raises (on) or drops one modem line; true also when the device has none.
bool setModemLine(int fd, int line, bool on)
{
    if (ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line) == 0)
        return true;
    return noModemLines(errno);
}

int retryingTcsetattr(int fd, const termios* attributes)
{
    int result;
    do {
        result = tcsetattr(fd, TCSANOW, attributes);
    } while (result != 0 && errno == EINTR);
    return result;
}

// How long a read waits for the first byte, per open descriptor: the one
// thing of a port's time-outs that the driver itself has to carry out.
class ReadWaits
{
public:
    void set(int fd, std::uint32_t ms)
    {
        std::lock_guard<std::mutex> lock(m);
        if (ms)
            waits[fd] = ms;
        else
            waits.erase(fd);
    }
    std::uint32_t of(int fd)
    {
        std::lock_guard<std::mutex> lock(m);
        const auto it = waits.find(fd);
        return it == waits.end() ? 0 : it->second;
    }

private:
    std::mutex m;
    std::unordered_map<int, std::uint32_t> waits;
};

using Clock = std::chrono::steady_clock;

int msUntil(Clock::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// For a device that fails or hangs up at once: a read uses up its wait all the
// same, so that a caller polling for input does not spin.
void sleepUntil(Clock::time_point end)
{
    const int left = msUntil(end);
    if (left > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(left));
}

class PosixSerialDriver final : public SerialDriver
{
public:
    SerialHandle createFile(const char16_t* path, std::uint32_t desiredAccess, std::uint32_t shareMode,
                            std::uint32_t creationDisposition, std::uint32_t /*flagsAndAttributes*/) override
    {
        // Only what a serial port is opened with: both directions, no sharing,
        // an existing device.
        if (!path || desiredAccess != (kGenericRead | kGenericWrite) || shareMode != 0 ||
            creationDisposition != kOpenExisting)
            return kInvalidHandleValue;

        // O_NONBLOCK also keeps open() from waiting for carrier on a modem port.
        const std::string name = devicePath(path);
        if (name.empty())
            return kInvalidHandleValue;
        int fd;
        do {
            fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0)
            return kInvalidHandleValue;

        struct stat info;
        if (fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode) || !isatty(fd) || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
            ioctl(fd, TIOCEXCL) != 0 || tcflush(fd, TCIFLUSH) != 0) {
            ::close(fd);
            return kInvalidHandleValue;
        }
        readWaits.set(fd, 0); // until the time-outs say otherwise, reads return at once
        return SerialHandle(static_cast<std::uintptr_t>(fd));
    }

    bool getCommState(SerialHandle handle, Dcb* dcb) override
    {
        const int fd = fdOf(handle);
        termios tio;
        if (fd < 0 || !dcb || tcgetattr(fd, &tio) != 0)
            return false;
        // A device without modem lines reports both on.
        int lines = TIOCM_DTR | TIOCM_RTS;
        if (ioctl(fd, TIOCMGET, &lines) != 0 && !noModemLines(errno))
            return false;
        termiosToDcb(tio, lines, dcb);
        return true;
    }

    bool setCommState(SerialHandle handle, const Dcb* dcb) override
    {
        const int fd = fdOf(handle);
        termios tio;
        if (fd < 0 || !dcb || tcgetattr(fd, &tio) != 0 || !dcbToTermios(*dcb, &tio))
            return false;
        if (retryingTcsetattr(fd, &tio) != 0)
            return false;
        // tcsetattr() succeeds when the driver took any part of the request;
        // what it holds now tells whether it took all of it.
        termios held;
        if (tcgetattr(fd, &held) != 0 || !sameLineSettings(tio, held))
            return false;
        // DTR and RTS held as the block says; under handshake the driver drives RTS.
        if (!setModemLine(fd, TIOCM_DTR, dcb->fDtrControl == kDtrControlEnable))
            return false;
        if (dcb->fRtsControl != kRtsControlHandshake &&
            !setModemLine(fd, TIOCM_RTS, dcb->fRtsControl == kRtsControlEnable))
            return false;
        return true;
    }

    bool setCommTimeouts(SerialHandle handle, const CommTimeouts* timeouts) override
    {
        const int fd = fdOf(handle);
        termios tio;
        if (fd < 0 || !timeouts || tcgetattr(fd, &tio) != 0)
            return false;
        // Two settings only, both without a write time-out: the interval alone
        // at its maximum (a read returns at once with what has arrived, even
        // nothing), or the interval and the multiplier at their maximum with a
        // total constant between them (a read returns at once with what has
        // arrived, else with the first bytes to come, after the constant at
        // most). The waiting is done here with poll(); VMIN = VTIME = 0 tells
        // the driver never to hold a read back itself.
        if (timeouts->ReadIntervalTimeout != kMaxDword || timeouts->WriteTotalTimeoutMultiplier != 0 ||
            timeouts->WriteTotalTimeoutConstant != 0)
            return false;
        std::uint32_t wait;
        if (timeouts->ReadTotalTimeoutMultiplier == 0 && timeouts->ReadTotalTimeoutConstant == 0)
            wait = 0;
        else if (timeouts->ReadTotalTimeoutMultiplier == kMaxDword && timeouts->ReadTotalTimeoutConstant > 0 &&
                 timeouts->ReadTotalTimeoutConstant < kMaxDword)
            wait = timeouts->ReadTotalTimeoutConstant;
        else
            return false;
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        if (retryingTcsetattr(fd, &tio) != 0)
            return false;
        readWaits.set(fd, wait);
        return true;
    }

    bool readFile(SerialHandle handle, void* buffer, std::uint32_t count, std::uint32_t* bytesRead) override
    {
        const int fd = fdOf(handle);
        if (bytesRead)
            *bytesRead = 0;
        if (fd < 0 || !bytesRead || (count > 0 && !buffer))
            return false;
        if (count == 0)
            return true;
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(readWaits.of(fd));
        for (;;) {
            // A terminal with VMIN = VTIME = 0 answers 0 when it holds nothing;
            // other devices answer EAGAIN.
            const ssize_t got = ::read(fd, buffer, count);
            if (got > 0) {
                *bytesRead = static_cast<std::uint32_t>(got);
                return true;
            }
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                // A failing device: an adapter unplugged, a pseudo-terminal
                // whose other end is gone.
                sleepUntil(end);
                return false;
            }
            const int left = msUntil(end);
            if (left == 0)
                return true; // nothing has arrived
            pollfd waiter{fd, POLLIN, 0};
            const int ready = ::poll(&waiter, 1, left);
            if (ready < 0 && errno != EINTR)
                return false;
            // Hung up or failed without input: the next read says which; do
            // not come back to poll() before the wait is over.
            if (ready > 0 && !(waiter.revents & POLLIN))
                sleepUntil(end);
        }
    }

    bool writeFile(SerialHandle handle, const void* data, std::uint32_t count, std::uint32_t* bytesWritten) override
    {
        const int fd = fdOf(handle);
        if (bytesWritten)
            *bytesWritten = 0;
        if (fd < 0 || !bytesWritten || (count > 0 && !data))
            return false;
        const char* bytes = static_cast<const char*>(data);
        std::uint32_t done = 0;
        while (done < count) {
            const ssize_t put = ::write(fd, bytes + done, count - done);
            if (put > 0) {
                done += static_cast<std::uint32_t>(put);
                *bytesWritten = done;
                continue;
            }
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            // The driver's buffer is full: wait until it takes more.
            pollfd waiter{fd, POLLOUT, 0};
            const int ready = ::poll(&waiter, 1, -1);
            if (ready < 0 && errno != EINTR)
                return false;
            if (ready > 0 && (waiter.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(waiter.revents & POLLOUT))
                return false;
        }
        return true;
    }

    bool purgeComm(SerialHandle handle, std::uint32_t flags) override
    {
        const int fd = fdOf(handle);
        if (fd < 0)
            return false;
        // Reads and writes are synchronous, so there is never an operation to
        // abort; the two clear flags pick the queues to drop.
        const bool input = flags & kPurgeRxClear;
        const bool output = flags & kPurgeTxClear;
        if (!input && !output)
            return isatty(fd) != 0;
        return tcflush(fd, input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH) == 0;
    }

    bool flushFileBuffers(SerialHandle handle) override
    {
        const int fd = fdOf(handle);
        if (fd < 0)
            return false;
        int result;
        do {
            result = tcdrain(fd);
        } while (result != 0 && errno == EINTR);
        return result == 0;
    }

    bool closeHandle(SerialHandle handle) override
    {
        const int fd = fdOf(handle);
        if (fd < 0)
            return false;
        // Let others open the device again; the lock goes with the descriptor.
        ioctl(fd, TIOCNXCL);
        readWaits.set(fd, 0);
        return ::close(fd) == 0 || errno == EINTR;
    }

private:
    ReadWaits readWaits;
};

} // namespace

bool dcbToTermios(const Dcb& dcb, termios* tio)
{
    // What termios cannot do is refused rather than silently dropped.
    if (!dcb.fBinary || dcb.fOutxDsrFlow || dcb.fDsrSensitivity || dcb.fErrorChar || dcb.fNull || dcb.fAbortOnError ||
        dcb.fDtrControl == kDtrControlHandshake || dcb.fRtsControl == kRtsControlToggle)
        return false;
    if ((dcb.fRtsControl == kRtsControlHandshake) != (dcb.fOutxCtsFlow != 0))
        return false;

    speed_t speed;
    if (!speedOf(dcb.BaudRate, &speed))
        return false;

    tcflag_t size;
    switch (dcb.ByteSize) {
    case 5:
        size = CS5;
        break;
    case 6:
        size = CS6;
        break;
    case 7:
        size = CS7;
        break;
    case 8:
        size = CS8;
        break;
    default:
        return false;
    }

    // The parity bit on the line. fParity (checking) changes nothing here:
    // checking in termios (INPCK) drops or replaces bad bytes, while here a
    // byte with a parity error passes as received, as it does on a port with
    // no error character. Mark and space are sticky parity (CMSPAR), PARODD
    // choosing a 1 bit.
    tcflag_t parity;
    switch (dcb.Parity) {
    case kNoParity:
        parity = 0;
        break;
    case kOddParity:
        parity = PARENB | PARODD;
        break;
    case kEvenParity:
        parity = PARENB;
        break;
    case kMarkParity:
        parity = PARENB | CMSPAR | PARODD;
        break;
    case kSpaceParity:
        parity = PARENB | CMSPAR;
        break;
    default:
        return false;
    }

    tcflag_t stop;
    switch (dcb.StopBits) {
    case kOneStopBit:
        stop = 0;
        break;
    case kTwoStopBits:
        stop = CSTOPB;
        break;
    case kOne5StopBits:
        // A UART sends one and a half stop bits for CSTOPB only with 5 data
        // bits; with more it would send two, which is not what was asked.
        if (dcb.ByteSize != 5)
            return false;
        stop = CSTOPB;
        break;
    default:
        return false;
    }

    termios out = *tio;
    out.c_iflag &= ~(BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK | IGNPAR);
#ifdef IUCLC
    out.c_iflag &= ~IUCLC;
#endif
#ifdef IMAXBEL
    out.c_iflag &= ~IMAXBEL;
#endif
#ifdef IUTF8
    out.c_iflag &= ~IUTF8;
#endif
    // A break would otherwise arrive as a zero byte that the device never sent.
    out.c_iflag |= IGNBRK;
    if (dcb.fOutX)
        out.c_iflag |= IXON;
    if (dcb.fInX)
        out.c_iflag |= IXOFF;
    out.c_oflag &= ~OPOST;
    out.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN | NOFLSH | TOSTOP);
    out.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    // CLOCAL: a missing carrier neither blocks nor hangs up the port.
    out.c_cflag |= CLOCAL | CREAD | size | parity | stop;
    if (dcb.fOutxCtsFlow)
        out.c_cflag |= CRTSCTS;
    out.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
    out.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
    if (cfsetispeed(&out, speed) != 0 || cfsetospeed(&out, speed) != 0)
        return false;
    *tio = out;
    return true;
}

void termiosToDcb(const termios& tio, int modemLines, Dcb* dcb)
{
    const std::uint32_t length = dcb->DCBlength;
    *dcb = Dcb{};
    dcb->DCBlength = length;
    dcb->BaudRate = rateOf(cfgetospeed(&tio));
    dcb->fBinary = 1;
    switch (tio.c_cflag & CSIZE) {
    case CS5:
        dcb->ByteSize = 5;
        break;
    case CS6:
        dcb->ByteSize = 6;
        break;
    case CS7:
        dcb->ByteSize = 7;
        break;
    default:
        dcb->ByteSize = 8;
        break;
    }
    if (tio.c_cflag & PARENB) {
        dcb->fParity = 1;
        if (tio.c_cflag & CMSPAR)
            dcb->Parity = (tio.c_cflag & PARODD) ? kMarkParity : kSpaceParity;
        else
            dcb->Parity = (tio.c_cflag & PARODD) ? kOddParity : kEvenParity;
    } else {
        dcb->Parity = kNoParity;
    }
    if (!(tio.c_cflag & CSTOPB))
        dcb->StopBits = kOneStopBit;
    else
        dcb->StopBits = (tio.c_cflag & CSIZE) == CS5 ? kOne5StopBits : kTwoStopBits;
    dcb->fOutX = (tio.c_iflag & IXON) ? 1 : 0;
    dcb->fInX = (tio.c_iflag & IXOFF) ? 1 : 0;
    dcb->XonChar = static_cast<char>(tio.c_cc[VSTART]);
    dcb->XoffChar = static_cast<char>(tio.c_cc[VSTOP]);
    dcb->EofChar = static_cast<char>(tio.c_cc[VEOF]);
    dcb->fDtrControl = (modemLines & TIOCM_DTR) ? kDtrControlEnable : kDtrControlDisable;
    if (tio.c_cflag & CRTSCTS) {
        dcb->fOutxCtsFlow = 1;
        dcb->fRtsControl = kRtsControlHandshake;
    } else {
        dcb->fRtsControl = (modemLines & TIOCM_RTS) ? kRtsControlEnable : kRtsControlDisable;
    }
}

bool sameLineSettings(const termios& wanted, const termios& held)
{
    const tcflag_t lineFlags = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS;
    if ((held.c_cflag & lineFlags) != (wanted.c_cflag & lineFlags))
        return false;
    // Without parity the sticky flag means nothing.
    if ((wanted.c_cflag & PARENB) && (held.c_cflag & CMSPAR) != (wanted.c_cflag & CMSPAR))
        return false;
    if ((held.c_iflag & (IXON | IXOFF)) != (wanted.c_iflag & (IXON | IXOFF)))
        return false;
    return cfgetospeed(&held) == cfgetospeed(&wanted) && cfgetispeed(&held) == cfgetispeed(&wanted);
}

SerialDriver& nativeSerialDriver()
{
    static PosixSerialDriver driver;
    return driver;
}

} // namespace platform
