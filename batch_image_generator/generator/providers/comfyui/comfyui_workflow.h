#pragma once
// ComfyUI workflows in API format (a JSON object of nodes keyed by node id) and the overrides
// written into a copy of one for every attempt: model, prompt and negative prompt.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch_image_generator/generator/planning/planning.h"

#include "batch_image_generator/models.h"
#include "batch_image_generator/support/json.h"

namespace tk {

// Reads and checks the workflow file at `path` (UTF-8 text). Fails with InvalidContentError:
// "ComfyUI workflow file not found: {path}", "ComfyUI workflow JSON is invalid: {reason}",
// "ComfyUI workflow must be saved in API format as a JSON object.", "ComfyUI workflow JSON is
// empty.", or with the system's text when the file cannot be read or is not UTF-8.
Json load_comfyui_workflow(std::string_view path);

// Writes the model override (when a model name is set), then the final prompt into the prompt
// node, then the negative prompt when both it and its node are set. Changes `workflow` in place
// and returns it; callers pass a copy, never the template. `item` is not read.
Json& apply_comfyui_prompt_overrides(Json& workflow, const PromptItem& item,
                                     const RunSettings& settings, std::string_view final_prompt);

// Writes `local_model_name` into the model node's input (`local_model_input`, or the one
// inferred from `local_model_folder`). Does nothing when the model name is blank.
void apply_comfyui_model_override(Json& workflow, const RunSettings& settings);

// The loader input for a model folder ("loras" -> "lora_name"); "model_name" for unknown ones.
std::string infer_comfyui_model_input_name(std::string_view model_folder);

// Sets input `input_name` of the node named by id or title to the text `value`.
void set_comfyui_node_input(Json& workflow, std::string_view node_identifier,
                            std::string_view input_name, std::string_view value);
// The same with a value of any JSON kind (a number, a boolean).
void set_comfyui_node_value(Json& workflow, std::string_view node_identifier,
                            std::string_view input_name, const Json& value);

// The seed inputs of the workflow: every "seed" or "noise_seed" input that holds a number (not
// a link to another node), as node id and input name, in node order.
std::vector<std::pair<std::string, std::string>> comfyui_seed_inputs(const Json& workflow);

// Writes the plan's seed into every seed input (when the plan has one), then the plan's inputs
// ("<node>.<input>" to value). Fails as set_comfyui_node_value does.
void apply_comfyui_plan_values(Json& workflow, const GenerationPlan& plan);

// The id of the node named by `node_identifier`: an exact id first, otherwise the one node whose
// title matches ignoring case and surrounding white space.
std::string resolve_comfyui_node_id(const Json& workflow, std::string_view node_identifier);

}  // namespace tk
