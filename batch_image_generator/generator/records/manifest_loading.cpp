// Loading manifest.json under the records' lock: the one reading of manifest_reading.h, kept
// where the file holds it, and an unreadable file set aside.

#include <algorithm>
#include <fstream>
#include <memory>
#include <system_error>

#include "batch_image_generator/enums.h"
#include "batch_image_generator/generator/planning/naming.h"
#include "batch_image_generator/generator/records/manifest_state.h"
#include "batch_image_generator/generator/records/redo_journal.h"
#include "batch_image_generator/support/files.h"
#include "batch_image_generator/support/json_reader.h"
#include "batch_image_generator/support/temp_files.h"

namespace fs = std::filesystem;

namespace tk {

using namespace manifest_parts;
namespace {

// The bytes of a file, read into room that is not cleared first (a manifest can be tens of
// megabytes, read once per run).
struct FileBytes {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::string_view view() const { return {data.get(), size}; }
};

// The bytes of the regular file at `path`; nothing when it cannot be read this way (the caller
// then reads it with read_whole_file, which tells why).
std::optional<FileBytes> read_file_bytes(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    const std::uintmax_t size = fs::file_size(path, ec);
    std::ifstream in(path, std::ios::binary);
    if (ec || !in) {
        return std::nullopt;
    }
    FileBytes bytes{std::unique_ptr<char[]>(new char[static_cast<std::size_t>(size) + 1]),
                    static_cast<std::size_t>(size)};
    in.read(bytes.data.get(), static_cast<std::streamsize>(size));
    // The whole file, and nothing after it (a file that changed meanwhile is read again).
    if (static_cast<std::uintmax_t>(in.gcount()) != size || in.peek() != EOF) {
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

void ManifestStore::State::start_new_history() {
    members.clear();
    runs.clear();
    runs_on_disk = 0;
    runs_dirty = true;
    entries_body = ChunkedText();
    entry_count = 0;
    entries_on_disk = false;
    disk_current = false;
    if (done) {
        done = DoneResults();
    }
    updated_at = Json();
    add_missing_members();
}

void ManifestStore::State::add_missing_members() {
    auto has = [&](std::string_view key) {
        return std::any_of(members.begin(), members.end(),
                           [&](const Member& m) { return m.key == key; });
    };
    if (!has("updated_at")) {
        updated_at = now_iso();
        members.push_back({"updated_at", MemberKind::UpdatedAt, {}});
    }
    if (!has("output_folder")) {
        members.push_back({"output_folder", MemberKind::Fixed,
                           indented_json(path_to_utf8(resolve_record_path(folder)))});
    }
    if (!has("runs")) {
        members.push_back({"runs", MemberKind::Runs, {}});
    }
    if (!has("entries")) {
        members.push_back({"entries", MemberKind::Entries, {}});
    }
}

void ManifestStore::State::adopt_members(const ManifestReading& reading, std::string_view text,
                                         bool on_disk) {
    members.clear();
    disk_current = on_disk;
    for (const LaidOutMember& member : reading.members) {
        // Where the file holds the value (when it is the text read, in the layout).
        const std::uint64_t offset =
            on_disk ? static_cast<std::uint64_t>(member.value.data() - text.data()) : 0;
        if (member.key == "updated_at") {
            read_json_value(member.value, updated_at);
            stamp_offset = offset;
            stamp_size = member.value.size();
            members.push_back({member.key, MemberKind::UpdatedAt, {}});
        } else if (member.key == "runs") {
            Json list;
            read_json_value(member.value, list);
            for (Json& run : list) {
                runs.push_back(std::move(run));
            }
            runs_text = std::string(member.value);
            runs_dirty = false;
            members.push_back({member.key, MemberKind::Runs, {}});
        } else if (member.key == "entries") {
            const std::vector<std::string_view> elements = laid_out_elements(member.value, 1);
            for (std::string_view element : elements) {
                if (on_disk) {
                    ++entry_count;
                    if (done) {
                        done->add_entry_text(element);
                    }
                } else {
                    adopt_entry_text(element);
                }
            }
            entries_on_disk = on_disk;
            entries_begin = offset + 1;
            entries_end =
                offset + member.value.size() - (elements.empty() ? 1 : PLATFORM_NEWLINE.size() + 3);
            members.push_back({member.key, MemberKind::Entries, {}});
        } else {
            members.push_back({member.key, MemberKind::Fixed, std::string(member.value)});
        }
    }
    const size_t found = members.size();
    add_missing_members();
    if (members.size() != found) {
        disk_current = false;
    }
}

void ManifestStore::State::set_aside(const std::string& reason) {
    const std::string stamp = format_utc_compact(clock());
    fs::path aside;
    for (int counter = 1;; ++counter) {
        std::string name = "manifest.corrupt-" + stamp;
        if (counter > 1) {
            name += "-" + std::to_string(counter);
        }
        aside = manifest_path.parent_path() / (name + ".json");
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(aside, ec))) {
            break;
        }
    }
    std::error_code ec;
    fs::rename(manifest_path, aside, ec);
    if (ec) {
        throw FileWriteError("Could not set aside the unreadable " + path_to_utf8(manifest_path) +
                             " (" + reason + "): " + ec.message());
    }
    set_aside_path = aside;
    set_aside_message = "Could not read " + path_to_utf8(manifest_path) + ": " + reason +
                        ". It was kept as " + path_to_utf8(aside.filename()) +
                        " and a new manifest was started.";
}

std::optional<std::string> ManifestStore::State::adopt_text(std::string_view text, bool on_disk) {
    const ManifestReading reading = read_manifest_text(text);
    const std::string name = path_to_utf8(manifest_path);
    switch (reading.fault) {
        case ManifestReading::Fault::none:
            break;
        case ManifestReading::Fault::unusable:
            return reading.reason;
        case ManifestReading::Fault::too_deep:
            throw InvalidContentError("The run history " + name + " is nested more than " +
                                      std::to_string(JSON_MAX_DEPTH) +
                                      " levels deep. Move or repair the file, then start the "
                                      "batch again.");
        case ManifestReading::Fault::not_an_object:
            throw InvalidContentError("The run history " + name +
                                      " is not a JSON object. Move or repair the file, then start "
                                      "the batch again.");
    }
    for (const char* key : {"runs", "entries"}) {
        const auto it =
            std::find_if(reading.members.begin(), reading.members.end(),
                         [&](const LaidOutMember& member) { return member.key == key; });
        if (it != reading.members.end() && !it->value.starts_with("[")) {
            throw InvalidContentError("The run history " + name + " has a \"" + key +
                                      "\" value that is not a list. Move or repair the file, "
                                      "then start the batch again.");
        }
    }
    // A text in the layout is kept where the file holds it; any other is kept in memory until
    // it is saved in the layout.
    adopt_members(reading, text, on_disk && reading.in_layout);
    return std::nullopt;
}

void ManifestStore::State::take_lock() {
    create_folder(folder);
    lock = FileLock::try_lock(folder / fs::path(LOCK_FILENAME));
    if (!lock) {
        throw OutputFolderBusyError("Another run is writing to the output folder " +
                                    path_to_utf8(resolve_record_path(folder)) +
                                    ". Wait for it to finish, or choose another output folder.");
    }
    // An append cut short is finished (or dropped) first: its redo record is named like a
    // temporary file, and only once it is applied is every such file a stale leftover.
    finish_interrupted_patch(manifest_path, redo_path);
    // Only the holder of the lock may take leftovers of interrupted writes for stale.
    remove_stale_temp_files(folder);
}

void ManifestStore::State::mark_interrupted_runs() {
    // Under the lock no other run is writing here, so a run still "running" belongs to a
    // process that ended without finishing it.
    for (Json& run : runs) {
        const auto status = run.is_object() ? run.find("status") : run.end();
        if (run.is_object() && status != run.end() && status->is_string() &&
            parse_run_status(status->get_ref<const std::string&>()) == RunStatus::running) {
            *status = to_text(RunStatus::interrupted);
            run["finished_at"] = now_iso();
            runs_dirty = true;
            disk_current = false;
            ++interrupted_runs;
        }
    }
}

void ManifestStore::State::load() {
    for (const fs::path& record : {manifest_path, csv_path}) {
        std::error_code link_error;
        if (fs::is_symlink(fs::symlink_status(record, link_error))) {
            throw InvalidContentError(
                path_to_utf8(record) +
                " is a symbolic link. Run records are never written through links: replace the "
                "link with the file itself, or choose another output folder.");
        }
    }
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(manifest_path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory &&
        ec != std::errc::too_many_symbolic_link_levels) {
        throw Error("Could not read " + path_to_utf8(manifest_path) + ": " + ec.message());
    }
    if (ec || !fs::exists(status)) {
        start_new_history();
        return;
    }
    std::optional<std::string> unusable;
    if (const std::optional<FileBytes> bytes = read_file_bytes(manifest_path)) {
        unusable = adopt_text(bytes->view(), true);
    } else {
        std::error_code read_error;
        const std::optional<std::string> text = read_whole_file(manifest_path, read_error);
        if (!text) {
            unusable = "it could not be read (" + read_error.message() + ")";
        } else {
            unusable = adopt_text(*text, true);
        }
    }
    if (unusable) {
        set_aside(*unusable);
        start_new_history();
    }
    runs_on_disk = disk_current ? runs.size() : 0;
}

}  // namespace tk
