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

TEST(MemoryBudget, ATakeThatDoesNotFitWaitsUntilAnotherHoldGivesItsBytesBack) {
    MemoryBudget budget(100);
    auto first = std::make_unique<MemoryBudget::Hold>(budget);
    first->take(60);
    MemoryBudget::Hold second(budget);
    second.take(40);  // fits exactly
    EXPECT_EQ(budget.held(), 100u);

    MemoryBudget::Hold third(budget);
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        third.take(30);
        taken = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(taken) << "no room while the others keep their bytes";
    first.reset();
    waiter.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(third.bytes(), 30u);
    EXPECT_EQ(budget.held(), 70u);
}

TEST(MemoryBudget, AHoldWithBytesOrAnUnusedBudgetNeverWaitsSoAnswersAlwaysMoveOn) {
    MemoryBudget budget(100);
    {
        // One answer larger than the budget goes through alone.
        MemoryBudget::Hold alone(budget);
        alone.take(250);
        EXPECT_EQ(budget.held(), 250u);
    }
    MemoryBudget::Hold first(budget);
    first.take(60);
    MemoryBudget::Hold second(budget);
    second.take(40);
    // Past the budget, but it holds bytes already: it goes on, so none waits on the other.
    first.take(50);
    EXPECT_EQ(budget.held(), 150u);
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
