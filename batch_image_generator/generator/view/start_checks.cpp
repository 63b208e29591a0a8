#include "batch_image_generator/generator/view/start_checks.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "batch_image_generator/enums.h"
#include "batch_image_generator/local_presets.h"
#include "batch_image_generator/support/text.h"

namespace tk {

PromptItems runnable_items(const PromptItems& loaded) {
    PromptItems runnable;
    runnable.reserve(loaded.size());
    for (const auto& item : loaded) {
        if (item && !trim(item->prompt).empty()) {
            runnable.push_back(item);
        }
    }
    return runnable;
}

std::optional<StartCheckFailure> check_start_preconditions(const PromptItems& loaded,
                                                           const RunSettings& settings,
                                                           bool api_key_present) {
    if (loaded.empty()) {
        return StartCheckFailure{1, "No prompts loaded",
                                 "Load prompts from text or a file before generating."};
    }
    if (runnable_items(loaded).empty()) {
        return StartCheckFailure{2, "No usable prompts",
                                 "All loaded rows are blank. Add prompt text before generating."};
    }
    const std::optional<Provider> provider = parse_provider(to_lower(settings.provider));
    if (provider == Provider::openai && !api_key_present) {
        return StartCheckFailure{3, "Missing OPENAI_API_KEY",
                                 "Set OPENAI_API_KEY in your environment before running the app."};
    }
    if (provider == Provider::comfyui) {
        if (settings.local_workflow_path.empty()) {
            return StartCheckFailure{4, "Missing workflow",
                                     "Choose a ComfyUI API workflow JSON file before generating."};
        }
        if (settings.local_server_url.empty()) {
            return StartCheckFailure{5, "Missing server URL",
                                     "Set the local ComfyUI server URL before generating."};
        }
        if (!settings.local_model_name.empty() && settings.local_model_node.empty()) {
            return StartCheckFailure{
                6, "Missing model node",
                "Choose a ComfyUI model node id or title when using a model override."};
        }
        if (settings.local_prompt_node.empty()) {
            return StartCheckFailure{7, "Missing prompt node",
                                     "Set the ComfyUI prompt node id or title before generating."};
        }
    }
    if (settings.output_folder.empty()) {
        return StartCheckFailure{8, "Missing output folder",
                                 "Choose an output folder before generating."};
    }
    if (parse_generation_mode(settings.generation_mode) == GenerationMode::image &&
        settings.output_format == "jpeg" && settings.transparent_background) {
        return StartCheckFailure{
            9, "Invalid format/background combination",
            "Transparent background is only supported with PNG or WebP output."};
    }
    return std::nullopt;
}

std::string skipped_blank_rows_message(size_t count) {
    return "Skipped " + std::to_string(count) + " blank prompt row(s) before starting the batch.";
}

std::string batch_start_message(const RunSettings& settings, size_t count, size_t skipped_done) {
    const std::string provider = to_lower(settings.provider);
    std::string model;
    std::string detail;
    if (parse_provider(provider) == Provider::comfyui) {
        model = settings.local_model_name.empty() ? "workflow-defined" : settings.local_model_name;
        const std::string preset = settings.local_preset.empty() ? std::string(LOCAL_PRESET_MANUAL)
                                                                 : settings.local_preset;
        std::string path = settings.local_workflow_path;
        while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) {
            path.pop_back();
        }
        std::string workflow = std::filesystem::path(path).filename().string();
        if (workflow.empty()) {
            workflow = "workflow";
        }
        const std::string format =
            settings.local_output_format.empty() ? "png" : settings.local_output_format;
        detail = preset + " | " + workflow + " | " + format;
    } else {
        model = settings.custom_model.empty() ? settings.model : settings.custom_model;
        detail = parse_generation_mode(settings.generation_mode) == GenerationMode::video
                     ? settings.video_seconds + "s"
                     : settings.output_format;
    }
    std::string message = "Starting " + provider + " " + settings.generation_mode + " batch for " +
                          std::to_string(count) + " prompt(s) using " + model + " (" + detail +
                          ").";
    if (skipped_done > 0) {
        message +=
            " Skipped " + std::to_string(skipped_done) + " prompt(s) already generated here.";
    }
    return message;
}

std::string interrupted_runs_message(int count) {
    return "Marked " + std::to_string(count) +
           " earlier run(s) that never finished as interrupted in manifest.json.";
}

bool openai_api_key_present() {
    const char* key = std::getenv("OPENAI_API_KEY");
    return key != nullptr && key[0] != '\0';
}

}  // namespace tk
