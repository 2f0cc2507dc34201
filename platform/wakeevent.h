#ifndef PLATFORM_WAKEEVENT_H
#define PLATFORM_WAKEEVENT_H

// One-shot wake-up objects for the priority mutex: a small stand-in for the
// event objects of the operating system, with the one property the mutex relies
// on: a signal that arrives before the wait still ends the wait (the object stays
// signalled until a wait sees it). No Qt in here.
//
// A manual-reset event stays signalled once set; an auto-reset event is reset by
// the wait that it ends.

namespace platform {

struct WakeEvent;
using EventHandle = WakeEvent*;

constexpr unsigned kInfinite = 0xFFFFFFFFu;

enum class WaitResult { Signalled, TimedOut, Failed };

// A new event, not signalled. nullptr when it cannot be created.
EventHandle createEvent(bool manualReset);
// Signals the event; false for a null handle.
bool setEvent(EventHandle event);
// Waits until the event is signalled or ms milliseconds have passed
// (kInfinite: no limit).
WaitResult waitForEvent(EventHandle event, unsigned ms);
// Releases the event. Nobody may wait on it any more.
bool closeEvent(EventHandle event);

// For tests: the number of events created so far in this process.
unsigned long eventsCreated();

// For tests: a function run by every wait right after it has ended, on the
// waiting thread (nullptr: none). Lets a test hold a woken waiter back.
using AfterWaitHook = void (*)();
void setAfterWaitHook(AfterWaitHook hook);

} // namespace platform

#endif // PLATFORM_WAKEEVENT_H
