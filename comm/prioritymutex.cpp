#include "comm/prioritymutex.h"

#include "platform/wakeevent.h"

#include <QElapsedTimer>
#include <QList>

#include <atomic>
#include <thread>

class PriorityMutexPrivate
{
public:
    // Guard flag: 1 while a thread is inside the bookkeeping. Held only for short
    // stretches; nobody sleeps while holding it.
    std::atomic<int> spin{0};
    // 1 while some thread holds the mutex.
    std::atomic<int> locked{0};
    // Sleeping waiters; the head is woken next. Only touched under the guard.
    QList<platform::EventHandle> waiters;

    void takeGuard()
    {
        int expected = 0;
        while (!spin.compare_exchange_weak(expected, 1))
            expected = 0;
    }

    void dropGuard() { spin.exchange(0); }

    // Only under the guard.
    bool tryTake()
    {
        int expected = 0;
        return locked.compare_exchange_strong(expected, 1);
    }

    void enqueue(platform::EventHandle event, bool first)
    {
        if (first)
            waiters.prepend(event);
        else
            waiters.append(event);
    }
};

PriorityMutex::PriorityMutex() : d(new PriorityMutexPrivate) {}

PriorityMutex::~PriorityMutex()
{
    for (platform::EventHandle event : qAsConst(d->waiters))
        platform::closeEvent(event);
    delete d;
}

void PriorityMutex::lock()
{
    lockQueued(false);
}

void PriorityMutex::lockFirst()
{
    lockQueued(true);
}

void PriorityMutex::lockQueued(bool first)
{
    d->takeGuard();
    while (!d->tryTake()) {
        platform::EventHandle event = platform::createEvent(true);
        if (!event) {
            // No wake-up object to sleep on: keep trying without one.
            d->dropGuard();
            std::this_thread::yield();
            d->takeGuard();
            continue;
        }
        d->enqueue(event, first);
        d->dropGuard();
        platform::waitForEvent(event, platform::kInfinite);
        d->takeGuard();
        // The unlock that woke us took the event out of the queue.
        platform::closeEvent(event);
    }
    d->dropGuard();
}

void PriorityMutex::unlock()
{
    d->takeGuard();
    d->locked.exchange(0);
    if (!d->waiters.isEmpty())
        platform::setEvent(d->waiters.takeFirst());
    d->dropGuard();
}

bool PriorityMutex::tryLock(int ms)
{
    return tryLockQueued(ms, false);
}

bool PriorityMutex::tryLockFirst(int ms)
{
    return tryLockQueued(ms, true);
}

bool PriorityMutex::tryLockQueued(int ms, bool first)
{
    if (ms < 0)
        ms = 0;
    d->takeGuard();
    if (d->tryTake()) {
        d->dropGuard();
        return true;
    }
    platform::EventHandle event = platform::createEvent(false);
    if (!event) {
        // No wake-up object: try now and then until the time is up.
        d->dropGuard();
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            std::this_thread::yield();
            d->takeGuard();
            const bool taken = d->tryTake();
            d->dropGuard();
            if (taken)
                return true;
            if (timer.elapsed() >= ms)
                return false;
        }
    }
    d->enqueue(event, first);
    d->dropGuard();

    platform::waitForEvent(event, unsigned(ms));

    d->takeGuard();
    const bool taken = d->tryTake();
    // Still queued when the wait ran out; an unlock that woke us removed it.
    d->waiters.removeOne(event);
    platform::closeEvent(event);
    d->dropGuard();
    return taken;
}

bool PriorityMutex::isLocked() const
{
    return d->locked.load() != 0;
}

int PriorityMutex::waiterCount() const
{
    d->takeGuard();
    const int count = d->waiters.size();
    d->dropGuard();
    return count;
}

PriorityMutexLocker::PriorityMutexLocker(PriorityMutex* mutex, bool first) : mutex(mutex)
{
    if (first)
        relockFirst();
    else
        relock();
}

PriorityMutexLocker::~PriorityMutexLocker()
{
    unlock();
}

void PriorityMutexLocker::relock()
{
    if (held)
        return;
    mutex->lock();
    held = true;
}

void PriorityMutexLocker::relockFirst()
{
    if (held)
        return;
    mutex->lockFirst();
    held = true;
}

void PriorityMutexLocker::unlock()
{
    if (!held)
        return;
    held = false;
    mutex->unlock();
}
