#include "batch_image_generator/generator/records/manifest_layout.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "batch_image_generator/support/json.h"
#include "batch_image_generator/support/json_reader.h"

namespace tk {
namespace {

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

unsigned hex_value(std::string_view four) {
    unsigned value = 0;
    for (const char c : four) {
        value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return value;
}

// The characters a string holds as they are: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> PLAIN = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x7F; ++c) {
        plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    }
    return plain;
}();

// Walks a text that must be written exactly in the layout, one value at a time.
class LayoutChecker {
  public:
    LayoutChecker(std::string_view text, std::string_view newline)
        : text_(text), newline_(newline), key_lists_(JSON_MAX_DEPTH) {}

    // A value written at `level` starts at the current position; on success the position is
    // just after it. Members of the object at level 0 are kept in `members` when given.
    bool value(int level, std::vector<LaidOutMember>* members = nullptr) {
        if (pos_ >= text_.size()) {
            return false;
        }
        switch (text_[pos_]) {
            case '{':
                return object(level, members);
            case '[':
                return array(level);
            case '"':
                return string_token();
            case 't':
                return word("true");
            case 'f':
                return word("false");
            case 'n':
                return word("null");
            default:
                return number();
        }
    }

    bool at_end() const { return pos_ == text_.size(); }

  private:
    bool word(std::string_view w) {
        if (text_.substr(pos_, w.size()) != w) {
            return false;
        }
        pos_ += w.size();
        return true;
    }

    // A line end and the indentation of `level`.
    bool line_break(int level) {
        if (!word(newline_)) {
            return false;
        }
        const auto spaces = static_cast<std::size_t>(2 * level);
        if (text_.size() - pos_ < spaces) {
            return false;
        }
        for (std::size_t i = 0; i < spaces; ++i) {
            if (text_[pos_ + i] != ' ') {
                return false;
            }
        }
        pos_ += spaces;
        return true;
    }

    bool object(int level, std::vector<LaidOutMember>* members) {
        if (level >= JSON_MAX_DEPTH) {
            return false;
        }
        ++pos_;
        if (word("}")) {
            return true;
        }
        std::vector<std::string_view>& keys = key_lists_[static_cast<std::size_t>(level)];
        keys.clear();
        for (;;) {
            if (!line_break(level + 1)) {
                return false;
            }
            const std::size_t key_start = pos_;
            if (pos_ >= text_.size() || text_[pos_] != '"' || !string_token()) {
                return false;
            }
            keys.push_back(text_.substr(key_start, pos_ - key_start));
            if (!word(": ")) {
                return false;
            }
            const std::size_t value_start = pos_;
            if (!value(level + 1)) {
                return false;
            }
            if (members != nullptr) {
                Json key;
                if (!read_json_value(keys.back(), key) || !key.is_string()) {
                    return false;
                }
                members->push_back(
                    {key.get<std::string>(), text_.substr(value_start, pos_ - value_start)});
            }
            if (!word(",")) {
                break;
            }
        }
        if (!line_break(level) || !word("}")) {
            return false;
        }
        // Written keys are unique: the same key always has the same escaped text.
        std::sort(keys.begin(), keys.end());
        return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
    }

    bool array(int level) {
        if (level >= JSON_MAX_DEPTH) {
            return false;
        }
        ++pos_;
        if (word("]")) {
            return true;
        }
        do {
            if (!line_break(level + 1) || !value(level + 1)) {
                return false;
            }
        } while (word(","));
        return line_break(level) && word("]");
    }

    // A string with the escapes the writer makes, and only those.
    bool string_token() {
        ++pos_;
        const char* const data = text_.data();
        const std::size_t size = text_.size();
        while (pos_ < size) {
            // Most of a manifest is plain characters inside strings: skip them in one go.
            while (pos_ < size && PLAIN[static_cast<unsigned char>(data[pos_])]) {
                ++pos_;
            }
            if (pos_ >= size) {
                return false;
            }
            const char c = text_[pos_];
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c != '\\') {
                return false;  // a control character or a byte outside ASCII
            }
            if (pos_ + 1 >= text_.size()) {
                return false;
            }
            const char e = text_[pos_ + 1];
            if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
                pos_ += 2;
                continue;
            }
            const std::optional<unsigned> code = unicode_escape(pos_);
            if (!code) {
                return false;
            }
            pos_ += 6;
            const unsigned u = *code;
            if (u >= 0xDC00 && u <= 0xDFFF) {
                return false;
            }
            if (u >= 0xD800 && u <= 0xDBFF) {
                const std::optional<unsigned> low = unicode_escape(pos_);
                if (!low || *low < 0xDC00 || *low > 0xDFFF) {
                    return false;
                }
                pos_ += 6;
                continue;
            }
            const bool short_form = u == 0x08 || u == 0x09 || u == 0x0A || u == 0x0C || u == 0x0D;
            if (short_form || (u >= 0x20 && u < 0x7F)) {
                return false;
            }
        }
        return false;
    }

    // The code of "\uXXXX" (lower-case hex) at `at`.
    std::optional<unsigned> unicode_escape(std::size_t at) const {
        if (text_.size() - at < 6 || text_[at] != '\\' || text_[at + 1] != 'u') {
            return std::nullopt;
        }
        const std::string_view hex = text_.substr(at + 2, 4);
        if (!std::all_of(hex.begin(), hex.end(), is_lower_hex)) {
            return std::nullopt;
        }
        return hex_value(hex);
    }

    bool number() {
        const std::size_t start = pos_;
        const bool negative = word("-");
        const std::size_t digits_start = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            ++pos_;
        }
        const std::size_t digits = pos_ - digits_start;
        if (digits == 0 || (digits > 1 && text_[digits_start] == '0')) {
            return false;
        }
        const bool fraction = pos_ < text_.size() && text_[pos_] == '.';
        const bool exponent = pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E');
        if (!fraction && !exponent) {
            // An integer reads back as itself within 64 bits; "-0" reads back as 0.
            const char* first = text_.data() + start;
            const char* last = text_.data() + pos_;
            if (negative) {
                std::int64_t v = 0;
                const auto [end, error] = std::from_chars(first, last, v);
                return error == std::errc() && end == last && v != 0;
            }
            std::uint64_t v = 0;
            const auto [end, error] = std::from_chars(first, last, v);
            return error == std::errc() && end == last;
        }
        // A number with a fraction or an exponent is in the layout when it is written the way
        // the writer writes the value it reads as.
        while (pos_ < text_.size() &&
               (std::string_view("0123456789+-.eE").find(text_[pos_]) != std::string_view::npos)) {
            ++pos_;
        }
        const std::string_view token = text_.substr(start, pos_ - start);
        Json parsed;
        return read_json_value(token, parsed) && parsed.is_number_float() && parsed.dump() == token;
    }

    std::string_view text_;
    std::string_view newline_;
    std::size_t pos_ = 0;
    // The keys of the object being read at each level, kept to reuse their room.
    std::vector<std::vector<std::string_view>> key_lists_;
};

std::string indentation(std::string_view newline, int level) {
    std::string out(newline);
    out.append(static_cast<std::size_t>(2 * level), ' ');
    return out;
}

// Appends the UTF-8 form of `code` to `out`.
void append_utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// The decoded text of the string token at the start of `token` (in the layout); nothing when
// it is no string.
std::optional<std::string> decode_string(std::string_view token) {
    if (token.empty() || token[0] != '"') {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 1; i < token.size(); ++i) {
        const char c = token[i];
        if (c == '"') {
            return out;
        }
        if (c != '\\' || i + 1 >= token.size()) {
            out.push_back(c);
            continue;
        }
        const char e = token[++i];
        switch (e) {
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                if (token.size() - i < 5) {
                    return std::nullopt;
                }
                unsigned code = hex_value(token.substr(i + 1, 4));
                i += 4;
                if (code >= 0xD800 && code <= 0xDBFF && token.size() - i >= 7 &&
                    token[i + 1] == '\\' && token[i + 2] == 'u') {
                    const unsigned low = hex_value(token.substr(i + 3, 4));
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                }
                append_utf8(out, code);
                break;
            }
            default:
                out.push_back(e);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<LaidOutMember>> laid_out_members(std::string_view text,
                                                           std::string_view newline) {
    if (text.empty() || text[0] != '{') {
        return std::nullopt;
    }
    std::vector<LaidOutMember> members;
    LayoutChecker checker(text, newline);
    if (!checker.value(0, &members) || !checker.at_end()) {
        return std::nullopt;
    }
    return members;
}

std::vector<std::string_view> laid_out_elements(std::string_view array, int level,
                                                std::string_view newline) {
    std::vector<std::string_view> elements;
    const std::string inner = indentation(newline, level + 1);
    const std::string closing = indentation(newline, level) + "]";
    if (array.size() < 2 + inner.size() + closing.size() || !array.starts_with("[")) {
        return elements;
    }
    const std::string separator = "," + inner;
    std::size_t start = 1 + inner.size();
    const std::size_t end = array.size() - closing.size();
    for (;;) {
        // A separator of this level is followed by a value, never by deeper indentation.
        std::size_t next = array.find(separator, start);
        while (next != std::string_view::npos && next + separator.size() < end &&
               array[next + separator.size()] == ' ') {
            next = array.find(separator, next + 1);
        }
        if (next == std::string_view::npos || next >= end) {
            elements.push_back(array.substr(start, end - start));
            return elements;
        }
        elements.push_back(array.substr(start, next - start));
        start = next + separator.size();
    }
}

std::string_view laid_out_member(std::string_view object, int level, std::string_view key,
                                 std::string_view newline) {
    const std::string member_start =
        indentation(newline, level + 1) + "\"" + std::string(key) + "\": ";
    const std::size_t at = object.find(member_start);
    if (at == std::string_view::npos) {
        return {};
    }
    const std::size_t start = at + member_start.size();
    if (start >= object.size()) {
        return {};
    }
    const char first = object[start];
    if ((first == '{' || first == '[') && start + 1 < object.size() &&
        object[start + 1] != (first == '{' ? '}' : ']')) {
        const std::string closing =
            indentation(newline, level + 1) + std::string(1, first == '{' ? '}' : ']');
        const std::size_t end = object.find(closing, start);
        return end == std::string_view::npos ? std::string_view()
                                             : object.substr(start, end + closing.size() - start);
    }
    std::size_t end = object.find(newline, start);
    if (end == std::string_view::npos) {
        end = object.size();
    }
    if (end > start && object[end - 1] == ',') {
        --end;
    }
    return object.substr(start, end - start);
}

std::optional<std::string> laid_out_string_member(std::string_view object, int level,
                                                  std::string_view key, std::string_view newline) {
    return decode_string(laid_out_member(object, level, key, newline));
}

}  // namespace tk
