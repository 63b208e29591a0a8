#pragma once
// The preview rows as text: an aligned table like the window's, or one JSON object per line,
// and the summary line of what a run would do.

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "batch_image_generator/generator/planning/planning.h"

namespace tk::cli {

// Calls the function it is given with every row, in order; it may be asked more than once and
// must give the same rows each time.
using PreviewRowSource = std::function<void(const std::function<void(const PreviewRow&)>& row)>;

// The aligned table: headings, then one line per row.
void print_preview_table(std::ostream& out, const PreviewRowSource& rows);
void print_preview_table(std::ostream& out, const std::vector<PreviewRow>& rows);
// Each row's nine columns, then provider, model, output_format and the full output_path.
void print_preview_json(std::ostream& out, const std::vector<PreviewRow>& rows);
// "OpenAI image batch: model gpt-image-2, output png, folder /abs/out, 20 requests."
std::string preview_summary(const RunSettings& settings, std::size_t requests);

}  // namespace tk::cli
