#include "batch_image_generator/models.h"

namespace tk {

Json PromptItem::as_dict() const {
    Json d = Json::object();
    d["prompt"] = prompt;
    d["asset_id"] = asset_id;
    d["category"] = category;
    d["filename_prefix"] = filename_prefix;
    d["background"] = background;
    d["size"] = size;
    d["quality"] = quality;
    d["seconds"] = seconds;
    d["source"] = source;
    d["row_number"] = row_number;
    if (!workflow_inputs.empty()) {
        Json inputs = Json::object();
        for (const auto& [key, value] : workflow_inputs) {
            inputs[key] = value;
        }
        d["inputs"] = std::move(inputs);
    }
    return d;
}

Json RunSettings::as_dict() const {
    Json d = Json::object();
    d["provider"] = provider;
    d["generation_mode"] = generation_mode;
    d["model"] = model;
    d["custom_model"] = custom_model;
    d["size"] = size;
    d["quality"] = quality;
    d["output_format"] = output_format;
    d["video_seconds"] = video_seconds;
    d["transparent_background"] = transparent_background;
    d["filename_prefix"] = filename_prefix;
    d["prompt_prefix"] = prompt_prefix;
    d["prompt_suffix"] = prompt_suffix;
    d["output_folder"] = output_folder;
    d["local_preset"] = local_preset;
    d["local_server_url"] = local_server_url;
    d["local_workflow_path"] = local_workflow_path;
    d["local_output_format"] = local_output_format;
    d["local_prompt_node"] = local_prompt_node;
    d["local_prompt_input"] = local_prompt_input;
    d["local_model_folder"] = local_model_folder;
    d["local_model_name"] = local_model_name;
    d["local_model_node"] = local_model_node;
    d["local_model_input"] = local_model_input;
    d["local_negative_prompt"] = local_negative_prompt;
    d["local_negative_prompt_node"] = local_negative_prompt_node;
    d["local_negative_prompt_input"] = local_negative_prompt_input;
    d["max_retries"] = max_retries;
    d["output_compression"] = output_compression;
    if (!seed.empty() && seed != "workflow") {
        d["seed"] = seed;
    }
    if (!workflow_inputs.empty()) {
        d["workflow_inputs"] = workflow_inputs;
    }
    return d;
}

}  // namespace tk
