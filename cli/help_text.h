#pragma once
// Parts of --help that are built from the engine's own lists, so they never drift from what the
// options accept.

#include <string>

namespace tk::cli {

// "Accepted values:" with the sizes and models of both modes and the ComfyUI presets, wrapped
// to fit an 80-column terminal.
std::string accepted_values_help();

// What --help shows after the options: the accepted values, examples, environment variables
// and exit codes.
std::string help_footer();

// "Examples:" with a few complete command lines that run from the repository root.
std::string examples_help();

}  // namespace tk::cli
