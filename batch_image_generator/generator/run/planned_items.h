#pragma once
// Plans every item of a run, in order, before anything is sent.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "batch_image_generator/generator/planning/planning.h"
#include "batch_image_generator/generator/providers/provider.h"
#include "batch_image_generator/generator/records/run_records.h"
#include "batch_image_generator/generator/records/utc_time.h"
#include "batch_image_generator/generator/run/output_paths.h"
#include "batch_image_generator/models.h"

namespace tk {

// An item as planned: its plan, or the failure entry it gets instead.
struct PlannedRunItem {
    std::optional<GenerationPlan> plan;
    std::optional<ResultEntry> failure;
};

// Plans `items` in order, so that the names are those of a run one item after another whatever
// the number of lanes; `extras` adds the provider's part to each plan. `name_positions` gives
// each item's 1-based position in the whole loaded list, which numbers its name (empty: 1, 2,
// 3, ...). Each item's folder is made as it is planned: an item that cannot be planned, or
// whose folder cannot be made, gets a failure entry under its planned name (or a fallback
// plan's).
std::vector<PlannedRunItem> plan_run_items(const std::string& run_id, const RunSettings& settings,
                                           const std::filesystem::path& output_folder,
                                           const PromptItems& items,
                                           const std::vector<int>& name_positions,
                                           const PlanExtras& extras, OutputPaths& paths,
                                           const UtcClock& utc_clock);

// The failure entry of an item that failed before its first attempt, under `plan`.
ResultEntry failure_before_attempts(const std::string& run_id, const PromptItem& item, int index,
                                    const GenerationPlan& plan, const std::string& error,
                                    const UtcClock& utc_clock);

}  // namespace tk
