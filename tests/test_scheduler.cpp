#include "batch_image_generator/generator/run/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "batch_image_generator/support/errors.h"

namespace tk {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ItemEnd = Scheduler::ItemEnd;

// What the lanes worked on, in the order they started.
struct WorkLog {
    std::mutex mutex;
    std::vector<std::pair<int, int>> started;  // (lane, position)
    std::vector<int> succeeded;                // positions
    std::vector<int> ended_lanes;

    void start(int lane, int position) {
        std::lock_guard lock(mutex);
        started.emplace_back(lane, position);
    }
    ItemEnd succeed(int position) {
        std::lock_guard lock(mutex);
        succeeded.push_back(position);
        return ItemEnd::succeeded;
    }
    std::vector<int> positions_started() {
        std::lock_guard lock(mutex);
        std::vector<int> positions;
        for (const auto& [lane, position] : started) {
            positions.push_back(position);
        }
        return positions;
    }
};

RequestGate::Clock steady() {
    return [] { return std::chrono::steady_clock::now(); };
}

TEST(Scheduler, AGivenBackItemStartsAfreshBeforeTheItemsNotTakenYet) {
    RequestGate gate(1, steady());
    Scheduler scheduler(3, 1, gate);
    WorkLog log;
    bool given_back = false;
    scheduler.run(
        [&](Scheduler::Lane& lane, int position) {
            log.start(lane.number(), position);
            if (position == 0 && !std::exchange(given_back, true)) {
                return ItemEnd::given_back;
            }
            return log.succeed(position);
        },
        [] {}, [&](int lane) { log.ended_lanes.push_back(lane); });
    EXPECT_THAT(log.positions_started(), ElementsAre(0, 0, 1, 2));
    EXPECT_THAT(log.succeeded, ElementsAre(0, 1, 2));
    EXPECT_THAT(log.ended_lanes, ElementsAre(0));
    EXPECT_FALSE(scheduler.stopped());
    EXPECT_EQ(scheduler.error(), "");
}

TEST(Scheduler, TheItemsOfALaneSetAsideGoToTheOtherLanesClaimedOneIncluded) {
    RequestGate gate(2, steady());
    Scheduler scheduler(6, 2, gate);
    WorkLog log;
    std::atomic<bool> lane1_started{false};
    std::vector<int> claimed_by_lane1;
    scheduler.run(
        [&](Scheduler::Lane& lane, int position) {
            log.start(lane.number(), position);
            if (lane.number() == 1) {
                // Claims its next item ahead, then is set aside: both go to lane 0.
                if (const std::optional<int> next = lane.claim_next()) {
                    claimed_by_lane1.push_back(*next);
                }
                lane1_started = true;
                return ItemEnd::lane_set_aside;
            }
            // Lane 0 goes on only once lane 1 has taken its items, so it has to wait for them.
            while (!lane1_started) {
                std::this_thread::sleep_for(1ms);
            }
            return log.succeed(position);
        },
        [] {}, [&](int lane) { log.ended_lanes.push_back(lane); });
    EXPECT_THAT(log.succeeded, UnorderedElementsAre(0, 1, 2, 3, 4, 5));
    ASSERT_EQ(claimed_by_lane1.size(), 1u);
    int lane1_items = 0;
    for (const auto& [lane, position] : log.started) {
        lane1_items += lane == 1 ? 1 : 0;
    }
    EXPECT_EQ(lane1_items, 1);
    EXPECT_THAT(log.ended_lanes, UnorderedElementsAre(0, 1));
}

TEST(Scheduler, AStopOrAnErrorStartsNothingNewAndEndsEveryLane) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        bool stopped;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"stop", [] { throw CancellationRequested("Generation cancelled."); }, true, ""},
        {"error", [] { throw std::runtime_error("the disk went away"); }, false,
         "the disk went away"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        RequestGate gate(1, steady());
        Scheduler scheduler(5, 1, gate);
        WorkLog log;
        scheduler.run(
            [&](Scheduler::Lane& lane, int position) {
                log.start(lane.number(), position);
                if (position == 1) {
                    test.fail();
                }
                return log.succeed(position);
            },
            [] {}, [&](int lane) { log.ended_lanes.push_back(lane); });
        EXPECT_THAT(log.positions_started(), ElementsAre(0, 1));
        EXPECT_EQ(scheduler.stopped(), test.stopped);
        EXPECT_EQ(scheduler.error(), test.error);
        EXPECT_TRUE(gate.closed());
        EXPECT_THAT(log.ended_lanes, ElementsAre(0));
    }
}

// Lane 1 ends its item while lane 0 still works on the last one, so lane 1 waits for items that
// lane 0 might give back. Lane 0 then meets a rate limit (one slot allowed from then on) and
// gives its slot back while it waits: it can take one again only if the waiting lane holds none.
TEST(Scheduler, ALaneWaitingForGivenBackItemsHoldsNoSlot) {
    RequestGate gate(2, steady());
    Scheduler scheduler(2, 2, gate);
    std::atomic<bool> lane0_working{false};
    std::atomic<int> lane1_takes{0};
    std::atomic<bool> got_slot_again{false};
    auto done = std::async(std::launch::async, [&] {
        const std::thread::id lane0_thread = std::this_thread::get_id();
        scheduler.run(
            [&](Scheduler::Lane& lane, int) {
                if (lane.number() == 1) {
                    while (!lane0_working) {
                        std::this_thread::sleep_for(1ms);
                    }
                    return ItemEnd::succeeded;
                }
                lane0_working = true;
                // Lane 1 has ended its item and is about to wait.
                while (lane1_takes < 2) {
                    std::this_thread::sleep_for(1ms);
                }
                std::this_thread::sleep_for(100ms);
                gate.rate_limited(0ms);
                lane.slot().release();
                got_slot_again = lane.slot().acquire();
                return ItemEnd::succeeded;
            },
            [&] {
                if (std::this_thread::get_id() != lane0_thread) {
                    ++lane1_takes;
                }
            },
            [](int) {});
    });
    if (done.wait_for(10s) == std::future_status::timeout) {
        gate.close();  // ends the wait for a slot that never comes
    }
    done.get();
    EXPECT_TRUE(got_slot_again);
}

}  // namespace
}  // namespace tk
