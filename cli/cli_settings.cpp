#include "cli/cli_settings.h"

#include <algorithm>
#include <vector>

#include "batch_image_generator/generator/option_lists.h"
#include "batch_image_generator/generator/settings_rules.h"
#include "batch_image_generator/local_presets.h"
#include "batch_image_generator/support/text.h"

namespace tk::cli {
namespace {

bool listed(const std::vector<std::string>& choices, const std::string& value) {
    return std::find(choices.begin(), choices.end(), value) != choices.end();
}

std::string value_or(const GivenOptions& given, const std::string& key, std::string fallback) {
    const auto it = given.find(key);
    return it == given.end() ? fallback : it->second;
}

}  // namespace

RunSettings settings_from_options(const GivenOptions& given, std::vector<std::string>* notes) {
    // Replaces a value that was given explicitly and is not offered, noting it for the user.
    const auto replace = [&given, notes](std::string& value, const std::string& key,
                                         const std::string& fallback, const char* context) {
        if (notes && given.contains(key) && value != fallback) {
            std::string option = key;
            std::replace(option.begin(), option.end(), '_', '-');
            notes->push_back("--" + option + " " + value + " is not offered " + context +
                             "; using " + fallback + ".");
        }
        value = fallback;
    };
    const auto get = [&given](const std::string& key, std::string fallback) {
        return trim(value_or(given, key, std::move(fallback)));
    };
    RunSettings s;
    s.provider = get("provider", "openai");
    s.generation_mode = get("generation_mode", "image");
    const bool comfy = trim_lower(s.provider) == "comfyui";

    // A preset fills its defaults for what is not given; under ComfyUI it also picks the mode.
    s.local_preset = get("local_preset", std::string(LOCAL_PRESET_MANUAL));
    const LocalPreset& preset = get_local_preset(s.local_preset);
    if (comfy && !given.contains("generation_mode")) {
        s.generation_mode = preset.generation_mode;
    }
    const bool video = trim_lower(s.generation_mode) == "video";

    s.model = get("model", video && !comfy ? "sora-2" : "gpt-image-1.5");
    s.custom_model = get("custom_model", "");
    s.size = get("size", video && !comfy ? "1280x720" : "1024x1024");
    s.quality = get("quality", "medium");
    s.output_format = get("output_format", "png");
    s.video_seconds = get("video_seconds", "8");
    s.transparent_background = value_or(given, "transparent_background", "false") == "true";
    s.filename_prefix = get("filename_prefix", "");
    s.prompt_prefix = get("prompt_prefix", "");
    s.prompt_suffix = get("prompt_suffix", "");
    s.output_folder = get("output_folder", "");
    s.local_server_url = get("local_server_url", std::string(COMFYUI_DEFAULT_URL));
    s.local_workflow_path = get("local_workflow_path", "");
    s.local_output_format = get("local_output_format", preset.output_format);
    s.local_prompt_node = get("local_prompt_node", "");
    s.local_prompt_input = get("local_prompt_input", "");
    if (s.local_prompt_input.empty()) {
        s.local_prompt_input = preset.prompt_input;
    }
    s.local_model_folder = get("local_model_folder", preset.model_folder);
    s.local_model_name = get("local_model_name", "");
    if (s.local_model_name == "workflow-defined") {
        s.local_model_name.clear();
    }
    s.local_model_node = get("local_model_node", "");
    s.local_model_input = get("local_model_input", preset.model_input);
    s.local_negative_prompt = get("local_negative_prompt", "");
    s.local_negative_prompt_node = get("local_negative_prompt_node", "");
    s.local_negative_prompt_input = get("local_negative_prompt_input", "");
    if (s.local_negative_prompt_input.empty()) {
        s.local_negative_prompt_input = preset.negative_prompt_input;
    }
    if (given.contains("max_retries")) {
        s.max_retries = std::stoi(given.at("max_retries"));
    }
    if (given.contains("output_compression")) {
        s.output_compression = std::stoi(given.at("output_compression"));
    }

    // The values the window forces for the engine and mode.
    if (comfy) {
        s.model = "workflow-defined";
        s.size = "workflow-defined";
        s.quality = "workflow-defined";
        s.output_format = "png";
        s.transparent_background = false;
        const auto& outputs = video ? COMFYUI_VIDEO_OUTPUTS : COMFYUI_IMAGE_OUTPUTS;
        if (!listed(outputs, s.local_output_format)) {
            replace(s.local_output_format, "local_output_format", outputs.front(),
                    video ? "for ComfyUI video" : "for ComfyUI images");
        }
    } else if (video) {
        if (!listed(VIDEO_MODELS, s.model)) {
            replace(s.model, "model", "sora-2", "in video mode");
        }
        if (!listed(VIDEO_SIZES, s.size)) {
            replace(s.size, "size", "1280x720", "in video mode");
        }
        s.output_format = "mp4";
        s.transparent_background = false;
    } else {
        if (!listed(IMAGE_MODELS, s.model)) {
            replace(s.model, "model", "gpt-image-1.5", "in image mode (use --custom-model)");
        }
        if (!listed(IMAGE_SIZES, s.size)) {
            replace(s.size, "size", "1024x1024", "in image mode");
        }
        if (!listed(IMAGE_QUALITIES, s.quality)) {
            replace(s.quality, "quality", "medium", "in image mode");
        }
        if (!listed(IMAGE_FORMATS, s.output_format)) {
            replace(s.output_format, "output_format", "png", "in image mode");
        }
    }
    return s;
}

}  // namespace tk::cli
