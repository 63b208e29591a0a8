/*
 * Runs whole batches through BatchGenerator against local test servers and checks the events
 * reported, the files written, manifest.json, generation_log.csv and the requests received. A test
 * queues the server's replies, sets the fixture's hooks and fields, calls runner() and run(), then
 * reads the results. Runners made by the fixture have a fake clock and fake sleeps, so their
 * pauses cost no real time, while requests and file writes are real. Hooks called on an event or
 * after a sleep let a test act at a chosen moment of a run. Parallel tests order their workers by
 * holding replies back until a condition is met.
 */
#include "batch_image_generator/generator/run/batch_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "batch_image_generator/generator/run/error_rules.h"
#include "batch_image_generator/support/atomic_file.h"
#include "tests/support/comfyui_test_server.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/openai_test_server.h"

#include "tests/support/temp_dir.h"

namespace tk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::OpenAIReply;
using testing::OpenAITestServer;
using testing::VideoJobStep;

constexpr std::string_view QUOTA_MESSAGE =
    "OpenAI API quota exceeded. Check your billing, credits, and usage limits in the OpenAI "
    "dashboard, then retry.";
constexpr std::string_view BILLING_MESSAGE =
    "OpenAI billing hard limit reached. Your API account cannot generate more assets until you "
    "add credits or raise the allowed spend in the OpenAI billing dashboard.";

using TempFolder = testing::TempDir;

using testing::FileSizeLimit;

// Binary mode keeps picture and clip bytes unchanged. A file that cannot be opened gives an empty
// string instead of an error, so a comparison with the expected bytes is what reveals a missing
// file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Parses the file anew on each call, so a test sees what the run really saved and not what the
// runner holds in memory.
Json read_manifest(const fs::path& folder) {
    return Json::parse(read_file(folder / "manifest.json"));
}

// Counts newline characters, so a last line without one would not be counted. A log with its
// header and three rows gives 4.
std::size_t count_lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Makes the shared, constant record that the runner takes. With an asset_id the file is named
// after it, as "beta" gives beta.png; without one the name comes from the prompt, as "a red fox"
// gives a_red_fox.png. Tests compare these pointers later, so they keep the list they handed over.
PromptItemPtr item(std::string prompt, std::string asset_id = {}) {
    return std::make_shared<const PromptItem>(PromptItem{
        .prompt = std::move(prompt), .asset_id = std::move(asset_id), .source = "pasted text"});
}

// The mode also chooses the model, so a video run needs only the second argument. max_retries
// keeps the default of RunSettings; the tests that expect a second attempt without setting it rely
// on that default being at least 1.
RunSettings openai_settings(const fs::path& folder, std::string mode = "image") {
    RunSettings s;
    s.provider = "openai";
    s.generation_mode = mode;
    s.model = mode == "video" ? "sora-2" : "gpt-image-1";
    s.quality = "medium";
    s.output_format = "png";
    s.video_seconds = "8";
    s.output_folder = folder.string();
    return s;
}

// The UTC time every fake clock reading gives: 2026-03-01 12:34:56.
std::chrono::system_clock::time_point fixed_utc() {
    using namespace std::chrono;
    // The sum counts whole seconds and converts to the finer clock type without loss. The date and
    // time part of the run id, 20260301-123456, comes from this value.
    return sys_days{year{2026} / 3 / 1} + 12h + 34min + 56s;
}

// Holds what a run touches: the test server, the output folder, the stop flag, the fake clock and
// the list of events received. The runner's callbacks point back to this object, so a runner must
// not outlive the test. Two mutexes divide the shared state: clock_mutex_ guards now_ and slept_,
// events_mutex_ guards events_ and the call of on_event_. A test that runs several batches clears
// events_ between them, and replaces cancel_ once it has been set, because a set flag would stop
// the next run too.
class BatchRunnerTest : public ::testing::Test {
  protected:
    // Fake monotonic time: every wait advances it at once. Workers of a parallel run share it.
    std::mutex clock_mutex_;
    // Starts at the clock's epoch and moves only when a runner sleeps. The time spent on real
    // requests does not show in it, which lets tests compare times exactly.
    std::chrono::steady_clock::time_point now_{};
    // The sum of the sleeps of all workers, so with parallel requests it can exceed the time that
    // passed for any one of them.
    std::chrono::steady_clock::duration slept_{0};
    // Called after each fake sleep, once the clock has moved, on the thread that slept. Tests use
    // it to raise the stop flag in the middle of a pause.
    std::function<void()> after_sleep_;

    // Builds a runner wired to the fixture. parallel_, max_video_bytes_ and cancel_ are taken at
    // the moment of this call, so a test sets them first; on_event_ and after_sleep_ are looked up
    // at each use. The BatchGenerator constructor can throw, and the exception passes through to
    // the test.
    std::unique_ptr<BatchGenerator> runner(const RunSettings& settings) {
        BatchGeneratorOptions options;
        options.utc_clock = [] { return fixed_utc(); };
        options.monotonic_clock = [this] { return fake_now(); };
        options.sleep = [this](std::chrono::steady_clock::duration d) {
            {
                // The inner block releases the mutex before the hook runs, so a hook may call
                // fake_now() without locking the same mutex twice.
                std::lock_guard lock(clock_mutex_);
                now_ += d;
                slept_ += d;
            }
            if (after_sleep_) {
                after_sleep_();
            }
        };
        options.parallel_requests = parallel_;
        // A fixed value makes the run id predictable: its last part is the first eight digits, as
        // in run-20260301-123456-0f1e2d3c.
        options.random_uuid_hex = [] { return std::string("0f1e2d3c4b5a46978877665544332211"); };
        OpenAIClientOptions openai;
        openai.api_key = server_.api_key();
        openai.base_url = server_.base_url();
        openai.timeout = 5s;
        openai.max_video_bytes = max_video_bytes_;
        options.openai = openai;
        return std::make_unique<BatchGenerator>(
            settings,
            [this](Event event) {
                // The mutex stays locked while on_event_ runs. Hooks are therefore called one at a
                // time, even with several workers, and may use plain variables of their own; but a
                // hook must not call events(), types(), events_of() or finished(), which lock the
                // same mutex. The hook sees the event before it is stored, since the last line
                // moves it away.
                std::lock_guard lock(events_mutex_);
                if (on_event_) {
                    on_event_(event);
                }
                events_.push_back(std::move(event));
            },
            cancel_, options);
    }

    // Also handed to the test server by the rate limit tests, so that received_at of a request is
    // in the same fake time as the runner's pauses.
    std::chrono::steady_clock::time_point fake_now() {
        std::lock_guard lock(clock_mutex_);
        return now_;
    }

    // Returns a copy made under the lock, so the caller can go through it while workers may still
    // be reporting.
    std::vector<Event> events() {
        std::lock_guard lock(events_mutex_);
        return events_;
    }

    std::vector<std::string> types() {
        std::vector<std::string> out;
        for (const auto& e : events()) {
            out.emplace_back(event_type(e));
        }
        return out;
    }

    // Copies the events of one type in the order they arrived; there may be none. Callers that use
    // at(0) on the result get an exception, and so a failed test, when the event never came.
    template <typename T>
    std::vector<T> events_of() {
        std::vector<T> out;
        for (const auto& e : events()) {
            if (const T* typed = std::get_if<T>(&e)) {
                out.push_back(*typed);
            }
        }
        return out;
    }

    // Checks on the way that the run ended exactly once. The check does not stop the test, so
    // without such an event a default one is returned instead of reading from an empty list. Two
    // runs without events_.clear() between them would give a count of 2 and fail here.
    RunFinishedEvent finished() {
        const auto all = events_of<RunFinishedEvent>();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? RunFinishedEvent{} : all.front();
    }

    // Reads slept_ without the mutex, so it belongs after run() or in an event hook of a run with
    // one worker, when nobody is sleeping.
    double slept_seconds() const { return std::chrono::duration<double>(slept_).count(); }

    // The names in the output folder, sorted.
    std::vector<std::string> names_in_folder() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_.path())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::uint64_t max_video_bytes_ = 0;  // the client's default unless set
    int parallel_ = 1;                   // parallel requests of the runners made from now on

    OpenAITestServer server_;
    TempFolder folder_;
    CancelFlagPtr cancel_ = std::make_shared<CancelFlag>();
    std::mutex events_mutex_;
    std::vector<Event> events_;
    std::function<void(const Event&)> on_event_;
};

TEST_F(BatchRunnerTest, ARunSavesEveryImageRecordsItAndReportsInOrder) {
    // Only the first request has a queued reply. The other two get the server's default picture,
    // which has the same bytes but brings no revised prompt, so the test can tell that the revised
    // text stays with its own item.
    server_.push_image_reply(OpenAIReply::image(testing::small_png_bytes(), "A fox, revised."));
    // The third prompt repeats the first on purpose: both would be a_red_fox.png, so the later one
    // has to become a_red_fox-2.png.
    const PromptItems items = {item("a red fox"), item("a blue whale"), item("a red fox")};
    auto r = runner(openai_settings(folder_.path()));
    r->run(items);

    EXPECT_THAT(types(),
                ElementsAre("run_started", "item_started", "item_completed", "item_started",
                            "item_completed", "item_started", "item_completed", "run_finished"));
    const auto started = events_of<RunStartedEvent>().at(0);
    EXPECT_EQ(started.total, 3);
    EXPECT_EQ(started.run_id, "run-20260301-123456-0f1e2d3c");
    EXPECT_EQ(started.provider, Provider::openai);
    EXPECT_EQ(started.generation_mode, GenerationMode::image);

    const auto item_events = events_of<ItemStartedEvent>();
    ASSERT_EQ(item_events.size(), 3u);
    EXPECT_EQ(item_events[2].index, 3);
    EXPECT_EQ(item_events[2].total, 3);
    EXPECT_EQ(item_events[2].prompt, "a red fox");
    EXPECT_EQ(item_events[2].filename, "a_red_fox-2.png");
    EXPECT_EQ(item_events[2].generation_mode, GenerationMode::image);

    const auto completed = events_of<ItemCompletedEvent>();
    ASSERT_EQ(completed.size(), 3u);
    for (std::size_t i = 0; i < completed.size(); ++i) {
        // Compares addresses, not contents: the first and third items have equal prompts and still
        // have to be told apart.
        EXPECT_EQ(completed[i].item, items[i]) << "the same record that was handed over";
        EXPECT_EQ(completed[i].entry.status, EntryStatus::success);
        EXPECT_EQ(completed[i].entry.attempts, 1);
        EXPECT_EQ(completed[i].entry.run_id, started.run_id);
        EXPECT_EQ(read_file(completed[i].entry.output_path), testing::small_png_bytes());
    }
    EXPECT_EQ(completed[0].entry.revised_prompt, "A fox, revised.");
    EXPECT_EQ(completed[1].entry.revised_prompt, "");
    EXPECT_EQ(completed[0].entry.filename, "a_red_fox.png");
    EXPECT_EQ(completed[1].entry.filename, "a_blue_whale.png");

    const RunFinishedEvent done = finished();
    EXPECT_EQ(done.run_id, started.run_id);
    EXPECT_FALSE(done.cancelled);
    EXPECT_EQ(done.successes, 3);
    EXPECT_EQ(done.failures, 0);
    EXPECT_TRUE(done.failed_items.empty());
    EXPECT_EQ(done.error, "");

    const Json manifest = read_manifest(folder_.path());
    ASSERT_EQ(manifest["runs"].size(), 1u);
    EXPECT_EQ(manifest["runs"][0]["status"], "completed");
    EXPECT_EQ(manifest["runs"][0]["total_items"], 3);
    // Comparing the dumped text checks the order of the keys as well as their values.
    EXPECT_EQ(manifest["runs"][0]["summary"].dump(),
              R"({"successes":3,"failures":0,"cancelled":false})");
    EXPECT_EQ(manifest["entries"].size(), 3u);
    // Three rows and the header line.
    EXPECT_EQ(count_lines(read_file(folder_.path() / "generation_log.csv")), 4u);

    // Files were put in place whole: no temporary file is left beside them.
    for (const auto& entry : fs::directory_iterator(folder_.path())) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tk-tmp")) << entry.path();
    }
}

// With nothing to do the run still reports a start with total 0 and an end, and is recorded as
// completed, not cancelled. A listener can therefore count on the pair of events for an empty list
// too.
TEST_F(BatchRunnerTest, AnEmptyListStillStartsAndFinishesTheRun) {
    auto r = runner(openai_settings(folder_.path()));
    r->run({});
    EXPECT_THAT(types(), ElementsAre("run_started", "run_finished"));
    EXPECT_EQ(events_of<RunStartedEvent>().at(0).total, 0);
    const RunFinishedEvent done = finished();
    EXPECT_FALSE(done.cancelled);
    EXPECT_EQ(done.successes + done.failures, 0);
    const Json manifest = read_manifest(folder_.path());
    EXPECT_EQ(manifest["runs"][0]["status"], "completed");
    EXPECT_EQ(manifest["runs"][0]["summary"]["successes"], 0);
    EXPECT_TRUE(manifest["entries"].empty());
}

TEST_F(BatchRunnerTest, AStopBeforeTheFirstItemCancelsTheRunWithoutRequests) {
    auto r = runner(openai_settings(folder_.path()));
    const PromptItems items = {item("a"), item("b")};
    // Doing the checks ahead, while the flag is still down, lets run() get past them. The stop is
    // then noticed only after run_started, so the run is recorded as cancelled. In the next test
    // the flag is up before the checks, and no record is made.
    r->check_before_run(items);
    cancel_->set();
    r->run(items);
    EXPECT_THAT(types(), ElementsAre("run_started", "run_finished"));
    const RunFinishedEvent done = finished();
    EXPECT_TRUE(done.cancelled);
    EXPECT_EQ(done.successes + done.failures, 0);
    EXPECT_TRUE(server_.requests().empty());
    const Json manifest = read_manifest(folder_.path());
    EXPECT_EQ(manifest["runs"][0]["status"], "cancelled");
    EXPECT_EQ(manifest["runs"][0]["summary"]["cancelled"], true);
    EXPECT_TRUE(manifest["entries"].empty());
}

// A stop while the checks before the run are under way ends it there: nothing is sent for the
// items and no run is recorded.
TEST_F(BatchRunnerTest, AStopDuringTheChecksEndsTheRunBeforeItStarts) {
    cancel_->set();
    auto r = runner(openai_settings(folder_.path()));
    r->run({item("a"), item("b")});
    EXPECT_THAT(types(), ElementsAre("run_finished"));
    EXPECT_TRUE(finished().cancelled);
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_FALSE(fs::exists(folder_.path() / "manifest.json"));
}

// A refused request would be refused again, so there is neither a pause nor a second attempt, and
// the batch goes on with the next item. The failure leaves no file, and failed_items holds the
// very pointer that was handed over.
TEST_F(BatchRunnerTest, APermanentFailureEndsTheItemAtOnce) {
    server_.push_image_reply(OpenAIReply::invalid_request("Invalid value for 'size'."));
    auto r = runner(openai_settings(folder_.path()));
    const PromptItems items = {item("a red fox"), item("a cat")};
    r->run(items);
    EXPECT_THAT(types(), ElementsAre("run_started", "item_started", "item_completed",
                                     "item_started", "item_completed", "run_finished"));
    const ResultEntry failed = events_of<ItemCompletedEvent>().at(0).entry;
    EXPECT_EQ(failed.status, EntryStatus::failure);
    EXPECT_EQ(failed.attempts, 1);
    EXPECT_THAT(failed.error, HasSubstr("Invalid value for 'size'."));
    EXPECT_EQ(failed.revised_prompt, "");
    EXPECT_EQ(failed.remote_job_id, "");
    EXPECT_FALSE(fs::exists(folder_.path() / "a_red_fox.png"));
    EXPECT_EQ(slept_seconds(), 0.0);
    const RunFinishedEvent done = finished();
    EXPECT_EQ(done.successes, 1);
    EXPECT_EQ(done.failures, 1);
    ASSERT_EQ(done.failed_items.size(), 1u);
    EXPECT_EQ(done.failed_items[0], items[0]);
}

TEST_F(BatchRunnerTest, TransientFailuresAreRetriedAfterGrowingPauses) {
    struct Case {
        std::string name;
        int max_retries;
        std::vector<OpenAIReply> replies;  // then successes
        EntryStatus status;
        int attempts;
        std::vector<double> pauses;
    };
    // The server is shared by the cases and hands out queued replies in order. Each case therefore
    // lists exactly as many replies as it makes attempts, 3, 5 and 1; one left over would be
    // answered to the next case.
    const std::vector<Case> cases = {
        {"every attempt fails",
         2,
         {OpenAIReply::server_error(), OpenAIReply::server_error(), OpenAIReply::server_error()},
         EntryStatus::failure,
         3,
         {2.0, 4.0}},
        {"pauses stop growing at five seconds",
         4,
         {OpenAIReply::dropped(), OpenAIReply::server_error(),
          OpenAIReply::error(503, "busy", "server_error", ""),
          OpenAIReply::error(409, "conflict", "invalid_request_error", ""),
          OpenAIReply::error(408, "timeout", "invalid_request_error", "")},
         EntryStatus::failure,
         5,
         {2.0, 4.0, 5.0, 5.0}},
        {"no retries allowed", 0, {OpenAIReply::server_error()}, EntryStatus::failure, 1, {}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        TempFolder folder;
        for (const auto& reply : test.replies) {
            server_.push_image_reply(reply);
        }
        events_.clear();
        slept_ = {};
        std::vector<double> slept_at_retry;
        // Notes the total slept at each retry event, which arrives before its pause. With the
        // total after the run added at the end, the differences are the single pauses. In the
        // second case the totals are 0, 2, 6, 11 and 16, which gives pauses of 2, 4, 5 and 5
        // seconds.
        on_event_ = [&](const Event& e) {
            if (std::holds_alternative<RetryingItemEvent>(e)) {
                slept_at_retry.push_back(slept_seconds());
            }
        };
        RunSettings settings = openai_settings(folder.path());
        settings.max_retries = test.max_retries;
        // The request list grows over all the cases, so the count of one case is the difference
        // from here.
        const std::size_t before = server_.requests().size();
        runner(settings)->run({item("a red fox")});

        const ResultEntry entry = events_of<ItemCompletedEvent>().at(0).entry;
        EXPECT_EQ(entry.status, test.status);
        EXPECT_EQ(entry.attempts, test.attempts);
        EXPECT_EQ(server_.requests().size() - before, static_cast<std::size_t>(test.attempts));
        // Closes the last pause. Where no retry happened this is the only value, and the list of
        // pauses stays empty.
        slept_at_retry.push_back(slept_seconds());
        std::vector<double> pauses;
        for (std::size_t i = 1; i < slept_at_retry.size(); ++i) {
            pauses.push_back(slept_at_retry[i] - slept_at_retry[i - 1]);
        }
        ASSERT_EQ(pauses.size(), test.pauses.size());
        for (std::size_t i = 0; i < pauses.size(); ++i) {
            EXPECT_NEAR(pauses[i], test.pauses[i], 1e-9) << i;
        }
        const auto retries = events_of<RetryingItemEvent>();
        for (std::size_t i = 0; i < retries.size(); ++i) {
            EXPECT_EQ(retries[i].attempt, static_cast<int>(i) + 1);
            EXPECT_EQ(retries[i].index, 1);
            EXPECT_EQ(retries[i].max_retries, test.max_retries);
            EXPECT_EQ(retries[i].prompt, "a red fox");
            EXPECT_FALSE(retries[i].error.empty());
        }
    }
}

// A rate limit (a 429 that is not about quota) is waited out as the service asks, in a run one
// item after another too; a notice says so, and the try uses up no attempt. A wait longer than
// ten minutes is not waited: the item fails at once, naming it.
TEST_F(BatchRunnerTest, ARateLimitIsWaitedOutAsTheServiceAsksUnlessItIsTooLong) {
    // The server stamps requests with the fake clock, so the gap between two of them is the pause
    // the runner made and not the time the test took.
    server_.set_clock([this] { return fake_now(); });
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> headers;
        EntryStatus status;
        std::size_t requests;
        std::string said;  // the notice, or the start of the failure's message
        std::chrono::milliseconds waited;
    };
    const std::string too_long = ", longer than the 10 min a batch waits.";
    // The wait can be named in seconds, in milliseconds or by the reset header. 1500 ms is
    // announced as 1.5 s and waited; 86400 seconds are 24 h and 1h2m is 62 minutes, both over the
    // limit of ten minutes, so those items fail after one request. With no wait named, the runner
    // pauses 2 seconds.
    const std::vector<Case> cases = {
        {"Retry-After in seconds",
         {{"retry-after", "30"}},
         EntryStatus::success,
         2,
         "Rate limited: waiting 30 s as the service asks.",
         30s},
        {"retry-after-ms",
         {{"retry-after-ms", "1500"}},
         EntryStatus::success,
         2,
         "Rate limited: waiting 1.5 s as the service asks.",
         1500ms},
        {"no wait named",
         {},
         EntryStatus::success,
         2,
         "Rate limited: waiting 2 s before sending again.",
         2s},
        {"a day",
         {{"retry-after", "86400"}},
         EntryStatus::failure,
         1,
         "Rate limited: the service asks to wait 24 h" + too_long,
         0ms},
        {"a reset in an hour",
         {{"x-ratelimit-reset-requests", "1h2m"}},
         EntryStatus::failure,
         1,
         "Rate limited: the service asks to wait 1 h 2 min" + too_long,
         0ms},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        TempFolder folder;
        events_.clear();
        OpenAIReply limited = OpenAIReply::rate_limited();
        limited.headers = test.headers;
        // Only the first request is refused; a second one gets the server's default picture.
        server_.push_image_reply(limited);
        RunSettings settings = openai_settings(folder.path());
        settings.max_retries = 0;  // a success shows that the 429 used up no attempt
        const std::size_t before = server_.requests().size();
        runner(settings)->run({item("a red fox")});

        const ResultEntry entry = events_of<ItemCompletedEvent>().at(0).entry;
        EXPECT_EQ(entry.status, test.status) << entry.error;
        EXPECT_EQ(entry.attempts, 1);
        const auto requests = server_.requests();
        ASSERT_EQ(requests.size() - before, test.requests);
        EXPECT_TRUE(events_of<RetryingItemEvent>().empty());
        if (test.status == EntryStatus::success) {
            const auto notices = events_of<RunNoticeEvent>();
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_EQ(notices[0].message, test.said);
            // The pause may be up to a second longer than asked but never shorter: for 30 s the
            // gap has to be at least 30 and below 31 seconds. Sending early would only earn
            // another refusal.
            const auto waited = requests[before + 1].received_at - requests[before].received_at;
            EXPECT_GE(waited, test.waited);
            EXPECT_LT(waited, test.waited + 1s);
        } else {
            // The runner's own sentence comes first and the service's error code is still found in
            // the text, so the entry shows both what was decided and what was answered.
            EXPECT_TRUE(entry.error.starts_with(test.said)) << entry.error;
            EXPECT_THAT(entry.error, HasSubstr("rate_limit_exceeded"));
        }
    }
}

// The third pause would be 8 seconds by the power alone and is cut to 5. Attempt 40 shows that the
// limit also holds where the power is far beyond any sensible pause.
TEST_F(BatchRunnerTest, RetryPauseIsTwoToThePowerOfTheAttemptUpToFive) {
    EXPECT_EQ(retry_pause_seconds(1), 2.0);
    EXPECT_EQ(retry_pause_seconds(2), 4.0);
    EXPECT_EQ(retry_pause_seconds(3), 5.0);
    EXPECT_EQ(retry_pause_seconds(40), 5.0);
}

TEST_F(BatchRunnerTest, AnAccountThatCannotPayEndsTheBatchBeforeAnythingMoreIsSent) {
    struct Case {
        const char* name;
        OpenAIReply reply;
        std::string_view message;
    };
    // The quota error comes as a 429, which would otherwise be retried.
    const Case cases[] = {
        {"quota", OpenAIReply::insufficient_quota(), QUOTA_MESSAGE},
        {"billing", OpenAIReply::billing_hard_limit(), BILLING_MESSAGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        events_.clear();
        const std::size_t requests_before = server_.requests().size();
        // Replies go out in the order they are queued: the first item gets a picture, the second
        // the account error. The third item would get the default picture if it were ever sent.
        server_.push_image_reply(OpenAIReply::image(testing::small_png_bytes()));
        server_.push_image_reply(c.reply);
        const PromptItems items = {item("first"), item("q"), item("after")};
        runner(openai_settings(folder.path()))->run(items);

        EXPECT_EQ(server_.requests().size() - requests_before, 2u) << "nothing sent after q";
        EXPECT_THAT(types(), ElementsAre("run_started", "item_started", "item_completed",
                                         "item_started", "item_completed", "run_finished"));
        const auto completed = events_of<ItemCompletedEvent>();
        ASSERT_EQ(completed.size(), 2u);
        EXPECT_EQ(completed[1].entry.error, c.message);
        EXPECT_EQ(completed[1].entry.attempts, 1);
        EXPECT_TRUE(is_account_blocking_error_message(completed[1].entry.error));
        // The run ends as cancelled, but the item that met the error counts as a failure and is
        // recorded. The item after it never started, so it is in neither the counts nor
        // failed_items. The run's own error stays empty, as that field is not used for this kind
        // of stop.
        const RunFinishedEvent done = finished();
        EXPECT_TRUE(done.cancelled);
        EXPECT_EQ(done.successes, 1);
        EXPECT_EQ(done.failures, 1);
        EXPECT_THAT(done.failed_items, ElementsAre(items[1]));
        EXPECT_EQ(done.error, "");

        const Json manifest = read_manifest(folder.path());
        EXPECT_EQ(manifest["runs"][0]["status"], "cancelled");
        EXPECT_EQ(manifest["runs"][0]["summary"].dump(),
                  R"({"successes":1,"failures":1,"cancelled":true})");
        EXPECT_EQ(manifest["entries"].size(), 2u);
        EXPECT_EQ(manifest["entries"][1]["error"], c.message);
        EXPECT_THAT(read_file(folder.path() / "generation_log.csv"), HasSubstr(c.message));
    }
}

// An item gets max_retries + 1 attempts, so -1 leaves none. No reply exists to take an error text
// from, and the entry carries the general message. The items still have to be completed as
// failures, or the counts would not add up to the list.
TEST_F(BatchRunnerTest, MaxRetriesBelowZeroFailsEveryItemWithoutAnAttempt) {
    RunSettings settings = openai_settings(folder_.path());
    settings.max_retries = -1;
    runner(settings)->run({item("a"), item("b")});
    const auto completed = events_of<ItemCompletedEvent>();
    ASSERT_EQ(completed.size(), 2u);
    for (const auto& c : completed) {
        EXPECT_EQ(c.entry.status, EntryStatus::failure);
        EXPECT_EQ(c.entry.attempts, 0);
        EXPECT_EQ(c.entry.error, "Unknown generation error.");
    }
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(finished().failures, 2);
}

TEST_F(BatchRunnerTest, APlanningFailureIsRecordedWithoutItemStarted) {
    // The failed item's name stays reserved also when the output folder is given relative to
    // the working folder (its entry holds the resolved path, the plans the relative one).
    const fs::path absolute_folder = folder_.path() / "absolute";
    // fs::relative expresses the folder from the current working directory, so the same test runs
    // once with each form of path.
    const fs::path relative_folder = fs::relative(folder_.path() / "relative");
    ASSERT_TRUE(relative_folder.is_relative());
    for (const fs::path& output : {absolute_folder, relative_folder}) {
        SCOPED_TRACE(output.string());
        events_.clear();
        const std::size_t requests_before = server_.requests().size();
        // Asks for a transparent background while the settings below ask for JPEG. The conflict is
        // found while planning, before any request.
        auto transparent = std::make_shared<PromptItem>();
        transparent->prompt = "a glass";
        transparent->asset_id = "x";
        transparent->background = "transparent";
        RunSettings settings = openai_settings(output);
        settings.output_format = "jpeg";
        const PromptItems items = {transparent, item("a blank one follows", "x"), item("   ")};
        runner(settings)->run(items);

        // Only the middle item has an item_started: the transparent one and the blank one are
        // completed directly, with 0 attempts. A listener must not expect a start before each
        // completion.
        EXPECT_THAT(types(), ElementsAre("run_started", "item_completed", "item_started",
                                         "item_completed", "item_completed", "run_finished"));
        const auto completed = events_of<ItemCompletedEvent>();
        ASSERT_EQ(completed.size(), 3u);
        EXPECT_EQ(completed[0].entry.status, EntryStatus::failure);
        EXPECT_EQ(completed[0].entry.attempts, 0);
        EXPECT_EQ(completed[0].entry.error,
                  "Transparent background is only supported with PNG or WebP output.");
        EXPECT_EQ(completed[0].entry.filename, "x.jpeg");
        // The failed item keeps its name reserved.
        EXPECT_EQ(completed[1].entry.filename, "x-2.jpeg");
        EXPECT_EQ(completed[1].entry.status, EntryStatus::success);
        EXPECT_EQ(completed[2].entry.error,
                  "Blank prompt rows are skipped. Add prompt text or remove the row.");
        const RunFinishedEvent done = finished();
        EXPECT_EQ(done.failures, 2);
        EXPECT_THAT(done.failed_items, ElementsAre(items[0], items[2]));
        // One request for three items: the two that failed in planning never reached the service.
        EXPECT_EQ(server_.requests().size() - requests_before, 1u);
    }
}

TEST_F(BatchRunnerTest, ANameTakenWhileTheRunGoesOnIsNeverReplaced) {
    // While "alpha" is generated, the user puts a file of their own at "beta.png", the name
    // planned for the next item, and a folder at "beta-2.png".
    on_event_ = [this](const Event& event) {
        // The callback runs inside the run, so both obstacles are in place before the second item
        // is started. Its name was planned as beta.png while that was still free.
        if (const auto* started = std::get_if<ItemStartedEvent>(&event);
            started != nullptr && started->index == 1) {
            std::ofstream(folder_.path() / "beta.png") << "the user's own picture";
            fs::create_directories(folder_.path() / "beta-2.png" / "inside");
        }
    };
    runner(openai_settings(folder_.path()))->run({item("first", "alpha"), item("second", "beta")});

    EXPECT_EQ(read_file(folder_.path() / "beta.png"), "the user's own picture");
    EXPECT_TRUE(fs::exists(folder_.path() / "beta-2.png" / "inside"));
    // The folder at beta-2.png counts as taken just like the file at beta.png, so the next free
    // name is beta-3.png.
    EXPECT_EQ(read_file(folder_.path() / "beta-3.png"), testing::small_png_bytes());
    const auto completed = events_of<ItemCompletedEvent>();
    ASSERT_EQ(completed.size(), 2u);
    EXPECT_EQ(completed[1].entry.filename, "beta-3.png");
    EXPECT_EQ(fs::path(completed[1].entry.output_path).filename(), "beta-3.png");
    const Json manifest = read_manifest(folder_.path());
    EXPECT_EQ(manifest["entries"][1]["filename"], "beta-3.png");
    EXPECT_THAT(read_file(folder_.path() / "generation_log.csv"), HasSubstr(",beta-3.png,"));
    // The planned name was announced before the file was written.
    EXPECT_EQ(events_of<ItemStartedEvent>().at(1).filename, "beta.png");
}

TEST_F(BatchRunnerTest, AFolderThatCannotBeCreatedFailsTheItemBeforeAnyAttempt) {
    // A plain file in place of a folder stops the folder from being made for every user. Removed
    // write permission would not stop a test that runs as root.
    std::ofstream(folder_.path() / "Weapons") << "a file where the category folder should be";
    auto blocked = std::make_shared<PromptItem>();
    blocked->prompt = "a sword";
    blocked->category = "Weapons/Swords";
    runner(openai_settings(folder_.path()))->run({blocked, item("a shield")});

    const auto completed = events_of<ItemCompletedEvent>();
    ASSERT_EQ(completed.size(), 2u);
    EXPECT_EQ(completed[0].entry.status, EntryStatus::failure);
    EXPECT_EQ(completed[0].entry.attempts, 0);
    EXPECT_THAT(completed[0].entry.error, HasSubstr("Could not create the folder"));
    EXPECT_EQ(completed[1].entry.status, EntryStatus::success);
    EXPECT_EQ(server_.requests().size(), 1u);
}

// The failure entry of an item whose folder cannot be made names the path planned and reserved
// for it, the one the preview and item_started show, one lane or several; the names after it
// are unchanged.
TEST_F(BatchRunnerTest, AFolderFailureEntryNamesThePlannedPath) {
    for (const int lanes : {1, 4}) {
        SCOPED_TRACE("lanes " + std::to_string(lanes));
        events_.clear();
        parallel_ = lanes;
        const fs::path out = folder_.path() / ("lanes-" + std::to_string(lanes));
        fs::create_directories(out);
        std::ofstream(out / "Weapons") << "a file where the category folder should be";
        PromptItems items;
        // Two equal items, neither of which gets a file. The second must still be called
        // a_sword-2.png, which shows that the first keeps its name reserved after its folder
        // failed.
        for (const char* prompt : {"a sword", "a sword"}) {
            auto blocked = std::make_shared<PromptItem>();
            blocked->prompt = prompt;
            blocked->category = "Weapons/Swords";
            items.push_back(blocked);
        }
        items.push_back(item("a shield"));
        const RunSettings settings = openai_settings(out);
        const std::vector<PreviewRow> preview = build_preview_rows(items, settings);
        runner(settings)->run(items);

        auto completed = events_of<ItemCompletedEvent>();
        ASSERT_EQ(completed.size(), 3u);
        // Preview rows are in list order but completions come as workers finish, so the events are
        // put in list order before the two are compared.
        std::sort(completed.begin(), completed.end(),
                  [](const auto& a, const auto& b) { return a.index < b.index; });
        EXPECT_EQ(completed[0].entry.filename, "a_sword.png");
        EXPECT_EQ(fs::path(completed[0].entry.output_path).parent_path().filename(), "Swords");
        EXPECT_EQ(completed[1].entry.filename, "a_sword-2.png");
        EXPECT_EQ(completed[2].entry.filename, "a_shield.png");
        EXPECT_EQ(completed[2].entry.status, EntryStatus::success);
        for (std::size_t i = 0; i < preview.size(); ++i) {
            EXPECT_EQ(completed[i].entry.filename, preview[i].filename) << i;
        }
    }
}

TEST_F(BatchRunnerTest, AMediaFileThatCannotBeWrittenFailsTheAttemptWithoutARetry) {
    // The disk takes no file over 20 kB (the records stay well below): the first picture is
    // larger, the second one fits.
    std::string large_png = testing::small_png_bytes();
    // The added zero bytes push the picture past the limit of 20,000 set below; the default
    // picture of the second item stays under it.
    large_png.append(100'000, '\0');
    server_.push_image_reply(OpenAIReply::image(large_png));
    {
        // The inner block ends the limit before the checks begin, so it affects nothing but the
        // run.
        FileSizeLimit limit(20'000);
        runner(openai_settings(folder_.path()))->run({item("a red fox"), item("a cat")});
    }

    const auto completed = events_of<ItemCompletedEvent>();
    ASSERT_EQ(completed.size(), 2u);
    EXPECT_EQ(completed[0].entry.status, EntryStatus::failure);
    // The picture had been received, so the attempt counts as 1. The error names the file and no
    // retry event follows: a repeat would ask for another picture without making room for it.
    EXPECT_EQ(completed[0].entry.attempts, 1);
    EXPECT_THAT(completed[0].entry.error, HasSubstr("a_red_fox.png"));
    EXPECT_TRUE(events_of<RetryingItemEvent>().empty());
    EXPECT_FALSE(fs::exists(folder_.path() / "a_red_fox.png"));
    EXPECT_EQ(completed[1].entry.status, EntryStatus::success);
    // The failed write also has to clear away its own temporary file.
    for (const auto& entry : fs::directory_iterator(folder_.path())) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tk-tmp")) << entry.path();
    }
}

TEST_F(BatchRunnerTest, AStopDuringARetryPauseEndsTheRunWithinOneCheckStep) {
    server_.push_image_reply(OpenAIReply::server_error());
    // A pause is slept in steps of 0.1 second and the flag is looked at between them. 350 ms falls
    // between two steps, so the hook first acts when the total is 0.4, and the rest of the 2
    // second pause is not slept. The item started but has no result, so it gets no entry.
    after_sleep_ = [this] {
        if (slept_ >= 350ms) {
            cancel_->set();
        }
    };
    runner(openai_settings(folder_.path()))->run({item("a"), item("b")});

    EXPECT_THAT(types(),
                ElementsAre("run_started", "item_started", "retrying_item", "run_finished"));
    EXPECT_TRUE(finished().cancelled);
    // The flag was seen at the first 0.1-second step after it was set.
    EXPECT_NEAR(slept_seconds(), 0.4, 1e-9);
    EXPECT_EQ(server_.requests().size(), 1u);
    const Json manifest = read_manifest(folder_.path());
    EXPECT_TRUE(manifest["entries"].empty());
    EXPECT_EQ(manifest["runs"][0]["status"], "cancelled");
}

TEST_F(BatchRunnerTest, AStopDuringARetryPauseTakesEffectQuicklyInRealTime) {
    // Real clock and real sleeps; the first pause would last 2 seconds.
    server_.push_image_reply(OpenAIReply::server_error());
    // Clock and sleep are left at their defaults here, since the fake ones would skip the very
    // time this test measures. That is why it does not use runner().
    BatchGeneratorOptions options;
    OpenAIClientOptions openai;
    openai.api_key = server_.api_key();
    openai.base_url = server_.base_url();
    options.openai = openai;
    std::mutex mutex;
    std::condition_variable cv;
    bool retrying = false;
    std::chrono::steady_clock::time_point finished_at;
    BatchGenerator r(
        openai_settings(folder_.path()),
        [&](Event e) {
            // The worker reports from its own thread. The mutex covers retrying and finished_at;
            // the notification wakes the test as soon as the retry is announced.
            std::lock_guard lock(mutex);
            if (std::holds_alternative<RetryingItemEvent>(e)) {
                retrying = true;
                cv.notify_all();
            }
            if (std::holds_alternative<RunFinishedEvent>(e)) {
                finished_at = std::chrono::steady_clock::now();
            }
        },
        cancel_, options);
    std::thread worker([&] { r.run({item("a")}); });
    std::chrono::steady_clock::time_point stop_at;
    {
        std::unique_lock lock(mutex);
        // The bound keeps a run that never retries from hanging the test.
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return retrying; }));
    }
    // Puts the stop well inside the 2 second pause instead of at its very start.
    std::this_thread::sleep_for(250ms);
    stop_at = std::chrono::steady_clock::now();
    cancel_->set();
    // After the join, finished_at is final and can be read without the mutex.
    worker.join();
    // About 0.1 s; the bound leaves room for a loaded machine and is far below the pause.
    EXPECT_LT(finished_at - stop_at, 1s);
    EXPECT_FALSE(fs::exists(folder_.path() / "a.png"));
}

TEST_F(BatchRunnerTest, AStopDuringARequestEndsItWithoutAnEntry) {
    struct Case {
        std::string name;
        OpenAIReply reply;
        std::size_t items;
    };
    OpenAIReply slow_failure = OpenAIReply::invalid_request("bad prompt");
    // The stop comes 100 ms after the item starts and the answer only after 400 ms, so the flag is
    // up before the outcome is known. Neither a picture nor a permanent failure that arrives after
    // the stop may become an entry.
    slow_failure.delay = 400ms;
    const std::vector<Case> cases = {
        {"before a result, with an item left", OpenAIReply::slow(400ms), 2},
        {"before a permanent failure, with an item left", slow_failure, 2},
        {"before the result of the last item", OpenAIReply::slow(400ms), 1},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        TempFolder folder;
        events_.clear();
        // The flag of the previous case is still set and would stop this run at once. It is
        // replaced before runner() takes it.
        cancel_ = std::make_shared<CancelFlag>();
        server_.push_image_reply(test.reply);
        std::thread stopper;
        on_event_ = [&](const Event& e) {
            if (std::holds_alternative<ItemStartedEvent>(e)) {
                // The thread holds its own pointer to this case's flag. Assigning to stopper while
                // it still holds a running thread would end the program, so this relies on one
                // item_started per case; the stop sees to it that a second item never starts.
                stopper = std::thread([flag = cancel_] {
                    std::this_thread::sleep_for(100ms);
                    flag->set();
                });
            }
        };
        PromptItems items = {item("first")};
        if (test.items == 2) {
            items.push_back(item("second"));
        }
        runner(openai_settings(folder.path()))->run(items);
        stopper.join();
        EXPECT_TRUE(events_of<ItemCompletedEvent>().empty());
        EXPECT_TRUE(finished().cancelled);
        EXPECT_EQ(read_manifest(folder.path())["runs"][0]["status"], "cancelled");
        EXPECT_FALSE(fs::exists(folder.path() / "first.png"));
    }
}

TEST_F(BatchRunnerTest, AVideoRunReportsTheJobAndSavesTheClip) {
    // Each entry answers one look at the job. Two looks in a row give the same status and
    // progress, and only a change is reported, so five looks make four item_status events with
    // progress 0, 10, 70 and 100.
    server_.push_video_job({{"queued", 0, nullptr},
                            {"in_progress", 10, nullptr},
                            {"in_progress", 10, nullptr},
                            {"in_progress", 70, nullptr},
                            {"completed", 100, nullptr}});
    auto r = runner(openai_settings(folder_.path(), "video"));
    r->run({item("a wave")});

    EXPECT_THAT(types(),
                ElementsAre("run_started", "item_started", "item_status", "item_status",
                            "item_status", "item_status", "item_completed", "run_finished"));
    const auto statuses = events_of<ItemStatusEvent>();
    const ResultEntry entry = events_of<ItemCompletedEvent>().at(0).entry;
    EXPECT_EQ(entry.status, EntryStatus::success);
    EXPECT_THAT(entry.remote_job_id, ::testing::StartsWith("video_"));
    EXPECT_EQ(entry.filename, "a_wave.mp4");
    EXPECT_EQ(read_file(entry.output_path), testing::small_mp4_bytes());
    std::vector<int> progress;
    for (const auto& s : statuses) {
        EXPECT_EQ(s.index, 1);
        EXPECT_EQ(s.filename, "a_wave.mp4");
        EXPECT_EQ(s.generation_mode, GenerationMode::video);
        EXPECT_EQ(s.remote_job_id, entry.remote_job_id);
        progress.push_back(s.progress);
    }
    EXPECT_THAT(progress, ElementsAre(0, 10, 70, 100));
    EXPECT_NEAR(slept_seconds(), 40.0, 1e-9);  // four 10-second waits between five looks

    const auto creates = server_.requests_to("POST", "/v1/videos");
    ASSERT_EQ(creates.size(), 1u);
    using Field = std::pair<std::string, std::string>;
    // The order of the form fields does not matter, but an extra or missing one fails. The size is
    // not set by openai_settings, so this also fixes the default for a video run.
    EXPECT_THAT(creates[0].form,
                ::testing::UnorderedElementsAre(Field{"model", "sora-2"}, Field{"prompt", "a wave"},
                                                Field{"size", "1280x720"}, Field{"seconds", "8"}));
}

TEST_F(BatchRunnerTest, VideoFailuresBecomeFailureEntries) {
    // An endpoint that no longer serves the model, and a job that fails.
    server_.push_video_create_reply(OpenAIReply::model_not_found("sora-2"));
    server_.push_video_job(
        {{"queued", 0, nullptr}, {"failed", 30, {{"message", "The prompt was blocked."}}}});
    runner(openai_settings(folder_.path(), "video"))->run({item("gone"), item("blocked")});

    const auto completed = events_of<ItemCompletedEvent>();
    ASSERT_EQ(completed.size(), 2u);
    EXPECT_EQ(completed[0].entry.status, EntryStatus::failure);
    EXPECT_EQ(completed[0].entry.attempts, 1);
    EXPECT_THAT(completed[0].entry.error, HasSubstr("HTTP 404"));
    EXPECT_THAT(completed[0].entry.error, HasSubstr("The model `sora-2` does not exist"));
    EXPECT_EQ(completed[1].entry.error, "The prompt was blocked.");
    EXPECT_EQ(completed[1].entry.attempts, 1);
    // The job did exist, but a failed item does not carry its id in the entry.
    EXPECT_EQ(completed[1].entry.remote_job_id, "");

    // A poll that fails transiently: the retry creates a new job.
    events_.clear();
    // The first job is accepted and then its status request fails with a server error. The retry
    // does not return to that job but creates another, which runs through the server's default
    // steps.
    server_.push_video_job({{"queued", 0, nullptr}});
    server_.push_video_retrieve_reply(OpenAIReply::server_error());
    TempFolder other;
    runner(openai_settings(other.path(), "video"))->run({item("retried")});
    const ResultEntry retried = events_of<ItemCompletedEvent>().at(0).entry;
    EXPECT_EQ(retried.status, EntryStatus::success);
    EXPECT_EQ(retried.attempts, 2);
    // The list covers the whole test: one refused creation, one for the blocked item and two for
    // the retried one make 4.
    EXPECT_EQ(server_.requests_to("POST", "/v1/videos").size(), 4u);
}

// A clip of a few megabytes that no two offsets confuse.
std::string large_clip() {
    std::string clip = testing::small_mp4_bytes();
    // Fills up to 3 MiB, 3,145,728 bytes. The unsigned product wraps at 32 bits by the rules of
    // the language and its top byte is kept: i = 1 gives 0x9e and i = 2 gives 0x3c. Nothing is
    // random, so each call returns the same clip and a test can call again to compare.
    for (std::uint32_t i = 0; clip.size() < (3u << 20); ++i) {
        clip.push_back(static_cast<char>((i * 2654435761u) >> 24));
    }
    return clip;
}

TEST_F(BatchRunnerTest, AClipIsSavedByteForByteAndABrokenDownloadLeavesNothingBehind) {
    // The first download breaks halfway (a transient failure): the retry runs a new job whose
    // clip arrives in 64 KB pieces.
    OpenAIReply broken;
    // This reply ends its connection early. The second one below is a copy of it with that
    // switched off, so both carry the same bytes and differ only in how they arrive.
    broken.body = large_clip();
    broken.content_type = "video/mp4";
    broken.drop_connection = true;
    server_.push_video_content_reply(broken);
    OpenAIReply clip = broken;
    clip.drop_connection = false;
    clip.chunked = true;
    server_.push_video_content_reply(clip);
    runner(openai_settings(folder_.path(), "video"))->run({item("a wave")});

    const ResultEntry entry = events_of<ItemCompletedEvent>().at(0).entry;
    EXPECT_EQ(entry.status, EntryStatus::success) << entry.error;
    EXPECT_EQ(entry.attempts, 2);
    EXPECT_EQ(events_of<RetryingItemEvent>().size(), 1u);
    // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 3 MiB.
    EXPECT_TRUE(read_file(folder_.path() / "a_wave.mp4") == large_clip());
    // The full list of names shows that neither the broken download nor the good one left a
    // temporary file.
    EXPECT_EQ(names_in_folder(),
              (std::vector<std::string>{"a_wave.mp4", "generation_log.csv", "manifest.json"}));
}

TEST_F(BatchRunnerTest, AClipLargerThanTheLimitFailsWithoutAFileOrATemporaryFile) {
    // 1 MiB against a clip of 3 MiB. The field is read by runner(), so it has to be set before
    // that call.
    max_video_bytes_ = 1 << 20;
    OpenAIReply clip;
    clip.body = large_clip();
    clip.content_type = "video/mp4";
    clip.chunked = true;  // no length announced: a megabyte arrives before the refusal
    server_.push_video_content_reply(clip);
    runner(openai_settings(folder_.path(), "video"))->run({item("a wave")});

    const ResultEntry entry = events_of<ItemCompletedEvent>().at(0).entry;
    EXPECT_EQ(entry.status, EntryStatus::failure);
    // A clip that is too large is not tried again: a single attempt, and the message names the
    // limit.
    EXPECT_EQ(entry.attempts, 1);
    EXPECT_EQ(entry.error,
              "The OpenAI API's answer to the video download is larger than 1 MB; it was not "
              "read.");
    EXPECT_EQ(names_in_folder(), (std::vector<std::string>{"generation_log.csv", "manifest.json"}));
}

TEST_F(BatchRunnerTest, AClipWhoseNameWasTakenMeanwhileGetsTheNextFreeName) {
    // A status event comes after the name was planned and before the clip is downloaded, which is
    // the gap this test needs. Several status events only write the same text again.
    on_event_ = [this](const Event& event) {
        if (std::holds_alternative<ItemStatusEvent>(event)) {
            std::ofstream(folder_.path() / "a_wave.mp4") << "the user's own clip";
        }
    };
    runner(openai_settings(folder_.path(), "video"))->run({item("a wave")});

    EXPECT_EQ(read_file(folder_.path() / "a_wave.mp4"), "the user's own clip");
    EXPECT_EQ(read_file(folder_.path() / "a_wave-2.mp4"), testing::small_mp4_bytes());
    const ResultEntry entry = events_of<ItemCompletedEvent>().at(0).entry;
    EXPECT_EQ(entry.filename, "a_wave-2.mp4");
    EXPECT_EQ(fs::path(entry.output_path).filename(), "a_wave-2.mp4");
    EXPECT_EQ(read_manifest(folder_.path())["entries"][0]["filename"], "a_wave-2.mp4");
    // Both clips are there, the user's under the planned name and the run's beside it, and no
    // temporary file remains.
    EXPECT_EQ(names_in_folder(), (std::vector<std::string>{"a_wave-2.mp4", "a_wave.mp4",
                                                           "generation_log.csv", "manifest.json"}));
}

TEST_F(BatchRunnerTest, AStopDuringAVideoPollLeavesNoEntryAndNoFile) {
    server_.push_video_job({{"in_progress", 5, nullptr}});  // never finishes
    after_sleep_ = [this] {
        // The job is looked at every 10 seconds, so 25 seconds lies between the looks at 20 and
        // 30. The stop has to end that wait halfway instead of waiting for the next look.
        if (slept_ >= 25s) {
            cancel_->set();
        }
    };
    runner(openai_settings(folder_.path(), "video"))->run({item("a wave")});
    // Three looks give the same status and progress, so only one item_status is reported.
    EXPECT_THAT(types(), ElementsAre("run_started", "item_started", "item_status", "run_finished"));
    EXPECT_TRUE(finished().cancelled);
    EXPECT_NEAR(slept_seconds(), 25.0, 1e-6);
    for (const auto& request : server_.requests()) {
        EXPECT_FALSE(request.path.ends_with("/content")) << request.path;
    }
    // The log is not there either: it is made with the first recorded item, while manifest.json is
    // written when the run starts.
    EXPECT_EQ(names_in_folder(), std::vector<std::string>{"manifest.json"});
    EXPECT_TRUE(read_manifest(folder_.path())["entries"].empty());
}

// A full disk: once a media file cannot be written for lack of room, nothing more is sent and
// the run ends as stopped, with one notice naming the reason.
TEST_F(BatchRunnerTest, AFullDiskEndsTheBatchWithNothingMoreSent) {
    const fs::path disk = folder_.path() / "disk";
    fs::create_directories(disk);
    // Mounting needs rights that a test run may not have. In that case the test is skipped, not
    // failed.
    if (::mount("tk-test", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "a small file system cannot be mounted here";
    }
    // Takes the file system away on each way out of the test, a failed ASSERT included. This
    // happens before the fixture and its folder_ are destroyed. MNT_DETACH lets the unmount go
    // through even while something on it is still in use.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    // 40 KB each: the first fits, the second does not.
    server_.set_default_image(std::string(40 << 10, 'p'));
    runner(openai_settings(disk))->run({item("a"), item("b"), item("c"), item("d")});

    EXPECT_EQ(server_.requests().size(), 2u);
    const auto completed = events_of<ItemCompletedEvent>();
    ASSERT_EQ(completed.size(), 2u);
    EXPECT_EQ(completed[0].entry.status, EntryStatus::success);
    EXPECT_EQ(completed[1].entry.status, EntryStatus::failure);
    EXPECT_THAT(completed[1].entry.error, HasSubstr("No space left on device"));
    const auto notices = events_of<RunNoticeEvent>();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_THAT(notices[0].message, HasSubstr("Stopping the batch: Could not write "));
    EXPECT_THAT(notices[0].message, HasSubstr("nothing more is sent"));
    // The full disk is told by the notice and by the failed entry. The run itself counts as
    // stopped, with its error left empty, and the items after the failure have no entry.
    const RunFinishedEvent done = finished();
    EXPECT_TRUE(done.cancelled);
    EXPECT_TRUE(done.error.empty()) << done.error;
    EXPECT_EQ(done.successes, 1);
    EXPECT_EQ(done.failures, 1);
    EXPECT_EQ(read_manifest(disk)["runs"][0]["status"], "cancelled");
    EXPECT_EQ(read_manifest(disk)["entries"].size(), 2u);
}

TEST_F(BatchRunnerTest, ALogThatCannotBeWrittenEndsTheRunCountingWhatHappened) {
    // generation_log.csv cannot be created: the first row fails after the entry was saved.
    fs::create_directories(folder_.path() / "generation_log.csv");
    runner(openai_settings(folder_.path()))->run({item("a red fox"), item("a cat")});

    EXPECT_THAT(types(),
                ElementsAre("run_started", "item_started", "item_completed", "run_finished"));
    // A run that can no longer keep its records ends with an error, not as cancelled. The first
    // item is still reported and counted as a success, because its file is saved, and the second
    // is never requested.
    const RunFinishedEvent done = finished();
    EXPECT_FALSE(done.cancelled);
    EXPECT_EQ(done.successes, 1);
    EXPECT_EQ(done.failures, 0);
    EXPECT_THAT(done.error, HasSubstr("generation_log.csv"));
    EXPECT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(read_file(folder_.path() / "a_red_fox.png"), testing::small_png_bytes());
    // manifest.json could still be written: the run record is finished with what happened.
    const Json manifest = read_manifest(folder_.path());
    // Neither completed nor cancelled: the run broke off by itself, and its summary tells how far
    // it got.
    EXPECT_EQ(manifest["runs"][0]["status"], "interrupted");
    EXPECT_EQ(manifest["runs"][0]["summary"].dump(),
              R"({"successes":1,"failures":0,"cancelled":false})");
    EXPECT_EQ(manifest["entries"].size(), 1u);

    // The output folder cannot be made at all: the runner cannot be built.
    std::ofstream(folder_.path() / "blocked") << "file";
    // The exception comes from the constructor inside runner(), before run() could be called.
    EXPECT_THROW(runner(openai_settings(folder_.path() / "blocked" / "out")), FileWriteError);
}

TEST_F(BatchRunnerTest, AManifestThatCannotBeSavedNamesTheFileLeftWithoutARecord) {
    const fs::path manifest_path = folder_.path() / "manifest.json";
    // Optional, so that the limit can begin in the middle of the run, from the event hook, and be
    // lifted by hand.
    std::optional<FileSizeLimit> limit;
    // Once the run record is saved, no file may grow past a little more than the manifest:
    // the picture still fits, the manifest with its first entry does not.
    on_event_ = [&](const Event& event) {
        // Set once, at the first start, when the manifest holds only the run record. The sum works
        // as long as the JSON of one entry takes more room than the small picture and 64 bytes
        // together; a larger test picture could let the manifest fit and defeat the test.
        if (std::holds_alternative<ItemStartedEvent>(event) && !limit) {
            limit.emplace(fs::file_size(manifest_path) + testing::small_png_bytes().size() + 64);
        }
    };
    runner(openai_settings(folder_.path()))->run({item("a red fox"), item("a cat")});
    // Lifted before the checks, after run() has made its last attempt to save.
    limit.reset();

    EXPECT_THAT(types(),
                ElementsAre("run_started", "item_started", "item_completed", "run_finished"));
    const RunFinishedEvent done = finished();
    EXPECT_EQ(done.successes, 1);
    const std::string saved = (folder_.path() / "a_red_fox.png").string();
    EXPECT_THAT(done.error,
                HasSubstr("The file " + fs::weakly_canonical(saved).string() +
                          " was saved but has no record in manifest.json: Could not write "));
    EXPECT_EQ(read_file(saved), testing::small_png_bytes());
    EXPECT_EQ(server_.requests().size(), 1u);
    // The last manifest that could be saved is whole.
    EXPECT_EQ(read_manifest(folder_.path())["runs"][0]["status"], "running");
}

TEST_F(BatchRunnerTest, TheComfyUIProviderSavesTheFormatTheServerProduced) {
    testing::ComfyUITestServer comfy;
    // The server answers with a WebP file although the settings ask for PNG. The file gets the
    // extension of what arrived, while the settings in the entry keep the format that was asked
    // for.
    comfy.set_next_outputs(
        {{"2",
          {{"images",
            {{{"filename", "fox_00001_.webp"}, {"subfolder", ""}, {"type", "output"}}}}}}});
    RunSettings settings = openai_settings(folder_.path());
    settings.provider = "comfyui";
    settings.local_server_url = comfy.base_url();
    // Workflow, node and input name together tell the runner where the prompt goes. The workflow
    // has to be readable when the runner is made, since the constructor loads it.
    settings.local_workflow_path = testing::comfyui_fixture_path("workflows/wf_image.json");
    settings.local_prompt_node = "3";
    settings.local_prompt_input = "value";
    settings.local_output_format = "png";
    auto r = runner(settings);
    // There is no OpenAI client in such a run, so callers of client() must expect null.
    EXPECT_EQ(r->client(), nullptr);
    ASSERT_TRUE(r->comfyui_workflow_template().has_value());
    EXPECT_THAT(r->comfyui_client_id(), ::testing::MatchesRegex("[0-9a-f]{32}"));
    r->run({item("a red fox")});

    const ResultEntry entry = events_of<ItemCompletedEvent>().at(0).entry;
    EXPECT_EQ(entry.status, EntryStatus::success) << entry.error;
    EXPECT_EQ(entry.filename, "a_red_fox.webp");
    EXPECT_TRUE(fs::exists(folder_.path() / "a_red_fox.webp"));
    EXPECT_FALSE(fs::exists(folder_.path() / "a_red_fox.png"));
    EXPECT_EQ(entry.settings.output_format, "png");
    EXPECT_FALSE(entry.remote_job_id.empty());
    const auto statuses = events_of<ItemStatusEvent>();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses[0].status, "submitted");
    EXPECT_EQ(statuses[0].generation_mode, GenerationMode::image);
    EXPECT_EQ(statuses[0].remote_job_id, entry.remote_job_id);
    const auto queued = comfy.queued_bodies();
    ASSERT_EQ(queued.size(), 1u);
    // The id offered by the runner is the one sent with the queued workflow.
    EXPECT_EQ(queued[0]["client_id"], r->comfyui_client_id());
}

// Waits, polling, until `done` holds; false when it still does not after 10 seconds.
bool wait_until(const std::function<bool()>& done) {
    // Uses the real clock. The fake one moves only when a runner sleeps, so a wait that hangs
    // would never reach its deadline.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// `reply`, held back until the server has received `count` requests, so that that many are
// surely in flight together when it is answered.
OpenAIReply held_until_requests(OpenAIReply reply, const OpenAITestServer& server,
                                std::size_t count) {
    // Runs just before the server answers. The count covers all requests since the server started,
    // not those since the reply was queued, so a test with earlier requests has to add them. If
    // the requests do not come, the check fails after 10 seconds and the reply goes out anyway.
    // The server is held by reference and has to outlive the reply.
    reply.before_answer = [&server, count] {
        EXPECT_TRUE(wait_until([&] { return server.requests().size() >= count; }));
    };
    return reply;
}

// `reply`, held back until `flag` is set.
OpenAIReply held_until(OpenAIReply reply, std::shared_ptr<std::atomic<bool>> flag) {
    // The reply shares ownership of the flag, so it stays valid for as long as the reply does,
    // even past the end of the test body.
    reply.before_answer = [flag] { EXPECT_TRUE(wait_until([&] { return flag->load(); })); };
    return reply;
}

// A stop ends a transfer in progress from within, however slowly its answer trickles in: the
// item gets no entry, no file and no temporary file stay behind, and the run ends cancelled.
TEST_F(BatchRunnerTest, AStopEndsATricklingTransferAtOnce) {
    struct Case {
        std::string name;
        std::string mode;
        std::string path_suffix;  // of the request that trickles
    };
    const std::vector<Case> cases = {
        {"an image answer", "image", "/images/generations"},
        {"a clip download", "video", "/content"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        TempFolder folder;
        events_.clear();
        cancel_ = std::make_shared<CancelFlag>();
        // 4000 bytes, one every 100 ms: the whole answer would take minutes.
        OpenAIReply trickle = OpenAIReply::image(std::string(3000, 'x'));
        if (test.mode == "video") {
            trickle.body = std::string(4000, 'x');
            trickle.content_type = "application/binary";
        }
        trickle.drip = 100ms;
        if (test.mode == "image") {
            server_.push_image_reply(trickle);
        } else {
            server_.push_video_content_reply(trickle);
        }
        // Looks for the request that trickles. For a clip this is the download at the end of the
        // job, so the stop cannot come already during the polls before it.
        const auto asked = [&] {
            for (const auto& request : server_.requests()) {
                if (request.path.ends_with(test.path_suffix)) {
                    return true;
                }
            }
            return false;
        };
        // Carries the moment of the stop from the stopper thread as a plain number, from which the
        // time is rebuilt after the join.
        std::atomic<std::chrono::steady_clock::rep> stopped_at{0};
        std::thread stopper([&] {
            EXPECT_TRUE(wait_until(asked));
            // Gives a few bytes time to arrive, so the stop meets a transfer that is under way.
            std::this_thread::sleep_for(300ms);
            stopped_at = std::chrono::steady_clock::now().time_since_epoch().count();
            cancel_->set();
        });
        runner(openai_settings(folder.path(), test.mode))->run({item("a"), item("b")});
        const auto ended = std::chrono::steady_clock::now();
        stopper.join();

        const std::chrono::steady_clock::time_point stop{
            std::chrono::steady_clock::duration(stopped_at.load())};
        // Wide enough for a slow machine and still far below the 400 seconds of the whole answer.
        EXPECT_LT(ended - stop, 10s);
        EXPECT_TRUE(finished().cancelled);
        EXPECT_TRUE(events_of<ItemCompletedEvent>().empty());
        EXPECT_EQ(read_manifest(folder.path())["runs"][0]["status"], "cancelled");
        for (const auto& entry : fs::directory_iterator(folder.path())) {
            const std::string name = entry.path().filename().string();
            // Names what may remain, without demanding the log, since no item was recorded.
            EXPECT_TRUE(name == "manifest.json" || name == "generation_log.csv") << name;
        }
    }
}

TEST_F(BatchRunnerTest, ParallelRequestsGiveEveryItemTheNameOfARunOneAfterAnother) {
    // Names that collide with each other, in letter case too, and with a file already there;
    // a category folder that cannot be made; a blank row.
    auto blocked = std::make_shared<PromptItem>();
    blocked->prompt = "a sword";
    blocked->category = "Weapons/Swords";
    const PromptItems items = {item("a cat"), item("A Cat"),    item("x", "dup"), blocked,
                               item("   "),   item("y", "DUP"), item("a cat"),    item("a dog"),
                               item("a cat"), item("z", "dup"), item("a dog"),    item("a cat")};
    // Does the same batch in a fresh folder with the given number of requests side by side and
    // returns the names by item position. Both folders start with the same obstacles, so a
    // difference in the names can only come from the order in which workers got to them.
    const auto run_into = [&](const fs::path& folder, int parallel) {
        fs::create_directories(folder);
        std::ofstream(folder / "a_cat-2.png") << "the user's own picture";
        std::ofstream(folder / "Weapons") << "a file where the category folder should be";
        events_.clear();
        parallel_ = parallel;
        const std::size_t requests_before = server_.requests().size();
        // Only for the parallel run: with one worker the second request waits for the first
        // answer, so this reply would hold until its time limit and fail the test.
        if (parallel > 1) {
            // Nothing is answered before two requests are in flight.
            server_.push_image_reply(held_until_requests(
                OpenAIReply::image(testing::small_png_bytes()), server_, requests_before + 2));
        }
        runner(openai_settings(folder))->run(items);
        // Twelve items less the one with the blocked folder and the blank one; neither is sent,
        // but both get an entry and a log row.
        EXPECT_EQ(server_.requests().size() - requests_before, 10u);
        // Entry file names by item position.
        std::vector<std::string> names(items.size());
        for (const auto& completed : events_of<ItemCompletedEvent>()) {
            // Event indexes start at 1 and vector positions at 0. Workers finish in any order, so
            // the index decides the place.
            names.at(static_cast<std::size_t>(completed.index - 1)) = completed.entry.filename;
        }
        const Json manifest = read_manifest(folder);
        EXPECT_EQ(manifest["entries"].size(), items.size());
        EXPECT_EQ(count_lines(read_file(folder / "generation_log.csv")), items.size() + 1);
        EXPECT_EQ(finished().successes, 10);
        return names;
    };
    const std::vector<std::string> one_by_one = run_into(folder_.path() / "one", 1);
    const std::vector<std::string> parallel = run_into(folder_.path() / "eight", 8);
    EXPECT_EQ(parallel, one_by_one);
    // "A Cat" gives a_cat, which the first item has, and a_cat-2.png is the user's file, so it
    // becomes a_cat-3.png. The blank fifth row is named by its position. DUP meets dup, as letter
    // case does not make a name free, yet it keeps its own letters in DUP-2.png, and the third one
    // is dup-3.png.
    EXPECT_THAT(one_by_one, ElementsAre("a_cat.png", "a_cat-3.png", "dup.png", "a_sword.png",
                                        "item-005.png", "DUP-2.png", "a_cat-4.png", "a_dog.png",
                                        "a_cat-5.png", "dup-3.png", "a_dog-2.png", "a_cat-6.png"));
    // Shows that requests really overlapped, or the comparison would prove nothing, and that the
    // limit of eight was kept.
    EXPECT_GT(server_.max_in_flight(), 1);
    EXPECT_LE(server_.max_in_flight(), 8);
}

TEST_F(BatchRunnerTest, AStopWithRequestsInFlightEndsThemAllAndSendsNothingNew) {
    parallel_ = 3;
    // The stop comes while three requests are in flight, before any is answered.
    for (int i = 0; i < 3; ++i) {
        // An answer that would trickle in for minutes.
        OpenAIReply reply = OpenAIReply::image(std::string(3000, 'x'));
        reply.drip = 100ms;
        reply.before_answer = [this] {
            // Each of the three replies waits until all three requests are there and then raises
            // the flag; raising it again changes nothing.
            EXPECT_TRUE(wait_until([this] { return server_.requests().size() >= 3; }));
            cancel_->set();
        };
        server_.push_image_reply(reply);
    }
    const PromptItems items = {item("a"), item("b"), item("c"), item("d"), item("e"), item("f")};
    const auto started = std::chrono::steady_clock::now();
    runner(openai_settings(folder_.path()))->run(items);

    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "far less than the answers";
    // Three requests and three starts, one for each worker. The items d, e and f are never begun,
    // and those cut off leave neither entry nor file.
    EXPECT_EQ(server_.requests().size(), 3u);
    EXPECT_EQ(events_of<ItemStartedEvent>().size(), 3u);
    EXPECT_TRUE(events_of<ItemCompletedEvent>().empty());
    const RunFinishedEvent done = finished();
    EXPECT_TRUE(done.cancelled);
    EXPECT_EQ(done.successes, 0);
    const Json manifest = read_manifest(folder_.path());
    EXPECT_EQ(manifest["runs"][0]["status"], "cancelled");
    EXPECT_TRUE(manifest["entries"].empty());
    for (const char* name : {"a.png", "b.png", "c.png"}) {
        EXPECT_FALSE(fs::exists(folder_.path() / name)) << name;
    }
    EXPECT_EQ(types().back(), "run_finished");
}

TEST_F(BatchRunnerTest, ARateLimitPausesEveryWorkerForTheTimeTheServiceAsks) {
    parallel_ = 3;
    server_.set_clock([this] { return fake_now(); });
    // The clock has not moved yet, and it will not until a worker sleeps. The first three requests
    // must therefore carry exactly this time.
    const auto t0 = fake_now();
    auto paused = std::make_shared<std::atomic<bool>>(false);
    // The notice is the sign that the runner has taken in the refusal. The flag is shared with the
    // replies queued below, which wait for it.
    on_event_ = [paused](const Event& event) {
        if (std::holds_alternative<RunNoticeEvent>(event)) {
            *paused = true;
        }
    };
    // The first request is refused once all three are in flight; the other two are answered
    // only after the runner has taken in the refusal, so their workers' next requests are new.
    server_.push_image_reply(held_until_requests(OpenAIReply::rate_limited(5000ms), server_, 3));
    server_.push_image_reply(held_until(OpenAIReply::image(testing::small_png_bytes()), paused));
    server_.push_image_reply(held_until(OpenAIReply::image(testing::small_png_bytes()), paused));
    const PromptItems items = {item("a"), item("b"), item("c"), item("d"), item("e"), item("f")};
    runner(openai_settings(folder_.path()))->run(items);

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 7u);  // six items, one of them twice
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        if (i < 3) {
            EXPECT_EQ(requests[i].received_at, t0);
        } else {
            // Nothing reached the service before the pause it asked for was over.
            EXPECT_GE(requests[i].received_at - t0, 5000ms);
        }
    }
    // One notice for the pause; the refused try used up no attempt.
    EXPECT_TRUE(events_of<RetryingItemEvent>().empty());
    const auto notices = events_of<RunNoticeEvent>();
    // Three workers keep to the pause, but it is announced once and not by each of them.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].message, "Rate limited: waiting 5 s as the service asks.");
    const RunFinishedEvent done = finished();
    EXPECT_EQ(done.successes, 6);
    EXPECT_FALSE(done.cancelled);
    for (const auto& c : events_of<ItemCompletedEvent>()) {
        EXPECT_EQ(c.entry.attempts, 1);
    }
}

TEST_F(BatchRunnerTest, AnAccountThatCannotPayEndsAParallelBatchWithNothingNewSent) {
    parallel_ = 3;
    auto blocked = std::make_shared<std::atomic<bool>>(false);
    on_event_ = [blocked](const Event& event) {
        if (const auto* done = std::get_if<ItemCompletedEvent>(&event);
            done != nullptr && done->entry.status == EntryStatus::failure) {
            *blocked = true;
        }
    };
    // The quota failure is answered while three requests are in flight; the other two only
    // once it is recorded.
    server_.push_image_reply(held_until_requests(OpenAIReply::insufficient_quota(), server_, 3));
    server_.push_image_reply(held_until(OpenAIReply::image(testing::small_png_bytes()), blocked));
    server_.push_image_reply(held_until(OpenAIReply::image(testing::small_png_bytes()), blocked));
    const PromptItems items = {item("a"), item("b"), item("c"), item("d"), item("e"), item("f")};
    runner(openai_settings(folder_.path()))->run(items);

    EXPECT_EQ(server_.requests().size(), 3u);
    const auto completed = events_of<ItemCompletedEvent>();
    ASSERT_EQ(completed.size(), 3u);
    EXPECT_EQ(completed[0].entry.error, QUOTA_MESSAGE);
    // Pictures already asked for when the account was found blocked are still saved and counted.
    // Only new requests are held back.
    EXPECT_EQ(completed[1].entry.status, EntryStatus::success);
    EXPECT_EQ(completed[2].entry.status, EntryStatus::success);
    const RunFinishedEvent done = finished();
    EXPECT_TRUE(done.cancelled);
    EXPECT_EQ(done.successes, 2);
    EXPECT_EQ(done.failures, 1);
    const Json manifest = read_manifest(folder_.path());
    EXPECT_EQ(manifest["runs"][0]["status"], "cancelled");
    EXPECT_EQ(manifest["entries"].size(), 3u);
}

// A transient failure that arrives after the account was found unable to pay ends its item:
// nothing more is sent, not even a retry.
TEST_F(BatchRunnerTest, AnAccountThatCannotPayStopsTheRetriesOfItemsInFlight) {
    parallel_ = 2;
    auto blocked = std::make_shared<std::atomic<bool>>(false);
    on_event_ = [blocked](const Event& event) {
        if (const auto* done = std::get_if<ItemCompletedEvent>(&event);
            done != nullptr && is_account_blocking_error_message(done->entry.error)) {
            *blocked = true;
        }
    };
    server_.push_image_reply(held_until_requests(OpenAIReply::insufficient_quota(), server_, 2));
    // The server error is answered only after the quota failure was reported. At any other time it
    // would be retried.
    server_.push_image_reply(held_until(OpenAIReply::server_error(), blocked));
    const PromptItems items = {item("a"), item("b"), item("c")};
    runner(openai_settings(folder_.path()))->run(items);

    EXPECT_EQ(server_.requests().size(), 2u);
    EXPECT_TRUE(events_of<RetryingItemEvent>().empty());
    const auto completed = events_of<ItemCompletedEvent>();
    ASSERT_EQ(completed.size(), 2u);
    EXPECT_EQ(completed[0].entry.error, QUOTA_MESSAGE);
    // The second item fails after one attempt with its own error, not with the quota text, so the
    // records tell the two causes apart.
    EXPECT_EQ(completed[1].entry.status, EntryStatus::failure);
    EXPECT_EQ(completed[1].entry.attempts, 1);
    EXPECT_FALSE(is_account_blocking_error_message(completed[1].entry.error));
    const RunFinishedEvent done = finished();
    EXPECT_TRUE(done.cancelled);
    EXPECT_EQ(done.failures, 2);
    EXPECT_EQ(read_manifest(folder_.path())["entries"].size(), 2u);
}

// Folders are made as the items are planned; a stop removes those of items that never ran,
// and only when this run made them and they are empty.
TEST_F(BatchRunnerTest, AStopLeavesNoEmptyFolderThisRunMade) {
    parallel_ = 2;
    fs::create_directories(folder_.path() / "Existing");
    // The first two are answered once both are in flight; the stop comes when both are
    // recorded, and ends the slow requests sent after them.
    for (int i = 0; i < 2; ++i) {
        server_.push_image_reply(
            held_until_requests(OpenAIReply::image(testing::small_png_bytes()), server_, 2));
    }
    // One slow reply for each of the three remaining items, so whichever is sent before the stop
    // takes hold cannot finish.
    for (int i = 0; i < 3; ++i) {
        OpenAIReply trickle = OpenAIReply::image(std::string(3000, 'x'));
        trickle.drip = 100ms;
        server_.push_image_reply(trickle);
    }
    int completed = 0;
    on_event_ = [&](const Event& event) {
        // A plain counter is enough: on_event_ is called with events_mutex_ held, so two workers
        // are never in here together.
        if (std::holds_alternative<ItemCompletedEvent>(event) && ++completed == 2) {
            cancel_->set();
        }
    };
    const auto in = [](std::string prompt, std::string category) {
        auto made = std::make_shared<PromptItem>();
        made->prompt = std::move(prompt);
        made->category = std::move(category);
        return PromptItemPtr(made);
    };
    // One case for each rule: Kept and Deep/Er receive files, Never/Made is new and stays empty,
    // Existing was there before, and Kept/Inner is an empty folder inside one that is in use.
    const PromptItems items = {in("a", "Kept"), in("b", "Deep/Er"), in("c", "Never/Made"),
                               in("d", "Existing"), in("e", "Kept/Inner")};
    runner(openai_settings(folder_.path()))->run(items);

    ASSERT_EQ(events_of<ItemCompletedEvent>().size(), 2u);
    EXPECT_TRUE(finished().cancelled);
    EXPECT_TRUE(fs::exists(folder_.path() / "Kept" / "a.png"));
    EXPECT_TRUE(fs::exists(folder_.path() / "Deep" / "Er" / "b.png"));
    // The parent goes as well, since this run made both levels. Kept stays because a.png lies in
    // it, although its empty Inner is removed.
    EXPECT_FALSE(fs::exists(folder_.path() / "Never"));
    EXPECT_FALSE(fs::exists(folder_.path() / "Kept" / "Inner"));
    EXPECT_TRUE(fs::is_directory(folder_.path() / "Existing")) << "it was there before";
}

// Another run's output folder can be one of this run's category folders: the sweep of
// leftovers there removes what killed writers left, never a file another run is writing.
TEST_F(BatchRunnerTest, TheSweepOfACategoryFolderSparesAnotherRunsFileInProgress) {
    const fs::path enemies = folder_.path() / "Enemies";
    fs::create_directories(enemies);
    // Stands for another run: the writer has begun a file in this folder and is still open while
    // the batch below goes through it.
    NewFileWriter downloading(enemies / "clip.mp4");
    downloading.write("the first half, ");
    // Has the ending .tk-tmp of the temporary files, but no writer is open on it, which is the
    // difference the sweep has to see.
    const fs::path leftover = enemies / ".old.png.00000000deadbeef.tk-tmp";
    std::ofstream(leftover) << "a killed writer's";
    server_.push_image_reply(OpenAIReply::image(testing::small_png_bytes()));
    auto in_enemies = std::make_shared<PromptItem>();
    in_enemies->prompt = "a goblin";
    in_enemies->category = "Enemies";
    runner(openai_settings(folder_.path()))->run({in_enemies});

    EXPECT_EQ(read_file(enemies / "a_goblin.png"), testing::small_png_bytes());
    EXPECT_FALSE(fs::exists(leftover));
    // The rest is written after the batch. The claim gives clip.mp4, the name asked for, as it is
    // still free, and the full text shows that the first half was not lost.
    downloading.write("the second half");
    ASSERT_EQ(downloading.claim({}), enemies / "clip.mp4");
    EXPECT_EQ(read_file(enemies / "clip.mp4"), "the first half, the second half");
}

TEST_F(BatchRunnerTest, ParallelVideoJobsArePolledSideBySide) {
    parallel_ = 3;
    const PromptItems items = {item("a wave"), item("a storm"), item("a calm sea")};
    runner(openai_settings(folder_.path(), "video"))->run(items);

    const auto completed = events_of<ItemCompletedEvent>();
    ASSERT_EQ(completed.size(), 3u);
    // Completions come in any order, so the job ids are kept by item index for the check of the
    // status events below.
    std::map<int, std::string> job_of_item;
    for (const auto& c : completed) {
        EXPECT_EQ(c.entry.status, EntryStatus::success);
        EXPECT_EQ(read_file(c.entry.output_path), testing::small_mp4_bytes());
        job_of_item[c.index] = c.entry.remote_job_id;
    }
    EXPECT_EQ(job_of_item.size(), 3u);
    // Each item's status events name its own job, and each job shows all three of its steps.
    std::map<int, int> statuses;
    for (const auto& s : events_of<ItemStatusEvent>()) {
        EXPECT_EQ(s.remote_job_id, job_of_item.at(s.index));
        ++statuses[s.index];
    }
    // The three steps of the server's default job give three events for each item. A mix-up of
    // jobs between workers would show as a foreign id or a wrong count.
    EXPECT_THAT(statuses, ElementsAre(std::pair{1, 3}, std::pair{2, 3}, std::pair{3, 3}));
    EXPECT_EQ(server_.requests_to("POST", "/v1/videos").size(), 3u);
}

// Both runners fail in the constructor: one because its workflow file is missing, the other
// because its OpenAI options were left as they are by default. run() is never called, so there are
// no events and no manifest. A caller has to catch these errors itself, as no run_finished will
// report them.
TEST_F(BatchRunnerTest, ConstructionFailuresArriveBeforeAnyEvent) {
    RunSettings comfy = openai_settings(folder_.path());
    comfy.provider = "comfyui";
    comfy.local_workflow_path = (folder_.path() / "missing.json").string();
    EXPECT_THROW(runner(comfy), InvalidContentError);

    BatchGeneratorOptions no_key;
    no_key.openai = OpenAIClientOptions{};
    // The check also accepts exceptions derived from Error. The event callback is left empty,
    // since construction reports nothing through it.
    EXPECT_THROW(BatchGenerator(openai_settings(folder_.path()), {}, cancel_, no_key), Error);
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(fs::exists(folder_.path() / "manifest.json"));
}

TEST_F(BatchRunnerTest, SleepWithCancelChecksEveryTenthOfASecond) {
    auto r = runner(openai_settings(folder_.path()));
    r->_sleep_with_cancel(1.0);
    EXPECT_NEAR(slept_seconds(), 1.0, 1e-9);
    cancel_->set();
    // The flag is up, yet these two calls return normally: they neither sleep nor look at it. The
    // call with 0.05 is shorter than one step and still throws, so any positive pause looks at the
    // flag.
    r->_sleep_with_cancel(0);  // no checkpoint for a pause of zero or less
    r->_sleep_with_cancel(-3);
    EXPECT_THROW(r->_sleep_with_cancel(0.05), CancellationRequested);
    EXPECT_THROW(r->_check_cancel(), CancellationRequested);
}

TEST(EventJson, EveryEventHasItsKeysInProtocolOrder) {
    auto prompt = std::make_shared<PromptItem>();
    prompt->prompt = "a fox";
    ResultEntry entry;
    entry.run_id = "run-1";
    entry.status = EntryStatus::failure;
    // Expected texts are compared whole, so the names, order and values of the keys are all fixed.
    // A field added to an event has to be added here too. The key refused appears only when there
    // is a reason to give, while error is written even when it is empty.
    const std::vector<std::pair<Event, std::string>> cases = {
        {RunStartedEvent{2, "run-1", Provider::openai, GenerationMode::image},
         R"({"type":"run_started","total":2,"run_id":"run-1","provider":"openai","generation_mode":"image"})"},
        {ItemStartedEvent{1, 2, "a fox", "a_fox.png", GenerationMode::image},
         R"({"type":"item_started","index":1,"total":2,"prompt":"a fox","filename":"a_fox.png","generation_mode":"image"})"},
        {ItemStatusEvent{1, "a.mp4", GenerationMode::video, "in_progress", 40, "video_1"},
         R"({"type":"item_status","index":1,"filename":"a.mp4","generation_mode":"video","status":"in_progress","progress":40,"remote_job_id":"video_1"})"},
        {RetryingItemEvent{1, 1, 2, "a fox", "busy"},
         R"({"type":"retrying_item","index":1,"attempt":1,"max_retries":2,"prompt":"a fox","error":"busy"})"},
        {RunFinishedEvent{"run-1", true, 1, 1, {prompt}, "", ""},
         R"({"type":"run_finished","run_id":"run-1","cancelled":true,"successes":1,"failures":1,"failed_items":[)" +
             prompt->as_dict().dump() + R"(],"error":""})"},
        // A run the checks before it refused says why; nothing else of it happened.
        {RunFinishedEvent{"run-2", false, 0, 0, {}, "", "The model 'x' is not available."},
         R"({"type":"run_finished","run_id":"run-2","cancelled":false,"successes":0,"failures":0,"failed_items":[],"error":"","refused":"The model 'x' is not available."})"},
        {BatchStatusEvent{"batch_1, batch_2", "in_progress", 60000, 1200, 3},
         R"({"type":"batch_status","batch_id":"batch_1, batch_2","status":"in_progress","total":60000,"completed":1200,"failed":3})"},
    };
    for (const auto& [event, expected] : cases) {
        EXPECT_EQ(event_to_json(event).dump(), expected);
    }
    // This event carries a whole entry and item, so only its outer keys are listed. The inner
    // parts are compared with what the entry and the item write about themselves.
    const Json completed = event_to_json(ItemCompletedEvent{1, 2, entry, prompt});
    std::vector<std::string> keys;
    for (const auto& [key, value] : completed.items()) {
        keys.push_back(key);
    }
    EXPECT_THAT(keys, ElementsAre("type", "index", "total", "entry", "item"));
    EXPECT_EQ(completed["entry"].dump(), entry.to_json().dump());
    EXPECT_EQ(completed["item"], prompt->as_dict());
    // The type name comes from the kind of event alone, so an event without any content is enough
    // here.
    EXPECT_EQ(event_type(ItemCompletedEvent{}), "item_completed");
}

}  // namespace
}  // namespace tk
