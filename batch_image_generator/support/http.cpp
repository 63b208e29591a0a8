#include "batch_image_generator/support/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include "batch_image_generator/support/errors.h"
#include "batch_image_generator/support/text.h"

namespace tk {
namespace {

void ensure_curl_initialized() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    HttpResponse response;
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    std::chrono::milliseconds timeout{};
    curl_off_t last_down = 0;
    curl_off_t last_up = 0;
    bool idle_timeout = false;
    std::uint64_t max_body_bytes = 0;  // 0: no limit
    bool too_large = false;
    long block_status = 0;  // status of the header block being read (1xx blocks come first)
    const HttpBodySink* sink = nullptr;
    std::uint64_t body_bytes = 0;   // received so far, held or handed to the sink
    std::exception_ptr sink_error;  // what the sink threw; it must not cross libcurl
    const std::function<bool()>* stop_requested = nullptr;
    bool stopped = false;

    // True when the body goes to the sink rather than into the response.
    bool streams_body() const {
        return sink != nullptr && block_status >= 200 && block_status < 300;
    }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t length = size * count;
    // The count never exceeds the limit, so the difference cannot wrap.
    if (t->max_body_bytes != 0 && length > t->max_body_bytes - t->body_bytes) {
        t->too_large = true;
        return 0;  // any count other than `length` makes libcurl abandon the transfer
    }
    if (t->streams_body()) {
        try {
            (*t->sink)(std::string_view(data, length));
        } catch (...) {
            t->sink_error = std::current_exception();
            return 0;
        }
    } else {
        t->response.body.append(data, length);
    }
    t->body_bytes += length;
    t->last_activity = std::chrono::steady_clock::now();
    return length;
}

// The value of a decimal header, or nullopt when it does not start with a digit.
std::optional<unsigned long long> header_number(const std::string& value) {
    char* end = nullptr;
    const unsigned long long number = std::strtoull(value.c_str(), &end, 10);
    if (value.empty() || value[0] < '0' || value[0] > '9' || end == value.c_str()) {
        return std::nullopt;
    }
    return number;
}

// True when the finished header block announces a body longer than the limit that is sent as
// it is (so its decoded length is the announced one).
bool announces_too_long_body(const Transfer& t) {
    if (t.max_body_bytes == 0) {
        return false;
    }
    const std::string encoding = to_lower(t.response.header("Content-Encoding"));
    if (!encoding.empty() && encoding != "identity") {
        return false;  // a decoded body has a length of its own; the body callback counts it
    }
    const auto length = header_number(t.response.header("Content-Length"));
    return length && *length > t.max_body_bytes;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    t->last_activity = std::chrono::steady_clock::now();
    if (line.empty()) {
        // The end of a header block: a final answer that announces too long a body is not read.
        if (t->block_status >= 200 && announces_too_long_body(*t)) {
            t->too_large = true;
            return 0;
        }
        return size * count;
    }
    if (line.starts_with("HTTP/")) {
        // A new status line (after a 100 Continue or a redirect) starts a new header block.
        t->response.headers.clear();
        t->response.reason.clear();
        const size_t first = line.find(' ');
        const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        if (second != std::string_view::npos) {
            t->response.reason = trim(line.substr(second + 1));
        }
        t->block_status = 0;
        if (first != std::string_view::npos) {
            const std::string_view code = line.substr(first + 1, second - first - 1);
            std::from_chars(code.data(), code.data() + code.size(), t->block_status);
        }
        return size * count;
    }
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        t->response.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        // Room for the announced body at once, instead of growing it chunk by chunk (a hint
        // only, capped, so a wrong length costs nothing but memory).
        const auto& [name, value] = t->response.headers.back();
        if (to_lower(name) == "content-length" && !t->streams_body()) {
            unsigned long long most = 64ULL << 20;
            if (t->max_body_bytes != 0) {
                most = std::min<unsigned long long>(most, t->max_body_bytes);
            }
            const auto length = header_number(value);
            if (length && *length > t->response.body.capacity()) {
                t->response.body.reserve(static_cast<size_t>(std::min(*length, most)));
            }
        }
    }
    return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t now_down, curl_off_t, curl_off_t now_up) {
    auto* t = static_cast<Transfer*>(user);
    if (t->stop_requested != nullptr && (*t->stop_requested)()) {
        t->stopped = true;
        return 1;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now_down != t->last_down || now_up != t->last_up) {
        t->last_down = now_down;
        t->last_up = now_up;
        t->last_activity = now;
        return 0;
    }
    if (now - t->last_activity > t->timeout) {
        t->idle_timeout = true;
        return 1;
    }
    return 0;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
    const std::string wanted = to_lower(name);
    for (const auto& [key, value] : headers) {
        if (to_lower(key) == wanted) {
            return value;
        }
    }
    return {};
}

HttpResponse http_send(const HttpRequest& request) {
    ensure_curl_initialized();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        throw HttpTransportError(HttpTransportError::Kind::other, "could not start an HTTP client");
    }
    CURL* c = curl.get();
    Transfer transfer;
    transfer.timeout = request.timeout;
    transfer.max_body_bytes = request.max_body_bytes;
    transfer.sink = request.body_sink ? &request.body_sink : nullptr;
    transfer.stop_requested = request.stop_requested ? &request.stop_requested : nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (request.total_timeout.count() > 0) {
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "TessalineKorvanta/0.1");
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add_header = [&headers](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next) {
            headers.release();
            headers.reset(next);
        }
    };
    for (const auto& [name, value] : request.headers) {
        add_header(name + ": " + value);
    }
    add_header("Expect:");

    std::unique_ptr<curl_mime, MimeDeleter> mime;
    if (!request.form.empty()) {
        mime.reset(curl_mime_init(c));
        for (const auto& field : request.form) {
            curl_mimepart* part = curl_mime_addpart(mime.get());
            curl_mime_name(part, field.name.c_str());
            if (!field.file_path.empty()) {
                if (curl_mime_filedata(part, field.file_path.c_str()) != CURLE_OK) {
                    throw HttpTransportError(HttpTransportError::Kind::other,
                                             "could not read " + field.file_path);
                }
                curl_mime_filename(part, field.filename.c_str());
            } else {
                curl_mime_data(part, field.value.data(), field.value.size());
            }
        }
        curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    } else if (request.has_body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (request.method == "GET" && request.form.empty() && !request.has_body) {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (request.method != "POST") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode code = curl_easy_perform(c);
    if (transfer.sink_error) {
        std::rethrow_exception(transfer.sink_error);
    }
    if (transfer.stopped) {
        throw CancellationRequested("Generation cancelled.");
    }
    if (code != CURLE_OK) {
        long connect_ok = 0;
        double connect_time = 0;
        curl_easy_getinfo(c, CURLINFO_CONNECT_TIME, &connect_time);
        connect_ok = connect_time > 0 ? 1 : 0;
        const std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
        using Kind = HttpTransportError::Kind;
        if (transfer.too_large) {
            throw HttpTransportError(Kind::too_large, "The server's answer is larger than " +
                                                          byte_size_text(request.max_body_bytes) +
                                                          "; it was not read.");
        }
        switch (code) {
            case CURLE_COULDNT_CONNECT:
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
            case CURLE_SEND_ERROR:
            case CURLE_SSL_CONNECT_ERROR:
                throw HttpTransportError(Kind::unreachable, detail);
            case CURLE_OPERATION_TIMEDOUT:
                throw HttpTransportError(connect_ok ? Kind::read_timeout : Kind::connect_timeout,
                                         detail);
            case CURLE_ABORTED_BY_CALLBACK:
                if (transfer.idle_timeout) {
                    throw HttpTransportError(
                        connect_ok ? Kind::read_timeout : Kind::connect_timeout,
                        "no answer within " + std::to_string(request.timeout.count()) + " ms");
                }
                throw HttpTransportError(Kind::other, detail);
            case CURLE_RECV_ERROR:
            case CURLE_PARTIAL_FILE:
            case CURLE_GOT_NOTHING:
                throw HttpTransportError(Kind::dropped, detail);
            default:
                throw HttpTransportError(Kind::other, detail);
        }
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    if (transfer.response.reason.empty()) {
        transfer.response.reason = http_reason_phrase(transfer.response.status);
    }
    return std::move(transfer.response);
}

std::string byte_size_text(std::uint64_t bytes) {
    struct Unit {
        std::uint64_t size;
        const char* name;
    };
    static constexpr Unit UNITS[] = {{1ULL << 30, " GB"}, {1ULL << 20, " MB"}, {1ULL << 10, " KB"}};
    for (const Unit& unit : UNITS) {
        if (bytes != 0 && bytes % unit.size == 0) {
            return std::to_string(bytes / unit.size) + unit.name;
        }
    }
    return std::to_string(bytes) + " bytes";
}

std::string http_reason_phrase(long status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 413:
            return "Request Entity Too Large";
        case 415:
            return "Unsupported Media Type";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return {};
    }
}

std::string percent_encode(std::string_view text) {
    // libcurl keeps the unreserved characters of RFC 3986 and escapes every other byte as %XX
    // (upper-case hex); it needs no handle for this. It would take a length of 0 as "up to the
    // first NUL", so empty text is answered here.
    if (text.empty()) {
        return {};
    }
    std::unique_ptr<char, decltype(&curl_free)> escaped(
        curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())), &curl_free);
    if (!escaped) {
        throw std::bad_alloc();
    }
    return std::string(escaped.get());
}

}  // namespace tk
