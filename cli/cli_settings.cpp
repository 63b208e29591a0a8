#include "cli/cli_settings.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "batch_image_generator/enums.h"
#include "batch_image_generator/generator/planning/option_lists.h"
#include "batch_image_generator/generator/planning/settings_rules.h"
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

std::string option_name(std::string key) {
    std::replace(key.begin(), key.end(), '_', '-');
    return "--" + key;
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// Refuses `given`, the value given for `key`: `plain` is that value as the engine reads it,
// none of `choices`. `context` names the engine or mode the choices belong to, if they depend
// on one.
[[noreturn]] void refuse(const std::string& key, const std::string& given, std::string_view plain,
                         const std::vector<std::string>& choices, const std::string& context) {
    std::string message =
        option_name(key) + " " + quoted(given) + " is not accepted" + context + "; use one of: ";
    // Labels with blanks are quoted, and then all choices alike.
    const bool quote = std::any_of(choices.begin(), choices.end(), [](const std::string& choice) {
        return choice.find(' ') != std::string::npos;
    });
    for (std::size_t i = 0; i < choices.size(); ++i) {
        message += (i > 0 ? ", " : "") + (quote ? quoted(choices[i]) : choices[i]);
    }
    message += ".";
    if (const auto nearest = nearest_choice(plain, choices)) {
        message += " Did you mean " + quoted(*nearest) + "?";
    }
    throw OptionValueError(message);
}

std::vector<std::string> joined(std::vector<std::string> first,
                                const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

}  // namespace

RunSettings settings_from_options(const GivenOptions& given, std::vector<std::string>* notes) {
    // Replaces a value that was given explicitly and is not offered, noting it for the user.
    const auto replace = [&given, notes](std::string& value, const std::string& key,
                                         const std::string& fallback, const char* context) {
        if (notes && given.contains(key) && value != fallback) {
            notes->push_back(option_name(key) + " " + value + " is not offered " + context +
                             "; using " + fallback + ".");
        }
        value = fallback;
    };
    const auto get = [&given](const std::string& key, std::string fallback) {
        return trim(value_or(given, key, std::move(fallback)));
    };
    // Refuses the value given for `key` unless its `plain` form (as the engine's normalizer
    // reads it) is `accepted`.
    const auto check = [&given](const std::string& key, std::string_view plain, bool accepted,
                                const std::vector<std::string>& choices,
                                const std::string& context = {}) {
        if (given.contains(key) && !accepted) {
            refuse(key, given.at(key), plain, choices, context);
        }
    };
    RunSettings s;
    s.provider = trim_lower(get("provider", "openai"));
    const std::optional<Provider> provider = parse_provider(s.provider);
    check("provider", s.provider, provider.has_value(), PROVIDERS);
    s.generation_mode = trim_lower(get("generation_mode", "image"));
    check("generation_mode", s.generation_mode,
          parse_generation_mode(s.generation_mode).has_value(), GENERATION_MODES);
    const bool comfy = provider == Provider::comfyui;

    // A preset fills its defaults for what is not given; under ComfyUI it also picks the mode.
    s.local_preset = get("local_preset", std::string(LOCAL_PRESET_MANUAL));
    check("local_preset", s.local_preset, listed(LOCAL_PRESET_OPTIONS, s.local_preset),
          LOCAL_PRESET_OPTIONS);
    const LocalPreset& preset = get_local_preset(s.local_preset);
    if (comfy && !given.contains("generation_mode")) {
        s.generation_mode = to_text(preset.generation_mode);
    }
    const bool video = parse_generation_mode(s.generation_mode) == GenerationMode::video;

    s.model = get("model", video && !comfy ? "sora-2" : "gpt-image-1.5");
    s.custom_model = get("custom_model", "");
    s.size = trim_lower(get("size", video && !comfy ? "1280x720" : "1024x1024"));
    if (!comfy) {
        check("size", s.size, listed(video ? VIDEO_SIZES : IMAGE_SIZES, s.size),
              video ? VIDEO_SIZES : IMAGE_SIZES, video ? " in video mode" : " in image mode");
    }
    s.quality = trim_lower(get("quality", "medium"));
    check("quality", s.quality, IMAGE_VALID_QUALITIES.contains(s.quality), IMAGE_QUALITIES);
    s.output_format = trim_lower(get("output_format", "png"));
    check("output_format", s.output_format,
          IMAGE_VALID_FORMATS.contains(s.output_format) || (video && s.output_format == "mp4"),
          video ? joined(IMAGE_FORMATS, {"mp4"}) : IMAGE_FORMATS);
    s.video_seconds = keep_decimal_digits(get("video_seconds", "8"));
    check("video_seconds", s.video_seconds, VIDEO_VALID_SECONDS.contains(s.video_seconds),
          VIDEO_SECONDS);
    s.transparent_background = value_or(given, "transparent_background", "false") == "true";
    s.filename_prefix = get("filename_prefix", "");
    s.prompt_prefix = get("prompt_prefix", "");
    s.prompt_suffix = get("prompt_suffix", "");
    s.output_folder = get("output_folder", "");
    s.local_server_url = get("local_server_url", std::string(COMFYUI_DEFAULT_URL));
    s.local_workflow_path = get("local_workflow_path", "");
    s.local_output_format =
        normalize_extension_name(get("local_output_format", preset.output_format));
    if (comfy) {
        check("local_output_format", s.local_output_format,
              (video ? LOCAL_VIDEO_OUTPUT_FORMATS : LOCAL_IMAGE_OUTPUT_FORMATS)
                  .contains(s.local_output_format),
              video ? COMFYUI_VIDEO_OUTPUTS : COMFYUI_IMAGE_OUTPUTS,
              video ? " for ComfyUI video" : " for ComfyUI images");
    } else {
        check("local_output_format", s.local_output_format,
              LOCAL_IMAGE_OUTPUT_FORMATS.contains(s.local_output_format) ||
                  LOCAL_VIDEO_OUTPUT_FORMATS.contains(s.local_output_format),
              joined(COMFYUI_IMAGE_OUTPUTS, COMFYUI_VIDEO_OUTPUTS));
    }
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
        check("model", s.model, listed(VIDEO_MODELS, s.model), VIDEO_MODELS, " in video mode");
        s.output_format = "mp4";
        s.transparent_background = false;
    } else {
        // Any other image model is sent as given; the check before the run holds it against
        // the account's list and names the nearest listed one.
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
