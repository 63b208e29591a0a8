#pragma once
// What must hold before a batch may start, shared by the window and the command line: the
// runnable items, the ordered precondition checks with their dialog texts, and the log line
// that announces the batch.

#include <optional>
#include <string>

#include "batch_image_generator/models.h"

namespace tk {

struct StartCheckFailure {
    int check = 0;      // 1..9, in the order the checks run
    std::string title;  // dialog title
    std::string text;   // dialog text
};

// The loaded items whose prompt is not blank after trimming, in order.
PromptItems runnable_items(const PromptItems& loaded);

// Runs the start checks in order and returns the first that fails. `api_key_present` tells
// whether OPENAI_API_KEY is set and non-empty.
std::optional<StartCheckFailure> check_start_preconditions(const PromptItems& loaded,
                                                           const RunSettings& settings,
                                                           bool api_key_present);

// "Skipped {count} blank prompt row(s) before starting the batch."
std::string skipped_blank_rows_message(size_t count);

// "Starting {provider} {mode} batch for {count} prompt(s) using {model} ({detail})." and, when
// prompts already generated in the output folder were left out, " Skipped {skipped_done}
// prompt(s) already generated here."
std::string batch_start_message(const RunSettings& settings, size_t count, size_t skipped_done = 0);

// "Marked {count} earlier run(s) that never finished as interrupted in manifest.json."
std::string interrupted_runs_message(int count);

// True when OPENAI_API_KEY is set to a non-empty value.
bool openai_api_key_present();

}  // namespace tk
