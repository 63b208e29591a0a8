#include "batch_image_generator/generator/view/start_checks.h"

#include <gtest/gtest.h>

#include <functional>

namespace tk {
namespace {

PromptItemPtr item(std::string prompt) {
    return std::make_shared<const PromptItem>(PromptItem{.prompt = std::move(prompt)});
}

RunSettings openai_settings() {
    RunSettings s{"openai",  "image", "gpt-image-1.5", "", "1024x1024", "medium",
                  "png",     "8",     false,           "", "",          "",
                  "/tmp/out"};
    return s;
}

RunSettings comfy_settings() {
    RunSettings s = openai_settings();
    s.provider = "comfyui";
    s.local_workflow_path = "/w/flow.json";
    s.local_server_url = "http://127.0.0.1:8188";
    s.local_prompt_node = "6";
    return s;
}

TEST(StartChecks, FirstFailingCheckWinsInTableOrder) {
    const PromptItems one = {item("a cat")};
    struct Case {
        const char* name;
        PromptItems items;
        std::function<void(RunSettings&)> edit;
        bool comfy;
        bool key;
        int expected_check;  // 0: passes
    };
    const std::vector<Case> cases = {
        {"nothing loaded", {}, [](RunSettings&) {}, false, true, 1},
        {"only blank rows", {item("  "), item("\u3000")}, [](RunSettings&) {}, false, true, 2},
        {"missing key", one, [](RunSettings&) {}, false, false, 3},
        {"key ignored for comfyui", one, [](RunSettings&) {}, true, false, 0},
        {"upper-case provider still needs a key", one,
         [](RunSettings& s) { s.provider = "OpenAI"; }, false, false, 3},
        {"missing workflow", one, [](RunSettings& s) { s.local_workflow_path = ""; }, true, true,
         4},
        {"missing server", one, [](RunSettings& s) { s.local_server_url = ""; }, true, true, 5},
        {"override without node", one, [](RunSettings& s) { s.local_model_name = "m.safetensors"; },
         true, true, 6},
        {"missing prompt node", one, [](RunSettings& s) { s.local_prompt_node = ""; }, true, true,
         7},
        {"workflow checked before prompt node", one,
         [](RunSettings& s) {
             s.local_prompt_node = "";
             s.local_workflow_path = "";
         },
         true, true, 4},
        {"missing output folder", one, [](RunSettings& s) { s.output_folder = ""; }, false, true,
         8},
        {"jpeg with transparency", one,
         [](RunSettings& s) {
             s.output_format = "jpeg";
             s.transparent_background = true;
         },
         false, true, 9},
        {"jpeg with transparency in video mode is fine", one,
         [](RunSettings& s) {
             s.generation_mode = "video";
             s.output_format = "jpeg";
             s.transparent_background = true;
         },
         false, true, 0},
        {"webp with transparency", one,
         [](RunSettings& s) {
             s.output_format = "webp";
             s.transparent_background = true;
         },
         false, true, 0},
    };
    for (const auto& c : cases) {
        RunSettings s = c.comfy ? comfy_settings() : openai_settings();
        c.edit(s);
        const auto failure = check_start_preconditions(c.items, s, c.key);
        EXPECT_EQ(failure ? failure->check : 0, c.expected_check) << c.name;
    }
    const auto f = check_start_preconditions({}, openai_settings(), true);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->title, "No prompts loaded");
    EXPECT_EQ(f->text, "Load prompts from text or a file before generating.");
}

TEST(StartChecks, RunnableItemsDropBlankPromptsInOrder) {
    const PromptItems loaded = {item("a"), item(" "), item("b"), item("")};
    const PromptItems runnable = runnable_items(loaded);
    ASSERT_EQ(runnable.size(), 2u);
    EXPECT_EQ(runnable[0]->prompt, "a");
    EXPECT_EQ(runnable[1]->prompt, "b");
    EXPECT_EQ(skipped_blank_rows_message(2),
              "Skipped 2 blank prompt row(s) before starting the batch.");
    EXPECT_EQ(interrupted_runs_message(1),
              "Marked 1 earlier run(s) that never finished as interrupted in manifest.json.");
}

TEST(StartChecks, StartMessageDescribesProviderModelAndDetail) {
    RunSettings image = openai_settings();
    EXPECT_EQ(batch_start_message(image, 3),
              "Starting openai image batch for 3 prompt(s) using gpt-image-1.5 (png).");
    image.custom_model = "my-model";
    EXPECT_EQ(batch_start_message(image, 1),
              "Starting openai image batch for 1 prompt(s) using my-model (png).");
    EXPECT_EQ(batch_start_message(image, 1, 4),
              "Starting openai image batch for 1 prompt(s) using my-model (png). Skipped 4 "
              "prompt(s) already generated here.");

    RunSettings video = openai_settings();
    video.generation_mode = "video";
    video.model = "sora-2";
    video.video_seconds = "12";
    EXPECT_EQ(batch_start_message(video, 2),
              "Starting openai video batch for 2 prompt(s) using sora-2 (12s).");

    RunSettings comfy = comfy_settings();
    EXPECT_EQ(batch_start_message(comfy, 4),
              "Starting comfyui image batch for 4 prompt(s) using workflow-defined "
              "(Manual / Custom Workflow | flow.json | png).");
    comfy.local_model_name = "sdxl.safetensors";
    comfy.local_preset = "SDXL Base 1.0";
    comfy.local_output_format = "webp";
    comfy.local_workflow_path = "/w/flows/";
    EXPECT_EQ(batch_start_message(comfy, 1),
              "Starting comfyui image batch for 1 prompt(s) using sdxl.safetensors "
              "(SDXL Base 1.0 | flows | webp).");
    comfy.local_workflow_path = "/";
    EXPECT_NE(batch_start_message(comfy, 1).find("| workflow |"), std::string::npos);
}

}  // namespace
}  // namespace tk
