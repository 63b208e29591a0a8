#include "batch_image_generator/support/memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "batch_image_generator/support/errors.h"

namespace tk {
namespace {

using namespace std::chrono_literals;

TEST(MemoryBudget, ATakeThatDoesNotFitWaitsUntilAnOlderHoldGivesItsBytesBack) {
    MemoryBudget budget(100);
    auto older = std::make_unique<MemoryBudget::Hold>(budget);
    older->take(60);
    MemoryBudget::Hold younger(budget);
    younger.take(40);  // fits exactly
    EXPECT_EQ(budget.held(), 100u);

    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        younger.take(30);
        taken = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(taken) << "no room while the older hold keeps its bytes";
    older.reset();
    waiter.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(younger.bytes(), 70u);
    EXPECT_EQ(budget.held(), 70u);
}

TEST(MemoryBudget, TheOldestHoldNeverWaitsSoAnswersAlwaysMoveOn) {
    MemoryBudget budget(100);
    MemoryBudget::Hold oldest(budget);
    MemoryBudget::Hold other(budget);
    other.take(90);
    // Past the budget, and while a younger hold keeps most of it: the oldest goes on.
    oldest.take(250);
    EXPECT_EQ(budget.held(), 340u);
}

TEST(MemoryBudget, AStopEndsAWaitForRoom) {
    MemoryBudget budget(100);
    MemoryBudget::Hold older(budget);
    older.take(100);
    MemoryBudget::Hold younger(budget);
    std::atomic<bool> stop{false};
    std::optional<std::string> error;
    std::thread waiter([&] {
        try {
            younger.take(10, [&] { return stop.load(); });
        } catch (const CancellationRequested& e) {
            error = e.what();
        }
    });
    std::this_thread::sleep_for(150ms);
    stop = true;
    waiter.join();
    EXPECT_EQ(error, "Generation cancelled.");
    EXPECT_EQ(younger.bytes(), 0u);
    EXPECT_EQ(budget.held(), 100u);
}

}  // namespace
}  // namespace tk
