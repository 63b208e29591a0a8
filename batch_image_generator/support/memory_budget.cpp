#include "batch_image_generator/support/memory_budget.h"

#include "batch_image_generator/support/errors.h"

namespace tk {
namespace {

constexpr std::chrono::milliseconds STOP_CHECK_STEP{100};

}  // namespace

MemoryBudget::MemoryBudget(std::uint64_t capacity) : capacity_(capacity) {}

std::uint64_t MemoryBudget::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

MemoryBudget::Hold::~Hold() {
    {
        std::lock_guard lock(budget_.mutex_);
        budget_.held_ -= bytes_;
    }
    budget_.freed_.notify_all();
}

void MemoryBudget::Hold::take(std::uint64_t bytes, const std::function<bool()>& stop_requested) {
    std::unique_lock lock(budget_.mutex_);
    // Only a hold with nothing waits, and only for holds with something, which never wait:
    // those always finish and give their bytes back.
    const auto fits = [&] {
        return bytes_ > 0 || budget_.held_ == 0 || budget_.held_ + bytes <= budget_.capacity_;
    };
    while (!fits()) {
        if (stop_requested && stop_requested()) {
            throw CancellationRequested("Generation cancelled.");
        }
        budget_.freed_.wait_for(lock, STOP_CHECK_STEP);
    }
    budget_.held_ += bytes;
    bytes_ += bytes;
}

}  // namespace tk
