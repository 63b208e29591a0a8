#pragma once
// The half-price service of the OpenAI provider: OpenAI's Batch API (openai_batch.h) over the
// provider's client.

#include <memory>

#include "batch_image_generator/generator/providers/half_price_service.h"
#include "batch_image_generator/generator/providers/openai/openai_batch.h"
#include "batch_image_generator/generator/providers/openai/openai_client.h"

namespace tk {

class OpenAIHalfPriceService final : public HalfPriceService {
  public:
    // Sends through `client`, which must outlive the service.
    explicit OpenAIHalfPriceService(OpenAIClient& client);
    // Sends through a client of its own made from `options`.
    explicit OpenAIHalfPriceService(const OpenAIClientOptions& options);
    ~OpenAIHalfPriceService() override;

    Json request_body(const GenerationPlan& plan, int output_compression) const override;
    std::string request_line(std::string_view custom_id, const Json& body) const override;
    std::vector<std::size_t> split(const std::vector<std::uint64_t>& line_bytes) const override;
    std::optional<BatchState> find(std::string_view key, std::string_view value) override;
    BatchState submit(const std::vector<std::string>& lines, std::string_view filename,
                      const Json& metadata) override;
    BatchState look(std::string_view batch_id) override;
    void cancel(std::string_view batch_id) override;
    // A 409 answer: the batch has ended already.
    bool ended_already(const std::exception& error) const override;
    std::unique_ptr<HalfPriceService> ignoring_stop() const override;
    void read_results(std::string_view file_id,
                      const std::function<void(const BatchResult& result)>& on_result) override;
    BatchImage read_image(const Json& body) const override;

  private:
    std::unique_ptr<OpenAIClient> own_client_;
    OpenAIClient& client_;
};

}  // namespace tk
