#pragma once
// Allowed setting values and the normalizers that map any free-form value onto them.
// Normalizers never throw.

#include <set>
#include <string>
#include <string_view>

#include "batch_image_generator/enums.h"

namespace tk {

using ValueSet = std::set<std::string, std::less<>>;

extern const ValueSet IMAGE_VALID_SIZES;
extern const ValueSet IMAGE_VALID_QUALITIES;
extern const ValueSet IMAGE_VALID_FORMATS;
extern const ValueSet LOCAL_IMAGE_OUTPUT_FORMATS;
extern const ValueSet LEGACY_IMAGE_SIZES;
extern const ValueSet VALID_BACKGROUNDS;
extern const ValueSet VIDEO_VALID_MODELS;
extern const ValueSet VIDEO_VALID_SIZES;
extern const ValueSet VIDEO_VALID_SECONDS;
extern const ValueSet LOCAL_VIDEO_OUTPUT_FORMATS;

inline constexpr std::string_view COMFYUI_DEFAULT_OUTPUT_FORMAT = "png";

// Poll intervals of the two job loops and the default ComfyUI address.
inline constexpr double VIDEO_POLL_INTERVAL_SECONDS = 10.0;
inline constexpr double COMFYUI_POLL_INTERVAL_SECONDS = 2.0;
inline constexpr std::string_view COMFYUI_DEFAULT_URL = "http://127.0.0.1:8188";

// The provider or mode named by `value` after trimming and lower-casing; OpenAI and image for
// anything else.
Provider normalize_provider(std::string_view value);
GenerationMode normalize_generation_mode(std::string_view value);
std::string normalize_model_for_mode(std::string_view value, GenerationMode generation_mode,
                                     std::string_view custom_model = {});
std::string normalize_image_size(std::string_view value);
std::string normalize_video_size(std::string_view value);
std::string normalize_image_quality(std::string_view value);
std::string normalize_output_format(std::string_view value, GenerationMode generation_mode);
std::string normalize_local_output_format(std::string_view value, GenerationMode generation_mode);
std::string normalize_video_seconds(std::string_view value);
std::string normalize_legacy_image_size(std::string_view value);
std::string map_dalle3_quality(std::string_view value);
std::string normalize_extension_name(std::string_view value);

struct ImageCompatibility {
    std::string background;
    std::string size;
    std::string quality;
    std::string output_format;
};

// Forces the values the legacy DALL-E models require; other models pass through unchanged.
ImageCompatibility apply_image_model_compatibility(std::string_view model,
                                                   std::string_view background,
                                                   std::string_view size, std::string_view quality,
                                                   std::string_view output_format);

}  // namespace tk
