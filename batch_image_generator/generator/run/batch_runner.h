#pragma once
// BatchGenerator runs one batch for a front end: it plans every item in order, has the
// engine's provider make each (directly, or as half-price batches), records every outcome in
// manifest.json and generation_log.csv, and reports progress as events. It talks to the window
// only through the event callback and the cancel flag. The work is done by the classes beside
// it: plan_run_items (planned_items.h), DirectRun with its Scheduler and ItemAttempts,
// HalfPriceRun, and ResultRecorder.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "batch_image_generator/generator/providers/provider.h"
#include "batch_image_generator/generator/records/manifest.h"
#include "batch_image_generator/generator/run/batch_generator_options.h"
#include "batch_image_generator/generator/run/events.h"
#include "batch_image_generator/generator/run/item_attempts.h"
#include "batch_image_generator/generator/run/output_paths.h"
#include "batch_image_generator/generator/run/provider_factory.h"
#include "batch_image_generator/generator/run/run_context.h"
#include "batch_image_generator/generator/run/run_ids.h"
#include "batch_image_generator/models.h"
#include "batch_image_generator/support/json.h"

namespace tk {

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

    // Runs the batch; call once, on the worker thread. Items must not be null. Emits
    // run_started first and run_finished last, whatever happens (with `refused` set and nothing
    // else when the checks before the run refuse it, see check_before_run). Every item gets an
    // entry, in item_completed, unless the run stops first. Ends as a stop (run_finished's
    // `cancelled`) on the cancel flag, on an account that cannot pay, and on a file that no
    // later item could write either; with run_finished's `error` when the records cannot be
    // kept (the run record then says "interrupted" where manifest.json can still be written).
    // With several lanes, events may come from several threads, one at a time.
    //
    // `name_positions` gives, for each item, its 1-based position in the whole loaded list,
    // which numbers its file name under a filename prefix: a run that leaves out the prompts
    // already done names the rest as one run of the whole list would. Empty: 1, 2, 3, ...
    // With options.openai_batch, the requests go as half-price batches (half_price_run.h).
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
    OpenAIClient* client() const { return provider_session_.openai_client; }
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
    RunSettings settings_;
    BatchGeneratorOptions options_;
    std::unique_ptr<RunContext> context_;
    Provider provider_ = Provider::openai;
    std::string comfyui_client_id_;
    OpenedProvider provider_session_;
    std::filesystem::path output_folder_;
    std::unique_ptr<ManifestStore> manifest_store_;
    OutputPaths paths_;
    // check_before_run() passed and no run() has used it yet.
    bool checked_ = false;
};

using ImageBatchGenerator = BatchGenerator;

}  // namespace tk
