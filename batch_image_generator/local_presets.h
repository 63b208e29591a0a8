#pragma once
// The fixed table of ComfyUI presets: defaults and guidance for well-known local model families.

#include <string>
#include <string_view>
#include <vector>

#include "batch_image_generator/enums.h"

namespace tk {

struct LocalPreset {
    std::string label;
    GenerationMode generation_mode;
    std::string model_folder;
    std::string model_input;
    std::string output_format;
    std::string help_filename = "";
    std::string prompt_input = "text";
    std::string negative_prompt_input = "text";
    std::string workflow_hint = "";
    std::string note = "";
};

inline constexpr std::string_view LOCAL_PRESET_MANUAL = "Manual / Custom Workflow";
inline constexpr std::string_view LOCAL_PRESET_SDXL = "SDXL Base 1.0";
inline constexpr std::string_view LOCAL_PRESET_FLUX = "FLUX.1-schnell";
inline constexpr std::string_view LOCAL_PRESET_CHROMA = "Chroma-unlocked v50";
inline constexpr std::string_view LOCAL_PRESET_WAN = "Wan 2.1 T2V 1.3B";
inline constexpr std::string_view LOCAL_PRESET_HUNYUAN = "HunyuanVideo";

extern const std::vector<std::string> LOCAL_IMAGE_PRESETS;
extern const std::vector<std::string> LOCAL_VIDEO_PRESETS;
// Menu order: the manual preset, the image presets, the video presets.
extern const std::vector<std::string> LOCAL_PRESET_OPTIONS;
// All presets in menu order.
extern const std::vector<LocalPreset> LOCAL_PRESETS;

// The preset with exactly this label (case and blanks count); the manual preset otherwise.
const LocalPreset& get_local_preset(std::string_view label);

}  // namespace tk
