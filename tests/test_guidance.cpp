#include "batch_image_generator/generator/view/guidance.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tk {
namespace {

// The settings a freshly opened window produces.
RunSettings window_defaults() {
    RunSettings s{.provider = "openai",
                  .generation_mode = "image",
                  .model = "gpt-image-1.5",
                  .custom_model = "",
                  .size = "1024x1024",
                  .quality = "medium",
                  .output_format = "png",
                  .video_seconds = "8",
                  .transparent_background = false,
                  .filename_prefix = "",
                  .prompt_prefix = "",
                  .prompt_suffix = "",
                  .output_folder = ""};
    s.local_preset = "Manual / Custom Workflow";
    s.local_server_url = "http://127.0.0.1:8188";
    s.local_output_format = "png";
    s.local_prompt_input = "text";
    s.local_model_folder = "checkpoints";
    s.local_model_input = "ckpt_name";
    s.local_negative_prompt_input = "text";
    return s;
}

std::vector<std::string> paragraphs_of(const std::string& body) {
    std::vector<std::string> out;
    std::string::size_type start = 0;
    while (true) {
        const auto end = body.find("\n\n", start);
        out.push_back(body.substr(start, end - start));
        if (end == std::string::npos) {
            return out;
        }
        start = end + 2;
    }
}

struct Case {
    const char* name;
    std::function<void(RunSettings&)> change;
    const char* title;
    std::vector<std::string> paragraphs;
};

class OpenAIGuidance : public ::testing::TestWithParam<Case> {};

TEST_P(OpenAIGuidance, TitleAndParagraphs) {
    const Case& c = GetParam();
    RunSettings settings = window_defaults();
    c.change(settings);
    const ModelGuidance g = build_model_guidance(settings);
    EXPECT_EQ(g.title, c.title);
    EXPECT_EQ(paragraphs_of(g.body), c.paragraphs);
}

const std::vector<std::string> IMAGE_DEFAULT = {
    "Best default for most still-image runs.",
    "It works cleanly with transparent backgrounds, modern image formats, and the current batch "
    "workflow without needing legacy compatibility rules.",
    "If you want to move fast, start here."};
const std::vector<std::string> VIDEO_DEFAULT = {
    "Good default for local text-to-video batches.",
    "Use shorter durations while prompting, then move up once motion and framing feel right.",
    "Stop cancels local polling and the remaining queue after the current safe checkpoint."};

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenAIGuidance,
    ::testing::Values(
        Case{"StartUpDefaults", [](RunSettings&) {}, "Image render path", IMAGE_DEFAULT},
        Case{"UnknownModelGetsTheDefaultTexts", [](RunSettings& s) { s.model = "gpt-image-9"; },
             "Image render path", IMAGE_DEFAULT},
        Case{"DallE3",
             [](RunSettings& s) { s.model = "dall-e-3"; },
             "Image render path",
             {"Legacy compatibility mode is active for DALL-E 3.",
              "The app forces PNG output, opaque background, and maps `high` quality to `hd` "
              "behind the scenes so the request stays compatible.",
              "Use this when you specifically want DALL-E output characteristics."}},
        Case{"DallE2WithBlanksAround",
             [](RunSettings& s) { s.model = "  dall-e-2 "; },
             "Image render path",
             {"Legacy compatibility mode is active for DALL-E 2.",
              "The app uses PNG, opaque background, and standard-quality style defaults so the "
              "request is less likely to bounce on unsupported options.",
              "This is mostly here for compatibility, not as the main recommendation."}},
        Case{"ModelTestKeepsLetterCase", [](RunSettings& s) { s.model = "DALL-E-3"; },
             "Image render path", IMAGE_DEFAULT},
        Case{"GptImage1Mini",
             [](RunSettings& s) { s.model = "gpt-image-1-mini"; },
             "Image render path",
             {"Fast and cheaper image option for batch iteration.",
              "Good for testing prompt lists, silhouettes, and file organization before "
              "spending more on the nicer models.",
              "PNG / WebP / JPEG and transparent backgrounds stay available here."}},
        Case{"GptImage1",
             [](RunSettings& s) { s.model = "gpt-image-1"; },
             "Image render path",
             {"Balanced modern image model.",
              "Use this when you want strong image quality but do not need to default "
              "everything to the newest option.",
              "Transparent backgrounds, manifest logging, and clean filename handling all work "
              "normally."}},
        Case{"CustomModelNamedLikeALegacyModelIsStillCustom",
             [](RunSettings& s) {
                 s.model = "gpt-image-1";
                 s.custom_model = " dall-e-3 ";
             },
             "Image render path",
             {"Custom model `dall-e-3` overrides the dropdown.",
              "That gives you flexibility for new aliases or internal snapshots, but you are "
              "responsible for whether that model supports the chosen size, quality, and "
              "format.",
              "If the model rejects the settings, the error will show in the log and manifest."}},
        Case{"ModeOtherThanVideoCountsAsImage", [](RunSettings& s) { s.generation_mode = "clip"; },
             "Image render path", IMAGE_DEFAULT},
        Case{"UnknownEngineCountsAsOpenAI", [](RunSettings& s) { s.provider = "local"; },
             "Image render path", IMAGE_DEFAULT},
        Case{"VideoDefault",
             [](RunSettings& s) {
                 s.generation_mode = " VIDEO ";
                 s.model = "sora-2";
             },
             "Video render path", VIDEO_DEFAULT},
        Case{"SoraPro",
             [](RunSettings& s) {
                 s.generation_mode = "video";
                 s.model = "sora-2-pro";
             },
             "Video render path",
             {"Best fit when you want higher-end video renders.",
              "The app saves MP4 output, tracks queued / in-progress / completed states, and "
              "writes the same manifest and CSV log as image mode.",
              "Expect longer wait times than still images."}},
        Case{"PinnedSnapshot",
             [](RunSettings& s) {
                 s.generation_mode = "video";
                 s.model = "sora-2-2025-12-08";
             },
             "Video render path",
             {"You picked the pinned snapshot `sora-2-2025-12-08`.",
              "Snapshots are useful when you want repeatable behavior across runs instead of "
              "chasing the newest alias.",
              "The app still uses the same MP4 download workflow."}},
        Case{"PinnedProSnapshot",
             [](RunSettings& s) {
                 s.generation_mode = "video";
                 s.model = "sora-2-pro-2025-10-06";
             },
             "Video render path",
             {"You picked the pinned snapshot `sora-2-pro-2025-10-06`.",
              "Snapshots are useful when you want repeatable behavior across runs instead of "
              "chasing the newest alias.",
              "The app still uses the same MP4 download workflow."}},
        Case{"VideoCustomModel",
             [](RunSettings& s) {
                 s.generation_mode = "video";
                 s.model = "sora-2-pro";
                 s.custom_model = "my-sora";
             },
             "Video render path",
             {"Custom model `my-sora` overrides the dropdown.",
              "The app will submit async video jobs, poll status, and download MP4 results "
              "when they finish.",
              "Higher resolutions and pinned snapshots may require account access and can take "
              "longer."}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// ---- ComfyUI engine ----

constexpr const char* CLOSING_STACK =
    "The workflow still controls the rest of the local stack such as sampler, LoRAs, "
    "resolution, and exact clip length, so the app stays focused on batching, model swaps, "
    "logs, filenames, and folders.";
constexpr const char* CLOSING_BLANK_ROWS =
    "Blank prompt rows are skipped, and local mode can batch either images or saved video clips "
    "as long as the workflow writes a real file into ComfyUI history.";
constexpr const char* NO_OVERRIDE =
    "No model override is selected, so the workflow's own loader choice will be used.";

RunSettings comfyui_defaults() {
    RunSettings s = window_defaults();
    s.provider = "comfyui";
    s.model = "workflow-defined";
    s.size = "workflow-defined";
    s.quality = "workflow-defined";
    return s;
}

TEST(LocalWorkflowGuidance, ManualPresetWithNothingFilledIn) {
    for (const char* mode : {"image", "video"}) {
        RunSettings s = comfyui_defaults();
        s.generation_mode = mode;
        s.local_output_format = std::string(mode) == "video" ? "mp4" : "png";
        const ModelGuidance g = build_model_guidance(s);
        EXPECT_EQ(g.title, "Local workflow path");
        const std::string aimed = std::string("This preset is aimed at local ") + mode +
                                  " workflows. Expected saved format: `" + s.local_output_format +
                                  "`.";
        const std::vector<std::string> expected = {
            "Manual / Custom Workflow uses an API-format workflow and sends each batch prompt "
            "into `your prompt node`.",
            "Use this when you already know your own ComfyUI workflow and node layout.",
            aimed,
            NO_OVERRIDE,
            "Nothing is forced beyond the fields you choose. Keep the workflow's own model, or "
            "override a loader node with one of the models discovered from your running "
            "ComfyUI server.",
            CLOSING_STACK,
            CLOSING_BLANK_ROWS};
        EXPECT_EQ(paragraphs_of(g.body), expected) << mode;
    }
}

TEST(LocalWorkflowGuidance, VideoPresetInImageModeShowsTheMismatch) {
    RunSettings s = comfyui_defaults();
    s.provider = " ComfyUI ";
    s.local_preset = "Wan 2.1 T2V 1.3B";
    s.local_workflow_path = "/home/me/workflows/wan_t2v_api.json";
    s.local_prompt_node = "6";
    s.local_output_format = "mp4";
    const std::vector<std::string> p = paragraphs_of(build_model_guidance(s).body);
    ASSERT_EQ(p.size(), 8u);
    EXPECT_EQ(p[0], "Wan 2.1 T2V 1.3B uses wan_t2v_api.json and sends each batch prompt into `6`.");
    EXPECT_EQ(p[1], "For text-to-video Wan workflows that save clips with SaveVideo or SaveWEBM.");
    EXPECT_EQ(p[2],
              "The selected preset was designed for `video`, but the app is currently set to "
              "`image`. That can still work if your workflow matches, but it is no longer the "
              "recommended pairing.");
    EXPECT_EQ(p[3], "This preset is aimed at local image workflows. Expected saved format: `mp4`.");
    EXPECT_EQ(p[5],
              "Use a compatible Wan video workflow in API format. The app will batch prompts, "
              "poll history, and download the saved clip from ComfyUI once the run completes.");
}

TEST(LocalWorkflowGuidance, MatchingModeHasNoMismatchParagraph) {
    RunSettings s = comfyui_defaults();
    s.generation_mode = "video";
    s.local_preset = "HunyuanVideo";
    s.local_output_format = "webm";
    const std::vector<std::string> p = paragraphs_of(build_model_guidance(s).body);
    ASSERT_EQ(p.size(), 7u);
    EXPECT_EQ(p[1], "For HunyuanVideo workflows that render locally through ComfyUI.");
    EXPECT_EQ(p[2],
              "This preset is aimed at local video workflows. Expected saved format: `webm`.");
}

TEST(LocalWorkflowGuidance, ImagePresetInVideoModeShowsTheMismatch) {
    RunSettings s = comfyui_defaults();
    s.generation_mode = "Video";
    s.local_preset = "Chroma-unlocked v50";
    const std::vector<std::string> p = paragraphs_of(build_model_guidance(s).body);
    ASSERT_EQ(p.size(), 8u);
    EXPECT_EQ(p[1],
              "For Chroma workflows using `chroma-unlocked-v50.safetensors` or another Chroma "
              "unlocked checkpoint.");
    EXPECT_EQ(p[2],
              "The selected preset was designed for `image`, but the app is currently set to "
              "`video`. That can still work if your workflow matches, but it is no longer the "
              "recommended pairing.");
}

TEST(LocalWorkflowGuidance, BlankExpectedOutputFallsBackToThePresetFormat) {
    RunSettings s = comfyui_defaults();
    s.generation_mode = "video";
    s.local_preset = "Wan 2.1 T2V 1.3B";
    s.local_output_format = "  ";
    const std::vector<std::string> p = paragraphs_of(build_model_guidance(s).body);
    EXPECT_EQ(p[2], "This preset is aimed at local video workflows. Expected saved format: `mp4`.");
}

TEST(LocalWorkflowGuidance, UnknownPresetLabelReadsAsManual) {
    RunSettings s = comfyui_defaults();
    s.local_preset = "sdxl base 1.0";
    const std::vector<std::string> p = paragraphs_of(build_model_guidance(s).body);
    EXPECT_EQ(p[0].rfind("Manual / Custom Workflow uses", 0), 0u) << p[0];
}

TEST(LocalWorkflowGuidance, WorkflowFileNameIsTheLastComponent) {
    struct {
        const char* path;
        const char* shown;
    } cases[] = {{"flows/sdxl/api.json", "api.json"},
                 {"  /abs/path/flux api.json  ", "flux api.json"},
                 {"just_a_file.json", "just_a_file.json"},
                 {"flows/sdxl/", "sdxl"},
                 {"   ", "an API-format workflow"}};
    for (const auto& c : cases) {
        RunSettings s = comfyui_defaults();
        s.local_preset = "SDXL Base 1.0";
        s.local_workflow_path = c.path;
        const std::vector<std::string> p = paragraphs_of(build_model_guidance(s).body);
        EXPECT_EQ(p[0], std::string("SDXL Base 1.0 uses ") + c.shown +
                            " and sends each batch prompt into `your prompt node`.")
            << c.path;
    }
}

TEST(LocalWorkflowGuidance, ModelOverrideLine) {
    struct {
        const char* folder;
        const char* model;
        const char* line;
    } cases[] = {
        {"checkpoints", "workflow-defined", NO_OVERRIDE},
        {"checkpoints", "", NO_OVERRIDE},
        {"checkpoints", " workflow-defined ", NO_OVERRIDE},
        {"checkpoints", "sdxl.safetensors",
         "Model override is set to `checkpoints / sdxl.safetensors`."},
        {"  ", "flux.safetensors", "Model override is set to `checkpoints / flux.safetensors`."},
        {" diffusion_models ", " wan.safetensors ",
         "Model override is set to `diffusion_models / wan.safetensors`."},
    };
    for (const auto& c : cases) {
        RunSettings s = comfyui_defaults();
        s.local_model_folder = c.folder;
        s.local_model_name = c.model;
        const std::vector<std::string> p = paragraphs_of(build_model_guidance(s).body);
        ASSERT_GE(p.size(), 4u);
        EXPECT_EQ(p[3], c.line) << c.model;
    }
}

TEST(LocalWorkflowGuidance, EveryPresetUsesItsOwnHintAndNote) {
    for (const char* label : {"SDXL Base 1.0", "FLUX.1-schnell", "Chroma-unlocked v50"}) {
        RunSettings s = comfyui_defaults();
        s.local_preset = label;
        const std::vector<std::string> p = paragraphs_of(build_model_guidance(s).body);
        ASSERT_EQ(p.size(), 7u) << label;
        EXPECT_EQ(p[0].rfind(std::string(label) + " uses", 0), 0u) << label;
    }
    RunSettings s = comfyui_defaults();
    s.local_preset = "FLUX.1-schnell";
    const std::vector<std::string> p = paragraphs_of(build_model_guidance(s).body);
    EXPECT_EQ(p[1],
              "For Flux-style image workflows that load the diffusion model separately from the "
              "rest of the graph.");
    EXPECT_EQ(p[4],
              "Many FLUX workflows also depend on matching text encoders and VAE nodes inside the "
              "workflow, so the preset only fills the common model folder and input defaults "
              "instead of pretending every graph is identical.");
}

TEST(LocalWorkflowGuidance, BodyHasNoLineBreakAtEitherEnd) {
    RunSettings s = comfyui_defaults();
    const std::string body = build_model_guidance(s).body;
    ASSERT_FALSE(body.empty());
    EXPECT_NE(body.front(), '\n');
    EXPECT_NE(body.back(), '\n');
    EXPECT_EQ(body.find("\n\n\n"), std::string::npos);
}

}  // namespace
}  // namespace tk
