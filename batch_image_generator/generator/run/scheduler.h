#pragma once
// The one worker pool of every direct run. One worker per lane takes the next item (by its
// position, 0 .. items - 1) and hands it to the work function; the first lane works on the
// calling thread, every other on a thread of its own. One lane is a run one item after another;
// several are parallel requests, or several servers. It knows nothing of providers or records.
//
// - A worker holds a slot of the request gate only while it works on an item. One that waits
//   for items other lanes may still give back holds none: a lane waiting out a rate limit needs
//   a slot to go on, so a waiting worker that held one could block it for good.
// - Items given back (a try to start afresh elsewhere, or the items of a lane set aside) go to
//   whichever lane takes next, lowest position first, before any item not taken yet.
// - A lane may claim its next item ahead (for a provider that prepares it while the current
//   one runs); it then takes that item next.
// - Once the gate is closed (a stop, an account that cannot pay, records that cannot be
//   written), nothing new starts; the items being worked on finish.

#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>

#include "batch_image_generator/generator/run/request_gate.h"

namespace tk {

class Scheduler {
  public:
    // How a lane's work on one item ended.
    enum class ItemEnd {
        succeeded,
        failed,
        // To start afresh on whichever lane takes it next; this lane goes on.
        given_back,
        // Nothing was sent (the batch ended first): the item is left as if never taken, and
        // this lane ends.
        not_started,
        // This lane takes nothing more: the item, and the one it claimed ahead, go to the
        // others.
        lane_set_aside,
    };

    // One lane, as its work function sees it.
    class Lane {
      public:
        int number() const { return number_; }
        // Claims the item this lane runs next and returns its position; nothing when none is
        // left or nothing new may start. Asking again gives the same item.
        std::optional<int> claim_next();
        // The gate slot held for the item being worked on: given back while the work waits,
        // taken again before it goes on.
        GateSlot& slot() { return *slot_; }

      private:
        friend class Scheduler;
        Lane(Scheduler& scheduler, int number) : scheduler_(scheduler), number_(number) {}
        Scheduler& scheduler_;
        int number_;
        int ahead_ = -1;  // the position claimed ahead
        GateSlot* slot_ = nullptr;
    };

    // Works on the item at `position` on `lane`. CancellationRequested ends the lane as a stop,
    // any other exception ends it with an error; either closes the gate.
    using Work = std::function<ItemEnd(Lane& lane, int position)>;

    // `items` items over `lanes` lanes (no more lanes than items), under `gate`.
    Scheduler(int items, int lanes, RequestGate& gate);

    // Works on every item and returns once every lane has ended. `before_take` runs before a
    // lane takes its next item (with a slot held); `lane_ended` once a lane has ended, so that
    // what it prepared ahead is withdrawn.
    void run(const Work& work, const std::function<void()>& before_take,
             const std::function<void(int lane)>& lane_ended);

    // A lane ended on a stop.
    bool stopped() const { return stopped_; }
    // The message of the first error that ended a lane; empty when none did.
    const std::string& error() const { return error_; }

  private:
    // The next position to run, or -1 when there is none (or nothing new may start). With
    // `wait`, while none is left but items held by other lanes may still come back, waits.
    int take_next(std::unique_lock<std::mutex>& lock, bool wait);
    void run_lane(int number);
    // Gives the positions back, to be taken in order.
    void give_back(std::initializer_list<int> positions);
    // The item at a position is done with (ended, or left untaken).
    void done_with_one();

    const int items_;
    const int lanes_;
    RequestGate& gate_;
    const Work* work_ = nullptr;
    const std::function<void()>* before_take_ = nullptr;
    const std::function<void(int)>* lane_ended_ = nullptr;

    // Shared by the lanes, under mutex_.
    std::mutex mutex_;
    std::condition_variable changed_;
    int next_ = 0;
    std::deque<int> returned_;  // positions given back, in order
    int taken_ = 0;             // positions taken and neither ended nor given back
    bool stopped_ = false;
    std::string error_;
};

}  // namespace tk
