#pragma once
// The desktop window: BatchImageGeneratorApp and the program's entry point.
//
// The window owns widgets and window state only. Planning, naming, parsing and the notes texts
// come from the engine; a running batch talks to the window only through `event_queue` and
// `cancel_event`.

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
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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
#include "batch_image_generator/support/event_queue.h"
#include "batch_image_generator/ui/app_paths.h"
#include "batch_image_generator/ui/bound_value.h"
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

struct AppHooks;

// Creates the application, applies the theme, opens the main window and runs the event loop
// until the window is closed. `hooks` (app_hooks.h), when given, fill the window before it is
// shown and queue presses and a screenshot once it is; the shipped program passes none.
int run_application(int argc, char** argv, const AppHooks* hooks = nullptr);

// One record taken from the worker by the event pump.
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

    // ---- window state (UI thread only) ----
    PromptItems loaded_items;
    // Shared with the worker, which may outlive the window when it is closed mid-batch.
    std::shared_ptr<EventQueue<BatchEvent>> event_queue =
        std::make_shared<EventQueue<BatchEvent>>();
    CancelFlagPtr cancel_event;
    // Set before a stop of a half-price batch run to cancel its batches at the service.
    CancelFlagPtr cancel_batches_at_service;
    std::thread worker_thread;
    std::optional<std::filesystem::path> current_prompt_file;
    std::optional<QPixmap> header_logo_image;
    std::optional<QIcon> window_icon_image;
    std::vector<std::string> available_comfyui_model_folders;

    // The bound setting values the cards show and edit.
    WindowSettings& settings() { return window_settings_; }
    const WindowSettings& settings() const { return window_settings_; }

    DialogHooks dialogs;
    // Local wall clock of the log lines.
    std::function<QTime()> clock = [] { return QTime::currentTime(); };
    // How often a half-price batch is looked at while it runs.
    double batch_poll_seconds = OPENAI_BATCH_POLL_INTERVAL_SECONDS;
    // Monotonic clock of a batch's elapsed time and pace.
    std::function<std::chrono::steady_clock::time_point()> steady_clock = [] {
        return std::chrono::steady_clock::now();
    };

    const AppPaths& paths() const { return paths_; }
    // The batch's counters, failed items and allowed actions that the window shows.
    const RunViewState& run_state() const { return run_state_; }

    // ---- shell ----
    void log(const std::string& message);
    void _set_log_text(const std::string& value);
    void _process_event_queue();

    // ---- settings ----
    RunSettings collect_settings() const;
    void _handle_provider_change();
    void _handle_generation_mode_change();
    void _handle_setting_change();
    void _handle_local_preset_change();
    void _apply_local_preset(bool log_action);
    void _apply_provider_ui();
    void _apply_generation_mode_ui();
    void _refresh_model_guidance();

    // ---- work panels ----
    void refresh_preview();
    // Starts the counters over for the loaded items and drops the last batch's failed items.
    void _reset_progress_counts();
    // Enables the run buttons as run_state() allows.
    void _update_action_buttons();
    void choose_output_folder();
    void open_output_folder();
    double progress_fraction() const;

    // ---- actions of later parts (prompt loading, run control, model discovery) ----
    void load_from_text();
    void load_from_file();
    void open_prompt_template();
    void reload_current_prompt_file();
    void _ensure_prompt_template();
    void _load_prompt_template_if_available();
    void _load_from_file_path(const std::filesystem::path& path, bool log_action,
                              bool reloading = false);
    void start_generation();
    void stop_generation();
    // Collects the oldest half-price batch run the output folder waits for (Batch Controls'
    // "Collect Batches"), as a run that shows its results like any other.
    void collect_batches();
    void retry_failed();
    void clear_ui();
    void choose_local_workflow();
    void refresh_comfyui_models();
    // Stops waiting for the listing that "Refresh Models" started; its answer, when it comes,
    // is dropped.
    void cancel_comfyui_model_refresh();
    void clear_comfyui_model_override();
    void open_local_preset_help();
    void _handle_comfyui_model_folder_change();
    void refresh_comfyui_models_for_selected_folder(bool log_result);
    std::optional<std::filesystem::path> _resolve_local_preset_help_path(
        const std::string& help_filename) const;
    // True from "Refresh Models", or from a model load after a folder or preset change, until
    // the server's answer has been applied.
    bool is_listing_models() const { return model_listing_.valid() || model_load_.valid(); }
    // Reads the OpenAI account's models off the UI thread (the refresh button beside the model
    // menu; also when the window opens with OPENAI_API_KEY set). The menu then offers its own
    // entries and after them the account's image or video models that are not shut down.
    // `report_failure` shows a failure in a dialog as well as in the log.
    void refresh_openai_models(bool report_failure = true);
    // Stops waiting for that read; its answer, when it comes, is dropped.
    void cancel_openai_model_refresh();
    bool is_listing_openai_models() const { return openai_listing_.valid(); }
    // The account's models as last read (empty until a read succeeds).
    const std::vector<OpenAIModel>& openai_account_models() const { return openai_account_models_; }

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
    WindowSettings window_settings_;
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

    // What "Refresh Models" fetched off the UI thread: the folder list and the model list of
    // the folder that the answer leads to. An error text replaces a list that failed.
    struct ModelListing {
        std::vector<std::string> folders;
        std::string folders_error;
        std::string folder;
        std::vector<std::string> models;
        std::string models_error;
    };
    // The listing under way; its thread holds the other end and outlives a closed window.
    std::future<ModelListing> model_listing_;
    QTimer model_listing_timer_;
    // The fetched model list, taken by the model load of its folder while the listing is
    // applied instead of asking the server again.
    std::optional<ModelListing> fetched_models_;
    // The model list of one folder, fetched off the UI thread after a folder or preset change;
    // an error text replaces a list that failed.
    struct ModelLoad {
        std::string server;
        std::string folder;
        std::vector<std::string> models;
        std::string error;
        bool log_result = false;
    };
    // The newest model load under way; an older one is dropped when a newer one starts.
    std::future<ModelLoad> model_load_;
    void _apply_model_load(ModelLoad load);
    void _poll_model_listing();
    void _apply_model_listing(ModelListing listing);

    // What a read of the OpenAI account's list brought: the models, or an error text.
    struct OpenAIModelListing {
        std::vector<OpenAIModel> models;
        std::string error;
        bool report_failure = false;
    };
    std::future<OpenAIModelListing> openai_listing_;
    std::vector<OpenAIModel> openai_account_models_;
    void _apply_openai_model_listing(OpenAIModelListing listing);

    RunViewState run_state_;
    // Shows run_state_ in the telemetry values, the progress bar, the run buttons and the
    // window title.
    void _show_run_state();
    // Shows the batch's elapsed time and pace (nothing before the first batch).
    void _show_run_timing();
    // When the running (or last) batch started, and when it ended.
    std::optional<std::chrono::steady_clock::time_point> run_started_at_;
    std::optional<std::chrono::steady_clock::time_point> run_ended_at_;
    // The user closed the window during a batch and chose to stop it: close when it ends.
    bool close_when_stopped_ = false;
    QSplitter* history_splitter_ = nullptr;
    QSplitter* settings_splitter_ = nullptr;
    bool history_split_ = false;

    // Why the default prompt file could not be created; empty when it exists.
    std::string prompt_template_error_;
    // False (and a dialog and log line) when the default prompt file is missing and cannot be
    // created.
    bool _prompt_template_ready_or_report(const char* dialog_title);

    // Rebuilds the preview rows alone; returns how many of them a run would generate, or
    // nothing when there are no rows.
    std::optional<std::size_t> _refresh_preview_rows();
    // The successful results recorded in `output_folder` (nothing for a blank folder). The
    // last load is kept and read again only when manifest.json's modification time or size
    // changes, or when `reread` asks for it.
    const DoneResults& _done_results(const std::string& output_folder, bool reread);

    struct DoneResultsCache {
        std::filesystem::path folder;
        bool manifest_present = false;
        std::filesystem::file_time_type modified{};
        std::uintmax_t size = 0;
        DoneResults results;
    };
    std::optional<DoneResultsCache> done_results_cache_;

    bool engine_is_comfyui() const;
    bool mode_is_video() const;

    void _load_brand_logo_image();
    void _load_brand_icon_image();
    void _configure_table_style();
    void _build_ui();
    void _bind_preview_refresh();

    AppPaths paths_;
    QTimer pump_timer_;
    QStyle* flat_table_style_ = nullptr;

    // Handles of controls whose look changes after they are built.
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
