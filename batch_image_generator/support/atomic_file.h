#pragma once
// Writes that never leave a file half-written: whole-file replacement through a temporary file
// in the same folder, and appends of one whole record with a single write.
// Failures throw FileWriteError naming the path and the reason.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <span>
#include <string_view>

#include "batch_image_generator/support/errors.h"

namespace tk {

// Replaces the content of `path` with `data`: writes a temporary file in the same folder, flushes
// it to the disk, then renames it into place. A process killed at any instant leaves either the
// old or the new file at `path`. The folder must exist.
void write_file_atomically(const std::filesystem::path& path, std::string_view data);

// The same, with the content given as pieces that are written one after another (no joined
// copy is made).
void write_file_atomically(const std::filesystem::path& path,
                           std::span<const std::string_view> pieces);
void write_file_atomically(const std::filesystem::path& path,
                           std::initializer_list<std::string_view> pieces);

// The same, with the content made of `head`, then `length` bytes of the file `source` from
// `offset` on (copied by the system where it can, without passing through this process), then
// `tail`. `source` may be `path` itself: its old content is read before the new one replaces it.
void write_file_atomically(const std::filesystem::path& path,
                           std::span<const std::string_view> head,
                           const std::filesystem::path& source, std::uint64_t offset,
                           std::uint64_t length, std::span<const std::string_view> tail);

// Bytes to put at `offset` of a file.
struct FilePatch {
    std::uint64_t offset = 0;
    std::string_view bytes;
};

// A file written under a temporary name that gets its real name as part of a patch.
struct FileRename {
    std::filesystem::path from;
    std::filesystem::path to;
};

// The name a FileRename gives is taken (by someone else since it was chosen); nothing was
// changed.
TK_ERROR_KIND(NameTakenError, FileWriteError);

// Renames `rename.from` to `rename.to` without ever replacing an entry there (NameTakenError
// when the name is taken), and makes the new name durable.
void rename_without_replacing(const FileRename& rename);

// Changes a few ranges of the file `path` in place and sets its size to `new_size`, so that a
// process killed (or a machine stopped) at any instant leaves the old or the new content once
// finish_interrupted_patch has run: the change is first written and flushed to the disk as a
// redo record at `redo_path` (a file of the same folder), then applied and flushed, then the
// record is removed. Each patch is written with one write call, so a reader sees each range old
// or new. The file must exist. `renames` are done first (never replacing an entry; a name taken
// throws NameTakenError before anything changed), so that what the patch records exists before
// the patch shows it, and a patch cut short after them is finished by finish_interrupted_patch.
void patch_file(const std::filesystem::path& path, const std::filesystem::path& redo_path,
                std::span<const FilePatch> patches, std::uint64_t new_size,
                std::span<const FileRename> renames = {});

// Finishes a patch_file cut short: with a whole redo record at `redo_path`, the renames not
// done yet are done, and when every renamed file is there the patches are applied to `path`
// (again: applying them twice changes nothing) provided the size of `path` lies between its
// sizes before and after the patch; a cut-off or foreign record is dropped. The record is
// removed in every case. Returns true when `path` was changed. Only the single writer of
// `path` may call this.
bool finish_interrupted_patch(const std::filesystem::path& path,
                              const std::filesystem::path& redo_path);

// Gives the next name to try each time the last one was taken.
using NextFreePath = std::function<std::filesystem::path()>;

// Writes `data` to a temporary file in the folder of `path`, flushes it, then claims the name
// `path` without ever replacing an entry that exists there (a file someone else put there in
// the meantime stays untouched). While the name is taken, the name `next_path()` gives is tried
// next (it must be in the same folder). Returns the path written.
std::filesystem::path write_new_file_atomically(const std::filesystem::path& path,
                                                std::string_view data,
                                                const NextFreePath& next_path);

// A new file written in pieces, then claimed under its name as write_new_file_atomically claims
// one. The pieces go to a temporary file in the folder of `path`, made by the first write (or by
// claim when nothing was written). Unless claim succeeds, the temporary file is removed: when a
// step fails, and when the object goes away, so an abandoned write leaves nothing behind.
class NewFileWriter {
  public:
    explicit NewFileWriter(std::filesystem::path path);
    ~NewFileWriter();
    NewFileWriter(const NewFileWriter&) = delete;
    NewFileWriter& operator=(const NewFileWriter&) = delete;

    // Appends `piece` to the file.
    void write(std::string_view piece);
    // Flushes the file to the disk and gives it the name `path` without replacing an entry
    // there, trying `next_path()` while the name is taken; returns the path written. Nothing
    // may be called after claim, nor after a failure.
    std::filesystem::path claim(const NextFreePath& next_path);

    // Flushes the file to the disk and closes it, without naming it yet: claim, or a patch_file
    // rename of temp_path(), names it later. Until then it is still removed with the object.
    void flush();
    // The temporary file (empty before the first write or flush).
    const std::filesystem::path& temp_path() const { return temp_; }

    // The name planned for the file.
    const std::filesystem::path& path() const { return path_; }

  private:
    void open_if_needed();
    [[noreturn]] void abandon(const std::filesystem::path& named, int error_number);
    void discard();

    std::filesystem::path path_;
    std::filesystem::path temp_;  // empty until made
    int fd_ = -1;
    std::uint64_t written_ = 0;
    std::uint64_t handed_to_writeback_ = 0;
    bool finished_ = false;  // claimed, or failed
    bool flushed_ = false;
};

// Appends `record` to `path` (created when missing) with one write call. When the file is new or
// empty, `prefix_when_empty` (a header line) is written in front of the record in the same
// write; when it holds bytes that do not end with a line feed (a cut-off last line),
// `line_end` is written in front of the record so that it starts on a line of its own. A
// symbolic link at `path` is refused, not followed. A failed write leaves the file at its
// former length. Returns true when the prefix was written.
bool append_record(const std::filesystem::path& path, std::string_view record,
                   std::string_view prefix_when_empty = {}, std::string_view line_end = "\r\n");

// True when `file_name` is the name of a temporary file that write_file_atomically creates for a
// target named `target_name` (".<target>.<16 hex digits>.tk-tmp").
bool is_atomic_temp_name(std::string_view file_name, std::string_view target_name);
// True when `file_name` is such a temporary name for any target.
bool is_any_atomic_temp_name(std::string_view file_name);

// Removes the temporary files that interrupted writes left directly inside `folder` (whatever
// their target). Returns how many were removed; failures to remove are ignored. A temporary file
// is locked by its writer from its creation until it has its final name (the operating system
// drops the lock when the writer dies), so a file that another writer, in this or another
// process, still writes is never removed; nor is one whose lock cannot be asked about (a file
// system without locks).
std::size_t remove_stale_temp_files(const std::filesystem::path& folder);

}  // namespace tk
