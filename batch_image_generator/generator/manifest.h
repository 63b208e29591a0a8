#pragma once
// Result entries, run records and the two record files at the root of an output folder:
// manifest.json (the whole history, rewritten atomically after every change) and
// generation_log.csv (one row per entry, appended whole).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch_image_generator/models.h"
#include "batch_image_generator/support/json.h"

namespace tk {

struct GenerationPlan;
class UsedPaths;

inline constexpr std::string_view MANIFEST_FILENAME = "manifest.json";
inline constexpr std::string_view CSV_LOG_FILENAME = "generation_log.csv";
// The lock file a run holds beside manifest.json for as long as it writes the folder's records.
inline constexpr std::string_view LOCK_FILENAME = ".manifest.json.lock";

// The UTC clock behind every time stamp; injectable so tests are deterministic.
using UtcClock = std::function<std::chrono::system_clock::time_point()>;
UtcClock system_utc_clock();

// "YYYY-MM-DDTHH:MM:SS+00:00" with whole seconds (fractions dropped).
std::string format_utc_iso(std::chrono::system_clock::time_point time);
// The current UTC time stamp.
std::string utc_now_iso();

// The plan values kept in a result entry, in this key order.
struct EntrySettings {
    std::string provider;
    std::string generation_mode;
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
    std::string status;  // "success" or "failure"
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

    // The one place that gives the key order of an entry.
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

// A run record as it is made when the run starts (status "running").
struct RunRecord {
    std::string run_id;
    std::string started_at;
    std::string status = "running";
    RunSettings settings;
    int total_items = 0;

    Json to_json() const;
};

// The fields merged into a run record when the run ends, in merge order.
struct RunFinish {
    std::string finished_at;
    std::string status;  // "completed" or "cancelled"
    RunSummary summary;
};

// Builds a result entry. `output_path` is the file actually written (it can differ from the
// plan's after a ComfyUI format change); it is made absolute with links resolved. The time
// stamp and the Unix time are read from `clock`, in that order.
ResultEntry build_result_entry(std::string_view run_id, const PromptItem& item, int index,
                               const GenerationPlan& plan, const std::filesystem::path& output_path,
                               std::string_view status, int attempts, std::string_view error,
                               std::string_view revised_prompt = {},
                               std::string_view remote_job_id = {},
                               const UtcClock& clock = system_utc_clock());

// The failure entry of an item whose processing failed before its first attempt: status
// "failure", attempts 0, the item re-planned against `used_paths` (or a fallback plan when
// planning fails again). Reads `used_paths` but does not insert; the caller inserts the
// entry's output path. `planned_path` (when given) receives the path as planned under
// `output_folder`, unresolved, which is the form to insert into `used_paths`.
ResultEntry build_planning_failure_entry(std::string_view run_id, const PromptItem& item, int index,
                                         const RunSettings& settings,
                                         const std::filesystem::path& output_folder,
                                         UsedPaths& used_paths, std::string_view error,
                                         const UtcClock& clock = system_utc_clock(),
                                         std::filesystem::path* planned_path = nullptr);

// Owner of manifest.json and generation_log.csv of one output folder, used by one run.
//
// Construction creates the output folder and takes the lock of its records (LOCK_FILENAME),
// held until the store is destroyed; when another store, in this or another process, holds
// it, construction throws OutputFolderBusyError. The lock holder removes the temporary files
// that interrupted writes left at the folder's root, then reads manifest.json, where every
// run record still "running" (its process died) is marked "interrupted" with a "finished_at"
// (saved with the next change). A manifest.json or generation_log.csv that is a symbolic link
// makes construction throw InvalidContentError. A missing manifest starts a new history. A file
// that cannot be read, is not UTF-8 or is not JSON is renamed aside to "manifest.corrupt-<UTC
// stamp>.json" (see set_aside_path) and a new history starts. A JSON file that is not an object,
// whose "runs" or "entries" is not an array, or that is nested too deeply makes construction throw
// InvalidContentError naming the file; the file is left untouched. Failures to write either file
// throw FileWriteError; append_entry throws CsvLogWriteError when the entry was saved in
// manifest.json but its CSV row could not be appended.
class ManifestStore {
  public:
    explicit ManifestStore(std::filesystem::path output_folder, UtcClock clock = {});
    ~ManifestStore();
    ManifestStore(ManifestStore&&) noexcept;
    ManifestStore& operator=(ManifestStore&&) noexcept;
    ManifestStore(const ManifestStore&) = delete;
    ManifestStore& operator=(const ManifestStore&) = delete;

    // Appends the run record to "runs" and saves.
    void start_run(const RunRecord& run);
    // Appends the entry to "entries", saves, then appends its row to the CSV log.
    void append_entry(const ResultEntry& entry);
    // Merges finished_at, status and summary into the first run record with this run id, and
    // saves; with no such record only "updated_at" changes.
    void finish_run(std::string_view run_id, const RunFinish& fields);

    const std::filesystem::path& output_folder() const;
    const std::filesystem::path& manifest_path() const;
    const std::filesystem::path& csv_path() const;

    // Where an unreadable manifest.json was moved at construction, if that happened.
    const std::optional<std::filesystem::path>& set_aside_path() const;
    // A log line telling the user about it; empty when nothing was set aside.
    const std::string& set_aside_message() const;
    // How many run records left "running" by a process that died were marked "interrupted".
    int interrupted_run_count() const;

    // The full text a save writes now (what manifest.json holds after the last save).
    std::string manifest_text() const;

    // A store whose manifest is read from `text` instead of the disk, for tests and fuzzing.
    // Nothing is read, set aside or written here. Text that is not UTF-8 or not JSON starts a
    // new history, and `unusable_reason` (when given) tells why; else it is emptied.
    static ManifestStore from_text(std::filesystem::path output_folder, std::string_view text,
                                   UtcClock clock = {}, std::string* unusable_reason = nullptr);

  private:
    ManifestStore();

    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tk
