#pragma once
// The desktop window: BatchImageGeneratorApp and the program's entry point.
//
// The window lays out and wires the cards and keeps the window state. Planning, naming, parsing
// and the notes texts come from the engine; a running batch reaches the window only through its
// RunController's queued events and a one-way cancel flag.

#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <QTime>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "batch_image_generator/generator/planning/option_lists.h"
#include "batch_image_generator/generator/planning/settings_rules.h"
#include "batch_image_generator/generator/providers/openai/openai_batch.h"
#include "batch_image_generator/generator/providers/openai/openai_models.h"
#include "batch_image_generator/generator/records/skip_done.h"
#include "batch_image_generator/generator/run/events.h"
#include "batch_image_generator/generator/view/run_view_state.h"
#include "batch_image_generator/local_presets.h"
#include "batch_image_generator/models.h"
#include "batch_image_generator/ui/app_paths.h"
#include "batch_image_generator/ui/bound_value.h"
#include "batch_image_generator/ui/model_listing_controller.h"
#include "batch_image_generator/ui/window_settings.h"

class QCloseEvent;
class QShowEvent;
class QSplitter;
class QStyle;

namespace tk::ui {

class PromptQueueCard;
class MediaPreviewCard;
class RunHistoryCard;
class CommandDeckCard;
class TelemetryCard;
class BatchControlsCard;
class SettingsCard;
class LocalWorkflowDockCard;

class BatchImageGeneratorApp;
class ModelListingController;
class RunController;

// What is done to the window around its first showing: `before_show` just before it is shown,
// `after_show` just after.
struct WindowOpening {
    std::function<void(BatchImageGeneratorApp&)> before_show;
    std::function<void(BatchImageGeneratorApp&)> after_show;
};

// Creates the application, applies the theme, opens the main window and runs the event loop
// until the window is closed. The program passes no `opening`.
int run_application(int argc, char** argv, const WindowOpening& opening = {});

// One record of a running batch, as the worker reports it.
using BatchEvent = Event;

// The window's modal dialogs; tests replace them to answer without blocking.
struct DialogHooks {
    std::function<void(const QString& title, const QString& text)> show_info;
    std::function<void(const QString& title, const QString& text)> show_error;
    // Returns the chosen folder, or an empty text when cancelled.
    std::function<QString(const QString& title)> choose_folder;
    // Returns the chosen file, or an empty text when cancelled. `filters` are Qt name filters
    // separated by ";;", in the order shown.
    std::function<QString(const QString& title, const QString& filters)> choose_file;
    // Asks a question with the given buttons (the last one cancels); returns the index of the
    // button pressed, or -1 when the dialog was closed.
    std::function<int(const QString& title, const QString& text, const QStringList& buttons)> ask;
};

class BatchImageGeneratorApp : public QWidget {
    Q_OBJECT
  public:
    // The start-up sequence. `paths` defaults to the folder of the running executable.
    explicit BatchImageGeneratorApp(std::optional<AppPaths> paths = std::nullopt,
                                    QWidget* parent = nullptr);
    ~BatchImageGeneratorApp() override;

    // The bound setting values the cards show and edit.
    WindowSettings& settings() { return window_settings_; }
    const WindowSettings& settings() const { return window_settings_; }
    const AppPaths& paths() const { return paths_; }
    // The batch's counters, failed items and allowed actions that the window shows.
    const RunViewState& run_state() const { return run_state_; }
    // The settings a run would take, read from the bound values.
    RunSettings collect_settings() const;
    // The share of the batch done, as the progress bar shows it.
    double progress_fraction() const;

    // The prompts a run would take, and the file they came from (none for the text box).
    const PromptItems& loaded_items() const { return loaded_items_; }
    const std::optional<std::filesystem::path>& current_prompt_file() const {
        return current_prompt_file_;
    }
    // Takes `items` as the loading actions do: the counters start over for them, the preview
    // and the run buttons follow.
    void load_items(PromptItems items);

    // The brand images as loaded at start-up; both may be absent.
    const std::optional<QPixmap>& header_logo_image() const { return header_logo_image_; }
    const std::optional<QIcon>& window_icon_image() const { return window_icon_image_; }

    // The ComfyUI server's model folders as last listed.
    std::vector<std::string> available_comfyui_model_folders;

    DialogHooks dialogs;
    // Local wall clock of the log lines.
    std::function<QTime()> clock = [] { return QTime::currentTime(); };
    // Monotonic clock of a batch's elapsed time and pace.
    std::function<std::chrono::steady_clock::time_point()> steady_clock = [] {
        return std::chrono::steady_clock::now();
    };
    // How often a half-price batch is looked at while it runs.
    double batch_poll_seconds = OPENAI_BATCH_POLL_INTERVAL_SECONDS;

    // Adds a timestamped line to the Run History.
    void log(const std::string& message);

    // The user's actions that start or end work, as the buttons and keys call them.
    void start_generation();
    void stop_generation();
    void retry_failed();
    void clear_ui();
    void open_prompt_template();
    void reload_current_prompt_file();
    void refresh_comfyui_models();
    // True from "Refresh Models", or from a model load after a folder or preset change, until
    // the server's answer has been applied.
    bool is_listing_models() const;
    // True while the OpenAI account's models are being read.
    bool is_listing_openai_models() const;

  protected:
    // Handles one event record of the running batch.
    virtual void _handle_event(const BatchEvent& event);
    // Closing during a batch asks whether to stop it; the window then closes once the batch
    // has ended (its requests in flight recorded or abandoned by the stop rules).
    void closeEvent(QCloseEvent* event) override;
    // The first time the window shows, the boundaries between the panels are set to the
    // window's usual layout: the pinned run cards whole, the right column and the Run History
    // each at its minimum height and the spare height split 3 : 2 between them. From then on
    // the user moves them.
    void showEvent(QShowEvent* event) override;

  private:
    // ---- settings (settings_panels.cpp) ----
    void _handle_provider_change();
    void _handle_generation_mode_change();
    void _handle_setting_change();
    void _handle_local_preset_change();
    void _apply_local_preset(bool log_action);
    void _apply_provider_ui();
    void _apply_generation_mode_ui();
    void _refresh_model_guidance();
    void _bind_preview_refresh();

    // ---- work panels (work_panels.cpp) ----
    void refresh_preview();
    // Starts the counters over for the loaded items and drops the last batch's failed items.
    void _reset_progress_counts();
    // Enables the run buttons as run_state() allows.
    void _update_action_buttons();
    void choose_output_folder();
    void open_output_folder();
    // Rebuilds the preview rows alone; returns how many of them a run would generate, or
    // nothing when there are no rows.
    std::optional<std::size_t> _refresh_preview_rows();
    // The successful results recorded in `output_folder` (nothing for a blank folder). The
    // last load is kept and read again only when manifest.json's modification time or size
    // changes, or when `reread` asks for it.
    const DoneResults& _done_results(const std::string& output_folder, bool reread);

    // ---- prompt loading (prompt_loading.cpp) ----
    void load_from_text();
    void load_from_file();
    void _ensure_prompt_template();
    void _load_prompt_template_if_available();
    void _load_from_file_path(const std::filesystem::path& path, bool log_action,
                              bool reloading = false);
    // False (and a dialog and log line) when the default prompt file is missing and cannot be
    // created.
    bool _prompt_template_ready_or_report(const char* dialog_title);

    // ---- run control (run_control.cpp) ----
    // Collects the oldest half-price batch run the output folder waits for (Batch Controls'
    // "Collect Batches"), as a run that shows its results like any other.
    void collect_batches();
    // Shows run_state_ in the telemetry values, the progress bar, the run buttons and the
    // window title.
    void _show_run_state();
    // Shows the batch's elapsed time and pace (nothing before the first batch).
    void _show_run_timing();

    // ---- model discovery (model_discovery.cpp) ----
    void choose_local_workflow();
    // Stops waiting for the listing that "Refresh Models" started; its answer, when it comes,
    // is dropped.
    void cancel_comfyui_model_refresh();
    void clear_comfyui_model_override();
    void open_local_preset_help();
    void _handle_comfyui_model_folder_change();
    void refresh_comfyui_models_for_selected_folder(bool log_result);
    std::optional<std::filesystem::path> _resolve_local_preset_help_path(
        const std::string& help_filename) const;
    void _apply_model_listing(ComfyUIModelListing listing);
    void _apply_model_load(ComfyUIModelLoad load);
    // Reads the OpenAI account's models off the UI thread (the refresh button beside the model
    // menu; also when the window opens with OPENAI_API_KEY set). The menu then offers its own
    // entries and after them the account's image or video models that are not shut down.
    // `report_failure` shows a failure in a dialog as well as in the log.
    void refresh_openai_models(bool report_failure = true);
    // Stops waiting for that read; its answer, when it comes, is dropped.
    void cancel_openai_model_refresh();
    void _apply_openai_model_listing(OpenAIModelListing listing);

    // ---- building (main_window.cpp) ----
    void _load_brand_images();
    void _make_dialogs();
    void _build_ui();
    QWidget* _build_left_column();
    QWidget* _build_pinned_cards(QWidget* parent, int scroll_bar_width);
    QWidget* _build_settings_stack();
    QWidget* _build_right_side();
    void _bind_shortcuts();

    bool engine_is_comfyui() const;
    bool mode_is_video() const;

    WindowSettings window_settings_;
    AppPaths paths_;
    PromptItems loaded_items_;
    std::optional<std::filesystem::path> current_prompt_file_;
    std::optional<QPixmap> header_logo_image_;
    std::optional<QIcon> window_icon_image_;

    // One user action writes a chain of settings (an engine switch writes the model, size,
    // quality, format and transparency, each with its handler). While a hold is open the
    // preview rebuild and the notes rewrite are only marked as due; the outermost hold does
    // each once when it closes, from the final values.
    class RefreshHold {
      public:
        explicit RefreshHold(BatchImageGeneratorApp& window);
        ~RefreshHold();
        RefreshHold(const RefreshHold&) = delete;
        RefreshHold& operator=(const RefreshHold&) = delete;

      private:
        BatchImageGeneratorApp& window_;
    };
    int refresh_holds_ = 0;
    bool preview_due_ = false;
    bool guidance_due_ = false;

    // The model lists read off the UI thread.
    ModelListingController* model_listings_ = nullptr;
    // The fetched model list, taken by the model load of its folder while the listing is
    // applied instead of asking the server again.
    std::optional<ComfyUIModelListing> fetched_models_;
    std::vector<OpenAIModel> openai_account_models_;

    // The batch worker and the flags the window sets for it: a fresh pair for every batch.
    RunController* run_controller_ = nullptr;
    CancelFlagPtr cancel_event_;
    // Set before a stop of a half-price batch run to cancel its batches at the service.
    CancelFlagPtr cancel_batches_at_service_;
    RunViewState run_state_;
    // When the running (or last) batch started, and when it ended.
    std::optional<std::chrono::steady_clock::time_point> run_started_at_;
    std::optional<std::chrono::steady_clock::time_point> run_ended_at_;
    // Moves the elapsed time on while a batch runs; stopped otherwise.
    QTimer run_clock_;
    // The user closed the window during a batch and chose to stop it: close when it ends.
    bool close_when_stopped_ = false;

    // Why the default prompt file could not be created; empty when it exists.
    std::string prompt_template_error_;

    struct DoneResultsCache {
        std::filesystem::path folder;
        bool manifest_present = false;
        std::filesystem::file_time_type modified{};
        std::uintmax_t size = 0;
        DoneResults results;
    };
    std::optional<DoneResultsCache> done_results_cache_;

    QStyle* flat_table_style_ = nullptr;
    QSplitter* history_splitter_ = nullptr;
    QSplitter* settings_splitter_ = nullptr;
    bool history_split_ = false;

    // Handles of the cards the window talks to after building them.
    PromptQueueCard* prompt_queue_ = nullptr;
    MediaPreviewCard* media_preview_ = nullptr;
    RunHistoryCard* run_history_ = nullptr;
    CommandDeckCard* command_deck_ = nullptr;
    TelemetryCard* telemetry_ = nullptr;
    BatchControlsCard* batch_controls_ = nullptr;
    SettingsCard* settings_ = nullptr;
    LocalWorkflowDockCard* local_dock_ = nullptr;
};

}  // namespace tk::ui
