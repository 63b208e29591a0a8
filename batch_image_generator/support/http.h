#pragma once
// One blocking HTTP/HTTPS exchange over libcurl. Transport failures are reported as
// HttpTransportError with a kind that tells "unreachable" from "timed out while reading".

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tk {

struct HttpFormField {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // Raw body; sent when `has_body` is true (an empty body is still a body).
    std::string body;
    bool has_body = false;
    // multipart/form-data text fields; when non-empty they form the body.
    std::vector<HttpFormField> form;
    // Limit for connecting and for each wait for data (no total limit on a transfer that
    // keeps making progress).
    std::chrono::milliseconds timeout{120000};
};

struct HttpResponse {
    long status = 0;
    std::string reason;  // reason phrase of the status line, or the standard one
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // First header with this name (case-insensitive), or empty.
    std::string header(std::string_view name) const;
};

class HttpTransportError : public std::runtime_error {
  public:
    enum class Kind {
        unreachable,      // refused, no route, name not resolved, failure while sending
        connect_timeout,  // no connection within the time limit
        read_timeout,     // connected, but the answer did not arrive within the time limit
        dropped,          // the connection broke while the answer was being read
        other,
    };
    HttpTransportError(Kind kind, const std::string& message)
        : std::runtime_error(message), kind(kind) {}
    Kind kind;
};

// Sends the request and reads the whole answer. Any HTTP status is a response, not an error.
HttpResponse http_send(const HttpRequest& request);

// Standard reason phrase of an HTTP status ("Not Found"), or empty when unknown.
std::string http_reason_phrase(long status);

// Percent-encodes one path segment or query value: every byte except ASCII letters, digits
// and "-._~" becomes %XX (upper-case hex).
std::string percent_encode(std::string_view text);

}  // namespace tk
