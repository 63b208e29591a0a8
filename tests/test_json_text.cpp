#include "batch_image_generator/support/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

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
