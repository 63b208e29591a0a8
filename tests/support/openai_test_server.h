#pragma once
// A loopback stand-in for the OpenAI Images, Videos, Files and Batch APIs (cpp-httplib). It
// checks what the real service checks (Bearer key, path, method, JSON or multipart fields) and
// answers with the service's shapes: {"data": [{"b64_json": ..., "revised_prompt": ...}]}, video
// job objects, file and batch objects, JSON Lines result files, and
// {"error": {"message", "type", "param", "code"}} bodies with the service's status codes.
//
// Each endpoint answers from a script of replies (first in, first out); when its script is empty
// it answers with its default success. Every request is recorded.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "batch_image_generator/support/json.h"
#include "tests/support/loopback_server.h"

namespace tk::testing {

// A key of the right shape that is not a secret, put together at run time.
std::string fake_openai_key();

// The bytes of a real 2x2 RGBA PNG file.
const std::string& small_png_bytes();
// A few bytes that start like an MP4 file ("ftyp" box).
const std::string& small_mp4_bytes();

// One scripted answer.
struct OpenAIReply {
    int status = 200;
    std::string body;  // sent as is
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};  // waited before answering
    bool drop_connection = false;        // send the headers, then close mid-body
    // Sent as Content-Encoding when not empty; `body` is then already encoded.
    std::string content_encoding;
    // When not zero, the body is sent one byte at a time, this long apart (a trickling answer
    // that is never idle for long).
    std::chrono::milliseconds drip{0};
    // Sent with chunked transfer coding (no length announced), in pieces of 64 KB.
    bool chunked = false;
    // Extra answer headers, in order.
    std::vector<std::pair<std::string, std::string>> headers;
    // Called on the server's thread before anything else of the answer (before `delay`): a test
    // can hold the answer back until something has happened.
    std::function<void()> before_answer;

    // {"created": ..., "data": [{"b64_json": <png>}]}, and with a "revised_prompt" member.
    // (Two overloads rather than an optional argument: GCC 12 at -O3 reports a false
    // maybe-uninitialized warning for a defaulted std::optional<std::string> temporary.)
    static OpenAIReply image(const std::string& image_bytes);
    static OpenAIReply image(const std::string& image_bytes, const std::string& revised_prompt);
    // A 200 answer with this JSON body.
    static OpenAIReply json(const Json& body);
    // The service's error body with this status.
    static OpenAIReply error(int status, const std::string& message, const std::string& type,
                             const std::string& code);
    // The service's well-known failures.
    static OpenAIReply insufficient_quota();  // 429
    static OpenAIReply billing_hard_limit();  // 400
    // 429 rate_limit_exceeded with the service's x-ratelimit-* headers (requests reset in 12s).
    static OpenAIReply rate_limited();
    // The same, also asking for a pause with retry-after-ms and Retry-After (whole seconds,
    // rounded up), as the service's gateway does.
    static OpenAIReply rate_limited(std::chrono::milliseconds retry_after);
    static OpenAIReply server_error();                               // 500
    static OpenAIReply invalid_request(const std::string& message);  // 400
    static OpenAIReply model_not_found(const std::string& model);    // 404
    static OpenAIReply slow(std::chrono::milliseconds delay);        // late default success
    static OpenAIReply dropped();                                    // connection closed mid-body
    // The same answer gzip-compressed, as the service's proxy sends it (the content type gets a
    // charset parameter, which keeps the test server from compressing it once more).
    static OpenAIReply gzipped(OpenAIReply plain);
    // A 200 answer of `unpacked_bytes` blanks, gzip-compressed to a few kilobytes.
    static OpenAIReply gzip_bomb(std::size_t unpacked_bytes);
};

// One step of a scripted video job: what a look at the job shows.
struct VideoJobStep {
    Json status = "queued";  // any JSON value, sent as the job's "status"
    Json progress = 0;       // sent as "progress" unless null
    Json error = nullptr;    // sent as "error" (null when absent)
};

// One entry of the account's model list (GET /v1/models).
struct OpenAIModelEntry {
    std::string id;
    std::string shutdown_date;  // "YYYY-MM-DD", or empty for null
    std::string owned_by = "system";
};

// Every model of the window's menu, none with a shutdown date: an account (or a compatible
// server) that still serves them. The server's default list.
std::vector<OpenAIModelEntry> menu_openai_models();
// The list as the service gives it today: the menu's image models and the Videos API's models
// listed with the shutdown dates of OpenAI's deprecations page, and the current image models.
std::vector<OpenAIModelEntry> todays_openai_models();

// How one batch goes, look by look (each GET /v1/batches/{id} shows the next status; the last
// one stays). The create answer shows "validating"; an input file the service refuses (a line
// that is not a request object, a url other than the batch's endpoint, a repeated custom_id,
// more than 50,000 requests) makes the batch "failed" at its first look, with the reasons in
// "errors".
struct BatchScript {
    // After "validating". Ends in "completed", "expired", "failed" or "cancelled".
    std::vector<std::string> statuses = {"in_progress", "finalizing", "completed"};
    // How many requests (the first ones of the file) finish before the batch ends; the others
    // get an error line (batch_expired, batch_cancelled). Negative: all of them.
    int finished = -1;
    // For "failed": the reason in the batch's "errors".
    std::string failure_code = "invalid_request";
    std::string failure_message;
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::optional<Json> json;                               // a JSON body
    std::vector<std::pair<std::string, std::string>> form;  // multipart text fields, in order
    bool form_had_file = false;
    // The server's clock (see set_clock) when the request arrived.
    std::chrono::steady_clock::time_point received_at;
};

class OpenAITestServer {
  public:
    // `api_key` is the key requests must carry; fake_openai_key() when empty.
    explicit OpenAITestServer(std::string api_key = {});
    ~OpenAITestServer();
    OpenAITestServer(const OpenAITestServer&) = delete;
    OpenAITestServer& operator=(const OpenAITestServer&) = delete;

    // "http://127.0.0.1:<port>/v1": what OPENAI_BASE_URL would be.
    std::string base_url() const;
    const std::string& api_key() const { return api_key_; }

    // The account's models for GET /v1/models (default: menu_openai_models()).
    void set_models(std::vector<OpenAIModelEntry> models);
    // Scripts for GET /v1/models (a reply replaces the list).
    void push_models_reply(OpenAIReply reply);

    // Scripts for POST /v1/images/generations.
    void push_image_reply(OpenAIReply reply);
    // The default image answer (the small PNG, no revised prompt, unless changed).
    void set_default_image(const std::string& image_bytes);
    // How long the default image answer waits before it is sent (0 unless changed).
    void set_default_image_delay(std::chrono::milliseconds delay);

    // Scripts for POST /v1/videos (a reply replaces the job creation).
    void push_video_create_reply(OpenAIReply reply);
    // The steps of the next jobs created, one list per job (first in, first out). The create
    // answer shows step 0, each GET /v1/videos/{id} shows the next step; the last one repeats.
    // A job without a script goes queued (0) -> in_progress (40) -> completed (100).
    void push_video_job(std::vector<VideoJobStep> steps);
    // Scripts for GET /v1/videos/{id} (a reply replaces the job's state for that look).
    void push_video_retrieve_reply(OpenAIReply reply);
    // Scripts for GET /v1/videos/{id}/content.
    void push_video_content_reply(OpenAIReply reply);

    // Scripts for POST /v1/batches (a reply replaces the batch's creation).
    void push_batch_create_reply(OpenAIReply reply);
    // The script of the next batches created, one per batch (first in, first out); a batch
    // without one goes validating -> in_progress -> finalizing -> completed.
    void push_batch_script(BatchScript script);
    // A request of a batch whose prompt contains `prompt_part` gets `reply` as its response
    // (status_code and body) instead of the image: a line of the error file when not 200.
    void set_batch_line_reply(const std::string& prompt_part, OpenAIReply reply);
    // The image each successful batch request answers with (the small PNG unless changed). Its
    // Base64 text is made once: a results file of thousands of large images is written as it is
    // sent, never held.
    void set_batch_image(const std::string& image_bytes);
    // How many results files (GET /v1/files/{id}/content of a batch's output or error file)
    // were downloaded.
    int result_downloads() const;

    // Limits image requests as the service limits requests per minute: `per_minute` / 60 a
    // second, at most that many at once (the service enforces its limit in such short quanta).
    // A request over the limit gets the service's 429 with retry-after-ms, Retry-After and
    // x-ratelimit-reset-requests naming the wait for the next one; every answer tells
    // x-ratelimit-limit-requests and x-ratelimit-remaining-requests. 0 turns it off (default).
    void set_rate_limit(int per_minute);
    // How many requests the limit above refused.
    int rate_limited_answers() const;

    // Every request but the reads of the model list (GET /v1/models), which every run makes
    // before its first request: what the run sent for its items. requests_to sees them all.
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(const std::string& method,
                                             const std::string& path_prefix) const;
    // The most requests that were being answered at the same time, since the start.
    int max_in_flight() const;
    // The clock that stamps each request's received_at (default: std::chrono::steady_clock).
    void set_clock(std::function<std::chrono::steady_clock::time_point()> clock);

    // Total time spent inside request handlers (what the fake service itself costs).
    std::chrono::nanoseconds handler_time() const;
    void reset_handler_time();

  private:
    struct Job {
        std::vector<VideoJobStep> steps;
        std::size_t shown = 0;
        std::string model;
        std::string size;
        std::string seconds;
    };

    // Records the request and counts it as in flight until the returned guard ends.
    [[nodiscard]] std::shared_ptr<void> record(const httplib::Request& req);
    bool authorized(const httplib::Request& req, httplib::Response& res) const;
    std::optional<OpenAIReply> pop(std::deque<OpenAIReply>& queue);
    static void answer(const OpenAIReply& reply, httplib::Response& res);
    Json job_json(const std::string& id, const Job& job) const;

    // An uploaded file, or a batch's output or error file (made as it is sent).
    struct StoredFile {
        std::string purpose;
        std::string filename;
        std::string content;   // uploaded files
        std::string batch_id;  // results files: their batch
        bool error_file = false;
        long long created_at = 0;
    };
    struct Batch {
        std::string id;
        std::string input_file_id;
        std::string endpoint;
        Json metadata;
        BatchScript script;
        std::size_t shown = 0;  // index into statuses; 0 is "validating"
        bool cancel_requested = false;
        std::string status = "validating";
        // The requests of the input file: custom_id and body.
        std::vector<std::pair<std::string, Json>> requests;
        Json errors = nullptr;  // why a batch failed
        std::string output_file_id;
        std::string error_file_id;
        long long created_at = 0;
    };
    Json file_json(const std::string& id, const StoredFile& file) const;
    Json batch_json(const Batch& batch) const;
    // Moves the batch one look on; on reaching an end, makes its results files.
    void advance(Batch& batch);
    // How many of the batch's requests have a result by now.
    std::size_t finished_requests(const Batch& batch) const;
    // The reply a batch request gets instead of the image (a refusal, or a scripted reply).
    std::optional<OpenAIReply> line_reply(const Json& body) const;
    // Whether request `i` of the batch has its line in the error file.
    bool line_is_error(const Batch& batch, std::size_t i) const;
    // The result line of request `i` of the batch (ended with a line feed), and whether it
    // belongs to the error file.
    std::pair<std::string, bool> result_line(const Batch& batch, std::size_t i) const;
    std::map<std::string, StoredFile> files_;
    std::map<std::string, Batch> batches_;
    std::vector<std::string> batch_order_;  // ids, oldest first
    std::deque<BatchScript> batch_scripts_;
    std::deque<OpenAIReply> batch_create_replies_;
    std::vector<std::pair<std::string, OpenAIReply>> batch_line_replies_;
    std::shared_ptr<const std::string> batch_image_b64_;
    int next_file_ = 1;
    int next_batch_ = 1;
    int result_downloads_ = 0;

    std::string api_key_;
    LoopbackServer server_;
    mutable std::mutex mutex_;
    std::vector<OpenAIModelEntry> models_;
    std::deque<OpenAIReply> models_replies_;
    std::deque<OpenAIReply> image_replies_;
    std::deque<OpenAIReply> create_replies_;
    std::deque<OpenAIReply> retrieve_replies_;
    std::deque<OpenAIReply> content_replies_;
    std::deque<std::vector<VideoJobStep>> job_scripts_;
    std::map<std::string, Job> jobs_;
    int next_job_ = 1;
    std::string default_image_body_;
    std::chrono::milliseconds default_image_delay_{0};
    std::vector<RecordedRequest> requests_;
    std::chrono::nanoseconds handler_time_{0};
    int in_flight_ = 0;
    int max_in_flight_ = 0;
    std::function<std::chrono::steady_clock::time_point()> clock_;
    int rate_per_minute_ = 0;
    double tokens_ = 0;
    std::chrono::steady_clock::time_point refilled_at_{};
    int rate_limited_answers_ = 0;
    // Takes one request from the limit: nothing when it may go on (the remaining count is set
    // on `res`), else the refusal to send.
    std::optional<OpenAIReply> take_from_rate_limit(httplib::Response& res);
};

}  // namespace tk::testing
