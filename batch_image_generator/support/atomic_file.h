#pragma once
// Writes that never leave a file half-written: whole-file replacement through a temporary file
// in the same folder, and appends of one whole record with a single write.
// Failures throw FileWriteError naming the path and the reason.

#include <cstddef>
#include <filesystem>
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

// Appends `record` to `path` (created when missing) with one write call. When the file is new or
// empty, `prefix_when_empty` (a header line) is written in front of the record in the same
// write. A failed write leaves the file at its former length. Returns true when the prefix was
// written.
bool append_record(const std::filesystem::path& path, std::string_view record,
                   std::string_view prefix_when_empty = {});

// True when `file_name` is the name of a temporary file that write_file_atomically creates for a
// target named `target_name` (".<target>.<16 hex digits>.tk-tmp").
bool is_atomic_temp_name(std::string_view file_name, std::string_view target_name);

// Removes the temporary files that interrupted writes of `path` left in its folder. Returns how
// many were removed; failures to remove are ignored.
std::size_t remove_stale_temp_files(const std::filesystem::path& path);

}  // namespace tk
