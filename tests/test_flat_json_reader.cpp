#include "batch_image_generator/support/flat_json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "batch_image_generator/support/json_reader.h"
#include "batch_image_generator/support/json_text.h"

namespace tk {
namespace {

// What the general reader makes of a flat value, in the flat reader's terms: the kind, the
// string, and every member's key with json_value_text of its value ("" when not flat).
std::string general_reading(const std::string& text) {
    Json value;
    if (!read_json_value_general(text, value)) {
        return "";
    }
    if (value.is_null()) {
        return "null";
    }
    if (value.is_string()) {
        return "string " + value.get<std::string>();
    }
    if (!value.is_object()) {
        return "";
    }
    std::string out = "object";
    for (const auto& [key, member] : value.items()) {
        if (member.is_array() || member.is_object()) {
            return "";
        }
        out += " [" + key + "]=[" + json_value_text(member) + "]";
    }
    return out;
}

std::string flat_reading(const std::string& text, bool one_line = false) {
    FlatJsonReader reader(text, one_line);
    std::size_t pos = 0;
    if (!reader.read(pos) || pos != text.size()) {
        return "";
    }
    switch (reader.kind()) {
        case FlatJsonReader::Kind::NULL_VALUE:
            return "null";
        case FlatJsonReader::Kind::STRING:
            return "string " + std::string(reader.string_value());
        case FlatJsonReader::Kind::OBJECT:
            break;
    }
    std::string out = "object";
    for (const auto& member : reader.members()) {
        out += " [" + std::string(member.key) + "]=[" + std::string(member.text) + "]";
    }
    return out;
}

TEST(FlatJsonReader, ReadsFlatValuesExactlyAsTheGeneralReader) {
    const std::vector<std::string> texts = {
        "null",
        "\"plain\"",
        "\"\"",
        "\"esc \\\" \\\\ \\/ \\b\\f\\n\\r\\t \\u00e9 \\ud83d\\ude00 \\u0000\"",
        "\"caf\u00e9 \u2028 \u3000 \U0001F600\"",
        "\"eight ch\"",
        "\"exactly sixteen!\"",
        "\"a \\\"quoted\\\" word spanning more than eight bytes\"",
        "{}",
        "{ }",
        "{\"prompt\": \"a\"}",
        "{\"prompt\":\"a\",\"size\":\"1024x1024\"}",
        "{\"a\" : 1 }",
        "{\n\t\"a\"\r\n:\n\"b\"\n}",
        "{\"t\": true, \"f\": false, \"n\": null}",
        "{\"i\": 0, \"neg\": -0, \"n\": -12, \"big\": 18446744073709551615}",
        "{\"over\": 18446744073709551616, \"under\": -9223372036854775809}",
        "{\"min\": -9223372036854775808, \"huge\": 123456789012345678901234567890}",
        "{\"f\": 8.0, \"g\": 8.5, \"e\": 1e16, \"E\": 2.5E-3, \"p\": 1E+2, \"z\": -0.0}",
        "{\"small\": 0.0001, \"tiny\": 1e-05, \"max\": 1.7976931348623157e308}",
        "{\"\\u0070rompt\": \"escaped key\"}",
        "{\"k\": \"\\u00e9\"}",
    };
    for (const std::string& text : texts) {
        const std::string general = general_reading(text);
        ASSERT_NE(general, "") << text;
        EXPECT_EQ(flat_reading(text), general) << text;
    }
}

TEST(FlatJsonReader, DeclinesWhatIsNotFlatOrNotJson) {
    const std::vector<std::string> texts = {
        "",
        "[]",
        "[\"a\"]",
        "1",
        "-2.5",
        "true",
        "false",
        "{\"a\": [1]}",
        "{\"a\": {}}",
        "{\"a\": 1e400}",
        "{\"a\": 1,}",
        "{\"a\" 1}",
        "{\"a\": 01}",
        "{\"a\": 1.}",
        "{\"a\": .5}",
        "{\"a\": +1}",
        "{\"a\": tru}",
        "{\"a\": NaN}",
        "{a: 1}",
        "{\"a\": \"b}",
        "\"tab\tinside\"",
        "\"newline\ninside\"",
        "\"bad \\x escape\"",
        "\"lone \\ud800 surrogate\"",
        "\"\\udc00\"",
        "nul",
        "\xEF\xBB\xBF\"x\"",
        "{\"a\": 1",
        "\"unterminated",
    };
    for (const std::string& text : texts) {
        EXPECT_EQ(flat_reading(text), "") << testing::PrintToString(text);
    }
}

TEST(FlatJsonReader, OneLineModeDeclinesValuesThatHoldALineEnd) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"{\"a\": \"b\"}", true},
        {"{\"a\": \"line\\nescaped is fine\"}", true},
        {"{\"a\": \"\u00a0\u3000 other non-ASCII is fine\"}", true},
        {"{\"a\":\n\"b\"}", false},
        {"{\"a\": \"b\"\r}", false},
        {"{\"a\": \"x\u2028y\"}", false},
        {"{\"a\": \"x\u2029y\"}", false},
        {"\"x\u0085y\"", false},
    };
    for (const auto& [text, accepted] : cases) {
        EXPECT_EQ(flat_reading(text, true) != "", accepted) << testing::PrintToString(text);
        EXPECT_NE(flat_reading(text, false), "") << testing::PrintToString(text);
    }
}

TEST(FlatJsonReader, KeepsRepeatedKeysInOrderAndStopsAfterTheValue) {
    const std::string text = "{\"a\": 1, \"b\": 2, \"a\": 3} {\"next\": 4}";
    FlatJsonReader reader(text, false);
    std::size_t pos = 0;
    ASSERT_TRUE(reader.read(pos));
    EXPECT_EQ(pos, text.find(' ', text.find('}')));
    std::vector<std::pair<std::string, std::string>> members;
    for (const auto& member : reader.members()) {
        members.emplace_back(member.key, member.text);
    }
    EXPECT_EQ(members, (std::vector<std::pair<std::string, std::string>>{
                           {"a", "1"}, {"b", "2"}, {"a", "3"}}));
    // The next value reuses the storage and shows only its own members.
    ++pos;
    ASSERT_TRUE(reader.read(pos));
    ASSERT_EQ(reader.members().size(), 1u);
    EXPECT_EQ(reader.members()[0].key, "next");
    // A declined value leaves the position where it was.
    const std::string bad = "[1]";
    FlatJsonReader declined(bad, false);
    std::size_t at = 0;
    EXPECT_FALSE(declined.read(at));
    EXPECT_EQ(at, 0u);
}

}  // namespace
}  // namespace tk
