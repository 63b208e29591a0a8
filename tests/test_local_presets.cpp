#include "batch_image_generator/local_presets.h"

#include <gtest/gtest.h>

#include "batch_image_generator/generator/planning/settings_rules.h"

namespace tk {
namespace {

TEST(LocalPresets, LookupIsExactAndFallsBackToManual) {
    const LocalPreset& flux = get_local_preset("FLUX.1-schnell");
    EXPECT_EQ(flux.label, "FLUX.1-schnell");
    EXPECT_EQ(flux.model_folder, "diffusion_models");
    EXPECT_EQ(flux.model_input, "unet_name");

    for (const char* other : {"", "sdxl base 1.0", " SDXL Base 1.0", "Unknown"}) {
        EXPECT_EQ(get_local_preset(other).label, LOCAL_PRESET_MANUAL) << "'" << other << "'";
    }
}

TEST(LocalPresets, MenuOrderAndTableAgree) {
    const std::vector<std::string> expected = {"Manual / Custom Workflow", "SDXL Base 1.0",
                                               "FLUX.1-schnell",           "Chroma-unlocked v50",
                                               "Wan 2.1 T2V 1.3B",         "HunyuanVideo"};
    EXPECT_EQ(LOCAL_PRESET_OPTIONS, expected);
    ASSERT_EQ(LOCAL_PRESETS.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(LOCAL_PRESETS[i].label, expected[i]);
    }
}

TEST(LocalPresets, EveryPresetIsConsistent) {
    for (const auto& preset : LOCAL_PRESETS) {
        SCOPED_TRACE(preset.label);
        EXPECT_EQ(preset.prompt_input, "text");
        EXPECT_EQ(preset.negative_prompt_input, "text");
        // The saved format is one the local engine accepts for the preset's mode.
        EXPECT_EQ(normalize_local_output_format(preset.output_format, preset.generation_mode),
                  preset.output_format);
        // The input is the one ComfyUI's loader for the folder takes: Load Checkpoint
        // (CheckpointLoaderSimple) reads ckpt_name, Load Diffusion Model (UNETLoader) unet_name.
        EXPECT_EQ(preset.model_input,
                  preset.model_folder == "checkpoints" ? "ckpt_name" : "unet_name");
        EXPECT_FALSE(preset.help_filename.empty());
        EXPECT_FALSE(preset.workflow_hint.empty());
        EXPECT_FALSE(preset.note.empty());
    }
    EXPECT_EQ(get_local_preset(LOCAL_PRESET_MANUAL).generation_mode, GenerationMode::image);
    EXPECT_EQ(get_local_preset(LOCAL_PRESET_WAN).generation_mode, GenerationMode::video);
    EXPECT_EQ(get_local_preset(LOCAL_PRESET_HUNYUAN).help_filename,
              "HUNYUANVIDEO_WORKFLOW_RECIPE.md");
}

}  // namespace
}  // namespace tk
