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

MemoryBudget::Hold::Hold(MemoryBudget& budget) : budget_(budget) {
    std::lock_guard lock(budget_.mutex_);
    ticket_ = budget_.next_ticket_++;
    budget_.live_.insert(ticket_);
}

MemoryBudget::Hold::~Hold() {
    {
        std::lock_guard lock(budget_.mutex_);
        budget_.held_ -= bytes_;
        budget_.live_.erase(ticket_);
    }
    budget_.freed_.notify_all();
}

void MemoryBudget::Hold::take(std::uint64_t bytes, const std::function<bool()>& stop_requested) {
    std::unique_lock lock(budget_.mutex_);
    const auto fits = [&] {
        return budget_.held_ + bytes <= budget_.capacity_ || *budget_.live_.begin() == ticket_;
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
