#pragma once
// What every part of a run shares: the event callback (one event at a time), the stop flag, the
// clocks, and the request gate of the lanes while they run.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "batch_image_generator/generator/providers/job_context.h"
#include "batch_image_generator/generator/records/utc_time.h"
#include "batch_image_generator/generator/run/events.h"
#include "batch_image_generator/generator/run/request_gate.h"

namespace tk {

class RunContext {
  public:
    using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
    using Sleep = std::function<void(std::chrono::steady_clock::duration)>;

    RunContext(EventCallback emit, CancelFlagPtr cancel_event, UtcClock utc_clock,
               MonotonicClock monotonic_clock, Sleep sleep);

    // Hands the event to the callback, one event at a time whatever the thread.
    void emit(Event event) const;
    // Whether a stop was asked for.
    bool stop_requested() const;
    // Throws CancellationRequested when the cancel flag is set.
    void check_cancel() const;
    // Waits `seconds`, checking the flag before every 0.1-second step; returns at once for
    // zero or less.
    void sleep_with_cancel(double seconds) const;
    // What a provider's job loop gets for item `index` (0 and no name for the checks).
    JobContext job_context(int index, const std::string& filename) const;

    const UtcClock& utc_clock() const { return utc_clock_; }
    const MonotonicClock& monotonic_clock() const { return monotonic_clock_; }

    // The gate of the run's lanes while they run; null otherwise (the checks, a half-price
    // run).
    RequestGate* gate() const { return gate_.load(); }
    void set_gate(RequestGate* gate) { gate_.store(gate); }
    // From now on no lane starts another item (nothing happens without a gate).
    void close_gate() const;

  private:
    EventCallback emit_;
    CancelFlagPtr cancel_event_;
    UtcClock utc_clock_;
    MonotonicClock monotonic_clock_;
    Sleep sleep_;
    mutable std::mutex emit_mutex_;
    std::atomic<RequestGate*> gate_{nullptr};
};

}  // namespace tk
