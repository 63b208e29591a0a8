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
