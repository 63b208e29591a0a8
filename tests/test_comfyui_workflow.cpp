#include "batch_image_generator/generator/providers/comfyui/comfyui_workflow.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>

#include "batch_image_generator/support/errors.h"
#include "tests/support/comfyui_test_server.h"

namespace tk {
namespace {

namespace fs = std::filesystem;
using testing::comfyui_fixture_path;

std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

class TempDir {
  public:
    TempDir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("tk-workflow-" + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // Writes `content` to `name` and returns the path as UTF-8 text.
    std::string write(const std::string& name, const std::string& content) const {
        const fs::path file = path_ / fs::path(std::u8string(name.begin(), name.end()));
        std::ofstream(file, std::ios::binary) << content;
        const std::u8string text = file.u8string();
        return std::string(text.begin(), text.end());
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// A workflow shaped like the captured image workflow, plus a few nodes for the override rules.
Json sample_workflow() {
    return Json::parse(R"({
      "1": {"class_type": "EmptyImage", "inputs": {"width": 64, "height": 64, "batch_size": 1, "color": 0}, "_meta": {"title": "Empty Image"}},
      "2": {"class_type": "SaveImage", "inputs": {"images": ["1", 0], "filename_prefix": "test"}, "_meta": {"title": "Save Image"}},
      "3": {"class_type": "PrimitiveString", "inputs": {"value": "a red fox in the snow"}, "_meta": {"title": "Positive Prompt"}},
      "4": {"class_type": "CLIPTextEncode", "inputs": {"text": "old negative", "clip": ["5", 1]}, "title": "Negative"},
      "5": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "base.safetensors"}, "_meta": {"title": ""}, "title": "Loader"},
      "6": {"class_type": "LoraLoader", "inputs": {"lora_name": "x.safetensors", "model_name": "m"}, "_meta": {"title": "LoRA"}},
      "7": {"class_type": "Note", "_meta": {"title": "No Inputs"}},
      "8": {"class_type": "Odd", "inputs": ["not", "an", "object"], "_meta": {"title": "List Inputs"}},
      "9": "not a node"
    })");
}

RunSettings comfy_settings() {
    RunSettings s;
    s.provider = "comfyui";
    s.local_prompt_node = "3";
    s.local_prompt_input = "value";
    return s;
}

TEST(LoadComfyUIWorkflow, LoadsTheCapturedWorkflowsKeepingNodeOrder) {
    const Json image = load_comfyui_workflow(comfyui_fixture_path("workflows/wf_image.json"));
    std::vector<std::string> ids;
    for (const auto& [id, node] : image.items()) {
        ids.push_back(id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(image["3"]["_meta"]["title"], "Positive Prompt");

    for (const char* name : {"wf_video_mp4.json", "wf_video_webm_vp9.json", "wf_video_webp.json",
                             "wf_video_apng.json", "wf_runtime_error.json"}) {
        EXPECT_TRUE(load_comfyui_workflow(comfyui_fixture_path(std::string("workflows/") + name))
                        .is_object())
            << name;
    }
}

TEST(LoadComfyUIWorkflow, RejectsWhatIsNotAnApiWorkflow) {
    const TempDir dir;
    const std::string missing = (dir.path() / "missing.json").string();
    EXPECT_EQ(error_of([&] { load_comfyui_workflow(missing); }),
              "ComfyUI workflow file not found: " + missing);
    EXPECT_EQ(error_of([] { load_comfyui_workflow(""); }), "ComfyUI workflow file not found: ");

    struct Case {
        std::string content;
        std::string message;  // exact, or the expected beginning when it ends in ": "
    };
    const std::vector<Case> cases = {
        {"{\"1\": {", "ComfyUI workflow JSON is invalid: "},
        {"", "ComfyUI workflow JSON is invalid: "},
        {"{\"1\": {}} trailing", "ComfyUI workflow JSON is invalid: "},
        {"[{\"class_type\": \"SaveImage\"}]",
         "ComfyUI workflow must be saved in API format as a JSON object."},
        {"\"text\"", "ComfyUI workflow must be saved in API format as a JSON object."},
        {" {} ", "ComfyUI workflow JSON is empty."},
    };
    for (const auto& c : cases) {
        const std::string path = dir.write("wf.json", c.content);
        const std::string message = error_of([&] { load_comfyui_workflow(path); });
        if (c.message.ends_with(": ")) {
            EXPECT_TRUE(message.starts_with(c.message)) << c.content << " -> " << message;
            EXPECT_GT(message.size(), c.message.size()) << "no reason for " << c.content;
            EXPECT_EQ(message.find("[json.exception"), std::string::npos) << message;
        } else {
            EXPECT_EQ(message, c.message) << c.content;
        }
    }
}

TEST(LoadComfyUIWorkflow, UnreadableFilesFailWithTheSystemsText) {
    const TempDir dir;
    fs::create_directories(dir.path() / "folder.json");
    const std::string folder = (dir.path() / "folder.json").string();
    EXPECT_EQ(error_of([&] { load_comfyui_workflow(folder); }), "Is a directory: " + folder);

    const std::string latin1 = dir.write("latin1.json", "{\"1\": {\"title\": \"caf\xe9\"}}");
    EXPECT_EQ(error_of([&] { load_comfyui_workflow(latin1); }),
              "ComfyUI workflow file " + latin1 +
                  " is not UTF-8 text ('utf-8' codec can't decode byte 0xe9 in position 20: "
                  "invalid continuation byte). Save it as UTF-8 and load it again.");

    if (::geteuid() != 0) {
        const std::string locked = dir.write("locked.json", "{\"1\": {}}");
        fs::permissions(locked, fs::perms::none);
        EXPECT_EQ(error_of([&] { load_comfyui_workflow(locked); }), "Permission denied: " + locked);
    }
}

TEST(LoadComfyUIWorkflow, NonAsciiPathsAndObjectsOfNonNodesLoad) {
    const TempDir dir;
    const std::string path = dir.write("flux é.json", R"({"a": 1, "b": [2]})");
    const Json workflow = load_comfyui_workflow(path);
    EXPECT_EQ(workflow, Json::parse(R"({"a": 1, "b": [2]})"));

    // Such a workflow fails at the first override instead.
    Json copy = workflow;
    RunSettings s = comfy_settings();
    EXPECT_EQ(error_of([&] { apply_comfyui_prompt_overrides(copy, {}, s, "p"); }),
              "ComfyUI node '3' was not found in the workflow.");
    s.local_prompt_node = "a";
    EXPECT_EQ(error_of([&] { apply_comfyui_prompt_overrides(copy, {}, s, "p"); }),
              "ComfyUI node 'a' could not be resolved.");
}

TEST(ResolveComfyUINodeId, IdsTitlesAndAmbiguity) {
    const Json workflow = sample_workflow();
    const std::vector<std::pair<std::string, std::string>> found = {
        {"  3 ", "3"},               // id, blanks around
        {"positive prompt", "3"},    // _meta title, other case
        {" POSITIVE PROMPT ", "3"},  // blanks and capitals
        {"negative", "4"},           // own title, no _meta
        {"loader", "5"},             // empty _meta title falls back to the own title
        {"lora", "6"},
    };
    for (const auto& [identifier, id] : found) {
        EXPECT_EQ(resolve_comfyui_node_id(workflow, identifier), id) << identifier;
    }

    EXPECT_EQ(error_of([&] { resolve_comfyui_node_id(workflow, "Missing Node"); }),
              "ComfyUI node 'Missing Node' was not found in the workflow.");

    Json twins = workflow;
    twins["10"] = Json::parse(R"({"inputs": {}, "_meta": {"title": "positive PROMPT "}})");
    EXPECT_EQ(error_of([&] { resolve_comfyui_node_id(twins, "Positive Prompt"); }),
              "ComfyUI node title 'Positive Prompt' matched multiple nodes. Use the exact node id "
              "instead.");

    // An exact id wins over another node whose title is the same text.
    Json titled_like_id = workflow;
    titled_like_id["2"]["_meta"]["title"] = "1";
    EXPECT_EQ(resolve_comfyui_node_id(titled_like_id, "1"), "1");
}

TEST(InferComfyUIModelInputName, FolderTable) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"checkpoints", "ckpt_name"},
        {"loras", "lora_name"},
        {" LoRAs ", "lora_name"},
        {"vae", "vae_name"},
        {"controlnet", "control_net_name"},
        {"clip_vision", "clip_name"},
        {"style_models", "style_model_name"},
        {"upscale_models", "model_name"},
        {"embeddings", "embedding"},
        {"diffusion_models", "model_name"},
        {"DIFFUSION_MODELS_UNET", "unet_name"},
        {"unet", "model_name"},
        {"", "model_name"},
    };
    for (const auto& [folder, input] : table) {
        EXPECT_EQ(infer_comfyui_model_input_name(folder), input) << folder;
    }
}

TEST(ApplyComfyUIPromptOverrides, WritesPromptIntoTheChosenInput) {
    Json workflow = sample_workflow();
    RunSettings s = comfy_settings();
    s.local_prompt_node = " positive prompt ";
    s.local_prompt_input = " value ";
    Json& result = apply_comfyui_prompt_overrides(workflow, {}, s, "a cat, studio light");
    EXPECT_EQ(&result, &workflow);
    EXPECT_EQ(workflow["3"]["inputs"]["value"], "a cat, studio light");

    Json expected = sample_workflow();
    expected["3"]["inputs"]["value"] = "a cat, studio light";
    EXPECT_EQ(workflow, expected) << "only the prompt input changes";

    // A blank input name means "text"; a missing input is added.
    s.local_prompt_input = "  ";
    apply_comfyui_prompt_overrides(workflow, {}, s, "second");
    EXPECT_EQ(workflow["3"]["inputs"]["text"], "second");
}

TEST(ApplyComfyUIPromptOverrides, ReplacesValuesOfAnyKind) {
    Json workflow = sample_workflow();
    RunSettings s = comfy_settings();
    s.local_prompt_node = "4";
    s.local_prompt_input = "clip";  // holds a link (an array)
    apply_comfyui_prompt_overrides(workflow, {}, s, "p");
    EXPECT_EQ(workflow["4"]["inputs"]["clip"], "p");
    s.local_prompt_node = "1";
    s.local_prompt_input = "width";  // holds a number
    apply_comfyui_prompt_overrides(workflow, {}, s, "q");
    EXPECT_EQ(workflow["1"]["inputs"]["width"], "q");
}

TEST(ApplyComfyUIPromptOverrides, NegativePromptNeedsBothTextAndNode) {
    RunSettings s = comfy_settings();
    struct Case {
        std::string negative;
        std::string node;
        std::string input;
        std::optional<std::string> written;  // value of node 4's "text" afterwards
    };
    const std::vector<Case> cases = {
        {" blurry ", " Negative ", "", "blurry"},
        {"blurry", "4", "text", "blurry"},
        {"", "4", "", "old negative"},
        {"  ", "4", "", "old negative"},
        {"blurry", "", "", "old negative"},
    };
    for (const auto& c : cases) {
        Json workflow = sample_workflow();
        s.local_negative_prompt = c.negative;
        s.local_negative_prompt_node = c.node;
        s.local_negative_prompt_input = c.input;
        apply_comfyui_prompt_overrides(workflow, {}, s, "p");
        EXPECT_EQ(workflow["4"]["inputs"]["text"], *c.written) << c.negative << "|" << c.node;
    }
}

TEST(ApplyComfyUIPromptOverrides, ModelOverride) {
    struct Case {
        std::string node;
        std::string input;
        std::string folder;
        std::string node_id;
        std::string input_written;
    };
    const std::vector<Case> cases = {
        {"lora", "", " LoRAs ", "6", "lora_name"},
        {"6", "", "unknown_folder", "6", "model_name"},
        {"5", "", "checkpoints", "5", "ckpt_name"},
        {"Loader", " custom_input ", "loras", "5", "custom_input"},
    };
    for (const auto& c : cases) {
        Json workflow = sample_workflow();
        RunSettings s = comfy_settings();
        s.local_model_name = " new.safetensors ";
        s.local_model_node = c.node;
        s.local_model_input = c.input;
        s.local_model_folder = c.folder;
        apply_comfyui_prompt_overrides(workflow, {}, s, "p");
        EXPECT_EQ(workflow[c.node_id]["inputs"][c.input_written], "new.safetensors")
            << c.node << "|" << c.folder;
    }

    // Without a model name nothing is written and no model node is needed or checked.
    Json workflow = sample_workflow();
    RunSettings s = comfy_settings();
    s.local_model_name = "  ";
    s.local_model_node = "No Such Node";
    apply_comfyui_model_override(workflow, s);
    EXPECT_EQ(workflow, sample_workflow());
}

TEST(ApplyComfyUIPromptOverrides, SettingFailures) {
    struct Case {
        std::string prompt_node;
        std::string model_name;
        std::string model_node;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"  ", "", "", "Choose a ComfyUI prompt node id or title."},
        {"3", "m.safetensors", " ",
         "Choose a ComfyUI model node id or title when using a model override."},
        // The model override comes first, so its error wins when both nodes are wrong.
        {"nope", "m.safetensors", "also nope",
         "ComfyUI node 'also nope' was not found in the workflow."},
        {"nope", "", "", "ComfyUI node 'nope' was not found in the workflow."},
        {"No Inputs", "", "", "ComfyUI node 'No Inputs' does not expose editable inputs."},
        {"8", "", "", "ComfyUI node '8' does not expose editable inputs."},
        {" 9 ", "", "", "ComfyUI node '9' could not be resolved."},
    };
    for (const auto& c : cases) {
        Json workflow = sample_workflow();
        RunSettings s = comfy_settings();
        s.local_prompt_node = c.prompt_node;
        s.local_model_name = c.model_name;
        s.local_model_node = c.model_node;
        EXPECT_EQ(error_of([&] { apply_comfyui_prompt_overrides(workflow, {}, s, "p"); }),
                  c.message)
            << c.prompt_node;
    }
}

}  // namespace
}  // namespace tk
