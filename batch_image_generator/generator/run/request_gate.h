#pragma once
// How many items a parallel run keeps in flight at the provider, and the pause that a rate limit
// imposes on every request not sent yet.
//
// A rate limit halves the number allowed in flight (at least one stays allowed); each success
// allows one more again, up to the number the run started with. Items already in flight are
// never interrupted: a lower number takes effect as they finish.

#include <chrono>
#include <condition_variable>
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
    // the number allowed in flight.
    void rate_limited(std::chrono::steady_clock::duration pause);
    // How much of the pause is left; zero when there is none.
    std::chrono::steady_clock::duration pause_left() const;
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
};

}  // namespace tk
