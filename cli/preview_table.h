#pragma once
// The preview rows as text: an aligned table like the window's, or one JSON object per line.

#include <ostream>
#include <vector>

#include "batch_image_generator/generator/planning/planning.h"

namespace tk::cli {

void print_preview_table(std::ostream& out, const std::vector<PreviewRow>& rows);
void print_preview_json(std::ostream& out, const std::vector<PreviewRow>& rows);

}  // namespace tk::cli
