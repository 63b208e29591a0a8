#pragma once
// A first-in-first-out queue that one thread fills and another drains without waiting.

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace tk {

template <typename T>
class EventQueue {
  public:
    // Appends one record; safe to call from any thread.
    void put(T record) {
        std::lock_guard lock(mutex_);
        records_.push_back(std::move(record));
    }

    // Takes the oldest record, or nothing when the queue is empty. Never waits for a record.
    std::optional<T> try_take() {
        std::lock_guard lock(mutex_);
        if (records_.empty()) {
            return std::nullopt;
        }
        std::optional<T> record(std::move(records_.front()));
        records_.pop_front();
        return record;
    }

    bool empty() const {
        std::lock_guard lock(mutex_);
        return records_.empty();
    }

  private:
    mutable std::mutex mutex_;
    std::deque<T> records_;
};

}  // namespace tk
