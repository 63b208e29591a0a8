#pragma once
// Running a batch from the command line: the runner is built once, the prompts already done in
// the output folder are counted (and with --skip-done left out), and the run is followed on the
// terminal until it ends.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "batch_image_generator/generator/providers/openai/openai_batch.h"
#include "batch_image_generator/models.h"
#include "cli/follow_run.h"

namespace tk::cli {

// How a batch is run (and checked, see check_command).
struct RunCommandOptions {
    // Every event of the run also goes to stdout as one JSON object per line.
    bool json_events = false;
    // The prompts the output folder already holds a result for are left out first.
    bool skip_done = false;
    // OpenAI requests kept in flight at once; above 1 the live line also tells how many items
    // are running.
    int parallel_requests = 1;
    // More ComfyUI servers that share the batch with the settings' one.
    std::vector<std::string> extra_servers;
    // OpenAI image requests go as half-price batches (results within 24 hours); Ctrl-C leaves
    // them running and says how to collect them.
    bool openai_batch = false;
    // How often a half-price batch is looked at while it runs.
    double batch_poll_seconds = OPENAI_BATCH_POLL_INTERVAL_SECONDS;
};

// Runs the batch on a worker thread, showing progress on stderr (a live line on a terminal,
// timestamped log lines otherwise). Ctrl-C, SIGTERM or SIGHUP once requests a stop; a second
// one exits at once. When standard output is closed, events are no longer written there and the
// batch goes on. Before the first request the batch is checked against the service (the
// account's models, the workflow's nodes and inputs, the servers): a failed check exits 2 with
// "Could not start batch: ..." and nothing is sent. Without `skip_done`, the start line says how
// many prompts already have results in the output folder.
int run_command(const PromptItems& items, const RunSettings& settings,
                const RunCommandOptions& options);

// A batch made ready to run: its runner, and the items it runs with the places their names
// keep when --skip-done left some out.
struct PreparedRun {
    TerminalRun run;
    PromptItems items;
    std::vector<int> name_positions;
    // How many prompts --skip-done left out.
    std::size_t skipped_done = 0;
    // Without --skip-done, the start line's note on the prompts that already have results.
    std::string already_here;
};

// Leaves out the blank rows of `loaded` (saying so), builds the runner and reads what the
// output folder already holds. Returns the exit code when the command ends here: the runner
// refused the settings, or --skip-done left nothing to do.
std::optional<int> prepare_run(const PromptItems& loaded, const RunSettings& settings,
                               const RunCommandOptions& options, ProgressDisplay& display,
                               PreparedRun& prepared);

}  // namespace tk::cli
