#include "core/runtime/notifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tavrelin_core::ManualExecutor;
using tavrelin_core::Notifier;

TEST(Notifier, StoresOnePermitHoweverOftenItIsNotified) {
    for (int notifications : {1, 2, 5}) {
        SCOPED_TRACE(notifications);
        ManualExecutor executor;
        Notifier notifier(executor);
        for (int i = 0; i < notifications; ++i) notifier.notify();
        int woken = 0;
        notifier.wait([&] { ++woken; });
        notifier.wait([&] { ++woken; });
        executor.run_all();
        EXPECT_EQ(woken, 1);
        notifier.notify();
        executor.run_all();
        EXPECT_EQ(woken, 2);
    }
}

TEST(Notifier, WakesOneWaiterPerNotifyInArrivalOrder) {
    ManualExecutor executor;
    Notifier notifier(executor);
    std::vector<std::string> woken;
    for (auto name : {"first", "second", "third"}) notifier.wait([&, name] { woken.push_back(name); });
    executor.run_all();
    EXPECT_TRUE(woken.empty());

    notifier.notify();
    notifier.notify();
    executor.run_all();
    EXPECT_EQ(woken, (std::vector<std::string>{"first", "second"}));
    notifier.notify();
    executor.run_all();
    EXPECT_EQ(woken, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(Notifier, ANotifyThatWokeAWaiterLeavesNoPermitBehind) {
    ManualExecutor executor;
    Notifier notifier(executor);
    int woken = 0;
    notifier.wait([&] { ++woken; });
    notifier.notify();
    notifier.wait([&] { ++woken; });
    executor.run_all();
    EXPECT_EQ(woken, 1);
}

TEST(Notifier, AWaiterRunsOnTheExecutorNotInsideNotify) {
    ManualExecutor executor;
    Notifier notifier(executor);
    bool woken = false;
    notifier.wait([&] { woken = true; });
    notifier.notify();
    EXPECT_FALSE(woken);
    EXPECT_EQ(executor.pending(), 1u);
    executor.run_all();
    EXPECT_TRUE(woken);
}

}  // namespace
