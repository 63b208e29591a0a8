#include "batch_image_generator/generator/records/manifest.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "batch_image_generator/generator/planning/naming.h"
#include "batch_image_generator/generator/planning/planning.h"
#include "batch_image_generator/support/errors.h"
#include "batch_image_generator/support/json_reader.h"
#include "batch_image_generator/support/json_text.h"

#include "tests/support/record_samples.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace tk {
namespace {

// ---------------------------------------------------------------------------------------------
// Fixtures

using testing::image_settings;
using testing::keys_of;
using testing::sample_entry;
using testing::TempDir;
using testing::TestClock;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_plain(const fs::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

RunRecord run_record(const std::string& run_id, const RunSettings& settings, int total,
                     TestClock& clock) {
    RunRecord run;
    run.run_id = run_id;
    run.started_at = format_utc_iso(clock.now);
    run.settings = settings;
    run.total_items = total;
    return run;
}

// The manifest must read the same as a fresh serialization of what it holds.
void expect_canonical(const fs::path& manifest) {
    const std::string text = read_file(manifest);
    EXPECT_EQ(text, indented_json(Json::parse(text)));
}

// ---------------------------------------------------------------------------------------------
// The store: byte-exact manifest

TEST(ManifestStore, WritesTheManifestByteForByte) {
    TempDir dir;
    const fs::path folder = dir.path() / "out";
    TestClock clock;
    ManifestStore store(folder, clock.fn());
    EXPECT_EQ(folder_names(folder), std::vector<std::string>{".manifest.json.lock"})
        << "constructing writes nothing but the lock";

    RunSettings settings = image_settings(folder);
    settings.output_folder = "out";
    settings.quality = "high";
    settings.transparent_background = true;
    settings.filename_prefix = "Hero Pack";
    settings.prompt_prefix = "Studio photo,";
    settings.prompt_suffix = "8k";
    settings.local_preset = "Fl\u00fcx";
    clock.tick();
    store.start_run(run_record("run-20261215-101501-0a1b2c3d", settings, 1, clock));

    clock.tick();
    ResultEntry entry;
    entry.run_id = "run-20261215-101501-0a1b2c3d";
    entry.timestamp = format_utc_iso(clock.now);
    entry.index = 1;
    entry.status = EntryStatus::success;
    entry.filename = "Hero_Pack-001.png";
    entry.prompt = "Caf\u00e9 \"noir\", \U0001F600\tback\\slash/\x7f";
    entry.final_prompt = "Studio photo, Caf\u00e9 \"noir\", \U0001F600\tback\\slash/\x7f 8k";
    entry.revised_prompt = "A caf\u00e9\nat night";
    entry.timestamp_unix = 1797329702;
    entry.category = "Weapons/Swords";
    entry.output_path = "/abs/out/Weapons/Swords/Hero_Pack-001.png";
    entry.attempts = 1;
    entry.source = "prompts.txt";
    entry.row_number = 3;
    entry.settings = {Provider::openai, GenerationMode::image, "gpt-image-1.5", "1024x1024", "",
                      "high",           "transparent",         "png",           ""};
    store.append_entry(entry);

    clock.tick();
    store.finish_run("run-20261215-101501-0a1b2c3d",
                     {format_utc_iso(clock.now), RunStatus::completed, {1, 0, false}});

    const std::string folder_text = indented_json(fs::weakly_canonical(folder).string());
    const std::string expected = replace_all(R"({
  "updated_at": "2026-12-15T10:15:03+00:00",
  "output_folder": @FOLDER@,
  "runs": [
    {
      "run_id": "run-20261215-101501-0a1b2c3d",
      "started_at": "2026-12-15T10:15:01+00:00",
      "status": "completed",
      "settings": {
        "provider": "openai",
        "generation_mode": "image",
        "model": "gpt-image-1.5",
        "custom_model": "",
        "size": "1024x1024",
        "quality": "high",
        "output_format": "png",
        "video_seconds": "8",
        "transparent_background": true,
        "filename_prefix": "Hero Pack",
        "prompt_prefix": "Studio photo,",
        "prompt_suffix": "8k",
        "output_folder": "out",
        "local_preset": "Fl\u00fcx",
        "local_server_url": "",
        "local_workflow_path": "",
        "local_output_format": "",
        "local_prompt_node": "",
        "local_prompt_input": "",
        "local_model_folder": "",
        "local_model_name": "",
        "local_model_node": "",
        "local_model_input": "",
        "local_negative_prompt": "",
        "local_negative_prompt_node": "",
        "local_negative_prompt_input": "",
        "max_retries": 2,
        "output_compression": 90
      },
      "total_items": 1,
      "finished_at": "2026-12-15T10:15:03+00:00",
      "summary": {
        "successes": 1,
        "failures": 0,
        "cancelled": false
      }
    }
  ],
  "entries": [
    {
      "run_id": "run-20261215-101501-0a1b2c3d",
      "timestamp": "2026-12-15T10:15:02+00:00",
      "index": 1,
      "status": "success",
      "filename": "Hero_Pack-001.png",
      "prompt": "Caf\u00e9 \"noir\", \ud83d\ude00\tback\\slash/\u007f",
      "final_prompt": "Studio photo, Caf\u00e9 \"noir\", \ud83d\ude00\tback\\slash/\u007f 8k",
      "revised_prompt": "A caf\u00e9\nat night",
      "timestamp_unix": 1797329702,
      "category": "Weapons/Swords",
      "output_path": "/abs/out/Weapons/Swords/Hero_Pack-001.png",
      "remote_job_id": "",
      "error": "",
      "attempts": 1,
      "source": "prompts.txt",
      "row_number": 3,
      "settings": {
        "provider": "openai",
        "generation_mode": "image",
        "model": "gpt-image-1.5",
        "size": "1024x1024",
        "seconds": "",
        "quality": "high",
        "background": "transparent",
        "output_format": "png",
        "local_preset": ""
      }
    }
  ]
})",
                                             "@FOLDER@", folder_text);
    EXPECT_EQ(read_file(folder / "manifest.json"), expected);
    EXPECT_EQ(store.manifest_text(), expected);
    EXPECT_EQ(read_file(folder / "generation_log.csv"),
              csv_log_header() +
                  "2026-12-15T10:15:02+00:00,run-20261215-101501-0a1b2c3d,success,openai,image,"
                  "\"Caf\u00e9 \"\"noir\"\", \U0001F600\tback\\slash/\x7f\","
                  "\"Studio photo, Caf\u00e9 \"\"noir\"\", \U0001F600\tback\\slash/\x7f 8k\","
                  "Hero_Pack-001.png,Weapons/Swords,/abs/out/Weapons/Swords/Hero_Pack-001.png,,"
                  "gpt-image-1.5,1024x1024,,high,transparent,png,1,\r\n");
    EXPECT_EQ(
        folder_names(folder),
        (std::vector<std::string>{".manifest.json.lock", "generation_log.csv", "manifest.json"}));
}

// ---------------------------------------------------------------------------------------------
// The store: runs and entries across runs

// Runs a batch of prompts the way the runner does and returns the run id.
std::string record_run(ManifestStore& store, const fs::path& folder,
                       const std::vector<std::string>& prompts, TestClock& clock,
                       const std::string& run_id, bool cancel_before_last = false) {
    const RunSettings settings = image_settings(folder);
    store.start_run(run_record(run_id, settings, static_cast<int>(prompts.size()), clock));
    UsedPaths used;
    RunSummary summary;
    for (size_t i = 0; i < prompts.size(); ++i) {
        if (cancel_before_last && i + 1 == prompts.size()) {
            summary.cancelled = true;
            break;
        }
        clock.tick();
        PromptItem item;
        item.prompt = prompts[i];
        const int index = static_cast<int>(i) + 1;
        const GenerationPlan plan = build_generation_plan(item, index, settings, folder, used);
        used.insert(plan.output_path);
        store.append_entry(build_result_entry(run_id, item, index, plan, plan.output_path,
                                              EntryStatus::success, 1, "", "", "", clock.fn()));
        ++summary.successes;
    }
    clock.tick();
    store.finish_run(run_id,
                     {format_utc_iso(clock.now),
                      summary.cancelled ? RunStatus::cancelled : RunStatus::completed, summary});
    return run_id;
}

size_t count_lines(const std::string& text) {
    size_t lines = 0;
    for (size_t pos = text.find("\r\n"); pos != std::string::npos;
         pos = text.find("\r\n", pos + 2)) {
        ++lines;
    }
    return lines;
}

TEST(ManifestStore, FirstRunOfThreeItemsIntoAnEmptyFolder) {
    TempDir dir;
    TestClock clock;
    ManifestStore store(dir.path(), clock.fn());
    record_run(store, dir.path(), {"a cat", "a dog", "a bird"}, clock, "run-a");

    const Json manifest = Json::parse(read_file(dir.path() / "manifest.json"));
    EXPECT_EQ(keys_of(manifest),
              (std::vector<std::string>{"updated_at", "output_folder", "runs", "entries"}));
    ASSERT_EQ(manifest["runs"].size(), 1u);
    const Json& run = manifest["runs"][0];
    EXPECT_EQ(keys_of(run), (std::vector<std::string>{"run_id", "started_at", "status", "settings",
                                                      "total_items", "finished_at", "summary"}));
    EXPECT_EQ(run["status"], "completed");
    EXPECT_EQ(run["total_items"], 3);
    EXPECT_EQ(run["summary"].dump(), R"({"successes":3,"failures":0,"cancelled":false})");
    EXPECT_EQ(run["settings"], image_settings(dir.path()).as_dict());
    ASSERT_EQ(manifest["entries"].size(), 3u);
    EXPECT_EQ(manifest["entries"][2]["filename"], "a_bird.png");
    EXPECT_EQ(manifest["entries"][2]["index"], 3);
    EXPECT_EQ(manifest["updated_at"], run["finished_at"]);

    const std::string csv = read_file(dir.path() / "generation_log.csv");
    EXPECT_TRUE(csv.starts_with(csv_log_header()));
    EXPECT_EQ(count_lines(csv), 4u);
    EXPECT_EQ(csv.find('\n'), csv.find("\r\n") + 1) << "lines end in CR LF";
}

TEST(ManifestStore, LaterRunsAccumulateAndTheHeaderComesOnlyWithANewLog) {
    TempDir dir;
    TestClock clock;
    {
        ManifestStore store(dir.path(), clock.fn());
        record_run(store, dir.path(), {"a cat", "a dog"}, clock, "run-a");
    }
    {
        ManifestStore store(dir.path(), clock.fn());
        record_run(store, dir.path(), {"a cat"}, clock, "run-b");
    }
    std::string csv = read_file(dir.path() / "generation_log.csv");
    EXPECT_EQ(count_lines(csv), 4u);
    EXPECT_EQ(csv.find("timestamp,run_id"), 0u);
    EXPECT_EQ(csv.find("timestamp,run_id", 1), std::string::npos);

    Json manifest = Json::parse(read_file(dir.path() / "manifest.json"));
    ASSERT_EQ(manifest["runs"].size(), 2u);
    EXPECT_EQ(manifest["runs"][1]["run_id"], "run-b");
    ASSERT_EQ(manifest["entries"].size(), 3u);
    EXPECT_EQ(manifest["entries"][2]["filename"], "a_cat.png");  // no media was written

    // A deleted log starts again with a header; an emptied one too.
    fs::remove(dir.path() / "generation_log.csv");
    {
        ManifestStore store(dir.path(), clock.fn());
        record_run(store, dir.path(), {"a fish"}, clock, "run-c");
    }
    csv = read_file(dir.path() / "generation_log.csv");
    EXPECT_TRUE(csv.starts_with(csv_log_header()));
    EXPECT_EQ(count_lines(csv), 2u);
    write_plain(dir.path() / "generation_log.csv", "");
    {
        ManifestStore store(dir.path(), clock.fn());
        record_run(store, dir.path(), {"an owl"}, clock, "run-d");
    }
    EXPECT_EQ(count_lines(read_file(dir.path() / "generation_log.csv")), 2u);
    manifest = Json::parse(read_file(dir.path() / "manifest.json"));
    EXPECT_EQ(manifest["runs"].size(), 4u);
    EXPECT_EQ(manifest["entries"].size(), 5u);
    expect_canonical(dir.path() / "manifest.json");
}

TEST(ManifestStore, CancelledRunEndsCancelledWithoutTheItemInProgress) {
    TempDir dir;
    TestClock clock;
    ManifestStore store(dir.path(), clock.fn());
    record_run(store, dir.path(), {"a cat", "a dog", "a bird"}, clock, "run-x", true);
    const Json manifest = Json::parse(read_file(dir.path() / "manifest.json"));
    EXPECT_EQ(manifest["runs"][0]["status"], "cancelled");
    EXPECT_EQ(manifest["runs"][0]["summary"].dump(),
              R"({"successes":2,"failures":0,"cancelled":true})");
    EXPECT_EQ(manifest["entries"].size(), 2u);
}

TEST(ManifestStore, RunThatNeverEndedKeepsStatusRunning) {
    TempDir dir;
    TestClock clock;
    ManifestStore store(dir.path(), clock.fn());
    store.start_run(run_record("run-open", image_settings(dir.path()), 5, clock));
    const Json manifest = Json::parse(read_file(dir.path() / "manifest.json"));
    EXPECT_EQ(
        keys_of(manifest["runs"][0]),
        (std::vector<std::string>{"run_id", "started_at", "status", "settings", "total_items"}));
    EXPECT_EQ(manifest["runs"][0]["status"], "running");
    EXPECT_FALSE(fs::exists(dir.path() / "generation_log.csv"));
}

TEST(ManifestStore, AccentedPromptIsEscapedInTheManifestAndUtf8InTheLog) {
    TempDir dir;
    TestClock clock;
    ManifestStore store(dir.path(), clock.fn());
    record_run(store, dir.path(), {"caf\u00e9 cr\u00e8me"}, clock, "run-a");
    const std::string manifest = read_file(dir.path() / "manifest.json");
    EXPECT_NE(manifest.find(R"("prompt": "caf\u00e9 cr\u00e8me")"), std::string::npos);
    for (unsigned char c : manifest) {
        EXPECT_LT(c, 0x80);
    }
    const std::string csv = read_file(dir.path() / "generation_log.csv");
    EXPECT_NE(csv.find(",caf\u00e9 cr\u00e8me,"), std::string::npos);
    EXPECT_FALSE(csv.starts_with("\xEF\xBB\xBF"));
}

TEST(ManifestStore, EveryChangeRefreshesUpdatedAt) {
    TempDir dir;
    TestClock clock;
    ManifestStore store(dir.path(), clock.fn());
    auto updated_at = [&] {
        return Json::parse(read_file(dir.path() / "manifest.json"))["updated_at"]
            .get<std::string>();
    };
    clock.tick(10);
    store.start_run(run_record("run-a", image_settings(dir.path()), 1, clock));
    EXPECT_EQ(updated_at(), "2026-12-15T10:15:10+00:00");
    clock.tick(10);
    store.append_entry(sample_entry("run-a", 1, "x"));
    EXPECT_EQ(updated_at(), "2026-12-15T10:15:20+00:00");
    clock.tick(10);
    store.finish_run("run-a", {format_utc_iso(clock.now), RunStatus::completed, {1, 0, false}});
    EXPECT_EQ(updated_at(), "2026-12-15T10:15:30+00:00");
}

TEST(ManifestStore, FinishingAnUnknownRunOnlyRefreshesUpdatedAt) {
    TempDir dir;
    TestClock clock;
    ManifestStore store(dir.path(), clock.fn());
    store.start_run(run_record("run-a", image_settings(dir.path()), 1, clock));
    const std::string before = read_file(dir.path() / "manifest.json");
    clock.tick(61);
    store.finish_run("run-zzz", {"2030-01-01T00:00:00+00:00", RunStatus::completed, {0, 0, false}});
    const std::string after = read_file(dir.path() / "manifest.json");
    EXPECT_EQ(replace_all(before, R"("updated_at": "2026-12-15T10:15:00+00:00")", "U"),
              replace_all(after, R"("updated_at": "2026-12-15T10:16:01+00:00")", "U"));
    EXPECT_NE(before, after);
}

TEST(ManifestStore, FinishMergesIntoTheFirstRecordWithThatRunId) {
    TempDir dir;
    write_plain(dir.path() / "manifest.json",
                R"({"runs": ["run-x", {"run_id": 5}, {"run_id": "run-x", "note": 1},)"
                R"( {"run_id": "run-x", "status": "running"}], "entries": []})");
    TestClock clock;
    ManifestStore store(dir.path(), clock.fn());
    store.finish_run("run-x", {"2026-12-15T11:00:00+00:00", RunStatus::cancelled, {0, 2, true}});
    const Json runs = Json::parse(read_file(dir.path() / "manifest.json"))["runs"];
    EXPECT_EQ(runs[0], "run-x");
    EXPECT_EQ(runs[1].dump(), R"({"run_id":5})");
    EXPECT_EQ(runs[2].dump(),
              R"({"run_id":"run-x","note":1,"finished_at":"2026-12-15T11:00:00+00:00",)"
              R"("status":"cancelled","summary":{"successes":0,"failures":2,"cancelled":true}})");
    // The later record was left running by a process that died before this store took the
    // folder's lock.
    EXPECT_EQ(
        runs[3].dump(),
        R"({"run_id":"run-x","status":"interrupted","finished_at":"2026-12-15T10:15:00+00:00"})");
}

// ---------------------------------------------------------------------------------------------
// The store: existing manifests

TEST(ManifestStore, KeepsForeignKeysAndValuesInTheirPlaceOnEverySave) {
    TempDir dir;
    const std::string original =
        R"({"zeta": {"b": [1, 2.50, -0.0, 1E400, 12345678901234567890],)"
        R"( "a": null}, "updated_at": 17, "runs": [], "note": "caf\u00e9 \ud83d\ude00",)"
        R"( "entries": [3, "text", {"z": 1, "a": {}}], "output_folder": "/else/where",)"
        R"( "last": [[], {}]})";
    write_plain(dir.path() / "manifest.json", original);
    TestClock clock;
    ManifestStore store(dir.path(), clock.fn());
    // Numbers beyond the range of a double are not JSON this reader accepts.
    ASSERT_TRUE(store.set_aside_path().has_value());

    const std::string kept =
        R"({"zeta": {"b": [1, 2.50, -0.0, 12345678901234567890], "a": null}, "updated_at": 17,)"
        R"( "runs": [], "note": "caf\u00e9 \ud83d\ude00", "entries": [3, "text", {"z": 1,)"
        R"( "a": {}}], "output_folder": "/else/where", "last": [[], {}]})";
    TempDir dir2;
    write_plain(dir2.path() / "manifest.json", kept);
    ManifestStore store2(dir2.path(), clock.fn());
    EXPECT_FALSE(store2.set_aside_path().has_value());
    for (int save = 0; save < 3; ++save) {
        clock.tick();
        if (save == 0) {
            store2.start_run(run_record("run-a", image_settings(dir2.path()), 1, clock));
        } else if (save == 1) {
            store2.append_entry(sample_entry("run-a", 1, "x"));
        } else {
            store2.finish_run("run-a",
                              {format_utc_iso(clock.now), RunStatus::completed, {1, 0, false}});
        }
        const std::string text = read_file(dir2.path() / "manifest.json");
        const Json manifest = Json::parse(text);
        EXPECT_EQ(keys_of(manifest),
                  (std::vector<std::string>{"zeta", "updated_at", "runs", "note", "entries",
                                            "output_folder", "last"}));
        EXPECT_EQ(manifest["zeta"].dump(), R"({"b":[1,2.5,-0.0,12345678901234567890],"a":null})");
        EXPECT_EQ(manifest["note"], "caf\u00e9 \U0001F600");
        EXPECT_EQ(manifest["output_folder"], "/else/where");
        EXPECT_EQ(manifest["last"].dump(), "[[],{}]");
        EXPECT_EQ(manifest["updated_at"], format_utc_iso(clock.now));
        EXPECT_EQ(manifest["entries"][2].dump(), R"({"z":1,"a":{}})");
        EXPECT_EQ(manifest["entries"].size(), save >= 1 ? 4u : 3u);
        EXPECT_EQ(text, indented_json(manifest));
        EXPECT_NE(text.find(R"("b": [
      1,
      2.5,
      -0.0,
      12345678901234567890
    ],)"),
                  std::string::npos);
    }
}

TEST(ManifestStore, AddsMissingTopLevelKeysAfterTheExistingOnes) {
    TempDir dir;
    write_plain(dir.path() / "manifest.json", R"({"note": "keep", "output_folder": "/x"})");
    TestClock clock;
    ManifestStore store(dir.path(), clock.fn());
    EXPECT_EQ(read_file(dir.path() / "manifest.json"), R"({"note": "keep", "output_folder": "/x"})")
        << "loading writes nothing";
    store.start_run(run_record("run-a", image_settings(dir.path()), 0, clock));
    const Json manifest = Json::parse(read_file(dir.path() / "manifest.json"));
    EXPECT_EQ(keys_of(manifest),
              (std::vector<std::string>{"note", "output_folder", "updated_at", "runs", "entries"}));
    EXPECT_EQ(manifest["output_folder"], "/x");
    EXPECT_EQ(manifest["entries"], Json::array());

    TempDir dir2;
    write_plain(dir2.path() / "manifest.json", "{}");
    ManifestStore empty_object(dir2.path(), clock.fn());
    empty_object.finish_run("nothing", {});
    EXPECT_EQ(keys_of(Json::parse(read_file(dir2.path() / "manifest.json"))),
              (std::vector<std::string>{"updated_at", "output_folder", "runs", "entries"}));
}

TEST(ManifestStore, CachedSaveEqualsAFreshSerializationAfterReloading) {
    TempDir dir;
    TestClock clock;
    const std::vector<std::string> odd_prompts = {"caf\u00e9, \"quoted\"\nsecond line",
                                                  "\U0001F98A fox\t\x7f", "back\\slash / slash",
                                                  std::string("nul\0byte", 8)};
    {
        ManifestStore store(dir.path(), clock.fn());
        record_run(store, dir.path(), odd_prompts, clock, "run-a");
    }
    // Hand-edited, compact: the next store rewrites it in the canonical layout.
    const Json first = Json::parse(read_file(dir.path() / "manifest.json"));
    write_plain(dir.path() / "manifest.json", first.dump());

    ManifestStore store(dir.path(), clock.fn());
    EXPECT_EQ(store.manifest_text(), indented_json(first));
    clock.tick();
    store.start_run(run_record("run-b", image_settings(dir.path()), 2, clock));
    expect_canonical(dir.path() / "manifest.json");
    for (int i = 1; i <= 2; ++i) {
        clock.tick();
        store.append_entry(sample_entry("run-b", i, odd_prompts[static_cast<size_t>(i)]));
        expect_canonical(dir.path() / "manifest.json");
        EXPECT_EQ(store.manifest_text(), read_file(dir.path() / "manifest.json"));
    }
    clock.tick();
    store.finish_run("run-b", {format_utc_iso(clock.now), RunStatus::completed, {2, 0, false}});
    const std::string text = read_file(dir.path() / "manifest.json");
    EXPECT_EQ(text, indented_json(Json::parse(text)));

    Json expected = first;
    expected["updated_at"] = format_utc_iso(clock.now);
    Json run = run_record("run-b", image_settings(dir.path()), 2, clock).to_json();
    run["started_at"] = Json::parse(text)["runs"][1]["started_at"];
    run["status"] = "completed";
    run["finished_at"] = format_utc_iso(clock.now);
    run["summary"] = RunSummary{2, 0, false}.to_json();
    expected["runs"].push_back(run);
    expected["entries"].push_back(sample_entry("run-b", 1, odd_prompts[1]).to_json());
    expected["entries"].push_back(sample_entry("run-b", 2, odd_prompts[2]).to_json());
    EXPECT_EQ(text, indented_json(expected));
}

// ---------------------------------------------------------------------------------------------
// The store: unreadable and misshapen manifests

TEST(ManifestStore, UnreadableManifestIsSetAsideAndANewHistoryStarts) {
    struct Case {
        const char* name;
        std::string content;
        std::string reason;
    };
    const Case cases[] = {
        {"invalid UTF-8", "{\"runs\": [], \"entries\": [\"\xff\"]}", "not valid UTF-8"},
        {"invalid JSON", R"({"runs": [}, "entries": []})", "not valid JSON"},
        {"cut off", R"({"runs": [], "entries": [{"run_id": "r)", "not valid JSON"},
        {"empty file", "", "not valid JSON"},
        {"byte order mark", "\xEF\xBB\xBF{}", "byte order mark"},
        {"NaN literal", R"({"x": NaN})", "not valid JSON"},
        {"lone surrogate escape", R"({"x": "\ud800"})", "not valid JSON"},
        {"comment", "{} // note", "not valid JSON"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path manifest = dir.path() / "manifest.json";
        write_plain(manifest, c.content);
        TestClock clock;
        ManifestStore store(dir.path(), clock.fn());
        const fs::path aside = dir.path() / "manifest.corrupt-20261215T101500Z.json";
        ASSERT_EQ(store.set_aside_path(), std::optional<fs::path>(aside)) << c.name;
        EXPECT_EQ(read_file(aside), c.content) << c.name;
        EXPECT_FALSE(fs::exists(manifest)) << c.name;
        const std::string& message = store.set_aside_message();
        EXPECT_NE(message.find(manifest.string()), std::string::npos) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        EXPECT_NE(message.find("manifest.corrupt-20261215T101500Z.json"), std::string::npos)
            << message;

        clock.tick();
        store.start_run(run_record("run-new", image_settings(dir.path()), 0, clock));
        const Json fresh = Json::parse(read_file(manifest));
        EXPECT_EQ(fresh["runs"].size(), 1u) << c.name;
        EXPECT_EQ(fresh["entries"], Json::array()) << c.name;
        EXPECT_EQ(read_file(aside), c.content) << c.name;
    }

    // A folder in the place of the file fails to be read; it is set aside whole.
    TempDir dir;
    fs::create_directories(dir.path() / "manifest.json" / "inner");
    TestClock clock;
    ManifestStore store(dir.path(), clock.fn());
    const fs::path aside = dir.path() / "manifest.corrupt-20261215T101500Z.json";
    ASSERT_EQ(store.set_aside_path(), std::optional<fs::path>(aside));
    EXPECT_TRUE(fs::is_directory(aside / "inner"));
    EXPECT_NE(store.set_aside_message().find("it could not be read (Is a directory)"),
              std::string::npos)
        << store.set_aside_message();
}

TEST(ManifestStore, SetAsideNameGetsACounterWhenTaken) {
    TempDir dir;
    write_plain(dir.path() / "manifest.corrupt-20261215T101500Z.json", "earlier");
    write_plain(dir.path() / "manifest.corrupt-20261215T101500Z-2.json", "earlier too");
    write_plain(dir.path() / "manifest.json", "not json");
    TestClock clock;
    ManifestStore store(dir.path(), clock.fn());
    EXPECT_EQ(store.set_aside_path(),
              std::optional<fs::path>(dir.path() / "manifest.corrupt-20261215T101500Z-3.json"));
    EXPECT_EQ(read_file(dir.path() / "manifest.corrupt-20261215T101500Z.json"), "earlier");
    EXPECT_EQ(read_file(dir.path() / "manifest.corrupt-20261215T101500Z-3.json"), "not json");
}

TEST(ManifestStore, HealthyOrMissingManifestIsNotSetAside) {
    TempDir dir;
    TestClock clock;
    ManifestStore missing(dir.path() / "new", clock.fn());
    EXPECT_FALSE(missing.set_aside_path().has_value());
    EXPECT_EQ(missing.set_aside_message(), "");
    EXPECT_EQ(missing.manifest_path(), dir.path() / "new" / "manifest.json");
    EXPECT_EQ(missing.csv_path(), dir.path() / "new" / "generation_log.csv");
    EXPECT_FALSE(fs::exists(dir.path() / "new" / "manifest.json"));
}

TEST(ManifestStore, FromTextReadsLikeTheFileWithoutTouchingTheDisk) {
    TempDir dir;
    TestClock clock;
    std::string reason = "stale";
    const ManifestStore good = ManifestStore::from_text(
        dir.path(), R"({"runs": [], "entries": [1], "note": "x"})", clock.fn(), &reason);
    EXPECT_EQ(reason, "");
    const Json kept = Json::parse(good.manifest_text());
    EXPECT_EQ(keys_of(kept),
              (std::vector<std::string>{"runs", "entries", "note", "updated_at", "output_folder"}));
    EXPECT_EQ(kept["entries"], Json::array({1}));

    const ManifestStore bad = ManifestStore::from_text(dir.path(), "{oops", clock.fn(), &reason);
    EXPECT_NE(reason.find("not valid JSON"), std::string::npos) << reason;
    EXPECT_EQ(Json::parse(bad.manifest_text())["entries"], Json::array());
    EXPECT_FALSE(bad.set_aside_path().has_value());
    EXPECT_THROW(ManifestStore::from_text(dir.path(), "[]", clock.fn()), InvalidContentError);
    EXPECT_TRUE(folder_names(dir.path()).empty());
}

TEST(ManifestStore, MisshapenManifestStopsConstructionAndStaysUntouched) {
    const std::string cases[] = {
        "[]",
        "\"text\"",
        "42",
        "null",
        R"({"runs": {}, "entries": []})",
        R"({"runs": [], "entries": "none"})",
        R"({"runs": null})",
        R"({"entries": {"0": {}}})",
        "{\"deep\": " + std::string(JSON_MAX_DEPTH, '[') + std::string(JSON_MAX_DEPTH, ']') + "}",
    };
    for (const auto& content : cases) {
        TempDir dir;
        const fs::path manifest = dir.path() / "manifest.json";
        write_plain(manifest, content);
        try {
            ManifestStore store(dir.path());
            ADD_FAILURE() << "expected InvalidContentError for " << content.substr(0, 40);
        } catch (const InvalidContentError& error) {
            EXPECT_NE(std::string(error.what()).find(manifest.string()), std::string::npos)
                << error.what();
        }
        EXPECT_EQ(read_file(manifest), content);
        EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"manifest.json"});
    }

    // Just inside the nesting limit is fine.
    TempDir dir;
    const std::string deepest = "{\"deep\": " + std::string(JSON_MAX_DEPTH - 1, '[') +
                                std::string(JSON_MAX_DEPTH - 1, ']') + "}";
    write_plain(dir.path() / "manifest.json", deepest);
    TestClock clock;
    ManifestStore store(dir.path(), clock.fn());
    store.finish_run("none", {});
    expect_canonical(dir.path() / "manifest.json");
}

// ---------------------------------------------------------------------------------------------
// The store: interrupted writes

TEST(ManifestStore, LeftoverTemporaryFileOfACrashDoesNotDisturbTheNextSave) {
    TempDir dir;
    TestClock clock;
    {
        ManifestStore store(dir.path(), clock.fn());
        record_run(store, dir.path(), {"a cat"}, clock, "run-a");
    }
    const std::string good = read_file(dir.path() / "manifest.json");
    const fs::path leftover = dir.path() / ".manifest.json.00000000deadbeef.tk-tmp";
    write_plain(leftover, good.substr(0, good.size() / 2));

    ManifestStore store(dir.path(), clock.fn());
    EXPECT_FALSE(store.set_aside_path().has_value());
    record_run(store, dir.path(), {"a dog"}, clock, "run-b");
    EXPECT_FALSE(fs::exists(leftover));
    const Json manifest = Json::parse(read_file(dir.path() / "manifest.json"));
    EXPECT_EQ(manifest["entries"].size(), 2u);
    EXPECT_EQ(
        folder_names(dir.path()),
        (std::vector<std::string>{".manifest.json.lock", "generation_log.csv", "manifest.json"}));
}

// Killed at any moment of its saves, the writer leaves a whole manifest.json, or one whose
// entry patch its redo record finishes when the next store takes the folder.
TEST(ManifestStore, KillingTheWriterAtAnyMomentLeavesAWholeManifest) {
    TempDir dir;
    size_t previous_entries = 0;
    std::mt19937 random(12345);
    for (int round = 0; round < 6; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ManifestStore store(dir.path());
            const std::string long_prompt(4000, 'p');
            for (int i = 0;; ++i) {
                store.append_entry(sample_entry("run-kill", i, long_prompt));
            }
        }
        // Let the writer get going, then kill it at a random moment of its saves.
        const fs::path manifest = dir.path() / "manifest.json";
        const std::string before = fs::exists(manifest) ? read_file(manifest) : std::string();
        const auto deadline = steady_clock::now() + 20s;
        while ((!fs::exists(manifest) || read_file(manifest) == before) &&
               steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(microseconds(random() % 150'000));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));

        ASSERT_TRUE(fs::exists(manifest)) << "round " << round;
        std::string text = read_file(manifest);
        Json parsed = Json::parse(text, nullptr, false);
        if (parsed.is_discarded()) {
            // Killed in the middle of patching an entry in: only with the change's redo record
            // beside it, which the next store to take the folder finishes first.
            EXPECT_TRUE(fs::exists(dir.path() / REDO_FILENAME)) << "round " << round;
            { ManifestStore next(dir.path()); }
            text = read_file(manifest);
            parsed = Json::parse(text, nullptr, false);
        }
        ASSERT_FALSE(parsed.is_discarded()) << "round " << round;
        EXPECT_EQ(text, indented_json(parsed));
        const size_t entries = parsed["entries"].size();
        EXPECT_GE(entries, previous_entries);
        previous_entries = entries;
        // Whole rows only: every row of the log ends with its CR LF.
        const std::string csv = read_file(dir.path() / "generation_log.csv");
        EXPECT_TRUE(csv.empty() || csv.ends_with("\r\n"));
    }
    EXPECT_GT(previous_entries, 0u);
}

// A child adds entries one after another and reports each one added; it is killed at random
// instants, most of them in the middle of adding one. The next store's load must find a whole
// manifest.json holding every entry that was reported.
TEST(ManifestStore, KillingAnAppendAtRandomInstantsLosesNoReportedEntry) {
    TempDir dir;
    std::mt19937 random(4242);
    std::size_t reported_total = 0;
    std::size_t recovered = 0;
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        const std::string run_id = "run-kill-" + std::to_string(round);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(pipe_fds[0]);
            ManifestStore store(dir.path());
            for (int i = 1;; ++i) {
                store.append_entry(sample_entry(run_id, i, "prompt " + std::to_string(i)));
                if (write(pipe_fds[1], &i, sizeof i) != static_cast<ssize_t>(sizeof i)) {
                    _exit(1);
                }
            }
        }
        close(pipe_fds[1]);
        // The first report tells the child is adding entries; then a random instant.
        int reported = 0;
        ASSERT_EQ(read(pipe_fds[0], &reported, sizeof reported),
                  static_cast<ssize_t>(sizeof reported));
        std::this_thread::sleep_for(microseconds(random() % 4'000));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        for (int index = 0;
             read(pipe_fds[0], &index, sizeof index) == static_cast<ssize_t>(sizeof index);) {
            reported = index;
        }
        close(pipe_fds[0]);

        // The next run's load finishes or drops the append that was cut short.
        if (fs::exists(dir.path() / std::string(REDO_FILENAME))) {
            ++recovered;
        }
        { ManifestStore next(dir.path()); }
        const std::string text = read_file(dir.path() / "manifest.json");
        Json manifest;
        ASSERT_TRUE(read_json_value(text, manifest)) << text.substr(text.size() - 200);
        EXPECT_EQ(text, indented_json(manifest));
        int found = 0;
        for (const Json& entry : manifest["entries"]) {
            if (entry["run_id"] == run_id) {
                ++found;
                EXPECT_EQ(entry["index"], found) << "entries in order, none twice";
            }
        }
        EXPECT_GE(found, reported) << "an entry reported saved is missing";
        EXPECT_LE(found, reported + 1) << "at most the entry being added when killed";
        reported_total += static_cast<std::size_t>(reported);
    }
    EXPECT_GE(reported_total, 100u);
    // Most kills land while an entry is being added (its redo record exists).
    EXPECT_GT(recovered, 0u);
}

// A finished item's file gets its planned name, or the next free one when an entry holds that
// name by then, and its entry names the file as it is named.
TEST(ManifestStore, ARecordedResultNamesItsFileAndItsEntryFollowsTheName) {
    struct Case {
        const char* what;
        std::string planned;                   // the item's planned file name
        std::vector<std::string> on_disk;      // files already there
        std::vector<std::string> planned_too;  // names planned for other items
        bool foreign_key_last;                 // the manifest is saved whole, not patched
        std::string expected;
    };
    const Case cases[] = {
        {"a free name", "cat.png", {}, {}, false, "cat.png"},
        {"a taken name", "cat.png", {"cat.png"}, {}, false, "cat-2.png"},
        {"names planned for others are skipped",
         "cat.png",
         {"cat.png"},
         {"cat-2.png"},
         false,
         "cat-3.png"},
        {"counting on from the planned name", "cat-2.png", {"cat-2.png"}, {}, false, "cat-2-2.png"},
        {"a whole save", "cat.png", {"cat.png"}, {}, true, "cat-2.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        TestClock clock;
        if (c.foreign_key_last) {
            write_plain(dir.path() / "manifest.json",
                        "{\n  \"runs\": [],\n  \"entries\": [],\n  \"note\": \"mine\"\n}");
        }
        for (const std::string& name : c.on_disk) {
            write_plain(dir.path() / name, "someone else's");
        }
        UsedPaths used;
        std::mutex guard;
        used.insert(dir.path() / c.planned);
        for (const std::string& name : c.planned_too) {
            used.insert(dir.path() / name);
        }
        ManifestStore store(dir.path(), clock.fn());
        store.start_run(run_record("run-a", image_settings(dir.path()), 1, clock));
        NewFileWriter media(dir.path() / c.planned);
        media.write("picture");
        media.flush();
        const fs::path temp = media.temp_path();
        ResultEntry entry = sample_entry("run-a", 1, "a cat");
        store.record_result(entry, &media, RunPaths{used, guard});

        const fs::path named = dir.path() / c.expected;
        EXPECT_EQ(entry.filename, c.expected);
        EXPECT_EQ(entry.output_path, path_to_utf8(resolve_record_path(named)));
        EXPECT_EQ(read_file(named), "picture");
        EXPECT_FALSE(fs::exists(temp));
        EXPECT_TRUE(media.temp_path().empty());
        for (const std::string& name : c.on_disk) {
            EXPECT_EQ(read_file(dir.path() / name), "someone else's");
        }
        const Json manifest = Json::parse(read_file(dir.path() / "manifest.json"));
        ASSERT_EQ(manifest["entries"].size(), 1u);
        EXPECT_EQ(manifest["entries"][0]["filename"], c.expected);
        EXPECT_EQ(manifest["entries"][0]["output_path"], entry.output_path);
        EXPECT_NE(read_file(dir.path() / "generation_log.csv").find(c.expected), std::string::npos);
    }
}

TEST(ManifestStore, WriteFailuresReachTheCaller) {
    TempDir dir;
    // A file where the output folder should be: the folder (and its lock) cannot be made.
    write_plain(dir.path() / "blocked", "x");
    TestClock clock;
    try {
        ManifestStore store(dir.path() / "blocked" / "out", clock.fn());
        FAIL() << "expected FileWriteError";
    } catch (const FileWriteError& error) {
        EXPECT_NE(std::string(error.what()).find((dir.path() / "blocked").string()),
                  std::string::npos)
            << error.what();
    }
    // A folder in the place of the log: the manifest is saved, the row fails.
    TempDir dir2;
    fs::create_directories(dir2.path() / "generation_log.csv");
    ManifestStore store2(dir2.path(), clock.fn());
    EXPECT_THROW(store2.append_entry(sample_entry("run-a", 1, "x")), CsvLogWriteError);
    EXPECT_EQ(Json::parse(read_file(dir2.path() / "manifest.json"))["entries"].size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The store: one writer per folder

TEST(ManifestStore, OneStorePerFolderAtATime) {
    TempDir dir;
    TestClock clock;
    const fs::path folder = dir.path() / "out";
    std::optional<ManifestStore> first(std::in_place, folder, clock.fn());
    try {
        ManifestStore second(folder, clock.fn());
        FAIL() << "expected OutputFolderBusyError";
    } catch (const OutputFolderBusyError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Another run is writing to the output folder " +
                      fs::weakly_canonical(folder).string() +
                      ". Wait for it to finish, or choose another output folder.");
    }
    // The refused store touched nothing: the first one's records go on.
    record_run(*first, folder, {"a cat"}, clock, "run-a");
    first.reset();
    EXPECT_FALSE(fs::exists(folder / ".manifest.json.lock"));
    ManifestStore third(folder, clock.fn());
    record_run(third, folder, {"a dog"}, clock, "run-b");
    const Json manifest = Json::parse(read_file(folder / "manifest.json"));
    EXPECT_EQ(manifest["runs"].size(), 2u);
    EXPECT_EQ(manifest["entries"].size(), 2u);
}

TEST(ManifestStore, ARunLeftRunningByADeadProcessIsMarkedInterrupted) {
    TempDir dir;
    TestClock clock;
    {
        ManifestStore store(dir.path(), clock.fn());
        store.start_run(run_record("run-dead", image_settings(dir.path()), 5, clock));
        record_run(store, dir.path(), {"a cat"}, clock, "run-done");
    }
    clock.tick(60);
    const std::string found_at = format_utc_iso(clock.now);
    ManifestStore store(dir.path(), clock.fn());
    EXPECT_EQ(store.interrupted_run_count(), 1);
    store.start_run(run_record("run-new", image_settings(dir.path()), 0, clock));
    const Json runs = Json::parse(read_file(dir.path() / "manifest.json"))["runs"];
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(keys_of(runs[0]),
              (std::vector<std::string>{"run_id", "started_at", "status", "settings", "total_items",
                                        "finished_at"}));
    EXPECT_EQ(runs[0]["status"], "interrupted");
    EXPECT_EQ(runs[0]["finished_at"], found_at);
    EXPECT_EQ(runs[1]["status"], "completed");
    EXPECT_EQ(runs[2]["status"], "running");
}

// A run that starts in a folder whose manifest.json holds entries leaves the file as it is (its
// entries are not copied for the new run record): the record waits in the pending record until
// the run finishes, and a run that never finishes is found there by the next store.
TEST(ManifestStore, ARunStartedBesideEntriesWaitsInThePendingRecordUntilItFinishes) {
    TempDir dir;
    TestClock clock;
    const fs::path manifest = dir.path() / "manifest.json";
    const fs::path pending = dir.path() / std::string(PENDING_RUNS_FILENAME);
    {
        ManifestStore store(dir.path(), clock.fn());
        record_run(store, dir.path(), {"a cat"}, clock, "run-a");
    }
    ASSERT_FALSE(fs::exists(pending));
    {
        ManifestStore store(dir.path(), clock.fn());
        const std::string before = read_file(manifest);
        clock.tick();
        store.start_run(run_record("run-b", image_settings(dir.path()), 2, clock));
        EXPECT_EQ(read_file(manifest), before);
        const Json waiting = Json::parse(read_file(pending));
        ASSERT_EQ(waiting.size(), 1u);
        EXPECT_EQ(waiting[0]["run_id"], "run-b");
        EXPECT_EQ(waiting[0]["status"], "running");
        // Entries are added to manifest.json as always; the run record follows at its end.
        clock.tick();
        store.finish_run("run-b", {format_utc_iso(clock.now), RunStatus::completed, {}});
        EXPECT_FALSE(fs::exists(pending));
        const Json runs = Json::parse(read_file(manifest))["runs"];
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(runs[1]["run_id"], "run-b");
        EXPECT_EQ(runs[1]["status"], "completed");
        expect_canonical(manifest);
    }
    // A run whose process died: the next store marks it interrupted and saves it into
    // manifest.json with its first change.
    {
        ManifestStore store(dir.path(), clock.fn());
        store.start_run(run_record("run-dead", image_settings(dir.path()), 1, clock));
        UsedPaths used;
        PromptItem item;
        item.prompt = "a dog";
        const GenerationPlan plan =
            build_generation_plan(item, 1, image_settings(dir.path()), dir.path(), used);
        store.append_entry(build_result_entry("run-dead", item, 1, plan, plan.output_path,
                                              EntryStatus::success, 1, "", "", "", clock.fn()));
        ASSERT_TRUE(fs::exists(pending));
    }
    {
        ManifestStore store(dir.path(), clock.fn());
        EXPECT_EQ(store.interrupted_run_count(), 1);
        record_run(store, dir.path(), {"a bird"}, clock, "run-c");
    }
    EXPECT_FALSE(fs::exists(pending));
    const Json after = Json::parse(read_file(manifest));
    ASSERT_EQ(after["runs"].size(), 4u);
    EXPECT_EQ(after["runs"][2]["run_id"], "run-dead");
    EXPECT_EQ(after["runs"][2]["status"], "interrupted");
    EXPECT_EQ(after["runs"][3]["status"], "completed");
    EXPECT_EQ(after["entries"].size(), 3u);
}

// A pending record is read only for the runs manifest.json lacks: one left behind after its runs
// were saved (a process killed between the two) adds nothing, and a damaged one is ignored.
TEST(ManifestStore, APendingRecordAddsOnlyTheRunsTheManifestLacks) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"saved already", R"([{"run_id": "run-a", "status": "running"}])"},
        {"cut short", R"([{"run_id": "run-x", "sta)"},
        {"not a list", R"({"run_id": "run-x"})"},
        {"no run id", R"([{"status": "running"}])"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        TempDir dir;
        TestClock clock;
        {
            ManifestStore store(dir.path(), clock.fn());
            record_run(store, dir.path(), {"a cat"}, clock, "run-a");
        }
        write_plain(dir.path() / std::string(PENDING_RUNS_FILENAME), text);
        ManifestStore store(dir.path(), clock.fn());
        EXPECT_EQ(store.interrupted_run_count(), 0);
        record_run(store, dir.path(), {"a dog"}, clock, "run-b");
        const Json runs = Json::parse(read_file(dir.path() / "manifest.json"))["runs"];
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(runs[0]["status"], "completed");
        EXPECT_FALSE(fs::exists(dir.path() / std::string(PENDING_RUNS_FILENAME)));
    }
}

TEST(ManifestStore, RecordsThatAreSymbolicLinksAreRefused) {
    for (const char* name : {"manifest.json", "generation_log.csv"}) {
        TempDir dir;
        write_plain(dir.path() / "elsewhere", "theirs");
        fs::create_symlink(dir.path() / "elsewhere", dir.path() / name);
        try {
            ManifestStore store(dir.path());
            FAIL() << "expected InvalidContentError for " << name;
        } catch (const InvalidContentError& error) {
            EXPECT_NE(std::string(error.what()).find("symbolic link"), std::string::npos)
                << error.what();
            EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
        }
        EXPECT_EQ(read_file(dir.path() / "elsewhere"), "theirs");
    }
}

TEST(ManifestStore, TheLockHolderRemovesLeftoverTemporaryFilesAtTheRoot) {
    TempDir dir;
    const fs::path media_leftover = dir.path() / ".cat.png.00000000deadbeef.tk-tmp";
    write_plain(media_leftover, "half a picture");
    write_plain(dir.path() / "cat.png", "picture");
    {
        ManifestStore busy(dir.path());
        EXPECT_FALSE(fs::exists(media_leftover));
        write_plain(media_leftover, "another run's write in progress");
        EXPECT_THROW(ManifestStore(dir.path()), OutputFolderBusyError);
        EXPECT_TRUE(fs::exists(media_leftover)) << "only the holder sweeps";
    }
    EXPECT_EQ(read_file(dir.path() / "cat.png"), "picture");
}

}  // namespace
}  // namespace tk
