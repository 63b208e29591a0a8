#include "batch_image_generator/generator/view/run_view_state.h"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "batch_image_generator/generator/run/error_rules.h"
#include "batch_image_generator/generator/view/progress_text.h"
#include "batch_image_generator/support/files.h"

namespace tk {

void RunViewState::reset_counters(std::size_t total) {
    counters_ = RunCounters{.total = static_cast<int>(total)};
    current_ = "-";
    // The bar goes with the counters: a full bar beside Completed 0 would tell a false story.
    progress_ = 0.0;
}

void RunViewState::prompts_loaded(std::size_t count) {
    loaded_count_ = count;
    failed_items_.clear();
    reset_counters(count);
}

void RunViewState::set_loaded_count(std::size_t count) {
    loaded_count_ = count;
}

void RunViewState::preview_counted(std::size_t to_run) {
    if (!running_) {
        counters_.total = static_cast<int>(to_run);
    }
}

void RunViewState::cleared() {
    loaded_count_ = 0;
    failed_items_.clear();
    reset_counters(0);
}

void RunViewState::run_starting(const RunSettings& settings, std::size_t count,
                                std::filesystem::path output_root) {
    failed_items_.clear();
    running_ = true;
    checking_ = true;
    stopping_ = false;
    last_status_line_.clear();
    current_index_ = 0;
    reset_counters(count);
    run_settings_ = settings;
    output_root_ = std::move(output_root);
}

void RunViewState::run_not_started() {
    running_ = false;
    checking_ = false;
}

std::optional<std::string> RunViewState::stop_requested() {
    if (!running_) {
        return std::nullopt;
    }
    stopping_ = true;
    return "Stop requested. The current item may still finish or stop on its next safe "
           "checkpoint.";
}

RunEventOutcome RunViewState::apply(const Event& event) {
    RunEventOutcome out;
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, RunStartedEvent>) {
                running_ = true;
                checking_ = false;
                counters_.total = e.total;
                counters_.completed = 0;
                counters_.failed = 0;
                counters_.running = 0;
                progress_ = 0.0;
                current_index_ = 0;
            } else if constexpr (std::is_same_v<T, ItemStartedEvent>) {
                ++counters_.running;
                current_index_ = e.index;
                current_ = item_started_current_text(e.filename, e.prompt);
                out.log_lines.push_back(item_started_log_line(e.generation_mode, e.prompt));
            } else if constexpr (std::is_same_v<T, ItemStatusEvent>) {
                JobStatusTexts texts = job_status_texts(e.status, e.progress, e.filename,
                                                        e.remote_job_id, e.generation_mode);
                if (e.index == current_index_) {
                    current_ = std::move(texts.current);
                }
                if (texts.log_line != last_status_line_) {
                    last_status_line_ = texts.log_line;
                    out.log_lines.push_back(std::move(texts.log_line));
                }
            } else if constexpr (std::is_same_v<T, RetryingItemEvent>) {
                out.log_lines.push_back(retrying_log_line(e.attempt, e.prompt));
            } else if constexpr (std::is_same_v<T, RunNoticeEvent>) {
                out.log_lines.push_back(e.message);
            } else if constexpr (std::is_same_v<T, BatchStatusEvent>) {
                // Nothing is recorded before the batches end: the bar follows the service's
                // counts meanwhile.
                current_ = batch_status_current_text(e.status, e.completed, e.failed, e.total);
                if (e.total > 0) {
                    progress_ =
                        std::clamp(static_cast<double>(e.completed + e.failed) / e.total, 0.0, 1.0);
                }
            } else if constexpr (std::is_same_v<T, ItemCompletedEvent>) {
                counters_.running = std::max(counters_.running - 1, 0);
                ++counters_.completed;
                const bool failed = e.entry.status == EntryStatus::failure;
                if (failed) {
                    ++counters_.failed;
                    if (e.item) {
                        failed_items_.push_back(e.item);
                    }
                }
                progress_ = std::clamp(
                    static_cast<double>(counters_.completed) / std::max(counters_.total, 1), 0.0,
                    1.0);
                out.log_lines.push_back(item_completed_log_line(
                    e.entry.status, path_in_output_folder(e.entry.output_path, e.entry.filename),
                    e.entry.prompt, e.entry.error, e.entry.seed));
                // The runner itself ends the batch at such a failure; the window only
                // explains it, once per message.
                if (failed && !e.entry.error.empty() &&
                    !explained_errors_.contains(e.entry.error) &&
                    is_account_blocking_error_message(e.entry.error)) {
                    explained_errors_.insert(e.entry.error);
                    out.actionable_error = e.entry.error;
                }
            } else if constexpr (std::is_same_v<T, RunFinishedEvent>) {
                const bool started = !checking_;
                running_ = false;
                checking_ = false;
                stopping_ = false;
                if (!e.refused.empty() || (!started && e.cancelled)) {
                    // Stopped or refused before anything started: nothing to count.
                    counters_.running = 0;
                    current_ = "-";
                    out.log_lines.push_back(e.refused.empty()
                                                ? std::string("Stopped before the batch started.")
                                                : "Could not start batch: " + e.refused);
                    out.finished = true;
                    out.start_refused = e.refused;
                    return;
                }
                counters_.running = 0;
                current_ = e.cancelled ? "Stopped" : "Done";
                if (!e.error.empty()) {
                    out.log_lines.push_back("Could not write the run records: " + e.error);
                }
                out.log_lines.push_back(
                    run_finished_log_line(e.cancelled, e.successes, e.failures));
                out.finished = true;
                out.records_error = e.error;
            }
        },
        event);
    return out;
}

std::string RunViewState::path_in_output_folder(const std::string& output_path,
                                                const std::string& filename) const {
    // "heroes/knight.png" rather than "knight.png": the category folders tell files of the
    // same name apart. The bare name when the path is unknown or lies outside the folder.
    if (output_path.empty() || output_root_.empty()) {
        return filename;
    }
    const std::filesystem::path relative =
        path_from_utf8(output_path).lexically_relative(output_root_);
    if (relative.empty() || *relative.begin() == "..") {
        return filename;
    }
    const std::u8string text = relative.generic_u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace tk
