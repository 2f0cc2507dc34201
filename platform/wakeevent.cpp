/*
 * Events are heap objects holding a flag under a mutex, with a condition variable that wakes
 * waiters when setEvent raises the flag. A wait checks the flag itself rather than relying on the
 * notification alone, so a set that comes before the wait still ends it. An auto-reset event
 * lowers the flag again under the same lock, so one set ends one wait. A process-wide counter and
 * an optional hook, both atomic, serve tests; the hook runs only after the lock is released.
 */
#include "platform/wakeevent.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

namespace platform {

struct WakeEvent
{
    explicit WakeEvent(bool manualReset) : manualReset(manualReset) {}

    std::mutex mutex;
    std::condition_variable signalledCond;
    bool signalled = false;
    // Fixed at creation; it decides whether a wait that ends also clears the flag.
    const bool manualReset;
};

namespace {
std::atomic<unsigned long> createdCount{0};
std::atomic<AfterWaitHook> afterWaitHook{nullptr};
} // namespace

EventHandle createEvent(bool manualReset)
{
    // nothrow new turns an allocation failure into nullptr, as the header promises, and the
    // counter rises only for events that exist.
    EventHandle event = new (std::nothrow) WakeEvent(manualReset);
    if (event)
        createdCount.fetch_add(1, std::memory_order_relaxed);
    return event;
}

bool setEvent(EventHandle event)
{
    if (!event)
        return false;
    // Notify while holding the event's mutex: the waiter may close the event as
    // soon as it sees the flag.
    std::lock_guard<std::mutex> guard(event->mutex);
    event->signalled = true;
    event->signalledCond.notify_all();
    return true;
}

WaitResult waitForEvent(EventHandle event, unsigned ms)
{
    if (!event)
        return WaitResult::Failed;
    bool ended;
    {
        std::unique_lock<std::mutex> lock(event->mutex);
        auto isSignalled = [event] { return event->signalled; };
        if (ms == kInfinite) {
            event->signalledCond.wait(lock, isSignalled);
            ended = true;
        } else {
            ended = event->signalledCond.wait_for(lock, std::chrono::milliseconds(ms), isSignalled);
        }
        // Only a wait that saw the flag clears it, and only for auto-reset events; a timed-out
        // wait leaves the flag as it was.
        if (ended && !event->manualReset)
            event->signalled = false;
    }
    if (AfterWaitHook hook = afterWaitHook.load())
        hook();
    return ended ? WaitResult::Signalled : WaitResult::TimedOut;
}

bool closeEvent(EventHandle event)
{
    if (!event)
        return false;
    delete event;
    return true;
}

unsigned long eventsCreated()
{
    return createdCount.load();
}

void setAfterWaitHook(AfterWaitHook hook)
{
    afterWaitHook.store(hook);
}

} // namespace platform
