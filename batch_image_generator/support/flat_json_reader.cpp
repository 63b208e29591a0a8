#include "batch_image_generator/support/flat_json_reader.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "batch_image_generator/support/json_reader.h"
#include "batch_image_generator/support/json_text.h"
#include "batch_image_generator/support/text.h"

namespace tk {
namespace {

constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

// True when one of the eight bytes of `word` is below `limit` (at most 0x80).
constexpr std::uint64_t any_byte_below(std::uint64_t word, unsigned char limit) {
    return (word - ONES * limit) & ~word & HIGH_BITS;
}

// True when one of the eight bytes of `word` needs a closer look inside a string: a quote, a
// backslash, a control character or a byte of a multi-byte character.
bool needs_look(std::uint64_t word) {
    return ((word & HIGH_BITS) | any_byte_below(word ^ (ONES * '"'), 1) |
            any_byte_below(word ^ (ONES * '\\'), 1) | any_byte_below(word, 0x20)) != 0;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Writes the decimal digits of `value` to `out`.
template <typename Integer>
void assign_decimal(std::string& out, Integer value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.assign(digits, result.ptr);
}

}  // namespace

FlatJsonReader::FlatJsonReader(std::string_view text, bool one_line)
    : text_(text), one_line_(one_line) {}

bool FlatJsonReader::read(std::size_t& pos) {
    if (pos >= text_.size()) {
        return false;
    }
    p_ = text_.data() + pos;
    end_ = text_.data() + text_.size();
    bool ok = false;
    switch (*p_) {
        case '"':
            kind_ = Kind::STRING;
            ok = read_string(string_);
            break;
        case 'n':
            kind_ = Kind::NULL_VALUE;
            ok = literal("null");
            break;
        case '{':
            kind_ = Kind::OBJECT;
            ok = read_object();
            break;
        default:
            break;
    }
    if (!ok) {
        return false;
    }
    pos = static_cast<std::size_t>(p_ - text_.data());
    return true;
}

// Skips JSON white space; false when it holds a line end in one-line mode.
bool FlatJsonReader::skip_space() {
    while (p_ != end_) {
        const char c = *p_;
        if (c == ' ' || c == '\t') {
            ++p_;
        } else if (c == '\n' || c == '\r') {
            if (one_line_) {
                return false;
            }
            ++p_;
        } else {
            break;
        }
    }
    return true;
}

bool FlatJsonReader::literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
        return false;
    }
    p_ += word.size();
    return true;
}

bool FlatJsonReader::read_object() {
    ++p_;
    member_count_ = 0;
    if (!skip_space()) {
        return false;
    }
    if (p_ != end_ && *p_ == '}') {
        ++p_;
        return true;
    }
    for (;;) {
        if (p_ == end_ || *p_ != '"') {
            return false;
        }
        if (member_count_ == members_.size()) {
            members_.emplace_back();
        }
        Member& member = members_[member_count_++];
        if (!read_string(member.key) || !skip_space() || p_ == end_ || *p_ != ':') {
            return false;
        }
        ++p_;
        if (!skip_space() || !read_member_value(member.text) || !skip_space() || p_ == end_) {
            return false;
        }
        if (*p_ == ',') {
            ++p_;
            if (!skip_space()) {
                return false;
            }
            continue;
        }
        if (*p_ != '}') {
            return false;
        }
        ++p_;
        return true;
    }
}

bool FlatJsonReader::read_member_value(std::string& out) {
    if (p_ == end_) {
        return false;
    }
    switch (*p_) {
        case '"':
            return read_string(out);
        case 't':
            out = "True";
            return literal("true");
        case 'f':
            out = "False";
            return literal("false");
        case 'n':
            out.clear();
            return literal("null");
        case '[':
        case '{':
            return false;  // nested: not flat
        default:
            return read_number(out);
    }
}

// p_ is on the opening quote; `out` receives the decoded string.
bool FlatJsonReader::read_string(std::string& out) {
    out.clear();
    ++p_;
    for (;;) {
        const char* run = p_;
        for (;;) {
            while (end_ - p_ >= 8) {
                std::uint64_t word;
                std::memcpy(&word, p_, sizeof word);
                if (needs_look(word)) {
                    break;
                }
                p_ += 8;
            }
            if (p_ == end_) {
                break;
            }
            const auto byte = static_cast<unsigned char>(*p_);
            if (byte == '"' || byte == '\\' || byte < 0x20) {
                break;
            }
            if (byte >= 0x80 && one_line_ &&
                line_end_at(text_, static_cast<std::size_t>(p_ - text_.data())) > 0) {
                return false;
            }
            ++p_;
        }
        out.append(run, static_cast<std::size_t>(p_ - run));
        if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) {
            return false;
        }
        if (*p_ == '"') {
            ++p_;
            return true;
        }
        ++p_;  // the backslash
        const std::size_t after =
            decode_json_escape(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0, out);
        if (after == std::string_view::npos) {
            return false;
        }
        p_ += after;
    }
}

// A number standing as a member value, in the text form of the value read_json_value gives.
bool FlatJsonReader::read_number(std::string& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) {
        ++p_;
    }
    if (p_ == end_ || !is_digit(*p_)) {
        return false;
    }
    if (*p_ == '0') {
        ++p_;
    } else {
        while (p_ != end_ && is_digit(*p_)) {
            ++p_;
        }
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
        integer = false;
        ++p_;
        if (p_ == end_ || !is_digit(*p_)) {
            return false;
        }
        while (p_ != end_ && is_digit(*p_)) {
            ++p_;
        }
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        integer = false;
        ++p_;
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
            ++p_;
        }
        if (p_ == end_ || !is_digit(*p_)) {
            return false;
        }
        while (p_ != end_ && is_digit(*p_)) {
            ++p_;
        }
    }
    const char* const last = p_;
    if (integer) {
        if (negative) {
            std::int64_t value = 0;
            if (const auto result = std::from_chars(start, last, value);
                result.ec == std::errc() && result.ptr == last) {
                assign_decimal(out, value);
                return true;
            }
        } else {
            std::uint64_t value = 0;
            if (const auto result = std::from_chars(start, last, value);
                result.ec == std::errc() && result.ptr == last) {
                assign_decimal(out, value);
                return true;
            }
        }
        out.assign(start, last);  // beyond 64 bits: the digits themselves
        return true;
    }
    double value = 0;
    if (const auto result = std::from_chars(start, last, value);
        result.ec != std::errc() || result.ptr != last) {
        return false;  // out of range: read_json_value decides
    }
    out = float_repr(value);
    return true;
}

}  // namespace tk
