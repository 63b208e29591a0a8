/*
 * Limits work in two ways under one mutex: by how many slots are out, and by when the next request
 * may start. Workers block in acquire until the count in flight is below both the adaptive limit
 * and the service's cap, while take_turn only computes a wait that the caller must sleep out
 * itself. Feedback from release, rate_limited and remaining_requests moves those limits.
 */
#include "batch_image_generator/generator/run/request_gate.h"

#include <algorithm>
#include <utility>

namespace tk {

namespace {

// The most time between two starts after a rate limit.
constexpr std::chrono::steady_clock::duration MAX_SPACING = std::chrono::seconds(1);

}  // namespace

RequestGate::RequestGate(int slots, Clock clock)
    : slots_(std::max(slots, 1)),
      clock_(std::move(clock)),
      allowed_(slots_),
      remaining_cap_(slots_) {}

bool RequestGate::acquire() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock,
                [this] { return closed_ || in_flight_ < std::min(allowed_, remaining_cap_); });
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
            // Takes off an eighth: 800 ms becomes 700 ms.
            spacing_ -= spacing_ / 8;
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

bool RequestGate::rate_limited(std::chrono::steady_clock::duration pause) {
    const auto until = clock_() + pause;
    std::lock_guard lock(mutex_);
    const bool longer = until > pause_until_;
    pause_until_ = std::max(pause_until_, until);
    // Repeated limits take 5 to 2, then 1, where it stays.
    allowed_ = std::max(allowed_ / 2, 1);
    spacing_ = std::clamp(pause, std::chrono::steady_clock::duration::zero(), MAX_SPACING);
    return longer;
}

std::chrono::steady_clock::duration RequestGate::take_turn() {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    // With a pause until second 10 and a spacing of 1 s, three callers at second 4 get waits of 6,
    // 7 and 8 s.
    const auto start = std::max({now, pause_until_, next_start_});
    next_start_ = start + spacing_;
    return start - now;
}

void RequestGate::remaining_requests(long long remaining) {
    {
        std::lock_guard lock(mutex_);
        // The answering request still counts as in flight, though it is done at the service.
        const long long others = std::max(in_flight_ - 1, 0);
        // With 4 in flight and 2 remaining the cap is 3 + 2 = 5. The inner clamp keeps a huge
        // count from overflowing the sum; the outer one leaves at least 1, so a run told 0 can
        // still go on.
        remaining_cap_ = static_cast<int>(
            std::clamp<long long>(others + std::clamp<long long>(remaining, 0, slots_), 1, slots_));
    }
    freed_.notify_all();
}

std::chrono::steady_clock::duration RequestGate::pause_left() const {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    return std::max(pause_until_ - now, std::chrono::steady_clock::duration::zero());
}

int RequestGate::allowed() const {
    std::lock_guard lock(mutex_);
    return std::min(allowed_, remaining_cap_);
}

GateSlot::~GateSlot() {
    if (held_) {
        gate_.release(succeeded);
    }
}

void GateSlot::release() {
    if (held_) {
        // Reported as no success, since a slot given up midway says nothing about the item's
        // result.
        gate_.release(false);
        held_ = false;
    }
}

bool GateSlot::acquire() {
    if (!held_) {
        held_ = gate_.acquire();
    }
    return held_;
}

}  // namespace tk
