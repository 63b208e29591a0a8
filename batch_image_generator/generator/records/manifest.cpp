#include "batch_image_generator/generator/records/manifest.h"

#include <algorithm>
#include <deque>
#include <fstream>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "batch_image_generator/enums.h"
#include "batch_image_generator/generator/planning/naming.h"
#include "batch_image_generator/generator/records/manifest_layout.h"
#include "batch_image_generator/support/atomic_file.h"
#include "batch_image_generator/support/errors.h"
#include "batch_image_generator/support/file_lock.h"
#include "batch_image_generator/support/files.h"
#include "batch_image_generator/support/json_reader.h"
#include "batch_image_generator/support/json_text.h"
#include "batch_image_generator/support/text.h"

namespace fs = std::filesystem;

namespace tk {
namespace {

// ---------------------------------------------------------------------------------------------
// Folders and files

void create_folder(const fs::path& folder) {
    if (folder.empty()) {
        return;
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        throw FileWriteError("Could not create the folder " + path_to_utf8(folder) + ": " +
                             ec.message());
    }
}

// The reader's description of a text nested deeper than JSON_MAX_DEPTH levels, which is valid
// JSON as far as it was read but more than the records can hold.
bool is_nesting_fault(std::string_view reason) {
    return reason.starts_with("nesting is deeper than");
}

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

// ---------------------------------------------------------------------------------------------
// Manifest text pieces

// A long text kept in chunks of a few megabytes, so that growing it never copies what it holds.
class ChunkedText {
  public:
    void append(std::string_view text) {
        if (chunks_.empty() ||
            (chunks_.back().size() + text.size() > CHUNK_SIZE && !chunks_.back().empty())) {
            chunks_.emplace_back();
            chunks_.back().reserve(std::max(CHUNK_SIZE, text.size()));
        }
        chunks_.back().append(text);
    }
    void add_pieces(std::vector<std::string_view>& pieces) const {
        for (const std::string& chunk : chunks_) {
            pieces.emplace_back(chunk);
        }
    }

  private:
    static constexpr size_t CHUNK_SIZE = size_t{4} << 20;
    std::vector<std::string> chunks_;
};

enum class MemberKind { Fixed, UpdatedAt, Runs, Entries };

// A piece of the manifest text: bytes, the value of "updated_at", or the place of the entries'
// text (the pieces of the text in memory, or where manifest.json holds it).
enum class PieceKind { Text, Stamp, Entries };

struct Piece {
    std::string_view text;
    PieceKind kind = PieceKind::Text;
};

struct Member {
    std::string key;
    MemberKind kind = MemberKind::Fixed;
    std::string text;  // the value's text at level 1, for Fixed members
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// ManifestStore

struct ManifestStore::State {
    fs::path folder;
    fs::path manifest_path;
    fs::path csv_path;
    UtcClock clock;

    std::vector<Member> members;  // top-level keys in document order
    Json updated_at;
    std::vector<Json> runs;
    std::string runs_text;  // the "runs" array at level 1, valid while !runs_dirty
    bool runs_dirty = true;
    // How many of `runs` manifest.json holds (the first ones); the others are in pending_path.
    std::size_t runs_on_disk = 0;
    fs::path pending_path;
    // The entries' text, ",\n    {...}" per entry (no comma before the first): in memory until
    // manifest.json holds it, then only there, from entries_begin to entries_end.
    ChunkedText entries_body;
    size_t entry_count = 0;
    bool entries_on_disk = false;
    std::uint64_t entries_begin = 0;
    std::uint64_t entries_end = 0;
    // manifest.json holds exactly the manifest text, with the value of "updated_at" at
    // stamp_offset.
    bool disk_current = false;
    std::uint64_t stamp_offset = 0;
    std::size_t stamp_size = 0;
    fs::path redo_path;
    std::optional<DoneResults> done;

    std::optional<fs::path> set_aside_path;
    std::string set_aside_message;
    std::optional<FileLock> lock;
    int interrupted_runs = 0;

    std::string now_iso() const { return format_utc_iso(clock()); }

    std::string entry_piece(std::string_view text) const {
        std::string piece;
        piece.reserve(text.size() + 8);
        if (entry_count > 0) {
            piece += ',';
        }
        piece.append(PLATFORM_NEWLINE);
        piece.append(4, ' ');
        piece.append(text);
        return piece;
    }

    // An entry read from a manifest, in the layout at level 2.
    void adopt_entry_text(std::string_view text) {
        entries_body.append(entry_piece(text));
        ++entry_count;
        if (done) {
            done->add_entry_text(text);
        }
    }

    void init(fs::path output_folder, UtcClock utc_clock);
    void load();
    // Adopts a manifest text; returns why it is unusable (not UTF-8, not JSON) or nothing.
    // Throws InvalidContentError for JSON of the wrong shape.
    std::optional<std::string> adopt_text(std::string_view text, bool on_disk);
    // Adopts a text already in the layout, keeping its entries where they are: in manifest.json
    // (`on_disk`) or copied into memory. False when the text is not in the layout.
    bool adopt_laid_out(std::string_view text, bool on_disk);
    void start_new_history();
    void adopt(Json document);
    void set_aside(const std::string& reason);
    void add_missing_members();
    void take_lock();
    void mark_interrupted_runs();

    const std::string& runs_array_text() {
        if (runs_dirty) {
            runs_text = indented_json(Json(runs), 1);
            runs_dirty = false;
        }
        return runs_text;
    }

    // The manifest text as pieces; `scratch` owns the small ones.
    std::vector<Piece> pieces(std::deque<std::string>& scratch) {
        std::vector<Piece> out;
        std::string* glue = &scratch.emplace_back("{");
        auto flush_glue = [&] {
            out.push_back({*glue});
            glue = &scratch.emplace_back();
        };
        bool first = true;
        for (const Member& member : members) {
            if (!first) {
                *glue += ',';
            }
            first = false;
            glue->append(PLATFORM_NEWLINE);
            *glue += "  ";
            *glue += indented_json(member.key);
            *glue += ": ";
            switch (member.kind) {
                case MemberKind::Fixed:
                    flush_glue();
                    out.push_back({member.text});
                    break;
                case MemberKind::UpdatedAt:
                    flush_glue();
                    out.push_back(
                        {scratch.emplace_back(indented_json(updated_at, 1)), PieceKind::Stamp});
                    break;
                case MemberKind::Runs:
                    flush_glue();
                    out.push_back({runs_array_text()});
                    break;
                case MemberKind::Entries:
                    *glue += '[';
                    flush_glue();
                    out.push_back({{}, PieceKind::Entries});
                    if (entry_count > 0) {
                        glue->append(PLATFORM_NEWLINE);
                        *glue += "  ";
                    }
                    *glue += ']';
                    break;
            }
        }
        glue->append(PLATFORM_NEWLINE);
        *glue += '}';
        out.push_back({*glue});
        return out;
    }

    // The pieces of the entries' text held in memory.
    std::vector<std::string_view> memory_entry_pieces() const {
        std::vector<std::string_view> out;
        entries_body.add_pieces(out);
        return out;
    }

    // Writes the whole manifest through a new file put in place of the old one.
    void save_whole() {
        create_folder(folder);
        disk_current = false;
        // A redo record of an earlier append is finished: it must never be applied to the file
        // written now.
        std::error_code ignored;
        fs::remove(redo_path, ignored);
        std::deque<std::string> scratch;
        const std::vector<Piece> parts = pieces(scratch);
        std::vector<std::string_view> head;
        std::vector<std::string_view> tail;
        std::vector<std::string_view>* current = &head;
        std::uint64_t offset = 0;
        std::uint64_t new_stamp_offset = 0;
        std::uint64_t new_entries_begin = 0;
        std::uint64_t new_entries_end = 0;
        const std::uint64_t entries_size = entries_on_disk ? entries_end - entries_begin : 0;
        for (const Piece& piece : parts) {
            if (piece.kind == PieceKind::Entries) {
                new_entries_begin = offset;
                if (entries_on_disk) {
                    offset += entries_size;
                    current = &tail;
                } else {
                    for (std::string_view chunk : memory_entry_pieces()) {
                        head.push_back(chunk);
                        offset += chunk.size();
                    }
                }
                new_entries_end = offset;
                continue;
            }
            if (piece.kind == PieceKind::Stamp) {
                new_stamp_offset = offset;
                stamp_size = piece.text.size();
            }
            current->push_back(piece.text);
            offset += piece.text.size();
        }
        if (entries_on_disk) {
            write_file_atomically(manifest_path, head, manifest_path, entries_begin, entries_size,
                                  tail);
        } else {
            write_file_atomically(manifest_path, head);
        }
        // From now on the entries are read from the file, not kept.
        entries_body = ChunkedText();
        entries_on_disk = true;
        entries_begin = new_entries_begin;
        entries_end = new_entries_end;
        stamp_offset = new_stamp_offset;
        disk_current = true;
        runs_on_disk = runs.size();
        // Every run is in manifest.json now. A pending record left behind is harmless: its
        // runs are found there by id when it is read.
        fs::remove(pending_path, ignored);
    }

    // Saves a new run: into the pending record when manifest.json holds entries and nothing
    // else is due (so that they are not copied for it), else as a whole.
    void save_new_run() {
        if (!disk_current || !entries_on_disk || entry_count == 0) {
            save_whole();
            return;
        }
        Json pending = Json::array();
        for (std::size_t i = runs_on_disk; i < runs.size(); ++i) {
            pending.push_back(runs[i]);
        }
        write_file_atomically(pending_path, indented_json(pending, 0));
    }

    // Adds the runs of a pending record that manifest.json does not hold (by run id); they are
    // saved into it with the next whole save.
    void adopt_pending_runs() {
        std::error_code error;
        const std::optional<std::string> text = read_whole_file(pending_path, error);
        if (!text) {
            return;
        }
        Json pending;
        if (!read_json_value(*text, pending) || !pending.is_array()) {
            return;  // cut short or damaged: what it held cannot be told
        }
        for (Json& run : pending) {
            const std::string id = json_string_member(run, "run_id");
            if (id.empty() || std::any_of(runs.begin(), runs.end(), [&](const Json& r) {
                    return json_string_member(r, "run_id") == id;
                })) {
                continue;
            }
            runs.push_back(std::move(run));
            runs_dirty = true;
            disk_current = false;
        }
    }

    // True when appending an entry changes manifest.json only in the value of "updated_at" and
    // after the last entry: the entries come last, "updated_at" comes before them and keeps its
    // width.
    bool can_patch(std::size_t new_stamp_size) const {
        if (!disk_current || !entries_on_disk || members.empty() ||
            members.back().kind != MemberKind::Entries || new_stamp_size != stamp_size) {
            return false;
        }
        return std::any_of(members.begin(), members.end(),
                           [](const Member& m) { return m.kind == MemberKind::UpdatedAt; });
    }

    // Saves a change of "updated_at" alone.
    void save_stamp() {
        const std::string stamp = indented_json(updated_at, 1);
        if (!can_patch(stamp.size())) {
            save_whole();
            return;
        }
        // After the entries: "\n  ]\n}", or "]\n}" when there are none.
        const std::uint64_t size = entries_end + (entry_count > 0 ? 2 * PLATFORM_NEWLINE.size() + 4
                                                                  : PLATFORM_NEWLINE.size() + 2);
        const FilePatch patches[] = {{stamp_offset, stamp}};
        disk_current = false;
        patch_file(manifest_path, redo_path, patches, size);
        disk_current = true;
    }

    void add_entry(std::string_view text, const FileRename* media) {
        const std::string stamp = indented_json(updated_at, 1);
        if (!can_patch(stamp.size())) {
            if (media != nullptr) {
                rename_without_replacing(*media);
            }
            if (entries_on_disk) {
                // A layout that takes no patch (keys after "entries", an "updated_at" of
                // another width) is written whole, as every manifest was before.
                entries_body = ChunkedText();
                entries_body.append(entries_text());
                entries_on_disk = false;
            }
            entries_body.append(entry_piece(text));
            ++entry_count;
            save_whole();
            return;
        }
        std::string tail = entry_piece(text);
        const std::uint64_t new_entries_end = entries_end + tail.size();
        tail.append(PLATFORM_NEWLINE);
        tail += "  ]";
        tail.append(PLATFORM_NEWLINE);
        tail += '}';
        const FilePatch patches[] = {{stamp_offset, stamp}, {entries_end, tail}};
        std::span<const FileRename> renames;
        if (media != nullptr) {
            renames = std::span<const FileRename>(media, 1);
        }
        disk_current = false;
        try {
            patch_file(manifest_path, redo_path, patches, entries_end + tail.size(), renames);
        } catch (const NameTakenError&) {
            disk_current = true;  // nothing was changed
            throw;
        }
        entries_end = new_entries_end;
        ++entry_count;
        disk_current = true;
    }

    std::string entries_text() const {
        std::string text;
        if (!entries_on_disk) {
            for (std::string_view chunk : memory_entry_pieces()) {
                text.append(chunk);
            }
            return text;
        }
        std::error_code error;
        const std::optional<std::string> file = read_whole_file(manifest_path, error);
        if (file && file->size() >= entries_end) {
            text = file->substr(entries_begin, entries_end - entries_begin);
        }
        return text;
    }
};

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

void ManifestStore::State::adopt(Json document) {
    members.clear();
    for (auto& [key, value] : document.items()) {
        if (key == "updated_at") {
            updated_at = std::move(value);
            members.push_back({key, MemberKind::UpdatedAt, {}});
        } else if (key == "runs") {
            for (Json& run : value) {
                runs.push_back(std::move(run));
            }
            runs_dirty = true;
            members.push_back({key, MemberKind::Runs, {}});
        } else if (key == "entries") {
            for (Json& entry : value) {
                adopt_entry_text(indented_json(entry, 2));
                entry = nullptr;  // release the parsed entry as soon as its text is kept
            }
            members.push_back({key, MemberKind::Entries, {}});
        } else {
            members.push_back({key, MemberKind::Fixed, indented_json(value, 1)});
        }
    }
    add_missing_members();
}

bool ManifestStore::State::adopt_laid_out(std::string_view text, bool on_disk) {
    const std::optional<std::vector<LaidOutMember>> laid_out = laid_out_members(text);
    if (!laid_out) {
        return false;
    }
    for (const LaidOutMember& member : *laid_out) {
        if ((member.key == "runs" || member.key == "entries") && !member.value.starts_with("[")) {
            return false;  // the reader names the fault
        }
    }
    members.clear();
    disk_current = on_disk;
    for (const LaidOutMember& member : *laid_out) {
        const auto offset = static_cast<std::uint64_t>(member.value.data() - text.data());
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
    return true;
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
    // What the store writes is read without building a tree; anything else (a hand-edited file)
    // through the JSON reader, which also tells what is wrong with it.
    if (adopt_laid_out(text, on_disk)) {
        return std::nullopt;
    }
    if (!is_valid_utf8(text)) {
        return "it is not valid UTF-8 (" + describe_utf8_error(text) + ")";
    }
    if (text.starts_with("\xEF\xBB\xBF")) {
        return "it is not valid JSON (it starts with a byte order mark)";
    }
    const std::string name = path_to_utf8(manifest_path);
    Json document;
    std::string fault;
    if (!read_json_value(text, document, &fault)) {
        if (is_nesting_fault(fault)) {
            throw InvalidContentError("The run history " + name + " is nested more than " +
                                      std::to_string(JSON_MAX_DEPTH) +
                                      " levels deep. Move or repair the file, then start the "
                                      "batch again.");
        }
        return "it is not valid JSON (" + fault + ")";
    }
    if (!document.is_object()) {
        throw InvalidContentError("The run history " + name +
                                  " is not a JSON object. Move or repair the file, then start "
                                  "the batch again.");
    }
    for (const char* key : {"runs", "entries"}) {
        const auto it = document.find(key);
        if (it != document.end() && !it->is_array()) {
            throw InvalidContentError("The run history " + name + " has a \"" + key +
                                      "\" value that is not a list. Move or repair the file, "
                                      "then start the batch again.");
        }
    }
    adopt(std::move(document));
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
