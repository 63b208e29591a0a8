#include "tests/support/openai_test_server.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>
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

// The service's 400 answer to an image request body it refuses; nothing when it takes it.
std::optional<OpenAIReply> image_request_refusal(const Json& body) {
    std::string problem;
    Json param = nullptr;
    std::string code;
    if (body.is_discarded() || !body.is_object()) {
        problem =
            "We could not parse the JSON body of your request. (HINT: This likely means you "
            "aren't using your HTTP library correctly.)";
    } else {
        for (const auto& [key, value] : body.items()) {
            if (!IMAGE_PARAMETERS.contains(key)) {
                problem = "Unknown parameter: '" + key + "'.";
                param = key;
                code = "unknown_parameter";
                break;
            }
        }
        if (problem.empty() && (!body.contains("prompt") || !body["prompt"].is_string() ||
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
                problem = "Compression less than 100 is not supported for PNG output format.";
                param = "output_compression";
            }
        }
    }
    if (problem.empty()) {
        return std::nullopt;
    }
    OpenAIReply reply;
    reply.status = 400;
    reply.body = error_body(problem, "invalid_request_error", param,
                            code.empty() ? Json(nullptr) : Json(code));
    return reply;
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
    set_batch_image(small_png_bytes());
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
                    const std::optional<OpenAIReply> refusal = image_request_refusal(body);
                    if (refusal) {
                        answer(*refusal, res);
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

    // Files: uploads (multipart: purpose and file), their objects, and their content; a
    // batch's results files are made as they are sent.
    http.Post("/v1/files", [this](const httplib::Request& req, httplib::Response& res) {
        const auto in_flight = record(req);
        if (!authorized(req, res)) {
            return;
        }
        const auto refuse = [&res](const std::string& message, const Json& param,
                                   const Json& code) {
            res.status = 400;
            res.set_content(error_body(message, "invalid_request_error", param, code),
                            "application/json");
        };
        if (!req.is_multipart_form_data()) {
            refuse("Invalid Content-Type header (" + req.get_header_value("Content-Type") +
                       "), expected multipart/form-data.",
                   nullptr, nullptr);
            return;
        }
        if (!req.has_file("purpose")) {
            refuse("Missing required parameter: 'purpose'.", "purpose",
                   "missing_required_parameter");
            return;
        }
        if (!req.has_file("file") || req.get_file_value("file").filename.empty()) {
            refuse("Missing required parameter: 'file'.", "file", "missing_required_parameter");
            return;
        }
        const std::string purpose = req.get_file_value("purpose").content;
        static const std::set<std::string> PURPOSES = {"assistants", "batch",     "fine-tune",
                                                       "vision",     "user_data", "evals"};
        if (!PURPOSES.contains(purpose)) {
            refuse("'" + purpose +
                       "' is not one of ['assistants', 'batch', 'fine-tune', 'vision', "
                       "'user_data', 'evals'] - 'purpose'",
                   "purpose", "invalid_value");
            return;
        }
        const httplib::MultipartFormData& part = req.get_file_value("file");
        if (purpose == "batch" && !part.filename.ends_with(".jsonl")) {
            refuse("Invalid file format for Batch API. Must be .jsonl", "file", nullptr);
            return;
        }
        std::lock_guard lock(mutex_);
        const std::string id = "file-" + std::to_string(next_file_++) + "Tk9bQx2";
        StoredFile& file = files_[id];
        file.purpose = purpose;
        file.filename = part.filename;
        file.content = part.content;
        file.created_at = 1767225600 + next_file_;
        res.set_content(file_json(id, file).dump(), "application/json");
    });

    const auto no_such_file = [](const std::string& id, httplib::Response& res) {
        res.status = 404;
        res.set_content(
            error_body("No such File object: " + id, "invalid_request_error", "id", nullptr),
            "application/json");
    };
    http.Get(R"(/v1/files/([^/]+))",
             [this, no_such_file](const httplib::Request& req, httplib::Response& res) {
                 const auto in_flight = record(req);
                 if (!authorized(req, res)) {
                     return;
                 }
                 std::lock_guard lock(mutex_);
                 const auto it = files_.find(req.matches[1]);
                 if (it == files_.end()) {
                     no_such_file(req.matches[1], res);
                     return;
                 }
                 res.set_content(file_json(it->first, it->second).dump(), "application/json");
             });
    http.Get(R"(/v1/files/([^/]+)/content)",
             [this, no_such_file](const httplib::Request& req, httplib::Response& res) {
                 const auto in_flight = record(req);
                 if (!authorized(req, res)) {
                     return;
                 }
                 std::unique_lock lock(mutex_);
                 const auto it = files_.find(req.matches[1]);
                 if (it == files_.end()) {
                     no_such_file(req.matches[1], res);
                     return;
                 }
                 const StoredFile& file = it->second;
                 if (file.batch_id.empty()) {
                     res.set_content(file.content, "application/octet-stream");
                     return;
                 }
                 ++result_downloads_;
                 // The lines are made one at a time as the client takes them.
                 struct Cursor {
                     std::shared_ptr<const Batch> batch;
                     bool error_file = false;
                     std::size_t next = 0;
                     std::string pending;
                     std::size_t sent = 0;
                 };
                 auto cursor = std::make_shared<Cursor>();
                 cursor->batch = std::make_shared<const Batch>(batches_.at(file.batch_id));
                 cursor->error_file = file.error_file;
                 lock.unlock();
                 res.set_chunked_content_provider(
                     "application/octet-stream", [this, cursor](size_t, httplib::DataSink& sink) {
                         while (cursor->sent >= cursor->pending.size()) {
                             if (cursor->next >= cursor->batch->requests.size()) {
                                 sink.done();
                                 return true;
                             }
                             std::lock_guard lock(mutex_);
                             const std::size_t i = cursor->next++;
                             if (line_is_error(*cursor->batch, i) == cursor->error_file) {
                                 cursor->pending = result_line(*cursor->batch, i).first;
                                 cursor->sent = 0;
                             }
                         }
                         const std::size_t piece =
                             std::min<std::size_t>(cursor->pending.size() - cursor->sent, 1 << 20);
                         if (!sink.write(cursor->pending.data() + cursor->sent, piece)) {
                             return false;
                         }
                         cursor->sent += piece;
                         return true;
                     });
             });

    // Batches: create, list, retrieve (each look moves the batch on), cancel.
    http.Post("/v1/batches", [this, no_such_file](const httplib::Request& req,
                                                  httplib::Response& res) {
        const auto in_flight = record(req);
        if (!authorized(req, res)) {
            return;
        }
        if (auto reply = pop(batch_create_replies_)) {
            answer(*reply, res);
            return;
        }
        const auto refuse = [&res](const std::string& message, const Json& param,
                                   const Json& code) {
            res.status = 400;
            res.set_content(error_body(message, "invalid_request_error", param, code),
                            "application/json");
        };
        const Json body = Json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) {
            refuse(
                "We could not parse the JSON body of your request. (HINT: This likely means "
                "you aren't using your HTTP library correctly.)",
                nullptr, nullptr);
            return;
        }
        for (const char* key : {"input_file_id", "endpoint", "completion_window"}) {
            if (!body.contains(key) || !body[key].is_string()) {
                refuse(std::string("Missing required parameter: '") + key + "'.", key,
                       "missing_required_parameter");
                return;
            }
        }
        for (const auto& [key, value] : body.items()) {
            if (key != "input_file_id" && key != "endpoint" && key != "completion_window" &&
                key != "metadata" && key != "output_expires_after") {
                refuse("Unknown parameter: '" + key + "'.", key, "unknown_parameter");
                return;
            }
        }
        const std::string window = body["completion_window"];
        if (window != "24h") {
            refuse("Invalid value: '" + window + "'. Supported values are: '24h'.",
                   "completion_window", "invalid_value");
            return;
        }
        const std::string endpoint = body["endpoint"];
        static const std::set<std::string> ENDPOINTS = {
            "/v1/responses",   "/v1/chat/completions",   "/v1/embeddings",   "/v1/completions",
            "/v1/moderations", "/v1/images/generations", "/v1/images/edits", "/v1/videos"};
        if (!ENDPOINTS.contains(endpoint)) {
            refuse("Invalid value: '" + endpoint + "'. Supported values are: '" +
                       "/v1/responses', '/v1/chat/completions', '/v1/embeddings', "
                       "'/v1/completions', '/v1/moderations', '/v1/images/generations', "
                       "'/v1/images/edits' and '/v1/videos'.",
                   "endpoint", "invalid_value");
            return;
        }
        std::lock_guard lock(mutex_);
        const std::string input_file_id = body["input_file_id"];
        const auto file = files_.find(input_file_id);
        if (file == files_.end()) {
            no_such_file(input_file_id, res);
            return;
        }
        if (file->second.purpose != "batch") {
            refuse("The input file must have purpose 'batch', not '" + file->second.purpose + "'.",
                   "input_file_id", "invalid_value");
            return;
        }
        Batch batch;
        batch.id = "batch_" + std::to_string(next_batch_++) + "c0ffee";
        batch.input_file_id = input_file_id;
        batch.endpoint = endpoint;
        batch.metadata = body.contains("metadata") ? body["metadata"] : Json(nullptr);
        batch.created_at = 1767225600 + next_batch_;
        if (!batch_scripts_.empty()) {
            batch.script = std::move(batch_scripts_.front());
            batch_scripts_.pop_front();
        }
        // What the service checks while the batch is "validating": every line is one request
        // object for this endpoint with its own custom_id.
        Json errors = Json::array();
        std::set<std::string> ids;
        std::size_t line_number = 0;
        std::istringstream lines(file->second.content);
        for (std::string line; std::getline(lines, line);) {
            ++line_number;
            if (line.empty()) {
                continue;
            }
            const Json request = Json::parse(line, nullptr, false);
            std::string problem;
            if (request.is_discarded() || !request.is_object()) {
                problem = "This line is not parseable as valid JSON.";
            } else if (!request.contains("custom_id") || !request["custom_id"].is_string()) {
                problem = "Missing required parameter: 'custom_id'.";
            } else if (request.value("method", std::string()) != "POST") {
                problem = "The method must be 'POST'.";
            } else if (request.value("url", std::string()) != endpoint) {
                problem = "The url provided for this request does not match the batch endpoint.";
            } else if (!ids.insert(request["custom_id"].get<std::string>()).second) {
                problem = "The custom_id for this request is a duplicate of another request.";
            } else if (!request.contains("body") || !request["body"].is_object()) {
                problem = "Missing required parameter: 'body'.";
            }
            if (!problem.empty()) {
                errors.push_back({{"code", "invalid_request"},
                                  {"message", problem},
                                  {"param", nullptr},
                                  {"line", line_number}});
                continue;
            }
            batch.requests.emplace_back(request["custom_id"].get<std::string>(), request["body"]);
        }
        if (batch.requests.size() > 50000) {
            errors.push_back({{"code", "too_many_requests"},
                              {"message", "The batch input file holds more than 50,000 requests."},
                              {"param", nullptr},
                              {"line", nullptr}});
        }
        if (batch.requests.empty() && errors.empty()) {
            errors.push_back({{"code", "empty_file"},
                              {"message", "The batch input file is empty."},
                              {"param", nullptr},
                              {"line", nullptr}});
        }
        if (!errors.empty()) {
            batch.errors = {{"object", "list"}, {"data", std::move(errors)}};
        }
        batch_order_.push_back(batch.id);
        const Batch& stored = batches_[batch.id] = std::move(batch);
        res.set_content(batch_json(stored).dump(), "application/json");
    });

    const auto no_such_batch = [](const std::string& id, httplib::Response& res) {
        res.status = 404;
        res.set_content(
            error_body("No such Batch object: " + id, "invalid_request_error", "id", nullptr),
            "application/json");
    };
    http.Get("/v1/batches", [this](const httplib::Request& req, httplib::Response& res) {
        const auto in_flight = record(req);
        if (!authorized(req, res)) {
            return;
        }
        std::size_t limit = 20;
        if (req.has_param("limit")) {
            limit = std::clamp<std::size_t>(std::stoul(req.get_param_value("limit")), 1, 100);
        }
        const std::string after = req.get_param_value("after");
        std::lock_guard lock(mutex_);
        Json data = Json::array();
        bool started = after.empty();
        bool more = false;
        for (auto id = batch_order_.rbegin(); id != batch_order_.rend(); ++id) {
            if (!started) {
                started = *id == after;
                continue;
            }
            if (data.size() == limit) {
                more = true;
                break;
            }
            data.push_back(batch_json(batches_.at(*id)));
        }
        Json out = {{"object", "list"}, {"data", data}};
        out["first_id"] = data.empty() ? Json(nullptr) : data.front()["id"];
        out["last_id"] = data.empty() ? Json(nullptr) : data.back()["id"];
        out["has_more"] = more;
        res.set_content(out.dump(), "application/json");
    });
    http.Get(R"(/v1/batches/([^/]+))",
             [this, no_such_batch](const httplib::Request& req, httplib::Response& res) {
                 const auto in_flight = record(req);
                 if (!authorized(req, res)) {
                     return;
                 }
                 std::lock_guard lock(mutex_);
                 const auto it = batches_.find(req.matches[1]);
                 if (it == batches_.end()) {
                     no_such_batch(req.matches[1], res);
                     return;
                 }
                 advance(it->second);
                 res.set_content(batch_json(it->second).dump(), "application/json");
             });
    http.Post(R"(/v1/batches/([^/]+)/cancel)", [this, no_such_batch](const httplib::Request& req,
                                                                     httplib::Response& res) {
        const auto in_flight = record(req);
        if (!authorized(req, res)) {
            return;
        }
        std::lock_guard lock(mutex_);
        const auto it = batches_.find(req.matches[1]);
        if (it == batches_.end()) {
            no_such_batch(req.matches[1], res);
            return;
        }
        Batch& batch = it->second;
        static const std::set<std::string> ENDED = {"completed", "failed", "expired", "cancelled"};
        if (ENDED.contains(batch.status)) {
            res.status = 409;
            res.set_content(error_body("Cannot cancel a batch with status '" + batch.status + "'.",
                                       "invalid_request_error", nullptr, nullptr),
                            "application/json");
            return;
        }
        if (!batch.cancel_requested) {
            // What has finished by now is kept; the rest is not run.
            batch.script.finished = static_cast<int>(finished_requests(batch));
            batch.cancel_requested = true;
            batch.status = "cancelling";
        }
        res.set_content(batch_json(batch).dump(), "application/json");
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

void OpenAITestServer::push_batch_create_reply(OpenAIReply reply) {
    std::lock_guard lock(mutex_);
    batch_create_replies_.push_back(std::move(reply));
}

void OpenAITestServer::push_batch_script(BatchScript script) {
    std::lock_guard lock(mutex_);
    batch_scripts_.push_back(std::move(script));
}

void OpenAITestServer::set_batch_line_reply(const std::string& prompt_part, OpenAIReply reply) {
    std::lock_guard lock(mutex_);
    batch_line_replies_.emplace_back(prompt_part, std::move(reply));
}

void OpenAITestServer::set_batch_image(const std::string& image_bytes) {
    auto b64 = std::make_shared<const std::string>(base64_encode(image_bytes));
    std::lock_guard lock(mutex_);
    batch_image_b64_ = std::move(b64);
}

int OpenAITestServer::result_downloads() const {
    std::lock_guard lock(mutex_);
    return result_downloads_;
}

Json OpenAITestServer::file_json(const std::string& id, const StoredFile& file) const {
    // A results file is made as it is sent, so its size is not known here; it shows as 0.
    const std::size_t bytes = file.batch_id.empty() ? file.content.size() : 0;
    return {{"object", "file"},         {"id", id},
            {"purpose", file.purpose},  {"filename", file.filename},
            {"bytes", bytes},           {"created_at", file.created_at},
            {"expires_at", nullptr},    {"status", "processed"},
            {"status_details", nullptr}};
}

std::size_t OpenAITestServer::finished_requests(const Batch& batch) const {
    const std::size_t total = batch.requests.size();
    const std::size_t limit =
        batch.script.finished < 0
            ? total
            : std::min(total, static_cast<std::size_t>(batch.script.finished));
    if (batch.status == "validating" || batch.status == "failed") {
        return 0;
    }
    if (batch.status == "in_progress" && !batch.cancel_requested) {
        return limit / 2;
    }
    return limit;
}

Json OpenAITestServer::batch_json(const Batch& batch) const {
    std::size_t completed = 0;
    std::size_t failed = 0;
    const std::size_t finished = finished_requests(batch);
    for (std::size_t i = 0; i < finished; ++i) {
        ++(line_is_error(batch, i) ? failed : completed);
    }
    const auto stamp = [&](bool reached) {
        return reached ? Json(batch.created_at + 60) : Json(nullptr);
    };
    Json out = {
        {"id", batch.id},
        {"object", "batch"},
        {"endpoint", batch.endpoint},
        {"errors", batch.errors},
        {"input_file_id", batch.input_file_id},
        {"completion_window", "24h"},
        {"status", batch.status},
        {"output_file_id",
         batch.output_file_id.empty() ? Json(nullptr) : Json(batch.output_file_id)},
        {"error_file_id", batch.error_file_id.empty() ? Json(nullptr) : Json(batch.error_file_id)},
        {"created_at", batch.created_at},
        {"in_progress_at", stamp(batch.status != "validating" && batch.status != "failed")},
        {"expires_at", batch.created_at + 86400},
        {"finalizing_at", stamp(batch.status == "finalizing" || batch.status == "completed")},
        {"completed_at", stamp(batch.status == "completed")},
        {"failed_at", stamp(batch.status == "failed")},
        {"expired_at", stamp(batch.status == "expired")},
        {"cancelling_at", stamp(batch.cancel_requested)},
        {"cancelled_at", stamp(batch.status == "cancelled")},
        {"request_counts",
         {{"total", batch.status == "validating" ? 0 : batch.requests.size()},
          {"completed", completed},
          {"failed", failed}}},
        {"metadata", batch.metadata}};
    return out;
}

void OpenAITestServer::advance(Batch& batch) {
    static const std::set<std::string> ENDED = {"completed", "failed", "expired", "cancelled"};
    if (ENDED.contains(batch.status)) {
        return;
    }
    if (batch.cancel_requested) {
        batch.status = "cancelled";
    } else if (batch.status == "validating" && !batch.errors.is_null()) {
        batch.status = "failed";
        return;
    } else if (batch.shown < batch.script.statuses.size()) {
        batch.status = batch.script.statuses[batch.shown++];
    }
    if (batch.status == "failed") {
        batch.errors = {{"object", "list"},
                        {"data",
                         {{{"code", batch.script.failure_code},
                           {"message", batch.script.failure_message},
                           {"param", nullptr},
                           {"line", nullptr}}}}};
        return;
    }
    if (!ENDED.contains(batch.status)) {
        return;
    }
    // The results files exist once the batch has ended, each only when it has a line.
    bool any_output = false;
    bool any_error = false;
    for (std::size_t i = 0; i < batch.requests.size(); ++i) {
        (line_is_error(batch, i) ? any_error : any_output) = true;
    }
    const auto make_file = [&](bool error_file) {
        const std::string id = "file-" + std::to_string(next_file_++) + "Rz7bQx2";
        StoredFile& file = files_[id];
        file.purpose = "batch_output";
        file.filename = batch.id + (error_file ? "_error.jsonl" : "_output.jsonl");
        file.batch_id = batch.id;
        file.error_file = error_file;
        file.created_at = batch.created_at + 120;
        return id;
    };
    if (any_output) {
        batch.output_file_id = make_file(false);
    }
    if (any_error) {
        batch.error_file_id = make_file(true);
    }
}

std::optional<OpenAIReply> OpenAITestServer::line_reply(const Json& body) const {
    if (std::optional<OpenAIReply> refusal = image_request_refusal(body)) {
        return refusal;
    }
    const Json& prompt = body.contains("prompt") ? body["prompt"] : Json(nullptr);
    for (const auto& [part, scripted] : batch_line_replies_) {
        if (prompt.is_string() && prompt.get<std::string>().find(part) != std::string::npos) {
            return scripted;
        }
    }
    return std::nullopt;
}

bool OpenAITestServer::line_is_error(const Batch& batch, std::size_t i) const {
    if (i >= finished_requests(batch)) {
        return true;
    }
    const std::optional<OpenAIReply> reply = line_reply(batch.requests[i].second);
    return reply && reply->status != 200;
}

std::pair<std::string, bool> OpenAITestServer::result_line(const Batch& batch,
                                                           std::size_t i) const {
    const auto& [custom_id, body] = batch.requests[i];
    const std::string head = R"({"id":"batch_req_)" + std::to_string(i + 1) +
                             R"(a9f","custom_id":)" + Json(custom_id).dump() + ",";
    if (i >= finished_requests(batch)) {
        const bool expired = batch.status == "expired";
        const Json error = {
            {"code", expired ? "batch_expired" : "batch_cancelled"},
            {"message", expired ? "This request could not be executed before the completion "
                                  "window expired."
                                : "This request was not executed because the batch was "
                                  "cancelled."}};
        return {head + R"("response":null,"error":)" + error.dump() + "}\n", true};
    }
    const std::string request_id = R"("request_id":"req_)" + std::to_string(i + 1) + R"(b7e",)";
    if (const std::optional<OpenAIReply> reply = line_reply(body)) {
        const Json answer = Json::parse(reply->body, nullptr, false);
        return {head + R"("response":{"status_code":)" + std::to_string(reply->status) + "," +
                    request_id + R"("body":)" +
                    (answer.is_discarded() ? Json(reply->body) : answer).dump() +
                    R"(},"error":null})" + "\n",
                reply->status != 200};
    }
    const std::shared_ptr<const std::string> b64 = batch_image_b64_;
    return {head + R"("response":{"status_code":200,)" + request_id +
                R"("body":{"created":1767225600,"data":[{"b64_json":")" + *b64 +
                R"("}],"usage":{"input_tokens":12,"output_tokens":272,"total_tokens":284}}},)" +
                R"("error":null})" + "\n",
            false};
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
