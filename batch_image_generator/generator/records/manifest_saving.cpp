// Saving manifest.json: whole saves, and appends patched in place through the redo journal.

#include <algorithm>
#include <system_error>

#include "batch_image_generator/generator/records/manifest_state.h"
#include "batch_image_generator/generator/records/redo_journal.h"
#include "batch_image_generator/support/files.h"
#include "batch_image_generator/support/replace_file.h"

namespace fs = std::filesystem;

namespace tk {

using namespace manifest_parts;

void manifest_parts::create_folder(const fs::path& folder) {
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

std::string ManifestStore::State::entry_piece(std::string_view text) const {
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
void ManifestStore::State::adopt_entry_text(std::string_view text) {
    entries_body.append(entry_piece(text));
    ++entry_count;
    if (done) {
        done->add_entry_text(text);
    }
}

const std::string& ManifestStore::State::runs_array_text() {
    if (runs_dirty) {
        runs_text = indented_json(Json(runs), 1);
        runs_dirty = false;
    }
    return runs_text;
}

// The manifest text as pieces; `scratch` owns the small ones.
std::vector<Piece> ManifestStore::State::pieces(std::deque<std::string>& scratch) {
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
std::vector<std::string_view> ManifestStore::State::memory_entry_pieces() const {
    std::vector<std::string_view> out;
    entries_body.add_pieces(out);
    return out;
}

// Writes the whole manifest through a new file put in place of the old one.
void ManifestStore::State::save_whole() {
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

// True when appending an entry changes manifest.json only in the value of "updated_at" and
// after the last entry: the entries come last, "updated_at" comes before them and keeps its
// width.
bool ManifestStore::State::can_patch(std::size_t new_stamp_size) const {
    if (!disk_current || !entries_on_disk || members.empty() ||
        members.back().kind != MemberKind::Entries || new_stamp_size != stamp_size) {
        return false;
    }
    return std::any_of(members.begin(), members.end(),
                       [](const Member& m) { return m.kind == MemberKind::UpdatedAt; });
}

// Saves a change of "updated_at" alone.
void ManifestStore::State::save_stamp() {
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

void ManifestStore::State::add_entry(std::string_view text, const FileRename* media) {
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

std::string ManifestStore::State::entries_text() const {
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

}  // namespace tk
