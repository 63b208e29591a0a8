#pragma once
// The inside of ManifestStore, shared by the files that do its jobs: loading manifest.json
// (manifest_loading.cpp), saving and patching it (manifest_saving.cpp), and the run records it
// does not hold yet (pending_runs.cpp). Only those files and manifest.cpp include it.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch_image_generator/generator/records/manifest.h"
#include "batch_image_generator/generator/records/manifest_reading.h"
#include "batch_image_generator/support/file_lock.h"
#include "batch_image_generator/support/json.h"
#include "batch_image_generator/support/json_text.h"

namespace tk {

// The parts of the manifest text, named here for the store's files only.
namespace manifest_parts {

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

// Creates `folder` and the folders above it (FileWriteError when it cannot).
void create_folder(const std::filesystem::path& folder);

}  // namespace manifest_parts

struct ManifestStore::State {
    std::filesystem::path folder;
    std::filesystem::path manifest_path;
    std::filesystem::path csv_path;
    UtcClock clock;

    std::vector<manifest_parts::Member> members;  // top-level keys in document order
    Json updated_at;
    std::vector<Json> runs;
    std::string runs_text;  // the "runs" array at level 1, valid while !runs_dirty
    bool runs_dirty = true;
    // How many of `runs` manifest.json holds (the first ones); the others are in pending_path.
    std::size_t runs_on_disk = 0;
    std::filesystem::path pending_path;
    // The entries' text, ",\n    {...}" per entry (no comma before the first): in memory until
    // manifest.json holds it, then only there, from entries_begin to entries_end.
    manifest_parts::ChunkedText entries_body;
    size_t entry_count = 0;
    bool entries_on_disk = false;
    std::uint64_t entries_begin = 0;
    std::uint64_t entries_end = 0;
    // manifest.json holds exactly the manifest text, with the value of "updated_at" at
    // stamp_offset.
    bool disk_current = false;
    std::uint64_t stamp_offset = 0;
    std::size_t stamp_size = 0;
    std::filesystem::path redo_path;
    std::optional<DoneResults> done;

    std::optional<std::filesystem::path> set_aside_path;
    std::string set_aside_message;
    std::optional<FileLock> lock;
    int interrupted_runs = 0;

    std::string now_iso() const { return format_utc_iso(clock()); }

    void init(std::filesystem::path output_folder, UtcClock utc_clock);

    // ---- Loading (manifest_loading.cpp)
    // Takes the lock of the folder's records, finishes an append cut short and sweeps the
    // temporary files left at the root.
    void take_lock();
    // Reads manifest.json, setting an unreadable one aside.
    void load();
    // Adopts a manifest text; returns why it is unusable (not UTF-8, not JSON) or nothing.
    // Throws InvalidContentError for JSON of the wrong shape. With `on_disk`, a text in the
    // layout keeps its entries where manifest.json holds them.
    std::optional<std::string> adopt_text(std::string_view text, bool on_disk);
    // Takes the members of a usable reading of `text` (views into `text` with `on_disk`).
    void adopt_members(const ManifestReading& reading, std::string_view text, bool on_disk);
    void start_new_history();
    void add_missing_members();
    void set_aside(const std::string& reason);
    void mark_interrupted_runs();

    // ---- Saving and patching (manifest_saving.cpp)
    // The text of an entry (in the layout at level 2) as it follows the entries before it.
    std::string entry_piece(std::string_view text) const;
    // An entry read from a manifest, in the layout at level 2, kept in memory.
    void adopt_entry_text(std::string_view text);
    const std::string& runs_array_text();
    // The manifest text as pieces; `scratch` owns the small ones.
    std::vector<manifest_parts::Piece> pieces(std::deque<std::string>& scratch);
    // The pieces of the entries' text held in memory.
    std::vector<std::string_view> memory_entry_pieces() const;
    // Writes the whole manifest through a new file put in place of the old one.
    void save_whole();
    // True when appending an entry changes manifest.json only in the value of "updated_at" and
    // after the last entry: the entries come last, "updated_at" comes before them and keeps its
    // width.
    bool can_patch(std::size_t new_stamp_size) const;
    // Saves a change of "updated_at" alone.
    void save_stamp();
    // Adds an entry (in the layout at level 2) and saves; `media` is renamed in the same change.
    void add_entry(std::string_view text, const FileRename* media);
    // The entries' text, from memory or from manifest.json.
    std::string entries_text() const;

    // ---- Pending runs (pending_runs.cpp)
    // Saves a new run: into the pending record when manifest.json holds entries and nothing
    // else is due (so that they are not copied for it), else as a whole.
    void save_new_run();
    // Adds the runs of a pending record that manifest.json does not hold (by run id); they are
    // saved into it with the next whole save.
    void adopt_pending_runs();
};

}  // namespace tk
