#pragma once
// The provider interface the batch runner talks to. A run opens one ProviderSession for its
// engine; the runner plans every item (the session adds its own part to each plan), hands each
// to the session on one of its lanes, and keeps the attempts, the retry rules, the files' final
// names and the records to itself. What the retry rules need of a failure, each provider's
// errors answer themselves (service_error.h).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "batch_image_generator/generator/planning/planning.h"
#include "batch_image_generator/generator/providers/half_price_service.h"
#include "batch_image_generator/generator/providers/job_context.h"
#include "batch_image_generator/models.h"
#include "batch_image_generator/support/errors.h"
#include "batch_image_generator/support/http.h"

namespace tk {

// A provider failure with a message of its own (empty result, failed job, missing output).
class ProviderError : public Error {
  public:
    using Error::Error;
    const char* kind_name() const noexcept override { return "ProviderError"; }
};

// A check before the first request found what would fail, or what would be spent for nothing:
// the run does not start. The message says what to do.
TK_ERROR_KIND(StartRefusedError, Error);

// Where a provider puts an item's media. A name taken since planning (by anyone) is never
// replaced: the file gets the next free name, and the path written is returned.
class MediaSink {
  public:
    virtual ~MediaSink() = default;
    // Saves media made whole in memory under `path`.
    virtual std::filesystem::path save(const std::filesystem::path& path,
                                       std::string_view bytes) = 0;
    // Saves media that arrive in pieces: `produce` hands every piece to the sink it is given.
    // A file is kept only when `produce` returns; when it throws, nothing stays behind.
    virtual std::filesystem::path save_streamed(
        const std::filesystem::path& path,
        const std::function<void(const HttpBodySink& piece)>& produce) = 0;
};

// One planned item.
struct PlannedItem {
    int index = 0;  // 1-based position in the run
    const PromptItem* item = nullptr;
    const GenerationPlan* plan = nullptr;
};

// An item handed to a provider for one attempt.
struct ItemJob {
    PlannedItem planned;
    JobContext& context;
    // Reserves the item that this lane runs next and returns it, for a provider that prepares
    // it while this one runs (ComfyUI queues its prompt ahead). Empty when there is none, or it
    // failed planning; asking again gives the same item. May be empty itself.
    std::function<std::optional<PlannedItem>()> claim_next;
};

// What an attempt made.
struct GeneratedMedia {
    std::filesystem::path path;  // the file written
    std::string revised_prompt;
    std::string remote_job_id;
};

// Thrown by generate() when its lane takes nothing more (a ComfyUI server that cannot be
// reached, set aside): the item starts over on another lane, the failed try not counted.
struct LaneSetAside {};

// Thrown by generate() when the item is to start afresh on another lane while this one goes on
// (a ComfyUI server that answered with a server error, not yet set aside): the failed try is
// not counted.
struct ItemGivenBack {};

// Adds a provider's own part to one item's plan; `name_position` numbers the item's name.
using PlanExtras =
    std::function<void(GenerationPlan& plan, const PromptItem& item, int name_position)>;

class ProviderSession {
  public:
    virtual ~ProviderSession();

    // What the session adds to the plans of one run, asked afresh for every run and called for
    // each item in order (ComfyUI: the seed and the workflow inputs).
    virtual PlanExtras plan_extras() const = 0;
    // The provider's half-price service; null when it has none.
    virtual HalfPriceService* half_price_service() = 0;

    // How many items may be in flight at once, one on each lane (0 .. lanes() - 1).
    virtual int lanes() const = 0;
    // Before the first request of a run: asks the service what it can (models, nodes, inputs),
    // gives the run's notices, and throws StartRefusedError, with a message that says what to
    // do, for what can already be seen to fail. Nothing is queued or paid for.
    // `items` are those the run is given (a provider checks what rows set, when it can).
    virtual void check_before_run(JobContext& context, const PromptItems& items) = 0;
    // One attempt at `job` on `lane`; throws the provider's error kinds on failure.
    virtual GeneratedMedia generate(int lane, ItemJob& job, MediaSink& sink) = 0;
    // Item `index` ended on `lane`, however it ended.
    virtual void item_ended(int lane, int index) = 0;
    // `lane` takes nothing more in this run: what it queued for later items is withdrawn.
    virtual void withdraw_queued(int lane) = 0;
};

}  // namespace tk
