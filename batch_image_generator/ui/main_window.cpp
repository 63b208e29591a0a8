#include "batch_image_generator/ui/main_window.h"

#include <QApplication>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QStyle>
#include <QStyleFactory>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "batch_image_generator/enums.h"
#include "batch_image_generator/generator/planning/naming.h"
#include "batch_image_generator/generator/planning/settings_rules.h"
#include "batch_image_generator/generator/view/progress_text.h"
#include "batch_image_generator/support/text.h"
#include "batch_image_generator/ui/batch_controls_card.h"
#include "batch_image_generator/ui/buttons.h"
#include "batch_image_generator/ui/card_layout.h"
#include "batch_image_generator/ui/command_deck_card.h"
#include "batch_image_generator/ui/header_card.h"
#include "batch_image_generator/ui/local_workflow_dock_card.h"
#include "batch_image_generator/ui/media_preview_card.h"
#include "batch_image_generator/ui/model_notes_card.h"
#include "batch_image_generator/ui/output_dock_card.h"
#include "batch_image_generator/ui/pinned_area.h"
#include "batch_image_generator/ui/prompt_queue_card.h"
#include "batch_image_generator/ui/right_column.h"
#include "batch_image_generator/ui/run_controller.h"
#include "batch_image_generator/ui/run_history_card.h"
#include "batch_image_generator/ui/settings_card.h"
#include "batch_image_generator/ui/telemetry_card.h"
#include "batch_image_generator/ui/theme.h"

namespace tk::ui {
namespace {

constexpr int LOGO_SIZE = 96;
// How often the elapsed time is shown afresh while a batch runs; it is shown to the second.
constexpr int RUN_CLOCK_INTERVAL_MS = 200;
// The grip between the panels whose boundary can be dragged.
constexpr int SPLITTER_HANDLE = 8;
// What a window frame (title bar and borders) may take beside the window's own area.
constexpr QSize WINDOW_FRAME_ALLOWANCE(16, 40);

QString qt_path(const std::filesystem::path& path) {
    return QString::fromStdString(path_to_utf8(path));
}

}  // namespace

BatchImageGeneratorApp::BatchImageGeneratorApp(std::optional<AppPaths> paths, QWidget* parent)
    : QWidget(parent), paths_(paths ? std::move(*paths) : AppPaths::of_executable()) {
    // Title, sizes and background.
    setObjectName(QStringLiteral("main_window"));
    setWindowTitle(QString::fromStdString(window_title(false, 0.0)));
    // The start and minimum sizes (1500x940, 1300x820), capped at the screen's available area less
    // room for the window's frame: on a small or highly scaled screen the window opens whole.
    QSize start_size(1500, 940);
    QSize minimum_size(1300, 820);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QSize room = screen->availableGeometry().size() - WINDOW_FRAME_ALLOWANCE;
        start_size = start_size.boundedTo(room);
        minimum_size = minimum_size.boundedTo(room);
    }
    resize(start_size);
    setMinimumSize(minimum_size);
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(build_style_sheet());

    _load_brand_images();
    cancel_event_ = std::make_shared<CancelFlag>();
    _make_dialogs();

    // The batch worker's events and the model lists arrive as queued signals.
    run_controller_ = new RunController(this);
    connect(run_controller_, &RunController::event_arrived, this,
            [this](const BatchEvent& event) { _handle_event(event); });
    model_listings_ = new ModelListingController(this);
    connect(model_listings_, &ModelListingController::comfyui_listed, this,
            [this](const ComfyUIModelListing& listing) { _apply_model_listing(listing); });
    connect(model_listings_, &ModelListingController::comfyui_models_loaded, this,
            [this](const ComfyUIModelLoad& load) { _apply_model_load(load); });
    connect(model_listings_, &ModelListingController::openai_listed, this,
            [this](const OpenAIModelListing& listing) { _apply_openai_model_listing(listing); });
    // The elapsed time moves on between the batch's events.
    run_clock_.setInterval(RUN_CLOCK_INTERVAL_MS);
    connect(&run_clock_, &QTimer::timeout, this, [this] { _show_run_timing(); });

    // The plain flat look for the preview table; without it the default style stays.
    flat_table_style_ = QStyleFactory::create(QStringLiteral("Fusion"));
    if (flat_table_style_ != nullptr) {
        flat_table_style_->setParent(this);
    }
    _build_ui();
    _bind_shortcuts();

    // Settings follow the preset, engine and mode; the preset goes first so it runs no handler.
    _apply_local_preset(false);
    _bind_preview_refresh();
    _apply_provider_ui();
    _apply_generation_mode_ui();

    _ensure_prompt_template();
    _load_prompt_template_if_available();
    _update_action_buttons();

    // The account's models join the model menu when a key is set; without one nothing is asked.
    if (!trim(openai_options_from_environment().api_key).empty()) {
        refresh_openai_models(false);
    }
}

// A batch worker left running never holds the program open: it ends on its own.
BatchImageGeneratorApp::~BatchImageGeneratorApp() = default;

void BatchImageGeneratorApp::_load_brand_images() {
    // Both may be absent.
    QImage logo;
    if (logo.load(qt_path(paths_.brand_logo_path()))) {
        header_logo_image_ = QPixmap::fromImage(
            logo.scaled(LOGO_SIZE, LOGO_SIZE, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    QImageReader reader(qt_path(paths_.brand_icon_path()));
    const QImage icon = reader.read();
    if (!icon.isNull()) {
        window_icon_image_ = QIcon(QPixmap::fromImage(icon));
        setWindowIcon(*window_icon_image_);
        QApplication::setWindowIcon(*window_icon_image_);
    }
}

void BatchImageGeneratorApp::_make_dialogs() {
    dialogs.show_info = [this](const QString& title, const QString& text) {
        QMessageBox::information(this, title, text);
    };
    dialogs.show_error = [this](const QString& title, const QString& text) {
        QMessageBox::critical(this, title, text);
    };
    dialogs.choose_folder = [this](const QString& title) {
        return QFileDialog::getExistingDirectory(this, title);
    };
    dialogs.choose_file = [this](const QString& title, const QString& filters) {
        return QFileDialog::getOpenFileName(this, title, QString(), filters);
    };
    dialogs.ask = [this](const QString& title, const QString& text, const QStringList& buttons) {
        QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, this);
        std::vector<QAbstractButton*> added;
        for (qsizetype i = 0; i < buttons.size(); ++i) {
            const bool last = i + 1 == buttons.size();
            added.push_back(box.addButton(
                buttons[i], last ? QMessageBox::RejectRole : QMessageBox::AcceptRole));
        }
        if (!added.empty()) {
            box.setDefaultButton(qobject_cast<QPushButton*>(added.front()));
            box.setEscapeButton(added.back());
        }
        box.exec();
        const auto pressed = std::find(added.begin(), added.end(), box.clickedButton());
        return pressed == added.end() ? -1 : static_cast<int>(pressed - added.begin());
    };
}

void BatchImageGeneratorApp::_bind_shortcuts() {
    // Ctrl+Return runs and Escape stops, through the functions the buttons call. A prompt box
    // edited since the last load is loaded first, as Load From Text would: the run is what
    // the box shows.
    for (const QKeySequence& keys : {run_keys(), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
        connect(new QShortcut(keys, this), &QShortcut::activated, this, [this] {
            if (!run_state_.running() && prompt_queue_->differs_from_loaded()) {
                load_from_text();
                if (prompt_queue_->differs_from_loaded()) {
                    return;  // the box holds no prompts: its dialog said so
                }
            }
            start_generation();
        });
    }
    connect(new QShortcut(stop_keys(), this), &QShortcut::activated, this,
            [this] { stop_generation(); });
}

void BatchImageGeneratorApp::_build_ui() {
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setColumnStretch(0, 3);
    grid->setColumnStretch(1, 2);
    grid->setRowStretch(0, 0);
    grid->setRowStretch(1, 3);
    grid->setRowStretch(2, 2);

    place(grid,
          new HeaderCard(header_logo_image_, window_settings_.provider_var,
                         window_settings_.generation_mode_var, this),
          0, 0, {14, 14, 14, 8}, {}, 1, 2);
    place(grid, _build_left_column(), 1, 0, {14, 7, 0, 14}, {}, 2, 1);
    place(grid, _build_right_side(), 1, 1, {}, {}, 2, 1);
}

// Left column: Prompt Queue above, Media Queue Preview below taking the spare height.
QWidget* BatchImageGeneratorApp::_build_left_column() {
    auto* left = new QWidget(this);
    left->setObjectName(QStringLiteral("left_column"));
    left->setProperty("transparent", true);
    auto* left_layout = new QVBoxLayout(left);
    left_layout->setContentsMargins(0, 0, 0, 0);
    left_layout->setSpacing(0);

    auto* prompt_box = new QVBoxLayout();
    prompt_box->setContentsMargins(12, 12, 12, 8);
    prompt_queue_ = new PromptQueueCard(window_settings_.source_var, left);
    connect(prompt_queue_, &PromptQueueCard::load_text_requested, this,
            [this] { load_from_text(); });
    connect(prompt_queue_, &PromptQueueCard::upload_requested, this, [this] { load_from_file(); });
    connect(prompt_queue_, &PromptQueueCard::file_dropped, this, [this](const QString& path) {
        _load_from_file_path(path_from_utf8(path.toStdString()), true);
    });
    connect(prompt_queue_, &PromptQueueCard::open_default_requested, this,
            [this] { open_prompt_template(); });
    connect(prompt_queue_, &PromptQueueCard::reload_requested, this,
            [this] { reload_current_prompt_file(); });
    prompt_box->addWidget(prompt_queue_);
    left_layout->addLayout(prompt_box, 0);

    auto* preview_box = new QVBoxLayout();
    preview_box->setContentsMargins(12, 8, 12, 12);
    media_preview_ = new MediaPreviewCard(flat_table_style_, left);
    connect(media_preview_, &MediaPreviewCard::action_failed, this,
            [this](const QString& title, const QString& message) {
                dialogs.show_error(title, message);
                log(title.toStdString() + ": " + message.toStdString());
            });
    connect(media_preview_, &MediaPreviewCard::recorded_failures_read, this, [this](int failures) {
        run_state_.set_recorded_failures(static_cast<std::size_t>(failures));
        // The first (empty) answer comes while the window is still being built.
        if (batch_controls_ != nullptr) {
            _update_action_buttons();
        }
    });
    const auto show_results = [this] {
        media_preview_->show_output_folder(
            path_from_utf8(trim(window_settings_.output_folder_var.get())));
    };
    window_settings_.output_folder_var.add_handler(show_results);
    show_results();
    preview_box->addWidget(media_preview_);
    left_layout->addLayout(preview_box, 1);
    return left;
}

// Command Deck and Run Telemetry, which stay in view while the settings below them scroll.
QWidget* BatchImageGeneratorApp::_build_pinned_cards(QWidget* parent, int scroll_bar_width) {
    auto* pinned_area = new PinnedArea(parent);
    auto* pinned = new QWidget();
    pinned->setObjectName(QStringLiteral("run_strip"));
    pinned->setProperty("transparent", true);
    auto* pinned_stack = new QVBoxLayout(pinned);
    pinned_stack->setContentsMargins(12, 12, 12 + scroll_bar_width, 8);
    pinned_stack->setSpacing(16);
    command_deck_ = new CommandDeckCard(pinned);
    connect(command_deck_, &CommandDeckCard::run_requested, this, [this] { start_generation(); });
    connect(command_deck_, &CommandDeckCard::stop_requested, this, [this] { stop_generation(); });
    pinned_stack->addWidget(command_deck_);
    telemetry_ = new TelemetryCard(pinned);
    pinned_stack->addWidget(telemetry_);
    pinned_area->setWidget(pinned);
    return pinned_area;
}

// The scrolled cards of the right column: the Local Workflow Dock, Settings, the model notes,
// the Output Dock and Batch Controls.
QWidget* BatchImageGeneratorApp::_build_settings_stack() {
    auto* content = new QWidget();
    content->setObjectName(QStringLiteral("right_column_content"));
    auto* stack = new QVBoxLayout(content);
    // Cards keep 12 pixels at the sides, 8 + 8 between two cards and 12 below the last; a
    // hidden card (the dock with the openai engine) leaves no gap.
    stack->setContentsMargins(12, 8, 12, 12);
    stack->setSpacing(16);
    WindowSettings& v = window_settings_;
    local_dock_ =
        new LocalWorkflowDockCard({.preset = v.local_preset_var,
                                   .server_url = v.local_server_url_var,
                                   .extra_servers = v.local_extra_servers_var,
                                   .workflow_path = v.local_workflow_path_var,
                                   .output_format = v.local_output_format_var,
                                   .model_folder = v.local_model_folder_var,
                                   .model_name = v.local_model_name_var,
                                   .model_node = v.local_model_node_var,
                                   .model_input = v.local_model_input_var,
                                   .prompt_node = v.local_prompt_node_var,
                                   .prompt_input = v.local_prompt_input_var,
                                   .negative_prompt = v.local_negative_prompt_var,
                                   .negative_prompt_node = v.local_negative_prompt_node_var,
                                   .negative_prompt_input = v.local_negative_prompt_input_var,
                                   .seed_choice = v.seed_choice_var,
                                   .seed_start = v.seed_start_var},
                                  content);
    connect(local_dock_, &LocalWorkflowDockCard::preset_help_requested, this,
            [this] { open_local_preset_help(); });
    connect(local_dock_, &LocalWorkflowDockCard::browse_requested, this,
            [this] { choose_local_workflow(); });
    connect(local_dock_, &LocalWorkflowDockCard::refresh_models_requested, this,
            [this] { refresh_comfyui_models(); });
    connect(local_dock_, &LocalWorkflowDockCard::refresh_cancel_requested, this,
            [this] { cancel_comfyui_model_refresh(); });
    connect(local_dock_, &LocalWorkflowDockCard::use_workflow_requested, this,
            [this] { clear_comfyui_model_override(); });
    stack->addWidget(local_dock_);

    settings_ = new SettingsCard({.hint = v.settings_hint_var,
                                  .model = v.model_var,
                                  .custom_model = v.custom_model_var,
                                  .size = v.size_var,
                                  .video_seconds = v.video_seconds_var,
                                  .quality = v.quality_var,
                                  .output_format = v.output_format_var,
                                  .transparent = v.transparent_var,
                                  .filename_prefix = v.filename_prefix_var,
                                  .prompt_prefix = v.prompt_prefix_var,
                                  .prompt_suffix = v.prompt_suffix_var},
                                 content);
    connect(settings_, &SettingsCard::refresh_models_requested, this,
            [this] { refresh_openai_models(); });
    connect(settings_, &SettingsCard::refresh_cancel_requested, this,
            [this] { cancel_openai_model_refresh(); });
    stack->addWidget(settings_);
    stack->addWidget(new ModelNotesCard(v.model_hint_title_var, v.model_hint_var, content));

    auto* output_dock = new OutputDockCard(v.output_folder_var, content);
    connect(output_dock, &OutputDockCard::browse_requested, this,
            [this] { choose_output_folder(); });
    connect(output_dock, &OutputDockCard::open_folder_requested, this,
            [this] { open_output_folder(); });
    stack->addWidget(output_dock);

    batch_controls_ =
        new BatchControlsCard(v.skip_done_var, v.results_per_prompt_var, v.provider_var,
                              v.generation_mode_var, v.output_folder_var, content);
    connect(batch_controls_, &BatchControlsCard::collect_requested, this,
            [this] { collect_batches(); });
    connect(batch_controls_, &BatchControlsCard::run_requested, this,
            [this] { start_generation(); });
    connect(batch_controls_, &BatchControlsCard::retry_requested, this, [this] { retry_failed(); });
    connect(batch_controls_, &BatchControlsCard::stop_requested, this,
            [this] { stop_generation(); });
    connect(batch_controls_, &BatchControlsCard::clear_requested, this, [this] { clear_ui(); });
    stack->addWidget(batch_controls_);
    stack->addStretch(1);
    return content;
}

// The right side: the pinned run cards above the scrolled settings, and both above the Run
// History.
QWidget* BatchImageGeneratorApp::_build_right_side() {
    // Command Deck and Run Telemetry stay in view above a vertically scrollable stack of the
    // other cards, so Run, Stop, the counters and the progress bar are never scrolled away
    // while a batch runs. The boundary between the pinned cards and the scrolled ones can be
    // dragged: up, the pinned cards scroll in their own area and the settings get the room.
    auto* right = new QSplitter(Qt::Vertical, this);
    right->setObjectName(QStringLiteral("settings_splitter"));
    right->setChildrenCollapsible(false);
    right->setHandleWidth(SPLITTER_HANDLE);

    auto* scroll = new RightColumn(this);
    right->addWidget(_build_pinned_cards(right, scroll->verticalScrollBar()->sizeHint().width()));
    scroll->setWidget(_build_settings_stack());
    right->addWidget(scroll);
    right->setStretchFactor(0, 0);
    right->setStretchFactor(1, 1);
    settings_splitter_ = right;

    // The right column above the Run History, split 3 : 2 like the rows of the left side; the
    // boundary can be dragged to give either more room.
    auto* right_side = new QSplitter(Qt::Vertical, this);
    right_side->setObjectName(QStringLiteral("history_splitter"));
    right_side->setChildrenCollapsible(false);
    right_side->setHandleWidth(SPLITTER_HANDLE);
    const auto padded = [right_side](QWidget* inner, QMargins margins) {
        auto* box = new QWidget(right_side);
        box->setProperty("transparent", true);
        auto* layout = new QVBoxLayout(box);
        layout->setContentsMargins(margins);
        layout->addWidget(inner);
        return box;
    };
    right_side->addWidget(padded(right, {7, 0, 14, 7 - SPLITTER_HANDLE / 2}));
    run_history_ = new RunHistoryCard();
    right_side->addWidget(padded(run_history_, {7, 7 - SPLITTER_HANDLE / 2, 14, 14}));
    right_side->setStretchFactor(0, 3);
    right_side->setStretchFactor(1, 2);
    history_splitter_ = right_side;
    return right_side;
}

void BatchImageGeneratorApp::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (history_split_ || history_splitter_ == nullptr || settings_splitter_ == nullptr) {
        return;
    }
    history_split_ = true;
    layout()->activate();
    // Above: the pinned cards whole and a few rows of settings at the least; below: the Run
    // History's least; the spare height 3 : 2.
    QWidget* above = history_splitter_->widget(0);
    const int above_frame = above->height() - settings_splitter_->height();
    const int pinned = settings_splitter_->widget(0)->sizeHint().height();
    const int settings_least = settings_splitter_->widget(1)->minimumSizeHint().height();
    const int above_least =
        above_frame + pinned + settings_splitter_->handleWidth() + settings_least;
    const int below_least = history_splitter_->widget(1)->minimumSizeHint().height();
    const int height = history_splitter_->height() - history_splitter_->handleWidth();
    const int spare = std::max(0, height - above_least - below_least);
    const int above_height = std::min(height, above_least + spare * 3 / 5);
    history_splitter_->setSizes({above_height, height - above_height});
    const int settings_height = above_height - above_frame - settings_splitter_->handleWidth();
    settings_splitter_->setSizes({pinned, std::max(0, settings_height - pinned)});
}

void BatchImageGeneratorApp::log(const std::string& message) {
    run_history_->append_line(QLatin1Char('[') + clock().toString(QStringLiteral("HH:mm:ss")) +
                              QStringLiteral("] ") + QString::fromStdString(message) +
                              QLatin1Char('\n'));
}

bool BatchImageGeneratorApp::is_listing_models() const {
    return model_listings_->listing_comfyui() || model_listings_->loading_comfyui_models();
}

bool BatchImageGeneratorApp::is_listing_openai_models() const {
    return model_listings_->listing_openai();
}

bool BatchImageGeneratorApp::engine_is_comfyui() const {
    return normalize_provider(window_settings_.provider_var.get()) == Provider::comfyui;
}

bool BatchImageGeneratorApp::mode_is_video() const {
    return normalize_generation_mode(window_settings_.generation_mode_var.get()) ==
           GenerationMode::video;
}

// ---- entry point ----

int run_application(int argc, char** argv, const WindowOpening& opening) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tessaline Korvanta"));
    apply_application_theme(app);
    BatchImageGeneratorApp window;

    if (opening.before_show) {
        opening.before_show(window);
    }
    window.show();
    if (opening.after_show) {
        opening.after_show(window);
    }
    const int code = QApplication::exec();
    if (window.run_state().running() || window.is_listing_models() ||
        window.is_listing_openai_models()) {
        // Closed mid-batch or while a model list is read: end at once. No thread is waited
        // for; every file the batch worker writes is replaced whole or appended whole, so none
        // is left cut off.
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}

}  // namespace tk::ui
