#pragma once
// The command line's own rules, checked before anything is loaded or sent: option values and
// combinations that cannot work together are refused with a sentence that says what to pass.
// Every function writes its refusal to stderr and returns the exit code; nothing when all is
// well.

#include <optional>
#include <string>
#include <vector>

#include "batch_image_generator/generator/view/start_checks.h"
#include "batch_image_generator/models.h"
#include "cli/cli_options.h"

namespace tk::cli {

// The settings of `options` (notes on replaced values go to stderr), with the engine checks of
// the ComfyUI options, --seed, --set and the half-price batch options.
std::optional<int> settings_for_command(const CliOptions& options, RunSettings& settings);

// Whether --list-models asks a ComfyUI server: the engine given with --provider decides;
// without it, a FOLDER or a --local-server-url means ComfyUI, anything else OpenAI.
bool lists_comfyui_models(const CliOptions& options, const RunSettings& settings);

// --collect and --cancel-batch: no other mode, no prompt files, an output folder and a key.
std::optional<int> refuse_collect(const CliOptions& options, const RunSettings& settings);

// A run or check: the start checks on the loaded items, and every --extra-server given
// (returned normalized in `servers`).
std::optional<int> refuse_start(const PromptItems& items, const RunSettings& settings,
                                const std::vector<std::string>& extra_servers,
                                std::vector<std::string>& servers);

// The start check's failure in the command line's words: what to pass.
std::string start_check_text(const StartCheckFailure& failure);

}  // namespace tk::cli
