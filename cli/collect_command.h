#pragma once
// --collect and --cancel-batch: recording the results of the half-price OpenAI batches an output
// folder still waits for.

#include "batch_image_generator/generator/providers/openai/openai_batch.h"
#include "batch_image_generator/models.h"

namespace tk::cli {

struct CollectCommandOptions {
    // Every event also goes to stdout as one JSON object per line.
    bool json_events = false;
    // How often a batch is looked at while it runs.
    double batch_poll_seconds = OPENAI_BATCH_POLL_INTERVAL_SECONDS;
    // Ask the service to cancel the batches first (--cancel-batch).
    bool cancel_batches = false;
};

// Collects every half-price batch run of the output folder that is still to be collected, one
// after another: waits for its batches to end (with `cancel_batches`, after asking the service
// to cancel them), records their results as a run records them, and removes the pending record.
// 0 when nothing waits or everything succeeded, 1 when an item failed, 130 on Ctrl-C (the
// batches stay with the service).
int collect_command(const RunSettings& settings, const CollectCommandOptions& options);

}  // namespace tk::cli
