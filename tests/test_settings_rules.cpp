/*
 * Checks the rules that turn free-text settings into allowed values, and the key order of two
 * records written as JSON. Normalizers with one argument share a table; those that also depend on
 * the generation mode are called directly, some with a mode that was itself normalized from text.
 * The legacy model test passes a whole set of image options through one function and looks at each
 * field of the result. The last test builds records by position and compares the complete key
 * lists.
 */
#include "batch_image_generator/generator/planning/settings_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "batch_image_generator/models.h"
#include "tests/support/record_samples.h"

namespace tk {
namespace {

using testing::keys_of;

// One signature fits all rows, so functions that return an enum need a wrapper that turns the
// result back into text.
struct OneArgCase {
    const char* name;
    std::function<std::string(std::string_view)> normalize;
    std::string input;
    std::string expected;
};

TEST(SettingsRules, SingleValueNormalizersMapOntoTheirSets) {
    const auto provider = [](std::string_view value) {
        return std::string(to_text(normalize_provider(value)));
    };
    const auto mode = [](std::string_view value) {
        return std::string(to_text(normalize_generation_mode(value)));
    };
    // In most groups the input is trimmed and lowercased, then looked up, and an unknown value
    // becomes the default: "1792x1024" gives "1024x1024". Seconds keep just their digits before
    // the lookup, so "1 2" gives "12" and "-4" gives "4", while "4.5" would read as 45, which is
    // not offered, and gives "8". Extensions lose their leading dots, and "jpg" becomes "jpeg";
    // they have no default, so "..." gives an empty string. The legacy sizes have no "auto".
    const std::vector<OneArgCase> cases = {
        {"provider", provider, "  ComfyUI  ", "comfyui"},
        {"provider", provider, "local", "openai"},
        {"provider", provider, "", "openai"},
        {"provider", provider, "\u3000openai\u00a0", "openai"},
        {"mode", mode, "VIDEO", "video"},
        {"mode", mode, "clip", "image"},
        {"image size", normalize_image_size, "AUTO", "auto"},
        {"image size", normalize_image_size, "1792x1024", "1024x1024"},
        {"image size", normalize_image_size, " 1536X1024 ", "1536x1024"},
        {"video size", normalize_video_size, "1920X1080", "1920x1080"},
        {"video size", normalize_video_size, "1024x1024", "1280x720"},
        {"quality", normalize_image_quality, "HIGH", "high"},
        {"quality", normalize_image_quality, "hd", "medium"},
        {"seconds", normalize_video_seconds, "08", "8"},
        {"seconds", normalize_video_seconds, "", "8"},
        {"seconds", normalize_video_seconds, "20 sec", "20"},
        {"seconds", normalize_video_seconds, "12s", "12"},
        {"seconds", normalize_video_seconds, "1 2", "12"},
        {"seconds", normalize_video_seconds, "4.5", "8"},
        {"seconds", normalize_video_seconds, "-4", "4"},
        // Arabic-Indic digit four is a decimal digit, but not the ASCII member "4".
        {"seconds", normalize_video_seconds, "\u0664", "8"},
        {"legacy size", normalize_legacy_image_size, "auto", "1024x1024"},
        {"legacy size", normalize_legacy_image_size, "1024X1536", "1024x1536"},
        {"dalle3 quality", map_dalle3_quality, " HIGH ", "hd"},
        {"dalle3 quality", map_dalle3_quality, "auto", "standard"},
        {"extension", normalize_extension_name, "..PNG", "png"},
        {"extension", normalize_extension_name, "", ""},
        {"extension", normalize_extension_name, " .JPG ", "jpeg"},
        {"extension", normalize_extension_name, "...", ""},
        {"extension", normalize_extension_name, "Mp4", "mp4"},
    };
    for (const auto& c : cases) {
        // The message carries the group name and the input because many rows share a name. A
        // failed row does not stop the others.
        EXPECT_EQ(c.normalize(c.input), c.expected) << c.name << " of '" << c.input << "'";
    }
}

TEST(SettingsRules, ModeDependentNormalizers) {
    const GenerationMode image = GenerationMode::image;
    const GenerationMode video = GenerationMode::video;
    // The third argument is a custom model. When it is not blank it wins over the first in both
    // modes, trimmed but with its case kept.
    EXPECT_EQ(normalize_model_for_mode("x", image, "  My-Model "), "My-Model");
    EXPECT_EQ(normalize_model_for_mode("x", video, "  My-Model "), "My-Model");
    EXPECT_EQ(normalize_model_for_mode("GPT-Image-1", image), "gpt-image-1");
    // An unknown video model is replaced by the default, whereas an unknown image model further
    // down passes through unchanged.
    EXPECT_EQ(normalize_model_for_mode("sora-3", video), "sora-2");
    EXPECT_EQ(normalize_model_for_mode(" SORA-2-PRO ", normalize_generation_mode(" Video ")),
              "sora-2-pro");
    EXPECT_EQ(normalize_model_for_mode("", image), "gpt-image-1.5");
    // Unknown mode text normalizes to image, so the empty model gets the image default.
    EXPECT_EQ(normalize_model_for_mode("", normalize_generation_mode("anything")), "gpt-image-1.5");
    // A custom model of spaces alone counts as not given.
    EXPECT_EQ(normalize_model_for_mode("any-image-model", image, "   "), "any-image-model");

    // Video turns even a valid image format into mp4.
    EXPECT_EQ(normalize_output_format("webp", video), "mp4");
    EXPECT_EQ(normalize_output_format(" WEBP ", image), "webp");
    // The alias "jpg" is not known here and falls back to png. The local variant below does accept
    // it, with a leading dot, and returns "jpeg".
    EXPECT_EQ(normalize_output_format("jpg", image), "png");
    EXPECT_EQ(normalize_output_format("webp", normalize_generation_mode("clip")), "webp");

    EXPECT_EQ(normalize_local_output_format(".JPG", image), "jpeg");
    EXPECT_EQ(normalize_local_output_format("gif", image), "png");
    // A valid image format is still wrong for video and becomes mp4, as does the unknown "mov".
    // "webm" is kept.
    EXPECT_EQ(normalize_local_output_format("png", video), "mp4");
    EXPECT_EQ(normalize_local_output_format("mov", video), "mp4");
    EXPECT_EQ(normalize_local_output_format(".WebM", normalize_generation_mode("VIDEO")), "webm");
}

TEST(SettingsRules, LegacyModelsForceTheirValues) {
    // The arguments after the model are background, size, quality and output format. The model
    // name is matched after trimming and without regard to case.
    const auto d3 =
        apply_image_model_compatibility("  DALL-E-3 ", "transparent", "auto", "high", "webp");
    EXPECT_EQ(d3.background, "opaque");
    EXPECT_EQ(d3.size, "1024x1024");
    EXPECT_EQ(d3.quality, "hd");
    EXPECT_EQ(d3.output_format, "png");

    // dall-e-2 keeps the size 1536x1024 but turns "high" into "standard", where dall-e-3 gives
    // "hd". Both force an opaque background and png.
    const auto d2 =
        apply_image_model_compatibility("dall-e-2", "auto", "1536x1024", "high", "jpeg");
    EXPECT_EQ(d2.background, "opaque");
    EXPECT_EQ(d2.size, "1536x1024");
    EXPECT_EQ(d2.quality, "standard");
    EXPECT_EQ(d2.output_format, "png");

    // Other models pass through untouched; even the empty background is not filled in.
    const auto other = apply_image_model_compatibility("gpt-image-1", "", "auto", "low", "webp");
    EXPECT_EQ(other.background, "");
    EXPECT_EQ(other.size, "auto");
    EXPECT_EQ(other.quality, "low");
    EXPECT_EQ(other.output_format, "webp");
}

TEST(Records, AsDictKeepsDeclarationOrderAndValues) {
    // Thirteen values set the fields from provider to output_folder by position, and the rest keep
    // their defaults. A field inserted among them would shift every value after it.
    RunSettings s{"openai", "image", "gpt-image-1", "", "auto", "high", "png",
                  "8",      true,    "pre",         "", "",     "/out"};
    const Json d = s.as_dict();
    // Compares the whole list in order, so adding, renaming or moving a field of RunSettings means
    // changing this list too.
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"provider",
                                                    "generation_mode",
                                                    "model",
                                                    "custom_model",
                                                    "size",
                                                    "quality",
                                                    "output_format",
                                                    "video_seconds",
                                                    "transparent_background",
                                                    "filename_prefix",
                                                    "prompt_prefix",
                                                    "prompt_suffix",
                                                    "output_folder",
                                                    "local_preset",
                                                    "local_server_url",
                                                    "local_workflow_path",
                                                    "local_output_format",
                                                    "local_prompt_node",
                                                    "local_prompt_input",
                                                    "local_model_folder",
                                                    "local_model_name",
                                                    "local_model_node",
                                                    "local_model_input",
                                                    "local_negative_prompt",
                                                    "local_negative_prompt_node",
                                                    "local_negative_prompt_input",
                                                    "max_retries",
                                                    "output_compression"}));
    EXPECT_EQ(d["transparent_background"], true);
    // These two numbers are defaults, as the initialiser above does not set them.
    EXPECT_EQ(d["max_retries"], 2);
    EXPECT_EQ(d["output_compression"], 90);

    // All ten fields are given by position; the last two are the source and the row number.
    PromptItem item{"a cat", "", "", "", "", "", "", "", "pasted text", 3};
    const Json p = item.as_dict();
    EXPECT_EQ(keys_of(p), (std::vector<std::string>{"prompt", "asset_id", "category",
                                                    "filename_prefix", "background", "size",
                                                    "quality", "seconds", "source", "row_number"}));
    // The row number must come out as a JSON number, not as text.
    EXPECT_EQ(p["row_number"], 3);
}

}  // namespace
}  // namespace tk
