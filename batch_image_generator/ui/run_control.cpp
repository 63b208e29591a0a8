// Run control: start, stop, retry and clear, the batch worker, and the handling of the worker's
// events. RunViewState decides the counters, progress, Current text, Run History lines and
// dialogs; this file carries them out and shows them.

// The runner's header comes before any Qt header: it declares a member named like Qt's `emit`
// keyword macro.
#include "batch_image_generator/generator/run/batch_runner.h"

#include <QCloseEvent>
#include <QString>
#include <QTimer>

#include <chrono>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "batch_image_generator/generator/planning/naming.h"
#include "batch_image_generator/generator/planning/workflow_values.h"
#include "batch_image_generator/generator/providers/comfyui/comfyui_http.h"
#include "batch_image_generator/generator/records/pending_batch.h"
#include "batch_image_generator/generator/records/recorded_entries.h"
#include "batch_image_generator/generator/records/skip_done.h"
#include "batch_image_generator/generator/view/progress_text.h"
#include "batch_image_generator/generator/view/start_checks.h"
#include "batch_image_generator/support/text.h"
#include "batch_image_generator/ui/batch_controls_card.h"
#include "batch_image_generator/ui/main_window.h"
#include "batch_image_generator/ui/media_preview_card.h"
#include "batch_image_generator/ui/prompt_queue_card.h"
#include "batch_image_generator/ui/run_controller.h"
#include "batch_image_generator/ui/run_history_card.h"
#include "batch_image_generator/ui/telemetry_card.h"

namespace tk::ui {
namespace {

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

void BatchImageGeneratorApp::start_generation() {
    if (run_state_.running()) {
        return;
    }
    if (loaded_items_.empty()) {
        dialogs.show_error(QStringLiteral("No prompts loaded"),
                           QStringLiteral("Load prompts from text or a file before generating."));
        return;
    }
    const RunSettings settings = collect_settings();
    // Several results per prompt: the prompt's rows follow one another, planned like copies.
    const PromptItems expanded =
        repeat_items(loaded_items_, window_settings_.results_per_prompt_var.get());
    PromptItems items = runnable_items(expanded);
    if (items.empty()) {
        dialogs.show_error(
            QStringLiteral("No usable prompts"),
            QStringLiteral("All loaded rows are blank. Add prompt text before generating."));
        return;
    }
    if (items.size() < expanded.size()) {
        log(skipped_blank_rows_message(expanded.size() - items.size()));
    }
    if (const std::optional<StartCheckFailure> failure =
            check_start_preconditions(expanded, settings, openai_api_key_present())) {
        dialogs.show_error(qt(failure->title), qt(failure->text));
        return;
    }

    std::size_t skipped_done = 0;
    std::vector<int> name_positions;
    {
        // Read the records afresh: a result whose file was removed since the last preview
        // runs again.
        DoneItems done =
            find_done_items(_done_results(trim(settings.output_folder), true), items, settings);
        const std::size_t done_count = done.count;
        bool skip = window_settings_.skip_done_var.get();
        if (!skip && done_count > 0) {
            // Generating them again pays for them again: ask once.
            const int choice =
                dialogs.ask(QStringLiteral("Prompts already generated"),
                            qt(std::to_string(done_count) + " of " + std::to_string(items.size()) +
                               " prompts already have results in this output folder. Skip them, or "
                               "generate them again?"),
                            {QStringLiteral("Skip Them"), QStringLiteral("Generate Again"),
                             QStringLiteral("Cancel")});
            if (choice != 0 && choice != 1) {
                return;
            }
            skip = choice == 0;
        }
        if (skip && done_count > 0) {
            if (done.remaining.empty()) {
                dialogs.show_info(QStringLiteral("Nothing to generate"),
                                  QStringLiteral("Every prompt has already been generated in "
                                                 "this output folder."));
                return;
            }
            name_positions = std::move(done.positions);
            skipped_done = done_count;
            items = std::move(done.remaining);
        }
    }

    // Prepare the run. The output folder is made absolute with links resolved like the
    // entries' output paths, so that log lines name saved files relative to it.
    std::filesystem::path output_root;
    {
        std::error_code error;
        const std::filesystem::path root = path_from_utf8(trim(settings.output_folder));
        output_root = std::filesystem::weakly_canonical(root, error);
        if (error) {
            output_root = root;
        }
        output_root = std::filesystem::absolute(output_root, error);
    }
    cancel_event_ = std::make_shared<CancelFlag>();
    const bool openai_batch = batch_controls_->openai_batch();
    cancel_batches_at_service_ = openai_batch ? std::make_shared<CancelFlag>() : nullptr;
    // The time runs from run_started, once the checks before the first request passed.
    run_started_at_.reset();
    run_ended_at_.reset();
    run_state_.run_starting(settings, items.size(), std::move(output_root));
    _show_run_state();
    log(batch_start_message(settings, items.size(), skipped_done) +
        (openai_batch ? " Sent as half-price OpenAI batches: results within 24 hours." : ""));

    // The worker reaches the window only through its controller's event callback and the flag;
    // both stay valid after the window has closed, so a worker left running never touches freed
    // memory.
    std::unique_ptr<BatchGenerator> runner;
    try {
        BatchGeneratorOptions options;
        options.parallel_requests = batch_controls_->parallel_requests();
        options.comfyui_extra_servers =
            parse_server_list(window_settings_.local_extra_servers_var.get());
        options.openai_batch = openai_batch;
        options.batch_poll_interval_seconds = batch_poll_seconds;
        options.cancel_batches_at_service = cancel_batches_at_service_;
        runner = std::make_unique<BatchGenerator>(settings, run_controller_->event_sink(),
                                                  cancel_event_, options);
    } catch (const std::exception& error) {
        run_state_.run_not_started();
        run_started_at_.reset();
        _show_run_state();
        dialogs.show_error(QStringLiteral("Could not start batch"), qt(error.what()));
        log(std::string("Could not start batch: ") + error.what());
        return;
    }
    if (!runner->manifest_store().set_aside_message().empty()) {
        log(runner->manifest_store().set_aside_message());
    }
    if (const int interrupted = runner->manifest_store().interrupted_run_count(); interrupted > 0) {
        log(interrupted_runs_message(interrupted));
    }

    // The run checks the batch against the service first (models, workflow nodes and inputs),
    // on the worker: Run shows "Checking..." until it starts, or the refusal comes back.
    run_controller_->start(
        [runner = std::shared_ptr<BatchGenerator>(std::move(runner)), items = std::move(items),
         name_positions = std::move(name_positions)] { runner->run(items, name_positions); });
}

void BatchImageGeneratorApp::retry_failed() {
    if (run_state_.running()) {
        return;
    }
    PromptItems failed = run_state_.failed_items();
    // After a restart (or a batch without failures) the failures recorded by earlier runs in
    // the output folder are retried: read afresh, the latest result of each item decides.
    const bool from_records = failed.empty();
    if (from_records) {
        const std::string folder = trim(window_settings_.output_folder_var.get());
        if (!folder.empty()) {
            failed = recorded_failed_items(path_from_utf8(folder));
        }
    }
    if (failed.empty()) {
        run_state_.set_recorded_failures(0);
        _update_action_buttons();
        dialogs.show_info(QStringLiteral("Nothing to retry"),
                          QStringLiteral("There are no failed prompts from the last batch."));
        return;
    }
    // Each failed item is one result of its prompt: it runs once more, not once per result.
    window_settings_.results_per_prompt_var.set(1);
    loaded_items_ = std::move(failed);
    run_state_.set_loaded_count(loaded_items_.size());
    const std::string count = std::to_string(loaded_items_.size());
    window_settings_.source_var.set("Retrying " + count + " failed prompt(s)");
    refresh_preview();
    log("Retrying " + count +
        (from_records ? " failed prompt(s) recorded in the output folder." : " failed prompt(s)."));
    start_generation();
}

void BatchImageGeneratorApp::stop_generation() {
    if (!run_state_.running()) {
        return;
    }
    if (cancel_batches_at_service_) {
        // A half-price batch runs at the service whether or not the window follows it.
        const int choice = dialogs.ask(
            QStringLiteral("Stop the half-price batch"),
            QStringLiteral("The batch runs at OpenAI. Cancel it there (what has finished is "
                           "still paid, and collected from this output folder), or leave it "
                           "running and collect its results later?"),
            {QStringLiteral("Cancel at OpenAI"), QStringLiteral("Leave Running"),
             QStringLiteral("Keep Following")});
        if (choice != 0 && choice != 1) {
            return;
        }
        if (choice == 0) {
            cancel_batches_at_service_->set();
        }
    }
    if (const std::optional<std::string> line = run_state_.stop_requested()) {
        cancel_event_->set();
        log(*line);
    }
}

void BatchImageGeneratorApp::collect_batches() {
    if (run_state_.running()) {
        return;
    }
    const RunSettings settings = collect_settings();
    const std::vector<std::filesystem::path> records =
        find_pending_batches(path_from_utf8(trim(settings.output_folder)));
    if (records.empty()) {
        batch_controls_->refresh_pending_batches();
        return;
    }
    if (!openai_api_key_present()) {
        dialogs.show_error(QStringLiteral("Missing OPENAI_API_KEY"),
                           QStringLiteral("Set the OPENAI_API_KEY environment variable to the key "
                                          "of the account that sent the batch, then restart the "
                                          "app."));
        return;
    }
    std::filesystem::path output_root;
    {
        std::error_code error;
        output_root = std::filesystem::absolute(
            std::filesystem::weakly_canonical(path_from_utf8(trim(settings.output_folder)), error),
            error);
    }
    RunSettings openai = settings;
    openai.provider = "openai";
    openai.generation_mode = "image";
    std::unique_ptr<BatchGenerator> runner;
    cancel_event_ = std::make_shared<CancelFlag>();
    cancel_batches_at_service_ = std::make_shared<CancelFlag>();
    try {
        BatchGeneratorOptions options;
        options.batch_poll_interval_seconds = batch_poll_seconds;
        options.cancel_batches_at_service = cancel_batches_at_service_;
        runner = std::make_unique<BatchGenerator>(openai, run_controller_->event_sink(),
                                                  cancel_event_, options);
    } catch (const std::exception& error) {
        dialogs.show_error(QStringLiteral("Could not collect the batch"), qt(error.what()));
        log(std::string("Could not collect the batch: ") + error.what());
        return;
    }
    run_state_.run_starting(openai, 0, std::move(output_root));
    _show_run_state();
    log("Collecting a half-price OpenAI batch run of this output folder.");
    run_controller_->start([runner = std::shared_ptr<BatchGenerator>(std::move(runner)),
                            record = records.front()] { runner->collect(record); });
}

void BatchImageGeneratorApp::clear_ui() {
    if (run_state_.running()) {
        dialogs.show_info(QStringLiteral("Batch running"),
                          QStringLiteral("Stop the current batch before clearing the UI."));
        return;
    }
    loaded_items_.clear();
    run_state_.cleared();
    run_started_at_.reset();
    run_ended_at_.reset();
    prompt_queue_->set_prompt_text(QString());
    window_settings_.source_var.set("No prompts loaded");
    _show_run_state();
    media_preview_->set_rows({});
    run_history_->set_text(QString());
}

void BatchImageGeneratorApp::_handle_event(const BatchEvent& event) {
    const RunEventOutcome outcome = run_state_.apply(event);
    if (std::holds_alternative<RunStartedEvent>(event)) {
        run_started_at_ = steady_clock();
        run_ended_at_.reset();
    }
    if (outcome.finished && run_started_at_) {
        run_ended_at_ = steady_clock();
    }
    for (const std::string& line : outcome.log_lines) {
        log(line);
    }
    _show_run_state();
    if (const auto* completed = std::get_if<ItemCompletedEvent>(&event)) {
        media_preview_->add_result(completed->entry);
    }
    if (!outcome.actionable_error.empty()) {
        // The runner itself ends the batch at such a failure; the window only explains it.
        dialogs.show_error(qt(std::string(BILLING_DIALOG_TITLE)),
                           qt(billing_dialog_text(outcome.actionable_error)));
    }
    if (outcome.finished) {
        batch_controls_->refresh_pending_batches();
        // The names this batch took are taken now, and with "skip what is done" its results
        // are skipped: the preview shows what the next run would do. The counters keep
        // showing the finished batch.
        _refresh_preview_rows();
    }
    if (!outcome.start_refused.empty()) {
        dialogs.show_error(QStringLiteral("Could not start batch"), qt(outcome.start_refused));
    }
    if (!outcome.records_error.empty()) {
        dialogs.show_error(QStringLiteral("Could not write the run records"),
                           qt(outcome.records_error));
    }
    if (outcome.finished && close_when_stopped_) {
        // The user closed the window during the batch and chose to stop it.
        close_when_stopped_ = false;
        QTimer::singleShot(0, this, [this] { close(); });
    }
}

void BatchImageGeneratorApp::_show_run_state() {
    telemetry_->show_run(run_state_.counters(), run_state_.current(), run_state_.progress());
    _show_run_timing();
    setWindowTitle(qt(window_title(run_state_.running(), run_state_.progress())));
    _update_action_buttons();
    if (run_state_.running() != run_clock_.isActive()) {
        if (run_state_.running()) {
            run_clock_.start();
        } else {
            run_clock_.stop();
        }
    }
}

void BatchImageGeneratorApp::_show_run_timing() {
    if (!run_started_at_) {
        telemetry_->show_timing("-");
        return;
    }
    const auto end = run_ended_at_ ? *run_ended_at_ : steady_clock();
    const auto elapsed = std::chrono::floor<std::chrono::seconds>(end - *run_started_at_);
    const RunCounters& counters = run_state_.counters();
    telemetry_->show_timing(
        run_timing_text(elapsed, counters.completed, counters.total, run_state_.running()));
}

void BatchImageGeneratorApp::closeEvent(QCloseEvent* event) {
    if (!run_state_.running()) {
        event->accept();
        return;
    }
    if (close_when_stopped_) {
        // Already stopping to close: the user may still close at once.
        const int choice = dialogs.ask(
            QStringLiteral("Batch stopping"),
            QStringLiteral("The batch is stopping and the window closes when the requests in "
                           "flight are recorded. Close now without waiting for them?"),
            {QStringLiteral("Close Now"), QStringLiteral("Keep Waiting")});
        if (choice == 0) {
            event->accept();
        } else {
            event->ignore();
        }
        return;
    }
    const int choice =
        dialogs.ask(QStringLiteral("Batch running"),
                    QStringLiteral("A batch is running. Stop it and close the window once the "
                                   "requests in flight are recorded?"),
                    {QStringLiteral("Stop and Close"), QStringLiteral("Cancel")});
    event->ignore();
    if (choice != 0) {
        return;
    }
    close_when_stopped_ = true;
    stop_generation();
}

}  // namespace tk::ui
