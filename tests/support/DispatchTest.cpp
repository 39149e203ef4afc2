#include "support/Dispatch.h"

#include "EventLoop.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(RunOnMainQueue, RunsLaterOnTheMainThreadNeverInline)
{
    std::atomic<bool> ran{false};
    bool onMainThread = false;
    runOnMainQueue([&] {
        onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        ran = true;
    });
    EXPECT_FALSE(ran);
    ASSERT_TRUE(testkit::runUntil([&] { return ran.load(); }));
    EXPECT_TRUE(onMainThread);
}
