#include "batch_image_generator/parsing.h"

#include <cerrno>
#include <fstream>
#include <optional>
#include <system_error>

#include "batch_image_generator/generator/errors.h"
#include "batch_image_generator/support/csv_reader.h"
#include "batch_image_generator/support/json_reader.h"
#include "batch_image_generator/support/json_text.h"
#include "batch_image_generator/support/text.h"

namespace tk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Positions in SUPPORTED_COLUMNS.
enum Column { PROMPT, ASSET_ID, CATEGORY, FILENAME_PREFIX, BACKGROUND, SIZE, QUALITY, SECONDS };
constexpr std::size_t COLUMN_COUNT = SUPPORTED_COLUMNS.size();
using RowValues = std::array<std::string, COLUMN_COUNT>;

// Index of `name` in SUPPORTED_COLUMNS, or -1.
int exact_column_index(std::string_view name) {
    for (std::size_t i = 0; i < COLUMN_COUNT; ++i) {
        if (SUPPORTED_COLUMNS[i] == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Index of the trimmed, lower-cased `name` in SUPPORTED_COLUMNS, or -1.
int column_index(std::string_view name) {
    const int exact = exact_column_index(name);
    return exact >= 0 ? exact : exact_column_index(trim_lower(name));
}

void require_utf8(std::string_view bytes) {
    if (std::string fault = describe_utf8_error(bytes); !fault.empty()) {
        throw InvalidContentError(fault);
    }
}

PromptItemPtr make_item(RowValues& values, std::string_view source, int row_number) {
    auto item = std::make_shared<PromptItem>();
    item->prompt = std::move(values[PROMPT]);
    item->asset_id = std::move(values[ASSET_ID]);
    item->category = std::move(values[CATEGORY]);
    item->filename_prefix = std::move(values[FILENAME_PREFIX]);
    item->background = normalize_background_value(values[BACKGROUND]);
    item->size = std::move(values[SIZE]);
    item->quality = normalize_choice_value(values[QUALITY]);
    item->seconds = normalize_seconds_value(values[SECONDS]);
    item->source = std::string(source);
    item->row_number = row_number;
    return item;
}

PromptItemPtr make_prompt_only_item(std::string prompt, std::string_view source, int row_number) {
    auto item = std::make_shared<PromptItem>();
    item->prompt = std::move(prompt);
    item->source = std::string(source);
    item->row_number = row_number;
    return item;
}

// ---- Files ---------------------------------------------------------------------------------

[[noreturn]] void throw_read_error(const char* what, const fs::path& path, int error_number) {
    const int code = error_number != 0 ? error_number : static_cast<int>(std::errc::io_error);
    throw fs::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

std::string read_file_bytes(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        throw_read_error("Could not read prompt file", path, EISDIR);
    }
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw_read_error("Could not open prompt file", path, errno);
    }
    std::string data;
    const std::uintmax_t expected = fs::file_size(path, ec);
    if (!ec && expected > 0 && expected < data.max_size()) {
        data.resize(static_cast<std::size_t>(expected));
        in.read(data.data(), static_cast<std::streamsize>(expected));
        data.resize(static_cast<std::size_t>(in.gcount()));
    }
    // Whatever the size said, read on to the real end (the file may have grown, or be a pipe).
    char buffer[1 << 16];
    while (in) {
        in.read(buffer, sizeof buffer);
        data.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) {
        throw_read_error("Could not read prompt file", path, errno);
    }
    return data;
}

// The file's name (last path component) as UTF-8 text.
std::string file_name_of(const fs::path& path) {
    const std::u8string name = path.filename().u8string();
    return repair_utf8(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
}

// From the last dot on; none when the only dot is the first character or the name ends in one.
std::string_view extension_of(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
        return {};
    }
    return name.substr(dot);
}

// Parses every non-blank line of `text` as one JSON value and hands it to `take` with its
// number among the non-blank lines; the first line that is not JSON fails.
template <typename Take>
void for_each_json_line(std::string_view text, Take&& take) {
    const std::vector<std::string_view> lines = split_line_views(text);
    std::string reason;
    std::size_t count = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = trim_view(lines[i]);
        if (line.empty()) {
            continue;
        }
        Json value;
        if (!read_json_value(line, value, &reason)) {
            throw InvalidContentError("Invalid JSON on line " + std::to_string(i + 1) + ": " +
                                      reason);
        }
        take(std::move(value), ++count);
    }
}

bool is_entry_kind(const Json& entry) {
    return entry.is_null() || entry.is_string() || entry.is_object();
}

constexpr const char* WRONG_ENTRY_KIND = "Each JSON item must be either a string or an object.";

}  // namespace

// ---- Values --------------------------------------------------------------------------------

std::string clean_optional_value(const Json& value) {
    if (value.is_string()) {
        return std::string(trim_view(value.get_ref<const std::string&>()));
    }
    return trim(json_value_text(value));
}

std::string clean_optional_value(std::string_view value) {
    return std::string(trim_view(value));
}

std::string clean_optional_value(const std::string& value) {
    return std::string(trim_view(value));
}

std::string clean_optional_value(const char* value) {
    return value == nullptr ? std::string() : std::string(trim_view(value));
}

std::string normalize_choice_value(std::string_view value) {
    return trim_lower(value);
}

std::string normalize_background_value(std::string_view value) {
    const std::string choice = trim_lower(value);
    if (choice == "auto" || choice == "opaque" || choice == "transparent") {
        return choice;
    }
    if (choice == "1" || choice == "yes" || choice == "true") {
        return "transparent";
    }
    if (choice == "0" || choice == "no" || choice == "false") {
        return "opaque";
    }
    return {};
}

std::string normalize_seconds_value(std::string_view value) {
    return keep_decimal_digits(trim_lower(value));
}

// ---- Plain text ----------------------------------------------------------------------------

PromptItems parse_text_prompts(std::string_view text, std::string_view source) {
    require_utf8(text);
    PromptItems items;
    const std::vector<std::string_view> lines = split_line_views(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = trim_view(lines[i]);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        items.push_back(make_prompt_only_item(std::string(line), source, static_cast<int>(i + 1)));
    }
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
        return parse_text_prompts(read_file_bytes(file_path), name);
    }
    if (kind == ".csv") {
        return parse_csv_prompts(file_path);
    }
    if (kind == ".json") {
        return parse_json_prompts(file_path);
    }
    throw InvalidContentError("Unsupported file type: " + std::string(extension));
}

// ---- CSV -----------------------------------------------------------------------------------

PromptItems parse_csv_prompts(const std::filesystem::path& path) {
    return parse_csv_text(read_file_bytes(path), file_name_of(path));
}

PromptItems parse_csv_text(std::string_view bytes, std::string_view source) {
    require_utf8(bytes);
    if (bytes.starts_with(BYTE_ORDER_MARK)) {
        bytes.remove_prefix(BYTE_ORDER_MARK.size());
    }
    CsvReader reader(bytes);
    std::vector<std::string> fields;
    if (!reader.next(fields) || fields.empty()) {
        throw InvalidContentError("CSV file is missing a header row.");
    }
    // For each supported name, the right-most column whose header normalises to it.
    std::array<std::optional<std::size_t>, COLUMN_COUNT> columns;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (const int column = column_index(fields[i]); column >= 0) {
            columns[static_cast<std::size_t>(column)] = i;
        }
    }
    if (!columns[PROMPT]) {
        throw InvalidContentError("CSV file must include a 'prompt' column.");
    }

    PromptItems items;
    RowValues values;
    const auto field_value = [&](std::size_t column) {
        const std::optional<std::size_t>& index = columns[column];
        return index && *index < fields.size() ? clean_optional_value(fields[*index])
                                               : std::string();
    };
    while (reader.next(fields)) {
        if (fields.empty()) {
            continue;  // an empty line: no record, no row number
        }
        values[PROMPT] = field_value(PROMPT);
        if (values[PROMPT].empty()) {
            continue;
        }
        for (std::size_t column = PROMPT + 1; column < COLUMN_COUNT; ++column) {
            values[column] = field_value(column);
        }
        items.push_back(make_item(values, source, static_cast<int>(reader.record_number())));
    }
    if (items.empty()) {
        throw InvalidContentError("No prompts were found in the CSV file.");
    }
    return items;
}

// ---- JSON ----------------------------------------------------------------------------------

PromptItems parse_json_prompts(const std::filesystem::path& path) {
    return parse_json_text(read_file_bytes(path), file_name_of(path));
}

PromptItems parse_json_text(std::string_view bytes, std::string_view source) {
    require_utf8(bytes);
    PromptItems items;
    Json document;
    if (read_json_value(bytes, document)) {
        if (!document.is_array()) {
            throw InvalidContentError(
                "JSON prompt files must contain an array or newline-delimited JSON objects.");
        }
        const auto& entries = document.get_ref<const Json::array_t&>();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (PromptItemPtr item =
                    parse_json_entry(entries[i], source, static_cast<int>(i + 1))) {
                items.push_back(std::move(item));
            }
        }
    } else {
        // JSON Lines, one entry at a time. A line that is not JSON is reported before an entry
        // of the wrong kind on an earlier line, as when all lines are read before any entry.
        bool wrong_kind = false;
        for_each_json_line(bytes, [&](Json&& entry, std::size_t number) {
            if (wrong_kind || !is_entry_kind(entry)) {
                wrong_kind = true;
                return;
            }
            if (PromptItemPtr item = parse_json_entry(entry, source, static_cast<int>(number))) {
                items.push_back(std::move(item));
            }
        });
        if (wrong_kind) {
            throw InvalidContentError(WRONG_ENTRY_KIND);
        }
    }
    if (items.empty()) {
        throw InvalidContentError("No prompts were found in the JSON file.");
    }
    return items;
}

std::vector<Json> parse_json_lines(std::string_view raw_text) {
    std::vector<Json> values;
    for_each_json_line(raw_text, [&](Json&& value, std::size_t /*number*/) {
        values.push_back(std::move(value));
    });
    return values;
}

PromptItemPtr parse_json_entry(const Json& entry, std::string_view source, int row_number) {
    if (entry.is_null()) {
        return nullptr;
    }
    if (entry.is_string()) {
        const std::string_view prompt = trim_view(entry.get_ref<const std::string&>());
        if (prompt.empty()) {
            return nullptr;
        }
        return make_prompt_only_item(std::string(prompt), source, row_number);
    }
    if (!entry.is_object()) {
        throw InvalidContentError(WRONG_ENTRY_KIND);
    }
    RowValues values;
    for (const auto& [key, value] : entry.items()) {
        // A later member whose key normalises to the same name replaces an earlier one.
        if (const int column = column_index(key); column >= 0) {
            values[static_cast<std::size_t>(column)] = clean_optional_value(value);
        }
    }
    if (values[PROMPT].empty()) {
        return nullptr;
    }
    return make_item(values, source, row_number);
}

}  // namespace tk
