#include "batch_image_generator/generator/records/manifest.h"

#include <deque>
#include <memory>
#include <system_error>
#include <utility>

#include "batch_image_generator/enums.h"
#include "batch_image_generator/generator/records/manifest_state.h"
#include "batch_image_generator/support/errors.h"
#include "batch_image_generator/support/files.h"
#include "batch_image_generator/support/record_append.h"

namespace fs = std::filesystem;

namespace tk {

using namespace manifest_parts;

void ManifestStore::State::init(fs::path output_folder, UtcClock utc_clock) {
    folder = std::move(output_folder);
    manifest_path = folder / fs::path(MANIFEST_FILENAME);
    csv_path = folder / fs::path(CSV_LOG_FILENAME);
    redo_path = folder / fs::path(REDO_FILENAME);
    pending_path = folder / fs::path(PENDING_RUNS_FILENAME);
    clock = utc_clock ? std::move(utc_clock) : system_utc_clock();
}

ManifestStore::ManifestStore() : state_(std::make_unique<State>()) {}

ManifestStore ManifestStore::from_text(fs::path output_folder, std::string_view text,
                                       UtcClock clock, std::string* unusable_reason) {
    ManifestStore store;
    store.state_->init(std::move(output_folder), std::move(clock));
    const std::optional<std::string> unusable = store.state_->adopt_text(text, false);
    if (unusable) {
        store.state_->start_new_history();
    }
    if (unusable_reason != nullptr) {
        *unusable_reason = unusable.value_or(std::string());
    }
    return store;
}

ManifestStore::ManifestStore(fs::path output_folder, UtcClock clock, bool read_done_results)
    : state_(std::make_unique<State>()) {
    state_->init(std::move(output_folder), std::move(clock));
    if (read_done_results) {
        state_->done.emplace();
    }
    state_->take_lock();
    state_->load();
    state_->adopt_pending_runs();
    state_->mark_interrupted_runs();
    if (state_->done && state_->set_aside_path) {
        // The history was set aside: what of it can still be read tells what is done.
        state_->done = DoneResults::salvage(*state_->set_aside_path, state_->csv_path);
    }
    if (state_->done) {
        // What half-price batches still to be collected hold was sent and paid for.
        state_->done->add_pending_batches(state_->folder);
    }
}

ManifestStore::~ManifestStore() = default;
ManifestStore::ManifestStore(ManifestStore&&) noexcept = default;
ManifestStore& ManifestStore::operator=(ManifestStore&&) noexcept = default;

void ManifestStore::start_run(const RunRecord& run) {
    state_->updated_at = state_->now_iso();
    state_->runs.push_back(run.to_json());
    state_->runs_dirty = true;
    state_->save_new_run();
}

void ManifestStore::append_entry(const ResultEntry& entry, const FileRename* media) {
    state_->updated_at = state_->now_iso();
    state_->add_entry(indented_json(entry.to_json(), 2), media);
    try {
        create_folder(state_->folder);
        append_record(state_->csv_path, csv_log_row(entry), csv_log_header());
    } catch (const std::exception& e) {
        throw CsvLogWriteError(e.what());
    }
}

void ManifestStore::record_result(ResultEntry& entry, NewFileWriter* media, const RunPaths& paths) {
    if (media == nullptr) {
        append_entry(entry);
        return;
    }
    // A name taken since planning (by anyone) is never replaced: the file gets the next free
    // name, counting on from the planned one as planning does ("cat-2.png" -> "cat-2-2.png").
    const fs::path& planned = media->path();
    unsigned long long counter = 1;
    for (;;) {
        fs::path candidate;
        {
            std::lock_guard lock(paths.guard);
            candidate = paths.used.free_path_for_written(planned, counter);
            paths.used.record_written(candidate);
        }
        entry.filename = path_to_utf8(candidate.filename());
        entry.output_path = path_to_utf8(resolve_record_path(candidate));
        const FileRename rename{media->temp_path(), candidate};
        try {
            append_entry(entry, &rename);
        } catch (const NameTakenError&) {
            // Someone made that name in the instant between: the next one.
            continue;
        } catch (const std::exception&) {
            if (!fs::exists(rename.from)) {
                media->named();  // it got its name before the failure
            }
            throw;
        }
        media->named();
        return;
    }
}

void ManifestStore::finish_run(std::string_view run_id, const RunFinish& fields) {
    state_->updated_at = state_->now_iso();
    for (Json& run : state_->runs) {
        if (!run.is_object()) {
            continue;
        }
        const auto id = run.find("run_id");
        if (id != run.end() && id->is_string() && id->get_ref<const std::string&>() == run_id) {
            run["finished_at"] = fields.finished_at;
            run["status"] = to_text(fields.status);
            run["summary"] = fields.summary.to_json();
            state_->runs_dirty = true;
            break;
        }
    }
    if (state_->runs_dirty) {
        state_->save_whole();
    } else {
        state_->save_stamp();
    }
}

const fs::path& ManifestStore::output_folder() const {
    return state_->folder;
}
const fs::path& ManifestStore::manifest_path() const {
    return state_->manifest_path;
}
const fs::path& ManifestStore::csv_path() const {
    return state_->csv_path;
}

const std::optional<fs::path>& ManifestStore::set_aside_path() const {
    return state_->set_aside_path;
}

const std::string& ManifestStore::set_aside_message() const {
    return state_->set_aside_message;
}

int ManifestStore::interrupted_run_count() const {
    return state_->interrupted_runs;
}

std::string ManifestStore::manifest_text() const {
    std::deque<std::string> scratch;
    std::string text;
    for (const Piece& piece : state_->pieces(scratch)) {
        if (piece.kind == PieceKind::Entries) {
            text += state_->entries_text();
        } else {
            text.append(piece.text);
        }
    }
    return text;
}

const DoneResults& ManifestStore::done_results() const {
    static const DoneResults none;
    return state_->done ? *state_->done : none;
}

}  // namespace tk
