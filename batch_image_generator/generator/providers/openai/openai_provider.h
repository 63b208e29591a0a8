#pragma once
// The OpenAI provider: image requests (the answer holds the picture) and video jobs (created,
// polled, then the clip downloaded as it arrives), with up to `lanes` items in flight at once.
// The image answers share one memory budget, so that the memory they hold stays bounded
// whatever the number of lanes; an answer arrives into a temporary file, so no transfer ever
// waits for memory.

#include <cstdint>

#include <chrono>
#include <functional>

#include "batch_image_generator/generator/providers/openai/openai_client.h"
#include "batch_image_generator/generator/providers/openai/openai_half_price.h"
#include "batch_image_generator/generator/providers/provider.h"
#include "batch_image_generator/models.h"
#include "batch_image_generator/support/memory_budget.h"

namespace tk {

// The most memory the image answers in flight hold at once (about; see MemoryBudget), whatever
// the number of parallel requests.
inline constexpr std::uint64_t OPENAI_ANSWER_MEMORY_BUDGET = 1ULL << 30;
// Bytes held for each byte of an image answer: the answer's text, its JSON and the decoded
// image (three quarters of the Base64 text).
inline constexpr std::uint64_t OPENAI_ANSWER_MEMORY_FACTOR = 3;

class OpenAIProviderSession final : public ProviderSession {
  public:
    OpenAIProviderSession(OpenAIClientOptions client_options, const RunSettings& settings,
                          int lanes, double video_poll_interval_seconds,
                          std::function<std::chrono::system_clock::time_point()> utc_clock = {});
    ~OpenAIProviderSession() override;

    // Adds nothing: an OpenAI plan is whole as planned.
    PlanExtras plan_extras() const override;
    // OpenAI's Batch API over this session's client.
    HalfPriceService* half_price_service() override;
    int lanes() const override;
    void check_before_run(JobContext& context, const PromptItems& items) override;
    GeneratedMedia generate(int lane, ItemJob& job, MediaSink& sink) override;
    void item_ended(int lane, int index) override;
    void withdraw_queued(int lane) override;

    OpenAIClient& client() { return client_; }

  private:
    // generate, without the notice of a rate limit whose Retry-After could not be read.
    GeneratedMedia generate_item(ItemJob& job, MediaSink& sink);
    OpenAIClient client_;
    OpenAIHalfPriceService half_price_{client_};
    // The memory the image answers hold: the answer, its JSON and the decoded image, from
    // reading the answer (which arrives into a temporary file) until the image is saved.
    MemoryBudget answer_memory_{OPENAI_ANSWER_MEMORY_BUDGET};
    RunSettings settings_;
    int lanes_;
    double video_poll_interval_seconds_;
    // Today's date for the models' shutdown dates.
    std::function<std::chrono::system_clock::time_point()> utc_clock_;
};

}  // namespace tk
