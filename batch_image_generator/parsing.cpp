#include "batch_image_generator/parsing.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "batch_image_generator/support/csv_reader.h"
#include "batch_image_generator/support/errors.h"
#include "batch_image_generator/support/files.h"
#include "batch_image_generator/support/json_reader.h"
#include "batch_image_generator/support/json_text.h"
#include "batch_image_generator/support/text.h"

namespace tk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

constexpr const char* WRONG_ENTRY_KIND = "Each JSON item must be either a string or an object.";
constexpr const char* NOT_AN_ARRAY =
    "JSON prompt files must contain an array or newline-delimited JSON objects.";

// Positions in SUPPORTED_COLUMNS.
enum Column { PROMPT, ASSET_ID, CATEGORY, FILENAME_PREFIX, BACKGROUND, SIZE, QUALITY, SECONDS };
constexpr std::size_t COLUMN_COUNT = SUPPORTED_COLUMNS.size();
// The cleaned text of each supported column of one row ("" when the row does not give it).
using RowValues = std::array<std::string, COLUMN_COUNT>;

// Index of the trimmed, lower-cased `name` in SUPPORTED_COLUMNS, or -1.
int column_index(std::string_view name) {
    const std::string normalised = trim_lower(name);
    for (std::size_t i = 0; i < COLUMN_COUNT; ++i) {
        if (SUPPORTED_COLUMNS[i] == normalised) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// A column or key that sets a workflow input: "node:KSampler.steps" gives "KSampler.steps"
// (the prefix in any case, the rest trimmed and as written); nullopt for any other name.
std::optional<std::string> workflow_input_column(std::string_view name) {
    const std::string trimmed = trim(name);
    constexpr std::string_view prefix = "node:";
    if (trimmed.size() <= prefix.size() || to_lower(trimmed.substr(0, prefix.size())) != prefix) {
        return std::nullopt;
    }
    return trim(std::string_view(trimmed).substr(prefix.size()));
}

// The workflow inputs of one row, in column order ("<node>.<input>", value).
using RowInputs = std::vector<std::pair<std::string, std::string>>;

// The workflow-input columns of a CSV header: one entry per key, in the order the keys first
// appear, with every column of that key from left to right. A row reads a key from its
// right-most column that the row has, so a later column replaces an earlier one in place.
struct InputColumn {
    std::string key;
    std::vector<std::size_t> columns;
};

std::vector<InputColumn> input_columns_of(const std::vector<std::string>& header) {
    std::vector<InputColumn> inputs;
    // Found by key rather than by a walk along `inputs`: a header may have 100,000 columns.
    std::unordered_map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (auto key = workflow_input_column(header[i])) {
            const auto [at, added] = position.try_emplace(*key, inputs.size());
            if (added) {
                inputs.push_back({std::move(*key), {}});
            }
            inputs[at->second].columns.push_back(i);
        }
    }
    return inputs;
}

void require_utf8(std::string_view bytes) {
    if (std::string fault = describe_utf8_error(bytes); !fault.empty()) {
        throw InvalidContentError(fault);
    }
}

// The longest prompt a line of text may give, as long as the longest CSV field.
constexpr std::size_t MAX_PROMPT_BYTES = CsvReader::DEFAULT_FIELD_SIZE_LIMIT;

PromptItemPtr prompt_only_item(std::string_view prompt, std::string_view source, int row_number) {
    return std::make_shared<const PromptItem>(PromptItem{
        .prompt = std::string(prompt), .source = std::string(source), .row_number = row_number});
}

// The item of a row of cleaned values, or nullptr when its prompt is empty.
PromptItemPtr row_item(RowValues& values, std::string_view source, int row_number,
                       RowInputs inputs = {}) {
    if (values[PROMPT].empty()) {
        return nullptr;
    }
    return std::make_shared<const PromptItem>(
        PromptItem{.prompt = std::move(values[PROMPT]),
                   .asset_id = std::move(values[ASSET_ID]),
                   .category = std::move(values[CATEGORY]),
                   .filename_prefix = std::move(values[FILENAME_PREFIX]),
                   .background = normalize_background_value(values[BACKGROUND]),
                   .size = std::move(values[SIZE]),
                   .quality = normalize_choice_value(values[QUALITY]),
                   .seconds = normalize_seconds_value(values[SECONDS]),
                   .source = std::string(source),
                   .row_number = row_number,
                   .workflow_inputs = std::move(inputs)});
}

// ---- Files ---------------------------------------------------------------------------------

// A file that could not be read: a filesystem_error (its code and path are kept) whose what()
// is a plain sentence naming the file, without the library's "filesystem error:" wording.
class PromptFileError : public fs::filesystem_error {
  public:
    PromptFileError(const std::string& message, const fs::path& path, std::error_code code)
        : fs::filesystem_error(message, path, code), message_(message) {}
    const char* what() const noexcept override { return message_.what(); }

  private:
    std::runtime_error message_;  // copied without allocating, as exceptions should be
};

// A path as UTF-8 text.
std::string path_text(const fs::path& path) {
    return repair_utf8(path_to_utf8(path));
}

// The file's name (last path component) as UTF-8 text.
std::string file_name_of(const fs::path& path) {
    return path_text(path.filename());
}

[[noreturn]] void throw_read_error(const fs::path& path, int error_number) {
    const int code = error_number != 0 ? error_number : static_cast<int>(std::errc::io_error);
    const std::error_code error(code, std::generic_category());
    std::string message = path_text(path);
    if (code == EISDIR) {
        message += " is a folder, not a prompt file.";
    } else if (code == ENOENT) {
        message += " does not exist.";
    } else {
        message += " could not be read: " + error.message() + ".";
    }
    throw PromptFileError(message, path, error);
}

std::string read_file_bytes(const fs::path& path) {
    std::error_code error;
    std::optional<std::string> data = read_whole_file(path, error);
    if (!data) {
        throw_read_error(path, error.value());
    }
    return std::move(*data);
}

// The bytes of a prompt file that is not UTF-16 (which would otherwise read as text full of NUL
// characters, or fail on its byte-order mark with a decoder's complaint).
std::string read_prompt_file_bytes(const fs::path& path) {
    std::string bytes = read_file_bytes(path);
    if (looks_like_utf16(bytes)) {
        throw InvalidContentError(file_name_of(path) +
                                  " is UTF-16 text. Save it as UTF-8 and load it again.");
    }
    // Named here, where the file's path is known; the readers of the text check it again.
    if (const std::size_t fault = first_invalid_utf8(bytes); fault != std::string_view::npos) {
        throw InvalidContentError("Line " + std::to_string(line_number_at(bytes, fault)) + " of " +
                                  path_text(path) + " is not UTF-8 text (" +
                                  describe_utf8_error(bytes) +
                                  "). Save the file as UTF-8 and load it again.");
    }
    return bytes;
}

// From the last dot on; none when the only dot is the first character or the name ends in one.
std::string_view extension_of(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
        return {};
    }
    return name.substr(dot);
}

// The row of a JSON object entry: the text of every member whose trimmed, lower-cased key is a
// supported name; when two keys become equal, the member that comes later wins.
// `inputs` takes the members that set workflow inputs.
RowValues object_row(const Json& entry, RowInputs& inputs) {
    RowValues values;
    // Where each key is in `inputs`; two members may name the same key ("node:a.b", "NODE:a.b").
    std::unordered_map<std::string, std::size_t> position;
    for (const auto& [key, value] : entry.items()) {
        if (const int column = column_index(key); column >= 0) {
            values[static_cast<std::size_t>(column)] = clean_optional_value(value);
        } else if (auto input = workflow_input_column(key)) {
            const auto [at, added] = position.try_emplace(*input, inputs.size());
            if (added) {
                inputs.emplace_back(std::move(*input), clean_optional_value(value));
            } else {
                inputs[at->second].second = clean_optional_value(value);
            }
        }
    }
    return values;
}

// A file with nothing but white space in it (or only a byte-order mark, for CSV) is named as
// empty, rather than with the message for a list whose lines are all skipped.
void require_not_empty(std::string_view text, std::string_view source) {
    if (trim_view(text).empty()) {
        throw InvalidContentError("The prompt file " + std::string(source) + " is empty.");
    }
}

[[noreturn]] void throw_no_prompts_in(std::string_view source) {
    throw InvalidContentError("No prompts were found in " + std::string(source) + ".");
}

// The header names of a CSV file that has no prompt column, for its message: trimmed, quoted,
// empty ones left out; a very wide header is cut short.
std::string found_columns(const std::vector<std::string>& header) {
    constexpr std::size_t SHOWN = 20;
    std::string list;
    std::size_t named = 0;
    for (const auto& field : header) {
        const std::string_view name = trim_view(field);
        if (name.empty()) {
            continue;
        }
        if (named < SHOWN) {
            list += (named > 0 ? ", '" : "'") + std::string(name) + "'";
        }
        ++named;
    }
    if (named == 0) {
        return "its header row names no column";
    }
    if (named > SHOWN) {
        list += " and " + std::to_string(named - SHOWN) + " more";
    }
    return "its columns are: " + list;
}

// Items of JSON values numbered from 1; values that give nothing keep their numbers.
PromptItems json_entry_items(const std::vector<Json>& entries, std::string_view source) {
    PromptItems items;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (PromptItemPtr item = parse_json_entry(entries[i], source, static_cast<int>(i + 1))) {
            items.push_back(std::move(item));
        }
    }
    return items;
}

// The items of plain text lines, none when every line is blank or a comment.
PromptItems text_items(std::string_view text, std::string_view source) {
    require_utf8(text);
    PromptItems items;
    LineReader lines(text);
    std::string_view line;
    for (int number = 1; lines.next(line); ++number) {
        line = trim_view(line);
        if (!line.empty() && line.front() != '#') {
            if (line.size() > MAX_PROMPT_BYTES) {
                throw InvalidContentError("Line " + std::to_string(number) + " of " +
                                          std::string(source) +
                                          " has a prompt longer than the limit of " +
                                          std::to_string(MAX_PROMPT_BYTES) + " bytes.");
            }
            items.push_back(prompt_only_item(line, source, number));
        }
    }
    return items;
}

[[noreturn]] void throw_invalid_json_line(std::size_t line_number, const std::string& reason) {
    throw InvalidContentError("Invalid JSON on line " + std::to_string(line_number) + ": " +
                              reason);
}

}  // namespace

// ---- Values --------------------------------------------------------------------------------

std::string clean_optional_value(const Json& value) {
    if (value.is_string()) {
        return trim(value.get_ref<const std::string&>());
    }
    return trim(json_value_text(value));
}

std::string clean_optional_value(std::string_view value) {
    return trim(value);
}

std::string clean_optional_value(const std::string& value) {
    return trim(value);
}

std::string clean_optional_value(const char* value) {
    return value == nullptr ? std::string() : trim(value);
}

std::string normalize_choice_value(std::string_view value) {
    return trim_lower(value);
}

std::string normalize_background_value(std::string_view value) {
    const std::string word = trim_lower(value);
    if (word == "auto" || word == "opaque" || word == "transparent") {
        return word;
    }
    if (word == "1" || word == "yes" || word == "true") {
        return "transparent";
    }
    if (word == "0" || word == "no" || word == "false") {
        return "opaque";
    }
    return "";
}

std::string normalize_seconds_value(std::string_view value) {
    // The digits of the trimmed, lower-cased value are the digits of the value itself: white
    // space holds no digit, no decimal digit has a lower-case mapping and no lower-case mapping
    // yields one (true of every Unicode code point).
    return keep_decimal_digits(value);
}

bool looks_like_utf16(std::string_view bytes) {
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
        return true;
    }
    // Without a mark: in text of mostly Latin letters every character has a NUL byte on the same
    // side. A look at the start is enough.
    const std::size_t pairs = std::min<std::size_t>(bytes.size(), 4096) / 2;
    std::size_t even = 0;
    std::size_t odd = 0;
    for (std::size_t i = 0; i < pairs; ++i) {
        even += bytes[2 * i] == '\0' ? 1 : 0;
        odd += bytes[2 * i + 1] == '\0' ? 1 : 0;
    }
    const auto mostly = [pairs](std::size_t count) { return 4 * count >= 3 * pairs; };
    return pairs > 0 && ((even == 0 && mostly(odd)) || (odd == 0 && mostly(even)));
}

// ---- Plain text ----------------------------------------------------------------------------

PromptItems parse_text_prompts(std::string_view text, std::string_view source) {
    PromptItems items = text_items(text, source);
    if (items.empty()) {
        throw InvalidContentError("No prompts were found in the pasted text.");
    }
    return items;
}

// ---- Files ---------------------------------------------------------------------------------

PromptItems parse_prompt_file(const std::filesystem::path& file_path) {
    const std::string name = file_name_of(file_path);
    const std::string_view extension = extension_of(name);
    const std::string kind = to_lower(extension);
    if (kind == ".txt") {
        const std::string bytes = read_prompt_file_bytes(file_path);
        PromptItems items = text_items(bytes, name);
        if (items.empty()) {
            require_not_empty(bytes, name);
            throw_no_prompts_in(name);
        }
        return items;
    }
    if (kind == ".csv") {
        return parse_csv_prompts(file_path);
    }
    if (kind == ".json") {
        return parse_json_prompts(file_path);
    }
    if (kind == ".jsonl") {
        return parse_json_lines_prompts(file_path);
    }
    throw InvalidContentError("Unsupported file type: " + std::string(extension));
}

// ---- CSV -----------------------------------------------------------------------------------

PromptItems parse_csv_prompts(const std::filesystem::path& path) {
    return parse_csv_text(read_prompt_file_bytes(path), file_name_of(path));
}

PromptItems parse_csv_text(std::string_view bytes, std::string_view source) {
    require_utf8(bytes);
    if (bytes.starts_with(BYTE_ORDER_MARK)) {
        bytes.remove_prefix(BYTE_ORDER_MARK.size());
    }
    require_not_empty(bytes, source);
    CsvReader reader(bytes);
    std::vector<std::string> fields;
    if (!reader.next(fields) || fields.empty()) {
        throw InvalidContentError("CSV file " + std::string(source) +
                                  " is missing a header row: its first line is empty.");
    }
    // For each supported name, the right-most column whose header normalises to it.
    std::array<std::optional<std::size_t>, COLUMN_COUNT> columns;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (const int column = column_index(fields[i]); column >= 0) {
            columns[static_cast<std::size_t>(column)] = i;
        }
    }
    const std::vector<InputColumn> input_columns = input_columns_of(fields);
    if (!columns[PROMPT]) {
        throw InvalidContentError("CSV file " + std::string(source) +
                                  " must include a 'prompt' column; " + found_columns(fields) +
                                  ".");
    }

    PromptItems items;
    while (reader.next(fields)) {
        if (fields.empty()) {
            continue;  // an empty line: no record, no row number
        }
        // A field missing from a short record is absent: the empty text.
        RowValues values;
        for (std::size_t column = 0; column < COLUMN_COUNT; ++column) {
            const std::optional<std::size_t>& index = columns[column];
            if (index && *index < fields.size()) {
                values[column] = clean_optional_value(fields[*index]);
            }
        }
        RowInputs inputs;
        for (const InputColumn& input : input_columns) {
            // The right-most column of the key that this row has.
            const auto column = std::find_if(input.columns.rbegin(), input.columns.rend(),
                                             [&](std::size_t i) { return i < fields.size(); });
            if (column != input.columns.rend()) {
                inputs.emplace_back(input.key, clean_optional_value(fields[*column]));
            }
        }
        const int row_number = static_cast<int>(reader.record_number());
        if (PromptItemPtr item = row_item(values, source, row_number, std::move(inputs))) {
            items.push_back(std::move(item));
        }
    }
    if (items.empty()) {
        throw_no_prompts_in(source);
    }
    return items;
}

// ---- JSON ----------------------------------------------------------------------------------

PromptItems parse_json_prompts(const std::filesystem::path& path) {
    return parse_json_text(read_prompt_file_bytes(path), file_name_of(path));
}

PromptItems parse_json_text(std::string_view bytes, std::string_view source) {
    require_utf8(bytes);
    require_not_empty(bytes, source);
    std::vector<Json> entries;
    Json document;
    if (read_json_value(bytes, document)) {
        if (!document.is_array()) {
            throw InvalidContentError(NOT_AN_ARRAY);
        }
        entries = std::move(document.get_ref<Json::array_t&>());
    } else {
        entries = parse_json_lines(bytes);
    }
    PromptItems items = json_entry_items(entries, source);
    if (items.empty()) {
        throw_no_prompts_in(source);
    }
    return items;
}

PromptItems parse_json_lines_prompts(const std::filesystem::path& path) {
    return parse_json_lines_text(read_prompt_file_bytes(path), file_name_of(path));
}

PromptItems parse_json_lines_text(std::string_view bytes, std::string_view source) {
    require_utf8(bytes);
    require_not_empty(bytes, source);
    PromptItems items = json_entry_items(parse_json_lines(bytes), source);
    if (items.empty()) {
        throw_no_prompts_in(source);
    }
    return items;
}

std::vector<Json> parse_json_lines(std::string_view raw_text) {
    std::vector<Json> values;
    LineReader lines(raw_text);
    std::string_view line;
    std::string reason;
    for (std::size_t number = 1; lines.next(line); ++number) {
        line = trim_view(line);
        if (line.empty()) {
            continue;
        }
        Json value;
        if (!read_json_value(line, value, &reason)) {
            throw_invalid_json_line(number, reason);
        }
        values.push_back(std::move(value));
    }
    return values;
}

PromptItemPtr parse_json_entry(const Json& entry, std::string_view source, int row_number) {
    if (entry.is_null()) {
        return nullptr;
    }
    if (entry.is_string()) {
        const std::string_view prompt = trim_view(entry.get_ref<const std::string&>());
        return prompt.empty() ? nullptr : prompt_only_item(prompt, source, row_number);
    }
    if (!entry.is_object()) {
        throw InvalidContentError(WRONG_ENTRY_KIND);
    }
    RowInputs inputs;
    RowValues values = object_row(entry, inputs);
    return row_item(values, source, row_number, std::move(inputs));
}

}  // namespace tk
