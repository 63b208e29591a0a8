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
