/*
 * Turns the prompt items into slots in list order, where a slot ends up with either a plan or a
 * failure entry. An item passes through the planner, then the provider's extras, then its path
 * joins the planned paths, and last its folder is made. The next item is planned against the paths
 * taken so far. An exception in these steps becomes that item's failure and the loop goes on.
 */
#include "batch_image_generator/generator/run/planned_items.h"

#include <exception>

#include "batch_image_generator/generator/run/error_rules.h"

namespace tk {

std::vector<PlannedRunItem> plan_run_items(const std::string& run_id, const RunSettings& settings,
                                           const std::filesystem::path& output_folder,
                                           const PromptItems& items,
                                           const std::vector<int>& name_positions,
                                           const PlanExtras& extras, OutputPaths& paths,
                                           const UtcClock& utc_clock) {
    RunPlanner planner(settings, output_folder);
    std::vector<PlannedRunItem> planned(items.size());
    UsedPaths& used_paths = paths.planned();
    for (std::size_t position = 0; position < items.size(); ++position) {
        // With name_positions {4, 9} the first item has index 1 but name position 4.
        const int index = static_cast<int>(position) + 1;
        // The position in the whole list numbers the name (a run that leaves out what is done
        // names the rest as one run of the whole list would); `index` counts this run's items.
        const int name_position =
            position < name_positions.size() ? name_positions[position] : index;
        const PromptItem& item = *items[position];
        PlannedRunItem& slot = planned[position];
        try {
            slot.plan = planner.plan(item, name_position, used_paths);
            extras(*slot.plan, item, name_position);
            // Taken before the folder is made, so the name stays reserved even if that fails and
            // the failure entry uses it.
            used_paths.insert(slot.plan->output_path);
            paths.prepare_item_folder(slot.plan->output_path);
        } catch (const std::exception& e) {
            // Empty only when planner.plan itself threw; after a later failure the plan is kept
            // for the entry. An exception from the fallback steps is not caught and ends the
            // planning.
            if (!slot.plan) {
                slot.plan = planner.fallback(item, name_position, used_paths);
                extras(*slot.plan, item, name_position);
                used_paths.insert(slot.plan->output_path);
            }
            slot.failure = failure_before_attempts(run_id, item, index, *slot.plan, format_error(e),
                                                   utc_clock);
            slot.plan.reset();
        }
    }
    return planned;
}

ResultEntry failure_before_attempts(const std::string& run_id, const PromptItem& item, int index,
                                    const GenerationPlan& plan, const std::string& error,
                                    const UtcClock& utc_clock) {
    return build_result_entry(run_id, item, index, plan, plan.output_path, EntryStatus::failure, 0,
                              error, {}, {}, utc_clock);
}

}  // namespace tk
