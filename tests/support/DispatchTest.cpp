/*
 * Tests the three dispatch helpers. runOnMainQueue posts closures to the application's main thread
 * in posting order, never runs them inline, and honours positive delays. runInBackground runs
 * closures on worker threads, grows the pool past any fixed size, and does not keep a blocked
 * worker from letting the process end. synchronized(object, closure) holds a recursive lock per
 * object address, releases it when the closure throws, and stays exact under contention. Each
 * main-queue test drives the event loop through testkit::runUntil until its closures have run.
 */
#include "support/Dispatch.h"

#include "ChildProcess.h"
#include "QtPrinters.h"
#include "EventLoop.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

bool onMainThread()
{
    // The main thread is taken as the one the application object lives in, so a QCoreApplication
    // must exist.
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

} // namespace

TEST(RunOnMainQueue, RunsLaterOnTheMainThreadNeverInline)
{
    std::atomic<bool> ran{false};
    bool ranOnMainThread = false;
    runOnMainQueue([&] {
        ranOnMainThread = onMainThread();
        ran = true;
    });
    // Checked right after posting; if the closure ran inside the call, ran would already be true
    // here.
    EXPECT_FALSE(ran) << "ran inside the call that posted it";
    ASSERT_TRUE(testkit::runUntil([&] { return ran.load(); }));
    EXPECT_TRUE(ranOnMainThread);
}

TEST(RunOnMainQueue, KeepsPostingOrderFromAPlainThread)
{
    constexpr int count = 2000;
    std::vector<int> order;
    std::atomic<bool> allOnMainThread{true};
    // Posting comes from a plain std::thread with no event loop. order is only touched by closures
    // on the main thread, so it needs no lock.
    std::thread poster([&] {
        for (int i = 0; i < count; ++i)
            runOnMainQueue([&, i] {
                allOnMainThread = allOnMainThread && onMainThread();
                order.push_back(i);
            });
    });
    poster.join();
    ASSERT_TRUE(testkit::runUntil([&] { return order.size() == count; })) << order.size() << " of " << count;
    EXPECT_TRUE(allOnMainThread);
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(order[i], i);
}

TEST(RunOnMainQueue, NoDelayAndNegativeDelayRunInPostingOrderWithoutATimer)
{
    std::vector<int> order;
    // Negative and zero delays are treated alike, so the three closures keep the order they were
    // posted in.
    runOnMainQueue([&] { order.push_back(1); }, -3.0);
    runOnMainQueue([&] { order.push_back(2); }, 0.0);
    runOnMainQueue([&] { order.push_back(3); }, -0.5);
    ASSERT_TRUE(testkit::runUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(RunOnMainQueue, ATinyPositiveDelayIsNotRoundedDownToNone)
{
    std::vector<int> order;
    // 1e-7 seconds is far below a millisecond. If it were rounded down to no delay it would run
    // first, so the expected order {2, 1} shows it took the delayed path.
    runOnMainQueue([&] { order.push_back(1); }, 1e-7);
    runOnMainQueue([&] { order.push_back(2); });
    ASSERT_TRUE(testkit::runUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

TEST(RunOnMainQueue, ADelayedClosureDoesNotRunEarly)
{
    // 0.0601 s is 60.1 ms; a timer cut to 60 ms could fire before the delay, which the elapsed
    // check would catch.
    for (const double delay : {0.0601, 0.15}) {
        std::atomic<bool> ran{false};
        std::chrono::steady_clock::duration elapsed{};
        const auto posted = std::chrono::steady_clock::now();
        std::thread poster([&] {
            runOnMainQueue(
                [&] {
                    elapsed = std::chrono::steady_clock::now() - posted;
                    ran = true;
                },
                delay);
        });
        poster.join();
        ASSERT_TRUE(testkit::runUntil([&] { return ran.load(); }));
        EXPECT_GE(std::chrono::duration<double>(elapsed).count(), delay) << "delay " << delay;
    }
}

TEST(RunInBackground, RunsOffTheMainThread)
{
    std::atomic<bool> ran{false};
    std::atomic<bool> ranOffMainThread{false};
    runInBackground([&] {
        ranOffMainThread = !onMainThread();
        ran = true;
    });
    ASSERT_TRUE(testkit::runUntil([&] { return ran.load(); }));
    EXPECT_TRUE(ranOffMainThread);
}

// Closures that block until all of them have started only finish when the pool grows past any fixed size.
TEST(RunInBackground, GrowsSoThatBlockingClosuresAllRunAtOnce)
{
    struct Shared {
        std::mutex mutex;
        std::condition_variable allStarted;
        int started = 0;
        std::atomic<int> sawEveryone{0};
        std::atomic<int> finished{0};
    };
    auto shared = std::make_shared<Shared>();  // outlives the test if a worker is still waiting
    // For example, 8 hardware threads give 24 closures, more than a pool sized to the cores could
    // run together.
    const int count = int(std::thread::hardware_concurrency()) * 2 + 8;
    for (int round = 0; round < 2; ++round) {  // the second round also meets the idle workers of the first
        shared->started = 0;
        shared->sawEveryone = 0;
        shared->finished = 0;
        for (int i = 0; i < count; ++i)
            runInBackground([shared, count] {
                std::unique_lock lock(shared->mutex);
                ++shared->started;
                shared->allStarted.notify_all();
                // Each closure waits at most 5 s for all the others to start; sawEveryone counts
                // only those that saw the full count in time.
                if (shared->allStarted.wait_for(lock, 5s, [&] { return shared->started == count; }))
                    ++shared->sawEveryone;
                ++shared->finished;
            });
        ASSERT_TRUE(testkit::runUntil([&] { return shared->finished.load() == count; }, 20s)) << "round " << round;
        EXPECT_EQ(shared->sawEveryone.load(), count) << "round " << round;
    }
}

TEST(RunInBackground, ABlockedWorkerDoesNotHoldUpTheEndOfTheProcess)
{
    if (testkit::inChildProcess()) {
        static std::mutex never;
        // The main thread holds the mutex, so the worker's lock never succeeds. The child then
        // returns with that worker still blocked.
        never.lock();
        runInBackground([] { never.lock(); });  // blocks until the process ends
        QThread::msleep(50);
        return;
    }
    // The parent reruns this same test in a child with a 20 s limit and expects a normal exit with
    // code 0.
    const testkit::ChildResult child =
        testkit::runTestInChild(QStringLiteral("RunInBackground.ABlockedWorkerDoesNotHoldUpTheEndOfTheProcess"), {},
                                20s);
    EXPECT_TRUE(child.finished) << "the process did not end with a worker still blocked";
    EXPECT_EQ(child.exitCode, 0) << child.output.constData();
}

TEST(Synchronized, IsRecursiveOnOneThread)
{
    int object = 0;
    int depth = 0;
    // The nested entries on the same object from the same thread must not deadlock, so depth
    // reaches 3.
    synchronized(&object, [&] {
        ++depth;
        synchronized(&object, [&] {
            ++depth;
            synchronized(&object, [&] { ++depth; });
        });
    });
    EXPECT_EQ(depth, 3);
}

TEST(Synchronized, ASecondThreadWaitsUntilTheFirstLeaves)
{
    int object = 0;
    int otherObject = 0;
    std::atomic<bool> firstInside{false};
    std::atomic<bool> releaseFirst{false};
    std::atomic<bool> secondInside{false};
    std::atomic<bool> otherObjectEntered{false};

    std::thread first([&] {
        synchronized(&object, [&] {
            firstInside = true;
            while (!releaseFirst)
                std::this_thread::sleep_for(1ms);
        });
    });
    while (!firstInside)
        std::this_thread::sleep_for(1ms);
    std::thread second([&] { synchronized(&object, [&] { secondInside = true; }); });
    std::thread third([&] { synchronized(&otherObject, [&] { otherObjectEntered = true; }); });

    // The third thread uses a different object and must finish while the first still holds its
    // lock.
    third.join();  // another object's lock is independent
    EXPECT_TRUE(otherObjectEntered);
    // Gives the blocked second thread time to enter if the lock failed to hold it.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(secondInside) << "entered while the first thread held the lock";
    releaseFirst = true;
    first.join();
    second.join();
    EXPECT_TRUE(secondInside);
}

// Locks are made and freed as threads come and go; a lock freed while in use would let updates collide.
TEST(Synchronized, KeepsCountsExactUnderContention)
{
    // Eight threads split over two counters, four on each, expect 4 × 20000 = 80000 per counter.
    // The read-then-write increment would lose counts without the lock.
    constexpr int threads = 8;
    constexpr int rounds = 20000;
    long counters[2] = {0, 0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            long &counter = counters[t % 2];
            for (int i = 0; i < rounds; ++i)
                synchronized(&counter, [&] { counter = counter + 1; });
        });
    for (std::thread &worker : workers)
        worker.join();
    EXPECT_EQ(counters[0], long(threads / 2) * rounds);
    EXPECT_EQ(counters[1], long(threads / 2) * rounds);
}

TEST(Synchronized, ReleasesTheLockWhenTheClosureThrows)
{
    int object = 0;
    EXPECT_THROW(synchronized(&object, [] { throw std::runtime_error("failed"); }), std::runtime_error);
    std::atomic<bool> entered{false};
    // If the throw had left the lock held, this thread would never enter and the join would hang.
    std::thread other([&] { synchronized(&object, [&] { entered = true; }); });
    other.join();
    EXPECT_TRUE(entered);
}
