// tessaline-korvanta-batch: the headless command line over the batch engine.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <sstream>

#include "batch_image_generator/generator/planning/planning.h"
#include "batch_image_generator/generator/planning/settings_rules.h"
#include "batch_image_generator/generator/planning/workflow_values.h"
#include "batch_image_generator/generator/providers/comfyui/comfyui_http.h"
#include "batch_image_generator/generator/providers/openai/openai_batch.h"
#include "batch_image_generator/generator/providers/openai/openai_client.h"
#include "batch_image_generator/generator/records/skip_done.h"
#include "batch_image_generator/generator/run/batch_runner.h"
#include "batch_image_generator/generator/view/start_checks.h"
#include "batch_image_generator/parsing.h"
#include "batch_image_generator/support/errors.h"
#include "batch_image_generator/support/files.h"
#include "batch_image_generator/support/text.h"
#include "cli/batch_run.h"
#include "cli/cli_settings.h"
#include "cli/exit_codes.h"
#include "cli/help_text.h"
#include "cli/preview_table.h"
#include "cli/terminal_text.h"

namespace {

using namespace tk;
using namespace tk::cli;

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

// The accepted values, examples, environment variables and exit codes, after the options in
// --help.
std::string help_footer() {
    std::ostringstream text;
    text << accepted_values_help() << "\n"
         << examples_help() << "\n"
         << "Environment:\n"
            "  OPENAI_API_KEY     the OpenAI API key (needed by the openai engine; never given as\n"
            "                     an option)\n"
            "  OPENAI_BASE_URL    another OpenAI-compatible address (default "
         << OPENAI_DEFAULT_BASE_URL
         << ")\n"
            "  OPENAI_ORG_ID      OpenAI organization sent with every request (optional)\n"
            "  OPENAI_PROJECT_ID  OpenAI project sent with every request (optional)\n"
            "\n"
            "Exit codes:\n"
         << "  " << EXIT_OK << "    every item succeeded\n"
         << "  " << EXIT_ITEMS_FAILED << "    at least one item failed\n"
         << "  " << EXIT_USAGE
         << "    usage error: an unknown option or refused value, prompts that cannot be\n"
            "       loaded, a failed start check\n"
         << "  " << EXIT_RECORDS << "    the run records could not be written\n"
         << "  " << EXIT_STOPPED
         << "  stopped by the user (Ctrl-C, SIGTERM or SIGHUP; a second one quits at once\n"
            "       with 128 + the signal's number)";
    return text.str();
}

// A ComfyUI option given while the engine is OpenAI would be ignored and the batch sent to the
// paid service: the refusal, naming the first such option. --local-server-url goes with
// --list-models of a ComfyUI server (`list_comfyui`).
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

// The start check's failure in the command line's words: what to pass.
std::string start_check_text(const StartCheckFailure& failure) {
    switch (failure.check) {
        case 1:
            return "No prompts loaded: give a prompt file, or - to read prompts from standard "
                   "input.";
        case 2:
            return "No usable prompts: every loaded row is blank. Add prompt text to the file.";
        case 3:
            return "Missing OPENAI_API_KEY: set it in the environment (export OPENAI_API_KEY=...) "
                   "before running; it is never given as an option.";
        case 4:
            return "Missing workflow: pass --local-workflow-path FILE (a ComfyUI workflow saved "
                   "in API format).";
        case 5:
            return "Missing server URL: pass --local-server-url URL.";
        case 6:
            return "Missing model node: pass --local-model-node NODE with --local-model-name.";
        case 7:
            return "Missing prompt node: pass --local-prompt-node NODE (the id or title of the "
                   "node that receives the prompt).";
        case 8:
            return "Missing output folder: pass --output-folder DIR.";
        case 9:
            return "Invalid format/background combination: transparent backgrounds need "
                   "--output-format png or webp.";
        default:
            return failure.title + ": " + failure.text;
    }
}

// Reads every input in order: "-" is pasted-style text from standard input.
PromptItems load_inputs(const std::vector<std::string>& inputs) {
    PromptItems all;
    for (const auto& input : inputs) {
        PromptItems items;
        if (input == "-") {
            const std::string text((std::istreambuf_iterator<char>(std::cin)),
                                   std::istreambuf_iterator<char>());
            if (looks_like_utf16(text)) {
                throw InvalidContentError(
                    "standard input is UTF-16 text. Send it as UTF-8 and try again.");
            }
            items = parse_text_prompts(text);
        } else {
            items = parse_prompt_file(input);
        }
        all.insert(all.end(), items.begin(), items.end());
    }
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    // A closed pipe makes a write fail instead of ending the process (a paid batch among others).
    std::signal(SIGPIPE, SIG_IGN);
    CLI::App app{
        "Tessaline Korvanta batch: generate a batch of images or clips from prompt files "
        "without a window.",
        "tessaline-korvanta-batch"};
    app.get_formatter()->column_width(42);
    app.footer(help_footer());
    app.set_version_flag("--version", std::string("tessaline-korvanta-batch ") + TK_VERSION);

    std::vector<std::string> inputs;
    app.add_option("inputs", inputs,
                   "prompt files (.txt, .csv, .json, JSON Lines); - reads prompts from stdin")
        ->type_name("FILE");

    std::map<std::string, std::string> values;
    std::map<std::string, CLI::Option*> options;
    for (const auto& option : TEXT_OPTIONS) {
        options[option.field] =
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
    int parallel_requests = 1;
    app.add_option("--parallel-requests", parallel_requests,
                   "OpenAI requests kept in flight at once, 1-16 (default 1)")
        ->group("Engine")
        ->check(CLI::Range(1, MAX_PARALLEL_REQUESTS));

    std::string seed;
    app.add_option("--seed", seed,
                   "seed of every item: workflow (the workflow's own, default), random (new for "
                   "every item) or N (N for the first item, one more for each next)")
        ->type_name("workflow|random|N")
        ->group("ComfyUI");
    std::vector<std::string> set_inputs;
    app.add_option("--set", set_inputs,
                   "set a workflow input for every item, e.g. KSampler.steps=30 (repeatable; a "
                   "row's node:<node>.<input> column wins)")
        ->type_name("NODE.INPUT=VALUE")
        ->allow_extra_args(false)
        ->group("ComfyUI");
    int per_prompt = 1;
    app.add_option("--per-prompt", per_prompt,
                   "results per prompt, 1-16 (default 1): each prompt becomes that many items")
        ->group("Engine")
        ->check(CLI::Range(MIN_RESULTS_PER_PROMPT, MAX_RESULTS_PER_PROMPT));

    bool openai_batch = false;
    auto* batch_flag =
        app.add_flag("--openai-batch", openai_batch,
                     "send the image requests as half-price OpenAI batches: results within 24 "
                     "hours; Ctrl-C leaves them running (collect them with --collect)")
            ->group("OpenAI");
    double batch_poll_seconds = OPENAI_BATCH_POLL_INTERVAL_SECONDS;
    app.add_option("--batch-poll-seconds", batch_poll_seconds,
                   "how often a half-price batch is looked at, 0.1-3600 seconds (default 30)")
        ->group("OpenAI")
        ->check(CLI::Range(0.1, 3600.0));
    bool collect = false;
    bool cancel_batch = false;
    auto* collect_flag =
        app.add_flag("--collect", collect,
                     "record the results of the half-price batches the --output-folder still "
                     "waits for, waiting for them to finish; takes no prompt files")
            ->excludes(batch_flag)
            ->group("OpenAI");
    app.add_flag("--cancel-batch", cancel_batch,
                 "cancel the --output-folder's pending half-price batches at OpenAI, then "
                 "record what finished (finished requests are paid)")
        ->excludes(batch_flag)
        ->excludes(collect_flag)
        ->group("OpenAI");

    std::vector<std::string> extra_servers;
    app.add_option("--extra-server", extra_servers,
                   "another ComfyUI server to share the batch (repeatable)")
        ->type_name("URL")
        ->allow_extra_args(false)
        ->group("ComfyUI");

    bool preview = false;
    bool check = false;
    bool json = false;
    bool json_events = false;
    bool skip_done = false;
    std::string list_models_folder;
    auto* preview_flag =
        app.add_flag("--preview", preview, "print the planned rows and exit without generating")
            ->group("Output");
    app.add_flag("--json", json, "with --preview: one JSON object per row")
        ->needs(preview_flag)
        ->group("Output");
    app.add_flag("--check", check,
                 "check the batch against the service (key, model, workflow nodes and inputs, "
                 "servers) and print the preview; nothing is queued or paid")
        ->excludes(preview_flag)
        ->group("Output");
    app.add_flag("--json-events", json_events,
                 "write every event of the run to stdout as one JSON object per line")
        ->group("Output");
    app.add_flag("--skip-done", skip_done,
                 "leave out the prompts the output folder already holds a result for")
        ->group("Output");
    auto* list_models =
        app.add_option("--list-models", list_models_folder,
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

    GivenOptions given;
    for (const auto& option : TEXT_OPTIONS) {
        if (options[option.field]->count() > 0) {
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
    std::vector<std::string> notes;
    RunSettings settings;
    try {
        settings = settings_from_options(given, &notes);
    } catch (const OptionValueError& e) {
        std::cerr << terminal_text(e.what()) << '\n';
        return EXIT_USAGE;
    }
    for (const auto& note : notes) {
        std::cerr << "note: " << terminal_text(note) << '\n';
    }
    // --list-models asks the engine given with --provider. Without it, a FOLDER or a
    // --local-server-url means a ComfyUI server (as before the OpenAI listing existed), and
    // anything else the default engine, OpenAI.
    const bool listing = list_models->count() > 0;
    const bool provider_given = given.contains("provider");
    const bool list_comfyui =
        listing &&
        (provider_given ? normalize_provider(settings.provider) == Provider::comfyui
                        : !list_models_folder.empty() || given.contains("local_server_url"));
    if (const std::optional<std::string> refused =
            comfyui_options_without_engine(given, !extra_servers.empty(), list_comfyui)) {
        std::cerr << *refused << '\n';
        return EXIT_USAGE;
    }

    if (app.count("--seed") > 0 || !set_inputs.empty()) {
        const std::string option = app.count("--seed") > 0 ? "--seed" : "--set";
        if (normalize_provider(settings.provider) != Provider::comfyui) {
            std::cerr << option
                      << " needs --provider comfyui; OpenAI takes no seed and no workflow "
                         "inputs. Add --provider comfyui, or leave out "
                      << option << ".\n";
            return EXIT_USAGE;
        }
    }
    if (app.count("--seed") > 0) {
        if (!parse_seed_choice(seed)) {
            std::cerr << "--seed " << terminal_text(seed)
                      << " is none of: workflow, random, or a whole number from 0 on.\n";
            return EXIT_USAGE;
        }
        settings.seed = trim_lower(seed) == "workflow" ? std::string() : trim(seed);
    }
    for (const std::string& value : set_inputs) {
        if (!parse_workflow_input_setting(value)) {
            std::cerr << "--set " << terminal_text(value)
                      << " is not written as <node>.<input>=<value>, e.g. KSampler.steps=30.\n";
            return EXIT_USAGE;
        }
    }
    settings.workflow_inputs = set_inputs;

    if (openai_batch || collect || cancel_batch) {
        const std::string option =
            openai_batch ? "--openai-batch" : (collect ? "--collect" : "--cancel-batch");
        if (normalize_provider(settings.provider) != Provider::openai) {
            std::cerr << option
                      << " needs the openai engine: half-price batches go through OpenAI's "
                         "Batch API. Leave out --provider comfyui, or leave out "
                      << option << ".\n";
            return EXIT_USAGE;
        }
        if (normalize_generation_mode(settings.generation_mode) == GenerationMode::video) {
            std::cerr << "Half-price batches take image requests only: OpenAI's Batch API has no "
                         "video endpoint. Leave out "
                      << option << " to make clips.\n";
            return EXIT_USAGE;
        }
    }
    if (collect || cancel_batch) {
        const std::string option = collect ? "--collect" : "--cancel-batch";
        if (listing || preview || check) {
            std::cerr << option << " cannot go with --list-models, --preview or --check.\n";
            return EXIT_USAGE;
        }
        if (!inputs.empty()) {
            std::cerr << option
                      << " takes no prompt files: the prompts of a pending batch are in its "
                         "record in the output folder.\n";
            return EXIT_USAGE;
        }
        if (trim(settings.output_folder).empty()) {
            std::cerr << "Missing output folder: pass --output-folder DIR, the folder of the "
                         "batch run.\n";
            return EXIT_USAGE;
        }
        if (!openai_api_key_present()) {
            std::cerr << start_check_text({3, "", ""}) << '\n';
            return EXIT_USAGE;
        }
        BatchCommandOptions command;
        command.json_events = json_events;
        command.batch_poll_seconds = batch_poll_seconds;
        command.cancel_batches = cancel_batch;
        return collect_batches_command(settings, command);
    }

    if (list_comfyui) {
        return list_comfyui_models_command(settings.local_server_url, list_models_folder);
    }
    if (listing) {
        if (!list_models_folder.empty()) {
            std::cerr << "--list-models " << terminal_text(list_models_folder)
                      << " names a ComfyUI model folder, but the engine is OpenAI. Give "
                         "--provider comfyui, or leave out the folder to list the OpenAI "
                         "account's models.\n";
            return EXIT_USAGE;
        }
        return list_openai_models_command();
    }

    PromptItems items;
    try {
        items = repeat_items(load_inputs(inputs), per_prompt);
    } catch (const std::exception& e) {
        std::cerr << "Could not load prompts: " << terminal_text(e.what()) << '\n';
        return EXIT_USAGE;
    }

    if (preview) {
        try {
            std::vector<int> positions;
            if (skip_done) {
                const PromptItems runnable = runnable_items(items);
                const std::vector<bool> covered =
                    DoneResults::load(path_from_utf8(settings.output_folder))
                        .covered_items(runnable, plan_values(runnable, settings));
                const PromptItems remaining = items_not_done(runnable, covered);
                if (remaining.size() < runnable.size()) {
                    std::cerr << "note: " << runnable.size() - remaining.size()
                              << " prompt(s) already generated here are left out.\n";
                }
                positions = positions_not_done(runnable.size(), covered);
                items = remaining;
            }
            const auto rows = build_preview_rows(items, settings, positions);
            if (json) {
                print_preview_json(std::cout, rows);
            } else {
                print_preview_table(std::cout, rows);
                std::cout << preview_summary(settings, rows.size()) << '\n';
            }
        } catch (const std::exception& e) {
            std::cerr << "Preview warning: " << terminal_text(e.what()) << '\n';
            return EXIT_USAGE;
        }
        return EXIT_OK;
    }

    if (const auto failure = check_start_preconditions(items, settings, openai_api_key_present())) {
        std::cerr << terminal_text(start_check_text(*failure)) << '\n';
        return EXIT_USAGE;
    }
    for (std::string& url : extra_servers) {
        // The same rule as for the settings' address, which must not be blank either.
        if (trim(url).empty()) {
            std::cerr << "Missing server URL: Set every --extra-server to a ComfyUI server URL.\n";
            return EXIT_USAGE;
        }
        url = normalize_local_server_url(url);
    }
    BatchCommandOptions command;
    command.json_events = json_events;
    command.skip_done = skip_done;
    command.parallel_requests = parallel_requests;
    command.extra_servers = extra_servers;
    command.check_only = check;
    command.openai_batch = openai_batch;
    command.batch_poll_seconds = batch_poll_seconds;
    return run_batch_command(items, settings, command);
}
