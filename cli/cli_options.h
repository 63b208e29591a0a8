#pragma once
// The command line as given: every option of tessaline-korvanta-batch, read with CLI11 into
// plain values. What they mean for a run is decided elsewhere (cli_settings turns the text
// options into RunSettings; main dispatches on the modes).

#include <optional>
#include <string>
#include <vector>

#include "batch_image_generator/generator/providers/openai/openai_batch.h"
#include "cli/cli_settings.h"

namespace tk::cli {

struct CliOptions {
    // Prompt files in order; "-" is standard input.
    std::vector<std::string> inputs;
    // The RunSettings options that were given, as settings_from_options takes them (the text
    // options, --transparent-background, --output-compression and --max-retries).
    GivenOptions given;
    int parallel_requests = 1;
    int per_prompt = 1;
    // --seed as written; `seed_given` tells whether it was given at all.
    bool seed_given = false;
    std::string seed;
    // Every --set NODE.INPUT=VALUE, in order.
    std::vector<std::string> set_inputs;
    std::vector<std::string> extra_servers;
    bool openai_batch = false;
    double batch_poll_seconds = OPENAI_BATCH_POLL_INTERVAL_SECONDS;
    bool collect = false;
    bool cancel_batch = false;
    bool preview = false;
    bool check = false;
    bool json = false;
    bool json_events = false;
    bool skip_done = false;
    // --list-models was given, with FOLDER or without (then `list_models_folder` is empty).
    bool list_models = false;
    std::string list_models_folder;
};

// Reads the command line into `options`. When the process is to end here (--help, --version, an
// unknown option or a refused value), the message has been written and the exit code is returned.
std::optional<int> read_command_line(int argc, char** argv, CliOptions& options);

// A ComfyUI option given while the engine is OpenAI would be ignored and the batch sent to the
// paid service: the refusal, naming the first such option. --local-server-url goes with
// --list-models of a ComfyUI server (`list_comfyui`).
std::optional<std::string> comfyui_options_without_engine(const GivenOptions& given,
                                                          bool extra_servers, bool list_comfyui);

}  // namespace tk::cli
