#include "batch_image_generator/generator/providers/openai/openai_provider.h"

#include <algorithm>
#include <string>
#include <utility>

#include "batch_image_generator/generator/planning/settings_rules.h"
#include "batch_image_generator/generator/providers/openai/openai_models.h"
#include "batch_image_generator/support/text.h"

namespace tk {
namespace {

// The log line of a rate-limit answer whose Retry-After could not be read, saying which pause
// is kept instead: the one x-ratelimit-reset-requests names, or the run's own.
std::string unread_retry_after_notice(const OpenAIRateLimitError& e) {
    return "Rate limited: the service's Retry-After value " + single_quoted(e.unread_retry_after) +
           " could not be read; " +
           (e.retry_after ? "waiting the " + seconds_text(*e.retry_after) +
                                " s its x-ratelimit-reset-requests names instead."
                          : "waiting the batch's own pause instead (2 s, longer after further "
                            "rate limits, at most 5 s).");
}

}  // namespace

OpenAIProviderSession::OpenAIProviderSession(
    OpenAIClientOptions client_options, const RunSettings& settings, int lanes,
    double video_poll_interval_seconds,
    std::function<std::chrono::system_clock::time_point()> utc_clock)
    : client_(std::move(client_options)),
      settings_(settings),
      lanes_(std::max(lanes, 1)),
      video_poll_interval_seconds_(video_poll_interval_seconds),
      utc_clock_(std::move(utc_clock)) {
    if (!utc_clock_) {
        utc_clock_ = [] { return std::chrono::system_clock::now(); };
    }
}

OpenAIProviderSession::~OpenAIProviderSession() = default;

PlanExtras OpenAIProviderSession::plan_extras() const {
    return [](GenerationPlan&, const PromptItem&, int) {};
}

HalfPriceService* OpenAIProviderSession::half_price_service() {
    return &half_price_;
}

int OpenAIProviderSession::lanes() const {
    return lanes_;
}

void OpenAIProviderSession::check_before_run(JobContext& context, const PromptItems& /*items*/) {
    const GenerationMode mode = normalize_generation_mode(settings_.generation_mode);
    const std::string model =
        normalize_model_for_mode(settings_.model, mode, settings_.custom_model);
    const auto today = std::chrono::floor<std::chrono::days>(utc_clock_());
    check_openai_model(client_, model, mode, today, context.emit_notice);
}

GeneratedMedia OpenAIProviderSession::generate(int, ItemJob& job, MediaSink& sink) {
    try {
        return generate_item(job, sink);
    } catch (const OpenAIRateLimitError& e) {
        if (!e.unread_retry_after.empty() && job.context.emit_notice) {
            job.context.emit_notice(unread_retry_after_notice(e));
        }
        throw;
    }
}

GeneratedMedia OpenAIProviderSession::generate_item(ItemJob& job, MediaSink& sink) {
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
