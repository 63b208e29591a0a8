#pragma once
// One blocking HTTP/HTTPS exchange over libcurl. Transport failures are reported as
// HttpTransportError with a kind that tells "unreachable" from "timed out while reading".

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tk {

struct HttpFormField {
    std::string name;
    std::string value;
    // When not empty, the part is this file's content, read as it is sent, under the name
    // `filename` (`value` is then not sent).
    std::string file_path = {};
    std::string filename = {};
};

// Takes the bytes of an answer body piece by piece, in order, as they arrive.
using HttpBodySink = std::function<void(std::string_view)>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // Raw body; sent when `has_body` is true (an empty body is still a body).
    std::string body;
    bool has_body = false;
    // multipart/form-data fields (text, or a file); when non-empty they form the body.
    std::vector<HttpFormField> form;
    // Limit for connecting and for each wait for data (a transfer that keeps making progress
    // may take longer, unless `total_timeout` bounds it).
    std::chrono::milliseconds timeout{120000};
    // Limit for the whole exchange, from connecting to the last byte of the answer; zero for
    // none. Running out of it is a connect_timeout or read_timeout like the idle limit.
    std::chrono::milliseconds total_timeout{0};
    // Most bytes of answer body accepted, counted after content decoding (a small gzip body
    // may unpack to far more); zero for no limit. A longer answer is abandoned as soon as it is
    // known to be longer (an announced length, or the byte past the limit) with the kind
    // too_large; at most this many bytes are ever held.
    std::uint64_t max_body_bytes = 0;
    // When set, the body of a 2xx answer goes here as it arrives instead of into the response
    // (whose body then stays empty); the body of any other status is read into the response as
    // usual. The limits above apply alike. An exception thrown by the sink abandons the
    // exchange and reaches the caller of http_send unchanged.
    HttpBodySink body_sink;
    // Asked while the exchange runs, at least about once a second even while no byte arrives;
    // once it answers true the exchange is abandoned at once and http_send throws
    // CancellationRequested.
    std::function<bool()> stop_requested;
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
        too_large,        // the answer body is longer than the request's max_body_bytes
        other,
    };
    HttpTransportError(Kind kind, const std::string& message)
        : std::runtime_error(message), kind(kind) {}
    Kind kind;
};

// Sends the request and reads the whole answer. Any HTTP status is a response, not an error.
// Throws HttpTransportError, CancellationRequested (see stop_requested) or what the body sink
// threw.
HttpResponse http_send(const HttpRequest& request);

// A byte count for messages: "4 GB", "256 MB", "64 KB" for whole multiples of 1024^3, 1024^2
// and 1024 bytes, otherwise "1000 bytes".
std::string byte_size_text(std::uint64_t bytes);

// Standard reason phrase of an HTTP status ("Not Found"), or empty when unknown.
std::string http_reason_phrase(long status);

// Percent-encodes one path segment or query value: every byte except ASCII letters, digits
// and "-._~" becomes %XX (upper-case hex).
std::string percent_encode(std::string_view text);

}  // namespace tk
