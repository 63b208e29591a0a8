// Run control: start, stop, retry and clear, the batch worker, and the handling of the worker's
// events (counters, progress bar, Current text, Run History lines, billing dialog).

// The runner's header comes before any Qt header: it declares a member named like Qt's `emit`
// keyword macro.
#include "batch_image_generator/generator/batch_runner.h"

#include <QPlainTextEdit>
#include <QSpinBox>
#include <QString>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "batch_image_generator/generator/errors.h"
#include "batch_image_generator/generator/naming.h"
#include "batch_image_generator/generator/progress_text.h"
#include "batch_image_generator/generator/skip_done.h"
#include "batch_image_generator/generator/start_checks.h"
#include "batch_image_generator/support/text.h"
#include "batch_image_generator/ui/main_window.h"
#include "batch_image_generator/ui/preview_table_model.h"
#include "batch_image_generator/ui/results_view.h"

namespace tk::ui {
namespace {

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

void BatchImageGeneratorApp::start_generation() {
    if (is_generating) {
        return;
    }
    if (loaded_items.empty()) {
        dialogs.show_error(QStringLiteral("No prompts loaded"),
                           QStringLiteral("Load prompts from text or a file before generating."));
        return;
    }
    const RunSettings settings = collect_settings();
    PromptItems items = runnable_items(loaded_items);
    if (items.empty()) {
        dialogs.show_error(
            QStringLiteral("No usable prompts"),
            QStringLiteral("All loaded rows are blank. Add prompt text before generating."));
        return;
    }
    if (items.size() < loaded_items.size()) {
        log(skipped_blank_rows_message(loaded_items.size() - items.size()));
    }
    if (const std::optional<StartCheckFailure> failure =
            check_start_preconditions(loaded_items, settings, openai_api_key_present())) {
        dialogs.show_error(qt(failure->title), qt(failure->text));
        return;
    }

    std::size_t skipped_done = 0;
    if (skip_done_var.get()) {
        // Read the records afresh: a result whose file was removed since the last preview
        // runs again.
        const std::vector<bool> done = _done_items(items, settings, true);
        PromptItems remaining = items_not_done(items, done);
        skipped_done = items.size() - remaining.size();
        if (remaining.empty()) {
            dialogs.show_info(
                QStringLiteral("Nothing to generate"),
                QStringLiteral("Every prompt has already been generated in this output folder."));
            return;
        }
        items = std::move(remaining);
    }

    // Prepare the run.
    {
        std::error_code error;
        const std::filesystem::path root = path_from_utf8(trim(settings.output_folder));
        running_output_root_ = std::filesystem::weakly_canonical(root, error);
        if (error) {
            running_output_root_ = root;
        }
        running_output_root_ = std::filesystem::absolute(running_output_root_, error);
    }
    cancel_event = std::make_shared<CancelFlag>();
    failed_items.clear();
    is_generating = true;
    last_video_status_text.clear();
    current_item_index = 0;
    _reset_progress_counts();
    total_var.set(std::to_string(items.size()));
    set_progress_fraction(0.0);
    current_item_var.set("-");
    log(batch_start_message(settings, items.size(), skipped_done));
    _update_action_buttons();

    // The worker reaches the window only through the queue and the flag; both are shared
    // pointers, so a worker left running after the window closed never touches freed memory.
    std::unique_ptr<BatchGenerator> runner;
    try {
        std::shared_ptr<EventQueue<BatchEvent>> queue = event_queue;
        BatchGeneratorOptions options;
        options.parallel_requests = parallel_requests_spin_->value();
        runner = std::make_unique<BatchGenerator>(
            settings, [queue](Event event) { queue->put(std::move(event)); }, cancel_event,
            options);
    } catch (const std::exception& error) {
        is_generating = false;
        _update_action_buttons();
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

    if (worker_thread.joinable()) {
        // The previous worker has delivered run_finished and is only unwinding.
        worker_thread.join();
    }
    std::shared_ptr<EventQueue<BatchEvent>> queue = event_queue;
    worker_thread = std::thread([runner = std::move(runner), items = std::move(items), queue] {
        try {
            runner->run(items);
        } catch (const std::exception& error) {
            // run() reports its own failures; this keeps the window from waiting forever if
            // something escapes it anyway.
            RunFinishedEvent finished;
            finished.error = error.what();
            queue->put(std::move(finished));
        }
    });
}

void BatchImageGeneratorApp::retry_failed() {
    if (is_generating) {
        return;
    }
    if (failed_items.empty()) {
        dialogs.show_info(QStringLiteral("Nothing to retry"),
                          QStringLiteral("There are no failed prompts from the last batch."));
        return;
    }
    loaded_items = failed_items;
    const std::string count = std::to_string(loaded_items.size());
    source_var.set("Retrying " + count + " failed prompt(s)");
    refresh_preview();
    log("Retrying " + count + " failed prompt(s).");
    start_generation();
}

void BatchImageGeneratorApp::stop_generation() {
    if (!is_generating) {
        return;
    }
    cancel_event->set();
    log("Stop requested. The current item may still finish or stop on its next safe checkpoint.");
}

void BatchImageGeneratorApp::clear_ui() {
    if (is_generating) {
        dialogs.show_info(QStringLiteral("Batch running"),
                          QStringLiteral("Stop the current batch before clearing the UI."));
        return;
    }
    loaded_items.clear();
    failed_items.clear();
    prompt_textbox_->setPlainText(QString());
    source_var.set("No prompts loaded");
    _reset_progress_counts();
    set_progress_fraction(0.0);
    current_item_var.set("-");
    preview_model_->set_rows({});
    _set_log_text("");
    _update_action_buttons();
}

void BatchImageGeneratorApp::_handle_event(const BatchEvent& event) {
    std::visit(
        [this](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, RunStartedEvent>) {
                total_var.set(std::to_string(e.total));
                completed_var.set("0");
                failed_var.set("0");
                set_progress_fraction(0.0);
            } else if constexpr (std::is_same_v<T, ItemStartedEvent>) {
                current_item_index = e.index;
                current_item_var.set(item_started_current_text(e.filename, e.prompt));
                log(item_started_log_line(e.generation_mode, e.prompt));
            } else if constexpr (std::is_same_v<T, ItemStatusEvent>) {
                const JobStatusTexts texts = job_status_texts(e.status, e.progress, e.filename,
                                                              e.remote_job_id, e.generation_mode);
                // With several items in flight, Current stays on the item started last.
                if (e.index == current_item_index) {
                    current_item_var.set(texts.current);
                }
                if (texts.log_line != last_video_status_text) {
                    last_video_status_text = texts.log_line;
                    log(texts.log_line);
                }
            } else if constexpr (std::is_same_v<T, RetryingItemEvent>) {
                log(retrying_log_line(e.attempt, e.prompt));
            } else if constexpr (std::is_same_v<T, RunNoticeEvent>) {
                log(e.message);
            } else if constexpr (std::is_same_v<T, ItemCompletedEvent>) {
                const int completed = std::stoi(completed_var.get()) + 1;
                completed_var.set(std::to_string(completed));
                const bool failed = e.entry.status == EntryStatus::failure;
                if (failed) {
                    failed_var.set(std::to_string(std::stoi(failed_var.get()) + 1));
                    if (e.item) {
                        failed_items.push_back(e.item);
                    }
                }
                const int total = std::max(std::stoi(total_var.get()), 1);
                set_progress_fraction(static_cast<double>(completed) / total);
                log(item_completed_log_line(
                    e.entry.status, _path_in_output_folder(e.entry.output_path, e.entry.filename),
                    e.entry.prompt, e.entry.error));
                results_view_->add_result(e.entry);
                if (failed) {
                    _maybe_show_actionable_error(e.entry.error);
                }
            } else if constexpr (std::is_same_v<T, RunFinishedEvent>) {
                is_generating = false;
                if (worker_thread.joinable()) {
                    // run_finished is the worker's last act; joining waits only for it to
                    // unwind.
                    worker_thread.join();
                }
                current_item_var.set(e.cancelled ? "Stopped" : "Done");
                if (!e.error.empty()) {
                    log("Could not write the run records: " + e.error);
                }
                log(run_finished_log_line(e.cancelled, e.successes, e.failures));
                _update_action_buttons();
                // The names this batch took are taken now, and with "skip what is done" its
                // results are skipped: the preview shows what the next run would do. The
                // counters keep showing the finished batch.
                _refresh_preview_rows();
                if (!e.error.empty()) {
                    dialogs.show_error(QStringLiteral("Could not write the run records"),
                                       qt(e.error));
                }
            }
        },
        event);
}

std::string BatchImageGeneratorApp::_path_in_output_folder(const std::string& output_path,
                                                           const std::string& filename) const {
    // "heroes/knight.png" rather than "knight.png": the category folders tell files of the
    // same name apart. The bare name when the path is unknown or lies outside the folder.
    if (output_path.empty() || running_output_root_.empty()) {
        return filename;
    }
    const std::filesystem::path relative =
        path_from_utf8(output_path).lexically_relative(running_output_root_);
    if (relative.empty() || *relative.begin() == "..") {
        return filename;
    }
    const std::u8string text = relative.generic_u8string();
    return std::string(text.begin(), text.end());
}

void BatchImageGeneratorApp::_maybe_show_actionable_error(const std::string& error) {
    if (error.empty() || shown_actionable_errors.contains(error)) {
        return;
    }
    if (!is_account_blocking_error_message(error)) {
        return;
    }
    shown_actionable_errors.insert(error);
    // The runner itself ends the batch at such a failure; the window only explains it.
    dialogs.show_error(qt(std::string(BILLING_DIALOG_TITLE)), qt(billing_dialog_text(error)));
}

}  // namespace tk::ui
