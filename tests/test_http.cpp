#include "batch_image_generator/support/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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
        server_.server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            std::string out = req.get_header_value("Content-Type") + "|" + req.body;
            for (const auto& [name, file] : req.files) {
                out += "|" + name + "=" + file.content;
            }
            res.set_content(out, "text/plain");
        });
        server_.server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(600ms);
            res.set_content("late", "text/plain");
        });
        server_.server.Get("/drop", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(1000, "application/octet-stream",
                                     [](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset > 0) {
                                             return false;  // close mid-body
                                         }
                                         sink.write("0123456789", 10);
                                         return true;
                                     });
        });
        server_.start();
    }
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
    EXPECT_EQ(res.header("content-type"), "text/plain");
}

TEST_F(HttpSendTest, ErrorStatusIsAResponseNotAnException) {
    HttpRequest req;
    req.url = server_.base_url() + "/missing";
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
    form.form = {{"model", "sora-2"}, {"seconds", "8"}};
    const std::string body = http_send(form).body;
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
        req.timeout = 200ms;
        try {
            http_send(req);
            ADD_FAILURE() << "no error for " << c.url;
        } catch (const HttpTransportError& e) {
            EXPECT_EQ(e.kind, c.kind) << c.url << ": " << e.what();
        }
    }
}

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
    EXPECT_EQ(percent_encode("a-b._~Z9"), "a-b._~Z9");
    EXPECT_EQ(percent_encode("a b/c?d&e"), "a%20b%2Fc%3Fd%26e");
    EXPECT_EQ(percent_encode("é"), "%C3%A9");
}

}  // namespace
}  // namespace tk
