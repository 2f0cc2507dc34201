#ifndef PLATFORM_SERIALAPI_H
#define PLATFORM_SERIALAPI_H

// Our own small serial-port layer, shaped like the Windows communications calls
// that SerialPort is written against: open a device path, read and write its
// device control block, set its time-outs, read, write, purge, drain, close.
// The types and constants below are this layer's own; they carry the values that
// the Windows calls use, so the Win32 backend converts field by field and the
// POSIX backend maps them to termios. No Qt in here.
//
// Every call goes to the current driver. The native one (POSIX here, Win32 on
// Windows) is the default; tests install a fake driver with setSerialDriver().

#include <cstdint>

namespace platform {

// An open device, or kInvalidHandleValue. Opaque: only the driver that returned
// it knows what it stands for.
enum class SerialHandle : std::uintptr_t {};
constexpr SerialHandle kInvalidHandleValue{~std::uintptr_t(0)};

// Device control block: the line settings of a port. 28 bytes with the flag
// bits packed into one 32-bit word, as the Windows block is.
struct Dcb
{
    std::uint32_t DCBlength;             // size of the block in bytes
    std::uint32_t BaudRate;              // bits per second
    std::uint32_t fBinary : 1;           // binary mode, no end-of-file check
    std::uint32_t fParity : 1;           // parity checking on
    std::uint32_t fOutxCtsFlow : 1;      // output held while CTS is off
    std::uint32_t fOutxDsrFlow : 1;      // output held while DSR is off
    std::uint32_t fDtrControl : 2;       // kDtrControl*
    std::uint32_t fDsrSensitivity : 1;   // input ignored while DSR is off
    std::uint32_t fTXContinueOnXoff : 1; // go on sending after XOFF was sent
    std::uint32_t fOutX : 1;             // XON/XOFF on output
    std::uint32_t fInX : 1;              // XON/XOFF on input
    std::uint32_t fErrorChar : 1;        // replace bytes with parity errors by ErrorChar
    std::uint32_t fNull : 1;             // drop zero bytes
    std::uint32_t fRtsControl : 2;       // kRtsControl*
    std::uint32_t fAbortOnError : 1;     // stop reading and writing on a line error
    std::uint32_t fDummy2 : 17;
    std::uint16_t wReserved;
    std::uint16_t XonLim;  // input bytes left when XON is sent
    std::uint16_t XoffLim; // free input space left when XOFF is sent
    std::uint8_t ByteSize; // data bits
    std::uint8_t Parity;   // kNoParity ... kSpaceParity
    std::uint8_t StopBits; // kOneStopBit, kOne5StopBits, kTwoStopBits
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    std::uint16_t wReserved1;
};
static_assert(sizeof(Dcb) == 28, "the control block is 28 bytes");

// Parity byte.
constexpr std::uint8_t kNoParity = 0;
constexpr std::uint8_t kOddParity = 1;
constexpr std::uint8_t kEvenParity = 2;
constexpr std::uint8_t kMarkParity = 3;
constexpr std::uint8_t kSpaceParity = 4;

// Stop-bits byte.
constexpr std::uint8_t kOneStopBit = 0;
constexpr std::uint8_t kOne5StopBits = 1;
constexpr std::uint8_t kTwoStopBits = 2;

// fDtrControl.
constexpr unsigned kDtrControlDisable = 0;
constexpr unsigned kDtrControlEnable = 1;
constexpr unsigned kDtrControlHandshake = 2;

// fRtsControl.
constexpr unsigned kRtsControlDisable = 0;
constexpr unsigned kRtsControlEnable = 1;
constexpr unsigned kRtsControlHandshake = 2;
constexpr unsigned kRtsControlToggle = 3;

// Time-outs of reads and writes, in milliseconds.
struct CommTimeouts
{
    std::uint32_t ReadIntervalTimeout;
    std::uint32_t ReadTotalTimeoutMultiplier;
    std::uint32_t ReadTotalTimeoutConstant;
    std::uint32_t WriteTotalTimeoutMultiplier;
    std::uint32_t WriteTotalTimeoutConstant;
};

constexpr std::uint32_t kMaxDword = 0xFFFFFFFFu;

// createFile access, creation and share values.
constexpr std::uint32_t kGenericRead = 0x80000000u;
constexpr std::uint32_t kGenericWrite = 0x40000000u;
constexpr std::uint32_t kOpenExisting = 3;

// purgeComm flags.
constexpr std::uint32_t kPurgeTxAbort = 0x0001;
constexpr std::uint32_t kPurgeRxAbort = 0x0002;
constexpr std::uint32_t kPurgeTxClear = 0x0004;
constexpr std::uint32_t kPurgeRxClear = 0x0008;

// The calls a serial backend provides. Boolean results are true on success.
class SerialDriver
{
public:
    virtual ~SerialDriver() = default;

    // Opens the existing device at path (UTF-16, zero-terminated) for exclusive
    // use. kInvalidHandleValue when it is missing, in use or not accessible.
    virtual SerialHandle createFile(const char16_t* path, std::uint32_t desiredAccess, std::uint32_t shareMode,
                                    std::uint32_t creationDisposition, std::uint32_t flagsAndAttributes) = 0;
    // Fills *dcb with the device's current line settings.
    virtual bool getCommState(SerialHandle handle, Dcb* dcb) = 0;
    // Puts the whole block into the device; false when the driver refuses any of it.
    virtual bool setCommState(SerialHandle handle, const Dcb* dcb) = 0;
    virtual bool setCommTimeouts(SerialHandle handle, const CommTimeouts* timeouts) = 0;
    // Reads at most count bytes under the time-outs; *bytesRead is their number.
    virtual bool readFile(SerialHandle handle, void* buffer, std::uint32_t count, std::uint32_t* bytesRead) = 0;
    // Writes count bytes; returns when the driver has taken them or has failed.
    virtual bool writeFile(SerialHandle handle, const void* data, std::uint32_t count, std::uint32_t* bytesWritten) = 0;
    // Drops pending input and/or output (kPurge* flags).
    virtual bool purgeComm(SerialHandle handle, std::uint32_t flags) = 0;
    // Returns when all pending output has been sent.
    virtual bool flushFileBuffers(SerialHandle handle) = 0;
    // Releases the device for other users.
    virtual bool closeHandle(SerialHandle handle) = 0;
};

// The backend of this platform: POSIX termios, or the Win32 calls on Windows.
SerialDriver& nativeSerialDriver();

// The driver that the calls below go to (the native one unless a test installed
// another). setSerialDriver(nullptr) restores the native driver; the result is
// the driver that was current before. Installing a driver while a port is open
// leaves that port's handle meaningless to the new driver: swap only between tests.
SerialDriver& serialDriver();
SerialDriver* setSerialDriver(SerialDriver* driver);

// Forwarders to the current driver, named after the calls they stand for.
SerialHandle createFile(const char16_t* path, std::uint32_t desiredAccess, std::uint32_t shareMode,
                        std::uint32_t creationDisposition, std::uint32_t flagsAndAttributes);
bool getCommState(SerialHandle handle, Dcb* dcb);
bool setCommState(SerialHandle handle, const Dcb* dcb);
bool setCommTimeouts(SerialHandle handle, const CommTimeouts* timeouts);
bool readFile(SerialHandle handle, void* buffer, std::uint32_t count, std::uint32_t* bytesRead);
bool writeFile(SerialHandle handle, const void* data, std::uint32_t count, std::uint32_t* bytesWritten);
bool purgeComm(SerialHandle handle, std::uint32_t flags);
bool flushFileBuffers(SerialHandle handle);
bool closeHandle(SerialHandle handle);

} // namespace platform

#endif // PLATFORM_SERIALAPI_H
