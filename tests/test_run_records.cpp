#include "batch_image_generator/generator/records/run_records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "batch_image_generator/generator/planning/naming.h"
#include "batch_image_generator/generator/planning/planning.h"

#include "tests/support/record_samples.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace tk {
namespace {

using testing::image_settings;
using testing::keys_of;
using testing::sample_entry;
using testing::TempDir;
using testing::TestClock;

// ---------------------------------------------------------------------------------------------
// Result entries

TEST(ResultEntries, TakeItemPlanPathAndClockValues) {
    TempDir dir;
    fs::create_directories(dir.path() / "real");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");

    PromptItem item;
    item.prompt = "  a red fox  ";
    item.category = "Animals/Fox";
    item.source = "list.csv";
    item.row_number = 7;
    GenerationPlan plan;
    plan.generation_mode = GenerationMode::video;
    plan.final_prompt = "Studio a red fox";
    plan.model = "sora-2";
    plan.size = "1280x720";
    plan.seconds = "8";
    plan.output_format = "mp4";
    plan.output_path = dir.path() / "link" / "a_red_fox.mp4";

    TestClock clock;
    clock.now += 1500ms;
    int reads = 0;
    const UtcClock counting = [&] {
        ++reads;
        return clock.now + seconds(reads - 1);
    };
    // The written file is a different one than planned (a format change).
    const ResultEntry entry =
        build_result_entry("run-1", item, 3, plan, dir.path() / "link" / "a_red_fox.webm",
                           EntryStatus::success, 2, "", "revised", "job-9", counting);
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(entry.timestamp, "2026-12-15T10:15:01+00:00");
    EXPECT_EQ(entry.timestamp_unix, 1797329702);
    EXPECT_EQ(entry.filename, "a_red_fox.webm");
    EXPECT_EQ(entry.output_path, (fs::canonical(dir.path() / "real") / "a_red_fox.webm").string());
    EXPECT_EQ(entry.prompt, "  a red fox  ");
    EXPECT_EQ(entry.final_prompt, "Studio a red fox");
    EXPECT_EQ(entry.revised_prompt, "revised");
    EXPECT_EQ(entry.remote_job_id, "job-9");
    EXPECT_EQ(entry.category, "Animals/Fox");
    EXPECT_EQ(entry.source, "list.csv");
    EXPECT_EQ(entry.row_number, 7);
    EXPECT_EQ(entry.attempts, 2);
    EXPECT_EQ(entry.index, 3);
    // A plan without a provider is recorded as openai; the planned format is kept.
    EXPECT_EQ(entry.settings.to_json().dump(),
              R"({"provider":"openai","generation_mode":"video","model":"sora-2",)"
              R"("size":"1280x720","seconds":"8","quality":"","background":"",)"
              R"("output_format":"mp4","local_preset":""})");
    EXPECT_EQ(keys_of(entry.to_json()),
              (std::vector<std::string>{
                  "run_id", "timestamp", "index", "status", "filename", "prompt", "final_prompt",
                  "revised_prompt", "timestamp_unix", "category", "output_path", "remote_job_id",
                  "error", "attempts", "source", "row_number", "settings"}));
}

TEST(ResultEntries, RelativeOutputPathIsMadeAbsolute) {
    PromptItem item;
    item.prompt = "x";
    GenerationPlan plan;
    const ResultEntry entry = build_result_entry(
        "run-1", item, 1, plan, fs::path("rel") / ".." / "x.png", EntryStatus::failure, 1, "boom");
    EXPECT_EQ(entry.output_path, (fs::weakly_canonical(fs::current_path()) / "x.png").string());
    EXPECT_EQ(entry.error, "boom");
    EXPECT_EQ(entry.settings.provider, Provider::openai);
}

// The failure entry the runner records for an item that cannot be planned: attempts 0, under
// the fallback plan.
ResultEntry unplanned_failure_entry(std::string_view run_id, const PromptItem& item, int index,
                                    const RunSettings& settings, const fs::path& root,
                                    UsedPaths& used, std::string_view error) {
    const GenerationPlan plan = build_fallback_plan(item, index, settings, root, used);
    return build_result_entry(run_id, item, index, plan, plan.output_path, EntryStatus::failure, 0,
                              error);
}

TEST(PlanningFailureEntries, FallBackToAPlanOfTheRawSettingsWhenPlanningFailsAgain) {
    TempDir dir;
    const fs::path root = dir.path();
    struct Case {
        const char* name;
        RunSettings settings;
        const PromptItem* item;
        int index;
        std::string error;
        std::string path;  // relative to root
        std::string final_prompt;
        EntrySettings expected;
    };
    RunSettings jpeg = image_settings(root);
    jpeg.output_format = "JPEG";
    jpeg.size = "1536X1024";
    jpeg.quality = "HIGH";
    jpeg.model = "GPT-Image-1";
    jpeg.prompt_prefix = "Studio";
    jpeg.local_preset = "  Flux  ";
    jpeg.filename_prefix = "Hero Pack";
    PromptItem transparent;
    transparent.prompt = "  a glass  ";
    transparent.background = "transparent";

    RunSettings video = image_settings(root);
    video.generation_mode = "Video";
    video.model = "bogus";
    video.size = "999x999";
    video.video_seconds = "7";
    video.quality = "low";
    PromptItem blank;
    blank.prompt = "   ";
    blank.category = "Weapons/Swords";

    RunSettings comfy = image_settings(root);
    comfy.provider = "ComfyUI";
    comfy.generation_mode = "video";
    comfy.local_output_format = ".WEBM";
    comfy.local_model_folder = " ";
    comfy.local_model_name = " ltx.safetensors ";
    comfy.local_preset = " LTX Video ";

    RunSettings comfy_image = comfy;
    comfy_image.generation_mode = "image";
    comfy_image.local_output_format = "gif";
    comfy_image.local_model_folder = "checkpoints";
    comfy_image.local_model_name = "sdxl.safetensors";

    RunSettings comfy_default = comfy_image;
    comfy_default.local_model_name = "";

    const std::string blank_message(BLANK_PROMPT_MESSAGE);
    const Case cases[] = {
        {"openai image with a transparent jpeg",
         jpeg,
         &transparent,
         7,
         std::string(TRANSPARENT_JPEG_MESSAGE),
         "Hero_Pack-007.jpeg",
         "a glass",
         {Provider::openai, GenerationMode::image, "gpt-image-1", "1536X1024", "", "HIGH", "",
          "jpeg", "Flux"}},
        {"openai video with a blank prompt",
         video,
         &blank,
         4,
         blank_message,
         "Weapons/Swords/item-004.mp4",
         "",
         {Provider::openai, GenerationMode::video, "sora-2", "999x999", "7", "low", "", "mp4", ""}},
        {"comfyui video with a blank prompt",
         comfy,
         &blank,
         12,
         blank_message,
         "Weapons/Swords/item-012.webm",
         "",
         {Provider::comfyui, GenerationMode::video, "workflow:ltx.safetensors", "workflow-defined",
          "workflow-defined", "workflow-defined", "", "webm", "LTX Video"}},
        {"comfyui image with a blank prompt",
         comfy_image,
         &blank,
         1,
         blank_message,
         "Weapons/Swords/item-001.png",
         "",
         {Provider::comfyui, GenerationMode::image, "checkpoints:sdxl.safetensors",
          "workflow-defined", "", "workflow-defined", "", "png", "LTX Video"}},
        {"comfyui without a model override",
         comfy_default,
         &blank,
         2,
         blank_message,
         "Weapons/Swords/item-002.png",
         "",
         {Provider::comfyui, GenerationMode::image, "workflow-defined", "workflow-defined", "",
          "workflow-defined", "", "png", "LTX Video"}},
    };
    for (const auto& c : cases) {
        UsedPaths used;
        const ResultEntry entry =
            unplanned_failure_entry("run-1", *c.item, c.index, c.settings, root, used, c.error);
        EXPECT_EQ(entry.status, EntryStatus::failure) << c.name;
        EXPECT_EQ(entry.attempts, 0) << c.name;
        EXPECT_EQ(entry.error, c.error) << c.name;
        EXPECT_EQ(entry.prompt, c.item->prompt) << c.name;
        EXPECT_EQ(entry.final_prompt, c.final_prompt) << c.name;
        EXPECT_EQ(entry.output_path, (fs::weakly_canonical(root) / c.path).string()) << c.name;
        EXPECT_EQ(entry.filename, fs::path(c.path).filename().string()) << c.name;
        EXPECT_EQ(entry.settings.to_json(), c.expected.to_json()) << c.name;
    }

    // The fallback path avoids the used paths too.
    UsedPaths used;
    used.insert(root / "Weapons" / "Swords" / "ITEM-004.MP4");
    const ResultEntry second =
        unplanned_failure_entry("run-1", blank, 4, video, root, used, blank_message);
    EXPECT_EQ(second.filename, "item-004-2.mp4");
}

// ---------------------------------------------------------------------------------------------
// CSV log

TEST(CsvLog, HeaderListsTheNineteenColumns) {
    EXPECT_EQ(csv_log_columns().size(), 19u);
    EXPECT_EQ(csv_log_header(),
              "timestamp,run_id,status,provider,generation_mode,prompt,final_prompt,filename,"
              "category,output_path,remote_job_id,model,size,seconds,quality,background,"
              "output_format,attempts,error\r\n");
}

TEST(CsvLog, RowHoldsTheEntryFieldsInColumnOrder) {
    ResultEntry entry = sample_entry("run-7", 2, "a cat");
    entry.category = "pets";
    entry.remote_job_id = "job";
    entry.error = "";
    entry.settings.seconds = "8";
    entry.settings.local_preset = "never in the log";
    entry.revised_prompt = "never in the log";
    EXPECT_EQ(csv_log_row(entry),
              "2026-12-15T10:15:02+00:00,run-7,success,openai,image,a cat,a cat,item-2.png,pets,"
              "/out/item-2.png,job,gpt-image-1.5,1024x1024,8,medium,opaque,png,1,\r\n");
}

TEST(CsvLog, QuotesOnlyFieldsThatNeedIt) {
    struct Case {
        std::string prompt;
        std::string field;
    };
    const Case cases[] = {
        {"plain words", "plain words"},
        {"", ""},
        {" leading and trailing ", " leading and trailing "},
        {"a, b", "\"a, b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\ronly", "\"cr\ronly\""},
        {"crlf\r\nend", "\"crlf\r\nend\""},
        {"semi;colon\ttab", "semi;colon\ttab"},
        {"caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600"},
        {"'single'", "'single'"},
    };
    for (const auto& c : cases) {
        ResultEntry entry = sample_entry("r", 1, c.prompt);
        entry.final_prompt = "f";
        const std::string row = csv_log_row(entry);
        const std::string expected_middle = ",image," + c.field + ",f,";
        EXPECT_NE(row.find(expected_middle), std::string::npos) << row;
        EXPECT_TRUE(row.ends_with(",1,\r\n")) << row;
    }
}

}  // namespace
}  // namespace tk
