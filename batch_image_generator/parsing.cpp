#include "batch_image_generator/parsing.h"

#include <cerrno>
#include <fstream>
#include <optional>
#include <system_error>

#include "batch_image_generator/generator/errors.h"
#include "batch_image_generator/support/csv_reader.h"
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

// Replaces every byte that is not part of well-formed UTF-8 by U+FFFD.
std::string repair_utf8(std::string_view text) {
    if (is_valid_utf8(text)) {
        return std::string(text);
    }
    std::string out;
    for (const char32_t c : to_code_points(text)) {
        append_utf8(out, c);
    }
    return out;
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

// ---- JSON reading --------------------------------------------------------------------------

bool is_integer_literal(std::string_view raw) {
    std::size_t i = raw.starts_with('-') ? 1 : 0;
    if (i == raw.size()) {
        return false;
    }
    for (; i < raw.size(); ++i) {
        if (raw[i] < '0' || raw[i] > '9') {
            return false;
        }
    }
    return true;
}

// Builds a Json document from the reader's events. Unlike the stock builder it keeps integers
// beyond 64 bits that stand as object member values as their digits, and stops at a fixed
// nesting depth so that later recursive walks (copy, dump) cannot exhaust the stack.
class JsonBuilder {
  public:
    explicit JsonBuilder(Json& root) : root_(root) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool value) { return put(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
    bool number_float(Json::number_float_t value, const Json::string_t& raw) {
        if (!stack_.empty() && stack_.back()->is_object() && is_integer_literal(raw)) {
            return put(Json(raw));
        }
        return put(Json(value));
    }
    bool string(Json::string_t& value) { return put(Json(std::move(value))); }
    bool binary(Json::binary_t& /*value*/) { return false; }

    bool start_object(std::size_t /*elements*/) {
        Json object(Json::value_t::object);
        object.get_ref<Json::object_t&>().reserve(8);  // a prompt row has a handful of members
        return open(std::move(object));
    }
    bool key(Json::string_t& key) {
        member_ = &(*stack_.back())[key];
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t /*elements*/) { return open(Json::array()); }
    bool end_array() {
        stack_.pop_back();
        return true;
    }

    bool parse_error(std::size_t position, const std::string& last_token,
                     const nlohmann::detail::exception& error) {
        position_ = position;
        last_token_ = last_token;
        message_ = error.what();
        return false;
    }

    std::size_t position() const { return position_; }
    const std::string& last_token() const { return last_token_; }
    const std::string& message() const { return message_; }

  private:
    Json* put(Json&& value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& top = *stack_.back();
        if (top.is_array()) {
            auto& elements = top.get_ref<Json::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        *member_ = std::move(value);
        return member_;
    }
    bool open(Json&& container) {
        if (stack_.size() >= static_cast<std::size_t>(JSON_MAX_DEPTH)) {
            message_ = "nesting is deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels";
            return false;
        }
        stack_.push_back(put(std::move(container)));
        return true;
    }

    Json& root_;
    std::vector<Json*> stack_;
    Json* member_ = nullptr;
    std::size_t position_ = 0;
    std::string last_token_;
    std::string message_;
};

// The reader's token as shown in a message: completed to whole UTF-8 characters from the text
// it was read from, and cut to a readable length.
std::string printable_token(std::string token, std::string_view text, std::size_t position) {
    // A multi-byte character read only in part: take its remaining bytes from the text.
    std::size_t lead = token.size();
    while (lead > 0 && (static_cast<unsigned char>(token[lead - 1]) & 0xC0) == 0x80) {
        --lead;
    }
    if (lead > 0 && static_cast<unsigned char>(token[lead - 1]) >= 0xC0) {
        std::size_t next = position;
        while (next < text.size() && next < position + 3 && !is_valid_utf8(token) &&
               (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) {
            token.push_back(text[next++]);
        }
    }
    constexpr std::size_t MAX_CODE_POINTS = 40;
    const std::u32string code_points = to_code_points(token);
    std::string out;
    for (std::size_t i = 0; i < code_points.size() && i < MAX_CODE_POINTS; ++i) {
        append_utf8(out, code_points[i]);
    }
    if (code_points.size() > MAX_CODE_POINTS) {
        out += "...";
    }
    return out;
}

// The reader's fault description without its kind tag and position.
std::string short_reason(const JsonBuilder& builder, std::string_view text) {
    std::string reason = builder.message();
    const std::size_t tag = reason.find("parse error");
    if (tag != std::string::npos) {
        const std::size_t colon = reason.find(": ", tag);
        if (colon != std::string::npos) {
            reason.erase(0, colon + 2);
        }
    }
    const std::string& token = builder.last_token();
    const std::string quoted = "last read: '" + token + "'";
    if (const std::size_t at = reason.find(quoted); !token.empty() && at != std::string::npos) {
        reason.replace(at, quoted.size(),
                       "last read: '" + printable_token(token, text, builder.position()) + "'");
    }
    return repair_utf8(reason);
}

// Parses `text` as exactly one JSON value. On failure returns false and, when asked, the short
// reason.
bool parse_json_value(std::string_view text, Json& out, std::string* reason) {
    if (text.starts_with(BYTE_ORDER_MARK)) {
        // The stock reader skips a leading byte-order mark; JSON text must not start with one.
        if (reason != nullptr) {
            *reason = "unexpected byte-order mark (U+FEFF) at the start";
        }
        return false;
    }
    JsonBuilder builder(out);
    if (Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true,
                        false)) {
        return true;
    }
    if (reason != nullptr) {
        *reason = short_reason(builder, text);
    }
    return false;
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
        if (!parse_json_value(line, value, &reason)) {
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
    if (parse_json_value(bytes, document, nullptr)) {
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
