#include "batch_image_generator/support/flat_json_reader.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "batch_image_generator/support/json_reader.h"
#include "batch_image_generator/support/json_text.h"
#include "batch_image_generator/support/text.h"

namespace tk {
namespace {

constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

// Flags the bytes of `word` below `limit` (at most 0x80) in their high bits. Bytes above the
// lowest flagged one may be flagged wrongly; the lowest flag is always exact.
constexpr std::uint64_t bytes_below(std::uint64_t word, unsigned char limit) {
    return (word - ONES * limit) & ~word & HIGH_BITS;
}

bool is_special(unsigned char byte, bool non_ascii) {
    return byte == '"' || byte == '\\' || byte < 0x20 || (non_ascii && byte >= 0x80);
}

// The first byte at or after `p` that ends a plain run inside a string: a quote, a backslash,
// a control character, or (with `non_ascii`) a byte of a multi-byte character; `end` if none.
const char* find_special(const char* p, const char* end, bool non_ascii) {
#if defined(__SSE2__)
    // Sixteen bytes per step: a byte is flagged by equality with a quote or backslash, by being
    // at most 0x1F (unsigned), or by its high bit.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1F);
    const int high_mask = non_ascii ? 0xFFFF : 0;
    for (; end - p >= 16; p += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i flagged = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
            _mm_cmpeq_epi8(_mm_min_epu8(bytes, control_max), bytes));
        const int mask = _mm_movemask_epi8(flagged) | (_mm_movemask_epi8(bytes) & high_mask);
        if (mask != 0) {
            return p + std::countr_zero(static_cast<unsigned>(mask));
        }
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        const std::uint64_t high = non_ascii ? HIGH_BITS : 0;
        for (; end - p >= 8; p += 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            const std::uint64_t flags = (word & high) | bytes_below(word ^ (ONES * '"'), 1) |
                                        bytes_below(word ^ (ONES * '\\'), 1) |
                                        bytes_below(word, 0x20);
            if (flags != 0) {
                return p + std::countr_zero(flags) / 8;
            }
        }
    }
    while (p != end && !is_special(static_cast<unsigned char>(*p), non_ascii)) {
        ++p;
    }
    return p;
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
