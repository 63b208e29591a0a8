#include "batch_image_generator/generator/records/manifest_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch_image_generator/support/json.h"
#include "batch_image_generator/support/json_reader.h"
#include "batch_image_generator/support/json_text.h"

namespace tk {
namespace {

// A text is taken as laid out exactly when it is the writer's text of what it reads as.
bool written_by_the_writer(const std::string& text) {
    Json value;
    return read_json_value(text, value) && value.is_object() && indented_json(value) == text;
}

TEST(ManifestLayout, AcceptsExactlyWhatTheWriterWrites) {
    const Json document = Json::parse(R"({
        "updated_at": "2026-12-15T10:15:00+00:00",
        "text": "caf\u00e9 \ud83d\ude00 \"q\" back\\slash / tab\t nl\n del\u007f nul\u0000",
        "numbers": [0, -7, 12345678901234567890, 2.5, -0.0, 1e+16, 0.0001],
        "nested": {"empty_list": [], "empty_object": {}, "deep": [[{"a": true, "b": null}]]},
        "entries": [{"x": 1}, 2, "three"]
    })");
    const std::string laid_out = indented_json(document);
    const auto members = laid_out_members(laid_out);
    ASSERT_TRUE(members.has_value());
    ASSERT_EQ(members->size(), 5u);
    std::size_t i = 0;
    for (const auto& [key, value] : document.items()) {
        EXPECT_EQ((*members)[i].key, key);
        EXPECT_EQ((*members)[i].value, indented_json(value, 1));
        ++i;
    }
    const std::vector<std::string_view> elements = laid_out_elements(members->back().value, 1);
    ASSERT_EQ(elements.size(), 3u);
    EXPECT_EQ(elements[0], indented_json(Json::parse(R"({"x": 1})"), 2));
    EXPECT_EQ(elements[2], "\"three\"");
    EXPECT_TRUE(laid_out_elements("[]", 1).empty());

    // Anything else goes to the JSON reader: each of these differs from the writer's text in
    // one way.
    const std::string prefix = "{\n  \"a\": ";
    const std::vector<std::string> others = {
        prefix + "\"\\/\"\n}",               // an escaped slash
        prefix + "\"\\u0041\"\n}",           // printable ASCII escaped
        prefix + "\"\\u00E9\"\n}",           // upper-case hex
        prefix + "\"\\u000a\"\n}",           // a line feed not as \n
        prefix + "\"\\ud83d\"\n}",           // a lone surrogate
        prefix + "\"\xc3\xa9\"\n}",          // a raw byte outside ASCII
        prefix + "-0\n}",                    // reads as 0
        prefix + "1.50\n}",                  // reads as 1.5
        prefix + "01\n}",                    // not JSON
        prefix + "99999999999999999999\n}",  // beyond 64 bits
        prefix + "1,\n  \"a\": 2\n}",        // a repeated key
        prefix + "1\n}\n",                   // a line end after the brace
        "{\n\t\"a\": 1\n}",                  // a tab for indentation
        "{\"a\": 1}",                        // compact
        prefix + "[\n    1,\n    2",         // cut off
        "[\n  1\n]",                         // not an object
    };
    for (const std::string& text : others) {
        EXPECT_FALSE(laid_out_members(text).has_value()) << text;
        EXPECT_FALSE(written_by_the_writer(text)) << text;
    }
}

TEST(ManifestLayout, PicksTheFieldsOfAnEntryWithoutATree) {
    const Json entry = Json::parse(R"({
        "status": "success",
        "prompt": "caf\u00e9 \ud83d\ude00 \"q\"\\n",
        "count": 3,
        "settings": {"provider": "openai", "model": "gpt-image-1.5", "nested": {"model": "no"}},
        "model": "top"
    })");
    const std::string text = indented_json(entry, 2);
    EXPECT_EQ(laid_out_string_member(text, 2, "status"), "success");
    EXPECT_EQ(laid_out_string_member(text, 2, "prompt"), entry["prompt"].get<std::string>());
    EXPECT_EQ(laid_out_string_member(text, 2, "count"), std::nullopt) << "not a string";
    EXPECT_EQ(laid_out_string_member(text, 2, "missing"), std::nullopt);
    EXPECT_EQ(laid_out_string_member(text, 2, "model"), "top") << "a member of this level only";
    const std::string_view settings = laid_out_member(text, 2, "settings");
    EXPECT_EQ(settings, indented_json(entry["settings"], 3));
    EXPECT_EQ(laid_out_string_member(settings, 3, "model"), "gpt-image-1.5");
}

}  // namespace
}  // namespace tk
