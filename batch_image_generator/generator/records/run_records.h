#pragma once
// The record formats of an output folder: result entries and run records as manifest.json holds
// them, each with one to_json() that fixes its key order, and the rows of generation_log.csv.
// How the two files are kept on disk is ManifestStore's part (manifest.h).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch_image_generator/enums.h"
#include "batch_image_generator/generator/records/utc_time.h"
#include "batch_image_generator/models.h"
#include "batch_image_generator/support/json.h"

namespace tk {

struct GenerationPlan;

// The plan values kept in a result entry, in this key order.
struct EntrySettings {
    Provider provider = Provider::openai;
    GenerationMode generation_mode = GenerationMode::image;
    std::string model;
    std::string size;
    std::string seconds;
    std::string quality;
    std::string background;
    std::string output_format;
    std::string local_preset;

    Json to_json() const;
};

// One finished item, success or failure. Fields in the key order of manifest.json.
struct ResultEntry {
    std::string run_id;
    std::string timestamp;
    int index = 0;
    EntryStatus status = EntryStatus::failure;
    std::string filename;
    std::string prompt;  // as loaded (untrimmed)
    std::string final_prompt;
    std::string revised_prompt;
    std::int64_t timestamp_unix = 0;
    std::string category;
    std::string output_path;  // absolute, symbolic links resolved
    std::string remote_job_id;
    std::string error;
    int attempts = 0;
    std::string source;
    int row_number = 0;
    EntrySettings settings;
    // The plan's seed and workflow inputs (ComfyUI), kept only when the run set them.
    std::optional<std::int64_t> seed = {};
    Json inputs = Json::object();

    // The one place that gives the key order of an entry; "seed" and "inputs" follow the
    // settings only when set.
    Json to_json() const;
};

// The nineteen columns of generation_log.csv, in order.
const std::vector<std::string_view>& csv_log_columns();
// The header line, CR LF ended.
std::string csv_log_header();
// The entry's row, CR LF ended; fields quoted only when they hold a comma, a double quote, a
// carriage return or a line feed.
std::string csv_log_row(const ResultEntry& entry);

// Counts of a finished run.
struct RunSummary {
    int successes = 0;
    int failures = 0;
    bool cancelled = false;

    Json to_json() const;
};

// A run record as it is made when the run starts.
struct RunRecord {
    std::string run_id;
    std::string started_at;
    RunStatus status = RunStatus::running;
    RunSettings settings;
    int total_items = 0;

    Json to_json() const;
};

// The fields merged into a run record when the run ends, in merge order.
struct RunFinish {
    std::string finished_at;
    RunStatus status = RunStatus::completed;  // completed, cancelled or interrupted
    RunSummary summary;
};

// A path as the records hold it (an entry's output path, the manifest's output folder): made
// absolute, symbolic links resolved as far as they exist.
std::filesystem::path resolve_record_path(const std::filesystem::path& path);

// Builds a result entry. `output_path` is the file actually written (it can differ from the
// plan's after a ComfyUI format change); it is made absolute with links resolved. The time
// stamp and the Unix time are read from `clock`, in that order.
ResultEntry build_result_entry(std::string_view run_id, const PromptItem& item, int index,
                               const GenerationPlan& plan, const std::filesystem::path& output_path,
                               EntryStatus status, int attempts, std::string_view error,
                               std::string_view revised_prompt = {},
                               std::string_view remote_job_id = {},
                               const UtcClock& clock = system_utc_clock());

}  // namespace tk
