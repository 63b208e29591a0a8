#pragma once
// Prompt lists: pasted text and .txt, .csv, .json (a JSON array or JSON Lines) and .jsonl (JSON
// Lines) files turned into PromptItem records that carry their source name and row number.
//
// A file without a prompt is named in the message: "The prompt file {name} is empty." when it
// holds nothing but white space, otherwise "No prompts were found in {name}."; a CSV file without
// a prompt column lists the columns it has.
//
// Errors: every content fault (no prompt, wrong file type, malformed CSV or JSON, bytes that
// are not UTF-8, a file saved as UTF-16) throws tk::InvalidContentError whose what() is the
// message for the user; the CSV reader's own rejections (support/csv_reader.h, CsvError) derive
// from it. A file that cannot be opened or read throws std::filesystem::filesystem_error
// instead, which is not an InvalidContentError: its path() and code() say which and why, and its
// what() is a sentence naming the path as given: "{path} does not exist.", "{path} is a folder,
// not a prompt file." or "{path} could not be read: {reason}." ("Permission denied", ...).

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "batch_image_generator/models.h"
#include "batch_image_generator/support/json.h"
#include "batch_image_generator/support/json_reader.h"

namespace tk {

// The CSV column and JSON key names that are read; every other column or key is ignored.
inline constexpr std::array<std::string_view, 8> SUPPORTED_COLUMNS = {
    "prompt",     "asset_id", "category", "filename_prefix",
    "background", "size",     "quality",  "seconds"};

// One item per non-blank line that does not begin with "#" (after trimming), with the line
// number as row. Lines end at LF, CR LF, CR, VT, FF, U+001C..U+001E, U+0085, U+2028, U+2029.
// Text that is not valid UTF-8 fails with the decoder's description.
PromptItems parse_text_prompts(std::string_view text, std::string_view source = "pasted text");

// Chooses the reader by the file name's extension (lower-cased): .txt, .csv, .json or .jsonl; any
// other fails with "Unsupported file type: {extension}". Items carry the file's name as source.
// The file readers (this one and the parse_*_prompts readers below) refuse a file that
// looks_like_utf16 with "{name} is UTF-16 text. Save it as UTF-8 and load it again."
PromptItems parse_prompt_file(const std::filesystem::path& file_path);

// True when `bytes` start with a UTF-16 byte-order mark (FF FE or FE FF), or have a NUL byte in
// at least three of every four characters, always on the same side (UTF-16 text of mostly
// Latin letters saved without a mark); only the first 4 KiB are looked at.
bool looks_like_utf16(std::string_view bytes);

// A .csv file: header row with a "prompt" column, data rows numbered from 2.
PromptItems parse_csv_prompts(const std::filesystem::path& path);
// The same from the file's bytes (a leading byte-order mark is skipped); `source` names items.
PromptItems parse_csv_text(std::string_view bytes, std::string_view source);

// A .json file: one JSON array, or else JSON Lines; entries numbered from 1.
PromptItems parse_json_prompts(const std::filesystem::path& path);
// The same from the file's bytes (a byte-order mark is not skipped and makes them invalid).
PromptItems parse_json_text(std::string_view bytes, std::string_view source);

// A .jsonl file: JSON Lines only, one value per non-blank line, so a file of one object line is
// one prompt; entries numbered from 1 among the non-blank lines.
PromptItems parse_json_lines_prompts(const std::filesystem::path& path);
// The same from the file's bytes.
PromptItems parse_json_lines_text(std::string_view bytes, std::string_view source);

// The JSON values of the non-blank lines of `raw_text`, in order. The first line that is not
// one JSON value fails with "Invalid JSON on line {line}: {reason}" (physical line number).
// Inside objects, an integer too large for 64 bits is kept as a string of its digits so that
// its text form stays exact; nesting deeper than JSON_MAX_DEPTH levels is rejected.
std::vector<Json> parse_json_lines(std::string_view raw_text);

// One item from a JSON array entry or JSON Lines value, or nullptr when the entry gives
// nothing (null, empty object, blank string, object without a non-blank prompt). Numbers,
// booleans and arrays fail with "Each JSON item must be either a string or an object."
PromptItemPtr parse_json_entry(const Json& entry, std::string_view source, int row_number);

// The trimmed text form of a value: null gives "", a string itself, an integer its digits, a
// float its shortest round-trip form ("8.0", "8.5", "1e+16"), booleans "True"/"False", arrays
// and objects their compact JSON. The text overloads stand for a CSV field that is present; a
// missing field is passed as Json(nullptr) or simply taken as "".
std::string clean_optional_value(const Json& value);
std::string clean_optional_value(std::string_view value);
std::string clean_optional_value(const std::string& value);
std::string clean_optional_value(const char* value);

// Trimmed and lower-cased.
std::string normalize_choice_value(std::string_view value);
// "auto"/"opaque"/"transparent" kept; "1"/"yes"/"true" -> "transparent"; "0"/"no"/"false" ->
// "opaque"; anything else "" (after trimming and lower-casing).
std::string normalize_background_value(std::string_view value);
// Only the decimal digits of the trimmed, lower-cased value, in order ("12s" -> "12").
std::string normalize_seconds_value(std::string_view value);

}  // namespace tk
