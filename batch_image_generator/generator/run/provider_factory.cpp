/*
 * Builds the session for the chosen engine and hands it back behind the common session pointer,
 * along with a raw pointer to the one part that is specific to that engine. Both branches work on
 * a copy of their options, into which the stop check is put before the session is constructed. The
 * remaining-requests callback is used only on the OpenAI path.
 */
#include "batch_image_generator/generator/run/provider_factory.h"

#include <algorithm>
#include <utility>

#include "batch_image_generator/generator/providers/comfyui/comfyui_provider.h"
#include "batch_image_generator/generator/providers/openai/openai_provider.h"

namespace tk {

OpenedProvider open_provider_session(Provider provider, const RunSettings& settings,
                                     const BatchGeneratorOptions& options,
                                     const std::string& comfyui_client_id,
                                     const CancelFlagPtr& cancel_event,
                                     std::function<void(long long)> on_remaining_requests) {
    // A stop ends every transfer in progress at once, not only at the next checkpoint.
    const auto stop_requested = [cancel_event] { return cancel_event && cancel_event->is_set(); };
    OpenedProvider opened;
    if (provider == Provider::comfyui) {
        ComfyUIJobOptions comfyui = options.comfyui;
        comfyui.stop_requested = stop_requested;
        auto session = std::make_unique<ComfyUIProviderSession>(
            settings, options.comfyui_extra_servers, comfyui, comfyui_client_id);
        // Points into the session object, which stays where it is when the unique_ptr moves; valid
        // only while the session lives.
        opened.comfyui_workflow_template = &session->workflow_template();
        opened.session = std::move(session);
        return opened;
    }
    // Options given by the caller win; the environment is read only without them.
    OpenAIClientOptions openai =
        options.openai ? *options.openai : openai_options_from_environment();
    openai.stop_requested = stop_requested;
    openai.on_remaining_requests = std::move(on_remaining_requests);
    // The parallel count is held within 1 to MAX_PARALLEL_REQUESTS: 0 becomes 1, 40 becomes 16.
    auto session = std::make_unique<OpenAIProviderSession>(
        openai, settings, std::clamp(options.parallel_requests, 1, MAX_PARALLEL_REQUESTS),
        options.video_poll_interval_seconds, options.utc_clock);
    opened.openai_client = &session->client();
    opened.session = std::move(session);
    return opened;
}

}  // namespace tk
