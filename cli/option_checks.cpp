#include "cli/option_checks.h"

#include <iostream>

#include "batch_image_generator/generator/planning/settings_rules.h"
#include "batch_image_generator/generator/planning/workflow_values.h"
#include "batch_image_generator/generator/providers/comfyui/comfyui_http.h"
#include "batch_image_generator/generator/providers/openai/openai_client.h"
#include "batch_image_generator/support/text.h"
#include "cli/exit_codes.h"
#include "cli/terminal_text.h"

namespace tk::cli {

std::optional<int> settings_for_command(const CliOptions& options, RunSettings& settings) {
    const GivenOptions& given = options.given;
    std::vector<std::string> notes;
    try {
        settings = settings_from_options(given, &notes);
    } catch (const OptionValueError& e) {
        std::cerr << terminal_text(e.what()) << '\n';
        return EXIT_USAGE;
    }
    for (const auto& note : notes) {
        std::cerr << "note: " << terminal_text(note) << '\n';
    }
    if (const std::optional<std::string> refused = comfyui_options_without_engine(
            given, !options.extra_servers.empty(), lists_comfyui_models(options, settings))) {
        std::cerr << *refused << '\n';
        return EXIT_USAGE;
    }

    if (options.seed_given || !options.set_inputs.empty()) {
        const std::string option = options.seed_given ? "--seed" : "--set";
        if (normalize_provider(settings.provider) != Provider::comfyui) {
            std::cerr << option
                      << " needs --provider comfyui; OpenAI takes no seed and no workflow "
                         "inputs. Add --provider comfyui, or leave out "
                      << option << ".\n";
            return EXIT_USAGE;
        }
    }
    if (options.seed_given) {
        if (!parse_seed_choice(options.seed)) {
            std::cerr << "--seed " << terminal_text(options.seed)
                      << " is none of: workflow, random, or a whole number from 0 on.\n";
            return EXIT_USAGE;
        }
        settings.seed = trim_lower(options.seed) == "workflow" ? std::string() : trim(options.seed);
    }
    for (const std::string& value : options.set_inputs) {
        if (!parse_workflow_input_setting(value)) {
            std::cerr << "--set " << terminal_text(value)
                      << " is not written as <node>.<input>=<value>, e.g. KSampler.steps=30.\n";
            return EXIT_USAGE;
        }
    }
    settings.workflow_inputs = options.set_inputs;

    if (options.openai_batch || options.collect || options.cancel_batch) {
        const std::string option = options.openai_batch
                                       ? "--openai-batch"
                                       : (options.collect ? "--collect" : "--cancel-batch");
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
    return std::nullopt;
}

bool lists_comfyui_models(const CliOptions& options, const RunSettings& settings) {
    if (!options.list_models) {
        return false;
    }
    return options.given.contains("provider")
               ? normalize_provider(settings.provider) == Provider::comfyui
               : !options.list_models_folder.empty() || options.given.contains("local_server_url");
}

std::optional<int> refuse_collect(const CliOptions& options, const RunSettings& settings) {
    const std::string option = options.collect ? "--collect" : "--cancel-batch";
    if (options.list_models || options.preview || options.check) {
        std::cerr << option << " cannot go with --list-models, --preview or --check.\n";
        return EXIT_USAGE;
    }
    if (!options.inputs.empty()) {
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
    return std::nullopt;
}

std::optional<int> refuse_start(const PromptItems& items, const RunSettings& settings,
                                const std::vector<std::string>& extra_servers,
                                std::vector<std::string>& servers) {
    if (const auto failure = check_start_preconditions(items, settings, openai_api_key_present())) {
        std::cerr << terminal_text(start_check_text(*failure)) << '\n';
        return EXIT_USAGE;
    }
    servers.clear();
    for (const std::string& url : extra_servers) {
        // The same rule as for the settings' address, which must not be blank either.
        if (trim(url).empty()) {
            std::cerr << "Missing server URL: Set every --extra-server to a ComfyUI server URL.\n";
            return EXIT_USAGE;
        }
        servers.push_back(normalize_local_server_url(url));
    }
    return std::nullopt;
}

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

}  // namespace tk::cli
