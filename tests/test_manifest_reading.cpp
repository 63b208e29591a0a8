#include "batch_image_generator/generator/records/manifest_reading.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch_image_generator/support/json.h"
#include "batch_image_generator/support/json_text.h"

#include "tests/support/temp_dir.h"

namespace tk {
namespace {

const Json DOCUMENT = Json::parse(R"({
  "updated_at": "2026-12-15T10:15:00+00:00",
  "note": {"b": 1, "a": [true, null]},
  "runs": [{"run_id": "run-a"}],
  "entries": [{"status": "success", "prompt": "caf\u00e9"}, 7]
})");

// The store's own text and a hand-edited one of the same document read alike: the same members
// in the same order, each value as the layout writes it.
TEST(ManifestReading, TheLayoutAndAnyOtherJsonTextReadAlike) {
    const std::string laid_out = indented_json(DOCUMENT);
    const std::string hand_edited = DOCUMENT.dump();
    const ManifestReading fast = read_manifest_text(laid_out);
    const ManifestReading parsed = read_manifest_text(hand_edited);
    ASSERT_EQ(fast.fault, ManifestReading::Fault::none);
    ASSERT_EQ(parsed.fault, ManifestReading::Fault::none);
    EXPECT_TRUE(fast.in_layout);
    EXPECT_FALSE(parsed.in_layout);
    ASSERT_EQ(fast.members.size(), 4u);
    ASSERT_EQ(parsed.members.size(), 4u);
    for (std::size_t i = 0; i < fast.members.size(); ++i) {
        EXPECT_EQ(fast.members[i].key, parsed.members[i].key);
        EXPECT_EQ(fast.members[i].value, parsed.members[i].value);
        EXPECT_EQ(fast.members[i].value, indented_json(DOCUMENT[fast.members[i].key], 1));
    }
    // A value in the layout is where the file holds it.
    EXPECT_EQ(fast.member("runs").data(), laid_out.data() + laid_out.find("[\n    {"));
    const std::vector<std::string_view> entries = parsed.elements("entries");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries, fast.elements("entries"));
    EXPECT_EQ(entries[0], indented_json(DOCUMENT["entries"][0], 2));
    EXPECT_EQ(entries[1], "7");
    EXPECT_TRUE(parsed.elements("note").empty()) << "not a list";
    EXPECT_TRUE(parsed.elements("missing").empty());
    EXPECT_TRUE(parsed.member("missing").empty());
}

TEST(ManifestReading, TextsThatCannotBeUsedSayWhy) {
    struct Case {
        std::string text;
        ManifestReading::Fault fault;
        std::string reason;
    };
    const Case cases[] = {
        {"{\"runs\": [\xff]}", ManifestReading::Fault::unusable, "it is not valid UTF-8"},
        {"\xEF\xBB\xBF{}", ManifestReading::Fault::unusable,
         "it is not valid JSON (it starts with a byte order mark)"},
        {"{\"runs\": [oops", ManifestReading::Fault::unusable, "it is not valid JSON ("},
        {"", ManifestReading::Fault::unusable, "it is not valid JSON ("},
        {std::string(600, '[') + std::string(600, ']'), ManifestReading::Fault::too_deep, ""},
        {"[1, 2]", ManifestReading::Fault::not_an_object, ""},
        {"\"text\"", ManifestReading::Fault::not_an_object, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        const ManifestReading reading = read_manifest_text(c.text);
        EXPECT_EQ(reading.fault, c.fault);
        EXPECT_TRUE(reading.reason.starts_with(c.reason)) << reading.reason;
        EXPECT_TRUE(reading.members.empty());
    }
}

TEST(ManifestReading, TheFileOfAFolderIsReadWithItsTextKept) {
    testing::TempDir dir;
    EXPECT_FALSE(read_manifest_file(dir.path()).has_value()) << "no file";
    // Short enough to be kept inside a string object: the reading must still own it.
    testing::write_file(dir.path() / "manifest.json", "{\n  \"a\": 1\n}");
    const std::optional<ManifestReading> reading = read_manifest_file(dir.path());
    ASSERT_TRUE(reading.has_value());
    EXPECT_TRUE(reading->in_layout);
    EXPECT_EQ(reading->member("a"), "1");
}

}  // namespace
}  // namespace tk
