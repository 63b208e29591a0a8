#include "batch_image_generator/generator/providers/openai/openai_provider.h"

#include <algorithm>
#include <string>
#include <utility>

namespace tk {

OpenAIProviderSession::OpenAIProviderSession(OpenAIClientOptions client_options,
                                             const RunSettings& settings, int lanes,
                                             double video_poll_interval_seconds)
    : client_(std::move(client_options)),
      settings_(settings),
      lanes_(std::max(lanes, 1)),
      video_poll_interval_seconds_(video_poll_interval_seconds) {}

OpenAIProviderSession::~OpenAIProviderSession() = default;

int OpenAIProviderSession::lanes() const {
    return lanes_;
}

void OpenAIProviderSession::check_before_run(JobContext&) {}

GeneratedMedia OpenAIProviderSession::generate(int, ItemJob& job, MediaSink& sink) {
    const GenerationPlan& plan = *job.planned.plan;
    GeneratedMedia media;
    if (plan.generation_mode == GenerationMode::video) {
        // A clip may be gigabytes: it goes to its file as it arrives.
        media.path = sink.save_streamed(plan.output_path, [&](const HttpBodySink& piece) {
            media.remote_job_id = generate_openai_video(client_, plan, job.context, piece,
                                                        video_poll_interval_seconds_);
        });
    } else {
        // The answer arrives into a temporary file; it is read, decoded and saved once the
        // budget has room for it, and held until the image is saved.
        MemoryBudget::Hold memory(answer_memory_);
        OpenAIImageResult result = generate_openai_image(
            client_, plan, settings_.output_compression, [&](std::uint64_t bytes) {
                memory.take(OPENAI_ANSWER_MEMORY_FACTOR * bytes, client_.options().stop_requested);
            });
        media.path = sink.save(plan.output_path, result.bytes);
        media.revised_prompt = std::move(result.revised_prompt);
    }
    return media;
}

void OpenAIProviderSession::item_ended(int, int) {}

void OpenAIProviderSession::withdraw_queued(int) {}

}  // namespace tk
