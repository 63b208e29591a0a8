#pragma once
// The record of a half-price batch run that the service still holds: written beside
// manifest.json before the first request file is uploaded, so that a closed window or a killed
// process loses nothing, and removed once every result is recorded. It holds the run id, the
// batches' ids and every item as planned (prompt row, plan and the request body sent), so that a
// later run into the folder can collect the results under their planned names.
//
// Its name is hidden and ends in neither a media extension nor a temporary file's ending: the
// folder sweep, skip-done, the results view and the records never take it for a result.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "batch_image_generator/generator/planning/planning.h"
#include "batch_image_generator/models.h"
#include "batch_image_generator/support/json.h"

namespace tk {

// One planned item of the batch run.
struct PendingBatchItem {
    std::string custom_id;  // ties the item to its request and its result line
    int index = 0;          // 1-based position in the run
    int part = 0;           // the batch it is sent in (0-based)
    PromptItem item;
    GenerationPlan plan;
    Json body;  // the image request's body, as a direct request sends it
};

struct PendingBatch {
    std::string run_id;
    std::string created_at;  // UTC time stamp
    int total_items = 0;     // items of the run, those that failed planning included
    // The id of each batch once created (empty before), one per part.
    std::vector<std::string> batch_ids;
    std::vector<PendingBatchItem> items;

    Json to_json() const;
    // Throws InvalidContentError naming what is missing.
    static PendingBatch from_json(const Json& json);
};

// "<folder>/.openai-batch-<run id>.json"
std::filesystem::path pending_batch_path(const std::filesystem::path& output_folder,
                                         std::string_view run_id);
// The pending batch records of the folder, oldest run first (run ids sort by time).
std::vector<std::filesystem::path> find_pending_batches(const std::filesystem::path& output_folder);
// Writes the record atomically (the folder must exist).
void save_pending_batch(const std::filesystem::path& output_folder, const PendingBatch& batch);
// Reads a record; throws InvalidContentError (or FileWriteError's sibling read errors) with a
// message naming the file.
PendingBatch load_pending_batch(const std::filesystem::path& path);
// Removes the record of `run_id`, if any.
void remove_pending_batch(const std::filesystem::path& output_folder, std::string_view run_id);

}  // namespace tk
