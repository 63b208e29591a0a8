#include "cli/cli_options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <map>
#include <sstream>
#include <string_view>

#include "batch_image_generator/generator/planning/settings_rules.h"
#include "batch_image_generator/generator/planning/workflow_values.h"
#include "batch_image_generator/generator/run/request_gate.h"
#include "batch_image_generator/support/text.h"
#include "cli/exit_codes.h"
#include "cli/help_text.h"
#include "cli/terminal_text.h"

namespace tk::cli {
namespace {

struct OptionSpec {
    const char* field;
    const char* group;
    const char* help;
};

// Every RunSettings field that takes text, with the group it is listed under in --help.
const std::vector<OptionSpec> TEXT_OPTIONS = {
    {"provider", "Engine", "engine: openai or comfyui (default openai)"},
    {"generation_mode", "Engine", "image or video (default image; a ComfyUI preset picks it)"},
    {"model", "OpenAI", "model (default gpt-image-1.5, or sora-2 for video; see Accepted values)"},
    {"custom_model", "OpenAI", "any model name; replaces --model when not blank"},
    {"size", "OpenAI", "size (default 1024x1024, or 1280x720 for video; see Accepted values)"},
    {"quality", "OpenAI", "low, medium or high (default medium)"},
    {"output_format", "OpenAI", "png, webp or jpeg (default png; video is always mp4)"},
    {"video_seconds", "OpenAI", "clip length: 4, 8, 12, 16 or 20 (default 8)"},
    {"local_preset", "ComfyUI",
     "preset label (default \"Manual / Custom Workflow\"; see Accepted values)"},
    {"local_server_url", "ComfyUI", "server address (default http://127.0.0.1:8188)"},
    {"local_workflow_path", "ComfyUI", "workflow JSON saved in API format"},
    {"local_output_format", "ComfyUI", "expected output: png/webp/jpeg or mp4/webm/gif"},
    {"local_prompt_node", "ComfyUI", "node id or title that receives the prompt"},
    {"local_prompt_input", "ComfyUI", "input name on the prompt node (default text)"},
    {"local_model_folder", "ComfyUI", "model folder of the override (preset default)"},
    {"local_model_name", "ComfyUI", "override model file name (default: the workflow's)"},
    {"local_model_node", "ComfyUI", "node id or title that receives the override model"},
    {"local_model_input", "ComfyUI", "input name for the model (preset default)"},
    {"local_negative_prompt", "ComfyUI", "negative prompt text"},
    {"local_negative_prompt_node", "ComfyUI", "node id or title for the negative prompt"},
    {"local_negative_prompt_input", "ComfyUI", "input name for the negative prompt (default text)"},
    {"filename_prefix", "Naming", "batch-wide file name prefix, followed by the item index"},
    {"prompt_prefix", "Naming", "text put before every prompt"},
    {"prompt_suffix", "Naming", "text put after every prompt"},
    {"output_folder", "Output", "root folder of the media files and run records"},
};

std::string option_name(const std::string& field) {
    std::string name = field;
    std::replace(name.begin(), name.end(), '_', '-');
    return "--" + name;
}

}  // namespace

std::optional<int> read_command_line(int argc, char** argv, CliOptions& options) {
    CLI::App app{
        "Tessaline Korvanta batch: generate a batch of images or clips from prompt files "
        "without a window.",
        "tessaline-korvanta-batch"};
    app.get_formatter()->column_width(42);
    app.footer(help_footer());
    app.set_version_flag("--version", std::string("tessaline-korvanta-batch ") + TK_VERSION);

    app.add_option("inputs", options.inputs,
                   "prompt files (.txt, .csv, .json, JSON Lines); - reads prompts from stdin")
        ->type_name("FILE");

    std::map<std::string, std::string> values;
    std::map<std::string, CLI::Option*> text_options;
    for (const auto& option : TEXT_OPTIONS) {
        text_options[option.field] =
            app.add_option(option_name(option.field), values[option.field], option.help)
                ->group(option.group)
                ->type_name("TEXT");
    }
    bool transparent = false;
    app.add_flag("--transparent-background", transparent,
                 "ask for a transparent background (images without their own)")
        ->group("OpenAI");
    int output_compression = 90;
    app.add_option("--output-compression", output_compression,
                   "JPEG/WebP compression 0-100 (default 90)")
        ->group("OpenAI")
        ->check(CLI::Range(0, 100));
    int max_retries = 2;
    app.add_option("--max-retries", max_retries,
                   "retries after the first attempt for transient failures, 0-10 (default 2)")
        ->group("Engine")
        ->check(CLI::Range(0, MAX_RETRIES_LIMIT));
    app.add_option("--parallel-requests", options.parallel_requests,
                   "OpenAI requests kept in flight at once, 1-16 (default 1)")
        ->group("Engine")
        ->check(CLI::Range(1, MAX_PARALLEL_REQUESTS));

    auto* seed =
        app.add_option(
               "--seed", options.seed,
               "seed of every item: workflow (the workflow's own, default), random (new for "
               "every item) or N (N for the first item, one more for each next)")
            ->type_name("workflow|random|N")
            ->group("ComfyUI");
    app.add_option("--set", options.set_inputs,
                   "set a workflow input for every item, e.g. KSampler.steps=30 (repeatable; a "
                   "row's node:<node>.<input> column wins)")
        ->type_name("NODE.INPUT=VALUE")
        ->allow_extra_args(false)
        ->group("ComfyUI");
    app.add_option("--per-prompt", options.per_prompt,
                   "results per prompt, 1-16 (default 1): each prompt becomes that many items")
        ->group("Engine")
        ->check(CLI::Range(MIN_RESULTS_PER_PROMPT, MAX_RESULTS_PER_PROMPT));

    auto* batch_flag =
        app.add_flag("--openai-batch", options.openai_batch,
                     "send the image requests as half-price OpenAI batches: results within 24 "
                     "hours; Ctrl-C leaves them running (collect them with --collect)")
            ->group("OpenAI");
    app.add_option("--batch-poll-seconds", options.batch_poll_seconds,
                   "how often a half-price batch is looked at, 0.1-3600 seconds (default 30)")
        ->group("OpenAI")
        ->check(CLI::Range(0.1, 3600.0));
    auto* collect_flag =
        app.add_flag("--collect", options.collect,
                     "record the results of the half-price batches the --output-folder still "
                     "waits for, waiting for them to finish; takes no prompt files")
            ->excludes(batch_flag)
            ->group("OpenAI");
    app.add_flag("--cancel-batch", options.cancel_batch,
                 "cancel the --output-folder's pending half-price batches at OpenAI, then "
                 "record what finished (finished requests are paid)")
        ->excludes(batch_flag)
        ->excludes(collect_flag)
        ->group("OpenAI");

    app.add_option("--extra-server", options.extra_servers,
                   "another ComfyUI server to share the batch (repeatable)")
        ->type_name("URL")
        ->allow_extra_args(false)
        ->group("ComfyUI");

    auto* preview_flag = app.add_flag("--preview", options.preview,
                                      "print the planned rows and exit without generating")
                             ->group("Output");
    app.add_flag("--json", options.json, "with --preview: one JSON object per row")
        ->needs(preview_flag)
        ->group("Output");
    app.add_flag("--check", options.check,
                 "check the batch against the service (key, model, workflow nodes and inputs, "
                 "servers) and print the preview; nothing is queued or paid")
        ->excludes(preview_flag)
        ->group("Output");
    app.add_flag("--json-events", options.json_events,
                 "write every event of the run to stdout as one JSON object per line")
        ->group("Output");
    app.add_flag("--skip-done", options.skip_done,
                 "leave out the prompts the output folder already holds a result for")
        ->group("Output");
    auto* list_models =
        app.add_option("--list-models", options.list_models_folder,
                       "list the engine's models: the OpenAI account's image and video models "
                       "with their shutdown dates, or the ComfyUI server's model folders, or "
                       "the models of FOLDER (a FOLDER or --local-server-url without "
                       "--provider means ComfyUI)")
            ->expected(0, 1)
            ->type_name("[FOLDER]")
            ->group("Output");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        std::ostringstream error;
        const int code = app.exit(e, std::cout, error);
        std::cerr << terminal_text(error.str(), true);
        return code == 0 ? EXIT_OK : EXIT_USAGE;
    }

    GivenOptions& given = options.given;
    for (const auto& option : TEXT_OPTIONS) {
        if (text_options[option.field]->count() > 0) {
            given[option.field] = values[option.field];
        }
    }
    if (transparent) {
        given["transparent_background"] = "true";
    }
    if (app.count("--output-compression") > 0) {
        given["output_compression"] = std::to_string(output_compression);
    }
    if (app.count("--max-retries") > 0) {
        given["max_retries"] = std::to_string(max_retries);
    }
    options.seed_given = seed->count() > 0;
    options.list_models = list_models->count() > 0;
    return std::nullopt;
}

std::optional<std::string> comfyui_options_without_engine(const GivenOptions& given,
                                                          bool extra_servers, bool list_comfyui) {
    const auto provider = given.find("provider");
    if (provider != given.end() &&
        parse_provider(trim_lower(provider->second)) == Provider::comfyui) {
        return std::nullopt;
    }
    std::string option;
    for (const auto& text_option : TEXT_OPTIONS) {
        if (std::string_view(text_option.group) == "ComfyUI" && given.contains(text_option.field) &&
            !(list_comfyui && std::string_view(text_option.field) == "local_server_url")) {
            option = option_name(text_option.field);
            break;
        }
    }
    if (option.empty() && extra_servers) {
        option = "--extra-server";
    }
    if (option.empty()) {
        return std::nullopt;
    }
    return option +
           " needs --provider comfyui; without it the batch would go to OpenAI. Add "
           "--provider comfyui, or leave out " +
           option + ".";
}

}  // namespace tk::cli
