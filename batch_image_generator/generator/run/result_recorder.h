#pragma once
// Records the result of one item: gives its media file its final name and appends its entry
// (manifest.json and generation_log.csv) in the same change, counts it, and emits
// item_completed. The one writer of a run's records: results are recorded one at a time, as
// the items finish, whatever the lane; the run's own record is started and finished here too.

#include <mutex>
#include <string>

#include "batch_image_generator/generator/records/manifest.h"
#include "batch_image_generator/generator/records/run_records.h"
#include "batch_image_generator/generator/run/events.h"
#include "batch_image_generator/generator/run/output_paths.h"
#include "batch_image_generator/generator/run/run_context.h"
#include "batch_image_generator/models.h"
#include "batch_image_generator/support/atomic_file.h"

namespace tk {

class ResultRecorder {
  public:
    ResultRecorder(ManifestStore& manifest, OutputPaths& paths, const RunContext& context);

    // Records `entry` of item `index` (of `total`), counts it in `finished` and emits
    // item_completed. `media_file`, when given, is the entry's file, named as part of recording
    // the entry (the entry's file name and path follow the name it gets). Returns false when
    // nothing more is to be sent: the records could not be written (finished.error is set; from
    // then on only files are named, and nothing is recorded) or the account cannot pay
    // (finished.cancelled is set); either closes the run's gate before anyone hears of it.
    bool record(ResultEntry entry, int index, int total, const PromptItemPtr& item,
                RunFinishedEvent& finished, NewFileWriter* media_file = nullptr);

    // Adds the run's record to manifest.json (its summary comes with finish_run).
    void start_run(const RunRecord& record);
    // Ends the run's record with `fields`.
    void finish_run(const std::string& run_id, const RunFinish& fields);

  private:
    ManifestStore& manifest_;
    OutputPaths& paths_;
    const RunContext& context_;
    std::mutex mutex_;
};

}  // namespace tk
