#include "batch_image_generator/generator/planning/settings_rules.h"

#include "batch_image_generator/support/text.h"

namespace tk {

const ValueSet IMAGE_VALID_SIZES = {"auto", "1024x1024", "1024x1536", "1536x1024"};
const ValueSet IMAGE_VALID_QUALITIES = {"low", "medium", "high", "auto"};
const ValueSet IMAGE_VALID_FORMATS = {"png", "jpeg", "webp"};
const ValueSet LOCAL_IMAGE_OUTPUT_FORMATS = {"png", "jpeg", "webp"};
const ValueSet LEGACY_IMAGE_SIZES = {"1024x1024", "1024x1536", "1536x1024"};
const ValueSet VALID_BACKGROUNDS = {"auto", "opaque", "transparent"};
const ValueSet VIDEO_VALID_MODELS = {"sora-2", "sora-2-pro", "sora-2-2025-10-06",
                                     "sora-2-2025-12-08", "sora-2-pro-2025-10-06"};
const ValueSet VIDEO_VALID_SIZES = {"1280x720",  "720x1280",  "1024x1792",
                                    "1080x1920", "1792x1024", "1920x1080"};
const ValueSet VIDEO_VALID_SECONDS = {"4", "8", "12", "16", "20"};
const ValueSet LOCAL_VIDEO_OUTPUT_FORMATS = {"gif", "mp4", "webm"};

namespace {

std::string member_or(const ValueSet& set, std::string value, std::string_view fallback) {
    if (set.contains(value)) {
        return value;
    }
    return std::string(fallback);
}

}  // namespace

Provider normalize_provider(std::string_view value) {
    return parse_provider(trim_lower(value)).value_or(Provider::openai);
}

GenerationMode normalize_generation_mode(std::string_view value) {
    return parse_generation_mode(trim_lower(value)).value_or(GenerationMode::image);
}

std::string normalize_model_for_mode(std::string_view value, GenerationMode generation_mode,
                                     std::string_view custom_model) {
    std::string custom = trim(custom_model);
    if (!custom.empty()) {
        return custom;
    }
    std::string model = trim_lower(value);
    if (generation_mode == GenerationMode::video) {
        return member_or(VIDEO_VALID_MODELS, std::move(model), "sora-2");
    }
    return model.empty() ? std::string("gpt-image-1.5") : model;
}

std::string normalize_image_size(std::string_view value) {
    return member_or(IMAGE_VALID_SIZES, trim_lower(value), "1024x1024");
}

std::string normalize_video_size(std::string_view value) {
    return member_or(VIDEO_VALID_SIZES, trim_lower(value), "1280x720");
}

std::string normalize_image_quality(std::string_view value) {
    return member_or(IMAGE_VALID_QUALITIES, trim_lower(value), "medium");
}

std::string normalize_output_format(std::string_view value, GenerationMode generation_mode) {
    if (generation_mode == GenerationMode::video) {
        return "mp4";
    }
    return member_or(IMAGE_VALID_FORMATS, trim_lower(value), "png");
}

std::string normalize_local_output_format(std::string_view value, GenerationMode generation_mode) {
    std::string format = normalize_extension_name(value);
    if (generation_mode == GenerationMode::video) {
        return member_or(LOCAL_VIDEO_OUTPUT_FORMATS, std::move(format), "mp4");
    }
    return member_or(LOCAL_IMAGE_OUTPUT_FORMATS, std::move(format), COMFYUI_DEFAULT_OUTPUT_FORMAT);
}

std::string normalize_video_seconds(std::string_view value) {
    return member_or(VIDEO_VALID_SECONDS, keep_decimal_digits(trim(value)), "8");
}

std::string normalize_legacy_image_size(std::string_view value) {
    return member_or(LEGACY_IMAGE_SIZES, trim_lower(value), "1024x1024");
}

std::string map_dalle3_quality(std::string_view value) {
    return trim_lower(value) == "high" ? "hd" : "standard";
}

std::string normalize_extension_name(std::string_view value) {
    std::string name = trim_lower(value);
    const size_t first = name.find_first_not_of('.');
    name.erase(0, first == std::string::npos ? name.size() : first);
    return name == "jpg" ? std::string("jpeg") : name;
}

ImageCompatibility apply_image_model_compatibility(std::string_view model,
                                                   std::string_view background,
                                                   std::string_view size, std::string_view quality,
                                                   std::string_view output_format) {
    const std::string key = trim_lower(model);
    if (key == "dall-e-2") {
        return {"opaque", normalize_legacy_image_size(size), "standard", "png"};
    }
    if (key == "dall-e-3") {
        return {"opaque", normalize_legacy_image_size(size), map_dalle3_quality(quality), "png"};
    }
    return {std::string(background), std::string(size), std::string(quality),
            std::string(output_format)};
}

}  // namespace tk
