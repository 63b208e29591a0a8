#pragma once
// Replacing a whole file so that it is never left half-written: the new content goes to a
// temporary file in the same folder (temp_files.h), is flushed to the disk, then renamed into
// place. Failures throw FileWriteError naming the path and the reason.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string_view>

namespace tk {

// Replaces the content of `path` with `data`. A process killed at any instant leaves either the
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

}  // namespace tk
