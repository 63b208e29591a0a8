// tessaline-korvanta-batch: the headless command line over the batch engine. main() reads the
// command line, checks it, and hands it to the command of the chosen mode.
#include <csignal>
#include <iostream>

#include "batch_image_generator/generator/planning/workflow_values.h"
#include "cli/check_command.h"
#include "cli/cli_options.h"
#include "cli/collect_command.h"
#include "cli/exit_codes.h"
#include "cli/list_models_command.h"
#include "cli/option_checks.h"
#include "cli/preview_command.h"
#include "cli/prompt_inputs.h"
#include "cli/run_command.h"
#include "cli/terminal_text.h"

namespace {

using namespace tk;
using namespace tk::cli;

int collect(const CliOptions& options, const RunSettings& settings) {
    if (const std::optional<int> refused = refuse_collect(options, settings)) {
        return *refused;
    }
    CollectCommandOptions command;
    command.json_events = options.json_events;
    command.batch_poll_seconds = options.batch_poll_seconds;
    command.cancel_batches = options.cancel_batch;
    return collect_command(settings, command);
}

int list_models(const CliOptions& options, const RunSettings& settings) {
    if (lists_comfyui_models(options, settings)) {
        return list_comfyui_models_command(settings.local_server_url, options.list_models_folder);
    }
    if (!options.list_models_folder.empty()) {
        std::cerr << "--list-models " << terminal_text(options.list_models_folder)
                  << " names a ComfyUI model folder, but the engine is OpenAI. Give "
                     "--provider comfyui, or leave out the folder to list the OpenAI "
                     "account's models.\n";
        return EXIT_USAGE;
    }
    return list_openai_models_command();
}

// --check or a run of the loaded items.
int check_or_run(const CliOptions& options, const RunSettings& settings, const PromptItems& items) {
    RunCommandOptions command;
    if (const std::optional<int> refused =
            refuse_start(items, settings, options.extra_servers, command.extra_servers)) {
        return *refused;
    }
    command.json_events = options.json_events;
    command.skip_done = options.skip_done;
    command.parallel_requests = options.parallel_requests;
    command.openai_batch = options.openai_batch;
    command.batch_poll_seconds = options.batch_poll_seconds;
    return options.check ? check_command(items, settings, command)
                         : run_command(items, settings, command);
}

}  // namespace

int main(int argc, char** argv) {
    // A closed pipe makes a write fail instead of ending the process (a paid batch among others).
    std::signal(SIGPIPE, SIG_IGN);
    CliOptions options;
    if (const std::optional<int> ended = read_command_line(argc, argv, options)) {
        return *ended;
    }
    RunSettings settings;
    if (const std::optional<int> refused = settings_for_command(options, settings)) {
        return *refused;
    }
    if (options.collect || options.cancel_batch) {
        return collect(options, settings);
    }
    if (options.list_models) {
        return list_models(options, settings);
    }
    PromptItems items;
    try {
        items = repeat_items(load_inputs(options.inputs), options.per_prompt);
    } catch (const std::exception& e) {
        std::cerr << "Could not load prompts: " << terminal_text(e.what()) << '\n';
        return EXIT_USAGE;
    }
    if (options.preview) {
        return preview_command(std::move(items), settings, options.skip_done, options.json);
    }
    return check_or_run(options, settings, items);
}
