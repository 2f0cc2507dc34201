/*
 * Routes each serial call of this layer to whichever driver is current at the moment of the call.
 * One atomic pointer holds that driver, with null standing for the native one, so nothing needs
 * setting up before the first call. serialDriver() resolves the pointer, setSerialDriver() swaps
 * it, and each forwarder resolves it afresh and calls through.
 */
#include "platform/serialapi.h"

#include <atomic>

namespace platform {

namespace {
// nullptr: the native driver.
std::atomic<SerialDriver*> currentDriver{nullptr};
} // namespace

SerialDriver& serialDriver()
{
    // The acquire load pairs with the exchange below, so a driver installed on another thread is
    // seen fully built.
    SerialDriver* driver = currentDriver.load(std::memory_order_acquire);
    return driver ? *driver : nativeSerialDriver();
}

SerialDriver* setSerialDriver(SerialDriver* driver)
{
    SerialDriver* previous = currentDriver.exchange(driver, std::memory_order_acq_rel);
    // The result is never null: with no installed driver the native one is reported, and handing
    // it back later routes calls exactly as null would.
    return previous ? previous : &nativeSerialDriver();
}

SerialHandle createFile(const char16_t* path, std::uint32_t desiredAccess, std::uint32_t shareMode,
                        std::uint32_t creationDisposition, std::uint32_t flagsAndAttributes)
{
    // Resolved anew on every call, so a swap takes effect from the next call on.
    return serialDriver().createFile(path, desiredAccess, shareMode, creationDisposition, flagsAndAttributes);
}

bool getCommState(SerialHandle handle, Dcb* dcb)
{
    return serialDriver().getCommState(handle, dcb);
}

bool setCommState(SerialHandle handle, const Dcb* dcb)
{
    return serialDriver().setCommState(handle, dcb);
}

bool setCommTimeouts(SerialHandle handle, const CommTimeouts* timeouts)
{
    return serialDriver().setCommTimeouts(handle, timeouts);
}

bool readFile(SerialHandle handle, void* buffer, std::uint32_t count, std::uint32_t* bytesRead)
{
    return serialDriver().readFile(handle, buffer, count, bytesRead);
}

bool writeFile(SerialHandle handle, const void* data, std::uint32_t count, std::uint32_t* bytesWritten)
{
    return serialDriver().writeFile(handle, data, count, bytesWritten);
}

bool purgeComm(SerialHandle handle, std::uint32_t flags)
{
    return serialDriver().purgeComm(handle, flags);
}

bool flushFileBuffers(SerialHandle handle)
{
    return serialDriver().flushFileBuffers(handle);
}

bool closeHandle(SerialHandle handle)
{
    return serialDriver().closeHandle(handle);
}

} // namespace platform
