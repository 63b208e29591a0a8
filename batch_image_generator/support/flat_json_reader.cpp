#include "batch_image_generator/support/flat_json_reader.h"

#include <charconv>
#include <cstdint>

#include "batch_image_generator/support/byte_scan.h"
#include "batch_image_generator/support/json_reader.h"
#include "batch_image_generator/support/json_text.h"
#include "batch_image_generator/support/text.h"

namespace tk {
namespace {

// The bytes that end a plain run inside a string: a quote, a backslash, a control character,
// and (in the second class) a byte of a multi-byte character.
constexpr ByteClass STRING_SPECIAL = {.equal = {'"', '\\'}, .equal_count = 2, .below = 0x20};
constexpr ByteClass STRING_SPECIAL_OR_NON_ASCII = {
    .equal = {'"', '\\'}, .equal_count = 2, .below = 0x20, .non_ascii = true};

// The first byte at or after `p` that ends a plain run inside a string (with `non_ascii`, a
// byte of a multi-byte character too); `end` if none.
const char* find_special(const char* p, const char* end, bool non_ascii) {
    return non_ascii ? find_byte_of(p, end, STRING_SPECIAL_OR_NON_ASCII)
                     : find_byte_of(p, end, STRING_SPECIAL);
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
    decoded_.clear();
    members_.clear();
    member_slices_.clear();
    string_value_ = {};
    bool ok = false;
    switch (*p_) {
        case '"': {
            kind_ = Kind::STRING;
            Slice slice;
            ok = read_string(slice);
            string_value_ = view(slice);
            break;
        }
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

std::string_view FlatJsonReader::view(const Slice& slice) const {
    return slice.decoded ? std::string_view(decoded_).substr(slice.offset, slice.length)
                         : text_.substr(slice.offset, slice.length);
}

void FlatJsonReader::store(std::string_view text, Slice& out) {
    out = {decoded_.size(), text.size(), true};
    decoded_.append(text);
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
        auto& [key, value] = member_slices_.emplace_back();
        if (!read_string(key) || !skip_space() || p_ == end_ || *p_ != ':') {
            return false;
        }
        ++p_;
        if (!skip_space() || !read_member_value(value) || !skip_space() || p_ == end_) {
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
        break;
    }
    for (const auto& [key, value] : member_slices_) {
        members_.push_back({view(key), view(value)});
    }
    return true;
}

bool FlatJsonReader::read_member_value(Slice& out) {
    if (p_ == end_) {
        return false;
    }
    switch (*p_) {
        case '"':
            return read_string(out);
        case 't':
            store("True", out);
            return literal("true");
        case 'f':
            store("False", out);
            return literal("false");
        case 'n':
            out = {};
            return literal("null");
        case '[':
        case '{':
            return false;  // nested: not flat
        default:
            return read_number(out);
    }
}

// p_ is on the opening quote. A string without escapes stays a slice of the text; the first
// escape moves it to decoded_.
bool FlatJsonReader::read_string(Slice& out) {
    ++p_;
    const char* const start = p_;
    out = {static_cast<std::size_t>(start - text_.data()), 0, false};
    for (;;) {
        const char* run = p_;
        // In one-line mode every non-ASCII byte is looked at for U+0085, U+2028 and U+2029.
        for (;;) {
            p_ = find_special(p_, end_, one_line_);
            if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x80) {
                break;
            }
            if (line_end_at(text_, static_cast<std::size_t>(p_ - text_.data())) > 0) {
                return false;
            }
            ++p_;
        }
        if (out.decoded) {
            decoded_.append(run, static_cast<std::size_t>(p_ - run));
        }
        if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) {
            return false;
        }
        if (*p_ == '"') {
            if (out.decoded) {
                out.length = decoded_.size() - out.offset;
            } else {
                out.length = static_cast<std::size_t>(p_ - start);
            }
            ++p_;
            return true;
        }
        if (!out.decoded) {
            store(std::string_view(start, static_cast<std::size_t>(p_ - start)), out);
        }
        ++p_;  // the backslash
        const std::size_t after = decode_json_escape(
            std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0, decoded_);
        if (after == std::string_view::npos) {
            return false;
        }
        p_ += after;
    }
}

// A number standing as a member value, in the text form of the value read_json_value gives.
bool FlatJsonReader::read_number(Slice& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    bool integer = true;
    if (!scan_json_number(p_, end_, integer)) {
        return false;
    }
    const char* const last = p_;
    if (integer) {
        char digits[24];
        std::to_chars_result written{};
        if (negative) {
            std::int64_t value = 0;
            if (const auto result = std::from_chars(start, last, value);
                result.ec == std::errc() && result.ptr == last) {
                written = std::to_chars(digits, digits + sizeof digits, value);
            }
        } else {
            std::uint64_t value = 0;
            if (const auto result = std::from_chars(start, last, value);
                result.ec == std::errc() && result.ptr == last) {
                written = std::to_chars(digits, digits + sizeof digits, value);
            }
        }
        if (written.ptr != nullptr) {
            store(std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)), out);
        } else {
            // Beyond 64 bits: the digits themselves.
            out = {static_cast<std::size_t>(start - text_.data()),
                   static_cast<std::size_t>(last - start), false};
        }
        return true;
    }
    double value = 0;
    if (const auto result = std::from_chars(start, last, value);
        result.ec != std::errc() || result.ptr != last) {
        return false;  // out of range: read_json_value decides
    }
    store(float_repr(value), out);
    return true;
}

}  // namespace tk
