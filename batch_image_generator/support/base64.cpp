/*
 * Converts between raw bytes and standard base64 text, with both directions built on the same
 * 64-character alphabet. The decoder looks up each input byte in a table computed at compile time,
 * which yields either a 6-bit value or a marker for white space, padding or an invalid byte. It
 * skips white space anywhere but otherwise is strict: stray characters, misplaced "=" and
 * incomplete groups throw Base64Error. The encoder emits padded output without line breaks, so the
 * decoder accepts whatever it produces.
 */
#include "batch_image_generator/support/base64.h"

#include <array>
#include <cstdint>

namespace tk {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The markers must stay above 63: decoding treats anything below 64 as a symbol value, and the
// fast path relies on each marker having a bit set above the low six.
constexpr std::uint8_t INVALID = 0xFF;
constexpr std::uint8_t SPACE = 0xFE;
constexpr std::uint8_t PAD = 0xFD;

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) {
        v = INVALID;
    }
    for (std::uint8_t i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(ALPHABET[i])] = i;
    }
    table[' '] = SPACE;
    table['\t'] = SPACE;
    table['\r'] = SPACE;
    table['\n'] = SPACE;
    table['='] = PAD;
    return table;
}

constexpr std::array<std::uint8_t, 256> TABLE = make_table();

// Spells the byte in hex, so control and non-ASCII bytes stay readable in an error message; "-"
// becomes 0x2d.
std::string describe_byte(unsigned char b) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "0x";
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 0xF]);
    return out;
}

}  // namespace

std::string base64_decode(std::string_view text) {
    // Upper bound on the output: four input characters give at most three bytes. White space and
    // padding only lower the count, and the final resize trims the excess.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    char* write = out.data();
    std::uint32_t group = 0;  // up to four 6-bit values
    int filled = 0;           // values in `group`
    int padding = 0;          // "=" seen so far
    std::size_t symbols = 0;  // alphabet characters and "=" (not white space)
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t pos = 0;
    while (pos < size) {
        // Fast path: four alphabet characters at a group boundary.
        if (filled == 0 && padding == 0 && pos + 4 <= size) {
            const std::uint32_t a = TABLE[data[pos]];
            const std::uint32_t b = TABLE[data[pos + 1]];
            const std::uint32_t c = TABLE[data[pos + 2]];
            const std::uint32_t d = TABLE[data[pos + 3]];
            // One OR tests all four at once, since a marker in any position pushes the result past
            // 63. On failure nothing is consumed, and the code below takes a single byte, handling
            // white space, padding and errors.
            if ((a | b | c | d) < 64) {
                const std::uint32_t n = (a << 18) | (b << 12) | (c << 6) | d;
                write[0] = static_cast<char>(n >> 16);
                write[1] = static_cast<char>((n >> 8) & 0xFF);
                write[2] = static_cast<char>(n & 0xFF);
                write += 3;
                pos += 4;
                symbols += 4;
                continue;
            }
        }
        const unsigned char ch = data[pos];
        const std::uint8_t value = TABLE[ch];
        if (value < 64) {
            if (padding > 0) {
                throw Base64Error("invalid base64: data after padding at position " +
                                  std::to_string(pos));
            }
            group = (group << 6) | value;
            ++symbols;
            if (++filled == 4) {
                write[0] = static_cast<char>((group >> 16) & 0xFF);
                write[1] = static_cast<char>((group >> 8) & 0xFF);
                write[2] = static_cast<char>(group & 0xFF);
                write += 3;
                group = 0;
                filled = 0;
            }
        } else if (value == SPACE) {
            // skipped
        } else if (value == PAD) {
            ++symbols;
            ++padding;
            // Padding completes a group of two or three characters, never more than two "=".
            if (filled + padding > 4 || filled < 2) {
                throw Base64Error("invalid base64: misplaced padding at position " +
                                  std::to_string(pos));
            }
        } else {
            throw Base64Error("invalid base64: unexpected character " + describe_byte(ch) +
                              " at position " + std::to_string(pos));
        }
        ++pos;
    }
    // Catches input that ends mid-group, such as "TQ" or "TQ=", so a non-empty tail below always
    // has its full padding.
    if (symbols % 4 != 0) {
        throw Base64Error("invalid base64: incorrect padding");
    }
    // Two leftover characters hold 12 bits, three hold 18; the lowest 4 or 2 bits are dropped
    // without being checked. "TQ==" gives 19 and 16, so group is 1232, and 1232 >> 4 is 77, "M".
    if (padding > 0) {
        if (filled == 2) {
            *write++ = static_cast<char>((group >> 4) & 0xFF);
        } else if (filled == 3) {
            *write++ = static_cast<char>((group >> 10) & 0xFF);
            *write++ = static_cast<char>((group >> 2) & 0xFF);
        }
    }
    out.resize(static_cast<std::size_t>(write - out.data()));
    return out;
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts matter where char is signed: a byte of 0x80 or more would otherwise
        // sign-extend and overwrite the bits of its neighbours.
        const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(ALPHABET[(n >> 18) & 63]);
        out.push_back(ALPHABET[(n >> 12) & 63]);
        out.push_back(ALPHABET[(n >> 6) & 63]);
        out.push_back(ALPHABET[n & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    // One or two bytes remain, and the missing ones count as zero bits. A lone "M" (77) yields 19
    // and 16, then two "=", giving "TQ==".
    if (rest > 0) {
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) {
            n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        out.push_back(ALPHABET[(n >> 18) & 63]);
        out.push_back(ALPHABET[(n >> 12) & 63]);
        out.push_back(rest == 2 ? ALPHABET[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

}  // namespace tk
