#include "batch_image_generator/ui/local_workflow_dock_card.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <initializer_list>
#include <utility>

#include "batch_image_generator/generator/planning/option_lists.h"
#include "batch_image_generator/local_presets.h"
#include "batch_image_generator/ui/bindings.h"
#include "batch_image_generator/ui/buttons.h"
#include "batch_image_generator/ui/card_layout.h"
#include "batch_image_generator/ui/form_rows.h"
#include "batch_image_generator/ui/labels.h"
#include "batch_image_generator/ui/window_settings.h"

namespace tk::ui {
namespace {

constexpr int WRAP_WIDTH = 430;

const QString REFRESH_TEXT = QStringLiteral("Refresh Models");
const QString REFRESH_BUSY_TEXT = QStringLiteral("Cancel");

void name(QWidget* widget, const char* object_name) {
    widget->setObjectName(QString::fromLatin1(object_name));
}

}  // namespace

LocalWorkflowDockCard::LocalWorkflowDockCard(const LocalWorkflowDockValues& values, QWidget* parent)
    : QFrame(parent), values_(values) {
    QGridLayout* grid = setup_card(this, "plain", QStringLiteral("local_provider_frame"));
    grid->setColumnStretch(1, 1);
    add_card_title(grid, QStringLiteral("Local Workflow Dock"), 3);
    QLabel* caption = make_wrapped_label(
        QStringLiteral("Point the app at a running ComfyUI server and an API-format workflow "
                       "file. Curated presets can fill the common local image and video "
                       "defaults, while the workflow still owns the real render graph."),
        "caption", WRAP_WIDTH);
    name(caption, "local_provider_caption");
    place(grid, caption, 1, 0, {14, 14, 0, 8}, Qt::AlignLeft, 1, 3);

    const Pad column2{0, 14, 8, 8};

    OptionRow preset =
        _add_option_row(grid, 2, QStringLiteral("Preset"), values_.preset, LOCAL_PRESET_OPTIONS);
    preset_menu_ = preset.menu;
    name(preset.menu, "local_preset_menu");
    preset_help_button_ = _make_soft_button(this, QStringLiteral("Preset Help"),
                                            [this] { emit preset_help_requested(); }, {0, 120});
    name(preset_help_button_, "local_preset_help_button");
    place(grid, preset_help_button_, 2, 2, column2);

    // Server URL: an entry across columns 1 and 2, without a placeholder.
    place(grid, make_label(QStringLiteral("Server URL")), 3, 0, {14, 14, 8, 8},
          Qt::AlignLeft | Qt::AlignVCenter);
    auto* server = new QLineEdit(this);
    name(server, "local_server_url_entry");
    bind_entry(server, values_.server_url);
    place(grid, server, 3, 1, {14, 14, 8, 8}, {}, 1, 2);

    // Extra servers: more ComfyUI servers that share a batch with the one above.
    EntryRow extra =
        _add_entry_row(grid, 4, QStringLiteral("Extra servers (optional)"), values_.extra_servers,
                       QStringLiteral("more servers, comma-separated, like "
                                      "http://127.0.0.1:8189"));
    name(extra.entry, "local_extra_servers_entry");
    extra.entry->setToolTip(
        extra.entry->placeholderText() +
        QStringLiteral(".\nEach item of a batch goes to whichever server has room. Model lists "
                       "and the start checks use the Server URL above."));

    place(grid, make_label(QStringLiteral("Workflow JSON")), 5, 0, {14, 14, 8, 8},
          Qt::AlignLeft | Qt::AlignVCenter);
    auto* workflow = new QLineEdit(this);
    name(workflow, "local_workflow_entry");
    workflow->setPlaceholderText(
        QStringLiteral("Save a ComfyUI workflow in API format and select it here"));
    workflow->setToolTip(workflow->placeholderText());
    bind_entry(workflow, values_.workflow_path);
    place(grid, workflow, 5, 1, {14, 14, 8, 8});
    QPushButton* browse = _make_secondary_button(this, QStringLiteral("Browse"),
                                                 [this] { emit browse_requested(); }, {0, 96});
    name(browse, "local_workflow_browse_button");
    place(grid, browse, 5, 2, column2);

    OptionRow output = _add_option_row(grid, 6, QStringLiteral("Expected Output"),
                                       values_.output_format, COMFYUI_IMAGE_OUTPUTS);
    output_format_menu_ = output.menu;
    name(output.menu, "local_output_format_menu");

    OptionRow folder = _add_option_row(grid, 7, QStringLiteral("Model Folder"),
                                       values_.model_folder, {COMFYUI_MODEL_FOLDER_PLACEHOLDER});
    model_folder_menu_ = folder.menu;
    name(folder.menu, "local_model_folder_menu");
    model_refresh_button_ = _make_soft_button(this, REFRESH_TEXT,
                                              [this] {
                                                  if (refreshing_) {
                                                      emit refresh_cancel_requested();
                                                  } else {
                                                      emit refresh_models_requested();
                                                  }
                                              },
                                              {0, 120});
    name(model_refresh_button_, "local_model_refresh_button");
    place(grid, model_refresh_button_, 7, 2, column2);

    OptionRow model = _add_option_row(grid, 8, QStringLiteral("Model Override"), values_.model_name,
                                      {COMFYUI_MODEL_PLACEHOLDER});
    model_name_menu_ = model.menu;
    name(model.menu, "local_model_name_menu");
    QPushButton* use_workflow = _make_soft_button(
        this, QStringLiteral("Use Workflow"), [this] { emit use_workflow_requested(); }, {0, 120});
    name(use_workflow, "local_model_clear_button");
    place(grid, use_workflow, 8, 2, column2);

    struct EntrySpec {
        const char* label;
        BoundText* value;
        const char* placeholder;
        const char* object_name;
    };
    const EntrySpec entries[] = {
        {"Model Node", &values_.model_node, "node id or title, like 4 or Checkpoint Loader",
         "local_model_node_entry"},
        {"Model Input", &values_.model_input, "ckpt_name", "local_model_input_entry"},
        {"Prompt Node", &values_.prompt_node, "node id or title, like 6 or Positive Prompt",
         "local_prompt_node_entry"},
        {"Prompt Input", &values_.prompt_input, "text", "local_prompt_input_entry"},
        {"Negative Prompt (optional)", &values_.negative_prompt,
         "blurry, low detail, text, watermark", "local_negative_prompt_entry"},
        {"Negative Prompt Node", &values_.negative_prompt_node,
         "node id or title for the negative prompt", "local_negative_prompt_node_entry"},
        {"Negative Prompt Input", &values_.negative_prompt_input, "text",
         "local_negative_prompt_input_entry"},
    };
    int row = 9;
    for (const EntrySpec& entry_def : entries) {
        EntryRow entry =
            _add_entry_row(grid, row++, QString::fromLatin1(entry_def.label), *entry_def.value,
                           QString::fromLatin1(entry_def.placeholder));
        name(entry.entry, entry_def.object_name);
    }
    OptionRow seed =
        _add_option_row(grid, row++, QStringLiteral("Seed"), values_.seed_choice,
                        {std::string(SEED_CHOICE_WORKFLOW), std::string(SEED_CHOICE_RANDOM),
                         std::string(SEED_CHOICE_FIXED)});
    name(seed.menu, "local_seed_menu");
    seed.menu->setToolTip(QStringLiteral(
        "The seed of the workflow's sampler and noise nodes: the workflow's own, a new random "
        "one for every item, or the start below plus the item number (first item: the start)."));
    EntryRow start = _add_entry_row(grid, row++, QStringLiteral("Seed Start"), values_.seed_start,
                                    QStringLiteral("0"));
    name(start.entry, "local_seed_start_entry");
    QLineEdit* start_entry = start.entry;
    values_.seed_choice.add_view([start_entry](const std::string& choice) {
        start_entry->setEnabled(choice == SEED_CHOICE_FIXED);
    });
    // Room below the last row, inside the rounded frame.
    grid->setRowMinimumHeight(row, 6);
}

void LocalWorkflowDockCard::show_engine(Provider engine) {
    const bool comfyui = engine == Provider::comfyui;
    setVisible(comfyui);
    if (comfyui) {
        for (QWidget* control :
             std::initializer_list<QWidget*>{preset_menu_, preset_help_button_, output_format_menu_,
                                             model_folder_menu_, model_name_menu_}) {
            control->setEnabled(true);
        }
    }
}

void LocalWorkflowDockCard::show_mode(GenerationMode mode) {
    const Choices& outputs =
        mode == GenerationMode::video ? COMFYUI_VIDEO_OUTPUTS : COMFYUI_IMAGE_OUTPUTS;
    offer_choices(output_format_menu_, values_.output_format, outputs, outputs.front());
    output_format_menu_->setEnabled(true);
}

void LocalWorkflowDockCard::set_model_folders(Choices folders) {
    model_folder_menu_->set_choices(std::move(folders));
}

void LocalWorkflowDockCard::set_model_names(Choices names) {
    model_name_menu_->set_choices(std::move(names));
}

void LocalWorkflowDockCard::show_refreshing(bool busy) {
    refreshing_ = busy;
    model_refresh_button_->setText(busy ? REFRESH_BUSY_TEXT : REFRESH_TEXT);
    model_refresh_button_->setToolTip(
        busy ? QStringLiteral("Loading the server's models. Press to stop waiting.")
             : QStringLiteral("List the server's model folders and models"));
}

}  // namespace tk::ui
