#pragma once
// --preview: the planned rows of a batch, printed without generating anything.

#include "batch_image_generator/models.h"

namespace tk::cli {

// Prints the rows the run would make of `items`: a table and a summary line, or with `json` one
// JSON object per row. With `skip_done`, the prompts the output folder already holds a result
// for are left out first (each kept item keeps its place in the names). 0, or 2 with "Preview
// warning: ..." when the rows cannot be planned.
int preview_command(PromptItems items, const RunSettings& settings, bool skip_done, bool json);

}  // namespace tk::cli
