#pragma once
// The OpenAI provider: image requests (the answer holds the picture) and video jobs (created,
// polled, then the clip downloaded as it arrives), with up to `lanes` items in flight at once.

#include <chrono>
#include <functional>

#include "batch_image_generator/generator/providers/openai/openai_client.h"
#include "batch_image_generator/generator/providers/provider.h"
#include "batch_image_generator/models.h"

namespace tk {

class OpenAIProviderSession final : public ProviderSession {
  public:
    OpenAIProviderSession(OpenAIClientOptions client_options, const RunSettings& settings,
                          int lanes, double video_poll_interval_seconds,
                          std::function<std::chrono::system_clock::time_point()> utc_clock = {});
    ~OpenAIProviderSession() override;

    int lanes() const override;
    void check_before_run(JobContext& context, const PromptItems& items) override;
    GeneratedMedia generate(int lane, ItemJob& job, MediaSink& sink) override;
    void item_ended(int lane, int index) override;
    void withdraw_queued(int lane) override;

    OpenAIClient& client() { return client_; }

  private:
    OpenAIClient client_;
    RunSettings settings_;
    int lanes_;
    double video_poll_interval_seconds_;
    // Today's date for the models' shutdown dates.
    std::function<std::chrono::system_clock::time_point()> utc_clock_;
};

}  // namespace tk
