#pragma once
// The indented JSON text form of manifest.json: 2 spaces per level, ": " between key and value,
// "," at line ends, [] and {} for empty containers, every character outside printable ASCII
// escaped (\n \r \t \b \f, other ones as \u and four lower-case hex digits, surrogate pairs above
// U+FFFF), floats in their shortest round-trip form ("1.0", "1e+16"). This is the layout that
// Python's json.dumps(value, indent=2) produces.

#include <string>
#include <string_view>

#include "batch_image_generator/support/json.h"

namespace tk {

// The line end of text files written for the user: CR LF on Windows, LF elsewhere.
#ifdef _WIN32
inline constexpr std::string_view PLATFORM_NEWLINE = "\r\n";
#else
inline constexpr std::string_view PLATFORM_NEWLINE = "\n";
#endif

// Appends `text` as a quoted, escaped JSON string. Bytes that are not valid UTF-8 are written
// as \ufffd.
void append_json_string(std::string& out, std::string_view text);

// Appends the indented text of `value` as it stands at nesting level `level` (the first line is
// not indented; inner lines are indented by 2 * (level + 1) spaces). Throws
// InvalidContentError for binary values and when arrays and objects are nested more than
// MAX_JSON_DEPTH levels deep (counting `level`).
void append_indented_json(std::string& out, const Json& value, int level = 0,
                          std::string_view newline = PLATFORM_NEWLINE);

// The indented text of a whole document, without a final line end.
std::string to_indented_json(const Json& value, std::string_view newline = PLATFORM_NEWLINE);

// Deepest nesting of arrays and objects that the writer accepts (the top level counts as one).
inline constexpr int MAX_JSON_DEPTH = 512;

}  // namespace tk
