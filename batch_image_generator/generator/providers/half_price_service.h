#pragma once
// A service that runs many image requests together at half price, with results within a day
// (OpenAI's Batch API). The runner's half-price run sends, follows and collects a run's
// requests through it; the provider that has one offers it (ProviderSession::half_price_service).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch_image_generator/generator/planning/planning.h"
#include "batch_image_generator/support/json.h"

namespace tk {

// What a look at a batch tells.
struct BatchState {
    std::string id;
    std::string status;  // validating, in_progress, finalizing, completed, failed, expired,
                         // cancelling, cancelled
    long long total = 0;
    long long completed = 0;
    long long failed = 0;
    std::string output_file_id;
    std::string error_file_id;
    // Why a failed batch failed: its "errors" as "[code] message (line n)", joined; empty
    // otherwise.
    std::string errors;

    // completed, failed, expired or cancelled: nothing more changes.
    bool ended() const;
};

// One line of a results file.
struct BatchResult {
    std::string custom_id;
    // The response's status code; 0 when the line carries an error instead of a response.
    int status_code = 0;
    // The response's body (the image answer on 200).
    Json body;
    // On failure, the text of the error, in the service's words; empty on success.
    std::string error;
};

// An image a result holds, and the prompt as the service revised it (empty when it sent none).
struct BatchImage {
    std::string bytes;
    std::string revised_prompt;
};

class HalfPriceService {
  public:
    virtual ~HalfPriceService();

    // The body of the image request of `plan`: the one a direct request sends.
    virtual Json request_body(const GenerationPlan& plan, int output_compression) const = 0;
    // One line of a request file, line feed included.
    virtual std::string request_line(std::string_view custom_id, const Json& body) const = 0;
    // How many of the lines (given by their sizes, in order) go into each batch, within the
    // service's limits of one batch.
    virtual std::vector<std::size_t> split(const std::vector<std::uint64_t>& line_bytes) const = 0;

    // The newest batch whose metadata holds `key` with `value`; nothing when there is none.
    virtual std::optional<BatchState> find(std::string_view key, std::string_view value) = 0;
    // Uploads `lines` as the request file `filename` and creates a batch of them with
    // `metadata`; returns its first state.
    virtual BatchState submit(const std::vector<std::string>& lines, std::string_view filename,
                              const Json& metadata) = 0;
    // The batch's current state.
    virtual BatchState look(std::string_view batch_id) = 0;
    // Asks the service to cancel the batch; throws the service's errors.
    virtual void cancel(std::string_view batch_id) = 0;
    // True when `error`, thrown by cancel(), says only that the batch has ended already.
    virtual bool ended_already(const std::exception& error) const = 0;
    // The same service, with requests that a stop does not end (to cancel after a stop).
    virtual std::unique_ptr<HalfPriceService> ignoring_stop() const = 0;

    // Hands every result of the file `file_id` to `on_result` as it arrives. What `on_result`
    // throws ends the download and reaches the caller.
    virtual void read_results(std::string_view file_id,
                              const std::function<void(const BatchResult& result)>& on_result) = 0;
    // The image of a successful result's body; throws the provider's error when there is none.
    virtual BatchImage read_image(const Json& body) const = 0;
};

}  // namespace tk
