#pragma once
// The two plain records passed between every stage: one prompt row and the settings of a run.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "batch_image_generator/support/json.h"

namespace tk {

// One prompt row to generate: a plain value that owns its text. The window's lists, the worker
// and the events share items through PromptItemPtr; a shared item is never modified.
struct PromptItem {
    std::string prompt = {};
    std::string asset_id = {};
    std::string category = {};
    std::string filename_prefix = {};
    std::string background = {};
    std::string size = {};
    std::string quality = {};
    std::string seconds = {};
    std::string source = {};
    int row_number = 0;
    // Workflow inputs the row sets, from its `node:<node>.<input>` columns or keys, in column
    // order: "<node>.<input>" and the value as written. An empty value sets nothing.
    std::vector<std::pair<std::string, std::string>> workflow_inputs = {};

    // All fields in declaration order, values unchanged; `workflow_inputs` only when the row
    // has any, as the object "inputs".
    Json as_dict() const;
};

using PromptItemPtr = std::shared_ptr<const PromptItem>;
using PromptItems = std::vector<PromptItemPtr>;

// Every setting of one batch run, as taken from the window (or the command line) at start.
// Values are kept as given (the run record stores them verbatim); the engine reads them through
// the normalizers of settings_rules.h.
struct RunSettings {
    std::string provider;
    std::string generation_mode;
    std::string model;
    std::string custom_model;
    std::string size;
    std::string quality;
    std::string output_format;
    std::string video_seconds;
    bool transparent_background = false;
    std::string filename_prefix;
    std::string prompt_prefix;
    std::string prompt_suffix;
    std::string output_folder;
    std::string local_preset{};
    std::string local_server_url{};
    std::string local_workflow_path{};
    std::string local_output_format{};
    std::string local_prompt_node{};
    std::string local_prompt_input{};
    std::string local_model_folder{};
    std::string local_model_name{};
    std::string local_model_node{};
    std::string local_model_input{};
    std::string local_negative_prompt{};
    std::string local_negative_prompt_node{};
    std::string local_negative_prompt_input{};
    int max_retries = 2;
    int output_compression = 90;
    // ComfyUI seeds: "" or "workflow" (the workflow's own), "random" (a new one for every
    // item), or a whole number N (N for the first item, one more for each next item).
    std::string seed{};
    // Workflow inputs set for the whole batch, each "<node>.<input>=<value>"; a row's own value
    // for the same input wins.
    std::vector<std::string> workflow_inputs{};

    // All fields in declaration order, values unchanged; stored as a run record's `settings`.
    // `seed` and `workflow_inputs` only when they change anything, so that the records of runs
    // without them keep their form.
    Json as_dict() const;
};

}  // namespace tk
