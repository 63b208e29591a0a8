#include "batch_image_generator/ui/settings_card.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "batch_image_generator/generator/planning/option_lists.h"
#include "batch_image_generator/ui/bindings.h"
#include "batch_image_generator/ui/buttons.h"
#include "batch_image_generator/ui/card_layout.h"
#include "batch_image_generator/ui/form_rows.h"
#include "batch_image_generator/ui/labels.h"
#include "batch_image_generator/ui/option_menu.h"

namespace tk::ui {
namespace {

constexpr int WRAP_WIDTH = 430;

const QString REFRESH_TEXT = QStringLiteral("Refresh");
const QString REFRESH_BUSY_TEXT = QStringLiteral("Cancel");

constexpr const char* OPENAI_SETTINGS_HINT =
    "OpenAI korva controls live here. Switch to ComfyUI above if you want local workflow-driven "
    "runs.";
constexpr const char* COMFYUI_SETTINGS_HINT =
    "Workflow-tuned controls live below. Use the Local Workflow Dock first so the app knows your "
    "server, workflow, preset, and prompt node.";

void name(QWidget* widget, const char* object_name) {
    widget->setObjectName(QString::fromLatin1(object_name));
}

}  // namespace

SettingsCard::SettingsCard(const SettingsCardValues& values, QWidget* parent)
    : QFrame(parent), values_(values), image_models_(IMAGE_MODELS), video_models_(VIDEO_MODELS) {
    QGridLayout* grid = setup_card(this, "plain", QStringLiteral("settings_card"));
    grid->setColumnStretch(1, 1);
    add_card_title(grid, QStringLiteral("Korva Settings"), 2);
    QLabel* hint = make_wrapped_label(QString(), "caption", WRAP_WIDTH);
    name(hint, "settings_hint_label");
    bind_label(hint, values_.hint);
    place(grid, hint, 1, 0, {14, 14, 0, 8}, Qt::AlignLeft, 1, 2);

    // The model row holds the menu and, beside it, the button that reads the account's list.
    model_label_ = make_label(QStringLiteral("Model"));
    model_menu_ = new OptionMenu();
    model_menu_->set_choices(IMAGE_MODELS);
    bind_option_menu(model_menu_, values_.model);
    name(model_label_, "model_label");
    name(model_menu_, "model_menu");
    model_refresh_button_ = _make_soft_button(this, REFRESH_TEXT,
                                              [this] {
                                                  if (refreshing_) {
                                                      emit refresh_cancel_requested();
                                                  } else {
                                                      emit refresh_models_requested();
                                                  }
                                              },
                                              {0, 96});
    name(model_refresh_button_, "openai_model_refresh_button");
    model_refresh_button_->setToolTip(QStringLiteral("Read the OpenAI account's models"));
    place(grid, model_label_, 2, 0, {14, 14, 8, 8}, Qt::AlignLeft | Qt::AlignVCenter);
    auto* model_row = new QHBoxLayout();
    model_row->setContentsMargins(14, 8, 14, 8);
    model_row->setSpacing(8);
    model_row->addWidget(model_menu_, 1);
    model_row->addWidget(model_refresh_button_);
    grid->addLayout(model_row, 2, 1);

    EntryRow custom =
        _add_entry_row(grid, 3, QStringLiteral("Custom Model (optional)"), values_.custom_model,
                       QStringLiteral("leave blank to use the dropdown"));
    custom_model_label_ = custom.label;
    custom_model_entry_ = custom.entry;
    name(custom_model_label_, "custom_model_label");
    name(custom_model_entry_, "custom_model_entry");

    OptionRow size = _add_option_row(grid, 4, QStringLiteral("Size"), values_.size, IMAGE_SIZES);
    size_label_ = size.label;
    size_menu_ = size.menu;
    name(size_label_, "size_label");
    name(size_menu_, "size_menu");

    OptionRow seconds = _add_option_row(grid, 5, QStringLiteral("Duration (video only)"),
                                        values_.video_seconds, VIDEO_SECONDS);
    video_seconds_label_ = seconds.label;
    video_seconds_menu_ = seconds.menu;
    name(video_seconds_label_, "video_seconds_label");
    name(video_seconds_menu_, "video_seconds_menu");

    OptionRow quality =
        _add_option_row(grid, 6, QStringLiteral("Quality"), values_.quality, IMAGE_QUALITIES);
    quality_label_ = quality.label;
    quality_menu_ = quality.menu;
    name(quality_label_, "quality_label");
    name(quality_menu_, "quality_menu");

    OptionRow format =
        _add_option_row(grid, 7, QStringLiteral("Format"), values_.output_format, IMAGE_FORMATS);
    output_format_label_ = format.label;
    output_format_menu_ = format.menu;
    name(output_format_label_, "output_format_label");
    name(output_format_menu_, "output_format_menu");

    transparent_label_ = make_label(QStringLiteral("Transparent"));
    name(transparent_label_, "transparent_label");
    place(grid, transparent_label_, 8, 0, {14, 14, 8, 8}, Qt::AlignLeft | Qt::AlignVCenter);
    transparent_checkbox_ =
        new QCheckBox(QStringLiteral("Use transparent background when possible"), this);
    name(transparent_checkbox_, "transparent_checkbox");
    transparent_checkbox_->setCursor(Qt::PointingHandCursor);
    bind_check_box(transparent_checkbox_, values_.transparent);
    place(grid, transparent_checkbox_, 8, 1, {14, 14, 8, 8}, Qt::AlignLeft | Qt::AlignVCenter);

    EntryRow filename = _add_entry_row(grid, 9, QStringLiteral("Filename Prefix"),
                                       values_.filename_prefix, QStringLiteral("enemy"));
    name(filename.entry, "filename_prefix_entry");
    EntryRow prefix =
        _add_entry_row(grid, 10, QStringLiteral("Prompt Prefix"), values_.prompt_prefix,
                       QStringLiteral("pixel art game asset, isolated"));
    name(prefix.entry, "prompt_prefix_entry");
    EntryRow suffix =
        _add_entry_row(grid, 11, QStringLiteral("Prompt Suffix"), values_.prompt_suffix,
                       QStringLiteral("clean silhouette, consistent style"));
    name(suffix.entry, "prompt_suffix_entry");
    grid->setRowMinimumHeight(12, 6);
}

void SettingsCard::show_engine(Provider engine) {
    if (engine == Provider::comfyui) {
        values_.hint.set(COMFYUI_SETTINGS_HINT);
        model_label_->setText(QStringLiteral("Workflow Model"));
        model_menu_->set_choices(COMFYUI_WORKFLOW_VALUES);
        model_menu_->setEnabled(false);
        values_.model.set(COMFYUI_WORKFLOW_VALUES.front());
        custom_model_label_->setText(QStringLiteral("Custom Model (OpenAI only)"));
        custom_model_entry_->setEnabled(false);
        model_refresh_button_->hide();
    } else {
        values_.hint.set(OPENAI_SETTINGS_HINT);
        model_label_->setText(QStringLiteral("Model"));
        custom_model_label_->setText(QStringLiteral("Custom Model (optional)"));
        custom_model_entry_->setEnabled(true);
        model_refresh_button_->show();
    }
}

void SettingsCard::set_openai_models(Choices image, Choices video) {
    image_models_ = std::move(image);
    video_models_ = std::move(video);
}

void SettingsCard::show_refreshing(bool busy) {
    refreshing_ = busy;
    model_refresh_button_->setText(busy ? REFRESH_BUSY_TEXT : REFRESH_TEXT);
    model_refresh_button_->setToolTip(
        busy ? QStringLiteral("Reading the OpenAI account's models. Press to stop waiting.")
             : QStringLiteral("Read the OpenAI account's models"));
}

void SettingsCard::show_mode(Provider engine, GenerationMode mode) {
    if (engine == Provider::comfyui) {
        size_menu_->set_choices(COMFYUI_WORKFLOW_VALUES);
        size_menu_->setEnabled(false);
        values_.size.set(COMFYUI_WORKFLOW_VALUES.front());

        video_seconds_menu_->set_choices(VIDEO_SECONDS);
        video_seconds_menu_->setEnabled(false);

        quality_menu_->set_choices(COMFYUI_WORKFLOW_VALUES);
        quality_menu_->setEnabled(false);
        values_.quality.set(COMFYUI_WORKFLOW_VALUES.front());

        values_.output_format.set("png");
        output_format_menu_->set_choices({"png"});
        output_format_menu_->setEnabled(false);

        values_.transparent.set(false);
        transparent_checkbox_->setEnabled(false);

        size_label_->setText(QStringLiteral("Size (workflow)"));
        video_seconds_label_->setText(QStringLiteral("Duration (workflow)"));
        quality_label_->setText(QStringLiteral("Quality (workflow)"));
        transparent_label_->setText(QStringLiteral("Transparent (workflow)"));
    } else if (mode == GenerationMode::video) {
        offer_choices(model_menu_, values_.model, video_models_, VIDEO_MODELS.front());
        model_menu_->setEnabled(true);
        offer_choices(size_menu_, values_.size, VIDEO_SIZES, VIDEO_SIZES.front());
        size_menu_->setEnabled(true);
        video_seconds_menu_->setEnabled(true);
        quality_menu_->setEnabled(false);
        output_format_menu_->set_choices({"mp4"});
        output_format_menu_->setEnabled(false);
        values_.output_format.set("mp4");
        values_.transparent.set(false);
        transparent_checkbox_->setEnabled(false);

        size_label_->setText(QStringLiteral("Size"));
        video_seconds_label_->setText(QStringLiteral("Duration (sec)"));
        quality_label_->setText(QStringLiteral("Quality (image only)"));
        transparent_label_->setText(QStringLiteral("Transparent (image only)"));
    } else {
        offer_choices(model_menu_, values_.model, image_models_, IMAGE_MODELS.front());
        model_menu_->setEnabled(true);
        offer_choices(size_menu_, values_.size, IMAGE_SIZES, IMAGE_SIZES.front());
        size_menu_->setEnabled(true);
        video_seconds_menu_->setEnabled(false);
        offer_choices(quality_menu_, values_.quality, IMAGE_QUALITIES, "medium");
        quality_menu_->setEnabled(true);
        offer_choices(output_format_menu_, values_.output_format, IMAGE_FORMATS,
                      IMAGE_FORMATS.front());
        output_format_menu_->setEnabled(true);
        transparent_checkbox_->setEnabled(true);

        size_label_->setText(QStringLiteral("Size"));
        video_seconds_label_->setText(QStringLiteral("Duration (video only)"));
        quality_label_->setText(QStringLiteral("Quality"));
        transparent_label_->setText(QStringLiteral("Transparent"));
    }
}

}  // namespace tk::ui
