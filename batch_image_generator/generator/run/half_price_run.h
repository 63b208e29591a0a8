#pragma once
// A half-price run: the planned items' requests (the bodies a direct run sends) go to the
// provider's half-price service (OpenAI's Batch API) instead of the lanes.
//
// The pending batch record (pending_batch.h) is written beside manifest.json before the first
// upload; the request files are uploaded and the batches created (several when the service's
// limits require), then followed: batch_status events from their request counts, their states as
// run notices. Once they have ended, every result line becomes its item's file (under its
// planned name, never replacing) and entry, as for a direct run, with the batch id as the
// entry's remote_job_id; items without a result fail with the service's reason; the record is
// removed. A stop while they run leaves them running (or cancels them at the service, when
// the flag `cancel_batches_at_service` is set) and keeps the record: collect() gathers the
// results later.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "batch_image_generator/generator/providers/half_price_service.h"
#include "batch_image_generator/generator/records/pending_batch.h"
#include "batch_image_generator/generator/run/events.h"
#include "batch_image_generator/generator/run/output_paths.h"
#include "batch_image_generator/generator/run/planned_items.h"
#include "batch_image_generator/generator/run/result_recorder.h"
#include "batch_image_generator/generator/run/run_context.h"
#include "batch_image_generator/models.h"

namespace tk {

class HalfPriceRun {
  public:
    // `service` may be null (an engine without half-price batches): sending then fails.
    HalfPriceRun(const RunContext& context, HalfPriceService* service, OutputPaths& paths,
                 ResultRecorder& recorder, std::filesystem::path output_folder,
                 double poll_interval_seconds, CancelFlagPtr cancel_batches_at_service);

    // Sends the planned items of run `run_id` (an item that failed planning is recorded in
    // turn), follows the batches and records their results, counting them in `finished`.
    void run(const std::string& run_id, const RunSettings& settings, const PromptItems& items,
             std::vector<PlannedRunItem>& planned, RunFinishedEvent& finished);
    // Collects the run whose pending record is `pending_record`; see BatchGenerator::collect.
    // Emits every event of the collection, run_started first and run_finished last.
    void collect(const std::filesystem::path& pending_record, bool cancel_at_service);

  private:
    // Creates the batches of `pending` not created yet (looking for them first with
    // `look_up_lost`), follows them until they have ended, and records their results.
    // `item_ptrs` are the items of `pending.items`; `recorded` the indexes whose entries exist.
    void follow_and_collect(PendingBatch& pending, const std::vector<PromptItemPtr>& item_ptrs,
                            std::set<int>& recorded, RunFinishedEvent& finished, bool look_up_lost,
                            bool cancel_at_service);

    const RunContext& context_;
    HalfPriceService* service_;
    OutputPaths& paths_;
    ResultRecorder& recorder_;
    std::filesystem::path output_folder_;
    double poll_interval_seconds_;
    CancelFlagPtr cancel_batches_at_service_;
};

}  // namespace tk
