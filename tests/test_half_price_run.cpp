// Half-price runs: BatchGenerator with options.openai_batch against the loopback OpenAI server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "batch_image_generator/generator/records/manifest.h"
#include "batch_image_generator/generator/records/pending_batch.h"
#include "batch_image_generator/generator/run/batch_runner.h"
#include "tests/support/openai_test_server.h"
#include "tests/support/temp_dir.h"

namespace tk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BatchScript;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::OpenAIReply;
using testing::OpenAITestServer;

// Compared whole, not in part, both for one refused line of a batch and for a batch that is
// refused at creation, so a change of wording in the generator has to be made here too.
constexpr std::string_view QUOTA_MESSAGE =
    "OpenAI API quota exceeded. Check your billing, credits, and usage limits in the OpenAI "
    "dashboard, then retry.";

// Items are shared and constant. Comparing two of these pointers therefore asks whether an event
// carries the very item that was passed in, not one with equal text.
PromptItemPtr item(std::string prompt) {
    return std::make_shared<const PromptItem>(
        PromptItem{.prompt = std::move(prompt), .source = "pasted text"});
}

// The folder goes in as given and is not made absolute, which the test with the relative folder
// "out" relies on.
RunSettings settings_for(const fs::path& folder, std::string mode = "image") {
    RunSettings s;
    s.provider = "openai";
    s.generation_mode = std::move(mode);
    s.model = "gpt-image-1";
    s.quality = "low";
    s.output_format = "png";
    s.output_folder = folder.string();
    return s;
}

Json read_manifest(const fs::path& folder) {
    return Json::parse(testing::read_file(folder / "manifest.json"));
}

class BatchedRunTest : public ::testing::Test {
  protected:
    // Builds the generator for one run or one collection. It empties events_ and makes a new
    // cancel flag, so what a test reads afterwards belongs to the latest runner alone, and an
    // earlier stop does not carry over. The hook in on_event_ does carry over: a test that stopped
    // its run must clear it before collecting, or the collection would be stopped as well.
    std::unique_ptr<BatchGenerator> runner(const RunSettings& settings) {
        events_.clear();
        cancel_ = std::make_shared<CancelFlag>();
        BatchGeneratorOptions options;
        options.utc_clock = [] {
            using namespace std::chrono;
            return sys_days{year{2026} / 3 / 1} + 12h + 34min + 56s;
        };
        // Waits pass at once; the server's batches move on with every look.
        options.sleep = [](std::chrono::steady_clock::duration) {};
        // Time moves 50 ms with each reading and never stands still. The lock keeps reading and
        // advancing in one step should readings come from several threads.
        options.monotonic_clock = [this] {
            std::lock_guard lock(mutex_);
            return now_ += 50ms;
        };
        // The same text on each call and for each runner, so an id made from it repeats and cannot
        // tell two runs apart.
        options.random_uuid_hex = [] { return std::string("0f1e2d3c4b5a46978877665544332211"); };
        OpenAIClientOptions openai;
        openai.api_key = server_.api_key();
        openai.base_url = server_.base_url();
        openai.timeout = 5s;
        options.openai = openai;
        options.openai_batch = true;
        options.batch_poll_interval_seconds = 1;
        options.cancel_batches_at_service = cancel_at_service_;
        return std::make_unique<BatchGenerator>(
            settings,
            [this](Event event) {
                // The hook comes first because the event is moved into events_ right after and
                // would be empty or unspecified by then.
                if (on_event_) {
                    on_event_(event);
                }
                events_.push_back(std::move(event));
            },
            cancel_, options);
    }

    // Picks the events of one type and keeps their order of arrival. The result is a temporary
    // vector of copies, so a caller must copy an element it wants to keep; a reference taken from
    // .at(0) would dangle after the statement. at() also throws if no such event came, which fails
    // the test.
    template <typename T>
    std::vector<T> events_of() const {
        std::vector<T> out;
        for (const auto& e : events_) {
            if (const T* typed = std::get_if<T>(&e)) {
                out.push_back(*typed);
            }
        }
        return out;
    }
    // Successful items are in the list too, with whatever error text their entry holds, so an
    // index here counts completed items and not failures.
    std::vector<std::string> entry_errors() const {
        std::vector<std::string> out;
        for (const auto& e : events_of<ItemCompletedEvent>()) {
            out.push_back(e.entry.error);
        }
        return out;
    }
    // Stops the run at its first look at the batches.
    void stop_at_first_look() {
        // The hook looks up cancel_ when the event arrives, not when it is installed. It can
        // therefore be set before runner() replaces the flag, and it still stops the right run.
        on_event_ = [this](const Event& event) {
            if (std::holds_alternative<BatchStatusEvent>(event)) {
                cancel_->set();
            }
        };
    }
    // An empty path means that no record is pending, so the tests use it to check for absence as
    // well as to find the file.
    fs::path pending_path() const {
        const auto found = find_pending_batches(folder_.path());
        return found.empty() ? fs::path() : found.front();
    }

    // One server serves all runners of a test, so its request counts add up over a run and the
    // collections after it.
    OpenAITestServer server_;
    testing::TempDir folder_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point now_{};
    CancelFlagPtr cancel_;
    // Handed to each runner and not renewed by runner(): once a test sets it, it is also set for
    // the collection that follows.
    CancelFlagPtr cancel_at_service_ = std::make_shared<CancelFlag>();
    std::vector<Event> events_;
    std::function<void(const Event&)> on_event_;
};

TEST_F(BatchedRunTest, ABatchRunNamesFilesAndRecordsEntriesAsADirectRunWould) {
    // Only the prompt "a quota owl" contains this word, so one line of three fails while the batch
    // itself goes through.
    server_.set_batch_line_reply("quota", OpenAIReply::insufficient_quota());
    // The first and third prompts are equal on purpose: both want a_red_fox.png, and the later one
    // has to get the suffix -2.
    const PromptItems items = {item("a red fox"), item("a quota owl"), item("a red fox")};
    auto r = runner(settings_for(folder_.path()));
    r->run(items);

    // Sent once, as one batch of the bodies a direct run sends.
    ASSERT_EQ(server_.requests_to("POST", "/v1/files").size(), 1u);
    const auto created = server_.requests_to("POST", "/v1/batches");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(server_.requests_to("POST", "/v1/images/generations").size(), 0u);
    const auto statuses = events_of<BatchStatusEvent>();
    ASSERT_FALSE(statuses.empty());
    // A batch counts as completed although a line in it failed; the counts tell the two apart, 2 +
    // 1 = 3.
    EXPECT_EQ(statuses.back().status, "completed");
    EXPECT_EQ(statuses.back().total, 3);
    EXPECT_EQ(statuses.back().completed, 2);
    EXPECT_EQ(statuses.back().failed, 1);

    // Entries come in the order of the results files; each is its own item's.
    std::map<int, ItemCompletedEvent> completed;
    for (const auto& e : events_of<ItemCompletedEvent>()) {
        completed.emplace(e.index, e);
    }
    // Indexes start at 1, so completed[1] belongs to items[0]. The size has to be asserted first,
    // since operator[] on a map would quietly insert a blank event for a missing index.
    ASSERT_EQ(completed.size(), 3u);
    const std::string batch_id = statuses.back().batch_id;
    EXPECT_EQ(completed[1].entry.filename, "a_red_fox.png");
    EXPECT_EQ(completed[1].entry.remote_job_id, batch_id);
    EXPECT_EQ(completed[1].entry.attempts, 1);
    EXPECT_EQ(completed[1].item, items[0]);
    EXPECT_EQ(completed[2].entry.status, EntryStatus::failure);
    EXPECT_EQ(completed[2].entry.error, QUOTA_MESSAGE);
    // The failed line keeps no batch id in its entry, unlike the successful ones.
    EXPECT_EQ(completed[2].entry.remote_job_id, "");
    EXPECT_EQ(completed[3].entry.filename, "a_red_fox-2.png");
    EXPECT_EQ(testing::read_file(folder_.path() / "a_red_fox-2.png"), testing::small_png_bytes());

    const RunFinishedEvent done = events_of<RunFinishedEvent>().at(0);
    EXPECT_EQ(done.successes, 2);
    EXPECT_EQ(done.failures, 1);
    EXPECT_FALSE(done.cancelled);
    const Json manifest = read_manifest(folder_.path());
    EXPECT_EQ(manifest["runs"][0]["status"], "completed");
    ASSERT_EQ(manifest["entries"].size(), 3u);
    // Successes are recorded before the failure here, so position 1 holds the third prompt and not
    // the owl.
    EXPECT_EQ(manifest["entries"][1]["filename"], "a_red_fox-2.png");
    EXPECT_EQ(manifest["entries"][1]["remote_job_id"], batch_id);
    const std::string csv = testing::read_file(folder_.path() / "generation_log.csv");
    // Four line ends: the header and one row for each of the three entries.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 4);
    EXPECT_THAT(csv, HasSubstr(batch_id));
    // Every result is recorded: the pending record is gone.
    EXPECT_EQ(pending_path(), fs::path());
}

TEST_F(BatchedRunTest, AStopLeavesTheBatchRunningAndALaterCollectionRecordsItOnce) {
    stop_at_first_look();
    const PromptItems items = {item("one"), item("two"), item("three")};
    runner(settings_for(folder_.path()))->run(items);
    EXPECT_TRUE(events_of<RunFinishedEvent>().at(0).cancelled);
    EXPECT_TRUE(events_of<ItemCompletedEvent>().empty());
    // The trailing slash picks requests below a given batch, such as its cancel. The creation of
    // the batch, which has happened by now, is not among them.
    EXPECT_EQ(server_.requests_to("POST", "/v1/batches/").size(), 0u) << "nothing cancelled";
    {
        // What was sent counts as done: skipping what is done never sends it again.
        const ManifestStore store(folder_.path(), {}, true);
        const PromptItems again = {item("two"), item("four")};
        // "two" was in the stopped batch and is covered although no result has come back; "four"
        // was never sent.
        EXPECT_THAT(store.done_results().covered_items(
                        again, plan_values(again, settings_for(folder_.path()))),
                    ElementsAre(true, false));
    }
    const fs::path record = pending_path();
    ASSERT_NE(record, fs::path());
    const PendingBatch pending = load_pending_batch(record);
    ASSERT_EQ(pending.batch_ids.size(), 1u);
    EXPECT_FALSE(pending.batch_ids[0].empty());
    // The content is kept because a finished collection removes the file, and the last part of the
    // test puts it back.
    const std::string saved = testing::read_file(record);

    on_event_ = nullptr;
    runner(settings_for(folder_.path()))->collect(record);
    const RunStartedEvent started = events_of<RunStartedEvent>().at(0);
    // The collection goes on under the run id from the record, which is why the manifest below
    // still has one run and not two.
    EXPECT_EQ(started.run_id, pending.run_id);
    EXPECT_EQ(started.total, 3);
    ASSERT_EQ(events_of<ItemCompletedEvent>().size(), 3u);
    EXPECT_EQ(events_of<RunFinishedEvent>().at(0).successes, 3);
    Json manifest = read_manifest(folder_.path());
    ASSERT_EQ(manifest["runs"].size(), 1u);
    EXPECT_EQ(manifest["runs"][0]["status"], "completed");
    EXPECT_EQ(manifest["runs"][0]["summary"].dump(),
              R"({"successes":3,"failures":0,"cancelled":false})");
    EXPECT_EQ(pending_path(), fs::path());

    // Collecting again (a record left by a process killed at its very end) writes nothing twice
    // and sends nothing new.
    testing::write_file(record, saved);
    runner(settings_for(folder_.path()))->collect(record);
    EXPECT_TRUE(events_of<ItemCompletedEvent>().empty());
    // The total is 3 again although no item completed in this pass, so it has to include what the
    // manifest already held.
    EXPECT_EQ(events_of<RunFinishedEvent>().at(0).successes, 3);
    EXPECT_EQ(read_manifest(folder_.path())["entries"].size(), 3u);
    EXPECT_EQ(server_.requests_to("POST", "/v1/batches").size(), 1u);
    EXPECT_EQ(server_.requests_to("POST", "/v1/files").size(), 1u);
    // A second write of the first item would have taken this name, as equal prompts do.
    EXPECT_FALSE(fs::exists(folder_.path() / "one-2.png"));
    EXPECT_EQ(pending_path(), fs::path());
}

TEST_F(BatchedRunTest, ABatchCreatedButNeverWrittenDownIsFoundAgainNotSentTwice) {
    stop_at_first_look();
    runner(settings_for(folder_.path()))->run({item("one"), item("two")});
    const fs::path record = pending_path();
    PendingBatch pending = load_pending_batch(record);
    // As if the process had died between creating the batch and saving its id.
    pending.batch_ids[0].clear();
    save_pending_batch(folder_.path(), pending);

    on_event_ = nullptr;
    runner(settings_for(folder_.path()))->collect(record);
    // Still the single creation from the stopped run: the collection got both results without
    // posting a new batch.
    EXPECT_EQ(server_.requests_to("POST", "/v1/batches").size(), 1u);
    EXPECT_EQ(events_of<RunFinishedEvent>().at(0).successes, 2);
    EXPECT_TRUE(fs::exists(folder_.path() / "one.png"));
}

TEST_F(BatchedRunTest, AStopThatCancelsAtTheServiceKeepsWhatFinishedForTheCollection) {
    stop_at_first_look();
    cancel_at_service_->set();
    // The first look shows in_progress with half of the requests done.
    runner(settings_for(folder_.path()))->run({item("a"), item("b"), item("c"), item("d")});
    const auto cancels = server_.requests_to("POST", "/v1/batches/");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_TRUE(cancels[0].path.ends_with("/cancel"));

    on_event_ = nullptr;
    runner(settings_for(folder_.path()))->collect(pending_path());
    const RunFinishedEvent done = events_of<RunFinishedEvent>().at(0);
    // Two of the four requests were done at the first look. These are collected as successes, and
    // the other two become failures.
    EXPECT_EQ(done.successes, 2);
    EXPECT_EQ(done.failures, 2);
    EXPECT_EQ(done.failed_items.size(), 2u);
    // The two successes come first, so index 2 is the first of the cancelled items.
    EXPECT_THAT(entry_errors().at(2), HasSubstr("[batch_cancelled]"));
}

TEST_F(BatchedRunTest, AnExpiredOrFailedBatchRecordsWhatItReturnedAndFailsTheRest) {
    struct Case {
        BatchScript script;
        int successes;
        std::string error_of_last;
    };
    BatchScript expired;
    expired.statuses = {"in_progress", "expired"};
    // One of three requests is answered before the batch expires, which gives 1 success and 3 - 1
    // = 2 failures.
    expired.finished = 1;
    BatchScript failed;
    // The batch has failed by the first look and has no results, so the error text has to come
    // from the batch's own code and message.
    failed.statuses = {"failed"};
    failed.failure_code = "token_limit_exceeded";
    failed.failure_message = "Enqueued token limit reached for gpt-image-1.";
    const std::vector<Case> cases = {
        {expired, 1,
         "[batch_expired] This request could not be executed before the completion window "
         "expired."},
        {failed, 0, "failed: [token_limit_exceeded] Enqueued token limit reached for gpt-image-1."},
    };
    for (const Case& c : cases) {
        // Each case needs its own folder: the prompts repeat, and runs[0] in a shared manifest
        // would still be the run of the first case.
        testing::TempDir folder;
        server_.push_batch_script(c.script);
        runner(settings_for(folder.path()))->run({item("one"), item("two"), item("three")});
        const RunFinishedEvent done = events_of<RunFinishedEvent>().at(0);
        EXPECT_EQ(done.successes, c.successes);
        EXPECT_EQ(done.failures, 3 - c.successes);
        // A batch that ends badly at the service is not a cancelled run; the run is closed as
        // completed, with failures in it.
        EXPECT_FALSE(done.cancelled);
        EXPECT_THAT(entry_errors().back(), HasSubstr(c.error_of_last));
        EXPECT_EQ(read_manifest(folder.path())["runs"][0]["status"], "completed");
        EXPECT_TRUE(find_pending_batches(folder.path()).empty());
    }
}

TEST_F(BatchedRunTest, VideoAndComfyUIAreRefusedBeforeAnythingIsSent) {
    RunSettings comfyui = settings_for(folder_.path());
    comfyui.provider = "comfyui";
    comfyui.local_workflow_path = TK_FIXTURES_DIR "/comfyui/workflows/wf_image.json";
    const std::vector<std::pair<RunSettings, std::string>> cases = {
        {settings_for(folder_.path(), "video"),
         "Half-price batches take image requests only: OpenAI's Batch API has no video "
         "endpoint. Turn the half-price batch off to make clips."},
        {comfyui,
         "Half-price batches go through OpenAI's Batch API: switch the engine to "
         "OpenAI, or turn the half-price batch off."},
    };
    for (const auto& [settings, refusal] : cases) {
        runner(settings)->run({item("a wave")});
        // The refusal is the only event, so no start event precedes it and listeners must cope
        // with a finish on its own.
        ASSERT_EQ(events_.size(), 1u);
        EXPECT_EQ(events_of<RunFinishedEvent>().at(0).refused, refusal);
    }
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_FALSE(fs::exists(folder_.path() / "manifest.json"));
}

TEST_F(BatchedRunTest, ABatchTheServiceRefusesFailsEveryItemAndLeavesNothingPending) {
    server_.push_batch_create_reply(OpenAIReply::insufficient_quota());
    runner(settings_for(folder_.path()))->run({item("one"), item("two")});
    // No batch exists to return results per line, so the one refusal is copied to both items.
    EXPECT_THAT(entry_errors(), ElementsAre(QUOTA_MESSAGE, QUOTA_MESSAGE));
    // An account that cannot pay ends the run as a direct run's does.
    EXPECT_TRUE(events_of<RunFinishedEvent>().at(0).cancelled);
    EXPECT_EQ(pending_path(), fs::path());
}

TEST_F(BatchedRunTest, ACollectionFromAnotherWorkingFolderWritesIntoTheBatchsOutputFolder) {
    const fs::path before = fs::current_path();
    fs::current_path(folder_.path());
    stop_at_first_look();
    // "out" points into the temporary folder only while that is the working folder, so the run has
    // to happen before the next line.
    runner(settings_for("out"))->run({item("one")});
    // The working folder belongs to the whole process. It is put back so that the collection
    // starts elsewhere and later tests are not affected.
    fs::current_path(before);
    const fs::path folder = folder_.path() / "out";
    const fs::path record = find_pending_batches(folder).at(0);
    // The record keeps the bare file name, without "out" before it, so the collection can join it
    // to the folder it is given.
    EXPECT_EQ(load_pending_batch(record).items.at(0).plan.output_path, "one.png");

    on_event_ = nullptr;
    runner(settings_for(folder))->collect(record);
    EXPECT_EQ(testing::read_file(folder / "one.png"), testing::small_png_bytes());
    // The entry holds a full path with links resolved. The expected path goes through
    // weakly_canonical too, because the temporary folder may itself lie behind a symbolic link.
    EXPECT_EQ(events_of<ItemCompletedEvent>().at(0).entry.output_path,
              fs::weakly_canonical(folder / "one.png").string());
}

}  // namespace
}  // namespace tk
