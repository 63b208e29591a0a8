#include "batch_image_generator/generator/providers/comfyui/comfyui_jobs.h"
#include "batch_image_generator/generator/providers/comfyui/comfyui_ws.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "batch_image_generator/generator/run/batch_runner.h"
#include "batch_image_generator/generator/run/error_rules.h"
#include "tests/support/comfyui_test_server.h"
#include "tests/support/http_ws_server.h"
#include "tests/support/loopback_server.h"

namespace tk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::CapturedResponse;
using testing::ComfyUITestServer;
using testing::load_comfyui_capture;
using testing::load_comfyui_fixture_workflow;

constexpr std::string_view CLIENT_ID = "0123456789abcdef0123456789abcdef";
constexpr std::string_view NO_MEDIA =
    "ComfyUI finished, but no saved media output was found in history.";

struct StatusEvent {
    GenerationMode generation_mode;
    std::string status;
    int progress;
    std::string remote_job_id;
};

// A job context like the runner's: status events are recorded, the stop flag is looked at
// before every poll and every 0.1 s of a wait.
class RecordingContext {
  public:
    JobContext make() {
        JobContext context;
        context.index = 3;
        context.filename = "fox.png";
        context.emit_status = [this](GenerationMode mode, const std::string& status, int progress,
                                     const std::string& id) {
            events.push_back({mode, status, progress, id});
            if (on_status) {
                on_status(events.back());
            }
        };
        context.check_cancel = [this] {
            if (stop) {
                throw CancellationRequested("Generation cancelled.");
            }
        };
        context.sleep_with_cancel = [this, check = context.check_cancel](double seconds) {
            ++waits;
            const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
            while (Clock::now() < deadline) {
                check();
                std::this_thread::sleep_for(
                    std::min<Clock::duration>(100ms, deadline - Clock::now()));
            }
        };
        return context;
    }

    std::vector<StatusEvent> events;
    std::function<void(const StatusEvent&)> on_status;
    std::atomic<bool> stop{false};
    int waits = 0;
};

PromptItemPtr item(std::string prompt) {
    return std::make_shared<const PromptItem>(PromptItem{.prompt = std::move(prompt)});
}

std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

class ComfyUIJobTest : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_.provider = "comfyui";
        settings_.generation_mode = "image";
        settings_.local_server_url = server_.base_url() + "/";
        settings_.local_prompt_node = "positive prompt";
        settings_.local_prompt_input = "value";
        template_ = load_comfyui_fixture_workflow("wf_image.json");
        plan_.provider = Provider::comfyui;
        plan_.generation_mode = GenerationMode::image;
        plan_.prompt = "a red fox";
        plan_.final_prompt = "Studio photo, a red fox 8k";
        plan_.filename = "fox.png";
        plan_.output_format = "png";
        options_.poll_interval_seconds = 0.01;
        options_.request_timeout = 5000ms;
    }

    ComfyUIMediaResult run() {
        JobContext context = context_.make();
        return generate_comfyui_media(settings_, template_, CLIENT_ID, *item("a red fox"), plan_,
                                      context, options_);
    }
    std::string run_error() {
        return error_of([&] { run(); });
    }
    void use_video_workflow(const std::string& name, const std::string& output_format) {
        template_ = load_comfyui_fixture_workflow(name);
        settings_.generation_mode = "video";
        plan_.generation_mode = GenerationMode::video;
        plan_.output_format = output_format;
    }
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : server_.requests()) {
            out.push_back(r.method + " " + r.target);
        }
        return out;
    }

    ComfyUITestServer server_;
    RunSettings settings_;
    std::optional<Json> template_;
    GenerationPlan plan_;
    ComfyUIJobOptions options_;
    RecordingContext context_;
};

TEST_F(ComfyUIJobTest, ImageJobQueuesACopyAndDownloadsTheSavedFile) {
    const Json original = *template_;
    const ComfyUIMediaResult result = run();

    EXPECT_EQ(result.output_format, "png");
    EXPECT_EQ(result.bytes, server_.file_bytes("", "test_00001_.png"));
    EXPECT_TRUE(result.bytes.starts_with("\x89PNG"));
    EXPECT_EQ(*template_, original) << "the template is never changed";

    const std::vector<Json> bodies = server_.queued_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : bodies[0].items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"prompt", "client_id"}));
    EXPECT_EQ(bodies[0]["client_id"], CLIENT_ID);
    Json expected_prompt = original;
    expected_prompt["3"]["inputs"]["value"] = plan_.final_prompt;
    EXPECT_EQ(bodies[0]["prompt"], expected_prompt);

    EXPECT_EQ(targets(), (std::vector<std::string>{
                             "POST /prompt",
                             "GET /history/" + result.prompt_id,
                             "GET /view?filename=test_00001_.png&subfolder=&type=output",
                         }));
    ASSERT_EQ(context_.events.size(), 1u);
    EXPECT_EQ(context_.events[0].status, "submitted");
    EXPECT_EQ(context_.events[0].progress, 5);
    EXPECT_EQ(context_.events[0].remote_job_id, result.prompt_id);
    EXPECT_EQ(context_.events[0].generation_mode, GenerationMode::image);
    EXPECT_EQ(context_.waits, 0) << "the first poll comes without a wait";
}

TEST_F(ComfyUIJobTest, EachAttemptQueuesAFreshCopyWithANewPromptId) {
    const ComfyUIMediaResult first = run();
    plan_.final_prompt = "a blue fox";
    const ComfyUIMediaResult second = run();
    EXPECT_NE(first.prompt_id, second.prompt_id);
    const std::vector<Json> bodies = server_.queued_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[1]["prompt"]["3"]["inputs"]["value"], "a blue fox");
    EXPECT_EQ(second.bytes, server_.file_bytes("", "test_00002_.png"));
}

TEST_F(ComfyUIJobTest, PendingPromptReportsRunningWithClimbingProgressCappedAt95) {
    server_.set_history_polls_until_done(22);
    options_.poll_interval_seconds = 0.001;
    const ComfyUIMediaResult result = run();
    EXPECT_EQ(result.output_format, "png");

    const auto& events = context_.events;
    ASSERT_EQ(events.size(), 22u) << "submitted, then one running event per empty poll";
    EXPECT_EQ(events[0].status, "submitted");
    for (size_t i = 1; i < events.size(); ++i) {
        EXPECT_EQ(events[i].status, "running");
        EXPECT_EQ(events[i].progress, std::min<int>(95, 5 + 5 * static_cast<int>(i))) << i;
        EXPECT_EQ(events[i].remote_job_id, result.prompt_id);
    }
    EXPECT_EQ(events[18].progress, 95);
    // One wait after every poll that found nothing; each such poll also asked the queue.
    const size_t running = events.size() - 1;
    EXPECT_EQ(static_cast<size_t>(context_.waits), running);
    EXPECT_EQ(server_.count("GET", "/history/"), running + 1);
    EXPECT_EQ(server_.count("GET", "/queue"), running);
}

TEST_F(ComfyUIJobTest, VideoOutputsOfEverySaveNodeKind) {
    struct Case {
        std::string workflow;
        std::string planned_format;
        std::string subfolder;
        std::string filename;
        std::string produced;
    };
    const std::vector<Case> cases = {
        // SaveWEBM and SaveVideo report their clip under "images" with "animated": [true].
        {"wf_video_webm_vp9.json", "mp4", "", "test_video_00001_.webm", "webm"},
        {"wf_video_mp4.json", "mp4", "video", "test_video_00001_.mp4", "mp4"},
        {"wf_video_mp4auto.json", "webm", "video", "test_video_00002_.mp4", "mp4"},
        // Animated WebP and PNG are not video formats: the first record is taken.
        // The server numbers files per name prefix, whatever their extension.
        {"wf_video_webp.json", "mp4", "", "test_video_00002_.webp", "webp"},
        {"wf_video_apng.json", "gif", "", "test_video_00003_.png", "png"},
    };
    for (const auto& c : cases) {
        use_video_workflow(c.workflow, c.planned_format);
        const ComfyUIMediaResult result = run();
        EXPECT_EQ(result.output_format, c.produced) << c.workflow;
        EXPECT_EQ(result.bytes, server_.file_bytes(c.subfolder, c.filename)) << c.workflow;
        EXPECT_FALSE(result.bytes.empty()) << c.workflow;
        EXPECT_EQ(targets().back(),
                  "GET /view?filename=" + c.filename + "&subfolder=" + c.subfolder + "&type=output")
            << c.workflow;
        EXPECT_EQ(context_.events.back().generation_mode, GenerationMode::video);
    }
}

TEST_F(ComfyUIJobTest, VideoOutputsUnderGifs) {
    // VideoHelperSuite's combine node reports its clip under "gifs", whatever the format.
    Json workflow = load_comfyui_fixture_workflow("wf_video_webm_vp9.json");
    workflow["4"] = Json::parse(R"({"class_type": "VHS_VideoCombine", "inputs": {
        "images": ["3", 0], "frame_rate": 8, "filename_prefix": "clips/fox",
        "format": "video/h264-mp4"}, "_meta": {"title": "Video Combine"}})");
    use_video_workflow("wf_video_webm_vp9.json", "mp4");
    template_ = workflow;
    const ComfyUIMediaResult result = run();
    EXPECT_EQ(result.output_format, "mp4");
    EXPECT_EQ(result.bytes, server_.file_bytes("clips", "fox_00001.mp4"));
    EXPECT_EQ(targets().back(), "GET /view?filename=fox_00001.mp4&subfolder=clips&type=output");
}

// The produced extension names the saved file, which the Results tab opens with the system's
// default application: only image and video extensions are taken, and a file with any other
// is not even downloaded.
TEST_F(ComfyUIJobTest, ProducedFormatOnlyFromKnownImageAndVideoExtensions) {
    struct Case {
        std::string filename;
        std::string format;   // the produced format, or
        std::string refused;  // the extension named by the failure
    };
    const std::vector<Case> cases = {
        {"x.JPG", "jpeg", ""},
        {"x.webp", "webp", ""},
        {"x.BMP", "bmp", ""},
        {"x.tiff", "tiff", ""},
        {"x.mov", "mov", ""},
        {"x.mkv", "mkv", ""},
        {"sub\\clip.webm", "webm", ""},
        // No extension: the planned one stays.
        {"x", "", ""},
        {".png", "", ""},
        {"x.", "", ""},
        {"evil.desktop", "", ".desktop"},
        {"setup.EXE", "", ".exe"},
        {"x.png.sh", "", ".sh"},
        {"voice.flac", "", ".flac"},
        {"x.pn g", "", ".pn g"},
        {"x.we_bm", "", ".we_bm"},
        {"x.\xC3\xBCng", "", ".\xC3\xBCng"},
    };
    for (const auto& c : cases) {
        server_.set_next_outputs(Json{
            {"9", {{"images", Json::array({{{"filename", c.filename}, {"type", "output"}}})}}}});
        const std::size_t earlier = targets().size();
        if (c.refused.empty()) {
            const ComfyUIMediaResult result = run();
            EXPECT_EQ(result.output_format, c.format) << c.filename;
            EXPECT_FALSE(result.bytes.empty()) << c.filename;
            continue;
        }
        EXPECT_EQ(run_error(), "ComfyUI saved the output as \"" + c.filename +
                                   "\": the extension \"" + c.refused +
                                   "\" is not an image or video format, so the file was not "
                                   "taken.");
        const auto sent = targets();
        for (std::size_t i = earlier; i < sent.size(); ++i) {
            EXPECT_FALSE(sent[i].starts_with("GET /view")) << c.filename;
        }
    }
}

TEST_F(ComfyUIJobTest, PromptIdsArePercentEncodedInHistoryRequests) {
    server_.set_next_prompt_id("a/b c");
    const ComfyUIMediaResult result = run();
    EXPECT_EQ(result.prompt_id, "a/b c");
    EXPECT_EQ(targets()[1], "GET /history/a%2Fb%20c");
}

TEST_F(ComfyUIJobTest, FailuresBeforeQueueingSendNothing) {
    template_.reset();
    EXPECT_EQ(run_error(), "ComfyUI workflow template is not loaded.");
    template_ = load_comfyui_fixture_workflow("wf_image.json");
    settings_.local_prompt_node = " ";
    EXPECT_EQ(run_error(), "Choose a ComfyUI prompt node id or title.");
    settings_.local_prompt_node = "Negative Prompt";
    EXPECT_EQ(run_error(), "ComfyUI node 'Negative Prompt' was not found in the workflow.");
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(context_.events.empty());
}

TEST_F(ComfyUIJobTest, QueueAnswers) {
    const CapturedResponse missing_input = load_comfyui_capture("12_err_missing_input.txt");
    const std::vector<std::pair<CapturedResponse, std::string>> cases = {
        {missing_input, "ComfyUI request failed (400) for /prompt: " + missing_input.body},
        {load_comfyui_capture("resp_err_ckpt_not_found.txt"),
         "ComfyUI request failed (400) for /prompt: " +
             load_comfyui_capture("resp_err_ckpt_not_found.txt").body},
        {CapturedResponse{200, {}, R"({"number": 1, "node_errors": {}})"},
         "ComfyUI did not return a prompt id."},
        {CapturedResponse{200, {}, R"({"prompt_id": null})"},
         "ComfyUI did not return a prompt id."},
        {CapturedResponse{200, {}, R"({"prompt_id": ""})"}, "ComfyUI did not return a prompt id."},
        {CapturedResponse{200, {}, R"(["x"])"},
         "ComfyUI returned an unexpected payload for /prompt."},
    };
    for (const auto& [answer, message] : cases) {
        server_.override_route("POST", "/prompt", answer, 1);
        EXPECT_EQ(run_error(), message);
    }
    EXPECT_EQ(server_.count("GET", "/"), 0u) << "nothing is polled after a failed queue request";
    EXPECT_TRUE(context_.events.empty());
}

TEST_F(ComfyUIJobTest, FinishedWithoutUsableOutput) {
    server_.set_next_outputs(Json::parse(
        R"({"2": {"images": []}, "3": {"text": ["hello"]}, "4": {"images": [{"filename": ""}, "x"]}})"));
    EXPECT_EQ(run_error(), NO_MEDIA);
    EXPECT_EQ(server_.count("GET", "/view"), 0u);
}

TEST_F(ComfyUIJobTest, RuntimeFailureAddsTheServersReportOnOneLine) {
    template_ = load_comfyui_fixture_workflow("wf_runtime_error.json");
    settings_.local_prompt_node = "1";
    settings_.local_prompt_input = "note";
    server_.fail_next_prompt_at_runtime();
    EXPECT_EQ(run_error(), std::string(NO_MEDIA) +
                               " ComfyUI reported an error in node 2 (ImageToMask): index 3 is out "
                               "of bounds for dimension 3 with size 3");

    // Files that nodes wrote before the failure are partial results, not a success.
    server_.fail_next_prompt_at_runtime(Json::parse(
        R"({"5": {"images": [{"filename": "early_00001_.png", "subfolder": "", "type": "output"}]}})"));
    EXPECT_EQ(run_error(),
              "ComfyUI reported an error in node 2 (ImageToMask): index 3 is out of bounds for "
              "dimension 3 with size 3");
    EXPECT_EQ(server_.count("GET", "/view"), 0u);
}

TEST_F(ComfyUIJobTest, PromptTheServerNoLongerKnowsFailsInsteadOfPollingForever) {
    server_.set_job_duration(10s);
    context_.on_status = [this](const StatusEvent& event) {
        if (event.status == "submitted") {
            server_.forget_prompts();  // as after a restart: history and queue both empty
        }
    };
    std::string prompt_id;
    const std::string message = run_error();
    ASSERT_FALSE(context_.events.empty());
    prompt_id = context_.events[0].remote_job_id;
    EXPECT_EQ(message, "ComfyUI no longer knows prompt " + prompt_id +
                           ": it is neither queued nor in the history (the server may have been "
                           "restarted), so it will not finish.");
    EXPECT_EQ(targets(), (std::vector<std::string>{"POST /prompt", "GET /history/" + prompt_id,
                                                   "GET /queue", "GET /history/" + prompt_id}));
    EXPECT_EQ(context_.events.size(), 1u);
}

TEST_F(ComfyUIJobTest, HistoryListingThePromptAsNullIsALostPromptUnlessTheQueueHasIt) {
    // Ends a run that would poll on, instead of hanging the test.
    context_.on_status = [this](const StatusEvent&) {
        if (context_.events.size() > 5) {
            context_.stop = true;
        }
    };
    const auto null_entry = [](const std::string& id) {
        return CapturedResponse{
            200, {{"Content-Type", "application/json; charset=utf-8"}}, "{\"" + id + "\": null}"};
    };
    const auto lost = [](const std::string& id) {
        return "ComfyUI no longer knows prompt " + id +
               ": it is neither queued nor in the history (the server may have been restarted), "
               "so it will not finish.";
    };
    struct Case {
        std::string name;
        std::string id;
        std::function<void(const std::string&)> arrange;
        std::vector<std::string> requests;  // after POST /prompt
    };
    const std::vector<Case> cases = {
        {"finished, so not queued",
         "9b0c4f7e-0001",
         [&](const std::string& id) {
             server_.override_route("GET", "/history/" + id, null_entry(id));
         },
         {"GET /history/", "GET /queue", "GET /history/"}},
        {"queue answer unreadable",
         "9b0c4f7e-0002",
         [&](const std::string& id) {
             server_.override_route("GET", "/history/" + id, null_entry(id));
             server_.override_route("GET", "/queue",
                                    load_comfyui_capture("09_models_unknown_folder.txt"), 1);
         },
         {"GET /history/", "GET /queue", "GET /history/"}},
    };
    for (const auto& c : cases) {
        server_.set_next_prompt_id(c.id);
        c.arrange(c.id);
        const size_t before = server_.requests().size();
        EXPECT_EQ(run_error(), lost(c.id)) << c.name;
        std::vector<std::string> sent;
        const auto all = targets();
        for (size_t i = before + 1; i < all.size(); ++i) {
            sent.push_back(all[i].substr(0, all[i].find(c.id)));
        }
        EXPECT_EQ(sent, c.requests) << c.name;
    }

    // A prompt the queue still lists is polled on, and collected once its entry is there.
    context_.events.clear();
    const std::string id = "9b0c4f7e-0003";
    server_.set_next_prompt_id(id);
    server_.set_history_polls_until_done(1);
    server_.override_route("GET", "/history/" + id, null_entry(id), 2);
    const ComfyUIMediaResult result = run();
    EXPECT_EQ(result.prompt_id, id);
    EXPECT_EQ(server_.count("GET", "/history/" + id), 3u);
    EXPECT_EQ(context_.events.size(), 3u);  // submitted, running, running
}

TEST_F(ComfyUIJobTest, DownloadLongerThanTheLimitFailsTheAttempt) {
    options_.max_answer_bytes = 512 << 10;
    server_.override_route(
        "GET", "/view",
        CapturedResponse{200, {{"Content-Type", "image/png"}}, std::string((512 << 10) + 1, 'p')},
        1);
    std::string message;
    try {
        run();
    } catch (const ComfyUIError& e) {
        message = e.what();
        EXPECT_FALSE(is_transient_error(e));
    }
    EXPECT_EQ(message,
              "ComfyUI's answer for /view?filename=test_00001_.png&subfolder=&type=output is "
              "larger than 512 KB; it was not read.");
}

TEST_F(ComfyUIJobTest, PromptFinishingBetweenHistoryAndQueueIsStillCollected) {
    server_.set_job_duration(10s);
    server_.set_finish_when_queue_read(true);
    const ComfyUIMediaResult result = run();
    EXPECT_EQ(result.output_format, "png");
    EXPECT_EQ(targets(), (std::vector<std::string>{
                             "POST /prompt", "GET /history/" + result.prompt_id, "GET /queue",
                             "GET /history/" + result.prompt_id,
                             "GET /view?filename=test_00001_.png&subfolder=&type=output"}));
}

TEST_F(ComfyUIJobTest, UnreadableQueueAnswerKeepsPolling) {
    const std::vector<CapturedResponse> answers = {
        CapturedResponse{200, {}, R"({"exec_info": {}})"}, CapturedResponse{200, {}, "not json"},
        load_comfyui_capture("09_models_unknown_folder.txt"),  // 404, empty body
    };
    for (const auto& answer : answers) {
        server_.set_history_polls_until_done(4);
        server_.override_route("GET", "/queue", answer, 3);
        const size_t before = server_.count("GET", "/queue");
        const ComfyUIMediaResult result = run();
        EXPECT_EQ(result.output_format, "png") << answer.body;
        EXPECT_EQ(server_.count("GET", "/queue") - before, 3u) << answer.body;
    }
}

TEST_F(ComfyUIJobTest, TransportFailuresDuringTheJob) {
    // A history answer slower than the request time limit.
    server_.set_delay("/history/", 800ms);
    options_.request_timeout = 150ms;
    std::string message;
    try {
        run();
    } catch (const ComfyUITimeoutError& e) {
        message = e.what();
    }
    ASSERT_FALSE(context_.events.empty());
    EXPECT_EQ(message, "ComfyUI did not answer the request for /history/" +
                           context_.events.back().remote_job_id + " within 0.15 seconds.");
}

TEST_F(ComfyUIJobTest, AnAnswerThatTricklesInMeetsTheTotalTimeLimit) {
    // Never idle for long, but the whole history answer would take a minute.
    server_.set_drip("/history/", 100ms);
    options_.request_timeout = 300ms;
    const auto started = Clock::now();
    std::string message;
    try {
        run();
    } catch (const ComfyUITimeoutError& e) {
        message = e.what();
    }
    EXPECT_LT(Clock::now() - started, 10s);
    ASSERT_FALSE(context_.events.empty());
    EXPECT_EQ(message, "ComfyUI did not answer the request for /history/" +
                           context_.events.back().remote_job_id + " within 0.3 seconds.");
}

TEST_F(ComfyUIJobTest, DownloadCutOffMidBodyFails) {
    server_.set_drop_mid_body("/view");
    const std::string message = run_error();
    EXPECT_TRUE(
        message.starts_with("ComfyUI closed the connection before the whole answer for "
                            "/view?filename=test_00001_.png&subfolder=&type=output arrived"))
        << message;
}

TEST(ComfyUIJobUnreachable, RefusedPortFailsWithCouldNotReach) {
    RunSettings settings;
    settings.local_server_url = "http://127.0.0.1:" + std::to_string(testing::refused_port());
    settings.local_prompt_node = "3";
    GenerationPlan plan;
    plan.generation_mode = GenerationMode::image;
    RecordingContext recording;
    JobContext context = recording.make();
    EXPECT_EQ(error_of([&] {
                  generate_comfyui_media(settings, load_comfyui_fixture_workflow("wf_image.json"),
                                         CLIENT_ID, *item("p"), plan, context);
              }),
              "Could not reach ComfyUI at " + settings.local_server_url +
                  ". Make sure the local server is running and the URL is correct.");
}

TEST_F(ComfyUIJobTest, StopDuringTheWaitEndsPromptlyAndSendsNothingMore) {
    server_.set_job_duration(30s);
    options_.poll_interval_seconds = 2.0;
    Clock::time_point stopped_at{};
    std::thread stopper;
    context_.on_status = [&](const StatusEvent& event) {
        if (event.status == "running") {
            stopper = std::thread([&] {
                std::this_thread::sleep_for(250ms);
                stopped_at = Clock::now();
                context_.stop = true;
            });
        }
    };
    bool cancelled = false;
    try {
        run();
    } catch (const CancellationRequested&) {
        cancelled = true;
    }
    const Clock::time_point ended = Clock::now();
    stopper.join();
    EXPECT_TRUE(cancelled);
    // The 2-second wait ended at one of its 0.1-second checks, long before its end.
    EXPECT_LT(ended - stopped_at, 1000ms);
    for (const auto& request : server_.requests()) {
        EXPECT_LT(request.received, stopped_at) << request.target;
    }
    EXPECT_EQ(context_.events.size(), 2u);
}

TEST_F(ComfyUIJobTest, StopBeforeTheFirstPollSendsNoPoll) {
    context_.on_status = [&](const StatusEvent&) { context_.stop = true; };
    EXPECT_THROW(run(), CancellationRequested);
    EXPECT_EQ(targets(), std::vector<std::string>{"POST /prompt"});
}

// A socket flooded with news of prompts that are not ours keeps nothing of them; ours arrive.
TEST(ComfyUIEventStreamNews, OnlyTheWatchedPromptsAreKept) {
    testing::HttpWsServer server;
    server.websocket(
        "/ws", [](const testing::ServedRequest&) { return true; },
        [](const testing::ServedRequest&, testing::WebSocketPeer& peer) {
            const auto progress = [](const std::string& prompt, int value, int max) {
                return Json{{"type", "progress"},
                            {"data", {{"value", value}, {"max", max}, {"prompt_id", prompt}}}}
                    .dump();
            };
            peer.send_text(R"({"type": "status", "data": {"sid": "tk"}})");
            for (int i = 0; i < 5000; ++i) {
                peer.send_text(progress("theirs-" + std::to_string(i % 50), i, 5000));
            }
            for (int i = 1; i <= 100; ++i) {
                peer.send_text(progress("ours", i, 100));
            }
            peer.send_text(R"({"type": "executing", "data": {"node": null, "prompt_id": "ours"}})");
            while (!peer.finished()) {
                std::this_thread::sleep_for(10ms);
            }
        });
    server.start();
    ComfyUIEventStream events(server.base_url(), "tk", 5s);
    events.watch("ours");
    ASSERT_TRUE(events.wait_open([] {}));

    ComfyUIEventStream::News ours;
    const auto deadline = Clock::now() + 10s;
    while (!ours.finished && Clock::now() < deadline) {
        ComfyUIEventStream::News news = events.wait("ours", Clock::now() + 1s, [] {});
        ours.progress.insert(ours.progress.end(), news.progress.begin(), news.progress.end());
        ours.finished = news.finished;
    }
    EXPECT_TRUE(ours.finished);
    ASSERT_FALSE(ours.progress.empty());
    EXPECT_EQ(ours.progress.back(), (std::pair<double, double>{100, 100}));
    EXPECT_LE(ours.progress.size(), 100u);
    for (int i = 0; i < 50; ++i) {
        const auto theirs = events.wait("theirs-" + std::to_string(i), Clock::now(), [] {});
        EXPECT_TRUE(theirs.progress.empty()) << i;
    }
}

TEST(ExtractComfyUIHistoryEntry, KeyedEntryDirectEntryOrNone) {
    const Json done = Json::parse(load_comfyui_capture("05_history_done.txt").body);
    const std::string id = "c7224115-74de-4d99-b75d-095530f71ccf";
    EXPECT_EQ(extract_comfyui_history_entry(done, id), done[id]);
    EXPECT_EQ(extract_comfyui_history_entry(done, "  " + id + " "), done[id]);
    EXPECT_EQ(extract_comfyui_history_entry(
                  Json::parse(load_comfyui_capture("02_history_pending.txt").body), id),
              std::nullopt);

    const Json direct = done[id];
    EXPECT_EQ(extract_comfyui_history_entry(direct, id), direct);
    EXPECT_EQ(extract_comfyui_history_entry(direct, ""), direct);

    const std::vector<std::string> none = {
        R"({"other-id": {"outputs": {}}})",
        R"({"ID": {"outputs": {}}})",
        R"({"id": "text"})",
        R"({"outputs": []})",
        R"([{"outputs": {}}])",
    };
    for (const auto& text : none) {
        EXPECT_EQ(extract_comfyui_history_entry(Json::parse(text), "id"), std::nullopt) << text;
    }
}

TEST(ExtractComfyUIMediaRecord, ChoosesByPreferredFormatThenModeThenFirst) {
    struct Case {
        std::string outputs;
        GenerationMode mode;
        std::string preferred;
        std::optional<std::string> chosen;
    };
    const std::vector<Case> cases = {
        {R"({"1": {"images": [{"filename": "a.webp"}]}, "2": {"images": [{"filename": "b.png"}]}})",
         GenerationMode::image, "png", "b.png"},
        {R"({"1": {"images": [{"filename": "a.webp"}]}, "2": {"images": [{"filename": "b.png"}]}})",
         GenerationMode::image, ".PNG", "b.png"},
        {R"({"1": {"gifs": [{"filename": "a.gif"}]}, "2": {"videos": [{"filename": "b.webm"}]}})",
         GenerationMode::video, "mp4", "a.gif"},
        {R"({"1": {"audio": [{"filename": "voice.flac"}]}})", GenerationMode::image, "png",
         "voice.flac"},
        {R"({"1": {"gifs": [{"filename": "a.mp4"}]}, "2": {"images": [{"filename": "b.JPG"}]}})",
         GenerationMode::image, "", "b.JPG"},
        // Within a node: images, gifs, videos, audio, whatever the member order.
        {R"({"1": {"audio": [{"filename": "s.webm"}], "videos": [{"filename": "v.mp4"}], "gifs": [{"filename": "g.webm"}]}})",
         GenerationMode::video, "", "g.webm"},
        {R"({"1": {"gifs": [{"filename": "g.gif"}], "images": [{"filename": "i.png"}]}})",
         GenerationMode::video, "", "g.gif"},
        {R"({"1": {"gifs": [{"filename": "g.gif"}], "images": [{"filename": "i.png"}]}})",
         GenerationMode::image, "", "i.png"},
        {R"({"1": {"images": [{"filename": "x.txt"}, {"filename": "y.bin"}]}})",
         GenerationMode::image, "png", "x.txt"},
        // Records that are not objects or have no file name are no candidates.
        {R"({"1": {"images": ["a.png", {"filename": ""}, {"subfolder": "s"}, {"filename": null}]}, "2": "x", "3": {"images": {"filename": "b.png"}}})",
         GenerationMode::image, "", std::nullopt},
        {R"({})", GenerationMode::image, "", std::nullopt},
    };
    for (const auto& c : cases) {
        const Json entry = {{"outputs", Json::parse(c.outputs)}};
        const std::optional<Json> record = extract_comfyui_media_record(entry, c.mode, c.preferred);
        if (!c.chosen) {
            EXPECT_EQ(record, std::nullopt) << c.outputs;
        } else {
            ASSERT_TRUE(record.has_value()) << c.outputs;
            EXPECT_EQ((*record)["filename"], *c.chosen) << c.outputs << " " << c.mode;
        }
    }
    EXPECT_EQ(
        extract_comfyui_media_record(Json::parse(R"({"status": {}})"), GenerationMode::image, ""),
        std::nullopt);
    EXPECT_EQ(
        extract_comfyui_media_record(Json::parse(R"({"outputs": []})"), GenerationMode::image, ""),
        std::nullopt);

    const Json mixed = {{"outputs", Json::parse(R"({"1": {"images": [{"filename": "a.png"}]},
                                                     "2": {"images": [{"filename": "b.mp4"}]}})")}};
    EXPECT_EQ((*extract_comfyui_image_record(mixed))["filename"], "a.png");
    EXPECT_EQ((*extract_comfyui_video_record(mixed))["filename"], "b.mp4");
}

TEST(ComfyUIFileExtension, LastDotOfTheFinalComponent) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a.JPG", "jpeg"},   {"clip.tar.webm", "webm"}, {"noext", ""}, {".hidden", ""},
        {"dir.v2/file", ""}, {"sub/a.Png", "png"},      {"a.", ""},    {"..png", "png"},
    };
    for (const auto& [name, ext] : cases) {
        EXPECT_EQ(comfyui_file_extension(name), ext) << name;
    }
}

TEST(FormEncodeQuery, BlanksBecomePlusAndEverythingElseIsPercentEncoded) {
    EXPECT_EQ(
        form_encode_query({{"filename", "a b/c.png"}, {"subfolder", "my dir"}, {"type", "output"}}),
        "filename=a+b%2Fc.png&subfolder=my+dir&type=output");
    EXPECT_EQ(form_encode_query({{"k", "+&=?é~-._"}}), "k=%2B%26%3D%3F%C3%A9~-._");
    EXPECT_EQ(form_encode_query({{"a", ""}, {"b", "  "}}), "a=&b=++");
}

TEST_F(ComfyUIJobTest, DownloadBuildsTheViewQueryFromTheRecord) {
    run();  // writes test_00001_.png
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json::parse(R"({"filename": " test_00001_.png "})"),
         "/view?filename=test_00001_.png&subfolder=&type=output"},
        {Json::parse(R"({"filename": "test_00001_.png", "subfolder": "", "type": null})"),
         "/view?filename=test_00001_.png&subfolder=&type=output"},
    };
    for (const auto& [record, target] : cases) {
        EXPECT_EQ(comfyui_download_media(settings_, record),
                  server_.file_bytes("", "test_00001_.png"));
        EXPECT_EQ(server_.requests().back().target, target);
    }
    // A subfolder with a blank is sent with "+"; the server decodes it back.
    server_.set_next_outputs(Json::parse(
        R"({"2": {"images": [{"filename": "x y.png", "subfolder": "my dir/sub", "type": "output"}]}})"));
    const ComfyUIMediaResult result = run();
    EXPECT_EQ(result.bytes, server_.file_bytes("my dir/sub", "x y.png"));
    EXPECT_EQ(server_.requests().back().target,
              "/view?filename=x+y.png&subfolder=my+dir%2Fsub&type=output");
    EXPECT_EQ(comfyui_download_image(
                  settings_, Json::parse(R"({"filename": "x y.png", "subfolder": "my dir/sub"})")),
              result.bytes);
    EXPECT_EQ(comfyui_download_video(
                  settings_, Json::parse(R"({"filename": "x y.png", "subfolder": "my dir/sub"})")),
              result.bytes);

    const size_t sent = server_.requests().size();
    for (const char* record :
         {R"({"filename": "   "})", R"({"subfolder": "a"})", R"({"filename": null})"}) {
        EXPECT_EQ(error_of([&] { comfyui_download_media(settings_, Json::parse(record)); }),
                  "ComfyUI output record is missing a filename.")
            << record;
    }
    EXPECT_EQ(server_.requests().size(), sent);

    // What the real server refuses or does not have.
    EXPECT_EQ(error_of([&] {
                  comfyui_download_media(settings_, Json::parse(R"({"filename": "missing.png"})"));
              }),
              "ComfyUI request failed (404) for /view?filename=missing.png&subfolder=&type=output: "
              "Not Found");
    EXPECT_EQ(
        error_of([&] {
            comfyui_download_media(settings_, Json::parse(R"({"filename": "../secret.png"})"));
        }),
        "ComfyUI request failed (400) for /view?filename=..%2Fsecret.png&subfolder=&type=output: "
        "Bad Request");
}

BatchGeneratorOptions with_poll_interval(double seconds) {
    BatchGeneratorOptions options;
    options.comfyui.poll_interval_seconds = seconds;
    return options;
}

void replace_all(std::string& text, const std::string& what, const std::string& with) {
    if (what.empty()) {
        return;
    }
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

// Whole batches through the batch runner against the test server.
class ComfyUIBatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        sandbox_ =
            std::filesystem::temp_directory_path() / ("tk-comfyui-batch-" + std::to_string(rd()));
        std::filesystem::create_directories(sandbox_ / "out");
        settings_.provider = "comfyui";
        settings_.generation_mode = "image";
        settings_.output_folder = (sandbox_ / "out").string();
        settings_.local_server_url = server_.base_url();
        settings_.local_workflow_path = testing::comfyui_fixture_path("workflows/wf_image.json");
        settings_.local_prompt_node = "Positive Prompt";
        settings_.local_prompt_input = "value";
        settings_.local_output_format = "png";
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(sandbox_, ec);
    }

    void run(const std::vector<std::string>& prompts, BatchGeneratorOptions options = {}) {
        PromptItems items;
        for (const auto& prompt : prompts) {
            items.push_back(item(prompt));
        }
        BatchGenerator runner(
            settings_,
            [this](Event event) {
                std::lock_guard lock(mutex_);
                if (on_event_) {
                    on_event_(event);
                }
                events_.push_back(std::move(event));
            },
            cancel_, std::move(options));
        runner.run(items);
    }
    template <typename T>
    std::vector<T> events_of() {
        std::lock_guard lock(mutex_);
        std::vector<T> out;
        for (const auto& e : events_) {
            if (const T* event = std::get_if<T>(&e)) {
                out.push_back(*event);
            }
        }
        return out;
    }
    // After a stop: the run ended as stopped with no item completed.
    void expect_stopped_without_results() {
        const auto finished = events_of<RunFinishedEvent>();
        ASSERT_EQ(finished.size(), 1u);
        EXPECT_TRUE(finished[0].cancelled);
        EXPECT_TRUE(events_of<ItemCompletedEvent>().empty());
    }
    // After a stop at `stop`, when `server` held `queued` (the running prompt, then the one
    // queued ahead): the only request since was the withdrawal of the queued one, and the
    // running one goes on.
    static void expect_only_the_queued_prompt_withdrawn(const ComfyUITestServer& server,
                                                        const std::vector<std::string>& queued,
                                                        Clock::time_point stop) {
        ASSERT_EQ(queued.size(), 2u) << "one running, one queued ahead";
        std::vector<ComfyUITestServer::Request> after_stop;
        for (const auto& request : server.requests()) {
            if (request.received >= stop) {
                after_stop.push_back(request);
            }
        }
        ASSERT_EQ(after_stop.size(), 1u) << "only the withdrawal";
        EXPECT_EQ(after_stop[0].method + " " + after_stop[0].target, "POST /queue");
        EXPECT_EQ(Json::parse(after_stop[0].body), (Json{{"delete", {queued[1]}}}));
        EXPECT_EQ(server.queued_prompt_ids(), std::vector<std::string>{queued[0]})
            << "the running prompt goes on";
    }
    // Every file below the sandbox, relative to it.
    std::vector<std::string> files_in_sandbox() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(sandbox_)) {
            if (entry.is_regular_file()) {
                out.push_back(std::filesystem::relative(entry.path(), sandbox_).generic_string());
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    ComfyUITestServer server_;
    RunSettings settings_;
    std::filesystem::path sandbox_;
    CancelFlagPtr cancel_ = std::make_shared<CancelFlag>();
    std::mutex mutex_;
    std::vector<Event> events_;
    std::function<void(const Event&)> on_event_;
};

TEST_F(ComfyUIBatchTest, ServerFileNamesNeverPlaceFilesOutsideThePlannedFolder) {
    // What the server reports as the saved file's name decides only the extension, and only
    // when that is an image or video one; any other fails the item, without a retry.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"fox_00001_.WEBP", "out/one.webp"},
        {"fox.png\\x", "out/two.png"},
        {"evil.desktop", ""},
        {"fox.p%2Fng", ""},
        {"fox.we bp", ""},
        {"fox.\xC3\xA9", ""},
    };
    const std::vector<std::string> prompts = {"one", "two", "three", "four", "five", "six"};
    std::vector<std::string> expected = {"out/generation_log.csv", "out/manifest.json"};
    for (const auto& [filename, path] : cases) {
        if (!path.empty()) {
            expected.push_back(path);
        }
        server_.set_next_outputs(
            Json{{"9", {{"images", Json::array({{{"filename", filename}}})}}}});
    }
    std::sort(expected.begin(), expected.end());
    run(prompts);

    const auto completed = events_of<ItemCompletedEvent>();
    ASSERT_EQ(completed.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ResultEntry& entry = completed[i].entry;
        if (cases[i].second.empty()) {
            EXPECT_EQ(entry.status, EntryStatus::failure) << cases[i].first;
            EXPECT_EQ(entry.attempts, 1) << cases[i].first;
            EXPECT_NE(entry.error.find("is not an image or video format"), std::string::npos)
                << entry.error;
        } else {
            EXPECT_EQ(entry.status, EntryStatus::success) << entry.error;
        }
    }
    EXPECT_NE(completed[2].entry.error.find("\".desktop\""), std::string::npos)
        << completed[2].entry.error;
    EXPECT_EQ(files_in_sandbox(), expected);
}

// The next item's prompt waits in the server's queue while the first runs; a stop removes it
// from there, so the server is left as a run that queues one prompt at a time would leave it.
TEST_F(ComfyUIBatchTest, StopDuringThePollWaitEndsTheRunAndWithdrawsThePromptQueuedAhead) {
    server_.set_job_duration(60s);
    std::atomic<Clock::rep> stopped_at{0};
    std::thread stopper;
    std::vector<std::string> queued_at_stop;
    on_event_ = [&](const Event& event) {
        const auto* status = std::get_if<ItemStatusEvent>(&event);
        if (status != nullptr && status->status == "running" && !stopper.joinable()) {
            stopper = std::thread([&] {
                std::this_thread::sleep_for(300ms);  // well inside the 2-second wait
                queued_at_stop = server_.queued_prompt_ids();
                stopped_at = Clock::now().time_since_epoch().count();
                cancel_->set();
            });
        }
    };
    run({"a red fox", "a blue fox", "a grey fox"});
    const Clock::time_point ended = Clock::now();
    stopper.join();
    const Clock::time_point stop{Clock::duration(stopped_at.load())};

    expect_stopped_without_results();
    EXPECT_LT(ended - stop, 1000ms);
    EXPECT_EQ(server_.count("POST", "/prompt"), 2u) << "the first item's and the next one's";
    expect_only_the_queued_prompt_withdrawn(server_, queued_at_stop, stop);
    ASSERT_FALSE(queued_at_stop.empty());
    EXPECT_EQ(queued_at_stop[0], events_of<ItemStatusEvent>().at(0).remote_job_id);
}

// While an item's prompt runs, the next item's is already in the server's queue, and never
// more than two of ours are.
// A stop ends a download that trickles in from within: no entry, no file, the run cancelled.
TEST_F(ComfyUIBatchTest, StopDuringATricklingDownloadEndsTheRunAtOnce) {
    server_.set_drip("/view", 500ms);
    std::atomic<Clock::rep> stopped_at{0};
    std::thread stopper([&] {
        const auto deadline = Clock::now() + 10s;
        while (server_.count("GET", "/view") == 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(300ms);
        stopped_at = Clock::now().time_since_epoch().count();
        cancel_->set();
    });
    run({"a red fox"}, with_poll_interval(0.05));
    const auto ended = Clock::now();
    stopper.join();

    EXPECT_EQ(server_.count("GET", "/view"), 1u);
    EXPECT_LT(ended - Clock::time_point{Clock::duration(stopped_at.load())}, 10s);
    expect_stopped_without_results();
    EXPECT_EQ(files_in_sandbox(), std::vector<std::string>{"out/manifest.json"});
}

TEST_F(ComfyUIBatchTest, TheNextPromptIsQueuedWhileTheCurrentOneRuns) {
    server_.hold_prompts();
    std::vector<std::vector<std::string>> queued_when_running;
    size_t most_queued = 0;
    on_event_ = [&](const Event& event) {
        most_queued = std::max(most_queued, server_.queued_prompt_ids().size());
        const auto* status = std::get_if<ItemStatusEvent>(&event);
        if (status != nullptr && status->status == "running") {
            queued_when_running.push_back(server_.queued_prompt_ids());
            server_.release_prompts();
        }
    };
    run({"a red fox", "a blue fox", "a grey fox"}, with_poll_interval(0.05));

    const auto completed = events_of<ItemCompletedEvent>();
    ASSERT_EQ(completed.size(), 3u);
    ASSERT_FALSE(queued_when_running.empty());
    EXPECT_EQ(queued_when_running[0], (std::vector<std::string>{completed[0].entry.remote_job_id,
                                                                completed[1].entry.remote_job_id}));
    EXPECT_EQ(most_queued, 2u);
    EXPECT_EQ(server_.count("POST", "/prompt"), 3u);
    EXPECT_EQ(server_.count("POST", "/queue"), 0u);
}

// Names, formats, attempts and records of a run that queues ahead are those of a run that
// queues one prompt at a time, also when the server saves another format than planned and a
// planning failure sits between two jobs.
TEST_F(ComfyUIBatchTest, QueueingAheadKeepsNamesAndRecordsOfTheOneAtATimeRun) {
    const std::vector<std::string> prompts = {"fox", "fox", "   ", "fox", "cat"};
    const std::vector<std::string> saved = {"x_00001_.webp", "x_00002_.png", "x_00003_.webp",
                                            "x_00004_.png"};
    struct Outcome {
        std::vector<std::string> entries;
        std::vector<std::string> files;
        std::string csv_without_times;
    };
    auto run_once = [&](bool queue_ahead) {
        const std::filesystem::path folder = sandbox_ / (queue_ahead ? "ahead" : "one-at-a-time");
        settings_.output_folder = folder.string();
        for (const std::string& filename : saved) {
            server_.set_next_outputs(
                Json{{"9", {{"images", Json::array({{{"filename", filename}}})}}}});
        }
        events_.clear();
        BatchGeneratorOptions options = with_poll_interval(0.01);
        options.comfyui.queue_ahead = queue_ahead;
        run(prompts, std::move(options));
        Outcome outcome;
        for (const auto& completed : events_of<ItemCompletedEvent>()) {
            const ResultEntry& e = completed.entry;
            outcome.entries.push_back(std::to_string(e.index) + " " +
                                      std::string(to_text(e.status)) + " " + e.filename + " " +
                                      std::to_string(e.attempts) + " " + e.error);
        }
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            outcome.files.push_back(
                std::filesystem::relative(entry.path(), folder).generic_string());
        }
        std::sort(outcome.files.begin(), outcome.files.end());
        std::ifstream csv(folder / "generation_log.csv");
        for (std::string line; std::getline(csv, line);) {
            // Run id, prompt ids, time stamps and the folder differ from run to run.
            replace_all(line, events_of<RunFinishedEvent>().at(0).run_id, "RUN");
            for (const auto& completed : events_of<ItemCompletedEvent>()) {
                replace_all(line, completed.entry.remote_job_id, "PROMPT");
                replace_all(line, completed.entry.timestamp, "TIME");
            }
            replace_all(line, folder.string(), "OUT");
            outcome.csv_without_times += line + "\n";
        }
        return outcome;
    };
    const Outcome one_at_a_time = run_once(false);
    const Outcome ahead = run_once(true);
    EXPECT_EQ(ahead.entries, one_at_a_time.entries);
    EXPECT_EQ(ahead.files, one_at_a_time.files);
    EXPECT_EQ(ahead.csv_without_times, one_at_a_time.csv_without_times);
    EXPECT_EQ(ahead.entries,
              (std::vector<std::string>{"1 success fox.webp 1 ", "2 success fox-2.png 1 ",
                                        "3 failure item-003.png 0 Blank prompt rows are skipped. "
                                        "Add prompt text or remove the row.",
                                        "4 success fox-3.webp 1 ", "5 success cat.png 1 "}));
}

// With a poll interval of an hour a job can only finish when the websocket wakes it: a missed
// wake would hang the test until its time limit. The prompt is held on the server until the
// first poll has found nothing, so the wait on the websocket always happens.
TEST_F(ComfyUIBatchTest, WebSocketMessagesWakeTheJobAndTheHistoryDecides) {
    const std::string no_media =
        "ComfyUI finished, but no saved media output was found in history. ";
    struct Case {
        std::string name;
        std::function<void()> arrange;
        bool final_executing;
        std::string error;  // empty: success
    };
    const std::vector<Case> cases = {
        {"executing with node null", [] {}, true, ""},
        {"execution_success alone", [] {}, false, ""},
        {"execution_error", [this] { server_.fail_next_prompt_at_runtime(); }, false,
         no_media +
             "ComfyUI reported an error in node 2 (ImageToMask): index 3 is out of bounds for "
             "dimension 3 with size 3"},
        {"execution_interrupted", [this] { server_.interrupt_next_prompt(); }, false,
         no_media + "ComfyUI reported that the prompt was interrupted at node 2 (ImageToMask)."},
    };
    on_event_ = [this](const Event& event) {
        const auto* status = std::get_if<ItemStatusEvent>(&event);
        if (status != nullptr && status->status == "running") {
            server_.release_prompts();
        }
    };
    for (const auto& c : cases) {
        events_.clear();
        server_.hold_prompts();
        server_.set_websocket_final_executing(c.final_executing);
        c.arrange();
        const size_t polls_before = server_.count("GET", "/history/");
        run({"a red fox"}, with_poll_interval(3600));

        const auto completed = events_of<ItemCompletedEvent>();
        ASSERT_EQ(completed.size(), 1u) << c.name;
        EXPECT_EQ(completed[0].entry.status,
                  c.error.empty() ? EntryStatus::success : EntryStatus::failure)
            << c.name;
        EXPECT_EQ(completed[0].entry.error, c.error) << c.name;
        EXPECT_EQ(completed[0].entry.attempts, 1) << c.name;
        EXPECT_EQ(server_.count("GET", "/history/") - polls_before, 2u)
            << c.name << ": one poll at once, one when the websocket said the prompt finished";
        EXPECT_TRUE(events_of<RunNoticeEvent>().empty()) << c.name;
    }
    EXPECT_EQ(server_.count("GET", "/ws"), cases.size()) << "one connection per run";
}

TEST_F(ComfyUIBatchTest, ProgressMessagesReachItemStatusEvents) {
    on_event_ = [this](const Event& event) {
        const auto* status = std::get_if<ItemStatusEvent>(&event);
        if (status != nullptr && status->status == "running") {
            server_.release_prompts();
        }
    };
    // The server sends progress 1/4 .. 4/4; they map onto 10..95 after the first poll's 10.
    const std::vector<std::pair<bool, std::vector<int>>> cases = {
        {true, {5, 10, 31, 52, 73, 95}},
        {false, {5, 10}},
    };
    for (const auto& [progress, expected] : cases) {
        events_.clear();
        server_.hold_prompts();
        server_.set_websocket_progress(progress);
        run({"a red fox"}, with_poll_interval(3600));
        std::vector<int> seen;
        for (const auto& status : events_of<ItemStatusEvent>()) {
            seen.push_back(status.progress);
            EXPECT_EQ(status.status, seen.size() == 1 ? "submitted" : "running");
            EXPECT_EQ(status.index, 1);
            EXPECT_EQ(status.filename, events_of<ItemCompletedEvent>().at(0).entry.filename);
            EXPECT_EQ(status.generation_mode, GenerationMode::image);
            EXPECT_EQ(status.remote_job_id,
                      events_of<ItemCompletedEvent>().at(0).entry.remote_job_id);
        }
        EXPECT_EQ(seen, expected) << "progress messages " << progress;
    }
}

TEST_F(ComfyUIBatchTest, RefusedWebSocketFallsBackToPollingWithOneLogLine) {
    server_.set_websocket_enabled(false);
    run({"a red fox", "a blue fox", "a grey fox"}, with_poll_interval(0.05));

    for (const auto& completed : events_of<ItemCompletedEvent>()) {
        EXPECT_EQ(completed.entry.status, EntryStatus::success) << completed.entry.error;
    }
    EXPECT_EQ(events_of<ItemCompletedEvent>().size(), 3u);
    const auto notices = events_of<RunNoticeEvent>();
    ASSERT_EQ(notices.size(), 1u);
    const std::string url = "ws://" + server_.base_url().substr(7) + "/ws";
    EXPECT_EQ(notices[0].message,
              "ComfyUI's websocket at " + url +
                  " is not available (The WebSocket handshake was declined by the remote peer); "
                  "checking the history every 0.05 seconds instead.");
    EXPECT_EQ(server_.count("GET", "/ws"), 1u) << "asked once per run";
    // The line comes before the first prompt is queued.
    std::lock_guard lock(mutex_);
    const auto first_notice = std::find_if(events_.begin(), events_.end(), [](const Event& e) {
        return std::holds_alternative<RunNoticeEvent>(e);
    });
    const auto first_status = std::find_if(events_.begin(), events_.end(), [](const Event& e) {
        return std::holds_alternative<ItemStatusEvent>(e);
    });
    EXPECT_LT(first_notice, first_status);
}

TEST_F(ComfyUIBatchTest, WebSocketDroppedMidRunFallsBackToPollingWithOneLogLine) {
    // The server drops the connection instead of the first message after its greeting; the
    // prompts are held until then and until the first job has polled twice, so that job has
    // to go on by polling.
    server_.drop_websocket_after(1);
    server_.hold_prompts();
    std::thread releaser([this] {
        for (int i = 0;
             i < 10000 && (server_.websocket_drops() == 0 || server_.count("GET", "/history/") < 2);
             ++i) {
            std::this_thread::sleep_for(1ms);
        }
        server_.release_prompts();
    });
    run({"a red fox", "a blue fox", "a grey fox"}, with_poll_interval(0.05));
    releaser.join();

    EXPECT_EQ(server_.websocket_drops(), 1);
    const auto completed = events_of<ItemCompletedEvent>();
    ASSERT_EQ(completed.size(), 3u);
    for (const auto& item : completed) {
        EXPECT_EQ(item.entry.status, EntryStatus::success) << item.entry.error;
        EXPECT_EQ(item.entry.attempts, 1);
    }
    const auto notices = events_of<RunNoticeEvent>();
    ASSERT_EQ(notices.size(), 1u);
    const std::string url = "ws://" + server_.base_url().substr(7) + "/ws";
    EXPECT_TRUE(notices[0].message.starts_with("ComfyUI's websocket at " + url + " closed ("))
        << notices[0].message;
    EXPECT_TRUE(notices[0].message.ends_with(
        "); checking the history every 0.05 seconds for the rest of the run."))
        << notices[0].message;
}

// The kinds, order and shapes of the test server's websocket messages for one prompt are
// those of the capture of a real server: the greeting "status", one "status" for the prompt
// queued and one for it taken to run (the capture's first three messages), then the second
// prompt's messages there (it had the queue to itself), whatever the timing.
TEST_F(ComfyUIBatchTest, TestServerWebSocketMessagesHaveTheCapturedShapes) {
    // Every value replaced by its JSON kind; keys and their order kept.
    std::function<Json(const Json&)> shape = [&](const Json& value) -> Json {
        if (value.is_object()) {
            Json out = Json::object();
            for (const auto& [key, member] : value.items()) {
                out[key] = shape(member);
            }
            return out;
        }
        if (value.is_array()) {
            Json out = Json::array();
            for (const Json& element : value) {
                out.push_back(shape(element));
            }
            return out;
        }
        return value.type_name();
    };
    std::vector<Json> captured;
    std::ifstream in(testing::comfyui_fixture_path("responses/04_ws_messages.jsonl"));
    for (std::string line; std::getline(in, line);) {
        captured.push_back(Json::parse(line));
    }
    ASSERT_GT(captured.size(), 3u);
    std::vector<Json> expected = {shape(captured[0]), shape(captured[1]), shape(captured[2])};
    size_t starts = 0;
    for (const Json& message : captured) {
        starts += message["type"] == "execution_start" ? 1 : 0;
        if (starts == 2) {
            expected.push_back(shape(message));
        }
    }

    server_.set_websocket_progress(false);
    server_.hold_prompts();
    on_event_ = [this](const Event& event) {
        const auto* status = std::get_if<ItemStatusEvent>(&event);
        if (status != nullptr && status->status == "running") {
            server_.release_prompts();
        }
    };
    run({"a red fox"}, with_poll_interval(3600));
    std::vector<Json> sent;
    for (const std::string& text : server_.websocket_messages()) {
        sent.push_back(shape(Json::parse(text)));
    }
    EXPECT_EQ(Json(sent), Json(expected));
}

// A batch spread over the fixture's server and two more.
class ComfyUIServersTest : public ComfyUIBatchTest {
  protected:
    BatchGeneratorOptions over(std::vector<std::string> extra_servers, double poll = 0.05) {
        BatchGeneratorOptions options = with_poll_interval(poll);
        options.comfyui_extra_servers = std::move(extra_servers);
        return options;
    }
    std::vector<std::string> notices() {
        std::vector<std::string> out;
        for (const auto& notice : events_of<RunNoticeEvent>()) {
            out.push_back(notice.message);
        }
        return out;
    }
    // "index status filename attempts error" of every entry, by index.
    std::vector<std::string> entries_by_index() {
        std::vector<std::string> out;
        auto completed = events_of<ItemCompletedEvent>();
        std::sort(completed.begin(), completed.end(),
                  [](const auto& a, const auto& b) { return a.index < b.index; });
        for (const auto& c : completed) {
            out.push_back(std::to_string(c.entry.index) + " " +
                          std::string(to_text(c.entry.status)) + " " + c.entry.filename + " " +
                          std::to_string(c.entry.attempts) + " " + c.entry.error);
        }
        return out;
    }
    static std::string refused_url() {
        return "http://127.0.0.1:" + std::to_string(testing::refused_port());
    }

    ComfyUITestServer second_;
    ComfyUITestServer third_;
};

// Names, attempts and records equal those of the same batch on one server; every server runs
// some of it, each prompt is queued once, and manifest.json holds every entry.
TEST_F(ComfyUIServersTest, ItemsSpreadOverThreeServersKeepTheNamesOfARunOverOne) {
    const std::vector<std::string> prompts = {"fox", "fox", "cat", "   ", "fox",
                                              "cat", "owl", "fox", "owl"};
    for (ComfyUITestServer* server : {&server_, &second_, &third_}) {
        server->set_job_duration(100ms);
    }
    settings_.output_folder = (sandbox_ / "one").string();
    run(prompts, with_poll_interval(0.05));
    const std::vector<std::string> one_server = entries_by_index();
    ASSERT_EQ(one_server.size(), prompts.size());

    events_.clear();
    const std::size_t posted_before = server_.count("POST", "/prompt");
    const std::filesystem::path folder = sandbox_ / "three";
    settings_.output_folder = folder.string();
    run(prompts, over({second_.base_url() + "/", "  " + third_.base_url(), server_.base_url()}));

    EXPECT_EQ(entries_by_index(), one_server);
    EXPECT_EQ(notices(), std::vector<std::string>{"ComfyUI servers: " + server_.base_url() + ", " +
                                                  second_.base_url() + ", " + third_.base_url()});
    const std::size_t on_first = server_.count("POST", "/prompt") - posted_before;
    EXPECT_GT(on_first, 0u);
    EXPECT_GT(second_.count("POST", "/prompt"), 0u);
    EXPECT_GT(third_.count("POST", "/prompt"), 0u);
    EXPECT_EQ(on_first + second_.count("POST", "/prompt") + third_.count("POST", "/prompt"), 8u)
        << "each runnable prompt queued once";
    EXPECT_EQ(second_.count("GET", "/ws"), 1u) << "a websocket of its own";

    std::ifstream file(folder / "manifest.json");
    const Json manifest = Json::parse(file);
    ASSERT_EQ(manifest["runs"].size(), 1u);
    EXPECT_EQ(manifest["runs"][0]["status"], "completed");
    EXPECT_EQ(manifest["entries"].size(), prompts.size());
    std::ifstream csv(folder / "generation_log.csv");
    std::size_t rows = 0;
    for (std::string line; std::getline(csv, line);) {
        ++rows;
    }
    EXPECT_EQ(rows, prompts.size() + 1);
}

// A server with no listener is set aside before the run, with one notice; the others share the
// batch and no try fails. When no server answers, the run does not start.
TEST_F(ComfyUIServersTest, ServerThatCannotBeReachedIsSetAside) {
    const std::string refused = refused_url();
    const std::string aside = "ComfyUI server " + refused +
                              " cannot be reached; it is set aside for the rest of this run.";
    run({"a", "b", "c", "d", "e", "f"}, over({refused, second_.base_url()}));

    EXPECT_EQ(entries_by_index(),
              (std::vector<std::string>{"1 success a.png 1 ", "2 success b.png 1 ",
                                        "3 success c.png 1 ", "4 success d.png 1 ",
                                        "5 success e.png 1 ", "6 success f.png 1 "}));
    EXPECT_EQ(notices(), (std::vector<std::string>{"ComfyUI servers: " + server_.base_url() + ", " +
                                                       refused + ", " + second_.base_url(),
                                                   aside}));
    EXPECT_EQ(server_.count("POST", "/prompt") + second_.count("POST", "/prompt"), 6u);

    // Every server refused: nothing starts, and the message names the first address.
    events_.clear();
    std::string other = refused_url();
    while (other == refused) {
        other = refused_url();
    }
    settings_.local_server_url = refused;
    run({"a", "b"}, over({other}));
    EXPECT_TRUE(entries_by_index().empty());
    const auto finished = events_of<RunFinishedEvent>();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_TRUE(finished[0].refused.starts_with("Could not reach ComfyUI at " + refused + "."))
        << finished[0].refused;
    EXPECT_TRUE(events_of<RunStartedEvent>().empty());
}

// A server that fails every prompt with a server error, or whose connection breaks in the
// middle of an item, is set aside; every item runs afresh on the other one, no try counted.
TEST_F(ComfyUIServersTest, ServerThatKeepsFailingIsSetAsideAndItsItemsRunElsewhere) {
    struct Case {
        std::string name;
        std::function<void(ComfyUITestServer&)> break_server;
        std::string notice;  // after "ComfyUI server <url> "
    };
    const std::vector<Case> cases = {
        {"500 to every prompt",
         [](ComfyUITestServer& server) {
             server.override_route("POST", "/prompt", CapturedResponse{500, {}, "boom"});
         },
         "failed with server errors 3 times in a row; it is set aside for the rest of this run."},
        {"connection broken mid-download",
         [](ComfyUITestServer& server) { server.set_drop_mid_body("/view"); },
         "cannot be reached; it is set aside for the rest of this run."},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        ComfyUITestServer broken;
        test.break_server(broken);
        events_.clear();
        settings_.output_folder = (sandbox_ / test.name).string();
        run({"a", "b", "c", "d", "e", "f"}, over({broken.base_url()}));

        EXPECT_EQ(entries_by_index(),
                  (std::vector<std::string>{"1 success a.png 1 ", "2 success b.png 1 ",
                                            "3 success c.png 1 ", "4 success d.png 1 ",
                                            "5 success e.png 1 ", "6 success f.png 1 "}));
        const auto said = notices();
        ASSERT_EQ(said.size(), 2u);
        EXPECT_EQ(said[1], "ComfyUI server " + broken.base_url() + " " + test.notice);
        EXPECT_GT(broken.count("POST", "/prompt"), 0u);
    }
}

// A stop queues nothing more anywhere and removes the prompt queued ahead on every server;
// the running ones go on there.
TEST_F(ComfyUIServersTest, StopWithdrawsThePromptsQueuedAheadOnEveryServer) {
    std::vector<ComfyUITestServer*> servers = {&server_, &second_, &third_};
    for (ComfyUITestServer* server : servers) {
        server->set_job_duration(60s);
    }
    std::atomic<Clock::rep> stopped_at{0};
    std::thread stopper;
    std::set<int> running;
    std::vector<std::vector<std::string>> queued_at_stop;
    on_event_ = [&](const Event& event) {
        const auto* status = std::get_if<ItemStatusEvent>(&event);
        if (status != nullptr && status->status == "running") {
            running.insert(status->index);
            if (running.size() == servers.size() && !stopper.joinable()) {
                stopper = std::thread([&] {
                    std::this_thread::sleep_for(300ms);
                    for (ComfyUITestServer* server : servers) {
                        queued_at_stop.push_back(server->queued_prompt_ids());
                    }
                    stopped_at = Clock::now().time_since_epoch().count();
                    cancel_->set();
                });
            }
        }
    };
    run({"a", "b", "c", "d", "e", "f", "g", "h", "i"},
        over({second_.base_url(), third_.base_url()}, 2.0));
    stopper.join();
    const Clock::time_point stop{Clock::duration(stopped_at.load())};

    expect_stopped_without_results();
    ASSERT_EQ(queued_at_stop.size(), servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(servers[i]->count("POST", "/prompt"), 2u);
        expect_only_the_queued_prompt_withdrawn(*servers[i], queued_at_stop[i], stop);
    }
}

}  // namespace
}  // namespace tk
