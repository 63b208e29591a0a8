#include "batch_image_generator/generator/providers/openai/openai_half_price.h"

#include <utility>

namespace tk {

OpenAIHalfPriceService::OpenAIHalfPriceService(OpenAIClient& client) : client_(client) {}

OpenAIHalfPriceService::OpenAIHalfPriceService(const OpenAIClientOptions& options)
    : own_client_(std::make_unique<OpenAIClient>(options)), client_(*own_client_) {}

OpenAIHalfPriceService::~OpenAIHalfPriceService() = default;

Json OpenAIHalfPriceService::request_body(const GenerationPlan& plan,
                                          int output_compression) const {
    return openai_image_request_body(plan, output_compression);
}

std::string OpenAIHalfPriceService::request_line(std::string_view custom_id,
                                                 const Json& body) const {
    return openai_batch_request_line(custom_id, body);
}

std::vector<std::size_t> OpenAIHalfPriceService::split(
    const std::vector<std::uint64_t>& line_bytes) const {
    return split_openai_batches(line_bytes);
}

std::optional<BatchState> OpenAIHalfPriceService::find(std::string_view key,
                                                       std::string_view value) {
    return find_openai_batch(client_, key, value);
}

BatchState OpenAIHalfPriceService::submit(const std::vector<std::string>& lines,
                                          std::string_view filename, const Json& metadata) {
    return submit_openai_batch(client_, lines, filename, metadata);
}

BatchState OpenAIHalfPriceService::look(std::string_view batch_id) {
    return read_openai_batch_state(client_.retrieve_batch(batch_id));
}

void OpenAIHalfPriceService::cancel(std::string_view batch_id) {
    client_.cancel_batch(batch_id);
}

bool OpenAIHalfPriceService::ended_already(const std::exception& error) const {
    const auto* status = dynamic_cast<const OpenAIStatusError*>(&error);
    return status != nullptr && status->status_code == 409;
}

std::unique_ptr<HalfPriceService> OpenAIHalfPriceService::ignoring_stop() const {
    OpenAIClientOptions quiet = client_.options();
    quiet.stop_requested = {};
    return std::make_unique<OpenAIHalfPriceService>(quiet);
}

void OpenAIHalfPriceService::read_results(
    std::string_view file_id, const std::function<void(const BatchResult& result)>& on_result) {
    read_openai_results_file(client_, file_id, [&](std::string_view line) {
        if (const std::optional<OpenAIBatchResult> result = read_openai_batch_result(line)) {
            on_result(*result);
        }
    });
}

BatchImage OpenAIHalfPriceService::read_image(const Json& body) const {
    OpenAIImageResult image = read_openai_image_answer(body);
    return BatchImage{std::move(image.bytes), std::move(image.revised_prompt)};
}

}  // namespace tk
