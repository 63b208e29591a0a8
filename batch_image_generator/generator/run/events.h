#pragma once
// The event protocol from a running batch to the window or the command line: eight plain event
// records, the callback that carries them, and the one-way cancel flag. Every event is emitted
// on the worker thread; each record has one to_json() that fixes its key order.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "batch_image_generator/enums.h"
#include "batch_image_generator/generator/records/manifest.h"
#include "batch_image_generator/models.h"
#include "batch_image_generator/support/json.h"

namespace tk {

// First event of a run.
struct RunStartedEvent {
    static constexpr std::string_view type = "run_started";
    int total = 0;  // items handed to run()
    std::string run_id;
    Provider provider = Provider::openai;
    GenerationMode generation_mode = GenerationMode::image;
    Json to_json() const;
};

// An item was planned and is about to be processed (not emitted when planning fails).
struct ItemStartedEvent {
    static constexpr std::string_view type = "item_started";
    int index = 0;  // 1-based
    int total = 0;
    std::string prompt;  // as loaded
    std::string filename;
    GenerationMode generation_mode = GenerationMode::image;
    Json to_json() const;
};

// A video or ComfyUI job's state while it is polled.
struct ItemStatusEvent {
    static constexpr std::string_view type = "item_status";
    int index = 0;
    std::string filename;
    GenerationMode generation_mode = GenerationMode::image;
    std::string status;  // as the service reports it
    int progress = 0;    // 0..100
    std::string remote_job_id;
    Json to_json() const;
};

// An attempt failed transiently; a pause and another attempt follow.
struct RetryingItemEvent {
    static constexpr std::string_view type = "retrying_item";
    int index = 0;
    int attempt = 0;  // the attempt that just failed, 1-based
    int max_retries = 0;
    std::string prompt;
    std::string error;  // normalized message
    Json to_json() const;
};

// An item's result entry (success or failure) has been recorded.
struct ItemCompletedEvent {
    static constexpr std::string_view type = "item_completed";
    int index = 0;
    int total = 0;
    ResultEntry entry;
    PromptItemPtr item;  // the record handed to run()
    Json to_json() const;
};

// Last event of a run.
struct RunFinishedEvent {
    static constexpr std::string_view type = "run_finished";
    std::string run_id;
    bool cancelled = false;
    int successes = 0;
    int failures = 0;
    std::vector<PromptItemPtr> failed_items;  // in run order
    // Why the run ended early when manifest.json or generation_log.csv could not be written;
    // empty otherwise.
    std::string error;
    // Why the run did not start: a check before the first request failed (see
    // BatchGenerator::check_before_run). Nothing was started, recorded or paid; empty otherwise.
    std::string refused;
    Json to_json() const;
};

// A line for the run's log about how the run goes on, for instance that ComfyUI's websocket
// closed and the history is polled instead.
struct RunNoticeEvent {
    static constexpr std::string_view type = "run_notice";
    std::string message;
    Json to_json() const;
};

// How the OpenAI batches of a half-price run stand, after each look at them: their requests
// counted together.
struct BatchStatusEvent {
    static constexpr std::string_view type = "batch_status";
    std::string batch_id;  // the batches' ids, joined by ", "
    std::string status;    // the state of the first batch that has not ended, else of the last
    int total = 0;         // requests the service counts
    int completed = 0;
    int failed = 0;
    Json to_json() const;
};

using Event = std::variant<RunStartedEvent, ItemStartedEvent, ItemStatusEvent, RetryingItemEvent,
                           ItemCompletedEvent, RunFinishedEvent, RunNoticeEvent, BatchStatusEvent>;

// Receives every event on the worker thread; must be safe to call from there and must not block
// (the window hands each event to its own thread as a queued call).
using EventCallback = std::function<void(Event)>;

// The event's "type" text.
std::string_view event_type(const Event& event);
// The event as one JSON object, "type" first.
Json event_to_json(const Event& event);

// A one-way flag: set by the window, tested by the worker. It cannot be cleared; every batch
// gets a fresh one.
class CancelFlag {
  public:
    void set() noexcept { flag_.store(true, std::memory_order_release); }
    bool is_set() const noexcept { return flag_.load(std::memory_order_acquire); }

  private:
    std::atomic<bool> flag_{false};
};
using CancelFlagPtr = std::shared_ptr<CancelFlag>;

}  // namespace tk
