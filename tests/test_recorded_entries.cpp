#include "batch_image_generator/generator/records/recorded_entries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "batch_image_generator/generator/records/manifest.h"

#include "tests/support/record_samples.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace tk {
namespace {

using testing::image_settings;
using testing::sample_entry;
using testing::TempDir;
using testing::write_file;

std::vector<Json> as_json(const std::vector<ResultEntry>& entries) {
    std::vector<Json> out;
    for (const ResultEntry& entry : entries) {
        out.push_back(entry.to_json());
    }
    return out;
}

TEST(RecordedEntries, ReadsBackWhatTheStoreWroteWhileTheStoreHoldsTheLock) {
    TempDir dir;
    ResultEntry image = sample_entry("run-a", 1, "Caf\u00e9 \"noir\", \U0001F600\nline two");
    image.revised_prompt = "A caf\u00e9 at night";
    image.category = "Weapons/Swords";
    ResultEntry clip = sample_entry("run-a", 2, "a clip");
    clip.filename = "item-2.mp4";
    clip.output_path = "/out/item-2.mp4";
    clip.remote_job_id = "video_123";
    clip.timestamp_unix = 4102444800;  // beyond 32 bits
    clip.settings = {Provider::comfyui,
                     GenerationMode::video,
                     "checkpoints:model.safetensors",
                     "workflow-defined",
                     "workflow-defined",
                     "workflow-defined",
                     "",
                     "mp4",
                     "Wan 2.2"};
    ResultEntry failure = sample_entry("run-b", 1, "broken");
    failure.status = EntryStatus::failure;
    failure.error = "The request was rejected.";
    failure.attempts = 0;

    ManifestStore store(dir.path());
    RunRecord run;
    run.run_id = "run-a";
    run.settings = image_settings(dir.path());
    store.start_run(run);
    for (const ResultEntry& entry : {image, clip, failure}) {
        store.append_entry(entry);
    }
    EXPECT_EQ(as_json(read_recorded_entries(dir.path())), as_json({image, clip, failure}));
}

TEST(RecordedEntries, AnUnusableManifestGivesNoEntries) {
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"not JSON", "{\"entries\": ["},
        {"not UTF-8", "{\"entries\": [{\"prompt\": \"\xff\"}]}"},
        {"byte order mark", "\xEF\xBB\xBF{\"entries\": [{}]}"},
        {"top level is an array", "[{\"entries\": [{}]}]"},
        {"entries is not an array", "{\"entries\": {\"0\": {}}}"},
        {"no entries", "{\"runs\": []}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir.path() / "manifest.json", c.text);
        EXPECT_TRUE(read_recorded_entries(dir.path()).empty());
    }
    TempDir empty;
    EXPECT_TRUE(read_recorded_entries(empty.path()).empty()) << "no manifest";
    EXPECT_TRUE(read_recorded_entries(empty.path() / "missing").empty()) << "no folder";
}

TEST(RecordedEntries, OddMembersKeepTheirDefaults) {
    TempDir dir;
    write_file(dir.path() / "manifest.json", R"({"entries": [
        "not an entry",
        {"status": "success", "filename": 7, "index": "3", "attempts": 2.5,
         "output_path": "/out/a.png", "settings": {"provider": "midjourney", "mode": "video"}},
        {"status": "done", "error": "Stopped.", "index": 4, "settings": "none",
         "row_number": 123456789012345678901234567890},
        null
    ]})");
    const std::vector<ResultEntry> entries = read_recorded_entries(dir.path());
    ASSERT_EQ(entries.size(), 2u) << "members that are not objects are left out";
    EXPECT_EQ(entries[0].status, EntryStatus::success);
    EXPECT_EQ(entries[0].filename, "");
    EXPECT_EQ(entries[0].index, 0);
    EXPECT_EQ(entries[0].attempts, 0);
    EXPECT_EQ(entries[0].output_path, "/out/a.png");
    EXPECT_EQ(entries[0].settings.provider, Provider::openai);
    EXPECT_EQ(entries[0].settings.generation_mode, GenerationMode::image);
    EXPECT_EQ(entries[1].status, EntryStatus::failure) << "an unknown status is no success";
    EXPECT_EQ(entries[1].error, "Stopped.");
    EXPECT_EQ(entries[1].index, 4);
    EXPECT_EQ(entries[1].row_number, 0) << "a number too large for 64 bits";
}

// Failures of earlier runs, read back as the items to run again: the latest result of each item
// decides, and the values an item carried itself come back.
TEST(RecordedEntries, FailedItemsToRetryAreTheLatestFailuresWithTheirOwnValues) {
    TempDir dir;
    const auto entry = [](const std::string& run_id, int row, const std::string& prompt,
                          bool failed) {
        ResultEntry e = sample_entry(run_id, row, prompt);
        if (failed) {
            e.status = EntryStatus::failure;
            e.error = "rejected";
        }
        return e;
    };
    ResultEntry wide = entry("run-a", 3, "wide", true);
    wide.category = "Scenes";
    wide.settings.size = "1536x1024";  // not the run's 1024x1024: the item's own
    wide.settings.quality = "high";
    ResultEntry clear = entry("run-a", 6, "on a clear background", true);
    clear.settings.background = "transparent";  // the prompt's hint gives it, not the item
    ResultEntry orphan = entry("run-z", 7, "no run record", true);
    orphan.settings.size = "1536x1024";  // without its run's settings nothing can be told
    const std::vector<ResultEntry> entries = {
        entry("run-a", 1, "a cat", true),  entry("run-a", 2, "a dog", true),   wide,
        entry("run-a", 4, "   ", true),    entry("run-a", 5, "a bird", false), clear,
        entry("run-b", 1, "a cat", false), entry("run-b", 2, "a dog", true),   orphan};
    {
        ManifestStore store(dir.path());
        for (const char* id : {"run-a", "run-b"}) {
            RunRecord run;
            run.run_id = id;
            run.settings = image_settings(dir.path());
            store.start_run(run);
        }
        for (const ResultEntry& e : entries) {
            store.append_entry(e);
        }
    }

    const std::vector<ResultEntry> latest = latest_failures(read_recorded_entries(dir.path()));
    std::vector<std::string> shown;
    for (const ResultEntry& e : latest) {
        shown.push_back(e.run_id + " " + e.prompt);
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"run-a wide", "run-a on a clear background",
                                               "run-b a dog", "run-z no run record"}));

    const PromptItems items = recorded_failed_items(dir.path());
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0]->as_dict(), (PromptItem{.prompt = "wide",
                                               .category = "Scenes",
                                               .size = "1536x1024",
                                               .quality = "high",
                                               .source = "Pasted prompts",
                                               .row_number = 3})
                                       .as_dict());
    EXPECT_EQ(
        items[1]->as_dict(),
        (PromptItem{.prompt = "on a clear background", .source = "Pasted prompts", .row_number = 6})
            .as_dict());
    EXPECT_EQ(items[2]->prompt, "a dog");
    EXPECT_EQ(items[2]->row_number, 2);
    EXPECT_EQ(items[3]->size, "");

    TempDir empty;
    EXPECT_TRUE(recorded_failed_items(empty.path()).empty());
}

}  // namespace
}  // namespace tk
