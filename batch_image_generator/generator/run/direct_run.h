#pragma once
// A run whose items go to the provider one request each: the planned items on the provider's
// lanes (Scheduler), each through its attempts (ItemAttempts), each result recorded as it
// finishes (ResultRecorder).
//
// With several lanes, events may come from several threads, one at a time. A stop, or an
// account that cannot pay, starts nothing new; the items in flight finish as one item in flight
// would, except that after such an account failure none of them is retried. An item whose lane
// is set aside (a ComfyUI server that cannot be reached, or that keeps failing) goes back to the
// queue for the other lanes, the failed try not counted. Folders made while planning that are
// still empty at the end are removed.

#include <string>
#include <vector>

#include "batch_image_generator/generator/providers/provider.h"
#include "batch_image_generator/generator/run/events.h"
#include "batch_image_generator/generator/run/output_paths.h"
#include "batch_image_generator/generator/run/planned_items.h"
#include "batch_image_generator/generator/run/result_recorder.h"
#include "batch_image_generator/generator/run/run_context.h"
#include "batch_image_generator/models.h"

namespace tk {

class DirectRun {
  public:
    DirectRun(RunContext& context, ProviderSession& session, OutputPaths& paths,
              ResultRecorder& recorder, std::string run_id, int max_retries);

    // Runs the planned items (an item that failed planning is recorded in turn) and counts
    // them in `finished`; a stop, an account that cannot pay or a recurring write failure sets
    // finished.cancelled, records that cannot be written finished.error.
    void run(const PromptItems& items, std::vector<PlannedRunItem>& planned,
             RunFinishedEvent& finished);

  private:
    RunContext& context_;
    ProviderSession& session_;
    OutputPaths& paths_;
    ResultRecorder& recorder_;
    std::string run_id_;
    int max_retries_;
};

}  // namespace tk
