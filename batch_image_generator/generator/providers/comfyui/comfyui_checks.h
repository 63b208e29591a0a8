#pragma once
// What a ComfyUI run checks on a server before its first prompt is queued: that the server
// answers, that every node class of the workflow is installed there, that every node the run
// writes to exists and has the input written, and that an override model is in its folder.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "batch_image_generator/generator/providers/provider.h"
#include "batch_image_generator/models.h"
#include "batch_image_generator/support/json.h"

namespace tk {

// One input the run writes into every copy of the workflow.
struct ComfyUIWrittenInput {
    std::string what;  // "prompt", "negative prompt", "model"
    std::string node;  // node id or title, as set
    std::string input;
};

// The inputs `settings` make the run write: the prompt always, the negative prompt when both
// it and its node are set, the model when a model name is set.
std::vector<ComfyUIWrittenInput> comfyui_written_inputs(const RunSettings& settings);

// "6 \"Positive Prompt\" (PrimitiveString), 9 (SaveImage)": every node of the workflow.
std::string describe_comfyui_nodes(const Json& workflow);

// The server did not answer at all (nothing listens there, or it did not answer in time).
TK_ERROR_KIND(ComfyUIServerDownError, StartRefusedError);

// Checks `workflow` and `settings` against the server at `server_url` (normalized). Throws
// ComfyUIServerDownError when the server does not answer, StartRefusedError for the rest, with
// a message naming the server and saying what to do. A seed choice other than the workflow's
// needs a seed input on a node whose class has it; every workflow input set for the batch or
// by a row of `items` needs its node, an input of the node's class and a value of the kind the
// class gives for it (a whole number, a number, true or false, one of its choices).
void check_comfyui_server(std::string_view server_url, const Json& workflow,
                          const RunSettings& settings, std::chrono::milliseconds timeout,
                          const PromptItems& items = {});

// Why `value` does not fit an input whose /object_info definition is `definition` ("wants a
// whole number", "wants one of: euler, heun"), or empty when it fits or the definition gives no
// kind to check.
std::string comfyui_input_kind_problem(const Json& definition, const Json& value);

}  // namespace tk
