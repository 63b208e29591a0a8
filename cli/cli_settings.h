#pragma once
// Turns command-line options into the RunSettings snapshot the window would take with the same
// choices: the window's defaults, a preset's defaults for what is not given, and the values the
// window forces for the chosen engine and mode.

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch_image_generator/models.h"

namespace tk::cli {

// The most retries --max-retries accepts; fewer than 0 is refused as well.
inline constexpr int MAX_RETRIES_LIMIT = 10;

// Options as given on the command line: field name -> value, only for options that were set.
using GivenOptions = std::map<std::string, std::string>;

// A value given for an option with a fixed set of choices that is none of them. what() names
// the option and the value, lists the choices and names the nearest one when the value looks
// like a slip of the keyboard.
class OptionValueError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The settings snapshot for the given options. `transparent` and the two integers are parsed by
// the caller and passed in `given` as text ("true"/"false", decimal).
// Options with a fixed set of choices (provider, generation mode, quality, output format, video
// seconds, local preset, local output format) take the spellings the engine's normalizers
// accept (any letter case, "8s" for seconds, ".JPG" for an expected output) and are stored in
// their plain form; any other value throws OptionValueError before anything is decided.
// The size must be one the chosen OpenAI mode offers (any letter case); otherwise it is refused
// the same way, listing that mode's sizes. Under ComfyUI the workflow decides the size and a
// given one is not read. Other values the window would replace (a model that is not offered in
// the chosen mode, ...) are replaced the same way, and a note for each replacement is appended
// to `notes` when given.
RunSettings settings_from_options(const GivenOptions& given,
                                  std::vector<std::string>* notes = nullptr);

}  // namespace tk::cli
