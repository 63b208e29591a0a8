/*
 * Runs http_send against a loopback server and checks what comes back to the caller. The fixture
 * gives each test its own server, whose routes answer normally, late, in pieces, compressed or not
 * to the end; a test then builds one request with its limits and sends it. An exchange ends in one
 * of three ways: a response, whatever its status, an HttpTransportError with a kind, or the
 * exception thrown by the caller's own body sink. The last two tests need no server and cover the
 * size text and percent-encoding.
 */
#include "batch_image_generator/support/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "tests/support/gzip_body.h"
#include "tests/support/loopback_server.h"

namespace tk {
namespace {

using namespace std::chrono_literals;
using Kind = HttpTransportError::Kind;

class HttpSendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server_.server.Get("/ok", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("hello " + req.get_header_value("X-Test"), "text/plain");
        });
        server_.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("{\"error\": \"nope\"}", "application/json");
        });
        // Answers with the content type, the raw body and then each form part as name=content,
        // separated by bars, so one text shows how the request was encoded.
        server_.server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            std::string out = req.get_header_value("Content-Type") + "|" + req.body;
            for (const auto& [name, file] : req.files) {
                out += "|" + name + "=" + file.content;
            }
            res.set_content(out, "text/plain");
        });
        server_.server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            // Must stay well above the 200 ms timeout of the transport failure test, or the answer
            // would arrive in time.
            std::this_thread::sleep_for(600ms);
            res.set_content("late", "text/plain");
        });
        server_.server.Get("/drop", [](const httplib::Request&, httplib::Response& res) {
            // Promises 1000 bytes, sends 10 and gives up on the second call, so the client sees
            // the connection close with 990 bytes still due.
            res.set_content_provider(1000, "application/octet-stream",
                                     [](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset > 0) {
                                             return false;  // close mid-body
                                         }
                                         sink.write("0123456789", 10);
                                         return true;
                                     });
        });
        // Answer bodies of BODY_BYTES bytes: with a length, chunked, gzip-compressed; and a
        // gzip bomb that unpacks to 64 MB from about 64 KB.
        server_.server.Get("/plain", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(BODY_BYTES, 'x'), "application/octet-stream");
        });
        server_.server.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
                    // The offset counts the bytes sent so far: ten pieces of 10000 go out, and the
                    // call at offset 100000 ends the body.
                    if (offset >= BODY_BYTES) {
                        sink.done();
                        return true;
                    }
                    return sink.write(std::string(BODY_BYTES / 10, 'x').data(), BODY_BYTES / 10);
                });
        });
        server_.server.Get("/gzip", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Encoding", "gzip");
            // Ten times 10000 bytes unpack to the same 100000 bytes that /plain sends, so the same
            // limits can be tried on both.
            res.set_content(testing::gzip_repeated(std::string(BODY_BYTES / 10, 'x'), 10),
                            "application/octet-stream");
        });
        server_.server.Get("/bomb", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Encoding", "gzip");
            res.set_content(testing::gzip_repeated(std::string(1 << 20, '\0'), 64),
                            "application/octet-stream");
        });
        // Twelve bytes, one every 40 ms: never idle for long, but half a second in all.
        server_.server.Get("/drip", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(12, "application/octet-stream",
                                     [](size_t offset, size_t, httplib::DataSink& sink) {
                                         std::this_thread::sleep_for(40ms);
                                         // Sends the one character at the offset, for example 'A'
                                         // at offset 10. The pauses add up to 12 x 40 = 480 ms.
                                         return sink.write("0123456789AB" + offset, 1);
                                     });
        });
        // Comes last, so that all routes are in place before the first request can arrive.
        server_.start();
    }
    // Keep this a multiple of 10, since /chunked and /gzip build the body from ten equal pieces.
    // The expected messages spell out 99999, one less than this, and have to change with it.
    static constexpr size_t BODY_BYTES = 100000;
    testing::LoopbackServer server_;
};

TEST_F(HttpSendTest, ReadsStatusHeadersAndBody) {
    HttpRequest req;
    req.url = server_.base_url() + "/ok";
    req.headers = {{"X-Test", "there"}};
    const HttpResponse res = http_send(req);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.reason, "OK");
    EXPECT_EQ(res.body, "hello there");
    // The name is asked for in lower case: the lookup does not depend on how the server wrote it.
    EXPECT_EQ(res.header("content-type"), "text/plain");
}

TEST_F(HttpSendTest, ErrorStatusIsAResponseNotAnException) {
    HttpRequest req;
    req.url = server_.base_url() + "/missing";
    // A 404 does not throw, so callers have to look at the status themselves.
    const HttpResponse res = http_send(req);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.reason, "Not Found");
    EXPECT_EQ(res.body, "{\"error\": \"nope\"}");
}

TEST_F(HttpSendTest, SendsJsonBodiesAndMultipartForms) {
    HttpRequest json;
    json.method = "POST";
    json.url = server_.base_url() + "/echo";
    json.headers = {{"Content-Type", "application/json"}};
    json.body = "{}";
    json.has_body = true;
    EXPECT_EQ(http_send(json).body, "application/json|{}");

    HttpRequest form;
    form.method = "POST";
    form.url = server_.base_url() + "/echo";
    // Filling the form is enough to get a multipart request; the content type with its boundary is
    // added by http_send.
    form.form = {{"model", "sora-2"}, {"seconds", "8"}};
    const std::string body = http_send(form).body;
    // The boundary is not known beforehand, so only the start and the single parts are compared,
    // not the whole text.
    EXPECT_TRUE(body.starts_with("multipart/form-data; boundary=")) << body;
    EXPECT_NE(body.find("|model=sora-2"), std::string::npos) << body;
    EXPECT_NE(body.find("|seconds=8"), std::string::npos) << body;
}

TEST_F(HttpSendTest, TransportFailuresHaveDistinctKinds) {
    struct Case {
        std::string url;
        Kind kind;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:" + std::to_string(testing::refused_port()) + "/", Kind::unreachable},
        {server_.base_url() + "/slow", Kind::read_timeout},
        {server_.base_url() + "/drop", Kind::dropped},
    };
    for (const auto& c : cases) {
        HttpRequest req;
        req.url = c.url;
        // Short enough to run out during the 600 ms pause of /slow; the other two cases fail for
        // their own reasons.
        req.timeout = 200ms;
        try {
            http_send(req);
            // Reached only if http_send returns. Without this line a case that raises no error
            // would pass unnoticed.
            ADD_FAILURE() << "no error for " << c.url;
        } catch (const HttpTransportError& e) {
            EXPECT_EQ(e.kind, c.kind) << c.url << ": " << e.what();
        }
    }
}

TEST_F(HttpSendTest, AnswerBodiesLongerThanTheLimitAfterDecodingAreNotRead) {
    struct Case {
        std::string path;
        std::uint64_t limit;
        std::string refusal;  // empty: the whole body arrives
    };
    // A body of exactly the limit is accepted and one byte more is refused. For /gzip it is the
    // unpacked size that counts: the compressed bytes are far fewer than 99999.
    const std::vector<Case> cases = {
        {"/plain", BODY_BYTES, ""},
        {"/plain", BODY_BYTES - 1,
         "The server's answer is larger than 99999 bytes; it was not read."},
        {"/chunked", BODY_BYTES, ""},
        {"/chunked", BODY_BYTES - 1,
         "The server's answer is larger than 99999 bytes; it was not read."},
        {"/gzip", BODY_BYTES, ""},
        {"/gzip", BODY_BYTES - 1,
         "The server's answer is larger than 99999 bytes; it was not read."},
        {"/bomb", 1 << 20, "The server's answer is larger than 1 MB; it was not read."},
        {"/plain", 0, ""},  // no limit
    };
    for (const auto& c : cases) {
        HttpRequest req;
        req.url = server_.base_url() + c.path;
        req.max_body_bytes = c.limit;
        try {
            const HttpResponse res = http_send(req);
            // Both outcomes are checked in one loop: a body that arrives where a refusal was
            // expected fails here, and an unexpected refusal fails on its message below.
            EXPECT_EQ(c.refusal, "") << c.path << " " << c.limit;
            EXPECT_EQ(res.body, std::string(BODY_BYTES, 'x')) << c.path << " " << c.limit;
        } catch (const HttpTransportError& e) {
            EXPECT_EQ(e.kind, Kind::too_large) << c.path << " " << c.limit;
            EXPECT_EQ(e.what(), c.refusal) << c.path << " " << c.limit;
        }
    }
}

TEST_F(HttpSendTest, ABodySinkTakesASuccessBodyInPiecesWhileAnErrorBodyStaysInTheResponse) {
    struct Case {
        std::string path;
        std::uint64_t limit;
        bool too_large;
    };
    const std::vector<Case> cases = {
        {"/plain", 0, false},
        {"/chunked", BODY_BYTES, false},
        {"/gzip", 0, false},
        {"/chunked", BODY_BYTES - 1, true},
        {"/gzip", BODY_BYTES - 1, true},
    };
    for (const auto& c : cases) {
        std::string received;
        int pieces = 0;
        HttpRequest req;
        req.url = server_.base_url() + c.path;
        req.max_body_bytes = c.limit;
        req.body_sink = [&](std::string_view piece) {
            // The piece is only a view, so its bytes are copied during the call.
            received.append(piece);
            ++pieces;
        };
        try {
            const HttpResponse res = http_send(req);
            EXPECT_FALSE(c.too_large) << c.path << " " << c.limit;
            EXPECT_EQ(res.status, 200) << c.path;
            EXPECT_EQ(res.body, "") << c.path;
            // Compared inside EXPECT_TRUE, so a failure does not print two strings of 100000
            // characters.
            EXPECT_TRUE(received == std::string(BODY_BYTES, 'x')) << c.path << " " << c.limit;
            // More than one call even for /plain, so a sink must append and cannot take the first
            // piece for the whole body.
            EXPECT_GT(pieces, 1) << c.path;
        } catch (const HttpTransportError& e) {
            EXPECT_TRUE(c.too_large) << c.path << " " << c.limit << ": " << e.what();
            EXPECT_EQ(e.kind, Kind::too_large) << c.path;
            // The sink may already have been given part of the body when the limit is hit, though
            // never more than the limit. A caller that gets too_large has to discard what it
            // stored.
            EXPECT_LE(received.size(), c.limit) << c.path;
        }
    }

    std::string received;
    HttpRequest missing;
    missing.url = server_.base_url() + "/missing";
    missing.body_sink = [&](std::string_view piece) { received.append(piece); };
    const HttpResponse res = http_send(missing);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "{\"error\": \"nope\"}");
    // The sink is not called for the 404, so an error text cannot end up in the file or buffer
    // meant for the result.
    EXPECT_EQ(received, "");
}

TEST_F(HttpSendTest, WhatTheBodySinkThrowsEndsTheExchangeAndReachesTheCaller) {
    std::size_t received = 0;
    HttpRequest req;
    req.url = server_.base_url() + "/chunked";
    req.body_sink = [&](std::string_view piece) {
        received += piece.size();
        // Thrown on the first piece, as a full disk would do while a download is being written.
        throw std::runtime_error("No space left on device");
    };
    try {
        http_send(req);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        // The text arrives unchanged, not replaced by a transport message.
        EXPECT_STREQ(e.what(), "No space left on device");
    }
    // Fewer bytes than the whole body show that the rest was not passed on after the throw.
    EXPECT_LT(received, BODY_BYTES);
}

TEST_F(HttpSendTest, TotalTimeLimitBoundsATricklingAnswerThatTheIdleLimitLetsThrough) {
    HttpRequest idle_only;
    idle_only.url = server_.base_url() + "/drip";
    idle_only.timeout = 300ms;
    // The answer takes about 480 ms, longer than the 300 ms timeout, and still succeeds: that
    // timeout measures silence, and no gap here is much over 40 ms.
    EXPECT_EQ(http_send(idle_only).body, "0123456789AB");

    HttpRequest bounded = idle_only;
    // The fourth byte is due at about 160 ms, so the total limit cuts the answer off after some
    // three bytes. The idle limit copied from above would not have done so.
    bounded.total_timeout = 150ms;
    try {
        http_send(bounded);
        ADD_FAILURE() << "no error";
    } catch (const HttpTransportError& e) {
        // Running out of total time has the same kind as an idle timeout, so callers cannot tell
        // the two apart by kind.
        EXPECT_EQ(e.kind, Kind::read_timeout) << e.what();
    }
}

TEST(ByteSizeText, NamesWholeUnitsAndOtherwiseBytes) {
    // The largest unit that divides the number evenly is used: 1 GB + 1 MB is no whole number of
    // GB and gives 1024 + 1 = 1025 MB, while 1536 is 1.5 KB and stays in bytes. Zero would divide
    // evenly by any unit and is given in bytes.
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {4ULL << 30, "4 GB"}, {256ULL << 20, "256 MB"},
        {1ULL << 20, "1 MB"}, {64 << 10, "64 KB"},
        {1536, "1536 bytes"}, {1000, "1000 bytes"},
        {0, "0 bytes"},       {(1ULL << 30) + (1ULL << 20), "1025 MB"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(byte_size_text(bytes), text) << bytes;
    }
}

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
    EXPECT_EQ(percent_encode("a-b._~Z9"), "a-b._~Z9");
    // A space becomes %20, not a plus sign, and the slash is escaped too, so this suits a single
    // path segment or query value and not a whole path.
    EXPECT_EQ(percent_encode("a b/c?d&e"), "a%20b%2Fc%3Fd%26e");
    // Works byte by byte: the letter is two bytes in UTF-8, and each gets its own escape.
    EXPECT_EQ(percent_encode("é"), "%C3%A9");
}

}  // namespace
}  // namespace tk
