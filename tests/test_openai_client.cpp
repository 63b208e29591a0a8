#include "batch_image_generator/generator/providers/openai/openai_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "batch_image_generator/generator/planning/planning.h"
#include "batch_image_generator/generator/providers/openai/openai_errors.h"
#include "batch_image_generator/generator/providers/provider.h"
#include "batch_image_generator/generator/run/error_rules.h"
#include "batch_image_generator/support/base64.h"
#include "tests/support/openai_test_server.h"

namespace tk {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::OpenAIReply;
using testing::OpenAITestServer;
using testing::VideoJobStep;

// Sets (or unsets, with nullopt) an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

GenerationPlan image_plan(std::string model = "gpt-image-1", std::string format = "png") {
    GenerationPlan plan;
    plan.provider = Provider::openai;
    plan.generation_mode = GenerationMode::image;
    plan.prompt = "a cat";
    plan.final_prompt = "Studio photo, a cat 8k";
    plan.filename = "a_cat.png";
    plan.output_path = "/tmp/a_cat.png";
    plan.background = "opaque";
    plan.size = "1024x1024";
    plan.quality = "medium";
    plan.model = std::move(model);
    plan.output_format = std::move(format);
    return plan;
}

GenerationPlan video_plan() {
    GenerationPlan plan;
    plan.provider = Provider::openai;
    plan.generation_mode = GenerationMode::video;
    plan.prompt = "a wave";
    plan.final_prompt = "Cinematic: a wave";
    plan.filename = "a_wave.mp4";
    plan.output_path = "/tmp/a_wave.mp4";
    plan.size = "1280x720";
    plan.seconds = "8";
    plan.model = "sora-2";
    plan.output_format = "mp4";
    return plan;
}

class OpenAIClientTest : public ::testing::Test {
  protected:
    OpenAIClient client(std::chrono::milliseconds timeout = 5s) {
        OpenAIClientOptions options;
        options.api_key = server_.api_key();
        options.base_url = server_.base_url();
        options.timeout = timeout;
        return OpenAIClient(options);
    }

    // Runs `call`, expecting an error of kind E; returns it for further checks.
    template <typename E>
    E expect_error(const std::function<void()>& call) {
        try {
            call();
        } catch (const E& e) {
            return e;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "unexpected error kind: " << e.what();
            throw;
        }
        ADD_FAILURE() << "no error";
        throw std::logic_error("no error");
    }

    OpenAITestServer server_;
};

TEST(OpenAIClientOptionsTest, ReadsTheSdkEnvironmentVariables) {
    {
        ScopedEnv key("OPENAI_API_KEY", testing::fake_openai_key());
        ScopedEnv base("OPENAI_BASE_URL", std::nullopt);
        ScopedEnv org("OPENAI_ORG_ID", std::nullopt);
        ScopedEnv project("OPENAI_PROJECT_ID", std::nullopt);
        const OpenAIClientOptions options = openai_options_from_environment();
        EXPECT_EQ(options.api_key, testing::fake_openai_key());
        EXPECT_EQ(options.base_url, "https://api.openai.com/v1");
        EXPECT_EQ(options.organization, "");
        EXPECT_EQ(options.project, "");
        EXPECT_EQ(options.timeout, 180s);
    }
    {
        ScopedEnv key("OPENAI_API_KEY", std::nullopt);
        ScopedEnv base("OPENAI_BASE_URL", "  ");
        const OpenAIClientOptions options = openai_options_from_environment();
        EXPECT_EQ(options.api_key, "");
        EXPECT_EQ(options.base_url, "https://api.openai.com/v1");
    }
    {
        ScopedEnv base("OPENAI_BASE_URL", "http://127.0.0.1:9/v1/");
        ScopedEnv org("OPENAI_ORG_ID", "org-test");
        ScopedEnv project("OPENAI_PROJECT_ID", "proj_test");
        const OpenAIClientOptions options = openai_options_from_environment();
        EXPECT_EQ(options.base_url, "http://127.0.0.1:9/v1/");
        EXPECT_EQ(options.organization, "org-test");
        EXPECT_EQ(options.project, "proj_test");
    }
}

TEST(OpenAIClientConstruction, RefusesAMissingKeyAndAnAddressThatIsNotHttp) {
    OpenAIClientOptions no_key;
    try {
        OpenAIClient client(no_key);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("OPENAI_API_KEY"));
    }

    OpenAIClientOptions bad_base;
    bad_base.api_key = testing::fake_openai_key();
    bad_base.base_url = "ftp://example.invalid/v1";
    EXPECT_THROW(OpenAIClient{bad_base}, Error);

    OpenAIClientOptions bad_header;
    bad_header.api_key = testing::fake_openai_key();
    bad_header.organization = "org\r\nX-Injected: 1";
    EXPECT_THROW(OpenAIClient{bad_header}, Error);

    OpenAIClientOptions trailing;
    trailing.api_key = testing::fake_openai_key();
    trailing.base_url = "https://api.openai.com/v1//";
    EXPECT_EQ(OpenAIClient(trailing).options().base_url, "https://api.openai.com/v1");
}

TEST_F(OpenAIClientTest, SendsTheKeyAndTheOptionalOrganizationAndProjectHeaders) {
    auto plain = client();
    generate_openai_image(plain, image_plan(), 90);

    OpenAIClientOptions options = plain.options();
    options.organization = "org-test";
    options.project = "proj_test";
    OpenAIClient scoped(options);
    generate_openai_image(scoped, image_plan(), 90);

    const auto requests = server_.requests_to("POST", "/v1/images/generations");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer " + server_.api_key());
    EXPECT_FALSE(requests[0].headers.contains("openai-organization"));
    EXPECT_FALSE(requests[0].headers.contains("openai-project"));
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(requests[1].headers.at("openai-organization"), "org-test");
    EXPECT_EQ(requests[1].headers.at("openai-project"), "proj_test");
}

TEST_F(OpenAIClientTest, ImageRequestCarriesExactlyThePlanFields) {
    struct Case {
        GenerationPlan plan;
        int compression;
        Json expected;
    };
    GenerationPlan dalle2 = image_plan("dall-e-2", "png");
    dalle2.quality = "standard";
    const std::vector<Case> cases = {
        {image_plan("gpt-image-1", "png"),
         90,
         {{"model", "gpt-image-1"},
          {"prompt", "Studio photo, a cat 8k"},
          {"size", "1024x1024"},
          {"quality", "medium"},
          {"background", "opaque"},
          {"output_format", "png"}}},
        {image_plan("gpt-image-1", "jpeg"),
         90,
         {{"model", "gpt-image-1"},
          {"prompt", "Studio photo, a cat 8k"},
          {"size", "1024x1024"},
          {"quality", "medium"},
          {"background", "opaque"},
          {"output_format", "jpeg"},
          {"output_compression", 90}}},
        {image_plan("gpt-image-1.5", "webp"),
         55,
         {{"model", "gpt-image-1.5"},
          {"prompt", "Studio photo, a cat 8k"},
          {"size", "1024x1024"},
          {"quality", "medium"},
          {"background", "opaque"},
          {"output_format", "webp"},
          {"output_compression", 55}}},
        {dalle2,
         90,
         {{"model", "dall-e-2"},
          {"prompt", "Studio photo, a cat 8k"},
          {"size", "1024x1024"},
          {"quality", "standard"},
          {"background", "opaque"},
          {"output_format", "png"}}},
    };
    auto c = client();
    for (const auto& test : cases) {
        generate_openai_image(c, test.plan, test.compression);
    }
    const auto requests = server_.requests_to("POST", "/v1/images/generations");
    ASSERT_EQ(requests.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(requests[i].json.has_value());
        EXPECT_EQ(requests[i].json->dump(), cases[i].expected.dump()) << i;
    }
}

TEST_F(OpenAIClientTest, ReadsTheFirstImageAndItsRevisedPrompt) {
    const std::string other = "not the first image";
    Json two_images = {{"data",
                        {{{"b64_json", "iVBORw0KGgo="}, {"revised_prompt", "A tabby cat."}},
                         {{"b64_json", "b3RoZXI="}}}}};
    server_.push_image_reply(OpenAIReply::image(testing::small_png_bytes(), "A cat, revised."));
    server_.push_image_reply(OpenAIReply::image(testing::small_png_bytes()));
    server_.push_image_reply(OpenAIReply::json(
        {{"data", {{{"b64_json", "iVBORw0KGgo="}, {"revised_prompt", nullptr}}}}}));
    server_.push_image_reply(OpenAIReply::json(two_images));

    auto c = client();
    const OpenAIImageResult revised = generate_openai_image(c, image_plan(), 90);
    EXPECT_EQ(revised.bytes, testing::small_png_bytes());
    EXPECT_EQ(revised.revised_prompt, "A cat, revised.");
    const OpenAIImageResult plain = generate_openai_image(c, image_plan(), 90);
    EXPECT_EQ(plain.bytes, testing::small_png_bytes());
    EXPECT_EQ(plain.revised_prompt, "");
    EXPECT_EQ(generate_openai_image(c, image_plan(), 90).revised_prompt, "");
    const OpenAIImageResult first = generate_openai_image(c, image_plan(), 90);
    EXPECT_EQ(first.bytes, "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(first.revised_prompt, "A tabby cat.");
}

TEST_F(OpenAIClientTest, AnswersWithoutUsableImageDataFailWithTheirMessages) {
    struct Case {
        Json body;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{"created", 1}, {"data", Json::array()}}, "The API response did not include image data."},
        {{{"created", 1}}, "The API response did not include image data."},
        {Json::array(), "The API response did not include image data."},
        {{{"data", {{{"url", "https://example.invalid/a.png"}}, {{"b64_json", "b3RoZXI="}}}}},
         "The API response did not include base64 image content."},
        {{{"data", {{{"b64_json", ""}}}}},
         "The API response did not include base64 image content."},
    };
    auto c = client();
    for (const auto& test : cases) {
        server_.push_image_reply(OpenAIReply::json(test.body));
        const auto e =
            expect_error<ProviderError>([&] { generate_openai_image(c, image_plan(), 90); });
        EXPECT_STREQ(e.what(), test.message.c_str()) << test.body.dump();
        EXPECT_FALSE(is_transient_error(e));
    }

    server_.push_image_reply(OpenAIReply::json({{"data", {{{"b64_json", "not base64!"}}}}}));
    const auto bad =
        expect_error<InvalidContentError>([&] { generate_openai_image(c, image_plan(), 90); });
    EXPECT_THAT(bad.what(), HasSubstr("base64"));
    EXPECT_FALSE(is_transient_error(bad));
}

TEST_F(OpenAIClientTest, ServiceErrorsHaveKindsStatusCodesAndTheServiceText) {
    struct Case {
        OpenAIReply reply;
        int status;
        bool transient;
        std::vector<std::string> texts;
        std::string formatted_prefix;
    };
    const std::vector<Case> cases = {
        {OpenAIReply::insufficient_quota(),
         429,
         true,
         {"insufficient_quota", "You exceeded your current quota"},
         "OpenAI API quota exceeded."},
        {OpenAIReply::billing_hard_limit(),
         400,
         false,
         {"billing_hard_limit_reached", "Billing hard limit has been reached"},
         "OpenAI billing hard limit reached."},
        {OpenAIReply::rate_limited(),
         429,
         true,
         {"rate_limit_exceeded", "Rate limit reached"},
         "OpenAI API error: HTTP 429"},
        {OpenAIReply::server_error(),
         500,
         true,
         {"server_error", "The server had an error"},
         "OpenAI API error: HTTP 500"},
        {OpenAIReply::error(503, "Slow down", "server_error", ""),
         503,
         true,
         {"Slow down"},
         "OpenAI API error: HTTP 503"},
        {OpenAIReply::invalid_request("Invalid size '9x9'."),
         400,
         false,
         {"invalid_request_error", "Invalid size '9x9'."},
         "OpenAI API error: HTTP 400"},
        {OpenAIReply::error(409, "Conflict, try again", "invalid_request_error", ""),
         409,
         true,
         {"Conflict, try again"},
         "OpenAI API error: HTTP 409"},
        {OpenAIReply::model_not_found("gpt-image-9"),
         404,
         false,
         {"model_not_found", "The model `gpt-image-9` does not exist"},
         "OpenAI API error: HTTP 404"},
    };
    auto c = client();
    for (const auto& test : cases) {
        server_.push_image_reply(test.reply);
        const auto e =
            expect_error<OpenAIStatusError>([&] { generate_openai_image(c, image_plan(), 90); });
        EXPECT_EQ(e.status_code, test.status) << e.what();
        EXPECT_EQ(std::get<int>(e.status_code_value()), test.status);
        EXPECT_EQ(is_transient_error(e), test.transient) << e.what();
        for (const auto& text : test.texts) {
            EXPECT_THAT(e.what(), HasSubstr(text));
        }
        EXPECT_THAT(format_error(e), ::testing::StartsWith(test.formatted_prefix));
    }
}

TEST_F(OpenAIClientTest, ErrorKindsFollowTheFailure) {
    auto c = client();
    auto fast = client(150ms);
    const auto kind_of = [&](OpenAIReply reply, OpenAIClient& with) -> std::string {
        server_.push_image_reply(std::move(reply));
        try {
            generate_openai_image(with, image_plan(), 90);
        } catch (const Error& e) {
            return e.kind_name();
        }
        return "none";
    };
    EXPECT_EQ(kind_of(OpenAIReply::rate_limited(), c), "OpenAIRateLimitError");
    EXPECT_EQ(kind_of(OpenAIReply::insufficient_quota(), c), "OpenAIRateLimitError");
    EXPECT_EQ(kind_of(OpenAIReply::server_error(), c), "OpenAIInternalServerError");
    EXPECT_EQ(kind_of(OpenAIReply::invalid_request("bad"), c), "OpenAIStatusError");
    EXPECT_EQ(kind_of(OpenAIReply::dropped(), c), "OpenAIConnectionError");
    EXPECT_EQ(kind_of(OpenAIReply::slow(600ms), fast), "OpenAITimeoutError");
}

TEST_F(OpenAIClientTest, ABodyThatIsNotTheServiceShapeIsQuotedInTheError) {
    OpenAIReply gateway;
    gateway.status = 502;
    gateway.content_type = "text/html";
    gateway.body = "<html><body>Bad gateway from the proxy</body></html>";
    server_.push_image_reply(gateway);
    OpenAIReply empty;
    empty.status = 404;
    empty.body = "";
    server_.push_image_reply(empty);
    OpenAIReply not_json;
    not_json.body = "OK but not JSON";
    not_json.content_type = "text/plain";
    server_.push_image_reply(not_json);

    auto c = client();
    const auto bad_gateway = expect_error<OpenAIInternalServerError>(
        [&] { generate_openai_image(c, image_plan(), 90); });
    EXPECT_THAT(bad_gateway.what(), HasSubstr("HTTP 502"));
    EXPECT_THAT(bad_gateway.what(), HasSubstr("Bad gateway from the proxy"));
    const auto not_found =
        expect_error<OpenAIStatusError>([&] { generate_openai_image(c, image_plan(), 90); });
    EXPECT_EQ(std::string(not_found.what()),
              "OpenAI API error: HTTP 404 Not Found for the image generation request.");
    const auto odd =
        expect_error<ProviderError>([&] { generate_openai_image(c, image_plan(), 90); });
    EXPECT_THAT(odd.what(), HasSubstr("OK but not JSON"));
}

TEST_F(OpenAIClientTest, TransportFailuresAreConnectionAndTimeoutErrors) {
    auto slow = client(150ms);
    server_.push_image_reply(OpenAIReply::slow(600ms));
    const auto timeout =
        expect_error<OpenAITimeoutError>([&] { generate_openai_image(slow, image_plan(), 90); });
    EXPECT_THAT(timeout.what(), HasSubstr("timed out"));
    EXPECT_TRUE(is_transient_error(timeout));

    auto c = client();
    server_.push_image_reply(OpenAIReply::dropped());
    const auto dropped =
        expect_error<OpenAIConnectionError>([&] { generate_openai_image(c, image_plan(), 90); });
    EXPECT_TRUE(is_transient_error(dropped));

    OpenAIClientOptions options = c.options();
    options.base_url = "http://127.0.0.1:" + std::to_string(testing::refused_port()) + "/v1";
    OpenAIClient refused(options);
    const auto unreachable = expect_error<OpenAIConnectionError>(
        [&] { generate_openai_image(refused, image_plan(), 90); });
    EXPECT_THAT(unreachable.what(),
                HasSubstr("could not reach the OpenAI API at " + options.base_url));
    EXPECT_TRUE(is_transient_error(unreachable));
}

TEST_F(OpenAIClientTest, TheKeyNeverAppearsInAnErrorText) {
    const std::string key = server_.api_key();
    // A proxy that echoes the whole Authorization header back.
    server_.push_image_reply(
        OpenAIReply::error(400, "Header was: Bearer " + key, "invalid_request_error", ""));
    auto c = client();
    const auto echoed =
        expect_error<OpenAIStatusError>([&] { generate_openai_image(c, image_plan(), 90); });
    EXPECT_THAT(echoed.what(), Not(HasSubstr(key)));
    EXPECT_THAT(echoed.what(), HasSubstr("[redacted]"));

    OpenAIClientOptions wrong = c.options();
    wrong.api_key = "sk-test-another-wrong-key";
    OpenAIClient unauthorized(wrong);
    const auto rejected = expect_error<OpenAIStatusError>(
        [&] { generate_openai_image(unauthorized, image_plan(), 90); });
    EXPECT_EQ(rejected.status_code, 401);
    EXPECT_THAT(rejected.what(), HasSubstr("invalid_api_key"));
    EXPECT_THAT(rejected.what(), Not(HasSubstr(wrong.api_key)));
    EXPECT_FALSE(is_transient_error(rejected));
}

// Collects what a video job reports and controls its stops.
struct RecordingContext {
    struct Status {
        std::string mode, status;
        int progress;
        std::string id;
        bool operator==(const Status&) const = default;
    };
    std::vector<Status> statuses;
    std::vector<double> waits;
    bool cancelled = false;
    int cancel_after_waits = -1;  // sets the stop during this wait (0-based); -1 never
    JobContext context;

    RecordingContext() {
        context.index = 3;
        context.filename = "a_wave.mp4";
        context.emit_status = [this](GenerationMode mode, const std::string& status, int progress,
                                     const std::string& id) {
            statuses.push_back({std::string(to_text(mode)), status, progress, id});
        };
        context.check_cancel = [this] {
            if (cancelled) {
                throw CancellationRequested("Generation cancelled.");
            }
        };
        context.sleep_with_cancel = [this](double seconds) {
            if (static_cast<int>(waits.size()) == cancel_after_waits) {
                cancelled = true;
            }
            waits.push_back(seconds);
            context.check_cancel();
        };
    }
};

// A video job whose clip is collected piece by piece, as a file writer would take it.
struct VideoRun {
    std::string bytes;
    std::string video_id;
    int pieces = 0;
};

VideoRun run_video(OpenAIClient& client, RecordingContext& rec) {
    VideoRun run;
    run.video_id = generate_openai_video(
        client, video_plan(), rec.context,
        [&run](std::string_view piece) {
            run.bytes.append(piece);
            ++run.pieces;
        },
        10.0);
    return run;
}

TEST_F(OpenAIClientTest, AnswersLongerThanTheirLimitAreRefusedUnread) {
    OpenAIClientOptions options = client().options();
    options.max_answer_bytes = 64 << 10;
    options.max_video_bytes = 1 << 10;
    OpenAIClient c(options);
    const std::string too_large =
        "The OpenAI API's answer to the image generation request is larger than 64 KB; it was "
        "not read.";
    struct Case {
        std::string name;
        OpenAIReply reply;
        std::string refusal;  // empty: the image arrives
    };
    const std::string small_image(40 << 10, 'p');  // about 54 KB as Base64 JSON
    const std::vector<Case> cases = {
        {"Base64 image of 80 KB", OpenAIReply::image(std::string(60 << 10, 'p')), too_large},
        {"gzip bomb of 8 MB", OpenAIReply::gzip_bomb(8 << 20), too_large},
        {"gzip answer under the limit", OpenAIReply::gzipped(OpenAIReply::image(small_image)), ""},
        {"plain answer under the limit", OpenAIReply::image(small_image), ""},
        {"error answer of 80 KB", OpenAIReply::invalid_request(std::string(80 << 10, 'e')),
         too_large},
    };
    for (const auto& test : cases) {
        server_.push_image_reply(test.reply);
        if (test.refusal.empty()) {
            EXPECT_TRUE(generate_openai_image(c, image_plan(), 90).bytes == small_image)
                << test.name;
            continue;
        }
        const auto e =
            expect_error<ProviderError>([&] { generate_openai_image(c, image_plan(), 90); });
        EXPECT_EQ(e.what(), test.refusal) << test.name;
        EXPECT_FALSE(is_transient_error(e)) << test.name;
    }

    // A clip has a limit of its own.
    OpenAIReply clip;
    clip.body = testing::small_mp4_bytes() + std::string(1 << 10, '\0');
    clip.content_type = "video/mp4";
    server_.push_video_content_reply(clip);
    RecordingContext rec;
    const auto e = expect_error<ProviderError>([&] { run_video(c, rec); });
    EXPECT_STREQ(e.what(),
                 "The OpenAI API's answer to the video download is larger than 1 KB; it was not "
                 "read.");
    EXPECT_FALSE(is_transient_error(e));
    // Without an announced length the clip streams in until the byte past the limit.
    clip.chunked = true;
    server_.push_video_content_reply(clip);
    std::string received;
    const auto streamed = expect_error<ProviderError>([&] {
        generate_openai_video(
            c, video_plan(), rec.context, [&](std::string_view piece) { received.append(piece); },
            10.0);
    });
    EXPECT_STREQ(streamed.what(), e.what());
    EXPECT_LE(received.size(), 1u << 10);
    clip.body.resize(1 << 10);
    server_.push_video_content_reply(clip);
    EXPECT_EQ(run_video(c, rec).bytes.size(), 1u << 10);
}

TEST_F(OpenAIClientTest, TheTimeLimitBoundsAWholeJsonRequestButOnlyTheWaitsOfAClipDownload) {
    auto c = client(300ms);
    // About 200 bytes one every 20 ms: never idle for long, but seconds in all.
    OpenAIReply trickle = OpenAIReply::image(testing::small_png_bytes());
    trickle.drip = 20ms;
    server_.push_image_reply(trickle);
    const auto e =
        expect_error<OpenAITimeoutError>([&] { generate_openai_image(c, image_plan(), 90); });
    EXPECT_STREQ(e.what(),
                 "Request timed out: the OpenAI API did not answer the image generation request "
                 "within 0.3 seconds.");
    EXPECT_TRUE(is_transient_error(e));

    // A clip trickling in for longer than the time limit still arrives.
    OpenAIReply clip;
    clip.body = testing::small_mp4_bytes();
    clip.content_type = "video/mp4";
    clip.drip = 20ms;
    ASSERT_GT(static_cast<int>(clip.body.size()) * 20ms, 300ms);
    server_.push_video_content_reply(clip);
    RecordingContext rec;
    EXPECT_EQ(run_video(c, rec).bytes, testing::small_mp4_bytes());
}

TEST_F(OpenAIClientTest, AClipArrivesInPiecesByteForByte) {
    std::string large = testing::small_mp4_bytes();
    for (int i = 0; large.size() < (1 << 20); ++i) {
        large.push_back(static_cast<char>(i * 131 + (i >> 9)));
    }
    OpenAIReply clip;
    clip.body = large;
    clip.content_type = "video/mp4";
    for (const bool chunked : {false, true}) {
        clip.chunked = chunked;
        server_.push_video_content_reply(clip);
        auto c = client();
        RecordingContext rec;
        const VideoRun run = run_video(c, rec);
        EXPECT_TRUE(run.bytes == large) << chunked;
        EXPECT_GT(run.pieces, 1) << chunked;
    }
}

TEST_F(OpenAIClientTest, VideoJobIsCreatedAsTextFormFieldsPolledAndDownloaded) {
    auto c = client();
    RecordingContext rec;
    const VideoRun result = run_video(c, rec);
    EXPECT_EQ(result.bytes, testing::small_mp4_bytes());
    EXPECT_THAT(result.video_id, ::testing::StartsWith("video_"));

    const auto creates = server_.requests_to("POST", "/v1/videos");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_THAT(creates[0].headers.at("content-type"), HasSubstr("multipart/form-data"));
    EXPECT_FALSE(creates[0].form_had_file);
    using Field = std::pair<std::string, std::string>;
    EXPECT_THAT(creates[0].form, ::testing::UnorderedElementsAre(
                                     Field{"model", "sora-2"}, Field{"prompt", "Cinematic: a wave"},
                                     Field{"size", "1280x720"}, Field{"seconds", "8"}));
    EXPECT_EQ(creates[0].headers.at("authorization"), "Bearer " + server_.api_key());

    const std::string& id = result.video_id;
    EXPECT_EQ(rec.statuses, (std::vector<RecordingContext::Status>{
                                {"video", "queued", 0, id},
                                {"video", "in_progress", 40, id},
                                {"video", "completed", 100, id},
                            }));
    EXPECT_EQ(rec.waits, (std::vector<double>{10.0, 10.0}));
    EXPECT_EQ(server_.requests_to("GET", "/v1/videos/" + id).size(), 3u);  // 2 looks + content
    const auto content = server_.requests_to("GET", "/v1/videos/" + id + "/content");
    ASSERT_EQ(content.size(), 1u);
    EXPECT_EQ(content[0].headers.at("authorization"), "Bearer " + server_.api_key());
}

TEST_F(OpenAIClientTest, VideoStatusEventsFollowChangesOfStatusOrProgress) {
    struct Case {
        std::string name;
        std::vector<VideoJobStep> steps;
        std::vector<std::pair<std::string, int>> reported;
        size_t waits;
    };
    const std::vector<Case> cases = {
        {"already completed: one event, no wait",
         {{"completed", 100, nullptr}},
         {{"completed", 100}},
         0},
        {"repeated pairs are reported once",
         {{"in_progress", 0, nullptr},
          {"in_progress", 0, nullptr},
          {"in_progress", 10, nullptr},
          {"in_progress", 10, nullptr},
          {"in_progress", 55, nullptr},
          {"completed", 100, nullptr}},
         {{"in_progress", 0}, {"in_progress", 10}, {"in_progress", 55}, {"completed", 100}},
         5},
        {"a status change with the same progress is reported",
         {{"queued", 0, nullptr}, {"in_progress", 0, nullptr}, {"completed", 0, nullptr}},
         {{"queued", 0}, {"in_progress", 0}, {"completed", 0}},
         2},
        {"an empty status is shown as queued, then an explicit queued again",
         {{nullptr, 0, nullptr},
          {"", 0, nullptr},
          {"queued", 0, nullptr},
          {" Completed ", "45%", nullptr}},
         {{"queued", 0}, {"queued", 0}, {"completed", 45}},
         3},
        {"progress values are normalized",
         {{"in_progress", 99.9, nullptr},
          {"in_progress", 130, nullptr},
          {"completed", nullptr, nullptr}},
         {{"in_progress", 99}, {"in_progress", 100}, {"completed", 0}},
         2},
    };
    auto c = client();
    for (const auto& test : cases) {
        server_.push_video_job(test.steps);
        RecordingContext rec;
        const VideoRun result = run_video(c, rec);
        EXPECT_EQ(result.bytes, testing::small_mp4_bytes()) << test.name;
        std::vector<std::pair<std::string, int>> reported;
        for (const auto& s : rec.statuses) {
            reported.emplace_back(s.status, s.progress);
            EXPECT_EQ(s.id, result.video_id);
        }
        EXPECT_EQ(reported, test.reported) << test.name;
        EXPECT_EQ(rec.waits.size(), test.waits) << test.name;
    }
}

TEST_F(OpenAIClientTest, FailedVideoJobsFailWithTheJobsErrorText) {
    struct Case {
        VideoJobStep failed;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"failed", 20, {{"code", "moderation_blocked"}, {"message", "Your request was blocked."}}},
         "Your request was blocked."},
        {{"failed", 20, "Plain text failure"}, "Plain text failure"},
        {{"failed", 0, nullptr}, "Video generation failed with status 'failed'."},
        {{" FAILED ", 0, Json::object()}, "Video generation failed with status ' FAILED '."},
        {{"failed", 0, {{"code", "internal"}}}, R"({"code":"internal"})"},
    };
    auto c = client();
    for (const auto& test : cases) {
        server_.push_video_job({{"queued", 0, nullptr}, test.failed});
        RecordingContext rec;
        const auto e = expect_error<ProviderError>([&] { run_video(c, rec); });
        EXPECT_EQ(std::string(e.what()), test.message);
        EXPECT_FALSE(is_transient_error(e));
        ASSERT_FALSE(rec.statuses.empty());
        EXPECT_EQ(rec.statuses.back().status, "failed");
    }
    for (const auto& request : server_.requests_to("GET", "/v1/videos/")) {
        EXPECT_FALSE(request.path.ends_with("/content")) << request.path;
    }
}

TEST_F(OpenAIClientTest, VideoServiceFailuresReachTheCaller) {
    auto c = client();
    // The hosted Videos API is gone: an endpoint that no longer knows the model.
    server_.push_video_create_reply(OpenAIReply::model_not_found("sora-2"));
    RecordingContext rec;
    const auto gone = expect_error<OpenAIStatusError>([&] { run_video(c, rec); });
    EXPECT_EQ(gone.status_code, 404);
    EXPECT_THAT(gone.what(), HasSubstr("The model `sora-2` does not exist"));
    EXPECT_FALSE(is_transient_error(gone));
    EXPECT_TRUE(rec.statuses.empty());

    server_.push_video_create_reply(OpenAIReply::json({{"object", "video"}, {"status", "queued"}}));
    const auto no_id = expect_error<ProviderError>([&] { run_video(c, rec); });
    EXPECT_STREQ(no_id.what(), "The API response did not include a video job id.");

    server_.push_video_retrieve_reply(OpenAIReply::server_error());
    const auto poll_failure = expect_error<OpenAIInternalServerError>([&] { run_video(c, rec); });
    EXPECT_TRUE(is_transient_error(poll_failure));

    // An error answer to the download is read whole for its text; nothing goes to the clip.
    server_.push_video_content_reply(OpenAIReply::rate_limited());
    std::string received;
    const auto limited = expect_error<OpenAIRateLimitError>([&] {
        generate_openai_video(
            c, video_plan(), rec.context, [&](std::string_view piece) { received.append(piece); },
            10.0);
    });
    EXPECT_THAT(limited.what(),
                HasSubstr("for the video download: [rate_limit_exceeded] Rate limit reached"));
    EXPECT_EQ(received, "");
}

TEST_F(OpenAIClientTest, AStopDuringAPollWaitEndsTheJobWithoutADownload) {
    server_.push_video_job({{"in_progress", 5, nullptr}});  // never finishes
    auto c = client();
    RecordingContext rec;
    rec.cancel_after_waits = 3;
    expect_error<CancellationRequested>([&] { run_video(c, rec); });
    EXPECT_EQ(rec.waits.size(), 4u);
    EXPECT_EQ(server_.requests_to("GET", "/v1/videos/").size(), 3u);  // only the three looks
    EXPECT_EQ(rec.statuses.size(), 1u);
}

TEST_F(OpenAIClientTest, ARateLimitCarriesThePauseTheServiceAskedFor) {
    auto c = client();
    server_.push_image_reply(OpenAIReply::rate_limited(1500ms));
    server_.push_image_reply(OpenAIReply::rate_limited());  // x-ratelimit-reset-requests: 12s
    const Json fields = {{"model", "gpt-image-1"}, {"prompt", "a cat"}};
    EXPECT_EQ(expect_error<OpenAIRateLimitError>([&] { c.generate_image(fields); }).retry_after,
              1500ms);
    EXPECT_EQ(expect_error<OpenAIRateLimitError>([&] { c.generate_image(fields); }).retry_after,
              12000ms);
}

TEST(OpenAIRetryAfter, TakesTheFirstUsableHeaderInTheServicesOrder) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::chrono::milliseconds> pause;
    };
    const std::vector<Case> cases = {
        {{{"retry-after-ms", "1500"}, {"Retry-After", "2"}}, 1500ms},
        {{{"Retry-After-Ms", "0.4"}}, 1ms},  // rounded up to whole milliseconds
        {{{"retry-after", "2"}, {"x-ratelimit-reset-requests", "6m0s"}}, 2000ms},
        {{{"retry-after", "0.5"}}, 500ms},
        {{{"x-ratelimit-reset-requests", "6m0s"}}, 360000ms},
        {{{"x-ratelimit-reset-requests", "1s"}}, 1000ms},
        {{{"x-ratelimit-reset-requests", "20ms"}}, 20ms},
        {{{"x-ratelimit-reset-requests", "1h2m3.5s"}}, 3723500ms},
        // Values that cannot be read give way to the next header.
        {{{"retry-after-ms", "soon"}, {"retry-after", "3"}}, 3000ms},
        {{{"retry-after", "in a while"}, {"x-ratelimit-reset-requests", "2s"}}, 2000ms},
        // An HTTP date counts from now (07:27:55 in this test), a passed one asks for no pause.
        {{{"retry-after", "Wed, 21 Oct 2026 07:28:00 GMT"}, {"x-ratelimit-reset-requests", "2s"}},
         5000ms},
        {{{"retry-after", "Wed, 21 Oct 2026 07:27:00 GMT"}}, 0ms},
        {{{"retry-after-ms", "250"}, {"retry-after", "Wed, 21 Oct 2026 07:28:00 GMT"}}, 250ms},
        {{{"retry-after-ms", "-5"}, {"x-ratelimit-reset-requests", "7 parsecs"}}, std::nullopt},
        // A long pause is returned as named: the runner decides not to wait it out.
        {{{"retry-after", "86400"}}, 86400000ms},
        {{{"retry-after", "1e300"}}, std::nullopt},
        {{{"retry-after", "100000000000"}}, 1000000000000ms},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        HttpResponse response;
        response.status = 429;
        response.headers = c.headers;
        std::string shown;
        for (const auto& [name, value] : c.headers) {
            shown += name + ": " + value + "; ";
        }
        SCOPED_TRACE(shown);
        const auto now =
            std::chrono::sys_days(std::chrono::year(2026) / std::chrono::October / 21) +
            std::chrono::hours(7) + std::chrono::minutes(27) + std::chrono::seconds(55);
        EXPECT_EQ(openai_retry_after(response, now), c.pause);
    }
}

TEST_F(OpenAIClientTest, DecodesAMegabyteImageWithEscapedSlashes) {
    std::string image(1 << 20, '\0');
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<char>((i * 7919) >> 3);
    }
    std::string escaped;
    for (const char c : base64_encode(image)) {
        if (c == '/') {
            escaped += "\\/";
        } else {
            escaped += c;
        }
    }
    OpenAIReply reply;
    reply.body = R"({"created":1,"data":[{"b64_json":")" + escaped +
                 R"(","revised_prompt":"A \u00e9 fox"}]})";
    server_.push_image_reply(reply);
    server_.push_image_reply(OpenAIReply::image(image));
    auto c = client();
    const OpenAIImageResult first = generate_openai_image(c, image_plan(), 90);
    EXPECT_TRUE(first.bytes == image);
    EXPECT_EQ(first.revised_prompt, "A \u00e9 fox");
    EXPECT_TRUE(generate_openai_image(c, image_plan(), 90).bytes == image);
}

TEST(NormalizeProgress, MapsAnyValueToZeroToHundred) {
    const std::vector<std::pair<Json, int>> cases = {
        {42, 42},
        {99.9, 99},
        {-5, 0},
        {130, 100},
        {-0.5, 0},
        {true, 0},
        {false, 0},
        {"45%", 45},
        {"12.5", 100},
        {"", 0},
        {nullptr, 0},
        {"none", 0},
        {"007", 7},
        {"٤٢", 42},  // Arabic-Indic digits
        {Json::array({1, 2}), 12},
        {18446744073709551615ull, 100},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(normalize_progress(value), expected) << value.dump();
    }
}

TEST(ExtractVideoError, PrefersTheJobsOwnTextOverTheStatus) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"status", "failed"}, {"error", "boom"}}, "boom"},
        {{{"status", "failed"}, {"error", {{"message", "blocked"}}}}, "blocked"},
        {{{"status", "failed"}, {"error", {{"message", ""}, {"code", "x"}}}},
         R"({"message":"","code":"x"})"},
        {{{"status", "failed"}, {"error", ""}}, "Video generation failed with status 'failed'."},
        {{{"status", "Failed "}}, "Video generation failed with status 'Failed '."},
        {{{"status", ""}}, "Video generation failed with status 'failed'."},
        {Json::object(), "Video generation failed with status 'failed'."},
        {{{"error", Json::array({"a"})}}, R"(["a"])"},
    };
    for (const auto& [job, expected] : cases) {
        EXPECT_EQ(extract_video_error(job), expected) << job.dump();
    }
}

}  // namespace
}  // namespace tk
