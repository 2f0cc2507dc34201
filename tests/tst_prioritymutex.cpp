#include "comm/prioritymutex.h"
#include "platform/wakeevent.h"

#include <QElapsedTimer>
#include <QSemaphore>
#include <QStringList>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Runs fn on a thread of its own; joined when the object goes. A standard thread
// rather than QThread, so that ThreadSanitizer sees the join.
class Runner
{
public:
    explicit Runner(std::function<void()> fn)
        : thread([this, fn = std::move(fn)] {
              fn();
              done = true;
          })
    {
    }
    ~Runner() { join(); }
    // Waits up to ms for fn to return; false when it has not.
    bool join(int ms = 10000)
    {
        QElapsedTimer t;
        t.start();
        while (!done) {
            if (t.elapsed() > ms)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (thread.joinable())
            thread.join();
        return true;
    }

private:
    std::atomic<bool> done{false};
    std::thread thread;
};

// The order in which the threads of a test took the mutex.
class Order
{
public:
    void add(const QString& who)
    {
        std::lock_guard<std::mutex> l(m);
        names << who;
    }
    QStringList get()
    {
        std::lock_guard<std::mutex> l(m);
        return names;
    }

private:
    // A standard mutex rather than QMutex: ThreadSanitizer sees through it.
    std::mutex m;
    QStringList names;
};

bool waitUntil(const std::function<bool()>& cond, int ms = 5000)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > ms)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// For the newcomer test: the first wait that ends while armed parks the woken
// waiter until the test lets it go on.
std::atomic<bool> hookArmed{false};
QSemaphore hookEntered;
QSemaphore hookRelease;
void parkingHook()
{
    bool expected = true;
    if (hookArmed.compare_exchange_strong(expected, false)) {
        hookEntered.release();
        hookRelease.acquire();
    }
}

} // namespace

class TestPriorityMutex : public QObject
{
    Q_OBJECT

private slots:
    void uncontendedCreatesNoEvent();
    void priorityWaiterOvertakes();
    void latestFirstWaiterWokenFirst();
    void newcomerTakesMutexBeforeWokenWaiter();
    void tryLockOnHeldAndFree_data();
    void tryLockOnHeldAndFree();
    void tryLockSucceedsWhenReleasedInTime();
    void timedWaitLeavesNoTrace();
    void stressMutualExclusion();
    void lockerReleasesOnlyItsOwnHold();
    void lockerRelockAndScope();
};

void TestPriorityMutex::uncontendedCreatesNoEvent()
{
    PriorityMutex m;
    const auto before = platform::eventsCreated();
    for (int i = 0; i < 1000; ++i) {
        m.lock();
        QVERIFY(m.isLocked());
        m.unlock();
        QVERIFY(!m.isLocked());
        m.lockFirst();
        m.unlock();
    }
    QVERIFY(m.tryLock(0));
    m.unlock();
    QVERIFY(m.tryLockFirst(50));
    m.unlock();
    QCOMPARE(platform::eventsCreated(), before);
    QCOMPARE(m.waiterCount(), 0);
}

void TestPriorityMutex::priorityWaiterOvertakes()
{
    PriorityMutex m;
    Order order;
    QSemaphore releaseB, releaseC;
    m.lock();
    Runner b([&] {
        m.lock();
        order.add("B");
        releaseB.acquire();
        m.unlock();
    });
    QVERIFY(waitUntil([&] { return m.waiterCount() == 1; }));
    Runner c([&] {
        m.lockFirst();
        order.add("C");
        releaseC.acquire();
        m.unlock();
    });
    QVERIFY(waitUntil([&] { return m.waiterCount() == 2; }));

    m.unlock();
    QVERIFY(waitUntil([&] { return order.get().size() == 1; }));
    QCOMPARE(order.get(), QStringList{"C"});
    QCOMPARE(m.waiterCount(), 1); // B stays queued

    releaseC.release();
    QVERIFY(waitUntil([&] { return order.get().size() == 2; }));
    QCOMPARE(order.get(), (QStringList{"C", "B"}));
    releaseB.release();
    QVERIFY(b.join());
    QVERIFY(c.join());
    QVERIFY(!m.isLocked());
    QCOMPARE(m.waiterCount(), 0);
}

void TestPriorityMutex::latestFirstWaiterWokenFirst()
{
    PriorityMutex m;
    Order order;
    m.lock();
    std::vector<std::unique_ptr<Runner>> runners;
    const QStringList names{"N1", "F1", "F2", "N2", "F3"};
    for (const QString& name : names) {
        const bool first = name.startsWith('F');
        const int queued = m.waiterCount();
        runners.emplace_back(new Runner([&m, &order, name, first] {
            first ? m.lockFirst() : m.lock();
            order.add(name);
            m.unlock();
        }));
        QVERIFY(waitUntil([&] { return m.waiterCount() == queued + 1; }));
    }
    m.unlock();
    for (auto& r : runners)
        QVERIFY(r->join());
    // Priority waiters, latest first; then normal waiters in their order.
    QCOMPARE(order.get(), (QStringList{"F3", "F2", "F1", "N1", "N2"}));
}

void TestPriorityMutex::newcomerTakesMutexBeforeWokenWaiter()
{
    PriorityMutex m;
    Order order;
    platform::setAfterWaitHook(parkingHook);
    m.lock();
    Runner b([&] {
        m.lock();
        order.add("B");
        m.unlock();
    });
    QVERIFY(waitUntil([&] { return m.waiterCount() == 1; }));
    hookArmed = true;
    m.unlock(); // wakes B, which the hook parks before its next try
    QVERIFY(hookEntered.tryAcquire(1, 5000));
    QCOMPARE(m.waiterCount(), 0);
    QVERIFY(!m.isLocked());

    // A newcomer takes the free mutex at once, although B was woken for it.
    m.lock();
    order.add("newcomer");
    hookRelease.release();
    // B loses its try and queues again.
    QVERIFY(waitUntil([&] { return m.waiterCount() == 1; }));
    m.unlock();
    QVERIFY(b.join());
    platform::setAfterWaitHook(nullptr);
    QCOMPARE(order.get(), (QStringList{"newcomer", "B"}));
}

void TestPriorityMutex::tryLockOnHeldAndFree_data()
{
    QTest::addColumn<bool>("first");
    QTest::newRow("tryLock") << false;
    QTest::newRow("tryLockFirst") << true;
}

void TestPriorityMutex::tryLockOnHeldAndFree()
{
    QFETCH(bool, first);
    PriorityMutex m;
    auto attempt = [&](int ms) { return first ? m.tryLockFirst(ms) : m.tryLock(ms); };

    const auto before = platform::eventsCreated();
    QVERIFY(attempt(0));
    QCOMPARE(platform::eventsCreated(), before); // a free mutex needs no event

    // Held by another thread, with one waiter queued: tryLock(0) fails at once
    // and leaves the queue as it was.
    Runner w([&] {
        m.lock();
        m.unlock();
    });
    QVERIFY(waitUntil([&] { return m.waiterCount() == 1; }));
    QElapsedTimer t;
    t.start();
    bool got = true;
    Runner other([&] { got = attempt(0); });
    QVERIFY(other.join());
    QVERIFY(!got);
    QVERIFY(t.elapsed() < 2000);
    QCOMPARE(m.waiterCount(), 1);
    m.unlock();
    QVERIFY(w.join());
}

void TestPriorityMutex::tryLockSucceedsWhenReleasedInTime()
{
    PriorityMutex m;
    QSemaphore held;
    Runner holder([&] {
        m.lock();
        held.release();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        m.unlock();
    });
    QVERIFY(held.tryAcquire(1, 5000));
    QElapsedTimer t;
    t.start();
    QVERIFY(m.tryLock(2000));
    QVERIFY(t.elapsed() >= 20);
    QVERIFY(t.elapsed() < 1900);
    m.unlock();
    QCOMPARE(m.waiterCount(), 0);
}

void TestPriorityMutex::timedWaitLeavesNoTrace()
{
    PriorityMutex m;
    m.lock();
    bool got = true;
    qint64 waited = 0;
    Runner r([&] {
        QElapsedTimer t;
        t.start();
        got = m.tryLockFirst(100);
        waited = t.elapsed();
    });
    QVERIFY(r.join());
    QVERIFY(!got);
    QVERIFY(waited >= 90);
    QCOMPARE(m.waiterCount(), 0);
    m.unlock();
    // The mutex works normally afterwards.
    QVERIFY(m.tryLock(0));
    m.unlock();
}

void TestPriorityMutex::stressMutualExclusion()
{
    PriorityMutex m;
    const int threads = 6;
    const int rounds = 20000;
    long counter = 0; // deliberately not atomic: the mutex protects it
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::vector<std::unique_ptr<Runner>> runners;
    for (int k = 0; k < threads; ++k) {
        runners.emplace_back(new Runner([&, k] {
            for (int i = 0; i < rounds; ++i) {
                switch ((i + k) % 4) {
                case 0:
                    m.lock();
                    break;
                case 1:
                    m.lockFirst();
                    break;
                case 2:
                    while (!m.tryLock(5)) {
                    }
                    break;
                default:
                    while (!m.tryLockFirst(5)) {
                    }
                    break;
                }
                if (inside.fetch_add(1) != 0)
                    overlap = true;
                ++counter;
                inside.fetch_sub(1);
                m.unlock();
            }
        }));
    }
    for (auto& r : runners)
        QVERIFY(r->join(120000));
    QVERIFY(!overlap);
    QCOMPARE(counter, long(threads) * rounds);
    QVERIFY(!m.isLocked());
    QCOMPARE(m.waiterCount(), 0);
}

void TestPriorityMutex::lockerReleasesOnlyItsOwnHold()
{
    PriorityMutex m;
    QSemaphore otherHolds, finish;
    {
        PriorityMutexLocker locker(&m, false);
        QVERIFY(m.isLocked());
        locker.unlock();
        QVERIFY(!m.isLocked());

        // Another thread now holds the mutex; this locker must leave it alone.
        Runner other([&] {
            m.lock();
            otherHolds.release();
            finish.acquire();
            m.unlock();
        });
        QVERIFY(otherHolds.tryAcquire(1, 5000));
        locker.unlock();
        QVERIFY(m.isLocked());
        finish.release();
        QVERIFY(other.join());
    }
    QVERIFY(!m.isLocked());

    // A locker without a hold of its own does not release, on destruction, the
    // hold that was taken outside it.
    {
        PriorityMutexLocker locker(&m, true);
        locker.unlock();
        m.lock();
    }
    QVERIFY(m.isLocked());
    m.unlock();
}

void TestPriorityMutex::lockerRelockAndScope()
{
    PriorityMutex m;
    {
        PriorityMutexLocker locker(&m, true);
        locker.relock();      // already held: no second lock (it would deadlock)
        locker.relockFirst(); // likewise
        QVERIFY(m.isLocked());
        locker.unlock();
        locker.relockFirst();
        QVERIFY(m.isLocked());
    }
    QVERIFY(!m.isLocked());
}

QTEST_GUILESS_MAIN(TestPriorityMutex)
#include "tst_prioritymutex.moc"
