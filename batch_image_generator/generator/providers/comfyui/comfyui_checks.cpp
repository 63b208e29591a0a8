#include "batch_image_generator/generator/providers/comfyui/comfyui_checks.h"

#include <algorithm>
#include <map>

#include "batch_image_generator/generator/planning/workflow_values.h"
#include "batch_image_generator/generator/providers/comfyui/comfyui_http.h"
#include "batch_image_generator/generator/providers/comfyui/comfyui_workflow.h"
#include "batch_image_generator/generator/providers/provider.h"
#include "batch_image_generator/support/http.h"
#include "batch_image_generator/support/text.h"

namespace tk {
namespace {

std::string class_of(const Json& node) {
    const auto found = node.find("class_type");
    return found != node.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string title_of(const Json& node) {
    const auto meta = node.find("_meta");
    if (meta != node.end() && meta->is_object()) {
        const auto title = meta->find("title");
        if (title != meta->end() && title->is_string()) {
            return title->get<std::string>();
        }
    }
    return {};
}

// The input names of a class as GET /object_info/{class} gives them: required, then optional.
std::vector<std::string> input_names(const Json& info) {
    std::vector<std::string> names;
    const auto inputs = info.find("input");
    if (inputs == info.end() || !inputs->is_object()) {
        return names;
    }
    for (const char* part : {"required", "optional"}) {
        const auto group = inputs->find(part);
        if (group != inputs->end() && group->is_object()) {
            for (const auto& [name, definition] : group->items()) {
                names.push_back(name);
            }
        }
    }
    return names;
}

// The definition of input `name` of a class as GET /object_info/{class} gives it, or null.
Json input_definition(const Json& info, const std::string& name) {
    const auto inputs = info.find("input");
    if (inputs == info.end() || !inputs->is_object()) {
        return nullptr;
    }
    for (const char* part : {"required", "optional"}) {
        const auto group = inputs->find(part);
        if (group != inputs->end() && group->is_object() && group->contains(name)) {
            return group->at(name);
        }
    }
    return nullptr;
}

// "row 3 of prompts.csv", or "row 3" when the item has no source.
std::string row_label(const PromptItem& item) {
    std::string label = "row " + std::to_string(item.row_number);
    if (!item.source.empty()) {
        label += " of " + item.source;
    }
    return label;
}

std::string value_text(const Json& value) {
    return value.is_string() ? single_quoted(value.get<std::string>()) : value.dump();
}

}  // namespace

std::string comfyui_input_kind_problem(const Json& definition, const Json& value) {
    if (!definition.is_array() || definition.empty()) {
        return {};
    }
    const Json& kind = definition[0];
    std::vector<std::string> choices;
    if (kind.is_array()) {
        for (const Json& choice : kind) {
            choices.push_back(choice.is_string() ? choice.get<std::string>() : choice.dump());
        }
    } else if (kind == "COMBO" && definition.size() > 1 && definition[1].is_object() &&
               definition[1].contains("options") && definition[1]["options"].is_array()) {
        for (const Json& choice : definition[1]["options"]) {
            choices.push_back(choice.is_string() ? choice.get<std::string>() : choice.dump());
        }
    } else if (kind == "INT") {
        return value.is_number_integer() ? std::string() : "wants a whole number";
    } else if (kind == "FLOAT") {
        return value.is_number() ? std::string() : "wants a number";
    } else if (kind == "BOOLEAN") {
        return value.is_boolean() ? std::string() : "wants true or false";
    } else {
        return {};
    }
    const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    if (std::find(choices.begin(), choices.end(), text) != choices.end()) {
        return {};
    }
    return "wants one of: " + comma_joined(choices);
}

std::vector<ComfyUIWrittenInput> comfyui_written_inputs(const RunSettings& settings) {
    std::vector<ComfyUIWrittenInput> written;
    if (!trim(settings.local_model_name).empty()) {
        std::string input = trim(settings.local_model_input);
        if (input.empty()) {
            input = infer_comfyui_model_input_name(settings.local_model_folder);
        }
        written.push_back({"model", trim(settings.local_model_node), input});
    }
    std::string prompt_input = trim(settings.local_prompt_input);
    written.push_back(
        {"prompt", trim(settings.local_prompt_node), prompt_input.empty() ? "text" : prompt_input});
    if (!trim(settings.local_negative_prompt).empty() &&
        !trim(settings.local_negative_prompt_node).empty()) {
        std::string input = trim(settings.local_negative_prompt_input);
        written.push_back({"negative prompt", trim(settings.local_negative_prompt_node),
                           input.empty() ? "text" : input});
    }
    return written;
}

std::string describe_comfyui_nodes(const Json& workflow) {
    std::vector<std::string> nodes;
    for (const auto& [id, node] : workflow.items()) {
        if (!node.is_object()) {
            continue;
        }
        std::string text = id;
        if (const std::string title = title_of(node); !title.empty()) {
            text += " \"" + title + "\"";
        }
        if (const std::string type = class_of(node); !type.empty()) {
            text += " (" + type + ")";
        }
        nodes.push_back(std::move(text));
    }
    return comma_joined(nodes);
}

void check_comfyui_server(std::string_view server_url, const Json& workflow,
                          const RunSettings& settings, std::chrono::milliseconds timeout,
                          const PromptItems& items) {
    const std::string server(server_url);
    const auto refuse = [](const std::string& message) { throw StartRefusedError(message); };
    try {
        comfyui_request_json_from_url(server, "GET", "/system_stats", nullptr, timeout);
    } catch (const ComfyUIUnreachableError& e) {
        throw ComfyUIServerDownError(e.what());
    } catch (const ComfyUITimeoutError&) {
        throw ComfyUIServerDownError(
            "The ComfyUI server at " + server +
            " did not answer in time. Make sure it is running and not busy, then try again.");
    } catch (const std::exception& e) {
        refuse("The server at " + server + " does not answer like ComfyUI: " + e.what() +
               " Check the server address.");
    }

    // Every class of the workflow, once: an installed class is described, a missing one is not.
    std::map<std::string, Json> classes;
    for (const auto& [id, node] : workflow.items()) {
        if (!node.is_object()) {
            continue;
        }
        const std::string type = class_of(node);
        if (type.empty() || classes.contains(type)) {
            continue;
        }
        Json info;
        try {
            info = comfyui_request_json_from_url(
                server, "GET", "/object_info/" + percent_encode(type), nullptr, timeout);
        } catch (const std::exception& e) {
            refuse("Could not read the node classes of the ComfyUI server at " + server + ": " +
                   e.what());
        }
        const auto found = info.is_object() ? info.find(type) : info.end();
        if (!info.is_object() || found == info.end() || !found->is_object()) {
            refuse("Node " + id + " of the workflow uses the class " + type +
                   ", which the ComfyUI server at " + server +
                   " does not have. Install the custom node that provides it, or use another "
                   "workflow.");
        }
        classes.emplace(type, *found);
    }

    for (const ComfyUIWrittenInput& written : comfyui_written_inputs(settings)) {
        std::string id;
        try {
            id = resolve_comfyui_node_id(workflow, written.node);
        } catch (const std::exception& e) {
            refuse("The " + written.what + " node " + single_quoted(written.node) +
                   (std::string_view(e.what()).find("multiple") != std::string_view::npos
                        ? " names more than one node of the workflow; use the node id."
                        : " was not found in the workflow.") +
                   " Its nodes are: " + describe_comfyui_nodes(workflow) + ".");
        }
        const Json& node = workflow.at(id);
        const std::string type = class_of(node);
        const auto info = classes.find(type);
        if (info == classes.end()) {
            continue;
        }
        const std::vector<std::string> inputs = input_names(info->second);
        if (std::find(inputs.begin(), inputs.end(), written.input) == inputs.end()) {
            refuse("Node " + single_quoted(written.node) + " (" + type + ") has no input " +
                   single_quoted(written.input) + "; its inputs are: " + comma_joined(inputs) +
                   ". Set the " + written.what + " input to one of them.");
        }
    }

    const std::optional<SeedChoice> seed = parse_seed_choice(settings.seed);
    if (!seed) {
        refuse("The seed " + single_quoted(settings.seed) +
               " is none of: workflow, random, or a whole number from 0 on.");
    }
    if (seed->mode != SeedMode::workflow) {
        // A seed input counts when it holds a number and its node's class has that input.
        bool any = false;
        for (const auto& [id, input] : comfyui_seed_inputs(workflow)) {
            const auto info = classes.find(class_of(workflow.at(id)));
            if (info == classes.end() || !input_definition(info->second, input).is_null()) {
                any = true;
            }
        }
        if (!any) {
            refuse(
                "A seed other than the workflow's needs a sampler or noise node with a "
                "'seed' or 'noise_seed' input that holds a number (KSampler, "
                "KSamplerAdvanced, RandomNoise, SamplerCustom and the like), and the workflow "
                "has none. Its nodes are: " +
                describe_comfyui_nodes(workflow) + ". Keep the seed as in the workflow.");
        }
    }

    // The workflow inputs set for the whole batch, then those set by each row.
    const auto check_input = [&](const std::string& where, const WorkflowInputKey& key,
                                 const Json& value) {
        std::string id;
        try {
            id = resolve_comfyui_node_id(workflow, key.node);
        } catch (const std::exception& e) {
            refuse("The workflow input " + single_quoted(key.node + "." + key.input) + " of " +
                   where +
                   (std::string_view(e.what()).find("multiple") != std::string_view::npos
                        ? " names more than one node of the workflow; use the node id."
                        : " names a node the workflow does not have.") +
                   " Its nodes are: " + describe_comfyui_nodes(workflow) + ".");
        }
        const std::string type = class_of(workflow.at(id));
        const auto info = classes.find(type);
        if (info == classes.end()) {
            return;
        }
        const Json definition = input_definition(info->second, key.input);
        if (definition.is_null()) {
            refuse("The workflow input " + single_quoted(key.node + "." + key.input) + " of " +
                   where + ": node " + single_quoted(key.node) + " (" + type + ") has no input " +
                   single_quoted(key.input) +
                   "; its inputs are: " + comma_joined(input_names(info->second)) + ".");
        }
        if (const std::string problem = comfyui_input_kind_problem(definition, value);
            !problem.empty()) {
            refuse("The workflow input " + single_quoted(key.node + "." + key.input) + " of " +
                   where + " is " + value_text(value) + ", but " + type + " " + problem + ".");
        }
    };
    for (const std::string& setting : settings.workflow_inputs) {
        const auto parsed = parse_workflow_input_setting(setting);
        if (!parsed) {
            refuse("The workflow input " + single_quoted(setting) +
                   " is not written as <node>.<input>=<value>.");
        }
        if (!trim(parsed->value).empty()) {
            check_input("the whole batch", parsed->key, workflow_input_value(parsed->value));
        }
    }
    for (const PromptItemPtr& item : items) {
        if (item == nullptr) {
            continue;
        }
        for (const auto& [key, value] : item->workflow_inputs) {
            const auto split = split_workflow_input_key(key);
            if (!split) {
                refuse("The column " + single_quoted(std::string(WORKFLOW_INPUT_PREFIX) + key) +
                       " of " + row_label(*item) + " does not name <node>.<input>.");
            }
            if (!trim(value).empty()) {
                check_input(row_label(*item), *split, workflow_input_value(value));
            }
        }
    }

    const std::string model = trim(settings.local_model_name);
    const std::string folder = trim(settings.local_model_folder);
    if (!model.empty() && !folder.empty()) {
        std::vector<std::string> models;
        try {
            models = list_comfyui_models(server, folder, timeout);
        } catch (const std::exception& e) {
            std::string message = "Could not list the '" + folder +
                                  "' models of the ComfyUI server at " + server + ": " + e.what();
            try {
                message += " Its model folders: " +
                           comma_joined(list_comfyui_model_folders(server, timeout)) + ".";
            } catch (const std::exception&) {
            }
            refuse(message);
        }
        if (std::find(models.begin(), models.end(), model) == models.end()) {
            std::string message = "The model " + single_quoted(model) + " is not in the '" +
                                  folder + "' folder of the ComfyUI server at " + server + ".";
            if (models.empty()) {
                message += " That folder holds no model.";
            } else {
                if (const auto nearest = nearest_choice(model, models)) {
                    message += " Did you mean " + single_quoted(*nearest) + "?";
                }
                message += " It holds: " + comma_joined(models) + ".";
            }
            refuse(message);
        }
    }
}

}  // namespace tk
