#include "batch_image_generator/support/byte_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tk {
namespace {

// The first byte of `text` in `bytes`, one byte at a time.
std::size_t reference_find(const std::string& text, const ByteClass& bytes) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (bytes.contains(static_cast<unsigned char>(text[i]))) {
            return i;
        }
    }
    return text.size();
}

// Every class the readers use, with one matching byte put at every position of texts of
// every length up to 40 (so that the sixteen-byte, eight-byte and byte-by-byte steps all find
// it), over a filler that must not match. The fillers include bytes next to a class's edges
// (0x1F/0x20, 0x7F/0x80) and a run that makes the word-wise subtraction borrow.
TEST(FindByteOf, AgreesWithAByteByByteSearchAtEveryPosition) {
    struct Case {
        const char* name;
        ByteClass bytes;
        std::vector<char> hits;     // bytes of the class
        std::vector<char> fillers;  // bytes outside it
    };
    const Case cases[] = {
        {"csv field end",
         {.equal = {',', '\n', '\r'}, .equal_count = 3},
         {',', '\n', '\r'},
         {'a', '"', '\x0b', '\x80', '\xff', '-', '\x00'}},
        {"json string special",
         {.equal = {'"', '\\'}, .equal_count = 2, .below = 0x20},
         {'"', '\\', '\x00', '\x1f', '\n'},
         {' ', 'a', '\x7f', '\x80', '\xe2', '!', '#', '['}},
        {"json string special or non-ASCII",
         {.equal = {'"', '\\'}, .equal_count = 2, .below = 0x20, .non_ascii = true},
         {'"', '\\', '\x01', '\x80', '\xff'},
         {' ', 'z', '\x7f', '!'}},
        {"non-ASCII", {.non_ascii = true}, {'\x80', '\xc3', '\xff'}, {'\x00', ' ', '\x7f'}},
        {"not printable ASCII",
         {.below = 0x20, .non_ascii = true},
         {'\x00', '\x1f', '\x80', '\xfe'},
         {' ', '~', '\x7f', 'A'}},
        {"control", {.below = 0x20}, {'\x00', '\x09', '\x1f'}, {' ', '\x7f', '\x80', '\xff'}},
    };
    for (const Case& c : cases) {
        for (const char filler : c.fillers) {
            for (std::size_t length = 0; length <= 40; ++length) {
                const std::string plain(length, filler);
                ASSERT_EQ(find_byte_of(plain.data(), plain.data() + length, c.bytes),
                          plain.data() + length)
                    << c.name << ", filler " << int(static_cast<unsigned char>(filler));
                for (std::size_t at = 0; at < length; ++at) {
                    for (const char hit : c.hits) {
                        std::string text = plain;
                        text[at] = hit;
                        // A second hit later must not move the answer.
                        if (at + 3 < length) {
                            text[at + 3] = c.hits.front();
                        }
                        const char* found =
                            find_byte_of(text.data(), text.data() + length, c.bytes);
                        ASSERT_EQ(static_cast<std::size_t>(found - text.data()),
                                  reference_find(text, c.bytes))
                            << c.name << ", length " << length << ", hit at " << at << " byte "
                            << int(static_cast<unsigned char>(hit)) << ", filler "
                            << int(static_cast<unsigned char>(filler));
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace tk
