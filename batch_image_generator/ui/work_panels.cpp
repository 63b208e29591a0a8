// The window's work: the preview rebuild (with the results already done in the output folder),
// the counters, the batch buttons' states and the Output Dock's actions.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "batch_image_generator/generator/planning/naming.h"
#include "batch_image_generator/generator/planning/planning.h"
#include "batch_image_generator/generator/planning/workflow_values.h"
#include "batch_image_generator/generator/records/manifest.h"
#include "batch_image_generator/generator/records/skip_done.h"
#include "batch_image_generator/support/text.h"
#include "batch_image_generator/ui/batch_controls_card.h"
#include "batch_image_generator/ui/command_deck_card.h"
#include "batch_image_generator/ui/main_window.h"
#include "batch_image_generator/ui/media_preview_card.h"
#include "batch_image_generator/ui/telemetry_card.h"

namespace tk::ui {

// ---- operations ----

void BatchImageGeneratorApp::refresh_preview() {
    if (refresh_holds_ > 0) {
        preview_due_ = true;
        return;
    }
    const std::optional<std::size_t> to_run = _refresh_preview_rows();
    // During a batch Total is the running batch's count, which the start and run_started set.
    if (to_run) {
        run_state_.preview_counted(*to_run);
        _show_run_state();
    }
}

std::optional<std::size_t> BatchImageGeneratorApp::_refresh_preview_rows() {
    if (loaded_items_.empty()) {
        media_preview_->set_rows({});
        return std::nullopt;
    }
    // Every result of a prompt has a row of its own.
    const PromptItems items =
        repeat_items(loaded_items_, window_settings_.results_per_prompt_var.get());
    std::vector<PreviewRow> rows;
    std::vector<bool> skipped;
    std::size_t to_run = items.size();
    try {
        const RunSettings settings = collect_settings();
        if (!window_settings_.skip_done_var.get()) {
            rows = build_preview_rows(items, settings);
        } else {
            // One plan of the whole list gives both the skip marks and the rows: the rows that
            // run are named as the run names them, each under its position in the whole list.
            const PreviewPlans plans(items, settings);
            skipped = _done_results(trim(settings.output_folder), false)
                          .covered_items(items, plans.values());
            to_run = items.size() -
                     static_cast<std::size_t>(std::count(skipped.begin(), skipped.end(), true));
            rows = plans.rows(skipped);
        }
    } catch (const std::exception& error) {
        media_preview_->set_rows({});
        log(std::string("Preview warning: ") + error.what());
        return std::nullopt;
    }
    media_preview_->set_rows(std::move(rows), std::move(skipped));
    return to_run;
}

const DoneResults& BatchImageGeneratorApp::_done_results(const std::string& output_folder,
                                                         bool reread) {
    const std::filesystem::path folder =
        output_folder.empty() ? std::filesystem::path() : path_from_utf8(output_folder);
    const std::filesystem::path manifest = folder / std::filesystem::path(MANIFEST_FILENAME);
    std::error_code error;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified{};
    bool present = false;
    if (!folder.empty()) {
        size = std::filesystem::file_size(manifest, error);
        present = !error;
        if (present) {
            modified = std::filesystem::last_write_time(manifest, error);
            present = !error;
        }
    }
    if (reread || !done_results_cache_ || done_results_cache_->folder != folder ||
        done_results_cache_->manifest_present != present || done_results_cache_->size != size ||
        done_results_cache_->modified != modified) {
        done_results_cache_ = DoneResultsCache{
            .folder = folder,
            .manifest_present = present,
            .modified = modified,
            .size = size,
            .results = present ? DoneResults::load(folder) : DoneResults{},
        };
    }
    return done_results_cache_->results;
}

void BatchImageGeneratorApp::_reset_progress_counts() {
    run_state_.prompts_loaded(loaded_items_.size());
    if (!run_state_.running()) {
        run_started_at_.reset();
        run_ended_at_.reset();
    }
    _show_run_state();
}

void BatchImageGeneratorApp::_update_action_buttons() {
    command_deck_->set_allowed(run_state_.can_start(), run_state_.can_stop());
    batch_controls_->set_allowed(run_state_.can_start(), run_state_.can_retry_failed(),
                                 run_state_.can_stop(), run_state_.can_clear());
    command_deck_->set_checking(run_state_.checking());
    batch_controls_->set_checking(run_state_.checking());
}

void BatchImageGeneratorApp::choose_output_folder() {
    const QString folder = dialogs.choose_folder(QStringLiteral("Choose output folder"));
    if (folder.isEmpty()) {
        return;
    }
    window_settings_.output_folder_var.set(folder.toStdString());
    log("Output folder set to: " + folder.toStdString());
}

void BatchImageGeneratorApp::open_output_folder() {
    const std::string folder = trim(window_settings_.output_folder_var.get());
    if (folder.empty()) {
        dialogs.show_info(QStringLiteral("No folder selected"),
                          QStringLiteral("Choose an output folder first."));
        return;
    }
    const auto report = [this](const std::string& message) {
        dialogs.show_error(QStringLiteral("Could not open output folder"),
                           QString::fromStdString(message));
        log("Could not open output folder: " + message);
    };
    const std::filesystem::path path = path_from_utf8(folder);
    std::error_code error;
    std::filesystem::create_directories(path, error);
    std::error_code kind_error;
    if (error || !std::filesystem::is_directory(path, kind_error)) {
        report("The folder " + folder + " could not be created: " +
               (error ? error.message() : std::string("a file of that name is in the way")) + ".");
        return;
    }
    try {
        open_path_in_system_app(path);
    } catch (const std::exception& failure) {
        report(failure.what());
    }
}

double BatchImageGeneratorApp::progress_fraction() const {
    return telemetry_->progress_fraction();
}

}  // namespace tk::ui
