#pragma once
// Paths from and to UTF-8 text, and reading a whole file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tk {

// UTF-8 text <-> path, the same on every platform (each platform's own conversion is in its
// system_files implementation).
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

// The bytes of the file at `path`, read to its real end (it may have grown since its size was
// looked up). On failure returns nothing and sets `error` (EISDIR for a folder).
std::optional<std::string> read_whole_file(const std::filesystem::path& path,
                                           std::error_code& error);

}  // namespace tk
