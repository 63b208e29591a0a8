#pragma once
// What a provider's job loop needs from the batch runner while it works on one item: a way to
// report the job's state (an `item_status` event) and cancellable checkpoints.

#include <functional>
#include <string>

#include "batch_image_generator/enums.h"

namespace tk {

struct JobContext {
    // 1-based position of the item in the run, and the plan's file name.
    int index = 0;
    std::string filename;
    // Emits an `item_status` event: generation mode, job status, progress 0..100, remote job id.
    std::function<void(GenerationMode generation_mode, const std::string& status, int progress,
                       const std::string& remote_job_id)>
        emit_status;
    // Throws CancellationRequested when a stop was requested.
    std::function<void()> check_cancel;
    // Waits `seconds`, looking at the stop flag every 0.1 s; throws CancellationRequested.
    std::function<void(double seconds)> sleep_with_cancel;
    // Writes one line to the run's log (a `run_notice` event); may be empty.
    std::function<void(const std::string& message)> emit_notice;
};

}  // namespace tk
