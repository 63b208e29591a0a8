// The ComfyUI workflows shipped in examples/, checked against the whole /object_info captured
// from a real ComfyUI server: every node's class exists, every input it sets is one its class
// takes, every required input is there, choices and numbers are ones the server accepts, links
// lead to an output of the right kind, and a save node ends the graph. The node titles are the
// ones the preset each workflow is for expects, so the preset's inputs land on real inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "batch_image_generator/generator/providers/comfyui/comfyui_workflow.h"
#include "batch_image_generator/local_presets.h"
#include "batch_image_generator/models.h"
#include "batch_image_generator/support/json.h"
#include "tests/support/comfyui_test_server.h"

namespace tk {
namespace {

namespace fs = std::filesystem;

const Json& object_info() {
    static const Json info = [] {
        std::ifstream in(testing::comfyui_fixture_path("responses/object_info_all.json"));
        std::stringstream text;
        text << in.rdbuf();
        return Json::parse(text.str());
    }();
    return info;
}

fs::path example(const std::string& name) {
    return fs::path(TK_SOURCE_DIR) / "examples" / name;
}

// The input's declared type: a name ("INT", "MODEL", "COMBO"), or "" for a list of choices.
std::string type_of(const Json& declared_input) {
    return declared_input.at(0).is_string() ? declared_input.at(0).get<std::string>() : "";
}

// A model file of the user's own install (the loaders' choices are the files the captured server
// had, which tell nothing about another install).
bool names_a_model_file(const Json& value) {
    return value.is_string() && value.get<std::string>().ends_with(".safetensors");
}

// The choices of a list input or a COMBO input; empty when the server lists none.
Json choices_of(const Json& declared_input) {
    if (declared_input.at(0).is_array()) {
        return declared_input.at(0);
    }
    if (declared_input.size() > 1 && declared_input.at(1).contains("options")) {
        return declared_input.at(1).at("options");
    }
    return Json::array();
}

bool is_link(const Json& value) {
    return value.is_array() && value.size() == 2 && value[0].is_string() &&
           value[1].is_number_integer();
}

// Problems ComfyUI would refuse the workflow for, as sentences; none when it would queue it.
std::vector<std::string> problems_of(const Json& workflow) {
    const Json& info = object_info();
    std::vector<std::string> problems;
    bool saves = false;
    for (const auto& [id, node] : workflow.items()) {
        const std::string class_type = node.value("class_type", "");
        const std::string where = "node " + id + " (" + class_type + ")";
        if (!info.contains(class_type)) {
            problems.push_back(where + ": no such class");
            continue;
        }
        const Json& definition = info.at(class_type);
        saves = saves || definition.value("output_node", false);
        const Json& declared = definition.at("input");
        const Json required = declared.value("required", Json::object());
        const Json optional = declared.value("optional", Json::object());
        const Json inputs = node.value("inputs", Json::object());
        for (const auto& [name, declared_input] : required.items()) {
            if (!inputs.contains(name)) {
                problems.push_back(where + ": required input '" + name + "' missing");
            }
        }
        for (const auto& [name, value] : inputs.items()) {
            const Json* declared_input = required.contains(name)   ? &required.at(name)
                                         : optional.contains(name) ? &optional.at(name)
                                                                   : nullptr;
            const std::string input = where + " input '" + name + "'";
            if (declared_input == nullptr) {
                problems.push_back(where + ": no input '" + name + "'");
                continue;
            }
            const std::string type = type_of(*declared_input);
            if (is_link(value)) {
                const std::string source = value[0].get<std::string>();
                const auto slot = value[1].get<std::size_t>();
                if (!workflow.contains(source)) {
                    problems.push_back(input + ": link to a missing node " + source);
                    continue;
                }
                if (!info.contains(workflow[source].value("class_type", ""))) {
                    continue;  // reported at that node
                }
                const Json& outputs = info.at(workflow[source].at("class_type")).at("output");
                if (slot >= outputs.size() || outputs.at(slot) != type) {
                    problems.push_back(input + ": link to output " + std::to_string(slot) +
                                       " of node " + source + ", which is not a " + type);
                }
                continue;
            }
            const Json choices = choices_of(*declared_input);
            if (!choices.empty() && !names_a_model_file(value) &&
                std::find(choices.begin(), choices.end(), value) == choices.end()) {
                problems.push_back(input + ": " + value.dump() + " is not offered");
            } else if (type == "INT" || type == "FLOAT") {
                const Json limits =
                    declared_input->size() > 1 ? declared_input->at(1) : Json::object();
                if (!value.is_number() || (type == "INT" && !value.is_number_integer()) ||
                    (limits.contains("min") && value.get<double>() < limits["min"].get<double>()) ||
                    (limits.contains("max") && value.get<double>() > limits["max"].get<double>())) {
                    problems.push_back(input + ": " + value.dump() + " is not an accepted " + type);
                }
            } else if ((type == "STRING" && !value.is_string()) ||
                       (type == "BOOLEAN" && !value.is_boolean())) {
                problems.push_back(input + ": " + value.dump() + " is not a " + type);
            } else if (type != "" && type != "INT" && type != "FLOAT" && type != "STRING" &&
                       type != "BOOLEAN" && type != "COMBO") {
                problems.push_back(input + ": a " + type + " input needs a link");
            }
        }
    }
    if (!saves) {
        problems.push_back("no node saves a result");
    }
    return problems;
}

struct Example {
    const char* file;
    std::string_view preset;
    const char* save_class;
};

const Example EXAMPLES[] = {
    {"sdxl_text_to_image_api.json", LOCAL_PRESET_SDXL, "SaveImage"},
    {"wan_text_to_video_api.json", LOCAL_PRESET_WAN, "SaveVideo"},
};

TEST(ExampleWorkflows, EveryNodeIsOneTheServerQueues) {
    for (const Example& e : EXAMPLES) {
        SCOPED_TRACE(e.file);
        const Json workflow = load_comfyui_workflow(example(e.file).string());
        EXPECT_EQ(problems_of(workflow), std::vector<std::string>{});
        bool saved = false;
        for (const auto& [id, node] : workflow.items()) {
            saved = saved || node.at("class_type") == e.save_class;
        }
        EXPECT_TRUE(saved) << "saves with " << e.save_class;
    }
}

// The preset's prompt, negative prompt and model inputs go to the nodes titled as its recipe
// says, and each is an input of that node's class, so the overrides reach the graph.
TEST(ExampleWorkflows, PresetOverridesLandOnInputsOfTheTitledNodes) {
    for (const Example& e : EXAMPLES) {
        SCOPED_TRACE(e.file);
        const LocalPreset& preset = get_local_preset(e.preset);
        ASSERT_EQ(preset.label, e.preset);
        EXPECT_EQ(preset.output_format, std::string(e.save_class) == "SaveImage" ? "png" : "mp4");
        Json workflow = load_comfyui_workflow(example(e.file).string());
        RunSettings settings;
        settings.provider = "comfyui";
        settings.local_preset = preset.label;
        settings.local_prompt_node = "Positive Prompt";
        settings.local_prompt_input = preset.prompt_input;
        settings.local_negative_prompt = "blurry";
        settings.local_negative_prompt_node = "Negative Prompt";
        settings.local_negative_prompt_input = preset.negative_prompt_input;
        settings.local_model_name = "another.safetensors";
        settings.local_model_node = "Model Loader";
        settings.local_model_folder = preset.model_folder;
        settings.local_model_input = preset.model_input;
        apply_comfyui_prompt_overrides(workflow, PromptItem{.prompt = "a fox"}, settings, "a fox");
        EXPECT_EQ(problems_of(workflow), std::vector<std::string>{}) << "no input was added";
        const auto input = [&workflow](const char* title, const std::string& name) {
            return workflow.at(resolve_comfyui_node_id(workflow, title)).at("inputs").at(name);
        };
        EXPECT_EQ(input("Positive Prompt", preset.prompt_input), "a fox");
        EXPECT_EQ(input("Negative Prompt", preset.negative_prompt_input), "blurry");
        EXPECT_EQ(input("Model Loader", preset.model_input), "another.safetensors");
    }
}

// The checker itself: each fault ComfyUI refuses, made in a copy of the SDXL example, is found.
TEST(ExampleWorkflows, TheCheckFindsWhatTheServerRefuses) {
    const Json sdxl = load_comfyui_workflow(example("sdxl_text_to_image_api.json").string());
    struct Case {
        const char* label;
        void (*spoil)(Json&);
        const char* problem;
    };
    const Case cases[] = {
        {"unknown class", [](Json& w) { w["5"]["class_type"] = "EmptyLatentPicture"; },
         "node 5 (EmptyLatentPicture): no such class"},
        {"input the class does not take",
         [](Json& w) { w["4"]["inputs"]["model_name"] = "x.safetensors"; },
         "node 4 (CheckpointLoaderSimple): no input 'model_name'"},
        {"required input missing", [](Json& w) { w["3"]["inputs"].erase("seed"); },
         "node 3 (KSampler): required input 'seed' missing"},
        {"choice not offered", [](Json& w) { w["3"]["inputs"]["sampler_name"] = "eulerx"; },
         "node 3 (KSampler) input 'sampler_name': \"eulerx\" is not offered"},
        {"number below its minimum", [](Json& w) { w["3"]["inputs"]["steps"] = 0; },
         "node 3 (KSampler) input 'steps': 0 is not an accepted INT"},
        {"link to the wrong kind of output",
         [](Json& w) {
             w["6"]["inputs"]["clip"] = Json::array({"4", 0});
         },
         "node 6 (CLIPTextEncode) input 'clip': link to output 0 of node 4, which is not a CLIP"},
        {"link to a missing node",
         [](Json& w) {
             w["8"]["inputs"]["vae"] = Json::array({"99", 0});
         },
         "node 8 (VAEDecode) input 'vae': link to a missing node 99"},
        {"text where a link belongs", [](Json& w) { w["8"]["inputs"]["vae"] = "vae.safetensors"; },
         "node 8 (VAEDecode) input 'vae': a VAE input needs a link"},
        {"no save node", [](Json& w) { w.erase("9"); }, "no node saves a result"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Json spoiled = sdxl;
        c.spoil(spoiled);
        EXPECT_EQ(problems_of(spoiled), std::vector<std::string>{c.problem});
    }
}

}  // namespace
}  // namespace tk
