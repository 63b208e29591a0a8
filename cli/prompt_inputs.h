#pragma once
// The prompt files named on the command line, read into one list.

#include <string>
#include <vector>

#include "batch_image_generator/models.h"

namespace tk::cli {

// Reads every input in order: "-" is pasted-style text from standard input, anything else a
// prompt file (.txt, .csv, .json, JSON Lines). Throws what parsing throws; UTF-16 on standard
// input is refused.
PromptItems load_inputs(const std::vector<std::string>& inputs);

}  // namespace tk::cli
