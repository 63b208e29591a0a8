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

// Edits that turn `a` into `b`: a code point inserted, deleted or changed, or two neighbours
// swapped, each count one (optimal string alignment).
std::size_t edit_distance(const std::u32string& a, const std::u32string& b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The one choice nearest to `value` (letter case ignored) when it is near enough to be what was
// meant: a few edits away (one per three letters of the choice, at least one), or the start of
// the choice. Nothing when no choice is near or two are equally near.
std::optional<std::string> closest_choice(std::string_view value,
                                          const std::vector<std::string>& choices) {
    const std::u32string wanted = to_code_points(to_lower(value));
    std::optional<std::string> best;
    std::size_t best_distance = 0;
    bool tied = false;
    for (const auto& choice : choices) {
        const std::u32string candidate = to_code_points(to_lower(choice));
        const std::size_t distance = edit_distance(wanted, candidate);
        const bool starts_it = !wanted.empty() && candidate.starts_with(wanted);
        if (distance > std::max<std::size_t>(1, candidate.size() / 3) && !starts_it) {
            continue;
        }
        if (!best || distance < best_distance) {
            best = choice;
            best_distance = distance;
            tied = false;
        } else if (distance == best_distance) {
            tied = true;
        }
    }
    return tied ? std::nullopt : best;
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
    if (const auto nearest = closest_choice(plain, choices)) {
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
        if (!listed(VIDEO_MODELS, s.model)) {
            replace(s.model, "model", "sora-2", "in video mode");
        }
        s.output_format = "mp4";
        s.transparent_background = false;
    } else {
        if (!listed(IMAGE_MODELS, s.model)) {
            replace(s.model, "model", "gpt-image-1.5", "in image mode (use --custom-model)");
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
