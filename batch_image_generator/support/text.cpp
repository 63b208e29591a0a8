#include "batch_image_generator/support/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdio>

namespace tk {
namespace {

constexpr char32_t INVALID = 0xFFFFFFFF;

// Decodes one code point starting at `pos`; returns INVALID and sets `length` to 1 for a byte
// that does not start a well-formed sequence. `reason` receives a short fault description.
char32_t decode_at(std::string_view s, size_t pos, size_t& length, const char** reason = nullptr) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    length = 1;
    if (b0 < 0x80) {
        return b0;
    }
    size_t need = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        if (reason) {
            *reason = "invalid start byte";
        }
        return INVALID;
    }
    for (size_t i = 1; i <= need; ++i) {
        if (pos + i >= s.size()) {
            if (reason) {
                *reason = "unexpected end of data";
            }
            return INVALID;
        }
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) {
            if (reason) {
                *reason = "invalid continuation byte";
            }
            return INVALID;
        }
        cp = (cp << 6) | (b & 0x3F);
        // Reject overlongs and out-of-range values as early as the second byte allows.
        if (i == 1) {
            const char32_t partial_min = min >> (6 * (need - 1));
            const char32_t partial = cp;
            if (partial < partial_min || (need == 2 && b0 == 0xED && b >= 0xA0) ||
                (need == 3 && b0 == 0xF4 && b >= 0x90)) {
                if (reason) {
                    *reason = "invalid continuation byte";
                }
                return INVALID;
            }
        }
    }
    length = need + 1;
    return cp;
}

}  // namespace

bool is_space_code_point(char32_t c) {
    return (c >= 0x1C && c <= 0x1F) || u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string trim(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t len = 0;
        const char32_t c = decode_at(text, begin, len);
        if (c == INVALID || !is_space_code_point(c)) {
            break;
        }
        begin += len;
    }
    // Walk forward once more to find the end of the last non-space code point.
    size_t end = begin;
    size_t pos = begin;
    while (pos < text.size()) {
        size_t len = 0;
        const char32_t c = decode_at(text, pos, len);
        pos += len;
        if (c == INVALID || !is_space_code_point(c)) {
            end = pos;
        }
    }
    return std::string(text.substr(begin, end - begin));
}

std::string to_lower(std::string_view text) {
    bool ascii = true;
    for (const char ch : text) {
        if (static_cast<unsigned char>(ch) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        std::string out(text);
        for (char& ch : out) {
            if (ch >= 'A' && ch <= 'Z') {
                ch = static_cast<char>(ch - 'A' + 'a');
            }
        }
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string trim_lower(std::string_view text) {
    return to_lower(trim(text));
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t len = 0;
        const char32_t c = decode_at(text, pos, len);
        const bool separator = c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C ||
                               c == 0x1D || c == 0x1E || c == 0x85 || c == 0x2028 || c == 0x2029;
        if (!separator) {
            pos += len;
            continue;
        }
        lines.emplace_back(text.substr(start, pos - start));
        pos += len;
        if (c == '\r' && pos < text.size() && text[pos] == '\n') {
            ++pos;
        }
        start = pos;
    }
    if (start < text.size()) {
        lines.emplace_back(text.substr(start));
    }
    return lines;
}

std::string keep_decimal_digits(std::string_view text) {
    std::string out;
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

bool is_valid_utf8(std::string_view text) {
    return describe_utf8_error(text).empty();
}

std::string describe_utf8_error(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t len = 0;
        const char* reason = nullptr;
        if (decode_at(text, pos, len, &reason) == INVALID) {
            char buf[128];
            std::snprintf(buf, sizeof buf,
                          "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                          static_cast<unsigned>(static_cast<unsigned char>(text[pos])), pos,
                          reason ? reason : "invalid data");
            return buf;
        }
        pos += len;
    }
    return {};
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

}  // namespace tk
