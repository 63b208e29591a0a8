#include "batch_image_generator/generator/run/request_gate.h"

#include <algorithm>
#include <utility>

namespace tk {

RequestGate::RequestGate(int slots, Clock clock)
    : slots_(std::max(slots, 1)), clock_(std::move(clock)), allowed_(slots_) {}

bool RequestGate::acquire() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [this] { return closed_ || in_flight_ < allowed_; });
    if (closed_) {
        return false;
    }
    ++in_flight_;
    return true;
}

void RequestGate::release(bool succeeded) {
    {
        std::lock_guard lock(mutex_);
        --in_flight_;
        if (succeeded) {
            allowed_ = std::min(allowed_ + 1, slots_);
        }
    }
    freed_.notify_all();
}

void RequestGate::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    freed_.notify_all();
}

bool RequestGate::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void RequestGate::rate_limited(std::chrono::steady_clock::duration pause) {
    const auto until = clock_() + pause;
    std::lock_guard lock(mutex_);
    pause_until_ = std::max(pause_until_, until);
    allowed_ = std::max(allowed_ / 2, 1);
}

std::chrono::steady_clock::duration RequestGate::pause_left() const {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    return std::max(pause_until_ - now, std::chrono::steady_clock::duration::zero());
}

int RequestGate::allowed() const {
    std::lock_guard lock(mutex_);
    return allowed_;
}

}  // namespace tk
