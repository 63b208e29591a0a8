#include "batch_image_generator/generator/run/batch_runner.h"

#include <thread>
#include <utility>

#include "batch_image_generator/generator/planning/settings_rules.h"
#include "batch_image_generator/generator/records/utc_time.h"
#include "batch_image_generator/generator/run/direct_run.h"
#include "batch_image_generator/generator/run/error_rules.h"
#include "batch_image_generator/generator/run/half_price_run.h"
#include "batch_image_generator/generator/run/planned_items.h"
#include "batch_image_generator/generator/run/result_recorder.h"
#include "batch_image_generator/support/files.h"

namespace tk {

BatchGenerator::BatchGenerator(RunSettings settings, EventCallback emit, CancelFlagPtr cancel_event,
                               BatchGeneratorOptions options)
    : settings_(std::move(settings)), options_(std::move(options)) {
    if (!options_.utc_clock) {
        options_.utc_clock = system_utc_clock();
    }
    if (!options_.monotonic_clock) {
        options_.monotonic_clock = [] { return std::chrono::steady_clock::now(); };
    }
    if (!options_.sleep) {
        options_.sleep = [](std::chrono::steady_clock::duration d) {
            std::this_thread::sleep_for(d);
        };
    }
    if (!options_.random_uuid_hex) {
        options_.random_uuid_hex = random_uuid4_hex;
    }
    context_ = std::make_unique<RunContext>(std::move(emit), cancel_event, options_.utc_clock,
                                            options_.monotonic_clock, options_.sleep);
    provider_ = normalize_provider(settings_.provider);
    comfyui_client_id_ = options_.random_uuid_hex();
    provider_session_ =
        open_provider_session(provider_, settings_, options_, comfyui_client_id_, cancel_event,
                              [context = context_.get()](long long remaining) {
                                  // Only while a run's gate exists: answers come from its workers.
                                  if (RequestGate* gate = context->gate()) {
                                      gate->remaining_requests(remaining);
                                  }
                              });
    output_folder_ = path_from_utf8(settings_.output_folder);
    manifest_store_ = std::make_unique<ManifestStore>(output_folder_, options_.utc_clock,
                                                      options_.read_done_results);
}

BatchGenerator::~BatchGenerator() = default;

const std::optional<Json>& BatchGenerator::comfyui_workflow_template() const {
    static const std::optional<Json> none;
    return provider_session_.comfyui_workflow_template != nullptr
               ? *provider_session_.comfyui_workflow_template
               : none;
}

void BatchGenerator::check_before_run(const PromptItems& items) {
    if (options_.openai_batch && provider_session_.session->half_price_service() == nullptr) {
        throw StartRefusedError(
            "Half-price batches go through OpenAI's Batch API: switch the engine to OpenAI, or "
            "turn the half-price batch off.");
    }
    if (options_.openai_batch &&
        normalize_generation_mode(settings_.generation_mode) == GenerationMode::video) {
        throw StartRefusedError(
            "Half-price batches take image requests only: OpenAI's Batch API has no video "
            "endpoint. Turn the half-price batch off to make clips.");
    }
    JobContext context = context_->job_context(0, {});
    try {
        provider_session_.session->check_before_run(context, items);
    } catch (const CancellationRequested&) {
        throw;
    } catch (const StartRefusedError&) {
        throw;
    } catch (const std::exception& e) {
        // Whatever else a check meets also keeps the run from starting, with its own words.
        throw StartRefusedError(format_error(e));
    }
    checked_ = true;
}

void BatchGenerator::run(const PromptItems& items, const std::vector<int>& name_positions) {
    const auto started = options_.utc_clock();
    const std::string run_id = make_run_id(started, options_.random_uuid_hex());
    const int total = static_cast<int>(items.size());
    const GenerationMode mode = normalize_generation_mode(settings_.generation_mode);

    RunFinishedEvent finished;
    finished.run_id = run_id;
    if (!checked_) {
        try {
            check_before_run(items);
        } catch (const CancellationRequested&) {
            finished.cancelled = true;
            context_->emit(std::move(finished));
            return;
        } catch (const std::exception& e) {
            finished.refused = e.what();
            context_->emit(std::move(finished));
            return;
        }
    }
    checked_ = false;
    context_->emit(RunStartedEvent{total, run_id, provider_, mode});
    paths_.reset();
    ProviderSession& session = *provider_session_.session;
    ResultRecorder recorder(*manifest_store_, paths_, *context_);
    bool run_recorded = false;
    try {
        RunRecord record;
        record.run_id = run_id;
        record.started_at = format_utc_iso(started);
        record.settings = settings_;
        record.total_items = total;
        recorder.start_run(record);
        run_recorded = true;
        _check_cancel();
        std::vector<PlannedRunItem> planned =
            plan_run_items(run_id, settings_, output_folder_, items, name_positions,
                           session.plan_extras(), paths_, options_.utc_clock);
        if (options_.openai_batch) {
            HalfPriceRun(*context_, session.half_price_service(), paths_, recorder, output_folder_,
                         options_.batch_poll_interval_seconds, options_.cancel_batches_at_service)
                .run(run_id, settings_, items, planned, finished);
        } else {
            DirectRun(*context_, session, paths_, recorder, run_id, settings_.max_retries)
                .run(items, planned, finished);
        }
    } catch (const CancellationRequested&) {
        finished.cancelled = true;
    } catch (const std::exception& e) {
        // A run record that could not be saved, or a failure entry that could not be built.
        finished.error = format_error(e);
    }
    if (run_recorded) {
        try {
            RunFinish fields;
            fields.finished_at = format_utc_iso(options_.utc_clock());
            if (!finished.error.empty()) {
                fields.status = RunStatus::interrupted;
            } else {
                fields.status = finished.cancelled ? RunStatus::cancelled : RunStatus::completed;
            }
            fields.summary = {finished.successes, finished.failures, finished.cancelled};
            recorder.finish_run(run_id, fields);
        } catch (const std::exception& e) {
            if (finished.error.empty()) {
                finished.error = format_error(e);
            }
        }
    }
    context_->emit(std::move(finished));
}

void BatchGenerator::collect(const std::filesystem::path& pending_record, bool cancel_at_service) {
    ResultRecorder recorder(*manifest_store_, paths_, *context_);
    HalfPriceRun(*context_, provider_session_.session->half_price_service(), paths_, recorder,
                 output_folder_, options_.batch_poll_interval_seconds,
                 options_.cancel_batches_at_service)
        .collect(pending_record, cancel_at_service);
}

void BatchGenerator::_check_cancel() const {
    context_->check_cancel();
}

void BatchGenerator::_sleep_with_cancel(double seconds) const {
    context_->sleep_with_cancel(seconds);
}

}  // namespace tk
