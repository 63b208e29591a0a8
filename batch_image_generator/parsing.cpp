#include "batch_image_generator/parsing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>

#include "batch_image_generator/generator/errors.h"
#include "batch_image_generator/support/csv_reader.h"
#include "batch_image_generator/support/flat_json_reader.h"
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

// The untrimmed text of each supported column in one row ("" when the row does not give it).
using RawRow = std::array<std::string_view, COLUMN_COUNT>;

RawRow raw_row_of(const RowValues& values) {
    RawRow raw;
    std::copy(values.begin(), values.end(), raw.begin());
    return raw;
}

// An upper bound of the number of rows of most texts (each row ends at a line feed); only a
// hint for reserving.
std::size_t expected_rows(std::string_view text) {
    std::size_t count = 1;
    // Counted in blocks of at most 255 bytes with a one-byte sum, which compilers vectorise.
    for (std::size_t start = 0; start < text.size(); start += 255) {
        const std::size_t end = std::min(text.size(), start + 255);
        unsigned char in_block = 0;
        for (std::size_t i = start; i < end; ++i) {
            in_block = static_cast<unsigned char>(in_block + (text[i] == '\n'));
        }
        count += in_block;
    }
    return count;
}

// Text kept for the items of one parse beyond the parsed bytes (decoded escapes, normalised
// values, the source name), in chunks that never move once written.
class TextArena {
  public:
    std::string_view keep(std::string_view text) {
        if (text.empty()) {
            return {};
        }
        if (text.size() > CHUNK_SIZE / 8) {
            chunks_.push_back(std::make_unique<char[]>(text.size()));
            std::memcpy(chunks_.back().get(), text.data(), text.size());
            return {chunks_.back().get(), text.size()};
        }
        if (free_.size() < text.size()) {
            chunks_.push_back(std::make_unique<char[]>(CHUNK_SIZE));
            free_ = {chunks_.back().get(), CHUNK_SIZE};
        }
        std::memcpy(free_.data(), text.data(), text.size());
        const std::string_view kept(free_.data(), text.size());
        free_ = free_.subspan(text.size());
        return kept;
    }

  private:
    static constexpr std::size_t CHUNK_SIZE = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> chunks_;
    std::span<char> free_;
};

// The items of one parse with all their text, in one block that every PromptItemPtr shares:
// a list of many items costs one allocation for all its records, most text fields are views
// into the parsed bytes themselves, and an item kept alone keeps the block.
struct ParsedItems {
    std::string bytes;
    TextArena kept;
    std::vector<PromptItem> items;
};

// normalize_background_value's answer, as one of its constant results. `lowered` is a buffer
// for the lower-cased value, reused between calls.
std::string_view background_choice(std::string_view value, std::string& lowered) {
    static constexpr std::array<std::string_view, 3> KEPT = {"auto", "opaque", "transparent"};
    to_lower_into(lowered, trim_view(value));
    const std::string_view word = lowered;
    for (const std::string_view kept : KEPT) {
        if (word == kept) {
            return kept;
        }
    }
    if (word == "1" || word == "yes" || word == "true") {
        return KEPT[2];
    }
    if (word == "0" || word == "no" || word == "false") {
        return KEPT[1];
    }
    return {};
}

// Builds the items of one parse into a ParsedItems block.
class ItemBlock {
  public:
    // `bytes` is the text being parsed; fields read from it are kept as views into it.
    ItemBlock(std::string bytes, std::string_view source)
        : block_(std::make_shared<ParsedItems>()) {
        block_->bytes = std::move(bytes);
        source_ = block_->kept.keep(source);
        block_->items.reserve(expected_rows(block_->bytes));
    }

    // The text being parsed, as held by the block.
    std::string_view bytes() const { return block_->bytes; }

    // An item from a plain prompt, which must be trimmed and not empty.
    void add_prompt(std::string_view prompt, int row_number) {
        PromptItem& item = block_->items.emplace_back();
        item.prompt = keep(prompt);
        item.source = source_;
        item.row_number = row_number;
    }
    // An item from the columns of a row, unless its trimmed prompt is empty.
    void add_row(const RawRow& raw, int row_number) {
        const std::string_view prompt = trim_view(raw[PROMPT]);
        if (prompt.empty()) {
            return;
        }
        // Filled in place: a record built aside and copied in costs a store-forwarding stall.
        PromptItem& item = block_->items.emplace_back();
        item.prompt = keep(prompt);
        item.asset_id = keep(trim_view(raw[ASSET_ID]));
        item.category = keep(trim_view(raw[CATEGORY]));
        item.filename_prefix = keep(trim_view(raw[FILENAME_PREFIX]));
        item.background = background_choice(raw[BACKGROUND], scratch_);
        item.size = keep(trim_view(raw[SIZE]));
        item.quality = quality_of(raw[QUALITY]);
        item.seconds = seconds_of(raw[SECONDS]);
        item.source = source_;
        item.row_number = row_number;
    }

    bool empty() const { return block_->items.empty(); }
    void clear() { block_->items.clear(); }

    PromptItems finish() {
        std::vector<PromptItem>& items = block_->items;
        if (items.capacity() - items.size() > items.size() / 4) {
            items.shrink_to_fit();  // the count was overestimated by much
        }
        PromptItems out;
        out.reserve(items.size());
        for (const PromptItem& item : items) {
            out.emplace_back(block_, &item);
        }
        return out;
    }

  private:
    // `text` itself when it lies in the parsed bytes, else a copy kept by the block.
    std::string_view keep(std::string_view text) {
        const std::string_view bytes = block_->bytes;
        const std::less_equal<const char*> before_or_at;
        if (before_or_at(bytes.data(), text.data()) &&
            before_or_at(text.data() + text.size(), bytes.data() + bytes.size())) {
            return text;
        }
        return block_->kept.keep(text);
    }
    // normalize_choice_value, kept: the text itself when lower-casing changes nothing, one of
    // the usual quality words, or a lower-cased copy.
    std::string_view quality_of(std::string_view value) {
        static constexpr std::array<std::string_view, 5> USUAL = {"auto", "low", "medium", "high",
                                                                  "standard"};
        const std::string_view trimmed = trim_view(value);
        to_lower_into(scratch_, trimmed);
        if (scratch_ == trimmed) {
            return keep(trimmed);
        }
        for (const std::string_view word : USUAL) {
            if (scratch_ == word) {
                return word;
            }
        }
        return block_->kept.keep(scratch_);
    }
    // normalize_seconds_value, kept: a view of the value where its digits stand together in it
    // ("8s", "12 sec").
    std::string_view seconds_of(std::string_view value) {
        const std::string digits = normalize_seconds_value(value);
        const std::size_t at = value.find(digits);
        return at == std::string_view::npos ? block_->kept.keep(digits)
                                            : keep(value.substr(at, digits.size()));
    }

    std::shared_ptr<ParsedItems> block_;
    std::string_view source_;
    std::string scratch_;  // lower-cased values, reused from row to row
};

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
    const std::u8string text = path.u8string();
    return repair_utf8(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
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
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        throw_read_error(path, EISDIR);
    }
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw_read_error(path, errno);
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
        throw_read_error(path, errno);
    }
    return data;
}

// The bytes of a prompt file that is not UTF-16 (which would otherwise read as text full of NUL
// characters, or fail on its byte-order mark with a decoder's complaint).
std::string read_prompt_file_bytes(const fs::path& path) {
    std::string bytes = read_file_bytes(path);
    if (looks_like_utf16(bytes)) {
        throw InvalidContentError(file_name_of(path) +
                                  " is UTF-16 text. Save it as UTF-8 and load it again.");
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
RowValues object_row(const Json& entry) {
    RowValues values;
    for (const auto& [key, value] : entry.items()) {
        if (const int column = column_index(key); column >= 0) {
            values[static_cast<std::size_t>(column)] = clean_optional_value(value);
        }
    }
    return values;
}

bool is_entry_kind(const Json& entry) {
    return entry.is_null() || entry.is_string() || entry.is_object();
}

constexpr const char* WRONG_ENTRY_KIND = "Each JSON item must be either a string or an object.";
constexpr const char* NOT_AN_ARRAY =
    "JSON prompt files must contain an array or newline-delimited JSON objects.";

// One JSON entry of any kind (parse_json_entry's rules) into `block`.
void add_json_entry(ItemBlock& block, const Json& entry, int row_number) {
    if (entry.is_null()) {
        return;
    }
    if (entry.is_string()) {
        const std::string_view prompt = trim_view(entry.get_ref<const std::string&>());
        if (!prompt.empty()) {
            block.add_prompt(prompt, row_number);
        }
        return;
    }
    if (!entry.is_object()) {
        throw InvalidContentError(WRONG_ENTRY_KIND);
    }
    block.add_row(raw_row_of(object_row(entry)), row_number);
}

// One flat entry as read by FlatJsonReader into `block`, with the rules of add_json_entry.
void add_flat_entry(ItemBlock& block, const FlatJsonReader& entry, int row_number) {
    switch (entry.kind()) {
        case FlatJsonReader::Kind::NULL_VALUE:
            return;
        case FlatJsonReader::Kind::STRING:
            if (const std::string_view prompt = trim_view(entry.string_value()); !prompt.empty()) {
                block.add_prompt(prompt, row_number);
            }
            return;
        case FlatJsonReader::Kind::OBJECT:
            break;
    }
    // The members as a Json object holds them: a repeated key keeps the place of its first
    // appearance and the value of its last. Among keys that normalise to the same name, the one
    // placed last wins, so a key wins when it first appears and again each time it repeats
    // while still winning; a repeat of a key placed before the winner changes nothing.
    const std::span<const FlatJsonReader::Member> members = entry.members();
    std::array<const FlatJsonReader::Member*, COLUMN_COUNT> winners{};
    for (std::size_t i = 0; i < members.size(); ++i) {
        const FlatJsonReader::Member& member = members[i];
        const int column = column_index(member.key);
        if (column < 0) {
            continue;
        }
        const FlatJsonReader::Member*& winner = winners[static_cast<std::size_t>(column)];
        if (winner == nullptr || winner->key == member.key) {
            winner = &member;
            continue;
        }
        const bool seen_before = std::any_of(members.begin(), members.begin() + i,
                                             [&](const auto& m) { return m.key == member.key; });
        if (!seen_before) {
            winner = &member;
        }
    }
    RawRow raw;
    for (std::size_t column = 0; column < COLUMN_COUNT; ++column) {
        if (winners[column] != nullptr) {
            raw[column] = winners[column]->text;
        }
    }
    block.add_row(raw, row_number);
}

// Skips JSON white space (space, tab, line feed, carriage return).
std::size_t skip_json_space(std::string_view text, std::size_t pos) {
    while (pos < text.size() &&
           (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) {
        ++pos;
    }
    return pos;
}

// Reads `text` when it is one JSON array of flat entries (FlatJsonReader) and nothing else,
// adding its entries to `block`. Returns false, possibly after adding some, for anything else.
bool read_flat_json_array(std::string_view text, ItemBlock& block) {
    std::size_t pos = skip_json_space(text, 0);
    if (pos == text.size() || text[pos] != '[') {
        return false;
    }
    pos = skip_json_space(text, pos + 1);
    if (pos < text.size() && text[pos] == ']') {
        return skip_json_space(text, pos + 1) == text.size();
    }
    FlatJsonReader entry(text, false);
    for (int number = 1;; ++number) {
        if (!entry.read(pos)) {
            return false;
        }
        add_flat_entry(block, entry, number);
        pos = skip_json_space(text, pos);
        if (pos < text.size() && text[pos] == ',') {
            pos = skip_json_space(text, pos + 1);
            continue;
        }
        if (pos < text.size() && text[pos] == ']') {
            return skip_json_space(text, pos + 1) == text.size();
        }
        return false;
    }
}

// Skips white space that does not end a line (trim_view's white space less the line ends).
std::size_t skip_line_space(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte == ' ' || byte == '\t') {
            ++pos;
            continue;
        }
        if (line_end_at(text, pos) > 0) {
            break;
        }
        const std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
        if (trim_view(text.substr(pos, length)).empty()) {
            pos += length;  // other white space, such as U+001F or U+00A0
            continue;
        }
        break;
    }
    return pos;
}

[[noreturn]] void throw_invalid_json_line(std::size_t line_number, const std::string& reason) {
    throw InvalidContentError("Invalid JSON on line " + std::to_string(line_number) + ": " +
                              reason);
}

// Reads every non-blank line of valid UTF-8 `text` as one JSON value and hands it to `take`
// with its number among the non-blank lines: a flat value (FlatJsonReader) as the reader,
// anything else as a Json value. The first line that is not JSON fails with its physical
// line number.
template <typename TakeFlat, typename TakeJson>
void for_each_json_line(std::string_view text, TakeFlat&& take_flat, TakeJson&& take_json) {
    FlatJsonReader flat(text, true);
    std::string reason;
    int count = 0;
    std::size_t pos = 0;
    for (std::size_t line_number = 1; pos < text.size(); ++line_number) {
        // A line of one flat value with nothing but white space around it.
        std::size_t cursor = skip_line_space(text, pos);
        if (cursor == text.size() || line_end_at(text, cursor) > 0) {
            pos = cursor + line_end_at(text, cursor);  // a blank line
            continue;
        }
        if (flat.read(cursor)) {
            cursor = skip_line_space(text, cursor);
            if (cursor == text.size() || line_end_at(text, cursor) > 0) {
                take_flat(flat, ++count);
                pos = cursor + line_end_at(text, cursor);
                continue;
            }
        }
        // Anything else: the line as a whole through the general reader.
        LineReader lines(text, pos);
        std::string_view line;
        lines.next(line);
        pos = lines.position();
        Json value;
        if (!read_valid_utf8_json_value(trim_view(line), value, &reason)) {
            throw_invalid_json_line(line_number, reason);
        }
        take_json(std::move(value), ++count);
    }
}

// The entries of JSON Lines `text` into `block`. A line that is not JSON is reported before an
// entry of the wrong kind on an earlier line, as when all lines are read before any entry.
void read_json_lines(std::string_view text, ItemBlock& block) {
    bool wrong_kind = false;
    for_each_json_line(
        text,
        [&](const FlatJsonReader& entry, int number) {
            if (!wrong_kind) {
                add_flat_entry(block, entry, number);
            }
        },
        [&](Json&& entry, int number) {
            if (wrong_kind || !is_entry_kind(entry)) {
                wrong_kind = true;
                return;
            }
            add_json_entry(block, entry, number);
        });
    if (wrong_kind) {
        throw InvalidContentError(WRONG_ENTRY_KIND);
    }
}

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
    std::string lowered;
    return std::string(background_choice(value, lowered));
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
    return parse_text_bytes(std::string(text), source);
}

PromptItems parse_text_bytes(std::string bytes, std::string_view source) {
    require_utf8(bytes);
    ItemBlock block(std::move(bytes), source);
    LineReader lines(block.bytes());
    std::string_view line;
    for (int number = 1; lines.next(line); ++number) {
        line = trim_view(line);
        if (!line.empty() && line.front() != '#') {
            block.add_prompt(line, number);
        }
    }
    if (block.empty()) {
        throw InvalidContentError("No prompts were found in the pasted text.");
    }
    return block.finish();
}

// ---- Files ---------------------------------------------------------------------------------

PromptItems parse_prompt_file(const std::filesystem::path& file_path) {
    const std::string name = file_name_of(file_path);
    const std::string_view extension = extension_of(name);
    const std::string kind = to_lower(extension);
    if (kind == ".txt") {
        return parse_text_bytes(read_prompt_file_bytes(file_path), name);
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
    return parse_csv_bytes(read_prompt_file_bytes(path), file_name_of(path));
}

PromptItems parse_csv_text(std::string_view bytes, std::string_view source) {
    return parse_csv_bytes(std::string(bytes), source);
}

PromptItems parse_csv_bytes(std::string file_bytes, std::string_view source) {
    require_utf8(file_bytes);
    ItemBlock block(std::move(file_bytes), source);
    std::string_view bytes = block.bytes();
    if (bytes.starts_with(BYTE_ORDER_MARK)) {
        bytes.remove_prefix(BYTE_ORDER_MARK.size());
    }
    CsvReader reader(bytes);
    std::vector<std::string_view> fields;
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

    RawRow raw;
    while (reader.next(fields)) {
        if (fields.empty()) {
            continue;  // an empty line: no record, no row number
        }
        // A field missing from a short record is absent: the empty text.
        for (std::size_t column = 0; column < COLUMN_COUNT; ++column) {
            const std::optional<std::size_t>& index = columns[column];
            raw[column] = index && *index < fields.size() ? fields[*index] : std::string_view();
        }
        block.add_row(raw, static_cast<int>(reader.record_number()));
    }
    if (block.empty()) {
        throw InvalidContentError("No prompts were found in the CSV file.");
    }
    return block.finish();
}

// ---- JSON ----------------------------------------------------------------------------------

PromptItems parse_json_prompts(const std::filesystem::path& path) {
    return parse_json_bytes(read_prompt_file_bytes(path), file_name_of(path));
}

PromptItems parse_json_text(std::string_view bytes, std::string_view source) {
    return parse_json_bytes(std::string(bytes), source);
}

PromptItems parse_json_bytes(std::string file_bytes, std::string_view source) {
    require_utf8(file_bytes);
    ItemBlock block(std::move(file_bytes), source);
    const std::string_view bytes = block.bytes();
    // Most files are an array of flat entries, read without building a Json document; anything
    // else takes the general way.
    if (!read_flat_json_array(bytes, block)) {
        block.clear();
        Json document;
        if (read_valid_utf8_json_value(bytes, document)) {
            if (!document.is_array()) {
                throw InvalidContentError(NOT_AN_ARRAY);
            }
            const auto& entries = document.get_ref<const Json::array_t&>();
            for (std::size_t i = 0; i < entries.size(); ++i) {
                add_json_entry(block, entries[i], static_cast<int>(i + 1));
            }
        } else {
            read_json_lines(bytes, block);
        }
    }
    if (block.empty()) {
        throw InvalidContentError("No prompts were found in the JSON file.");
    }
    return block.finish();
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
    ItemBlock block(std::string(), source);
    add_json_entry(block, entry, row_number);
    return block.empty() ? nullptr : block.finish().front();
}

}  // namespace tk
