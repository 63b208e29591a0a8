/*
 * Bundles the callbacks, clocks and stop flag of a run so that its parts can emit, wait and stop
 * in the same way. Waiting is built on the injected clock and sleep, and checks the stop flag
 * between short steps. Job contexts are thin closures over these methods, so the context must
 * outlive them.
 */
#include "batch_image_generator/generator/run/run_context.h"

#include <utility>

#include "batch_image_generator/support/errors.h"

namespace tk {
namespace {

constexpr std::chrono::milliseconds CANCEL_CHECK_STEP{100};

}  // namespace

RunContext::RunContext(EventCallback emit, CancelFlagPtr cancel_event, UtcClock utc_clock,
                       MonotonicClock monotonic_clock, Sleep sleep)
    : emit_(std::move(emit)),
      cancel_event_(std::move(cancel_event)),
      utc_clock_(std::move(utc_clock)),
      monotonic_clock_(std::move(monotonic_clock)),
      sleep_(std::move(sleep)) {}

void RunContext::emit(Event event) const {
    // Held while the callback runs, so the callback must not emit again on its own thread: the
    // mutex is not recursive.
    std::lock_guard lock(emit_mutex_);
    if (emit_) {
        emit_(std::move(event));
    }
}

bool RunContext::stop_requested() const {
    return cancel_event_ && cancel_event_->is_set();
}

void RunContext::check_cancel() const {
    if (stop_requested()) {
        throw CancellationRequested("Generation cancelled.");
    }
}

void RunContext::sleep_with_cancel(double seconds) const {
    // Written as a negation so that NaN returns at once too.
    if (!(seconds > 0)) {
        return;
    }
    const auto deadline =
        monotonic_clock_() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(seconds));
    // The clock decides the end, not a count of steps: 0.25 s takes about three sleeps and ends
    // near 0.3 s.
    while (monotonic_clock_() < deadline) {
        check_cancel();
        sleep_(CANCEL_CHECK_STEP);
    }
}

JobContext RunContext::job_context(int index, const std::string& filename) const {
    JobContext context;
    context.index = index;
    context.filename = filename;
    context.emit_status = [this, index, filename](GenerationMode generation_mode,
                                                  const std::string& status, int progress,
                                                  const std::string& remote_job_id) {
        emit(ItemStatusEvent{index, filename, generation_mode, status, progress, remote_job_id});
    };
    context.check_cancel = [this] { check_cancel(); };
    context.sleep_with_cancel = [this](double seconds) { sleep_with_cancel(seconds); };
    context.emit_notice = [this](const std::string& message) { emit(RunNoticeEvent{message}); };
    return context;
}

void RunContext::close_gate() const {
    // Loaded once, so the pointer tested is the one used even if set_gate runs meanwhile.
    if (RequestGate* gate = gate_.load()) {
        gate->close();
    }
}

}  // namespace tk
