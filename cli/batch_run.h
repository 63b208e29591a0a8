#pragma once
// The two commands of tessaline-korvanta-batch that talk to a service: running a batch and
// listing a ComfyUI server's models. Both return the process exit code.

#include <string>
#include <vector>

#include "batch_image_generator/models.h"

namespace tk::cli {

// Runs the batch on a worker thread, showing progress on stderr (a live line on a terminal,
// timestamped log lines otherwise) and, with `json_events`, every event on stdout as JSON.
// Ctrl-C, SIGTERM or SIGHUP once requests a stop; a second one exits at once. When standard
// output is closed, events are no longer written there and the batch goes on. With `skip_done`, the
// prompts the output folder already holds a result for are left out first. `parallel_requests`
// OpenAI requests are kept in flight at once; the live line then also tells how many items are
// running. `extra_servers` are more ComfyUI servers that share the batch with the settings' one.
struct BatchCommandOptions {
    bool json_events = false;
    bool skip_done = false;
    int parallel_requests = 1;
    std::vector<std::string> extra_servers;
    // Only the checks before the run and the preview: nothing is queued or paid.
    bool check_only = false;
    // OpenAI image requests go as half-price batches (results within 24 hours); Ctrl-C leaves
    // them running and says how to collect them.
    bool openai_batch = false;
    // How often a half-price batch is looked at while it runs.
    double batch_poll_seconds = 30;
    // collect_batches_command: ask the service to cancel the batches first.
    bool cancel_batches = false;
};

// Before the first request the batch is checked against the service (the account's models, the
// workflow's nodes and inputs, the servers): a failed check exits 2 with "Could not start
// batch: ..." and nothing is sent. Without `skip_done`, the start line says how many prompts
// already have results in the output folder. With `check_only`, the checks and the preview
// are all that is done: 0 when they pass, 2 otherwise.
int run_batch_command(const PromptItems& items, const RunSettings& settings,
                      const BatchCommandOptions& options);

// Collects every half-price batch run of the output folder that is still to be collected, one
// after another: waits for its batches to end (with `cancel_batches`, after asking the service
// to cancel them), records their results as a run records them, and removes the pending record.
// 0 when nothing waits or everything succeeded, 1 when an item failed, 130 on Ctrl-C (the
// batches stay with the service).
int collect_batches_command(const RunSettings& settings, const BatchCommandOptions& options);

// Prints the model folders (folder empty) or the models of one folder, one per line.
int list_comfyui_models_command(const std::string& server_url, const std::string& folder);

// Prints the OpenAI account's image models, then its video models, one per line in the listed
// order, each with its shutdown date when the list names one. The key and address come from the
// environment as for a run.
int list_openai_models_command();

}  // namespace tk::cli
