#pragma once
// Appending one whole record to a file (a CSV row): one write call, so the file never holds
// part of a record.

#include <filesystem>
#include <string_view>

namespace tk {

// Appends `record` to `path` (created when missing) with one write call. When the file is new or
// empty, `prefix_when_empty` (a header line) is written in front of the record in the same
// write; when it holds bytes that do not end with a line feed (a cut-off last line),
// `line_end` is written in front of the record so that it starts on a line of its own. A
// symbolic link at `path` is refused, not followed. A failed write leaves the file at its
// former length. Returns true when the prefix was written. Failures throw FileWriteError.
bool append_record(const std::filesystem::path& path, std::string_view record,
                   std::string_view prefix_when_empty = {}, std::string_view line_end = "\r\n");

}  // namespace tk
