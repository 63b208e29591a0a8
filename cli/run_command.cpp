#include "cli/run_command.h"

#include <unistd.h>

#include <algorithm>

#include "batch_image_generator/generator/planning/planning.h"
#include "batch_image_generator/generator/planning/settings_rules.h"
#include "batch_image_generator/generator/records/pending_batch.h"
#include "batch_image_generator/generator/records/skip_done.h"
#include "batch_image_generator/generator/view/progress_text.h"
#include "batch_image_generator/generator/view/start_checks.h"
#include "batch_image_generator/support/files.h"
#include "cli/exit_codes.h"

namespace tk::cli {

std::optional<int> prepare_run(const PromptItems& loaded, const RunSettings& settings,
                               const RunCommandOptions& options, ProgressDisplay& display,
                               PreparedRun& prepared) {
    PromptItems& items = prepared.items;
    items = runnable_items(loaded);
    if (items.size() < loaded.size()) {
        display.log(skipped_blank_rows_message(loaded.size() - items.size()));
    }
    BatchGeneratorOptions runner_options;
    runner_options.parallel_requests = options.parallel_requests;
    runner_options.comfyui_extra_servers = options.extra_servers;
    // What is done comes from the run's own reading of the records: left out with
    // --skip-done, named on the start line otherwise.
    runner_options.read_done_results = true;
    runner_options.openai_batch = options.openai_batch;
    runner_options.batch_poll_interval_seconds = options.batch_poll_seconds;
    if (!build_runner(prepared.run, settings, runner_options, display, "Could not start batch")) {
        return EXIT_USAGE;
    }
    const std::unique_ptr<BatchGenerator>& runner = prepared.run.runner;
    DoneItems done = find_done_items(runner->manifest_store().done_results(), items, settings);
    const std::size_t done_count = done.count;
    if (options.skip_done && done_count > 0) {
        prepared.name_positions = std::move(done.positions);
        prepared.skipped_done = done_count;
        items = std::move(done.remaining);
        if (items.empty()) {
            if (!runner->manifest_store().set_aside_message().empty()) {
                display.log(runner->manifest_store().set_aside_message());
            }
            display.log("Every prompt has already been generated in this output folder.");
            return EXIT_OK;
        }
    } else if (done_count > 0) {
        prepared.already_here = " " + std::to_string(done_count) + " of " +
                                std::to_string(items.size()) +
                                " prompts already have results here; --skip-done leaves them out.";
    }
    return std::nullopt;
}

int run_command(const PromptItems& loaded, const RunSettings& settings,
                const RunCommandOptions& options) {
    const bool several_servers = !options.extra_servers.empty() &&
                                 normalize_provider(settings.provider) == Provider::comfyui;
    ProgressDisplay display(isatty(STDERR_FILENO) == 1,
                            options.parallel_requests > 1 || several_servers);
    PreparedRun prepared;
    if (const std::optional<int> ended =
            prepare_run(loaded, settings, options, display, prepared)) {
        return *ended;
    }
    const PromptItems& items = prepared.items;
    const BatchGenerator& runner = *prepared.run.runner;
    display.set_total(static_cast<int>(items.size()));
    if (!runner.manifest_store().set_aside_message().empty()) {
        display.log(runner.manifest_store().set_aside_message());
    }
    if (const int interrupted = runner.manifest_store().interrupted_run_count()) {
        display.log(interrupted_runs_message(interrupted));
    }
    if (const std::size_t pending =
            find_pending_batches(path_from_utf8(settings.output_folder)).size()) {
        display.log(std::to_string(pending) +
                    " half-price OpenAI batch run(s) of this output folder are still to be "
                    "collected: --collect records their results.");
    }

    const RunOutcome outcome = follow_run(
        prepared.run, display, options.json_events, settings,
        [&](const RunStartedEvent&) {
            std::string line = batch_start_message(settings, items.size(), prepared.skipped_done) +
                               prepared.already_here;
            if (options.openai_batch) {
                line += " Sent as half-price OpenAI batches: results within 24 hours.";
            }
            return line;
        },
        [&prepared] { prepared.run.runner->run(prepared.items, prepared.name_positions); });
    return exit_code(outcome);
}

}  // namespace tk::cli
