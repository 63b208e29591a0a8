#include "batch_image_generator/support/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tk {
namespace {

constexpr char32_t INVALID = 0xFFFFFFFF;

// Decodes one code point starting at `pos` (ICU's well-formed UTF-8 rules: no overlongs, no
// surrogates, nothing above U+10FFFF); returns INVALID and sets `length` to 1 for a byte that
// does not start a well-formed sequence. `reason` receives a short fault description.
char32_t decode_at(std::string_view s, size_t pos, size_t& length, const char** reason = nullptr) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const auto lead = bytes[pos];
    const auto size = static_cast<int32_t>(s.size());
    auto i = static_cast<int32_t>(pos);
    UChar32 c = 0;
    U8_NEXT(bytes, i, size, c);
    if (c >= 0) {
        length = static_cast<size_t>(i) - pos;
        return static_cast<char32_t>(c);
    }
    length = 1;
    if (reason != nullptr) {
        if (!U8_IS_LEAD(lead)) {
            *reason = "invalid start byte";
        } else if (i == size) {
            *reason = "unexpected end of data";
        } else {
            *reason = "invalid continuation byte";
        }
    }
    return INVALID;
}

// is_space_code_point() for one ASCII byte: TAB..CR, the separators U+001C..U+001F and SPACE.
bool is_ascii_space(unsigned char byte) {
    return (byte >= 0x09 && byte <= 0x0D) || (byte >= 0x1C && byte <= 0x20);
}

// The position of the first byte at or after `pos` that is not ASCII, or the size.
size_t skip_ascii(std::string_view text, size_t pos) {
    const auto found = std::find_if(text.begin() + static_cast<std::ptrdiff_t>(pos), text.end(),
                                    [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; });
    return static_cast<size_t>(found - text.begin());
}

// The same for the first byte that is not printable ASCII (below 0x20, or above ASCII).
size_t skip_printable_ascii(std::string_view text, size_t pos) {
    const auto found =
        std::find_if(text.begin() + static_cast<std::ptrdiff_t>(pos), text.end(), [](char ch) {
            const auto byte = static_cast<unsigned char>(ch);
            return byte < 0x20 || byte >= 0x80;
        });
    return static_cast<size_t>(found - text.begin());
}

}  // namespace

bool is_space_code_point(char32_t c) {
    return (c >= 0x1C && c <= 0x1F) || u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string_view detail::trim_view_any(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        const auto byte = static_cast<unsigned char>(text[begin]);
        if (byte < 0x80) {
            if (!is_ascii_space(byte)) {
                break;
            }
            ++begin;
            continue;
        }
        size_t len = 0;
        const char32_t c = decode_at(text, begin, len);
        if (c == INVALID || !is_space_code_point(c)) {
            break;
        }
        begin += len;
    }
    // Walk back over trailing white space. A well-formed code point that ends the text is also
    // a code point of the forward decoding (a lead byte always starts a new decode), so it can
    // be judged from the back; anything malformed takes the forward walk below.
    size_t end = text.size();
    while (end > begin) {
        const auto byte = static_cast<unsigned char>(text[end - 1]);
        if (byte < 0x80) {
            if (!is_ascii_space(byte)) {
                return text.substr(begin, end - begin);
            }
            --end;
            continue;
        }
        size_t start = end - 1;
        while (start > begin && end - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        size_t len = 0;
        const char32_t c = decode_at(text, start, len);
        if (c == INVALID || start + len != end) {
            break;
        }
        if (!is_space_code_point(c)) {
            return text.substr(begin, end - begin);
        }
        end = start;
    }
    if (end == begin) {
        return text.substr(begin, 0);
    }
    // Walk forward once more to find the end of the last non-space code point.
    end = begin;
    size_t pos = begin;
    while (pos < text.size()) {
        size_t len = 0;
        const char32_t c = decode_at(text, pos, len);
        pos += len;
        if (c == INVALID || !is_space_code_point(c)) {
            end = pos;
        }
    }
    return text.substr(begin, end - begin);
}

std::string trim(std::string_view text) {
    return std::string(trim_view(text));
}

bool is_ascii(std::string_view text) {
    return skip_ascii(text, 0) == text.size();
}

void to_lower_into(std::string& out, std::string_view text) {
    // ASCII text needs no tables: lower-case it in one pass, noting any byte above ASCII.
    out.assign(text);
    unsigned char any_bits = 0;
    for (char& ch : out) {
        any_bits |= static_cast<unsigned char>(ch);
        if (ch >= 'A' && ch <= 'Z') {
            ch = static_cast<char>(ch - 'A' + 'a');
        }
    }
    if (any_bits < 0x80) {
        return;
    }
    out.clear();
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    u.toUTF8String(out);
}

std::string to_lower(std::string_view text) {
    std::string out;
    to_lower_into(out, text);
    return out;
}

std::string trim_lower(std::string_view text) {
    return to_lower(trim_view(text));
}

size_t line_end_at(std::string_view text, size_t pos) {
    if (pos >= text.size()) {
        return 0;
    }
    const auto byte = static_cast<unsigned char>(text[pos]);
    switch (byte) {
        case '\r':
            return pos + 1 < text.size() && text[pos + 1] == '\n' ? 2 : 1;
        case '\n':
        case '\v':
        case '\f':
        case 0x1C:
        case 0x1D:
        case 0x1E:
            return 1;
        case 0xC2:  // U+0085
            return pos + 1 < text.size() && static_cast<unsigned char>(text[pos + 1]) == 0x85 ? 2
                                                                                              : 0;
        case 0xE2: {  // U+2028, U+2029
            if (pos + 2 >= text.size() || static_cast<unsigned char>(text[pos + 1]) != 0x80) {
                return 0;
            }
            const auto last = static_cast<unsigned char>(text[pos + 2]);
            return last == 0xA8 || last == 0xA9 ? 3 : 0;
        }
        default:
            return 0;
    }
}

bool LineReader::next(std::string_view& line) {
    // Bytes that may start a line end: the ASCII ones, and the lead bytes of U+0085 (C2 85) and
    // U+2028/U+2029 (E2 80 A8/A9). A lead byte always starts a code point of the UTF-8
    // decoding, so matching these byte patterns finds exactly the decoded separators.
    static constexpr auto may_end_line = [] {
        std::array<bool, 256> table{};
        for (const unsigned char byte :
             {'\n', '\r', '\v', '\f', '\x1c', '\x1d', '\x1e', '\xc2', '\xe2'}) {
            table[byte] = true;
        }
        return table;
    }();
    const size_t size = text_.size();
    if (pos_ >= size) {
        return false;
    }
    const size_t start = pos_;
    size_t pos = pos_;
    while (pos < size) {
        pos = skip_printable_ascii(text_, pos);
        if (pos >= size) {
            break;
        }
        if (!may_end_line[static_cast<unsigned char>(text_[pos])]) {
            ++pos;
            continue;
        }
        if (const size_t length = line_end_at(text_, pos); length > 0) {
            line = text_.substr(start, pos - start);
            pos_ = pos + length;
            return true;
        }
        ++pos;
    }
    line = text_.substr(start);
    pos_ = size;
    return true;
}

std::vector<std::string_view> split_line_views(std::string_view text) {
    std::vector<std::string_view> lines;
    LineReader reader(text);
    std::string_view line;
    while (reader.next(line)) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> split_lines(std::string_view text) {
    const std::vector<std::string_view> views = split_line_views(text);
    return std::vector<std::string>(views.begin(), views.end());
}

std::string keep_decimal_digits(std::string_view text) {
    std::string out;
    if (is_ascii(text)) {
        // The only ASCII decimal digits are 0-9.
        for (const char c : text) {
            if (c >= '0' && c <= '9') {
                out.push_back(c);
            }
        }
        return out;
    }
    size_t pos = 0;
    while (pos < text.size()) {
        size_t len = 0;
        const char32_t c = decode_at(text, pos, len);
        if (c != INVALID && u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER) {
            out.append(text.substr(pos, len));
        }
        pos += len;
    }
    return out;
}

std::string seconds_text(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    if (ms % 1000 == 0) {
        return std::to_string(ms / 1000);
    }
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') {
        fraction.pop_back();
    }
    return std::to_string(ms / 1000) + "." + fraction;
}

bool is_valid_utf8(std::string_view text) {
    return describe_utf8_error(text).empty();
}

size_t first_invalid_utf8(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        pos = skip_ascii(text, pos);
        if (pos >= text.size()) {
            break;
        }
        size_t len = 0;
        if (decode_at(text, pos, len) == INVALID) {
            return pos;
        }
        pos += len;
    }
    return std::string_view::npos;
}

std::string describe_utf8_error(std::string_view text) {
    const size_t pos = first_invalid_utf8(text);
    if (pos == std::string_view::npos) {
        return {};
    }
    size_t len = 0;
    const char* reason = nullptr;
    decode_at(text, pos, len, &reason);
    char buf[128];
    std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                  static_cast<unsigned>(static_cast<unsigned char>(text[pos])), pos,
                  reason ? reason : "invalid data");
    return buf;
}

size_t line_number_at(std::string_view text, size_t pos) {
    // A line end never starts inside a multi-byte sequence (continuation bytes are none of its
    // lead bytes), so stepping byte by byte finds the same line ends as LineReader.
    size_t line = 1;
    const size_t end = std::min(pos, text.size());
    for (size_t i = 0; i < end;) {
        if (const size_t length = line_end_at(text, i); length > 0) {
            ++line;
            i += length;
        } else {
            ++i;
        }
    }
    return line;
}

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

std::u32string to_code_points(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t len = 0;
        const char32_t c = decode_at(text, pos, len);
        out.push_back(c == INVALID ? U'\uFFFD' : c);
        pos += len;
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Edits that turn `a` into `b`: a code point inserted, deleted or changed, or two neighbours
// swapped, each count one (optimal string alignment).
static std::size_t edit_distance(const std::u32string& a, const std::u32string& b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

std::optional<std::string> nearest_choice(std::string_view value,
                                          const std::vector<std::string>& choices) {
    const std::u32string wanted = to_code_points(to_lower(value));
    std::optional<std::string> best;
    std::size_t best_distance = 0;
    bool tied = false;
    for (const auto& choice : choices) {
        const std::u32string candidate = to_code_points(to_lower(choice));
        const std::size_t distance = edit_distance(wanted, candidate);
        const bool starts_it = !wanted.empty() && candidate.starts_with(wanted);
        if (distance > std::max<std::size_t>(1, candidate.size() / 3) && !starts_it) {
            continue;
        }
        if (!best || distance < best_distance) {
            best = choice;
            best_distance = distance;
            tied = false;
        } else if (distance == best_distance) {
            tied = true;
        }
    }
    return tied ? std::nullopt : best;
}

std::string single_quoted(std::string_view text) {
    return "'" + std::string(text) + "'";
}

std::string comma_joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        out += (out.empty() ? "" : ", ") + name;
    }
    return out;
}

}  // namespace tk
