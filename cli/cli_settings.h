#pragma once
// Turns command-line options into the RunSettings snapshot the window would take with the same
// choices: the window's defaults, a preset's defaults for what is not given, and the values the
// window forces for the chosen engine and mode.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "batch_image_generator/models.h"

namespace tk::cli {

// Options as given on the command line: field name -> value, only for options that were set.
using GivenOptions = std::map<std::string, std::string>;

// The settings snapshot for the given options. `transparent` and the two integers are parsed by
// the caller and passed in `given` as text ("true"/"false", decimal).
// Values the window would replace (a size that is not offered in the chosen mode, ...) are
// replaced the same way, and a note for each replacement is appended to `notes` when given.
RunSettings settings_from_options(const GivenOptions& given,
                                  std::vector<std::string>* notes = nullptr);

}  // namespace tk::cli
