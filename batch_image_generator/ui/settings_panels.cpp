// The settings cards (Local Workflow Dock, Korva Settings, Korva Notes), their handlers and how
// the controls follow the engine, the mode and the local preset.

#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>
#include <utility>

#include "batch_image_generator/generator/guidance.h"
#include "batch_image_generator/support/text.h"
#include "batch_image_generator/ui/main_window.h"
#include "batch_image_generator/ui/settings_card.h"
#include "batch_image_generator/ui/widgets.h"

namespace tk::ui {
namespace {

constexpr int WRAP_WIDTH = 430;

bool listed(const Choices& choices, const std::string& value) {
    return std::find(choices.begin(), choices.end(), value) != choices.end();
}

void name(QWidget* widget, const char* object_name) {
    widget->setObjectName(QString::fromLatin1(object_name));
}

}  // namespace

// ---- cards ----

QFrame* BatchImageGeneratorApp::_build_local_provider_section() {
    QFrame* card = make_card("plain", QStringLiteral("local_provider_frame"));
    local_provider_frame_ = card;
    QGridLayout* grid = card_grid(card);
    grid->setColumnStretch(1, 1);
    place(grid, make_label(QStringLiteral("Local Workflow Dock"), "card_title"), 0, 0,
          {14, 14, 12, 4}, Qt::AlignLeft, 1, 3);
    QLabel* caption = make_wrapped_label(
        QStringLiteral("Point the app at a running ComfyUI server and an API-format workflow "
                       "file. Curated presets can fill the common local image and video "
                       "defaults, while the workflow still owns the real render graph."),
        "caption", WRAP_WIDTH);
    name(caption, "local_provider_caption");
    place(grid, caption, 1, 0, {14, 14, 0, 8}, Qt::AlignLeft, 1, 3);

    const Pad column2{0, 14, 8, 8};

    OptionRow preset =
        _add_option_row(grid, 2, QStringLiteral("Preset"), local_preset_var, LOCAL_PRESET_OPTIONS);
    local_preset_menu_ = preset.menu;
    name(preset.menu, "local_preset_menu");
    local_preset_help_button_ = _make_soft_button(card, QStringLiteral("Preset Help"),
                                                  [this] { open_local_preset_help(); }, {0, 120});
    name(local_preset_help_button_, "local_preset_help_button");
    place(grid, local_preset_help_button_, 2, 2, column2);

    // Server URL: an entry across columns 1 and 2, without a placeholder.
    place(grid, make_label(QStringLiteral("Server URL")), 3, 0, {14, 14, 8, 8},
          Qt::AlignLeft | Qt::AlignVCenter);
    auto* server = new QLineEdit(card);
    name(server, "local_server_url_entry");
    bind_entry(server, local_server_url_var);
    place(grid, server, 3, 1, {14, 14, 8, 8}, {}, 1, 2);

    // Extra servers: more ComfyUI servers that share a batch with the one above.
    EntryRow extra =
        _add_entry_row(grid, 4, QStringLiteral("Extra servers (optional)"), local_extra_servers_var,
                       QStringLiteral("more servers, comma-separated, like "
                                      "http://127.0.0.1:8189"));
    name(extra.entry, "local_extra_servers_entry");
    extra.entry->setToolTip(
        QStringLiteral("Each item of a batch goes to whichever server has room. Model lists and "
                       "the start checks use the Server URL above."));

    place(grid, make_label(QStringLiteral("Workflow JSON")), 5, 0, {14, 14, 8, 8},
          Qt::AlignLeft | Qt::AlignVCenter);
    auto* workflow = new QLineEdit(card);
    name(workflow, "local_workflow_entry");
    workflow->setPlaceholderText(
        QStringLiteral("Save a ComfyUI workflow in API format and select it here"));
    bind_entry(workflow, local_workflow_path_var);
    place(grid, workflow, 5, 1, {14, 14, 8, 8});
    QPushButton* browse = _make_secondary_button(card, QStringLiteral("Browse"),
                                                 [this] { choose_local_workflow(); }, {0, 96});
    name(browse, "local_workflow_browse_button");
    place(grid, browse, 5, 2, column2);

    OptionRow output = _add_option_row(grid, 6, QStringLiteral("Expected Output"),
                                       local_output_format_var, COMFYUI_IMAGE_OUTPUTS);
    local_output_format_menu_ = output.menu;
    name(output.menu, "local_output_format_menu");

    OptionRow folder = _add_option_row(grid, 7, QStringLiteral("Model Folder"),
                                       local_model_folder_var, {COMFYUI_MODEL_FOLDER_PLACEHOLDER});
    local_model_folder_menu_ = folder.menu;
    name(folder.menu, "local_model_folder_menu");
    QPushButton* refresh = _make_soft_button(card, QStringLiteral("Refresh Models"),
                                             [this] { refresh_comfyui_models(); }, {0, 120});
    name(refresh, "local_model_refresh_button");
    local_model_refresh_button_ = refresh;
    place(grid, refresh, 7, 2, column2);

    OptionRow model = _add_option_row(grid, 8, QStringLiteral("Model Override"),
                                      local_model_name_var, {COMFYUI_MODEL_PLACEHOLDER});
    local_model_name_menu_ = model.menu;
    name(model.menu, "local_model_name_menu");
    QPushButton* use_workflow = _make_soft_button(
        card, QStringLiteral("Use Workflow"), [this] { clear_comfyui_model_override(); }, {0, 120});
    name(use_workflow, "local_model_clear_button");
    place(grid, use_workflow, 8, 2, column2);

    struct EntrySpec {
        const char* label;
        BoundText* value;
        const char* placeholder;
        const char* object_name;
    };
    const EntrySpec entries[] = {
        {"Model Node", &local_model_node_var, "node id or title, like 4 or Checkpoint Loader",
         "local_model_node_entry"},
        {"Model Input", &local_model_input_var, "ckpt_name", "local_model_input_entry"},
        {"Prompt Node", &local_prompt_node_var, "node id or title, like 6 or Positive Prompt",
         "local_prompt_node_entry"},
        {"Prompt Input", &local_prompt_input_var, "text", "local_prompt_input_entry"},
        {"Negative Prompt (optional)", &local_negative_prompt_var,
         "blurry, low detail, text, watermark", "local_negative_prompt_entry"},
        {"Negative Prompt Node", &local_negative_prompt_node_var,
         "node id or title for the negative prompt", "local_negative_prompt_node_entry"},
        {"Negative Prompt Input", &local_negative_prompt_input_var, "text",
         "local_negative_prompt_input_entry"},
    };
    int row = 9;
    for (const EntrySpec& entry_def : entries) {
        EntryRow entry =
            _add_entry_row(grid, row++, QString::fromLatin1(entry_def.label), *entry_def.value,
                           QString::fromLatin1(entry_def.placeholder));
        name(entry.entry, entry_def.object_name);
    }
    // Room below the last row, inside the rounded frame.
    grid->setRowMinimumHeight(row, 6);
    return card;
}

// ---- handlers ----

void BatchImageGeneratorApp::_bind_preview_refresh() {
    provider_var.add_handler([this] { _handle_provider_change(); });
    generation_mode_var.add_handler([this] { _handle_generation_mode_change(); });
    for (BoundText* value : {&model_var,
                             &custom_model_var,
                             &size_var,
                             &quality_var,
                             &output_format_var,
                             &video_seconds_var,
                             &filename_prefix_var,
                             &prompt_prefix_var,
                             &prompt_suffix_var,
                             &output_folder_var,
                             &local_server_url_var,
                             &local_workflow_path_var,
                             &local_output_format_var,
                             &local_model_name_var,
                             &local_model_node_var,
                             &local_model_input_var,
                             &local_prompt_node_var,
                             &local_prompt_input_var,
                             &local_negative_prompt_var,
                             &local_negative_prompt_node_var,
                             &local_negative_prompt_input_var}) {
        value->add_handler([this] { _handle_setting_change(); });
    }
    transparent_var.add_handler([this] { _handle_setting_change(); });
    skip_done_var.add_handler([this] { refresh_preview(); });
    local_preset_var.add_handler([this] { _handle_local_preset_change(); });
    // Both handlers of the folder under one hold: the model input and override that the folder
    // handler writes join the same single rebuild.
    local_model_folder_var.add_handler([this] {
        RefreshHold hold(*this);
        _handle_setting_change();
        _handle_comfyui_model_folder_change();
    });
}

BatchImageGeneratorApp::RefreshHold::RefreshHold(BatchImageGeneratorApp& window) : window_(window) {
    ++window_.refresh_holds_;
}

BatchImageGeneratorApp::RefreshHold::~RefreshHold() {
    if (--window_.refresh_holds_ > 0) {
        return;
    }
    // A write made by the rebuild itself (Total) has no handler, so nothing is due afterwards.
    if (std::exchange(window_.preview_due_, false)) {
        window_.refresh_preview();
    }
    if (std::exchange(window_.guidance_due_, false)) {
        window_._refresh_model_guidance();
    }
}

void BatchImageGeneratorApp::_handle_provider_change() {
    RefreshHold hold(*this);
    _apply_provider_ui();
    _apply_generation_mode_ui();
    refresh_preview();
}

void BatchImageGeneratorApp::_handle_generation_mode_change() {
    RefreshHold hold(*this);
    _apply_generation_mode_ui();
    refresh_preview();
}

void BatchImageGeneratorApp::_handle_setting_change() {
    RefreshHold hold(*this);
    refresh_preview();
    _refresh_model_guidance();
}

void BatchImageGeneratorApp::_handle_local_preset_change() {
    RefreshHold hold(*this);
    _apply_local_preset(true);
    refresh_preview();
    _refresh_model_guidance();
}

void BatchImageGeneratorApp::_apply_local_preset(bool log_action) {
    const LocalPreset& preset = get_local_preset(trim(local_preset_var.get()));
    if (engine_is_comfyui()) {
        generation_mode_var.set(std::string(to_text(preset.generation_mode)));
    }
    local_model_folder_var.set(preset.model_folder);
    local_model_input_var.set(preset.model_input);
    local_output_format_var.set(preset.output_format);
    if (trim(local_prompt_input_var.get()).empty()) {
        local_prompt_input_var.set(preset.prompt_input);
    }
    if (trim(local_negative_prompt_input_var.get()).empty()) {
        local_negative_prompt_input_var.set(preset.negative_prompt_input);
    }
    if (!available_comfyui_model_folders.empty()) {
        Choices folders = available_comfyui_model_folders;
        if (!listed(folders, preset.model_folder)) {
            folders.insert(folders.begin(), preset.model_folder);
        }
        local_model_folder_menu_->set_choices(std::move(folders));
    }
    _apply_generation_mode_ui();
    if (log_action && preset.label != LOCAL_PRESET_MANUAL) {
        log("Applied local preset: " + preset.label);
    }
}

void BatchImageGeneratorApp::_apply_provider_ui() {
    if (engine_is_comfyui()) {
        local_provider_frame_->setVisible(true);
        settings_->show_engine(Provider::comfyui);
        for (QWidget* control : std::initializer_list<QWidget*>{
                 local_preset_menu_, local_preset_help_button_, local_output_format_menu_,
                 local_model_folder_menu_, local_model_name_menu_}) {
            control->setEnabled(true);
        }
    } else {
        local_provider_frame_->setVisible(false);
        settings_->show_engine(Provider::openai);
    }
}

void BatchImageGeneratorApp::_apply_generation_mode_ui() {
    const bool video = mode_is_video();
    const Provider engine = engine_is_comfyui() ? Provider::comfyui : Provider::openai;
    if (engine == Provider::comfyui) {
        offer_choices(local_output_format_menu_, local_output_format_var,
                      video ? COMFYUI_VIDEO_OUTPUTS : COMFYUI_IMAGE_OUTPUTS,
                      video ? COMFYUI_VIDEO_OUTPUTS.front() : COMFYUI_IMAGE_OUTPUTS.front());
        local_output_format_menu_->setEnabled(true);
    }
    settings_->show_mode(engine, video ? GenerationMode::video : GenerationMode::image);
    _refresh_model_guidance();
}

void BatchImageGeneratorApp::_refresh_model_guidance() {
    if (refresh_holds_ > 0) {
        guidance_due_ = true;
        return;
    }
    const ModelGuidance guidance = build_model_guidance(collect_settings());
    model_hint_title_var.set(guidance.title);
    model_hint_var.set(guidance.body);
}

RunSettings BatchImageGeneratorApp::collect_settings() const {
    const auto text = [](const BoundText& value) { return trim(value.get()); };
    std::string model_name = text(local_model_name_var);
    if (model_name == COMFYUI_MODEL_PLACEHOLDER) {
        model_name.clear();
    }
    RunSettings settings{.provider = text(provider_var),
                         .generation_mode = text(generation_mode_var),
                         .model = text(model_var),
                         .custom_model = text(custom_model_var),
                         .size = text(size_var),
                         .quality = text(quality_var),
                         .output_format = text(output_format_var),
                         .video_seconds = text(video_seconds_var),
                         .transparent_background = transparent_var.get(),
                         .filename_prefix = text(filename_prefix_var),
                         .prompt_prefix = text(prompt_prefix_var),
                         .prompt_suffix = text(prompt_suffix_var),
                         .output_folder = text(output_folder_var),
                         .local_preset = text(local_preset_var),
                         .local_server_url = text(local_server_url_var),
                         .local_workflow_path = text(local_workflow_path_var),
                         .local_output_format = text(local_output_format_var),
                         .local_prompt_node = text(local_prompt_node_var),
                         .local_prompt_input = text(local_prompt_input_var),
                         .local_model_folder = text(local_model_folder_var),
                         .local_model_name = model_name,
                         .local_model_node = text(local_model_node_var),
                         .local_model_input = text(local_model_input_var),
                         .local_negative_prompt = text(local_negative_prompt_var),
                         .local_negative_prompt_node = text(local_negative_prompt_node_var),
                         .local_negative_prompt_input = text(local_negative_prompt_input_var)};
    return settings;
}

}  // namespace tk::ui
