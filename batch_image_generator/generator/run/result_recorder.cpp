#include "batch_image_generator/generator/run/result_recorder.h"

#include <exception>
#include <string>
#include <utility>

#include "batch_image_generator/generator/run/error_rules.h"
#include "batch_image_generator/support/files.h"

namespace tk {

ResultRecorder::ResultRecorder(ManifestStore& manifest, OutputPaths& paths,
                               const RunContext& context)
    : manifest_(manifest), paths_(paths), context_(context) {}

void ResultRecorder::start_run(const RunRecord& record) {
    std::lock_guard lock(mutex_);
    manifest_.start_run(record);
}

void ResultRecorder::finish_run(const std::string& run_id, const RunFinish& fields) {
    std::lock_guard lock(mutex_);
    manifest_.finish_run(run_id, fields);
}

bool ResultRecorder::record(ResultEntry entry, int index, int total, const PromptItemPtr& item,
                            RunFinishedEvent& finished, NewFileWriter* media_file) {
    std::lock_guard lock(mutex_);
    if (!finished.error.empty()) {
        // Once the records cannot be written, what still arrives is not recorded (a file made
        // is kept under its name all the same).
        if (media_file != nullptr) {
            try {
                paths_.claim_media(*media_file);
            } catch (const std::exception&) {
                // Nothing more can be done for it.
            }
        }
        return false;
    }
    const bool success = entry.status == EntryStatus::success;
    try {
        // The file gets its name in the same change that records it, so that a file never sits
        // under its name without its entry for longer than that change.
        manifest_.record_result(entry, media_file, paths_.for_records());
    } catch (const CsvLogWriteError& e) {
        finished.error = format_error(e);
    } catch (const std::exception& e) {
        finished.error = format_error(e);
        if (success) {
            finished.error = "The file " + entry.output_path + " was saved but has no record in " +
                             std::string(MANIFEST_FILENAME) + ": " + finished.error;
        }
    }
    if (success) {
        ++finished.successes;
    } else {
        ++finished.failures;
        finished.failed_items.push_back(item);
    }
    // Nothing more is sent once the account cannot pay: the run ends as a stop.
    const bool account_blocked = !success && is_account_blocking_error_message(entry.error);
    const bool go_on = finished.error.empty() && !account_blocked;
    if (finished.error.empty() && account_blocked) {
        finished.cancelled = true;
    }
    if (!go_on) {
        // Before anyone hears of it, no worker is to start another item.
        context_.close_gate();
    }
    context_.emit(ItemCompletedEvent{index, total, std::move(entry), item});
    return go_on;
}

}  // namespace tk
