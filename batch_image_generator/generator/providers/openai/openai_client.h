#pragma once
// The OpenAI service client (Images and Videos APIs over HTTPS) and the two provider operations
// built on it: one image request, and one video job polled until it is done.
//
// One call of the client is exactly one HTTP request: no retries, no waiting, no logging. The
// API key never appears in an error text.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch_image_generator/generator/planning/settings_rules.h"
#include "batch_image_generator/generator/providers/job_context.h"
#include "batch_image_generator/generator/providers/openai/openai_errors.h"
#include "batch_image_generator/generator/providers/provider.h"
#include "batch_image_generator/support/http.h"
#include "batch_image_generator/support/json.h"

namespace tk {

struct GenerationPlan;

inline constexpr std::string_view OPENAI_DEFAULT_BASE_URL = "https://api.openai.com/v1";
inline constexpr std::chrono::milliseconds OPENAI_REQUEST_TIMEOUT{180000};
// Largest JSON answer read (an image answer carries the image as Base64 text).
inline constexpr std::uint64_t OPENAI_MAX_ANSWER_BYTES = 256ULL << 20;
// Largest finished video clip downloaded.
inline constexpr std::uint64_t OPENAI_MAX_VIDEO_BYTES = 4ULL << 30;

struct OpenAIClientOptions {
    std::string api_key;
    std::string base_url = std::string(OPENAI_DEFAULT_BASE_URL);
    std::string organization;  // sent as OpenAI-Organization when not empty
    std::string project;       // sent as OpenAI-Project when not empty
    // Limit for the whole of one JSON request (image, video creation, video status), from
    // connecting to the last byte of the answer. A clip download may take longer: for it this
    // limits connecting and each wait for data.
    std::chrono::milliseconds timeout = OPENAI_REQUEST_TIMEOUT;
    // Largest answer body, counted after content decoding, of a JSON request and of a clip
    // download; zero for the default. A longer answer is abandoned unread.
    std::uint64_t max_answer_bytes = OPENAI_MAX_ANSWER_BYTES;
    std::uint64_t max_video_bytes = OPENAI_MAX_VIDEO_BYTES;
    // Asked while a request runs; once it answers true the request is abandoned within about a
    // second and the call throws CancellationRequested. Empty: requests run to their end.
    std::function<bool()> stop_requested;
    // Told the value of x-ratelimit-remaining-requests of every answer that carries one (how
    // many more requests the service takes for now); called on the requesting thread.
    std::function<void(long long remaining)> on_remaining_requests;
};

// Options from the environment, as the official SDKs read it: OPENAI_API_KEY, OPENAI_BASE_URL
// (the default when unset or blank), OPENAI_ORG_ID, OPENAI_PROJECT_ID.
OpenAIClientOptions openai_options_from_environment();

class OpenAIClient {
  public:
    // Throws Error with a readable message when the key is empty or the base address is not an
    // http:// or https:// address.
    explicit OpenAIClient(OpenAIClientOptions options);

    // GET /models: the models the account can use, as answered ({"data": [{"id", ...}]}).
    Json list_models();
    // POST /images/generations with `fields` as the JSON body; the JSON answer. With
    // `before_reading`, the answer goes to a temporary file as it arrives (no transfer ever
    // waits for memory) and is read back once `before_reading`, told its size in bytes, returns
    // (it may wait for room, and what it throws reaches the caller).
    Json generate_image(const Json& fields,
                        const std::function<void(std::uint64_t bytes)>& before_reading = {});
    // POST /videos with text form fields; the job as answered.
    Json create_video(const std::vector<HttpFormField>& fields);
    // GET /videos/{id}; the job's current state.
    Json retrieve_video(std::string_view video_id);
    // GET /videos/{id}/content; the bytes of the video file (at most max_video_bytes).
    std::string download_video_content(std::string_view video_id);
    // The same, handing the bytes to `clip` piece by piece as they arrive, so that the clip is
    // never held whole. An error answer's body is still read for the error text. What `clip`
    // throws ends the download and reaches the caller unchanged.
    void download_video_content(std::string_view video_id, const HttpBodySink& clip);

    // POST /files (multipart: purpose, then the file at `path` under the name `filename`, read
    // as it is sent); the file object as answered.
    Json upload_file(const std::filesystem::path& path, std::string_view filename,
                     std::string_view purpose);
    // GET /files/{id}/content, handing the bytes to `content` piece by piece as they arrive
    // (a results file may be gigabytes; its length is not limited).
    void download_file_content(std::string_view file_id, const HttpBodySink& content);
    // POST /batches with `fields` as the JSON body; the batch as answered.
    Json create_batch(const Json& fields);
    // GET /batches/{id}; the batch's current state.
    Json retrieve_batch(std::string_view batch_id);
    // POST /batches/{id}/cancel; the batch as answered.
    Json cancel_batch(std::string_view batch_id);
    // GET /batches?limit=...&after=...: one page of the account's batches, newest first.
    Json list_batches(int limit, std::string_view after = {});

    const OpenAIClientOptions& options() const { return options_; }

    // Failures of every operation:
    // - OpenAITimeoutError: no connection or no answer within the time-out;
    // - OpenAIConnectionError: the service could not be reached or the connection broke;
    // - OpenAIRateLimitError (429), OpenAIInternalServerError (>= 500), OpenAIStatusError (any
    //   other status that is not 2xx), each carrying status_code; the text holds the service's
    //   error code and message from its {"error": {...}} body, or an excerpt of any other body;
    // - ProviderError: a 2xx answer that is not JSON where JSON is expected, or an answer (of
    //   any status) longer than its limit: "The OpenAI API's answer to {what} is larger than
    //   {limit}; it was not read."

  private:
    HttpResponse send(HttpRequest request, std::string_view what);
    Json send_for_json(HttpRequest request, std::string_view what);
    // The JSON of a 2xx answer's body.
    static Json parse_answer(std::string_view body, std::string_view what);
    HttpRequest make_request(std::string_view method, std::string_view path) const;

    OpenAIClientOptions options_;
};

// Image bytes and the prompt as the service revised it (empty when it sent none).
struct OpenAIImageResult {
    std::string bytes;
    std::string revised_prompt;
};

// The JSON body of the image request for the plan: model, prompt (the final prompt), size,
// quality, background, output_format, and output_compression only for "jpeg" and "webp". A
// direct request and a batched one send the same body.
Json openai_image_request_body(const GenerationPlan& plan, int output_compression);

// The image of an image answer's first element. Fails with ProviderError "The API response did
// not include image data." / "The API response did not include base64 image content." or
// InvalidContentError for Base64 that cannot be decoded.
OpenAIImageResult read_openai_image_answer(const Json& answer);

// "[code] message" of the service's {"error": {...}} body, or an excerpt of any other body.
std::string describe_openai_error_body(std::string_view body);

// One image request built from the plan: model, prompt (the final prompt), size, quality,
// background, output_format, and output_compression only for "jpeg" and "webp". Fails with
// ProviderError "The API response did not include image data." / "The API response did not
// include base64 image content.", InvalidContentError for Base64 that cannot be decoded, or
// the client's errors unchanged.
OpenAIImageResult generate_openai_image(
    OpenAIClient& client, const GenerationPlan& plan, int output_compression,
    const std::function<void(std::uint64_t bytes)>& before_reading = {});

// One video job: creates it (model, prompt, size, seconds as text), then looks at it every
// `poll_interval_seconds` until it is "completed" (downloads the content into `clip` piece by
// piece) or "failed" (fails with ProviderError carrying extract_video_error). Returns the job id.
// Emits an item_status through `context` whenever the (status, progress) pair changes; checks
// for a stop before every look and during every wait. The job is never cancelled at the service.
std::string generate_openai_video(OpenAIClient& client, const GenerationPlan& plan,
                                  JobContext& context, const HttpBodySink& clip,
                                  double poll_interval_seconds = VIDEO_POLL_INTERVAL_SECONDS);

// The pause a 429 answer asks for: its retry-after-ms header (milliseconds), else Retry-After
// (seconds, or an HTTP date: the time from `now` until then, zero once passed), else
// x-ratelimit-reset-requests ("1s", "6m0s", "20ms"); nothing when none of them holds a usable
// value. A long pause is returned as named (up to about 30 years); whether to wait that long is
// the caller's choice.
std::optional<std::chrono::milliseconds> openai_retry_after(
    const HttpResponse& response,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Any value to a whole number 0..100: booleans 0; numbers truncated towards zero and clamped;
// anything else read from its decimal digits ("45%" -> 45, "12.5" -> 100), 0 without digits.
int normalize_progress(const Json& value);

// The failure text of a failed job: its error text, the error's message, the error rendered as
// JSON, or "Video generation failed with status '{status}'.".
std::string extract_video_error(const Json& job);

}  // namespace tk
