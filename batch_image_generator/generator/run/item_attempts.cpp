#include "batch_image_generator/generator/run/item_attempts.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "batch_image_generator/generator/run/error_rules.h"

namespace tk {
namespace {

constexpr std::string_view UNKNOWN_GENERATION_ERROR = "Unknown generation error.";

// "250 ms", "30 s", "1.5 s", "2 min 5 s", "1 h 2 min", "24 h".
std::string wait_text(std::chrono::milliseconds wait) {
    const long long ms = wait.count();
    if (ms < 1000) {
        return std::to_string(ms) + " ms";
    }
    if (ms < 60000) {
        const long long tenths = (ms + 50) / 100;
        return std::to_string(tenths / 10) +
               (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : std::string()) + " s";
    }
    const long long seconds = (ms + 500) / 1000;
    const long long hours = seconds / 3600;
    const long long minutes = seconds / 60 % 60;
    std::string text;
    if (hours > 0) {
        text = std::to_string(hours) + " h";
    }
    if (minutes > 0) {
        text += (text.empty() ? "" : " ") + std::to_string(minutes) + " min";
    }
    if (hours == 0 && seconds % 60 > 0) {
        text += " " + std::to_string(seconds % 60) + " s";
    }
    return text;
}

// The runner's side of a provider's media: written and flushed under a temporary name, which
// becomes the planned name (or the next free one) only together with the item's entry, when it
// is recorded (see ResultRecorder). Until then, an attempt that ends leaves no file behind.
class Sink final : public MediaSink {
  public:
    std::filesystem::path save(const std::filesystem::path& path, std::string_view bytes) override {
        auto file = std::make_unique<NewFileWriter>(path);
        file->write(bytes);
        file->flush();
        written_ = std::move(file);
        return path;
    }
    std::filesystem::path save_streamed(
        const std::filesystem::path& path,
        const std::function<void(const HttpBodySink& piece)>& produce) override {
        auto file = std::make_unique<NewFileWriter>(path);
        produce([&file](std::string_view piece) { file->write(piece); });
        file->flush();
        written_ = std::move(file);
        return path;
    }
    // The file saved last, not named yet.
    std::unique_ptr<NewFileWriter> take() { return std::move(written_); }

  private:
    std::unique_ptr<NewFileWriter> written_;
};

}  // namespace

double retry_pause_seconds(int attempt) {
    return attempt >= 3 ? 5.0 : std::min(static_cast<double>(1 << std::max(attempt, 0)), 5.0);
}

ItemAttempts::ItemAttempts(const RunContext& context, ProviderSession& session, OutputPaths& paths,
                           std::string run_id, int max_retries)
    : context_(context),
      session_(session),
      paths_(paths),
      run_id_(std::move(run_id)),
      max_retries_(max_retries) {}

ResultEntry ItemAttempts::failure(const PromptItem& item, int index, const GenerationPlan& plan,
                                  int attempts, const std::string& error) const {
    return build_result_entry(run_id_, item, index, plan, plan.output_path, EntryStatus::failure,
                              attempts, error, {}, {}, context_.utc_clock());
}

ResultEntry ItemAttempts::run(const PromptItem& item, int index, const GenerationPlan& plan,
                              int lane,
                              const std::function<std::optional<PlannedItem>()>& claim_next,
                              std::unique_ptr<NewFileWriter>& media_file, GateSlot& slot) {
    paths_.prepare_item_folder(plan.output_path);

    int attempts = 0;
    int rate_limits = 0;  // rate-limit answers met, which use up no attempt
    std::string last_error;
    while (attempts <= max_retries_) {
        context_.check_cancel();
        wait_for_turn();
        if (nothing_more_to_send()) {
            // Another item ended the batch while this one waited for its first or next try.
            if (attempts == 0) {
                throw NothingSent{};
            }
            break;
        }
        ++attempts;
        try {
            JobContext job_context = context_.job_context(index, plan.filename);
            ItemJob job{PlannedItem{index, &item, &plan}, job_context, claim_next};
            Sink sink;
            GeneratedMedia media = session_.generate(lane, job, sink);
            media_file = sink.take();
            return build_result_entry(run_id_, item, index, plan, media.path, EntryStatus::success,
                                      attempts, "", media.revised_prompt, media.remote_job_id,
                                      context_.utc_clock());
        } catch (const CancellationRequested&) {
            throw;
        } catch (const std::exception& e) {
            last_error = format_error(e);
            const bool account_blocked = is_account_blocking_error_message(last_error);
            if (account_blocked) {
                // Nothing more is sent from the moment the answer is known to block the account.
                context_.close_gate();
            }
            if (is_recurring_write_failure(e)) {
                stop_sending_after_write_failure(last_error);
            }
            const std::optional<RateLimit> limited = rate_limit_of(e);
            if (limited && !account_blocked) {
                // The service asks for time, not for anything to change: the wait it names is
                // kept by every worker, and the try uses up no attempt.
                ++rate_limits;
                if (limited->retry_after && *limited->retry_after > MAX_RATE_LIMIT_WAIT) {
                    return failure(item, index, plan, attempts,
                                   "Rate limited: the service asks to wait " +
                                       wait_text(*limited->retry_after) + ", longer than the " +
                                       wait_text(MAX_RATE_LIMIT_WAIT) +
                                       " a batch waits. Run this prompt again after that time. (" +
                                       last_error + ")");
                }
                if (rate_limits <= MAX_FREE_RATE_LIMITS && !nothing_more_to_send()) {
                    --attempts;
                    pause_for_rate_limit(limited->retry_after, rate_limits);
                    // A worker that waits does not hold its slot meanwhile; its turn after the
                    // pause is taken before the next try.
                    slot.release();
                    wait_out_rate_limit();
                    if (!slot.acquire()) {
                        throw NothingSent{};
                    }
                    continue;
                }
            }
            // An account that cannot pay is not asked again, not even for another item's retry.
            if (attempts <= max_retries_ && is_transient_error(e) && !account_blocked &&
                !nothing_more_to_send()) {
                context_.emit(RetryingItemEvent{index, attempts, max_retries_,
                                                std::string(item.prompt), last_error});
                context_.sleep_with_cancel(retry_pause_seconds(attempts));
                continue;
            }
            return failure(item, index, plan, attempts, last_error);
        }
    }
    return failure(item, index, plan, attempts,
                   last_error.empty() ? std::string(UNKNOWN_GENERATION_ERROR) : last_error);
}

bool ItemAttempts::nothing_more_to_send() const {
    // A stop is told apart: it ends the item without an entry, at the next checkpoint.
    const RequestGate* gate = context_.gate();
    return gate != nullptr && gate->closed() && !context_.stop_requested();
}

std::string ItemAttempts::write_stop() const {
    std::lock_guard lock(write_stop_mutex_);
    return write_stop_;
}

void ItemAttempts::stop_sending_after_write_failure(const std::string& message) {
    {
        std::lock_guard lock(write_stop_mutex_);
        if (!write_stop_.empty()) {
            return;
        }
        write_stop_ = message;
    }
    context_.close_gate();
    context_.emit(RunNoticeEvent{
        "Stopping the batch: " + message +
        " Every later result would be lost the same way, so nothing more is sent. Make room or "
        "fix the output folder, then run the failed prompts again."});
}

void ItemAttempts::wait_out_rate_limit() const {
    const RequestGate* gate = context_.gate();
    if (gate == nullptr) {
        return;
    }
    for (auto left = gate->pause_left(); left > left.zero(); left = gate->pause_left()) {
        context_.sleep_with_cancel(std::chrono::duration<double>(left).count());
    }
}

void ItemAttempts::wait_for_turn() const {
    RequestGate* gate = context_.gate();
    if (gate == nullptr) {
        return;
    }
    // A turn once taken is this request's; only a pause set while it waited asks for another.
    for (auto wait = gate->take_turn(); wait > wait.zero(); wait = gate->take_turn()) {
        context_.sleep_with_cancel(std::chrono::duration<double>(wait).count());
        if (gate->pause_left() <= std::chrono::steady_clock::duration::zero()) {
            return;
        }
    }
}

void ItemAttempts::pause_for_rate_limit(std::optional<std::chrono::milliseconds> asked,
                                        int rate_limits) {
    const std::chrono::milliseconds wait = asked ? *asked
                                                 : std::chrono::milliseconds(static_cast<long long>(
                                                       retry_pause_seconds(rate_limits) * 1000));
    RequestGate* gate = context_.gate();
    if (gate != nullptr && gate->rate_limited(wait)) {
        context_.emit(RunNoticeEvent{"Rate limited: waiting " + wait_text(wait) +
                                     (asked ? " as the service asks." : " before sending again.")});
    }
}

}  // namespace tk
