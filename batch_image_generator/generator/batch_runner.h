#pragma once
// BatchGenerator runs one batch on a worker thread: plans every item, sends it to the provider
// (OpenAI image request, OpenAI video job or ComfyUI job), writes the media, retries transient
// failures, records every outcome in manifest.json and generation_log.csv, and reports progress
// as events. It talks to the window only through the event callback and the cancel flag.
// With ComfyUI, the next item's prompt is queued while the current one runs, so the server
// never waits for our download and records; a run that ends early withdraws it. A ComfyUI
// batch may be spread over several servers, one worker each.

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

#include "batch_image_generator/generator/comfyui_jobs.h"
#include "batch_image_generator/generator/events.h"
#include "batch_image_generator/generator/manifest.h"
#include "batch_image_generator/generator/naming.h"
#include "batch_image_generator/generator/openai_client.h"
#include "batch_image_generator/generator/planning.h"
#include "batch_image_generator/generator/request_gate.h"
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
};

class BatchGenerator {
  public:
    // Keeps the settings, the callback and the flag; creates the OpenAI client (provider OpenAI)
    // or loads the workflow template (provider ComfyUI); reads manifest.json.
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
    // With parallel requests (OpenAI only), every item is planned first, in order, so the names
    // are those of a run one item after another; then up to that many workers each take the
    // next item and run its attempt loop, and this thread records the entries as the items
    // finish. Events may then come from several threads, one at a time. A stop, or an account
    // that cannot pay, starts nothing new; the items in flight finish as one item in flight
    // would, except that after such an account failure none of them is retried. Folders made
    // while planning that are still empty at the end (items that never ran) are removed. A
    // rate limit (429) pauses every worker for as long as the service asks (see RequestGate).
    //
    // With more than one ComfyUI server the run goes the same way with one worker per server,
    // each keeping one prompt running and one queued ahead on its own server, with its own
    // websocket. A server that cannot be reached (no connection, or no answer in time) is set
    // aside for the rest of the run with one run notice, unless it is the last one left; the
    // item it held starts over on another server, the failed try not counted. A stop withdraws
    // the prompts queued ahead on every server.
    void run(const PromptItems& items);

    const RunSettings& settings() const { return settings_; }
    Provider provider() const { return provider_; }
    const std::string& comfyui_client_id() const { return comfyui_client_id_; }
    const std::filesystem::path& output_folder() const { return output_folder_; }
    // Null unless the provider is OpenAI.
    OpenAIClient* client() const { return client_.get(); }
    const std::optional<Json>& comfyui_workflow_template() const { return workflow_template_; }
    // Tells, for instance, whether an unreadable manifest.json was set aside.
    const ManifestStore& manifest_store() const { return *manifest_store_; }

    // The ComfyUI servers of the run: the settings' one first, then the extra ones.
    const std::vector<std::string>& comfyui_servers() const { return comfyui_servers_; }

    // The steps of a run, public so that tests can drive them one by one.
    // A ComfyUI server in use, with what the runner keeps for it; null means the settings' one.
    struct ComfyUIServer;

    // The attempt loop of one planned item; returns its result entry. Throws
    // CancellationRequested on a stop, and the folder-creation error before any attempt.
    // A ComfyUI item runs on `server` (null: the settings' server).
    ResultEntry _process_item(const std::string& run_id, const PromptItem& item, int index,
                              const GenerationPlan& plan, ComfyUIServer* server = nullptr);
    // Throws CancellationRequested when the cancel flag is set.
    void _check_cancel() const;
    // Waits `seconds`, checking the flag before every 0.1-second step; returns at once for
    // zero or less.
    void _sleep_with_cancel(double seconds) const;

    OpenAIImageResult _generate_image(const GenerationPlan& plan);
    // Runs the video job, handing the finished clip to `clip` as it arrives; returns the job id.
    std::string _generate_video(int index, const GenerationPlan& plan, const HttpBodySink& clip);
    ComfyUIMediaResult _generate_comfyui_media(int index, const PromptItem& item,
                                               const GenerationPlan& plan,
                                               ComfyUIServer* server = nullptr);

  private:
    // Records the entry (manifest and CSV), counts it and emits item_completed. False when
    // nothing more is to be sent: the records could not be written (finished.error is set) or
    // the account cannot pay (finished.cancelled is set).
    bool record_item(ResultEntry entry, int index, int total, const PromptItemPtr& item,
                     RunFinishedEvent& finished);
    // The workers of a parallel OpenAI run, or one worker for each of `servers` (ComfyUI).
    void run_parallel(const std::string& run_id, const PromptItems& items,
                      RunFinishedEvent& finished, const std::vector<ComfyUIServer*>& servers = {});
    // Creates the folder of an output path (and sweeps its leftover temporary files once).
    void prepare_item_folder(const std::filesystem::path& output_path);
    // In a parallel run: true once nothing more is to be sent because the batch ends (the
    // account cannot pay, the records cannot be written), though no stop was asked for.
    bool nothing_more_to_send() const;
    // In a parallel run: waits until no rate-limit pause is left.
    void wait_out_rate_limit() const;
    // In a parallel run, a rate limit pauses every worker: true when `error` was one and the
    // pause is set (the service's, else the retry pause after `attempt`).
    bool pause_all_for_rate_limit(const std::exception& error, int attempt);
    void emit(Event event) const;
    JobContext job_context(int index, const std::string& filename);
    // Writes the media under `path`, or under the next free name when `path` was taken in the
    // meantime; returns the path written.
    std::filesystem::path write_media(const std::filesystem::path& path, std::string_view bytes);
    // The same for media already written into `file`.
    std::filesystem::path claim_media(NewFileWriter& file);
    // Queues the prompt of item `index` ahead, unless one is queued ahead already, there is no
    // such item, a stop was requested, or its planning or queueing fails (its first attempt
    // then does it again in turn).
    void queue_comfyui_prompt_ahead(ComfyUIServer& server, int index);
    // Removes the prompt queued ahead from the server's queue (POST /queue with "delete"); it
    // goes on when it has started already.
    void withdraw_comfyui_prompt_ahead(ComfyUIServer& server);
    // In a run over several servers: sets `server` aside after `error`, when that says the
    // server cannot be reached and another server is still in use. Emits the notice.
    bool set_comfyui_server_aside(ComfyUIServer& server, const std::exception& error);

    RunSettings settings_;
    EventCallback emit_;
    CancelFlagPtr cancel_event_;
    BatchGeneratorOptions options_;
    Provider provider_ = Provider::openai;
    std::string comfyui_client_id_;
    std::unique_ptr<OpenAIClient> client_;
    std::optional<Json> workflow_template_;
    std::filesystem::path output_folder_;
    std::unique_ptr<ManifestStore> manifest_store_;
    std::vector<std::string> comfyui_servers_;
    // One for each of comfyui_servers_ while a run lasts (the first serves a run over one).
    std::vector<std::unique_ptr<ComfyUIServer>> comfyui_in_use_;
    // How many of them are not set aside; guarded by paths_mutex_.
    int comfyui_servers_left_ = 0;
    // The items of the run in progress.
    const PromptItems* run_items_ = nullptr;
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
    // The gate of a parallel run while it lasts; null otherwise.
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
