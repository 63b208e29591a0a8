#pragma once
// Opens the provider session of a run's engine: the one place that knows both providers.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "batch_image_generator/generator/providers/provider.h"
#include "batch_image_generator/generator/run/batch_generator_options.h"
#include "batch_image_generator/generator/run/events.h"
#include "batch_image_generator/models.h"
#include "batch_image_generator/support/json.h"

namespace tk {

class OpenAIClient;

// A provider session, with what only its own engine has.
struct OpenedProvider {
    std::unique_ptr<ProviderSession> session;
    // The session's client; null unless the engine is OpenAI.
    OpenAIClient* openai_client = nullptr;
    // The workflow the session loaded; null unless the engine is ComfyUI.
    const std::optional<Json>* comfyui_workflow_template = nullptr;
};

// Opens the session of `provider` (the OpenAI client, or the ComfyUI workflow and servers);
// throws the error of whichever fails. A stop (the flag `cancel_event`) ends every transfer in
// progress at once. ComfyUI prompts carry `comfyui_client_id`; every OpenAI answer that tells
// how many requests the service still takes is told to `on_remaining_requests`.
OpenedProvider open_provider_session(Provider provider, const RunSettings& settings,
                                     const BatchGeneratorOptions& options,
                                     const std::string& comfyui_client_id,
                                     const CancelFlagPtr& cancel_event,
                                     std::function<void(long long)> on_remaining_requests);

}  // namespace tk
