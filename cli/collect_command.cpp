#include "cli/collect_command.h"

#include <unistd.h>

#include <filesystem>
#include <vector>

#include "batch_image_generator/generator/records/pending_batch.h"
#include "batch_image_generator/support/files.h"
#include "cli/exit_codes.h"
#include "cli/follow_run.h"

namespace tk::cli {

int collect_command(const RunSettings& settings, const CollectCommandOptions& options) {
    const std::filesystem::path folder = path_from_utf8(settings.output_folder);
    const std::vector<std::filesystem::path> records = find_pending_batches(folder);
    ProgressDisplay display(isatty(STDERR_FILENO) == 1, false);
    if (records.empty()) {
        display.log(
            "No half-price OpenAI batch of this output folder is waiting to be "
            "collected.");
        return EXIT_OK;
    }
    RunOutcome all;
    for (const std::filesystem::path& record : records) {
        TerminalRun run;
        BatchGeneratorOptions runner_options;
        runner_options.batch_poll_interval_seconds = options.batch_poll_seconds;
        if (!build_runner(run, settings, runner_options, display, "Could not collect the batch")) {
            return EXIT_USAGE;
        }
        const RunOutcome outcome = follow_run(
            run, display, options.json_events, settings,
            [&](const RunStartedEvent& started) {
                return std::string(options.cancel_batches ? "Cancelling and collecting"
                                                          : "Collecting") +
                       " the half-price OpenAI batch run " + started.run_id + " (" +
                       std::to_string(started.total) + " prompt(s)).";
            },
            [&run, &record, &options] { run.runner->collect(record, options.cancel_batches); });
        all.any_failure = all.any_failure || outcome.any_failure;
        all.cancelled = all.cancelled || outcome.cancelled;
        if (!outcome.refused.empty() || !outcome.records_error.empty() ||
            (outcome.cancelled && stop_was_asked())) {
            return exit_code(outcome);
        }
    }
    return exit_code(all);
}

}  // namespace tk::cli
