#pragma once
// OpenAI's Batch API for image requests, on the wire: the JSON Lines request file (one line per
// item, the body a direct request sends), its upload, the batch's creation, its state, its
// cancellation, and the results file read line by line as it arrives (it can be gigabytes).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch_image_generator/generator/providers/half_price_service.h"
#include "batch_image_generator/generator/providers/openai/openai_client.h"
#include "batch_image_generator/support/json.h"

namespace tk {

// The service's limits of one batch: requests, and bytes of its request file.
inline constexpr std::size_t OPENAI_BATCH_MAX_REQUESTS = 50000;
inline constexpr std::uint64_t OPENAI_BATCH_MAX_FILE_BYTES = 200ULL * 1000 * 1000;
inline constexpr std::string_view OPENAI_BATCH_ENDPOINT = "/v1/images/generations";
// How often a batch is looked at while it runs.
inline constexpr double OPENAI_BATCH_POLL_INTERVAL_SECONDS = 30.0;

// One line of a request file, line feed included:
// {"custom_id": ..., "method": "POST", "url": "/v1/images/generations", "body": ...}.
std::string openai_batch_request_line(std::string_view custom_id, const Json& body);

// How many of the lines (given by their sizes, in order) go into each batch, in order, so that
// no batch holds more than `max_requests` lines or `max_bytes` bytes. A single line longer than
// `max_bytes` still gets a batch of its own (the service refuses it, naming why).
std::vector<std::size_t> split_openai_batches(
    const std::vector<std::uint64_t>& line_bytes,
    std::size_t max_requests = OPENAI_BATCH_MAX_REQUESTS,
    std::uint64_t max_bytes = OPENAI_BATCH_MAX_FILE_BYTES);

// What a look at a batch tells (the service's words for its states).
using OpenAIBatchState = BatchState;

// Reads a batch object; missing members stay empty or zero.
OpenAIBatchState read_openai_batch_state(const Json& batch);

// Writes `lines` to a temporary file, uploads it with purpose "batch" as `filename`, creates
// the batch (endpoint /v1/images/generations, completion window 24h, with `metadata`) and
// returns its first state. The temporary file is removed in every case. The client's errors
// reach the caller; an answer without an id fails with ProviderError.
OpenAIBatchState submit_openai_batch(OpenAIClient& client, const std::vector<std::string>& lines,
                                     std::string_view filename, const Json& metadata);

// The newest batch of the account (among the latest `pages` pages of 100) whose metadata holds
// `key` with `value`; nothing when there is none.
std::optional<OpenAIBatchState> find_openai_batch(OpenAIClient& client, std::string_view key,
                                                  std::string_view value, int pages = 3);

// One line of a results file. On failure, `error` holds the text of the error: for a response
// that is not 200 as the client's status errors say it ("OpenAI API error: HTTP 400 for the
// batched image request: [code] message"), for an error line "[code] message".
using OpenAIBatchResult = BatchResult;

// Reads one line of a results file; nothing when it is not a JSON object with a custom_id.
std::optional<OpenAIBatchResult> read_openai_batch_result(std::string_view line);

// Cuts a body that arrives in pieces into lines (without their line ends; blank lines are left
// out), handing each one to `on_line` as soon as it is whole. At most one line is held.
class JsonLinesSplitter {
  public:
    explicit JsonLinesSplitter(std::function<void(std::string_view line)> on_line);
    void feed(std::string_view piece);
    // Hands over a last line without a line end.
    void finish();

  private:
    std::function<void(std::string_view)> on_line_;
    std::string partial_;
};

// Downloads the file's content and hands each of its lines to `on_line` as it arrives. What
// `on_line` throws ends the download and reaches the caller.
void read_openai_results_file(OpenAIClient& client, std::string_view file_id,
                              const std::function<void(std::string_view line)>& on_line);

}  // namespace tk
