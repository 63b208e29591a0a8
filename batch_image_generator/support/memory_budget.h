#pragma once
// A budget of memory shared by the answers a run holds at once. Each answer takes bytes from it
// before it holds them and gives them back when it is done with them; an answer that finds no
// room waits until others give some back. An answer that already holds bytes, or that finds
// the budget unused, never waits, so the answers always move on: memory stays under the budget,
// or under one answer that is larger than the budget on its own.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace tk {

class MemoryBudget {
  public:
    explicit MemoryBudget(std::uint64_t capacity);
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // What one answer holds; gives it all back when it goes away.
    class Hold {
      public:
        explicit Hold(MemoryBudget& budget) : budget_(budget) {}
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        // Takes `bytes` more, waiting while they do not fit, this hold holds nothing yet and
        // others hold some; asks `stop_requested` (when set) every 0.1 s while it waits and
        // throws CancellationRequested once it answers true.
        void take(std::uint64_t bytes, const std::function<bool()>& stop_requested = {});
        std::uint64_t bytes() const { return bytes_; }

      private:
        MemoryBudget& budget_;
        std::uint64_t bytes_ = 0;
    };

    std::uint64_t capacity() const { return capacity_; }
    // Bytes held by all holds now.
    std::uint64_t held() const;

  private:
    const std::uint64_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::uint64_t held_ = 0;
};

}  // namespace tk
