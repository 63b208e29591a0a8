#include "batch_image_generator/generator/records/redo_journal.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "batch_image_generator/support/files.h"
#include "batch_image_generator/support/system_files.h"

namespace fs = std::filesystem;

namespace tk {
namespace {

// A redo record: a tag, the file's sizes before and after, the renames (from, to), the patches
// (offset, length, bytes), and a checksum of all that, so that a record cut off by a crash is
// told apart from a whole one. Numbers are 8 bytes, least significant first.
constexpr std::string_view REDO_TAG = "tk-redo1";

void put_number(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

std::uint64_t checksum(std::string_view data) {
    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    for (const char c : data) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    return hash;
}

void put_text(std::string& out, std::string_view text) {
    put_number(out, text.size());
    out.append(text);
}

std::string redo_record(std::span<const FilePatch> patches, std::uint64_t old_size,
                        std::uint64_t new_size, std::span<const FileRename> renames) {
    std::string out(REDO_TAG);
    put_number(out, old_size);
    put_number(out, new_size);
    put_number(out, renames.size());
    for (const FileRename& rename : renames) {
        put_text(out, path_to_utf8(rename.from));
        put_text(out, path_to_utf8(rename.to));
    }
    put_number(out, patches.size());
    for (const FilePatch& patch : patches) {
        put_number(out, patch.offset);
        put_number(out, patch.bytes.size());
        out.append(patch.bytes);
    }
    put_number(out, checksum(out));
    return out;
}

struct RedoRecord {
    std::uint64_t old_size = 0;
    std::uint64_t new_size = 0;
    std::vector<FileRename> renames;
    std::vector<FilePatch> patches;
};

// The record in `data` when it is whole.
std::optional<RedoRecord> read_redo_record(std::string_view data) {
    size_t at = REDO_TAG.size();
    auto number = [&](std::uint64_t& value) {
        if (data.size() - at < 8) {
            return false;
        }
        value = 0;
        for (int i = 7; i >= 0; --i) {
            value = (value << 8) | static_cast<unsigned char>(data[at + static_cast<size_t>(i)]);
        }
        at += 8;
        return true;
    };
    auto text = [&](std::string_view& value) {
        std::uint64_t length = 0;
        if (!number(length) || data.size() - at < length) {
            return false;
        }
        value = data.substr(at, static_cast<size_t>(length));
        at += static_cast<size_t>(length);
        return true;
    };
    RedoRecord record;
    std::uint64_t count = 0;
    if (!data.starts_with(REDO_TAG) || !number(record.old_size) || !number(record.new_size) ||
        !number(count)) {
        return std::nullopt;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string_view from;
        std::string_view to;
        if (!text(from) || !text(to)) {
            return std::nullopt;
        }
        record.renames.push_back({path_from_utf8(from), path_from_utf8(to)});
    }
    if (!number(count)) {
        return std::nullopt;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        FilePatch patch;
        std::uint64_t length = 0;
        if (!number(patch.offset) || !number(length) || data.size() - at < length) {
            return std::nullopt;
        }
        patch.bytes = data.substr(at, static_cast<size_t>(length));
        at += static_cast<size_t>(length);
        record.patches.push_back(patch);
    }
    const size_t body = at;
    std::uint64_t sum = 0;
    if (!number(sum) || sum != checksum(data.substr(0, body))) {
        return std::nullopt;
    }
    return record;
}

// Writes the patches and the size into the open file; returns 0 or an errno value.
int apply_patches(const FileDescriptor& fd, std::span<const FilePatch> patches,
                  std::uint64_t new_size) {
    for (const FilePatch& patch : patches) {
        if (const int err = write_at(fd, patch.offset, patch.bytes); err != 0) {
            return err;
        }
    }
    std::uint64_t size = 0;
    if (int err = size_of(fd, size);
        err != 0 || (size != new_size && (err = set_size(fd, new_size)) != 0)) {
        return err;
    }
    return 0;
}

[[noreturn]] void throw_name_taken(const fs::path& name) {
    throw NameTakenError("Could not write " + name.string() +
                         ": the name was taken in the meantime");
}

}  // namespace

void patch_file(const fs::path& path, const fs::path& redo_path, std::span<const FilePatch> patches,
                std::uint64_t new_size, std::span<const FileRename> renames) {
    FileDescriptor fd;
    if (const int err = open_existing_file(path, fd); err != 0) {
        throw_write_error(path, err);
    }
    std::uint64_t old_size = 0;
    if (const int err = size_of(fd, old_size); err != 0) {
        throw_write_error(path, err);
    }
    // The record reaches the disk, under its name, before the file is touched.
    const std::string record = redo_record(patches, old_size, new_size, renames);
    FileDescriptor redo_fd;
    int err = open_truncated_file(redo_path, redo_fd);
    if (err == 0) {
        const std::string_view one[] = {record};
        err = write_pieces(redo_fd, one, false);
        const int flushed = flush_and_close(redo_fd);
        err = err != 0 ? err : flushed;
    }
    if (err != 0) {
        (void)fd.close();
        remove_quietly(redo_path);
        throw_write_error(redo_path, err);
    }
    sync_folder(folder_of(redo_path));
    for (size_t i = 0; i < renames.size(); ++i) {
        if (const int rename_err = rename_if_free(renames[i].from, renames[i].to);
            rename_err != 0) {
            // Nothing is recorded for a file that did not get its name: the renames done so far
            // are undone and the record dropped.
            for (size_t j = i; j-- > 0;) {
                (void)rename_if_free(renames[j].to, renames[j].from);
            }
            (void)fd.close();
            remove_quietly(redo_path);
            if (rename_err == EEXIST) {
                throw_name_taken(renames[i].to);
            }
            throw_write_error(renames[i].to, rename_err);
        }
        sync_folder(folder_of(renames[i].to));
    }
    // What the patches replace, to put back should writing them fail (a full disk).
    std::vector<std::string> before(patches.size());
    std::vector<FilePatch> undo;
    for (size_t i = 0; i < patches.size(); ++i) {
        if (err = read_range(fd, patches[i].offset, patches[i].bytes.size(), before[i]); err != 0) {
            (void)fd.close();
            remove_quietly(redo_path);
            throw_write_error(path, err);
        }
        undo.push_back({patches[i].offset, before[i]});
    }
    err = apply_patches(fd, patches, new_size);
    if (err != 0) {
        const bool undone = apply_patches(fd, undo, old_size) == 0;
        if (flush_and_close(fd) == 0 && undone) {
            // Put back as it was: nothing is left to finish. (Files renamed keep their names.)
            remove_quietly(redo_path);
        }
        // Otherwise the record stays: the next finish_interrupted_patch completes the change.
        throw_write_error(path, err);
    }
    if (err = flush_and_close(fd); err != 0) {
        throw_write_error(path, err);
    }
    remove_quietly(redo_path);
}

bool finish_interrupted_patch(const fs::path& path, const fs::path& redo_path) {
    std::error_code read_error;
    const std::optional<std::string> data = read_whole_file(redo_path, read_error);
    if (!data) {
        return false;
    }
    bool applied = false;
    std::optional<RedoRecord> record = read_redo_record(*data);
    if (record) {
        // Files the patch records get their names first; one that is gone voids the record.
        for (const FileRename& rename : record->renames) {
            std::error_code ec;
            if (fs::exists(rename.from, ec) && rename_if_free(rename.from, rename.to) == 0) {
                sync_folder(folder_of(rename.to));
            }
            if (!fs::exists(rename.to, ec)) {
                record.reset();
                break;
            }
        }
    }
    if (record) {
        FileDescriptor fd;
        std::uint64_t size = 0;
        // A file of another size was changed by someone else since: the record is stale.
        if (open_existing_file(path, fd) == 0 && size_of(fd, size) == 0 &&
            size >= std::min(record->old_size, record->new_size) &&
            size <= std::max(record->old_size, record->new_size)) {
            int err = apply_patches(fd, record->patches, record->new_size);
            const int flushed = flush_and_close(fd);
            err = err != 0 ? err : flushed;
            if (err != 0) {
                throw_write_error(path, err);
            }
            applied = true;
        }
    }
    remove_quietly(redo_path);
    sync_folder(folder_of(redo_path));
    return applied;
}

}  // namespace tk
