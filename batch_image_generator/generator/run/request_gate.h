#pragma once
// How many items a parallel run keeps in flight at the provider, and the pause that a rate limit
// imposes on every request not sent yet.
//
// A rate limit halves the number allowed in flight (at least one stays allowed); each success
// allows one more again, up to the number the run started with. When the service tells how many
// requests it still takes (x-ratelimit-remaining-requests), no more than that are started.
// Items already in flight are never interrupted: a lower number takes effect as they finish.
//
// After a rate limit the requests held back do not all start in the same instant: each start
// waits its turn, spaced by the pause the service asked for (at most a second); the spacing
// shrinks again with every success.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace tk {

// The most items a run keeps in flight ("Parallel requests", --parallel-requests).
inline constexpr int MAX_PARALLEL_REQUESTS = 16;

class RequestGate {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `slots` in flight at most (at least 1); `clock` measures the rate-limit pauses.
    RequestGate(int slots, Clock clock);

    // Takes a slot, waiting while all allowed ones are taken. False, without a slot, once
    // closed.
    bool acquire();
    // Gives a slot back; a success allows one more in flight (up to the starting number).
    void release(bool succeeded);
    // From now on nothing new starts: acquire returns false, also to those waiting.
    void close();
    bool closed() const;

    // No request is to be sent for `pause` from now (a longer pause already set stays); halves
    // the number allowed in flight. True when this made the pause longer.
    bool rate_limited(std::chrono::steady_clock::duration pause);
    // How much of the pause is left; zero when there is none.
    std::chrono::steady_clock::duration pause_left() const;
    // How long a request about to be sent waits for its turn from now (the pause left, then the
    // spacing after the starts before it); takes that turn.
    std::chrono::steady_clock::duration take_turn();
    // The answer to a request in flight says that the service takes `remaining` more for now:
    // until another answer tells otherwise, no more than that many start beside the others in
    // flight (one at least stays allowed).
    void remaining_requests(long long remaining);
    // How many may be in flight now.
    int allowed() const;

  private:
    const int slots_;
    Clock clock_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    int allowed_;
    int in_flight_ = 0;
    bool closed_ = false;
    std::chrono::steady_clock::time_point pause_until_{};
    // The service's own count of what it still takes, as a cap on allowed_.
    int remaining_cap_;
    // The spacing between starts after a rate limit, and the earliest next start.
    std::chrono::steady_clock::duration spacing_{0};
    std::chrono::steady_clock::time_point next_start_{};
};

// A slot of the gate held by a worker: given back when the worker's item ends, or while it
// waits (for items given back by other lanes, or out a rate limit).
class GateSlot {
  public:
    // Takes over a slot already acquired.
    explicit GateSlot(RequestGate& gate) : gate_(gate) {}
    ~GateSlot();
    GateSlot(const GateSlot&) = delete;
    GateSlot& operator=(const GateSlot&) = delete;

    // Gives the slot back, if held.
    void release();
    // Takes a slot again, if not held; false once the gate is closed.
    bool acquire();
    // Whether the item succeeded, which lets one more in when the slot is given back.
    bool succeeded = false;

  private:
    RequestGate& gate_;
    bool held_ = true;
};

}  // namespace tk
