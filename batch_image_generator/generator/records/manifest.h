#pragma once
// The two record files at the root of an output folder: manifest.json (the whole history) and
// generation_log.csv (one row per entry, appended whole). The records themselves are in
// run_records.h.
//
// manifest.json always holds the whole history in one layout (indented_json), but it is not
// rewritten for every change: an entry changes only the value of "updated_at" and the end of the
// file, patched in place through a redo record (patch_file), so the cost of an entry does not
// grow with the history. Starting and finishing a run write a new file, copying the entries'
// bytes from the old one without reading them. Loading reads a file in this layout without
// building a tree, and keeps no entry in memory.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "batch_image_generator/generator/planning/naming.h"
#include "batch_image_generator/generator/records/run_records.h"
#include "batch_image_generator/generator/records/skip_done.h"
#include "batch_image_generator/generator/records/utc_time.h"
#include "batch_image_generator/support/errors.h"
#include "batch_image_generator/support/new_file.h"

namespace tk {

// The CSV log row of an entry could not be appended; the entry is in manifest.json.
TK_ERROR_KIND(CsvLogWriteError, FileWriteError);
// Another run holds the lock of the output folder's records.
TK_ERROR_KIND(OutputFolderBusyError, Error);

inline constexpr std::string_view MANIFEST_FILENAME = "manifest.json";
inline constexpr std::string_view CSV_LOG_FILENAME = "generation_log.csv";
// The lock file a run holds beside manifest.json for as long as it writes the folder's records.
inline constexpr std::string_view LOCK_FILENAME = ".manifest.json.lock";
// The redo record of an entry being added to manifest.json. It is named like the temporary file
// of a whole-file write of manifest.json (is_atomic_temp_name), so that whatever knows those
// names takes it for the transient file it is; the lock holder applies it before it sweeps them.
inline constexpr std::string_view REDO_FILENAME = ".manifest.json.0000000000000000.tk-tmp";

// The run records that manifest.json does not hold yet: a run that starts in a folder whose
// manifest.json already holds entries is recorded here first (rewriting manifest.json for it would
// copy every entry, since "runs" comes before "entries"), and moves into manifest.json with the
// next whole save, at the latest when it finishes.
inline constexpr std::string_view PENDING_RUNS_FILENAME = ".manifest.json.runs";

// The output paths of a run that a media file must not take when its planned name was taken
// meanwhile: those planned for its items and those made, shared by the run's workers, which
// hold `guard` while they ask or change them.
struct RunPaths {
    UsedPaths& used;
    std::mutex& guard;
};

// Owner of manifest.json and generation_log.csv of one output folder, used by one run.
//
// Construction creates the output folder and takes the lock of its records (LOCK_FILENAME),
// held until the store is destroyed; when another store, in this or another process, holds
// it, construction throws OutputFolderBusyError. The lock holder finishes (or drops) an append
// that a killed run cut short (its redo record, REDO_FILENAME), removes the temporary files
// that interrupted writes left at the folder's root, then reads manifest.json and the run
// records not moved into it yet (PENDING_RUNS_FILENAME), where every run record still "running"
// (its process died) is marked "interrupted" with a "finished_at" (saved with the next change). A
// manifest.json or generation_log.csv that is a symbolic link makes construction throw
// InvalidContentError. A missing manifest starts a new history. A file that cannot be read, is not
// UTF-8 or is not JSON is renamed aside to "manifest.corrupt-<UTC stamp>.json" (see set_aside_path)
// and a new history starts. A JSON file that is not an object, whose "runs" or "entries" is not an
// array, or that is nested deeper than JSON_MAX_DEPTH levels makes construction throw
// InvalidContentError naming the file; the file is left untouched. Failures to write either file
// throw FileWriteError; append_entry throws CsvLogWriteError when the entry was saved in
// manifest.json but its CSV row could not be appended.
class ManifestStore {
  public:
    // With `read_done_results`, the successes recorded so far are gathered while loading (see
    // done_results).
    explicit ManifestStore(std::filesystem::path output_folder, UtcClock clock = {},
                           bool read_done_results = false);
    ~ManifestStore();
    ManifestStore(ManifestStore&&) noexcept;
    ManifestStore& operator=(ManifestStore&&) noexcept;
    ManifestStore(const ManifestStore&) = delete;
    ManifestStore& operator=(const ManifestStore&) = delete;

    // Appends the run record to "runs" and saves: into PENDING_RUNS_FILENAME when
    // manifest.json already holds entries and is otherwise up to date (its entries are not
    // copied for it), else into manifest.json.
    void start_run(const RunRecord& run);
    // Appends the entry to "entries", saves, then appends its row to the CSV log. With `media`,
    // the entry's file, written under a temporary name, gets its name (media->to, never
    // replacing an entry there: NameTakenError, and nothing is recorded) as part of the same
    // change: a process killed at any instant leaves the file under its name with its entry (once
    // the next store has loaded), or neither.
    void append_entry(const ResultEntry& entry, const FileRename* media = nullptr);
    // Records a finished item: its entry and the media file it wrote (`media`: written and
    // flushed under a temporary name, not named yet; none for a failure). The file gets its
    // planned name, media->path(), in the same change that appends the entry (as append_entry
    // does); when an entry holds that name by then, or takes it in the meantime, the next free
    // one by the rule of make_unique_output_path (counting on from the planned name, skipping
    // `paths`), which is recorded in `paths` as made. `entry` is brought up to date in place:
    // its filename and output_path name the file as it is named, also when a failure is thrown
    // after the file got its name. Throws what append_entry throws, never NameTakenError.
    void record_result(ResultEntry& entry, NewFileWriter* media, const RunPaths& paths);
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

    // The recorded successes whose files still exist, read with the manifest when the store was
    // made with `read_done_results` (empty otherwise). When manifest.json had to be set aside,
    // they come from what can still be read: the readable entries of the set-aside file or the
    // success rows of generation_log.csv, whichever holds more.
    const DoneResults& done_results() const;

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
