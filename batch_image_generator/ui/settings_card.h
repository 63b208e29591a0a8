#pragma once
// The Korva Settings card: the hint, model, custom model, size, duration, quality, format,
// transparency, filename prefix and prompt prefix and suffix rows.

#include <QFrame>

#include "batch_image_generator/enums.h"
#include "batch_image_generator/ui/bound_value.h"
#include "batch_image_generator/ui/option_menu.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tk::ui {

// The values the card's rows show and edit; they belong to the window.
struct SettingsCardValues {
    BoundText& hint;
    BoundText& model;
    BoundText& custom_model;
    BoundText& size;
    BoundText& video_seconds;
    BoundText& quality;
    BoundText& output_format;
    BoundFlag& transparent;
    BoundText& filename_prefix;
    BoundText& prompt_prefix;
    BoundText& prompt_suffix;
};

class SettingsCard : public QFrame {
    Q_OBJECT
  public:
    explicit SettingsCard(const SettingsCardValues& values, QWidget* parent = nullptr);

    // The hint, the model row and the custom model row for `engine`: with ComfyUI the workflow
    // owns the model, so the model menu is locked to it and the custom model is OpenAI only.
    void show_engine(Provider engine);
    // The size, duration, quality, format and transparency rows (and the model choices of
    // OpenAI) for `engine` and `mode`. Values that the new choices do not offer are replaced.
    void show_mode(Provider engine, GenerationMode mode);
    // The OpenAI model choices of each mode (the menu's own entries until the account's list
    // is read); the menu takes them at the next show_mode.
    void set_openai_models(Choices image, Choices video);
    // While `busy` the refresh button beside the model menu reads "Cancel", and a press asks to
    // stop waiting.
    void show_refreshing(bool busy);

  signals:
    void refresh_models_requested();
    void refresh_cancel_requested();

  private:
    SettingsCardValues values_;
    bool refreshing_ = false;
    Choices image_models_;
    Choices video_models_;
    QPushButton* model_refresh_button_ = nullptr;
    QLabel* model_label_ = nullptr;
    OptionMenu* model_menu_ = nullptr;
    QLabel* custom_model_label_ = nullptr;
    QLineEdit* custom_model_entry_ = nullptr;
    QLabel* size_label_ = nullptr;
    OptionMenu* size_menu_ = nullptr;
    QLabel* video_seconds_label_ = nullptr;
    OptionMenu* video_seconds_menu_ = nullptr;
    QLabel* quality_label_ = nullptr;
    OptionMenu* quality_menu_ = nullptr;
    QLabel* output_format_label_ = nullptr;
    OptionMenu* output_format_menu_ = nullptr;
    QLabel* transparent_label_ = nullptr;
    QCheckBox* transparent_checkbox_ = nullptr;
};

}  // namespace tk::ui
