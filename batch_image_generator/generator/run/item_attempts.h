#pragma once
// The attempts of one planned item: its tries at the provider, the retries of transient
// failures after a pause (retry_pause_seconds), and the rate-limit waits, which every lane keeps.
//
// A rate limit (HTTP 429, not one about quota) pauses every lane for as long as the service asks
// (else for the retry pause), with a run notice, and uses up no attempt, up to
// MAX_FREE_RATE_LIMITS answers; a wait longer than MAX_RATE_LIMIT_WAIT fails the item instead,
// naming it. A worker that waits gives its gate slot back; the requests held back then start
// one after another (see RequestGate). An answer that says the account cannot pay is never
// tried again, nor is anything else sent. A media file that cannot be written for a reason
// every later item meets too (a full disk, a read-only folder) ends the sending the same way,
// with a run notice.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "batch_image_generator/generator/planning/planning.h"
#include "batch_image_generator/generator/providers/provider.h"
#include "batch_image_generator/generator/records/run_records.h"
#include "batch_image_generator/generator/run/output_paths.h"
#include "batch_image_generator/generator/run/request_gate.h"
#include "batch_image_generator/generator/run/run_context.h"
#include "batch_image_generator/models.h"
#include "batch_image_generator/support/atomic_file.h"

namespace tk {

// The longest wait a rate limit may ask for before the item fails instead.
inline constexpr std::chrono::minutes MAX_RATE_LIMIT_WAIT{10};
// The most rate-limit answers an item meets without using up its attempts; later ones count as
// failed attempts, so that an item cannot wait forever.
inline constexpr int MAX_FREE_RATE_LIMITS = 30;

// The pause before the retry that follows failed attempt number `attempt`: min(2^attempt, 5).
double retry_pause_seconds(int attempt);

// Thrown by ItemAttempts::run when the batch ended (nothing more is to be sent) before the
// item's first attempt: the item gets no entry, as if it had never been taken.
struct NothingSent {};

class ItemAttempts {
  public:
    // The attempts of `run_id`'s items, at most 1 + `max_retries` each.
    ItemAttempts(const RunContext& context, ProviderSession& session, OutputPaths& paths,
                 std::string run_id, int max_retries);

    // The attempt loop of one planned item on `lane`; returns its result entry. On success
    // `media_file` holds the item's file, written but not named yet (the recorder names it).
    // `slot` is the lane's gate slot, given back while a rate limit is waited out. Throws
    // CancellationRequested on a stop, NothingSent (above), the provider's LaneSetAside and
    // ItemGivenBack, and the folder-creation error before any attempt.
    ResultEntry run(const PromptItem& item, int index, const GenerationPlan& plan, int lane,
                    const std::function<std::optional<PlannedItem>()>& claim_next,
                    std::unique_ptr<NewFileWriter>& media_file, GateSlot& slot);

    // Waits until no rate-limit pause is left.
    void wait_out_rate_limit() const;
    // Why nothing more is sent after a write failure; empty while files can be written.
    std::string write_stop() const;

  private:
    // True once nothing more is to be sent because the batch ends (the account cannot pay,
    // the records cannot be written, a write failure), though no stop was asked for.
    bool nothing_more_to_send() const;
    // A file could not be written for a reason every later item meets too (see
    // is_recurring_write_failure): nothing more is sent, and a run notice says why (once).
    void stop_sending_after_write_failure(const std::string& message);
    // Waits for this request's turn to be sent: the rate-limit pause, then the spacing of
    // the starts after one.
    void wait_for_turn() const;
    // A rate limit pauses every worker for the wait the service `asked` for, else for the
    // retry pause after `rate_limits` such answers; a run notice tells of a new or longer one.
    void pause_for_rate_limit(std::optional<std::chrono::milliseconds> asked, int rate_limits);
    ResultEntry failure(const PromptItem& item, int index, const GenerationPlan& plan, int attempts,
                        const std::string& error) const;

    const RunContext& context_;
    ProviderSession& session_;
    OutputPaths& paths_;
    const std::string run_id_;
    const int max_retries_;
    std::string write_stop_;
    mutable std::mutex write_stop_mutex_;
};

}  // namespace tk
