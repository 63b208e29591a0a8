/*
 * Exercises the ComfyUI request functions over real loopback sockets and checks both what they
 * return and what the test server recorded. A test first sets up the server's answer through an
 * override, a delay or a model list, then makes the call, then compares. Failures are compared as
 * text: error_of turns a thrown error into its message, so wording, path and address are all part
 * of the contract. The unreachable tests do without the test server and use a refused port, a full
 * accept queue and an unresolvable name. URL normalization and list parsing are checked as plain
 * string functions.
 */
#include "batch_image_generator/generator/providers/comfyui/comfyui_http.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "batch_image_generator/support/errors.h"
#include "tests/support/comfyui_test_server.h"
#include "tests/support/gzip_body.h"
#include "tests/support/loopback_server.h"

namespace tk {
namespace {

using namespace std::chrono_literals;
using testing::CapturedResponse;
using testing::ComfyUITestServer;
using testing::load_comfyui_capture;
using testing::load_comfyui_fixture_workflow;

// The message of the ComfyUIError (or subclass `E`) thrown by `call`.
template <typename E = ComfyUIError>
std::string error_of(const std::function<void()>& call) {
    // The handler for E has to come first, because the std::exception handler would otherwise take
    // errors derived from it. An error of another kind comes back with a prefix, so a comparison
    // with the expected message fails and shows what was really thrown.
    try {
        call();
    } catch (const E& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("unexpected error kind: ") + error.what();
    }
    // A call that throws nothing also yields text, which makes a missing error show up as an
    // ordinary mismatch.
    return "no error";
}

// Expects the address in its normalized form, without outer blanks or trailing slashes, since that
// is how the message quotes it.
std::string unreachable_message(const std::string& base) {
    return "Could not reach ComfyUI at " + base +
           ". Make sure the local server is running and the URL is correct.";
}

TEST(NormalizeLocalServerUrl, TrimsBlanksAndEveryTrailingSlash) {
    // Both slashes of "8190//" go, while the inner path "/base" stays. Blank input becomes the
    // default address instead of an error.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  http://127.0.0.1:8190//  ", "http://127.0.0.1:8190"},
        {"http://host:8188/", "http://host:8188"},
        {"http://host:8188/base/", "http://host:8188/base"},
        {"", "http://127.0.0.1:8188"},
        {" \t ", "http://127.0.0.1:8188"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(normalize_local_server_url(input), expected) << "'" << input << "'";
    }
}

TEST(ParseServerList, SplitsAtCommasSkipsBlanksAndNormalizesEachAddress) {
    // Blank entries must be dropped before they are normalized, because normalizing a blank would
    // turn it into the default address. So " , ," gives an empty list, and the trailing comma in
    // the last case adds no third server.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {" , ,", {}},
        {"http://a:8189/", {"http://a:8189"}},
        {" http://a:8189 ,http://b:8190//, ", {"http://a:8189", "http://b:8190"}},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(parse_server_list(input), expected) << "'" << input << "'";
    }
}

// GoogleTest builds a new fixture object for each test, so overrides, delays and recorded requests
// on server_ never carry over from one test to the next.
class ComfyUIHttpTest : public ::testing::Test {
  protected:
    RunSettings settings() const {
        RunSettings s;
        s.provider = "comfyui";
        s.local_server_url = server_.base_url();
        return s;
    }
    ComfyUITestServer server_;
};

TEST_F(ComfyUIHttpTest, PostSendsAsciiEscapedJsonWithContentTypeAndNoOrigin) {
    Json workflow = load_comfyui_fixture_workflow("wf_image.json");
    workflow["3"]["inputs"]["value"] = "café ✓ 🦊";
    const Json payload = {{"prompt", workflow}, {"client_id", "abc"}};

    // Blanks, a double slash and a lower-case method go in on purpose. The server must still see
    // "POST" and the target "/prompt", not "///prompt".
    const Json answer = comfyui_request_json_from_url("  " + server_.base_url() + "//", "post",
                                                      "/prompt", &payload);
    EXPECT_TRUE(answer.contains("prompt_id"));

    const auto requests = server_.requests();
    // ASSERT rather than EXPECT, because the next line indexes the first request and must not run
    // on an empty list.
    ASSERT_EQ(requests.size(), 1u);
    const auto& sent = requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/prompt");
    EXPECT_EQ(sent.headers.find("Content-Type")->second, "application/json");
    EXPECT_EQ(sent.headers.count("Origin"), 0u);
    EXPECT_NE(sent.body.find(R"(caf\u00e9 \u2713 \ud83e\udd8a)"), std::string::npos) << sent.body;
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // the comparison unnoticed.
    for (const char ch : sent.body) {
        EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << sent.body;
    }
    // Escaping may change only the spelling; parsing the body again has to give back the same
    // payload.
    EXPECT_EQ(Json::parse(sent.body), payload);
}

TEST_F(ComfyUIHttpTest, TestServerAnswersInTheCapturedTextForm) {
    // The queue answer of a fresh prompt has the captured layout, headers included.
    const Json payload = {{"prompt", load_comfyui_fixture_workflow("wf_image.json")},
                          {"client_id", "e2e-eb121bf6"}};
    // The id has to be fixed before the request, since the expected answer contains it. Raw bytes
    // are compared, so the spaces after colons and commas count too; comparing parsed JSON would
    // hide them.
    server_.set_next_prompt_id("c7224115-74de-4d99-b75d-095530f71ccf");
    EXPECT_EQ(comfyui_request_bytes(settings(), "POST", "/prompt", &payload),
              R"({"prompt_id": "c7224115-74de-4d99-b75d-095530f71ccf", "number": 0, )"
              R"("node_errors": {}})");
    EXPECT_EQ(comfyui_request_bytes(settings(), "GET", "/models"),
              load_comfyui_capture("07_models.txt").body);
    EXPECT_EQ(
        comfyui_request_bytes(settings(), "GET", "/history/00000000-0000-0000-0000-000000000000"),
        load_comfyui_capture("10_history_unknown_id.txt").body);
}

// A request without a payload must not announce one either, hence no Content-Length, not even with
// the value 0.
TEST_F(ComfyUIHttpTest, GetSendsNoBodyAndNoContentType) {
    comfyui_request_bytes(settings(), "get", "/models");
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_TRUE(requests[0].body.empty());
    EXPECT_EQ(requests[0].headers.count("Content-Type"), 0u);
    EXPECT_EQ(requests[0].headers.count("Content-Length"), 0u);
    EXPECT_EQ(requests[0].headers.count("Origin"), 0u);
}

TEST_F(ComfyUIHttpTest, ErrorStatusesNameStatusPathAndTrimmedBody) {
    const Json no_outputs = {{"prompt", {{"1", {{"class_type", "EmptyImage"}, {"inputs", {}}}}}},
                             {"client_id", "c"}};
    const Json no_prompt = {{"client_id", "c"}};
    const std::string no_outputs_body = load_comfyui_capture("13_err_no_outputs.txt").body;
    const std::string no_prompt_body = load_comfyui_capture("14_err_no_prompt_key.txt").body;

    // The captured bodies are expected unchanged after the colon, which ties the message to the
    // server's own explanation of the refusal.
    EXPECT_EQ(error_of([&] { comfyui_request_json(settings(), "POST", "/prompt", &no_outputs); }),
              "ComfyUI request failed (400) for /prompt: " + no_outputs_body);
    EXPECT_EQ(error_of([&] { comfyui_request_json(settings(), "POST", "/prompt", &no_prompt); }),
              "ComfyUI request failed (400) for /prompt: " + no_prompt_body);

    // A validation failure with node_errors, exactly as the server words it.
    const CapturedResponse missing_input = load_comfyui_capture("12_err_missing_input.txt");
    server_.override_route("POST", "/prompt", missing_input, 1);
    const Json workflow = {{"prompt", load_comfyui_fixture_workflow("wf_image.json")}};
    const std::string message =
        error_of([&] { comfyui_request_json(settings(), "POST", "/prompt", &workflow); });
    EXPECT_EQ(message, "ComfyUI request failed (400) for /prompt: " + missing_input.body);
    // Guards the capture itself: the comparison above would pass with any text in it, while this
    // one proves that the node details reach the message.
    EXPECT_NE(message.find(R"("node_errors": {"1": {"errors")"), std::string::npos);

    // Empty error bodies fall back to the reason phrase; the path keeps its query.
    EXPECT_EQ(error_of([&] { comfyui_request_bytes(settings(), "GET", "/models/nonexistent"); }),
              "ComfyUI request failed (404) for /models/nonexistent: Not Found");
    // The override is registered without a query and the request carries "?a=1", so the query in
    // the message can only come from the path the caller passed.
    server_.override_route("GET", "/history/x", CapturedResponse{500, {}, ""});
    EXPECT_EQ(error_of([&] { comfyui_request_bytes(settings(), "GET", "/history/x?a=1"); }),
              "ComfyUI request failed (500) for /history/x?a=1: Internal Server Error");
    // A plain-text 500 with surrounding blank lines is trimmed; inner line breaks stay.
    CapturedResponse plain = load_comfyui_capture("resp_err_invalid_json.txt");
    plain.body = "\n  " + plain.body + "\n\n";
    server_.override_route("GET", "/history/y", plain);
    EXPECT_EQ(error_of([&] { comfyui_request_bytes(settings(), "GET", "/history/y"); }),
              "ComfyUI request failed (500) for /history/y: 500 Internal Server Error\n\nServer "
              "got itself in trouble");
    // Bytes that are not UTF-8 in an error body are replaced, not fatal.
    server_.override_route("GET", "/history/z", CapturedResponse{502, {}, "bad \xff gateway"});
    EXPECT_EQ(error_of([&] { comfyui_request_bytes(settings(), "GET", "/history/z"); }),
              "ComfyUI request failed (502) for /history/z: bad \xEF\xBF\xBD gateway");
}

TEST(ComfyUIHttpUnreachable, EveryOperationReportsTheNormalizedAddress) {
    const std::string base = "http://127.0.0.1:" + std::to_string(testing::refused_port());
    const std::string entered = "  " + base + "// ";
    RunSettings s;
    // The settings hold the address as typed, with blanks and slashes, so the settings forms have
    // to normalize it too before they use or quote it.
    s.local_server_url = entered;
    const Json payload = Json::object();
    const std::vector<std::function<void()>> calls = {
        [&] { comfyui_request_bytes_from_url(entered, "GET", "/history/1"); },
        [&] { comfyui_request_bytes(s, "POST", "/prompt", &payload); },
        [&] { comfyui_request_json_from_url(entered, "GET", "/queue"); },
        [&] { comfyui_request_json(s, "GET", "/history/1"); },
        [&] { list_comfyui_model_folders(entered); },
        [&] { list_comfyui_models(entered, "checkpoints"); },
    };
    // All the calls share one expected text, so the index is printed to tell which of them failed.
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(error_of(calls[i]), unreachable_message(base)) << "call " << i;
    }
}

// A loopback port whose accept queue is full, so that new connections are never completed.
class BacklogFullPort {
  public:
    // Binding to port 0 lets the system choose a free port, which getsockname then reads back into
    // addr for the fillers to connect to. Linux still queues a connection with a backlog of 0, so
    // several fillers are needed to use up the room.
    BacklogFullPort() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 0);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        for (int i = 0; i < 3; ++i) {
            // Non-blocking, because a connect that finds the queue full would otherwise hold up
            // the constructor.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            // The sockets stay open until the destructor so that they keep occupying the queue
            // while a test runs.
            fillers_.push_back(fd);
        }
        // The connects above return before their handshakes are done; the pause lets the queue
        // fill before a test connects.
        std::this_thread::sleep_for(100ms);
    }
    ~BacklogFullPort() {
        for (const int fd : fillers_) {
            ::close(fd);
        }
        ::close(listener_);
    }
    int port() const { return port_; }

  private:
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

TEST(ComfyUIHttpUnreachable, ConnectTimeoutAndUnresolvedNameCountAsUnreachable) {
    // Has to outlive the request below, since its destructor closes the listener and the port
    // would then refuse connections instead of stalling them.
    const BacklogFullPort full;
    const std::string stalled = "http://127.0.0.1:" + std::to_string(full.port());
    // The time limit runs out while still connecting, so the error is the unreachable one. Compare
    // SlowAnswerPastTheTimeLimitIsATimeoutNotUnreachable, where the connection stands and only the
    // answer is late.
    EXPECT_EQ(error_of([&] {
                  comfyui_request_bytes_from_url(stalled, "GET", "/models", nullptr, 300ms);
              }),
              unreachable_message(stalled));
    // The .invalid top-level name never resolves.
    EXPECT_EQ(error_of([] {
                  comfyui_request_bytes_from_url("http://comfyui.invalid:8188/", "GET", "/models",
                                                 nullptr, 2000ms);
              }),
              unreachable_message("http://comfyui.invalid:8188"));
}

TEST_F(ComfyUIHttpTest, SlowAnswerPastTheTimeLimitIsATimeoutNotUnreachable) {
    // The delay is well above both limits used below, so each request runs out of time before its
    // answer is due.
    server_.set_delay("/models", 800ms);
    // Naming the subclass checks the error's type as well: a plain ComfyUIError would come back
    // with the "unexpected error kind" prefix. The limit is worded in seconds without padding
    // zeros, 150ms as 0.15 and 200ms as 0.2.
    EXPECT_EQ(error_of<ComfyUITimeoutError>(
                  [&] { comfyui_request_bytes(settings(), "GET", "/models", nullptr, 150ms); }),
              "ComfyUI did not answer the request for /models within 0.15 seconds.");
    EXPECT_EQ(error_of<ComfyUITimeoutError>(
                  [&] { list_comfyui_model_folders(server_.base_url(), 200ms); }),
              "ComfyUI did not answer the request for /models within 0.2 seconds.");
}

TEST_F(ComfyUIHttpTest, ConnectionClosedMidBodyIsReportedWithThePath) {
    server_.set_drop_mid_body("/models");
    const std::string message = error_of([&] { list_comfyui_model_folders(server_.base_url()); });
    // Only the fixed start is compared; the text after the colon is a detail that the test leaves
    // open.
    EXPECT_TRUE(message.starts_with(
        "ComfyUI closed the connection before the whole answer for /models arrived: "))
        << message;
    EXPECT_EQ(message.find("Could not reach"), std::string::npos);
}

TEST_F(ComfyUIHttpTest, JsonAnswersMustParseAndSettingsFormsMustBeObjects) {
    // Four successful answers that go wrong at different stages: text that is no JSON, an empty
    // body, a string holding a byte that is not UTF-8, and valid JSON that is not an object.
    server_.override_route("GET", "/history/a", CapturedResponse{200, {}, "not json"});
    server_.override_route("GET", "/history/b", CapturedResponse{200, {}, ""});
    server_.override_route("GET", "/history/c", CapturedResponse{200, {}, "{\"x\": \"\xff\"}"});
    server_.override_route("GET", "/history/d", CapturedResponse{200, {}, "[1, 2]"});

    const std::string invalid =
        error_of([&] { comfyui_request_json(settings(), "GET", "/history/a"); });
    EXPECT_TRUE(invalid.starts_with("ComfyUI returned invalid JSON for /history/a: ")) << invalid;
    // The JSON library starts its exception texts with a "[json.exception..." tag, which must not
    // reach the user.
    EXPECT_EQ(invalid.find("[json.exception"), std::string::npos) << invalid;
    const std::string empty =
        error_of([&] { comfyui_request_json(settings(), "GET", "/history/b"); });
    EXPECT_TRUE(empty.starts_with("ComfyUI returned invalid JSON for /history/b: ")) << empty;
    const std::string not_utf8 =
        error_of([&] { comfyui_request_json(settings(), "GET", "/history/c"); });
    // Bad encoding is reported as its own problem. Unlike in an error body, where such bytes are
    // replaced, here it makes the call fail.
    EXPECT_EQ(not_utf8.find("invalid JSON"), std::string::npos) << not_utf8;
    EXPECT_NE(not_utf8.find("UTF-8"), std::string::npos) << not_utf8;

    // The same array passes through the URL form and is refused by the settings form, which
    // accepts only objects.
    EXPECT_EQ(comfyui_request_json_from_url(server_.base_url(), "GET", "/history/d"),
              Json::parse("[1, 2]"));
    EXPECT_EQ(error_of([&] { comfyui_request_json(settings(), "GET", "/history/d"); }),
              "ComfyUI returned an unexpected payload for /history/d.");
}

TEST_F(ComfyUIHttpTest, AnswersLongerThanTheLimitAfterDecodingAreRefusedUnread) {
    // 64 << 10 is 65536 bytes. The limit is inclusive: 65536 lets the image through, and 65535
    // refuses it.
    const std::string image(64 << 10, 'p');
    const CapturedResponse plain{200, {{"Content-Type", "image/png"}}, image};
    // A run of one repeated letter shrinks to far less than either limit, so the "byte over" case
    // can be refused only if decoded bytes are counted.
    const CapturedResponse gzipped{200,
                                   {{"Content-Type", "image/png"}, {"Content-Encoding", "gzip"}},
                                   testing::gzip_repeated(image)};
    // 64 MB of zeros in about 64 KB.
    const CapturedResponse bomb{200,
                                {{"Content-Type", "image/png"}, {"Content-Encoding", "gzip"}},
                                testing::gzip_repeated(std::string(1 << 20, '\0'), 64)};
    struct Case {
        std::string name;
        CapturedResponse answer;
        std::uint64_t limit;
        std::string refusal;  // empty: the whole file arrives
    };
    // The path carries a query while the override below names only "/view"; the refusal has to
    // quote the whole path.
    const std::string path = "/view?filename=a.png&subfolder=&type=output";
    const std::vector<Case> cases = {
        {"plain, at the limit", plain, image.size(), ""},
        {"plain, a byte over", plain, image.size() - 1,
         "ComfyUI's answer for " + path + " is larger than 65535 bytes; it was not read."},
        {"gzip, at the limit", gzipped, image.size(), ""},
        {"gzip, a byte over", gzipped, image.size() - 1,
         "ComfyUI's answer for " + path + " is larger than 65535 bytes; it was not read."},
        {"gzip bomb", bomb, 1 << 20,
         "ComfyUI's answer for " + path + " is larger than 1 MB; it was not read."},
    };
    for (const auto& c : cases) {
        server_.override_route("GET", "/view", c.answer, 1);
        if (c.refusal.empty()) {
            // EXPECT_TRUE on the comparison, since EXPECT_EQ would print both 64 KB strings on
            // failure.
            EXPECT_TRUE(comfyui_request_bytes(settings(), "GET", path, nullptr,
                                              COMFYUI_REQUEST_TIMEOUT, c.limit) == image)
                << c.name;
        } else {
            EXPECT_EQ(error_of([&] {
                          comfyui_request_bytes(settings(), "GET", path, nullptr,
                                                COMFYUI_REQUEST_TIMEOUT, c.limit);
                      }),
                      c.refusal)
                << c.name;
        }
    }

    // JSON answers have the same limit.
    server_.set_model_folders(Json::array({std::string(2000, 'm')}));
    EXPECT_EQ(error_of([&] {
                  comfyui_request_json_from_url(server_.base_url(), "GET", "/models", nullptr,
                                                COMFYUI_REQUEST_TIMEOUT, 1 << 10);
              }),
              "ComfyUI's answer for /models is larger than 1 KB; it was not read.");
}

TEST_F(ComfyUIHttpTest, ModelFoldersAreFilteredAndSortedByCodePoint) {
    // The captured list of a real server.
    const std::vector<std::string> real = list_comfyui_model_folders(server_.base_url());
    // The count and the first name belong to the captured list and have to change together with
    // it.
    EXPECT_EQ(real.size(), 20u);
    EXPECT_TRUE(std::is_sorted(real.begin(), real.end()));
    EXPECT_EQ(real.front(), "audio_encoders");

    // Blank names are dropped, but " x " keeps its blanks and the number 5 turns into text. By
    // code point the space (0x20) comes before "5" (0x35), then upper case, then lower case, so
    // "Checkpoints" precedes "loras".
    server_.set_model_folders(
        Json::parse(R"(["vae", "Checkpoints", "  ", "", "loras", " x ", 5])"));
    EXPECT_EQ(list_comfyui_model_folders(server_.base_url()),
              (std::vector<std::string>{" x ", "5", "Checkpoints", "loras", "vae"}));
}

TEST_F(ComfyUIHttpTest, ModelFolderListFailures) {
    // An array with nothing usable in it, empty or all blanks, is worded differently from an
    // answer that is no array at all.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[]", "ComfyUI did not report any model folders."},
        {R"([" ", ""])", "ComfyUI did not report any model folders."},
        {R"({"checkpoints": []})", "ComfyUI returned an unexpected response for /models."},
        {R"("checkpoints")", "ComfyUI returned an unexpected response for /models."},
    };
    for (const auto& [answer, message] : cases) {
        server_.set_model_folders(Json::parse(answer));
        EXPECT_EQ(error_of([&] { list_comfyui_model_folders(server_.base_url()); }), message)
            << answer;
    }
}

TEST_F(ComfyUIHttpTest, ModelsOfAFolder) {
    server_.set_models("checkpoints",
                       Json::parse(load_comfyui_capture("resp_models_checkpoints_fake.txt").body));
    // The blanks around the folder name are trimmed before the path is built, as the recorded
    // target below confirms.
    EXPECT_EQ(list_comfyui_models(server_.base_url(), " checkpoints "),
              (std::vector<std::string>{"fake_model_a.safetensors", "fake_model_b.ckpt",
                                        "sdxl/fake_xl.safetensors"}));
    EXPECT_EQ(server_.requests().back().target, "/models/checkpoints");

    // A known folder without files: an empty list, not a failure (as captured).
    EXPECT_TRUE(list_comfyui_models(server_.base_url(), "loras").empty());

    // The order is case-sensitive: "B" (0x42) sorts before "a" (0x61). The blank entry is dropped,
    // as in the folder list.
    server_.set_models("Zeta", Json::parse(R"(["b.pt", "  ", "B.pt", "a.pt"])"));
    EXPECT_EQ(list_comfyui_models(server_.base_url(), "Zeta"),
              (std::vector<std::string>{"B.pt", "a.pt", "b.pt"}));
}

TEST_F(ComfyUIHttpTest, FolderNamesArePercentEncodedAndNamedPlainInMessages) {
    // An object in place of the array forces an error, which shows the folder name as the message
    // spells it.
    server_.set_models("a b/c", Json::object());
    EXPECT_EQ(error_of([&] { list_comfyui_models(server_.base_url(), "a b/c"); }),
              "ComfyUI returned an unexpected response for /models/a b/c.");
    // The slash inside the name must become %2F, or the server would see two path segments. The
    // space becomes %20.
    EXPECT_EQ(server_.requests().back().target, "/models/a%20b%2Fc");

    server_.set_models("modèles", Json::array({"m.safetensors"}));
    EXPECT_EQ(list_comfyui_models(server_.base_url(), "modèles"),
              std::vector<std::string>{"m.safetensors"});
    // Encoding works on the UTF-8 bytes, so the single letter è gives two escapes, C3 and A8.
    EXPECT_EQ(server_.requests().back().target, "/models/mod%C3%A8les");

    // An unknown folder fails with the server's status, in contrast to a known folder without
    // files, which gives an empty list.
    EXPECT_EQ(error_of([&] { list_comfyui_models(server_.base_url(), "nonexistent"); }),
              "ComfyUI request failed (404) for /models/nonexistent: Not Found");
}

TEST_F(ComfyUIHttpTest, BlankModelFolderFailsWithoutSending) {
    for (const std::string folder : {"", "   ", "\t"}) {
        EXPECT_EQ(error_of([&] { list_comfyui_models(server_.base_url(), folder); }),
                  "Choose a ComfyUI model folder first.");
    }
    // The empty record shows that the check comes before any request; a blank name would otherwise
    // ask for "/models/" with no folder.
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace tk
