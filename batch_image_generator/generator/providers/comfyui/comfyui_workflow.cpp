#include "batch_image_generator/generator/providers/comfyui/comfyui_workflow.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "batch_image_generator/generator/planning/workflow_values.h"
#include "batch_image_generator/support/errors.h"
#include "batch_image_generator/support/files.h"
#include "batch_image_generator/support/json_reader.h"
#include "batch_image_generator/support/json_text.h"
#include "batch_image_generator/support/text.h"

namespace tk {
namespace {

namespace fs = std::filesystem;

std::string read_file_text(const fs::path& path, std::string_view path_text) {
    std::error_code error;
    std::optional<std::string> text = read_whole_file(path, error);
    if (!text) {
        throw Error(error.message() + ": " + std::string(path_text));
    }
    return std::move(*text);
}

std::string node_title(const Json& node) {
    const auto meta = node.find("_meta");
    if (meta != node.end() && meta->is_object()) {
        const auto title = meta->find("title");
        if (title != meta->end()) {
            std::string text = json_plain_text(*title);
            if (!text.empty()) {
                return text;
            }
        }
    }
    const auto title = node.find("title");
    if (title != node.end()) {
        return json_plain_text(*title);
    }
    return {};
}

}  // namespace

Json load_comfyui_workflow(std::string_view path) {
    const fs::path file = path_from_utf8(path);
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        throw InvalidContentError("ComfyUI workflow file not found: " + std::string(path));
    }
    const std::string text = read_file_text(file, path);
    if (!is_valid_utf8(text)) {
        throw InvalidContentError("ComfyUI workflow file " + std::string(path) +
                                  " is not UTF-8 text (" + describe_utf8_error(text) +
                                  "). Save it as UTF-8 and load it again.");
    }
    Json workflow;
    try {
        workflow = Json::parse(text);
    } catch (const Json::parse_error& error) {
        throw InvalidContentError("ComfyUI workflow JSON is invalid: " +
                                  json_error_text(error.what()));
    }
    if (!workflow.is_object()) {
        throw InvalidContentError("ComfyUI workflow must be saved in API format as a JSON object.");
    }
    if (workflow.empty()) {
        throw InvalidContentError("ComfyUI workflow JSON is empty.");
    }
    const auto nodes = workflow.find("nodes");
    if (nodes != workflow.end() && nodes->is_array() && workflow.contains("links")) {
        throw InvalidContentError(
            "The ComfyUI workflow " + std::string(path) +
            " is saved for ComfyUI's web page, not in API format. In ComfyUI, open it and use "
            "Workflow > Export (API), then choose the exported file.");
    }
    return workflow;
}

Json& apply_comfyui_prompt_overrides(Json& workflow, const PromptItem& /*item*/,
                                     const RunSettings& settings, std::string_view final_prompt) {
    apply_comfyui_model_override(workflow, settings);

    const std::string prompt_node = trim(settings.local_prompt_node);
    if (prompt_node.empty()) {
        throw InvalidContentError("Choose a ComfyUI prompt node id or title.");
    }
    std::string prompt_input = trim(settings.local_prompt_input);
    if (prompt_input.empty()) {
        prompt_input = "text";
    }
    set_comfyui_node_input(workflow, prompt_node, prompt_input, final_prompt);

    const std::string negative_prompt = trim(settings.local_negative_prompt);
    const std::string negative_node = trim(settings.local_negative_prompt_node);
    if (!negative_prompt.empty() && !negative_node.empty()) {
        std::string negative_input = trim(settings.local_negative_prompt_input);
        if (negative_input.empty()) {
            negative_input = "text";
        }
        set_comfyui_node_input(workflow, negative_node, negative_input, negative_prompt);
    }
    return workflow;
}

void apply_comfyui_model_override(Json& workflow, const RunSettings& settings) {
    const std::string model_name = trim(settings.local_model_name);
    if (model_name.empty()) {
        return;
    }
    const std::string model_node = trim(settings.local_model_node);
    if (model_node.empty()) {
        throw InvalidContentError(
            "Choose a ComfyUI model node id or title when using a model override.");
    }
    std::string model_input = trim(settings.local_model_input);
    if (model_input.empty()) {
        model_input = infer_comfyui_model_input_name(settings.local_model_folder);
    }
    set_comfyui_node_input(workflow, model_node, model_input, model_name);
}

std::string infer_comfyui_model_input_name(std::string_view model_folder) {
    static const std::vector<std::pair<std::string_view, std::string_view>> table = {
        {"checkpoints", "ckpt_name"},
        {"loras", "lora_name"},
        {"vae", "vae_name"},
        {"controlnet", "control_net_name"},
        {"clip_vision", "clip_name"},
        {"style_models", "style_model_name"},
        {"upscale_models", "model_name"},
        {"embeddings", "embedding"},
        {"diffusion_models", "model_name"},
        {"diffusion_models_unet", "unet_name"},
    };
    const std::string folder = trim_lower(model_folder);
    for (const auto& [name, input] : table) {
        if (folder == name) {
            return std::string(input);
        }
    }
    return "model_name";
}

void set_comfyui_node_input(Json& workflow, std::string_view node_identifier,
                            std::string_view input_name, std::string_view value) {
    set_comfyui_node_value(workflow, node_identifier, input_name, Json(std::string(value)));
}

void set_comfyui_node_value(Json& workflow, std::string_view node_identifier,
                            std::string_view input_name, const Json& value) {
    const std::string node_id = resolve_comfyui_node_id(workflow, node_identifier);
    Json& node = workflow[node_id];
    if (!node.is_object()) {
        throw InvalidContentError("ComfyUI node '" + std::string(node_identifier) +
                                  "' could not be resolved.");
    }
    const auto inputs = node.find("inputs");
    if (inputs == node.end() || !inputs->is_object()) {
        throw InvalidContentError("ComfyUI node '" + std::string(node_identifier) +
                                  "' does not expose editable inputs.");
    }
    (*inputs)[std::string(input_name)] = value;
}

std::vector<std::pair<std::string, std::string>> comfyui_seed_inputs(const Json& workflow) {
    std::vector<std::pair<std::string, std::string>> found;
    if (!workflow.is_object()) {
        return found;
    }
    for (const auto& [id, node] : workflow.items()) {
        if (!node.is_object()) {
            continue;
        }
        const auto inputs = node.find("inputs");
        if (inputs == node.end() || !inputs->is_object()) {
            continue;
        }
        for (const std::string_view name : {SEED_INPUT, NOISE_SEED_INPUT}) {
            const auto value = inputs->find(std::string(name));
            if (value != inputs->end() && value->is_number()) {
                found.emplace_back(id, std::string(name));
            }
        }
    }
    return found;
}

void apply_comfyui_plan_values(Json& workflow, const GenerationPlan& plan) {
    if (plan.seed) {
        for (const auto& [id, input] : comfyui_seed_inputs(workflow)) {
            workflow[id]["inputs"][input] = *plan.seed;
        }
    }
    for (const auto& [key, value] : plan.inputs.items()) {
        if (const auto split = split_workflow_input_key(key)) {
            set_comfyui_node_value(workflow, split->node, split->input, value);
        }
    }
}

std::string resolve_comfyui_node_id(const Json& workflow, std::string_view node_identifier) {
    const std::string identifier = trim(node_identifier);
    const std::string not_found =
        "ComfyUI node '" + std::string(node_identifier) + "' was not found in the workflow.";
    if (!workflow.is_object()) {
        throw InvalidContentError(not_found);
    }
    if (workflow.contains(identifier)) {
        return identifier;
    }
    const std::string wanted = to_lower(identifier);
    std::vector<std::string> matches;
    for (const auto& [id, node] : workflow.items()) {
        if (node.is_object() && trim_lower(node_title(node)) == wanted) {
            matches.push_back(id);
        }
    }
    if (matches.size() == 1) {
        return matches.front();
    }
    if (matches.size() > 1) {
        throw InvalidContentError("ComfyUI node title '" + std::string(node_identifier) +
                                  "' matched multiple nodes. Use the exact node id instead.");
    }
    throw InvalidContentError(not_found);
}

}  // namespace tk
