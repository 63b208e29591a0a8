#include "tests/support/openai_test_server.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <thread>

#include "batch_image_generator/support/base64.h"
#include "tests/support/gzip_body.h"

namespace tk::testing {
namespace {

using Clock = std::chrono::steady_clock;

const std::set<std::string, std::less<>> IMAGE_PARAMETERS = {
    "model",
    "prompt",
    "size",
    "quality",
    "background",
    "output_format",
    "output_compression",
    "n",
    "moderation",
    "response_format",
    "style",
    "user",
    "stream",
    "partial_images",
};
const std::set<std::string, std::less<>> VIDEO_PARAMETERS = {
    "model", "prompt", "seconds", "size", "input_reference",
};

std::string error_body(const std::string& message, const std::string& type, const Json& param,
                       const Json& code) {
    Json body;
    body["error"] = {{"message", message}, {"type", type}, {"param", param}, {"code", code}};
    return body.dump();
}

bool all_digits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The service's way of showing a key in its messages: first and last characters only.
std::string masked(const std::string& key) {
    if (key.size() < 8) {
        return "****";
    }
    return key.substr(0, 6) + std::string(8, '*') + key.substr(key.size() - 4);
}

}  // namespace

std::string fake_openai_key() {
    // Assembled at run time so no secret-looking literal sits in the sources.
    std::string key = "sk-";
    key += "test-";
    key += "not-a-real-key";
    return key;
}

const std::string& small_png_bytes() {
    static const std::string png = [] {
        static constexpr unsigned char BYTES[] = {
            0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49,
            0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x06,
            0x00, 0x00, 0x00, 0x72, 0xb6, 0x0d, 0x24, 0x00, 0x00, 0x00, 0x11, 0x49, 0x44,
            0x41, 0x54, 0x78, 0xda, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x42, 0x0d, 0x0c, 0x30,
            0x06, 0x00, 0x3e, 0x59, 0x06, 0xfb, 0xbd, 0x0b, 0x61, 0x65, 0x00, 0x00, 0x00,
            0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82,
        };
        return std::string(reinterpret_cast<const char*>(BYTES), sizeof BYTES);
    }();
    return png;
}

const std::string& small_mp4_bytes() {
    static const std::string mp4 = [] {
        static constexpr unsigned char BYTES[] = {
            0x00, 0x00, 0x00, 0x18, 'f',  't',  'y', 'p', 'm', 'p', '4',
            '2',  0x00, 0x00, 0x00, 0x00, 'm',  'p', '4', '2', 'i', 's',
            'o',  'm',  0x00, 0x00, 0x00, 0x08, 'f', 'r', 'e', 'e',
        };
        return std::string(reinterpret_cast<const char*>(BYTES), sizeof BYTES);
    }();
    return mp4;
}

namespace {

Json image_body(Json element) {
    Json body = {{"created", 1767225600}, {"data", Json::array({std::move(element)})}};
    body["usage"] = {{"input_tokens", 12}, {"output_tokens", 272}, {"total_tokens", 284}};
    return body;
}

}  // namespace

OpenAIReply OpenAIReply::image(const std::string& image_bytes) {
    return json(image_body({{"b64_json", base64_encode(image_bytes)}}));
}

OpenAIReply OpenAIReply::image(const std::string& image_bytes, const std::string& revised_prompt) {
    return json(
        image_body({{"b64_json", base64_encode(image_bytes)}, {"revised_prompt", revised_prompt}}));
}

OpenAIReply OpenAIReply::json(const Json& body) {
    OpenAIReply reply;
    reply.body = body.dump();
    return reply;
}

OpenAIReply OpenAIReply::error(int status, const std::string& message, const std::string& type,
                               const std::string& code) {
    OpenAIReply reply;
    reply.status = status;
    reply.body = error_body(message, type, nullptr, code.empty() ? Json(nullptr) : Json(code));
    return reply;
}

OpenAIReply OpenAIReply::insufficient_quota() {
    return error(429,
                 "You exceeded your current quota, please check your plan and billing details. For "
                 "more information on this error, read the docs: "
                 "https://platform.openai.com/docs/guides/error-codes/api-errors.",
                 "insufficient_quota", "insufficient_quota");
}

OpenAIReply OpenAIReply::billing_hard_limit() {
    return error(400, "Billing hard limit has been reached", "invalid_request_error",
                 "billing_hard_limit_reached");
}

OpenAIReply OpenAIReply::rate_limited() {
    OpenAIReply reply =
        error(429,
              "Rate limit reached for gpt-image-1 in organization org-test on images per minute "
              "(IPM): Limit 5, Used 5, Requested 1. Please try again in 12s.",
              "requests", "rate_limit_exceeded");
    reply.headers = {{"x-ratelimit-limit-requests", "5"},
                     {"x-ratelimit-remaining-requests", "0"},
                     {"x-ratelimit-reset-requests", "12s"}};
    return reply;
}

OpenAIReply OpenAIReply::rate_limited(std::chrono::milliseconds retry_after) {
    OpenAIReply reply = rate_limited();
    reply.headers.emplace_back("retry-after-ms", std::to_string(retry_after.count()));
    reply.headers.emplace_back("retry-after", std::to_string((retry_after.count() + 999) / 1000));
    return reply;
}

OpenAIReply OpenAIReply::server_error() {
    return error(500, "The server had an error while processing your request. Sorry about that!",
                 "server_error", "");
}

OpenAIReply OpenAIReply::invalid_request(const std::string& message) {
    return error(400, message, "invalid_request_error", "");
}

OpenAIReply OpenAIReply::model_not_found(const std::string& model) {
    return error(404, "The model `" + model + "` does not exist or you do not have access to it.",
                 "invalid_request_error", "model_not_found");
}

OpenAIReply OpenAIReply::slow(std::chrono::milliseconds delay) {
    OpenAIReply reply = image(small_png_bytes());
    reply.delay = delay;
    return reply;
}

OpenAIReply OpenAIReply::dropped() {
    OpenAIReply reply = image(small_png_bytes());
    reply.drop_connection = true;
    return reply;
}

OpenAIReply OpenAIReply::gzipped(OpenAIReply plain) {
    plain.body = gzip_repeated(plain.body);
    plain.content_encoding = "gzip";
    plain.content_type += "; charset=utf-8";
    return plain;
}

OpenAIReply OpenAIReply::gzip_bomb(std::size_t unpacked_bytes) {
    constexpr std::size_t BLOCK = 64 * 1024;
    OpenAIReply reply;
    reply.body = gzip_repeated(std::string(BLOCK, ' '), (unpacked_bytes + BLOCK - 1) / BLOCK);
    reply.content_encoding = "gzip";
    reply.content_type = "application/json; charset=utf-8";
    return reply;
}

std::vector<OpenAIModelEntry> menu_openai_models() {
    return {{"gpt-image-1.5", ""},
            {"gpt-image-1", ""},
            {"gpt-image-1-mini", ""},
            {"chatgpt-image-latest", ""},
            {"dall-e-3", ""},
            {"dall-e-2", ""},
            {"sora-2", ""},
            {"sora-2-pro", ""},
            {"gpt-4o", ""}};
}

std::vector<OpenAIModelEntry> todays_openai_models() {
    return {{"gpt-4o", ""},
            {"gpt-image-2", ""},
            {"gpt-image-2-mini", ""},
            {"gpt-image-1.5", "2026-12-01"},
            {"gpt-image-1-mini", "2026-12-01"},
            {"chatgpt-image-latest", "2026-12-01"},
            {"gpt-image-1", "2026-10-23"},
            {"sora-2", "2026-09-24"},
            {"text-embedding-3-small", ""}};
}

OpenAITestServer::OpenAITestServer(std::string api_key)
    : api_key_(api_key.empty() ? fake_openai_key() : std::move(api_key)),
      models_(menu_openai_models()) {
    set_default_image(small_png_bytes());
    auto& http = server_.server;

    http.Get("/v1/models", [this](const httplib::Request& req, httplib::Response& res) {
        const auto in_flight = record(req);
        if (!authorized(req, res)) {
            return;
        }
        if (auto reply = pop(models_replies_)) {
            answer(*reply, res);
            return;
        }
        Json data = Json::array();
        {
            std::lock_guard lock(mutex_);
            for (const OpenAIModelEntry& model : models_) {
                data.push_back(
                    {{"id", model.id},
                     {"object", "model"},
                     {"created", 1700000000},
                     {"owned_by", model.owned_by},
                     {"shutdown_date",
                      model.shutdown_date.empty() ? Json(nullptr) : Json(model.shutdown_date)}});
            }
        }
        res.set_content(Json{{"object", "list"}, {"data", std::move(data)}}.dump(),
                        "application/json");
    });

    http.Post(
        "/v1/images/generations", [this](const httplib::Request& req, httplib::Response& res) {
            const auto started = Clock::now();
            const auto in_flight = record(req);
            if (authorized(req, res)) {
                if (auto refusal = take_from_rate_limit(res)) {
                    answer(*refusal, res);
                } else if (auto reply = pop(image_replies_)) {
                    answer(*reply, res);
                } else {
                    const Json body = Json::parse(req.body, nullptr, false);
                    std::string problem;
                    Json param = nullptr;
                    std::string code;
                    if (body.is_discarded() || !body.is_object()) {
                        problem =
                            "We could not parse the JSON body of your request. (HINT: This likely "
                            "means you aren't using your HTTP library correctly.)";
                    } else {
                        for (const auto& [key, value] : body.items()) {
                            if (!IMAGE_PARAMETERS.contains(key)) {
                                problem = "Unknown parameter: '" + key + "'.";
                                param = key;
                                code = "unknown_parameter";
                                break;
                            }
                        }
                        if (problem.empty() &&
                            (!body.contains("prompt") || !body["prompt"].is_string() ||
                             body["prompt"].get<std::string>().empty())) {
                            problem = "Missing required parameter: 'prompt'.";
                            param = "prompt";
                            code = "missing_required_parameter";
                        }
                        const std::string format = body.value("output_format", std::string("png"));
                        if (problem.empty() && body.contains("output_compression")) {
                            const Json& c = body["output_compression"];
                            if (!c.is_number_integer() || c.get<int>() < 0 || c.get<int>() > 100) {
                                problem = "Invalid value for 'output_compression'.";
                                param = "output_compression";
                                code = "invalid_value";
                            } else if (format == "png" && c.get<int>() < 100) {
                                problem =
                                    "Compression less than 100 is not supported for PNG output "
                                    "format.";
                                param = "output_compression";
                            }
                        }
                    }
                    if (!problem.empty()) {
                        res.status = 400;
                        res.set_content(error_body(problem, "invalid_request_error", param,
                                                   code.empty() ? Json(nullptr) : Json(code)),
                                        "application/json");
                    } else {
                        std::string default_body;
                        std::chrono::milliseconds delay{0};
                        {
                            std::lock_guard lock(mutex_);
                            default_body = default_image_body_;
                            delay = default_image_delay_;
                        }
                        std::this_thread::sleep_for(delay);
                        // A charset parameter keeps cpp-httplib from compressing the answer, so a
                        // large image costs the fake service nothing but the copy.
                        res.set_content(std::move(default_body), "application/json; charset=utf-8");
                    }
                }
            }
            std::lock_guard lock(mutex_);
            handler_time_ += Clock::now() - started;
        });

    http.Post("/v1/videos", [this](const httplib::Request& req, httplib::Response& res) {
        const auto in_flight = record(req);
        if (!authorized(req, res)) {
            return;
        }
        if (auto reply = pop(create_replies_)) {
            answer(*reply, res);
            return;
        }
        if (!req.is_multipart_form_data()) {
            res.status = 400;
            res.set_content(
                error_body("Invalid Content-Type header (" + req.get_header_value("Content-Type") +
                               "), expected multipart/form-data.",
                           "invalid_request_error", nullptr, nullptr),
                "application/json");
            return;
        }
        Job job;
        std::string prompt;
        for (const auto& [name, part] : req.files) {
            if (!VIDEO_PARAMETERS.contains(name)) {
                res.status = 400;
                res.set_content(error_body("Unknown parameter: '" + name + "'.",
                                           "invalid_request_error", name, "unknown_parameter"),
                                "application/json");
                return;
            }
            if (name == "prompt") {
                prompt = part.content;
            } else if (name == "model") {
                job.model = part.content;
            } else if (name == "size") {
                job.size = part.content;
            } else if (name == "seconds") {
                job.seconds = part.content;
            }
        }
        if (prompt.empty()) {
            res.status = 400;
            res.set_content(
                error_body("Missing required parameter: 'prompt'.", "invalid_request_error",
                           "prompt", "missing_required_parameter"),
                "application/json");
            return;
        }
        if (!job.seconds.empty() && !all_digits(job.seconds)) {
            res.status = 400;
            res.set_content(error_body("Invalid value: '" + job.seconds +
                                           "'. Supported values are: '4', '8', and '12'.",
                                       "invalid_request_error", "seconds", "invalid_value"),
                            "application/json");
            return;
        }
        std::lock_guard lock(mutex_);
        if (!job_scripts_.empty()) {
            job.steps = std::move(job_scripts_.front());
            job_scripts_.pop_front();
        }
        if (job.steps.empty()) {
            job.steps = {
                {"queued", 0, nullptr}, {"in_progress", 40, nullptr}, {"completed", 100, nullptr}};
        }
        const std::string id = "video_" + std::string(4 - std::to_string(next_job_).size(), '0') +
                               std::to_string(next_job_) + "a1b2c3d4e5f6";
        ++next_job_;
        auto& stored = jobs_[id] = std::move(job);
        res.set_content(job_json(id, stored).dump(), "application/json");
    });

    http.Get(R"(/v1/videos/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        const auto in_flight = record(req);
        if (!authorized(req, res)) {
            return;
        }
        if (auto reply = pop(retrieve_replies_)) {
            answer(*reply, res);
            return;
        }
        std::lock_guard lock(mutex_);
        const std::string id = req.matches[1];
        const auto it = jobs_.find(id);
        if (it == jobs_.end()) {
            res.status = 404;
            res.set_content(error_body("Video with id '" + id + "' not found.",
                                       "invalid_request_error", nullptr, "not_found"),
                            "application/json");
            return;
        }
        Job& job = it->second;
        if (job.shown + 1 < job.steps.size()) {
            ++job.shown;
        }
        res.set_content(job_json(id, job).dump(), "application/json");
    });

    http.Get(R"(/v1/videos/([^/]+)/content)",
             [this](const httplib::Request& req, httplib::Response& res) {
                 const auto in_flight = record(req);
                 if (!authorized(req, res)) {
                     return;
                 }
                 if (auto reply = pop(content_replies_)) {
                     answer(*reply, res);
                     return;
                 }
                 std::lock_guard lock(mutex_);
                 const std::string id = req.matches[1];
                 const auto it = jobs_.find(id);
                 if (it == jobs_.end()) {
                     res.status = 404;
                     res.set_content(error_body("Video with id '" + id + "' not found.",
                                                "invalid_request_error", nullptr, "not_found"),
                                     "application/json");
                     return;
                 }
                 const Job& job = it->second;
                 const Json& status = job.steps[job.shown].status;
                 if (!status.is_string() ||
                     status.get<std::string>().find("ompleted") == std::string::npos) {
                     res.status = 400;
                     res.set_content(error_body("Video is not ready yet. Wait until its status is "
                                                "'completed'.",
                                                "invalid_request_error", nullptr, nullptr),
                                     "application/json");
                     return;
                 }
                 res.set_content(small_mp4_bytes(), "video/mp4");
             });

    // Like the service, answer many clients at once (cpp-httplib's default pool has 8 threads).
    http.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server_.start();
}

OpenAITestServer::~OpenAITestServer() {
    server_.stop();
}

std::string OpenAITestServer::base_url() const {
    return server_.base_url() + "/v1";
}

void OpenAITestServer::push_image_reply(OpenAIReply reply) {
    std::lock_guard lock(mutex_);
    image_replies_.push_back(std::move(reply));
}

void OpenAITestServer::set_default_image(const std::string& image_bytes) {
    std::string body = OpenAIReply::image(image_bytes).body;
    std::lock_guard lock(mutex_);
    default_image_body_ = std::move(body);
}

void OpenAITestServer::set_default_image_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    default_image_delay_ = delay;
}

void OpenAITestServer::push_video_create_reply(OpenAIReply reply) {
    std::lock_guard lock(mutex_);
    create_replies_.push_back(std::move(reply));
}

void OpenAITestServer::push_video_job(std::vector<VideoJobStep> steps) {
    std::lock_guard lock(mutex_);
    job_scripts_.push_back(std::move(steps));
}

void OpenAITestServer::push_video_retrieve_reply(OpenAIReply reply) {
    std::lock_guard lock(mutex_);
    retrieve_replies_.push_back(std::move(reply));
}

void OpenAITestServer::set_models(std::vector<OpenAIModelEntry> models) {
    std::lock_guard lock(mutex_);
    models_ = std::move(models);
}

void OpenAITestServer::push_models_reply(OpenAIReply reply) {
    std::lock_guard lock(mutex_);
    models_replies_.push_back(std::move(reply));
}

void OpenAITestServer::push_video_content_reply(OpenAIReply reply) {
    std::lock_guard lock(mutex_);
    content_replies_.push_back(std::move(reply));
}

std::vector<RecordedRequest> OpenAITestServer::requests() const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : requests_) {
        if (!(r.method == "GET" && r.path == "/v1/models")) {
            out.push_back(r);
        }
    }
    return out;
}

std::vector<RecordedRequest> OpenAITestServer::requests_to(const std::string& method,
                                                           const std::string& path_prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : requests_) {
        if (r.method == method && r.path.starts_with(path_prefix)) {
            out.push_back(r);
        }
    }
    return out;
}

int OpenAITestServer::max_in_flight() const {
    std::lock_guard lock(mutex_);
    return max_in_flight_;
}

void OpenAITestServer::set_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

std::chrono::nanoseconds OpenAITestServer::handler_time() const {
    std::lock_guard lock(mutex_);
    return handler_time_;
}

void OpenAITestServer::reset_handler_time() {
    std::lock_guard lock(mutex_);
    handler_time_ = std::chrono::nanoseconds{0};
}

std::shared_ptr<void> OpenAITestServer::record(const httplib::Request& req) {
    RecordedRequest recorded;
    recorded.method = req.method;
    recorded.path = req.path;
    for (const auto& [name, value] : req.headers) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        recorded.headers.emplace(std::move(lower), value);
    }
    recorded.body = req.body;
    if (req.is_multipart_form_data()) {
        for (const auto& [name, part] : req.files) {
            recorded.form.emplace_back(name, part.content);
            recorded.form_had_file = recorded.form_had_file || !part.filename.empty();
        }
    } else if (!req.body.empty()) {
        Json parsed = Json::parse(req.body, nullptr, false);
        if (!parsed.is_discarded()) {
            recorded.json = std::move(parsed);
        }
    }
    std::lock_guard lock(mutex_);
    recorded.received_at = clock_ ? clock_() : Clock::now();
    requests_.push_back(std::move(recorded));
    max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
    return std::shared_ptr<void>(nullptr, [this](void*) {
        std::lock_guard done(mutex_);
        --in_flight_;
    });
}

bool OpenAITestServer::authorized(const httplib::Request& req, httplib::Response& res) const {
    const std::string header = req.get_header_value("Authorization");
    if (header == "Bearer " + api_key_) {
        return true;
    }
    res.status = 401;
    if (header.empty()) {
        res.set_content(error_body("You didn't provide an API key. You need to provide your API "
                                   "key in an Authorization header using Bearer auth (i.e. "
                                   "Authorization: Bearer YOUR_KEY).",
                                   "invalid_request_error", nullptr, nullptr),
                        "application/json");
    } else {
        const std::string given = header.starts_with("Bearer ") ? header.substr(7) : header;
        res.set_content(error_body("Incorrect API key provided: " + masked(given) +
                                       ". You can find your API key at "
                                       "https://platform.openai.com/account/api-keys.",
                                   "invalid_request_error", nullptr, "invalid_api_key"),
                        "application/json");
    }
    return false;
}

void OpenAITestServer::set_rate_limit(int per_minute) {
    std::lock_guard lock(mutex_);
    rate_per_minute_ = per_minute;
    tokens_ = std::max(per_minute / 60.0, 1.0);
    refilled_at_ = std::chrono::steady_clock::now();
    rate_limited_answers_ = 0;
}

int OpenAITestServer::rate_limited_answers() const {
    std::lock_guard lock(mutex_);
    return rate_limited_answers_;
}

std::optional<OpenAIReply> OpenAITestServer::take_from_rate_limit(httplib::Response& res) {
    std::lock_guard lock(mutex_);
    if (rate_per_minute_ <= 0) {
        return std::nullopt;
    }
    const double per_second = rate_per_minute_ / 60.0;
    const auto now = std::chrono::steady_clock::now();
    tokens_ =
        std::min(std::max(per_second, 1.0),
                 tokens_ + std::chrono::duration<double>(now - refilled_at_).count() * per_second);
    refilled_at_ = now;
    const std::string limit = std::to_string(rate_per_minute_);
    if (tokens_ >= 1.0) {
        tokens_ -= 1.0;
        res.set_header("x-ratelimit-limit-requests", limit);
        res.set_header("x-ratelimit-remaining-requests", std::to_string(static_cast<int>(tokens_)));
        return std::nullopt;
    }
    ++rate_limited_answers_;
    const long long wait_ms =
        static_cast<long long>(std::ceil((1.0 - tokens_) / per_second * 1000.0));
    OpenAIReply refusal = OpenAIReply::error(
        429,
        "Rate limit reached for gpt-image-1 in organization org-test on requests per min (RPM): "
        "Limit " +
            limit + ", Used " + limit + ", Requested 1. Please try again in " +
            std::to_string(wait_ms) + "ms.",
        "requests", "rate_limit_exceeded");
    refusal.headers = {{"x-ratelimit-limit-requests", limit},
                       {"x-ratelimit-remaining-requests", "0"},
                       {"x-ratelimit-reset-requests", std::to_string(wait_ms) + "ms"},
                       {"retry-after-ms", std::to_string(wait_ms)},
                       {"retry-after", std::to_string((wait_ms + 999) / 1000)}};
    return refusal;
}

std::optional<OpenAIReply> OpenAITestServer::pop(std::deque<OpenAIReply>& queue) {
    std::lock_guard lock(mutex_);
    if (queue.empty()) {
        return std::nullopt;
    }
    OpenAIReply reply = std::move(queue.front());
    queue.pop_front();
    return reply;
}

void OpenAITestServer::answer(const OpenAIReply& reply, httplib::Response& res) {
    if (reply.before_answer) {
        reply.before_answer();
    }
    if (reply.delay.count() > 0) {
        std::this_thread::sleep_for(reply.delay);
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) {
        res.set_header(name, value);
    }
    if (!reply.content_encoding.empty()) {
        res.set_header("Content-Encoding", reply.content_encoding);
    }
    if (reply.drip.count() > 0) {
        auto body = std::make_shared<std::string>(reply.body);
        res.set_content_provider(
            body->size(), reply.content_type,
            [body, drip = reply.drip](size_t offset, size_t, httplib::DataSink& sink) {
                std::this_thread::sleep_for(drip);
                return sink.write(body->data() + offset, 1);
            });
        return;
    }
    if (reply.chunked) {
        auto body = std::make_shared<std::string>(reply.body);
        res.set_chunked_content_provider(
            reply.content_type, [body](size_t offset, httplib::DataSink& sink) {
                if (offset >= body->size()) {
                    sink.done();
                    return true;
                }
                return sink.write(body->data() + offset,
                                  std::min<size_t>(body->size() - offset, 64 << 10));
            });
        return;
    }
    if (reply.drop_connection) {
        auto body = std::make_shared<std::string>(reply.body);
        res.set_content_provider(body->size(), reply.content_type,
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset > 0) {
                                         return false;  // close mid-body
                                     }
                                     sink.write(body->data(), body->size() / 2);
                                     return true;
                                 });
        return;
    }
    res.set_content(reply.body, reply.content_type);
}

Json OpenAITestServer::job_json(const std::string& id, const Job& job) const {
    const VideoJobStep& step = job.steps[job.shown];
    Json out = {{"id", id}, {"object", "video"}, {"created_at", 1767225600}};
    if (!step.status.is_null()) {
        out["status"] = step.status;
    }
    out["model"] = job.model.empty() ? "sora-2" : job.model;
    if (!step.progress.is_null()) {
        out["progress"] = step.progress;
    }
    out["seconds"] = job.seconds.empty() ? "4" : job.seconds;
    out["size"] = job.size.empty() ? "720x1280" : job.size;
    out["error"] = step.error;
    return out;
}

}  // namespace tk::testing
