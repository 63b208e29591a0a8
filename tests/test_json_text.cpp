#include "batch_image_generator/support/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tk {
namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

TEST(IndentedJson, WritesTheIndentedAsciiFormByteForByte) {
    Json doc = Json::object();
    doc["text"] =
        "caf\u00e9 \U0001F600 \"q\" back\\slash / tab\t nl\n cr\r bs\b ff\f bell\a del\x7f"
        " nbsp\u00a0 \u2028";
    doc["empty_list"] = Json::array();
    doc["empty_object"] = Json::object();
    doc["numbers"] = Json::array({0, -7, 18446744073709551615ull, 1.0, 0.5, 1e16, 1e-05,
                                  123456789.125, -0.0, 0.0001, 2.5e-300});
    doc["flags"] = Json::array({true, false, nullptr});
    doc["nested"] = Json::object();
    doc["nested"]["a"] = Json::array({Json::object({{"b", Json::array()}})});
    doc["nested"]["\u00fc"] = 1;

    const std::string expected = R"({
  "text": "caf\u00e9 \ud83d\ude00 \"q\" back\\slash / tab\t nl\n cr\r bs\b ff\f bell\u0007 del\u007f nbsp\u00a0 \u2028",
  "empty_list": [],
  "empty_object": {},
  "numbers": [
    0,
    -7,
    18446744073709551615,
    1.0,
    0.5,
    1e+16,
    1e-05,
    123456789.125,
    -0.0,
    0.0001,
    2.5e-300
  ],
  "flags": [
    true,
    false,
    null
  ],
  "nested": {
    "a": [
      {
        "b": []
      }
    ],
    "\u00fc": 1
  }
})";
    EXPECT_EQ(indented_json(doc, 0, "\n"), expected);
    EXPECT_EQ(indented_json(doc, 0, "\r\n"), replace_all(expected, "\n", "\r\n"));
    // As a value two levels down: every line after the first moves in by four spaces.
    EXPECT_EQ(indented_json(doc, 2, "\r\n"), replace_all(expected, "\n", "\r\n    "));
}

TEST(IndentedJson, EscapesEveryCharacterOutsidePrintableAscii) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"plain ~ text", R"("plain ~ text")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", R"("\u007f")"},
        {"\u0080\u00ff\u0100", R"("\u0080\u00ff\u0100")"},
        {"\uffff\U00010000\U0010FFFF", R"("\uffff\ud800\udc00\udbff\udfff")"},
        {"\xE2\x82\xAC", R"("\u20ac")"},
        {"a/b", R"("a/b")"},
        {"bad \xff\xc3 end", R"("bad \ufffd\ufffd end")"},
        {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
        {"cut \xe2\x82 inside", R"("cut \ufffd\ufffd inside")"},
        {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(indented_json(c.text), c.expected) << c.expected;
        // Keys too, also when the text stands inside a larger value.
        const Json object = {{c.text, Json::array({c.text})}};
        EXPECT_EQ(indented_json(object, 0, "\n"),
                  "{\n  " + c.expected + ": [\n    " + c.expected + "\n  ]\n}")
            << c.expected;
    }
}

// A member read from a record or a server message: json_string_member takes strings only,
// json_member_text turns any value into text.
// Escaped wherever it stands (a key, a value, deep inside), the rest written as dump(-1) writes
// it, and parsed back to the same value.
TEST(TerminalJson, EscapesDelC1AndBidiControlsAndKeepsTheValue) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\x7f", "\\u007f"},
        {"\xc2\x80", "\\u0080"},
        {"\xc2\x9b", "\\u009b"},
        {"\xc2\x9f", "\\u009f"},
        {"\u061c", "\\u061c"},
        {"\u200e", "\\u200e"},
        {"\u200f", "\\u200f"},
        {"\u202a", "\\u202a"},
        {"\u202d", "\\u202d"},
        {"\u202e", "\\u202e"},
        {"\u2066", "\\u2066"},
        {"\u2069", "\\u2069"},
        // Kept as they are: their neighbours, and what is no control.
        {"\u00a0", "\u00a0"},
        {"\u00e9", "\u00e9"},
        {"\u200d", "\u200d"},
        {"\u2029", "\u2029"},
        {"\u202f", "\u202f"},
        {"\u2065", "\u2065"},
        {"\u206a", "\u206a"},
        {"\u0600", "\u0600"},
        {"\U0001F600", "\U0001F600"},
        // Controls below U+0020 are escaped by the dump itself.
        {"\x1b", "\\u001b"},
    };
    for (const auto& [raw, escaped] : cases) {
        Json value = Json::object();
        value["k" + raw] = Json::array({"a" + raw + "b", Json::object({{"n", raw}})});
        const std::string text = terminal_json(value);
        EXPECT_EQ(text,
                  "{\"k" + escaped + "\":[\"a" + escaped + "b\",{\"n\":\"" + escaped + "\"}]}")
            << testing::PrintToString(raw);
        EXPECT_EQ(Json::parse(text), value) << text;
    }
    // Bytes that are not UTF-8 are replaced, as the plain dump replaces them.
    EXPECT_EQ(terminal_json(Json("x\xff\x7f")), "\"x\ufffd\\u007f\"");
}

TEST(JsonMembers, StringMemberTakesOnlyStringsWhereMemberTextTakesAnyValue) {
    const Json object = Json::parse(R"({"name": "fox", "count": 12, "none": null, "list": [1]})");
    struct Case {
        Json object;
        std::string_view key;
        std::string string_member;
        std::string member_text;
    };
    const Case cases[] = {
        {object, "name", "fox", "fox"}, {object, "count", "", "12"},
        {object, "none", "", ""},       {object, "list", "", "[1]"},
        {object, "missing", "", ""},    {Json::array({"name"}), "name", "", ""},
        {Json("name"), "name", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " of " + c.object.dump());
        EXPECT_EQ(json_string_member(c.object, c.key), c.string_member);
        EXPECT_EQ(json_member_text(c.object, c.key), c.member_text);
    }
}

}  // namespace
}  // namespace tk
