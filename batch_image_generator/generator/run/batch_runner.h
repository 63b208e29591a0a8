#pragma once
// BatchGenerator runs one batch: plans every item in order, hands each to the engine's provider
// (ProviderSession) on one of its lanes, writes the media, retries transient failures, records
// every outcome in manifest.json and generation_log.csv, and reports progress as events. It
// talks to the window only through the event callback and the cancel flag.
//
// One scheduler runs every batch: a pool of workers, one for each lane of the provider. One
// lane is a run one item after another; several are parallel OpenAI requests, or several
// ComfyUI servers.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "batch_image_generator/generator/planning/naming.h"
#include "batch_image_generator/generator/planning/planning.h"
#include "batch_image_generator/generator/providers/comfyui/comfyui_jobs.h"
#include "batch_image_generator/generator/providers/openai/openai_batch.h"
#include "batch_image_generator/generator/providers/openai/openai_client.h"
#include "batch_image_generator/generator/providers/provider.h"
#include "batch_image_generator/generator/records/manifest.h"
#include "batch_image_generator/generator/records/pending_batch.h"
#include "batch_image_generator/generator/run/events.h"
#include "batch_image_generator/generator/run/request_gate.h"
#include "batch_image_generator/models.h"
#include "batch_image_generator/support/atomic_file.h"

namespace tk {

// What the runner takes from its surroundings; tests and benchmarks replace the defaults.
struct BatchGeneratorOptions {
    // UTC time for run ids and every time stamp (default: the system clock).
    UtcClock utc_clock;
    // Monotonic time for pauses (default: std::chrono::steady_clock).
    std::function<std::chrono::steady_clock::time_point()> monotonic_clock;
    // One short wait inside a pause (default: std::this_thread::sleep_for).
    std::function<void(std::chrono::steady_clock::duration)> sleep;
    // 32 lower-case hex digits of a random version 4 UUID (default: random_uuid4_hex).
    std::function<std::string()> random_uuid_hex;
    // The OpenAI client's settings (default: openai_options_from_environment()).
    std::optional<OpenAIClientOptions> openai;
    double video_poll_interval_seconds = VIDEO_POLL_INTERVAL_SECONDS;
    ComfyUIJobOptions comfyui;
    // How many OpenAI items (image requests or video jobs) are kept in flight at once, clamped
    // to 1..MAX_PARALLEL_REQUESTS. 1 runs the items one after another; so does every ComfyUI
    // run. Not a run setting: it changes how fast a batch goes, not what it makes.
    int parallel_requests = 1;
    // More ComfyUI servers that share the batch with the settings' server (normalized like it;
    // repeats of an address are dropped). Model lists and start checks use the settings' server
    // only. Not a run setting either: it is never recorded.
    std::vector<std::string> comfyui_extra_servers;
    // Gather the results already recorded in the output folder while manifest.json is read,
    // for skip-done (manifest_store().done_results()).
    bool read_done_results = false;
    // Sends the run's OpenAI image requests as half-price batches (OpenAI's Batch API, results
    // within 24 hours) instead of one by one; see run(). Not a run setting either: it changes
    // the price and the wait, not what is made.
    bool openai_batch = false;
    // How often the batches are looked at while they run.
    double batch_poll_interval_seconds = OPENAI_BATCH_POLL_INTERVAL_SECONDS;
    // When set at the moment of a stop, the run's batches are cancelled at the service (what
    // finished is still paid, and collected later); unset, they keep running. The window sets
    // it before it sets the cancel flag.
    CancelFlagPtr cancel_batches_at_service;
};

class BatchGenerator {
  public:
    // Keeps the settings, the callback and the flag; opens the engine's provider session (the
    // OpenAI client, or the ComfyUI workflow template and servers); reads manifest.json.
    // Throws the error of whichever fails, with its own message; emits nothing.
    BatchGenerator(RunSettings settings, EventCallback emit, CancelFlagPtr cancel_event,
                   BatchGeneratorOptions options = {});
    ~BatchGenerator();
    BatchGenerator(const BatchGenerator&) = delete;
    BatchGenerator& operator=(const BatchGenerator&) = delete;

    // Runs the batch; call once, on the worker thread. Emits run_started first and run_finished
    // last, whatever happens. Items must not be null. A failure whose message blocks the OpenAI
    // account ends the run as a stop once its entry is recorded; a failure to keep the records
    // ends it at once, with the run record marked "interrupted" where manifest.json can still
    // be written, and run_finished carrying the error.
    //
    // Every item is planned first, in order, so the names are those of a run one item after
    // another whatever the number of lanes; an item that cannot be planned (or whose folder
    // cannot be made) gets a failure entry under its planned name, in turn. Then one worker per
    // lane (the first on this thread) takes the next item and runs its attempt loop, and
    // records its entry as it finishes, one writer at a time. With several lanes, events may
    // come from several threads, one at a time. A stop, or an account that cannot pay, starts
    // nothing new; the items in flight finish as one item in flight would, except that after
    // such an account failure none of them is retried. A media file that cannot be written for
    // a reason every later item meets too (a full disk, a read-only folder) ends the batch the
    // same way, with a run notice. Folders made while planning that are still empty at the end
    // (items that never ran or failed) are removed. A rate limit (429, not one about quota)
    // pauses every worker for as long as the service asks, with a run notice, and uses up no
    // attempt (up to a bound); a wait longer than ten minutes fails the item instead, naming
    // it. A worker that waits gives its slot back, and the requests held back start one after
    // another (see RequestGate). An item whose lane is set aside (a ComfyUI server that cannot
    // be reached, or that keeps failing) goes back to the queue for the other lanes, the
    // failed try not counted.
    //
    // `name_positions` gives, for each item, its 1-based position in the whole loaded list,
    // which numbers its file name under a filename prefix: a run that leaves out the prompts
    // already done names the rest as one run of the whole list would. Empty: 1, 2, 3, ...
    //
    // With options.openai_batch, the items are planned alike, then their requests (the bodies
    // a direct run sends) go to OpenAI's Batch API instead of the lanes: the pending batch
    // record (pending_batch.h) is written beside manifest.json before the first upload, the
    // request files are uploaded and the batches created (several when the service's limits
    // require), then followed: batch_status events from their request counts, their states as
    // run notices. Once they have ended, every result line becomes its item's file (under its
    // planned name, never replacing) and entry, as for a direct run, with the batch id as the
    // entry's remote_job_id; items without a result fail with the service's reason; the record
    // is removed. A stop while they run leaves them running (or cancels them at the service, see
    // cancel_batches_at_service) and keeps the record: collect() gathers the results later.
    void run(const PromptItems& items, const std::vector<int>& name_positions = {});
    // Collects the half-price run whose pending record is `pending_record`: creates any of its
    // batches that was never created (after looking for it at the service), with
    // `cancel_at_service` asks the service to cancel those still running, follows them until
    // they have ended, records every result not recorded yet (collecting twice never writes a
    // result twice, and nothing is paid again), finishes the run's record and removes the
    // pending record. Emits run_started (total: the run's items), batch_status, run_notice and
    // item_completed events, and run_finished with the counts of all the run's entries. A stop
    // leaves the batches and the record as they are.
    void collect(const std::filesystem::path& pending_record, bool cancel_at_service = false);
    // The provider's checks before the first request (models, workflow nodes and inputs,
    // servers), with their notices as run_notice events. Throws StartRefusedError, whose
    // message says what to do, when the run would fail or spend for nothing, and
    // CancellationRequested on a stop. run() makes these checks itself unless this call
    // passed; then run() refuses by emitting run_finished with `refused` set and nothing else
    // (no run_started, no records).
    void check_before_run(const PromptItems& items = {});

    const RunSettings& settings() const { return settings_; }
    Provider provider() const { return provider_; }
    // The client id ComfyUI prompts and websockets carry (made for every run).
    const std::string& comfyui_client_id() const { return comfyui_client_id_; }
    const std::filesystem::path& output_folder() const { return output_folder_; }
    // Null unless the provider is OpenAI.
    OpenAIClient* client() const;
    // Empty unless the provider is ComfyUI.
    const std::optional<Json>& comfyui_workflow_template() const;
    // Tells, for instance, whether an unreadable manifest.json was set aside.
    const ManifestStore& manifest_store() const { return *manifest_store_; }

    // Throws CancellationRequested when the cancel flag is set.
    void _check_cancel() const;
    // Waits `seconds`, checking the flag before every 0.1-second step; returns at once for
    // zero or less.
    void _sleep_with_cancel(double seconds) const;

  private:
    class Sink;
    class GateSlot;
    // check_before_run() passed and no run() has used it yet.
    bool checked_ = false;
    // An item as planned: its plan, or the failure entry it gets instead.
    struct Planned {
        std::optional<GenerationPlan> plan;
        std::optional<ResultEntry> failure;
    };

    // The half-price path of run() after planning.
    void run_batched(const std::string& run_id, const PromptItems& items,
                     std::vector<Planned>& planned, RunFinishedEvent& finished);
    // Creates the batches of `pending` not created yet (looking for them first with
    // `look_up_lost`), follows them until they have ended, and records their results; see
    // collect(). `item_ptrs` are the items of `pending.items`; `recorded` the indexes whose
    // entries exist.
    void follow_and_collect(PendingBatch& pending, const std::vector<PromptItemPtr>& item_ptrs,
                            std::set<int>& recorded, RunFinishedEvent& finished, bool look_up_lost,
                            bool cancel_at_service);
    // Plans every item in order (see run()).
    std::vector<Planned> plan_items(const std::string& run_id, const PromptItems& items,
                                    const std::vector<int>& name_positions);
    // The one scheduler: the workers of every lane over the planned items.
    void run_lanes(const std::string& run_id, const PromptItems& items,
                   std::vector<Planned>& planned, RunFinishedEvent& finished);
    // The attempt loop of one planned item on `lane`; returns its result entry. Throws
    // CancellationRequested on a stop, LaneSetAside when the lane was set aside, and the
    // folder-creation error before any attempt.
    // On success `media_file` holds the item's file, written but not named yet.
    ResultEntry process_item(const std::string& run_id, const PromptItem& item, int index,
                             const GenerationPlan& plan, int lane,
                             const std::function<std::optional<PlannedItem>()>& claim_next,
                             std::unique_ptr<NewFileWriter>& media_file, GateSlot& slot);
    // The failure entry of an item that failed before its first attempt, under `plan`: the
    // planned and reserved path, or a fallback plan's when the item could not be planned.
    ResultEntry failure_before_attempts(const std::string& run_id, const PromptItem& item,
                                        int index, const GenerationPlan& plan,
                                        const std::string& error);
    // Records the entry (manifest and CSV), counts it and emits item_completed. False when
    // nothing more is to be sent: the records could not be written (finished.error is set) or
    // the account cannot pay (finished.cancelled is set).
    // `media_file`, when given, is the entry's file, named as part of recording the entry (the
    // entry's file name and path follow the name it gets).
    bool record_item(ResultEntry entry, int index, int total, const PromptItemPtr& item,
                     RunFinishedEvent& finished, NewFileWriter* media_file = nullptr);
    // Appends the entry, naming `media_file` (when given) in the same change.
    void append_with_media(ResultEntry& entry, NewFileWriter* media_file);
    // Creates the folder of an output path (and sweeps its leftover temporary files once).
    void prepare_item_folder(const std::filesystem::path& output_path);
    // True once nothing more is to be sent because the batch ends (the account cannot pay,
    // the records cannot be written), though no stop was asked for.
    bool nothing_more_to_send() const;
    // A file could not be written for a reason every later item meets too (see
    // is_recurring_write_failure): nothing more is sent, and a run notice says why (once).
    void stop_sending_after_write_failure(const std::string& message);
    // Waits until no rate-limit pause is left.
    void wait_out_rate_limit() const;
    // Waits for this request's turn to be sent: the rate-limit pause, then the spacing of
    // the starts after one.
    void wait_for_turn() const;
    // A rate limit pauses every worker for the wait the service `asked` for, else for the
    // retry pause after `rate_limits` such answers; a run notice tells of a new or longer one.
    void pause_for_rate_limit(std::optional<std::chrono::milliseconds> asked, int rate_limits);
    void emit(Event event) const;
    JobContext job_context(int index, const std::string& filename);
    // Names media written into `file` under its planned name, or under the next free one when
    // that was taken in the meantime; returns the path written.
    std::filesystem::path claim_media(NewFileWriter& file);

    RunSettings settings_;
    EventCallback emit_;
    CancelFlagPtr cancel_event_;
    BatchGeneratorOptions options_;
    Provider provider_ = Provider::openai;
    std::string comfyui_client_id_;
    std::unique_ptr<ProviderSession> session_;
    std::filesystem::path output_folder_;
    std::unique_ptr<ManifestStore> manifest_store_;
    // The output paths planned in this run.
    UsedPaths used_paths_;
    // The item folders whose leftover temporary files this run has removed.
    std::set<std::filesystem::path> swept_folders_;
    // The folders this run made, that did not exist before it.
    std::set<std::filesystem::path> created_folders_;
    // Guards used_paths_, swept_folders_ and created_folders_ while workers run.
    std::mutex paths_mutex_;
    // One event at a time reaches the callback.
    mutable std::mutex emit_mutex_;
    // Why nothing more is sent after a write failure; empty while files can be written.
    std::string write_stop_;
    std::mutex write_stop_mutex_;
    // The gate of the run while it lasts; null otherwise.
    RequestGate* gate_ = nullptr;
};

using ImageBatchGenerator = BatchGenerator;

// 32 lower-case hex digits of a random version 4 UUID.
std::string random_uuid4_hex();

// "run-YYYYMMDD-HHMMSS-" (UTC) followed by the first 8 hex digits of `uuid_hex`.
std::string make_run_id(std::chrono::system_clock::time_point utc, std::string_view uuid_hex);

// The pause before the retry that follows failed attempt number `attempt`: min(2^attempt, 5).
double retry_pause_seconds(int attempt);

}  // namespace tk
