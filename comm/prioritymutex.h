#ifndef COMM_PRIORITYMUTEX_H
#define COMM_PRIORITYMUTEX_H

class PriorityMutexPrivate;

// A mutex that keeps its sleeping waiters in an explicit queue and lets each
// caller choose whether to wait at the back of the queue (lock) or jump to its
// front (lockFirst): priority waiters overtake all normal waiters, and among
// themselves the latest to arrive is woken first.
//
// An unlock wakes exactly one waiter, the head of the queue, but does not hand
// the mutex over: a thread that arrives in between may take it, and the woken
// waiter then queues again. Uncontended lock and unlock cost a few atomic
// instructions; a waiter sleeps on a wake-up object of its own, created for that
// one wait. Not recursive.
class PriorityMutex
{
public:
    PriorityMutex();
    // Only when no thread holds or waits for the mutex.
    ~PriorityMutex();

    PriorityMutex(const PriorityMutex&) = delete;
    PriorityMutex& operator=(const PriorityMutex&) = delete;

    void lock();
    void lockFirst();
    void unlock();
    // Like lock()/lockFirst(), waiting at most ms milliseconds; true when the
    // caller now holds the mutex. A wait that runs out leaves no trace in the queue.
    bool tryLock(int ms);
    bool tryLockFirst(int ms);

    // Whether some thread holds the mutex (a plain snapshot).
    bool isLocked() const;
    // The number of queued waiters (a snapshot, taken under the guard); for tests.
    int waiterCount() const;

private:
    void lockQueued(bool first);
    bool tryLockQueued(int ms, bool first);

    PriorityMutexPrivate* d;
};

// Takes a priority mutex for a scope. It keeps a record of its own hold, so it
// only ever releases a hold that it took itself, never one of another thread.
class PriorityMutexLocker
{
public:
    PriorityMutexLocker(PriorityMutex* mutex, bool first);
    ~PriorityMutexLocker();

    PriorityMutexLocker(const PriorityMutexLocker&) = delete;
    PriorityMutexLocker& operator=(const PriorityMutexLocker&) = delete;

    // Take the mutex again (at the back or the front of the queue) unless this
    // locker already holds it.
    void relock();
    void relockFirst();
    // Release the mutex if this locker holds it.
    void unlock();

private:
    PriorityMutex* mutex;
    bool held = false;
};

#endif // COMM_PRIORITYMUTEX_H
