#pragma once
// --check: the checks a run makes before its first request, and the preview; nothing is queued
// or paid.

#include "batch_image_generator/models.h"
#include "cli/run_command.h"

namespace tk::cli {

// Checks the batch against the service (key, model, workflow nodes and inputs, servers) as a run
// would, then prints the preview table of what the run would do. 0 when every check passes, 2
// otherwise ("Could not start batch: ..."). Notices of the checks go to stderr as log lines.
int check_command(const PromptItems& items, const RunSettings& settings,
                  const RunCommandOptions& options);

}  // namespace tk::cli
