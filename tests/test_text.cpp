#include "batch_image_generator/support/text.h"

#include <gtest/gtest.h>

namespace tk {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim("\u3000\u00a0 a b\t\u2028\r\n"), "a b");
    EXPECT_EQ(trim("\x1c\x1f x \x1e"), "x");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim(""), "");
    // Zero-width space and the byte-order mark are not white space.
    EXPECT_EQ(trim("\u200bx\ufeff"), "\u200bx\ufeff");
    // Invalid bytes are kept, never dropped.
    EXPECT_EQ(trim(" \xff "), "\xff");
}

TEST(Text, LowerCasingIsUnicodeAware) {
    EXPECT_EQ(to_lower("ÄRGER ÜBER STRAẞE"), "ärger über straße");
    EXPECT_EQ(to_lower("ПРИВЕТ Мир"), "привет мир");
    EXPECT_EQ(to_lower("ABC-123"), "abc-123");
    EXPECT_EQ(trim_lower("  ΣΟΦΙΑ\u3000"), "σοφια");
}

TEST(Text, SplitLinesEndsAtEverySeparator) {
    const std::vector<std::string> expected = {"a", "b", "c", "d", "e", "f",
                                               "g", "h", "i", "j", "k", ""};
    EXPECT_EQ(split_lines("a\nb\r\nc\rd\ve\ff\x1cg\x1dh\x1ei\u0085j\u2028k\u2029\n"), expected);
    EXPECT_EQ(split_lines(""), std::vector<std::string>{});
    EXPECT_EQ(split_lines("x"), std::vector<std::string>{"x"});
    EXPECT_EQ(split_lines("x\n"), std::vector<std::string>{"x"});
    EXPECT_EQ(split_lines("\n\nx"), (std::vector<std::string>{"", "", "x"}));
    // U+001F is white space but does not end a line.
    EXPECT_EQ(split_lines("a\x1f"
                          "b"),
              std::vector<std::string>{"a\x1f"
                                       "b"});
}

// Texts whose first byte outside printable ASCII stands at every offset around the eight- and
// thirty-two-byte steps of the ASCII fast paths.
TEST(Text, FastPathsFindTheFirstSpecialByteAtAnyOffset) {
    for (std::size_t offset = 0; offset <= 70; ++offset) {
        const std::string ascii(offset, 'A');
        const std::string lower(offset, 'a');
        const std::string at = " at offset " + std::to_string(offset);
        // UTF-8 checking reports the exact position of the first bad byte.
        EXPECT_EQ(describe_utf8_error(ascii + "\xff" + ascii),
                  "'utf-8' codec can't decode byte 0xff in position " + std::to_string(offset) +
                      ": invalid start byte")
            << at;
        EXPECT_TRUE(is_valid_utf8(ascii + "\u00e9" + ascii)) << at;
        // Lower-casing takes the Unicode way as soon as one character is not ASCII.
        EXPECT_EQ(to_lower(ascii + "\u00c9" + ascii), lower + "\u00e9" + lower) << at;
        EXPECT_EQ(to_lower(ascii), lower) << at;
        // Every line end is found wherever it stands.
        for (const std::string separator : {"\n", "\r\n", "\v", "\x1e", "\u0085", "\u2028"}) {
            EXPECT_EQ(split_lines(ascii + separator + "z"), (std::vector<std::string>{ascii, "z"}))
                << at << " " << testing::PrintToString(separator);
        }
        // Bytes that only look like the start of a line end are text.
        EXPECT_EQ(split_lines(ascii + "\u00e9\u2030"),
                  std::vector<std::string>{ascii + "\u00e9\u2030"})
            << at;
        // Digits in any script, ASCII or not, wherever they stand.
        EXPECT_EQ(keep_decimal_digits(ascii + "1\u0662" + ascii + "3"), "1\u06623") << at;
    }
}

TEST(Text, TrimLooksAtBothEndsWhateverTheyHold) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc", "abc"},
        {"a b", "a b"},
        {"\u00a0a", "a"},
        {"a\u00a0", "a"},
        {"\u00e9a\u3000", "\u00e9a"},
        {"a\x7f", "a\x7f"},
        {"\x1f"
         "a\x1f",
         "a"},
        {"!", "!"},
        {" ", ""},
        {"\u2028", ""},
    };
    for (const auto& [text, trimmed] : cases) {
        EXPECT_EQ(trim_view(text), trimmed) << testing::PrintToString(text);
    }
}

TEST(Text, LineReaderGivesTheLinesOfSplitLinesOneByOne) {
    const std::string text = "a\r\nb\rc\u2029\n\nd\u0085";
    LineReader reader(text);
    std::vector<std::string> lines;
    std::string_view line;
    while (reader.next(line)) {
        lines.emplace_back(line);
    }
    EXPECT_EQ(lines, split_lines(text));
    EXPECT_EQ(reader.position(), text.size());
    // Starting in the middle, at the start of a line.
    LineReader from_c(text, text.find('c'));
    ASSERT_TRUE(from_c.next(line));
    EXPECT_EQ(line, "c");
    EXPECT_EQ(from_c.position(), text.find('c') + 4);
    // The length of the line end at a position.
    const std::vector<std::pair<std::string, std::size_t>> ends = {
        {"\r\n", 2},   {"\r", 1},     {"\n", 1},       {"\f", 1},   {"\x1d", 1}, {"\u0085", 2},
        {"\u2029", 3}, {"\u2030", 0}, {"\xe2\x80", 0}, {"\xc2", 0}, {"\x1f", 0}, {"", 0}};
    for (const auto& [bytes, length] : ends) {
        EXPECT_EQ(line_end_at(bytes, 0), length) << testing::PrintToString(bytes);
    }
}

TEST(Text, DecimalDigitsInAnyScript) {
    EXPECT_EQ(keep_decimal_digits("12s"), "12");
    EXPECT_EQ(keep_decimal_digits("\u0661\u0662 x"), "\u0661\u0662");
    EXPECT_EQ(keep_decimal_digits("\u00b2\u2155"), "");  // superscript two and 1/5 are not Nd
}

TEST(Text, Utf8Validation) {
    EXPECT_TRUE(is_valid_utf8("plain \u00e9\U0001F600"));
    const std::vector<std::string> invalid = {
        "\xff", "a\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"};
    for (const auto& s : invalid) {
        EXPECT_FALSE(is_valid_utf8(s)) << testing::PrintToString(s);
    }
    EXPECT_EQ(describe_utf8_error("ab\xff"),
              "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte");
    EXPECT_EQ(to_code_points("a\xff\u00e9"), (std::u32string{U'a', U'\uFFFD', U'\u00e9'}));
}

}  // namespace
}  // namespace tk
