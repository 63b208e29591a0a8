#include "batch_image_generator/generator/records/skip_done.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "batch_image_generator/generator/records/manifest.h"
#include "batch_image_generator/generator/records/pending_batch.h"
#include "batch_image_generator/support/json.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace tk {
namespace {

using testing::TempDir;

RunSettings image_settings(const fs::path& folder) {
    RunSettings s;
    s.provider = "openai";
    s.generation_mode = "image";
    s.model = "gpt-image-1";
    s.quality = "medium";
    s.output_format = "png";
    s.video_seconds = "8";
    s.output_folder = folder.string();
    return s;
}

PromptItemPtr item(std::string prompt, std::string asset_id = {}, std::string category = {}) {
    return std::make_shared<const PromptItem>(PromptItem{.prompt = std::move(prompt),
                                                         .asset_id = std::move(asset_id),
                                                         .category = std::move(category)});
}

// A manifest entry as a run writes it, with its file created unless `file` is false.
Json entry(const fs::path& folder, const std::string& final_prompt, const std::string& filename,
           const std::string& status = "success", const std::string& category = {},
           const std::string& model = "gpt-image-1", bool file = true) {
    const fs::path path = folder / filename;
    if (file) {
        std::ofstream(path) << "picture";
    }
    return Json{
        {"status", status},
        {"filename", filename},
        {"final_prompt", final_prompt},
        {"category", category},
        {"output_path", path.string()},
        {"settings", {{"provider", "openai"}, {"generation_mode", "image"}, {"model", model}}}};
}

void write_manifest(const fs::path& folder, const Json& entries) {
    std::ofstream(folder / "manifest.json")
        << Json{{"runs", Json::array()}, {"entries", entries}}.dump(2);
}

TEST(SkipDone, OnlyASuccessWhoseFileStillExistsAndWhoseValuesMatchCoversAnItem) {
    TempDir dir;
    const fs::path f = dir.path();
    write_manifest(f, Json::array({
                          entry(f, "a fox", "a_fox.png"),
                          entry(f, "a cat", "a_cat.png", "failure"),
                          entry(f, "a dog", "a_dog.png", "success", {}, "gpt-image-1", false),
                          entry(f, "an owl", "an_owl.png", "success", {}, "dall-e-3"),
                          entry(f, "a bat", "a_bat.png", "success", "Animals"),
                          entry(f, "style: a bee", "a_bee.png"),
                      }));
    const DoneResults done = DoneResults::load(f);
    EXPECT_EQ(done.size(), 4u);

    struct Case {
        PromptItemPtr item;
        bool covered;
        const char* why;
    };
    const Case cases[] = {
        {item("a fox"), true, "same values, file there"},
        {item("  a fox "), false, "each result covers one item"},
        {item("a cat"), false, "failures do not count"},
        {item("a dog"), false, "the file is gone"},
        {item("an owl"), false, "another model"},
        {item("a bat"), false, "another category"},
        {item("a bat", {}, "Animals"), true, "same category"},
        {item("a bee"), false, "the final prompt differs"},
        {item(""), false, "cannot be planned"},
    };
    PromptItems items;
    for (const auto& c : cases) {
        items.push_back(c.item);
    }
    const std::vector<bool> covered =
        done.covered_items(items, plan_values(items, image_settings(f)));
    ASSERT_EQ(covered.size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(covered[i], cases[i].covered) << i << ": " << cases[i].why;
    }
    PromptItems rest = items_not_done(items, covered);
    EXPECT_EQ(rest.size(), items.size() - 2);
    EXPECT_EQ(rest.front(), items[1]);

    // A prompt prefix makes the final prompts of the bee match.
    RunSettings styled = image_settings(f);
    styled.prompt_prefix = "style:";
    EXPECT_EQ(done.covered_items({item("a bee")}, plan_values({item("a bee")}, styled)),
              std::vector<bool>{true});
}

TEST(SkipDone, AssetIdsClaimTheResultsNamedAfterThemFirst) {
    TempDir dir;
    const fs::path f = dir.path();
    write_manifest(f, Json::array({
                          entry(f, "a sword", "sword.png"),
                          entry(f, "a sword", "sword-2-2.webp"),
                          entry(f, "a sword", "swordfish.png"),
                          entry(f, "a sword", "axe.png"),
                      }));
    const PromptItems items = {item("a sword"),           item("a sword", "sword"),
                               item("a sword", "sword"),  item("a sword", "sword"),
                               item("a sword", "shield"), item("a sword")};
    const std::vector<bool> covered =
        DoneResults::load(f).covered_items(items, plan_values(items, image_settings(f)));
    // Two results carry the id "sword" ("swordfish" does not); the items without an id take the
    // other two; "shield" has none.
    EXPECT_EQ(covered, (std::vector<bool>{true, true, true, false, false, true}));
}

TEST(SkipDone, AMissingOrBrokenManifestMeansNothingIsDone) {
    TempDir dir;
    EXPECT_EQ(DoneResults::load(dir.path() / "missing").size(), 0u);
    for (const char* text : {"{not json", "[1, 2]", "{\"entries\": 3}", "\xff\xfe{}"}) {
        std::ofstream(dir.path() / "manifest.json") << text;
        const DoneResults done = DoneResults::load(dir.path());
        EXPECT_EQ(done.size(), 0u) << text;
        EXPECT_EQ(done.covered_items({item("a fox")},
                                     plan_values({item("a fox")}, image_settings(dir.path()))),
                  std::vector<bool>{false});
    }
}

// A run's own load of the records tells what is done, also when manifest.json was unreadable
// and had to be set aside: then the entries of the set-aside file that can still be read, or the
// success rows of the CSV log, whichever tell more.
TEST(SkipDone, TheRunsLoadTellsWhatIsDoneEvenFromAManifestSetAside) {
    struct Case {
        const char* name;
        const char* manifest;  // "whole", "cut" (inside its last entry) or "garbage"
        bool keep_log;
        std::size_t covered;
    };
    const Case cases[] = {
        {"manifest whole", "whole", false, 3},
        {"manifest cut off, no log", "cut", false, 2},
        {"manifest garbage, log whole", "garbage", true, 3},
        {"manifest cut off, log whole", "cut", true, 3},
        {"manifest garbage, no log", "garbage", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path f = dir.path();
        const RunSettings settings = image_settings(f);
        const PromptItems items = {item("a fox"), item("a cat"), item("an owl")};
        {
            ManifestStore store(f);
            store.start_run(
                RunRecord{"run-a", "2026-12-15T10:15:00+00:00", RunStatus::running, settings, 3});
            UsedPaths used;
            for (std::size_t i = 0; i < items.size(); ++i) {
                const int index = static_cast<int>(i) + 1;
                const GenerationPlan plan =
                    build_generation_plan(*items[i], index, settings, f, used);
                used.insert(plan.output_path);
                std::ofstream(plan.output_path) << "picture";
                store.append_entry(build_result_entry("run-a", *items[i], index, plan,
                                                      plan.output_path, EntryStatus::success, 1,
                                                      ""));
            }
        }
        const fs::path manifest = f / "manifest.json";
        std::ifstream in(manifest, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        in.close();
        if (std::string_view(c.manifest) == "cut") {
            std::ofstream(manifest, std::ios::binary) << text.substr(0, text.rfind("\"settings\""));
        } else if (std::string_view(c.manifest) == "garbage") {
            std::ofstream(manifest, std::ios::binary) << "{\"runs\": [oops";
        }
        if (!c.keep_log) {
            fs::remove(f / "generation_log.csv");
        }
        const ManifestStore store(f, {}, true);
        EXPECT_EQ(store.set_aside_path().has_value(), std::string_view(c.manifest) != "whole");
        const std::vector<bool> covered =
            store.done_results().covered_items(items, plan_values(items, settings));
        EXPECT_EQ(static_cast<std::size_t>(std::count(covered.begin(), covered.end(), true)),
                  c.covered);
        if (std::string_view(c.manifest) == "whole") {
            EXPECT_EQ(DoneResults::load(f).size(), store.done_results().size());
        }
    }
}

// The one answer both front ends take: what the records cover, a half-price batch still to be
// collected counting as done, and what skipping it leaves, each under its position.
TEST(SkipDone, DoneItemsCountPendingBatchItemsAndLeaveTheRestInOrder) {
    TempDir dir;
    const fs::path f = dir.path();
    write_manifest(f, Json::array({entry(f, "a fox", "a_fox.png")}));
    const RunSettings settings = image_settings(f);
    PendingBatch pending;
    pending.run_id = "20261215T101500Z-abcd";
    pending.batch_ids = {"batch_1"};
    const PromptItemPtr sent = item("a cat");
    PendingBatchItem sent_item;
    sent_item.custom_id = "item-1";
    sent_item.index = 1;
    sent_item.item = *sent;
    sent_item.plan = *plan_values({sent}, settings).front();
    pending.items.push_back(sent_item);
    save_pending_batch(f, pending);

    const PromptItems items = {item("a fox"), item("a cat"), item("a dog"), item("a fox")};
    const DoneItems done = find_done_items(DoneResults::load(f), items, settings);
    EXPECT_EQ(done.covered, (std::vector<bool>{true, true, false, false}))
        << "each result covers one item: the second fox runs";
    EXPECT_EQ(done.count, 2u);
    ASSERT_EQ(done.remaining.size(), 2u);
    EXPECT_EQ(done.remaining[0], items[2]);
    EXPECT_EQ(done.remaining[1], items[3]);
    EXPECT_EQ(done.positions, (std::vector<int>{3, 4}));

    const DoneItems none = find_done_items(DoneResults{}, items, settings);
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(none.remaining, items);
    EXPECT_EQ(none.positions, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace tk
