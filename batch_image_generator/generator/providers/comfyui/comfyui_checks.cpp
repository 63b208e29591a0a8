#include "batch_image_generator/generator/providers/comfyui/comfyui_checks.h"

#include <algorithm>
#include <map>

#include "batch_image_generator/generator/providers/comfyui/comfyui_http.h"
#include "batch_image_generator/generator/providers/comfyui/comfyui_workflow.h"
#include "batch_image_generator/generator/providers/provider.h"
#include "batch_image_generator/support/http.h"
#include "batch_image_generator/support/text.h"

namespace tk {
namespace {

std::string in_quotes(std::string_view text) {
    return "'" + std::string(text) + "'";
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        out += (out.empty() ? "" : ", ") + name;
    }
    return out;
}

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
            for (const auto& [name, spec] : group->items()) {
                names.push_back(name);
            }
        }
    }
    return names;
}

}  // namespace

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
    return joined(nodes);
}

void check_comfyui_server(std::string_view server_url, const Json& workflow,
                          const RunSettings& settings, std::chrono::milliseconds timeout) {
    const std::string server(server_url);
    const auto refuse = [&server](const std::string& message) { throw StartRefusedError(message); };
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
            refuse("The " + written.what + " node " + in_quotes(written.node) +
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
            refuse("Node " + in_quotes(written.node) + " (" + type + ") has no input " +
                   in_quotes(written.input) + "; its inputs are: " + joined(inputs) + ". Set the " +
                   written.what + " input to one of them.");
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
                message +=
                    " Its model folders: " + joined(list_comfyui_model_folders(server, timeout)) +
                    ".";
            } catch (const std::exception&) {
            }
            refuse(message);
        }
        if (std::find(models.begin(), models.end(), model) == models.end()) {
            std::string message = "The model " + in_quotes(model) + " is not in the '" + folder +
                                  "' folder of the ComfyUI server at " + server + ".";
            if (models.empty()) {
                message += " That folder holds no model.";
            } else {
                if (const auto nearest = nearest_choice(model, models)) {
                    message += " Did you mean " + in_quotes(*nearest) + "?";
                }
                message += " It holds: " + joined(models) + ".";
            }
            refuse(message);
        }
    }
}

}  // namespace tk
