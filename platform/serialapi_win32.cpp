// The serial layer on the Win32 communications calls. Handles are the Windows
// handles; our control block and time-outs are copied field by field into the
// Windows structures, so nothing depends on the two layouts being the same.

#include "platform/serialapi.h"

#include <windows.h>

namespace platform {

namespace {

HANDLE toNative(SerialHandle handle)
{
    return handle == kInvalidHandleValue ? INVALID_HANDLE_VALUE
                                         : reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle));
}

SerialHandle fromNative(HANDLE handle)
{
    return handle == INVALID_HANDLE_VALUE ? kInvalidHandleValue
                                          : SerialHandle(reinterpret_cast<std::uintptr_t>(handle));
}

// The fields that our control block and the system's share, by name.
#define OMNIPAN_DCB_FIELDS(X)                                                                                          \
    X(BaudRate)                                                                                                        \
    X(fBinary) X(fParity) X(fOutxCtsFlow) X(fOutxDsrFlow) X(fDtrControl) X(fDsrSensitivity) X(fTXContinueOnXoff)       \
        X(fOutX) X(fInX) X(fErrorChar) X(fNull) X(fRtsControl) X(fAbortOnError) X(XonLim) X(XoffLim) X(ByteSize)       \
            X(Parity) X(StopBits) X(XonChar) X(XoffChar) X(ErrorChar) X(EofChar) X(EvtChar)
#define OMNIPAN_COPY_FIELD(name) out->name = in.name;

void toNative(const Dcb& in, DCB* out)
{
    ZeroMemory(out, sizeof(DCB));
    out->DCBlength = sizeof(DCB);
    OMNIPAN_DCB_FIELDS(OMNIPAN_COPY_FIELD)
}

void fromNative(const DCB& in, Dcb* out)
{
    const std::uint32_t length = out->DCBlength;
    *out = Dcb{};
    out->DCBlength = length;
    OMNIPAN_DCB_FIELDS(OMNIPAN_COPY_FIELD)
}

#undef OMNIPAN_COPY_FIELD
#undef OMNIPAN_DCB_FIELDS

class Win32SerialDriver final : public SerialDriver
{
public:
    SerialHandle createFile(const char16_t* path, std::uint32_t desiredAccess, std::uint32_t shareMode,
                            std::uint32_t creationDisposition, std::uint32_t flagsAndAttributes) override
    {
        if (!path)
            return kInvalidHandleValue;
        // wchar_t is 16 bits on Windows, so the UTF-16 text passes as it is.
        static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wide characters");
        return fromNative(CreateFileW(reinterpret_cast<const wchar_t*>(path), desiredAccess, shareMode, nullptr,
                                      creationDisposition, flagsAndAttributes, nullptr));
    }

    bool getCommState(SerialHandle handle, Dcb* dcb) override
    {
        if (!dcb)
            return false;
        DCB native;
        ZeroMemory(&native, sizeof(native));
        native.DCBlength = sizeof(native);
        if (!GetCommState(toNative(handle), &native))
            return false;
        fromNative(native, dcb);
        return true;
    }

    bool setCommState(SerialHandle handle, const Dcb* dcb) override
    {
        if (!dcb)
            return false;
        DCB native;
        toNative(*dcb, &native);
        return SetCommState(toNative(handle), &native) != 0;
    }

    bool setCommTimeouts(SerialHandle handle, const CommTimeouts* timeouts) override
    {
        if (!timeouts)
            return false;
        // Passed on as they stand: the system itself carries out both settings
        // the port uses (return at once; or wait up to the total constant for
        // the first byte when the interval and the multiplier are at their
        // maximum).
        COMMTIMEOUTS native;
        native.ReadIntervalTimeout = timeouts->ReadIntervalTimeout;
        native.ReadTotalTimeoutMultiplier = timeouts->ReadTotalTimeoutMultiplier;
        native.ReadTotalTimeoutConstant = timeouts->ReadTotalTimeoutConstant;
        native.WriteTotalTimeoutMultiplier = timeouts->WriteTotalTimeoutMultiplier;
        native.WriteTotalTimeoutConstant = timeouts->WriteTotalTimeoutConstant;
        return SetCommTimeouts(toNative(handle), &native) != 0;
    }

    bool readFile(SerialHandle handle, void* buffer, std::uint32_t count, std::uint32_t* bytesRead) override
    {
        if (!bytesRead)
            return false;
        DWORD got = 0;
        const bool ok = ReadFile(toNative(handle), buffer, count, &got, nullptr) != 0;
        *bytesRead = got;
        return ok;
    }

    bool writeFile(SerialHandle handle, const void* data, std::uint32_t count, std::uint32_t* bytesWritten) override
    {
        if (!bytesWritten)
            return false;
        DWORD put = 0;
        const bool ok = WriteFile(toNative(handle), data, count, &put, nullptr) != 0;
        *bytesWritten = put;
        return ok;
    }

    bool purgeComm(SerialHandle handle, std::uint32_t flags) override
    {
        return PurgeComm(toNative(handle), flags) != 0;
    }

    bool flushFileBuffers(SerialHandle handle) override { return FlushFileBuffers(toNative(handle)) != 0; }

    bool closeHandle(SerialHandle handle) override { return CloseHandle(toNative(handle)) != 0; }
};

} // namespace

SerialDriver& nativeSerialDriver()
{
    static Win32SerialDriver driver;
    return driver;
}

} // namespace platform
