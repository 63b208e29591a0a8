#pragma once
// The Local Workflow Dock card: the ComfyUI preset, server, extra servers, workflow file,
// expected output, model folder and override, and the prompt and model node rows.

#include <QFrame>

#include "batch_image_generator/enums.h"
#include "batch_image_generator/ui/bound_value.h"
#include "batch_image_generator/ui/option_menu.h"

class QPushButton;

namespace tk::ui {

// The values the card's rows show and edit; they belong to the window.
struct LocalWorkflowDockValues {
    BoundText& preset;
    BoundText& server_url;
    BoundText& extra_servers;
    BoundText& workflow_path;
    BoundText& output_format;
    BoundText& model_folder;
    BoundText& model_name;
    BoundText& model_node;
    BoundText& model_input;
    BoundText& prompt_node;
    BoundText& prompt_input;
    BoundText& negative_prompt;
    BoundText& negative_prompt_node;
    BoundText& negative_prompt_input;
    // One of the seed choices of window_settings.h, and the start of the fixed one.
    BoundText& seed_choice;
    BoundText& seed_start;
};

class LocalWorkflowDockCard : public QFrame {
    Q_OBJECT
  public:
    explicit LocalWorkflowDockCard(const LocalWorkflowDockValues& values,
                                   QWidget* parent = nullptr);

    // Shown, with its menus and Preset Help enabled, for ComfyUI; hidden for OpenAI.
    void show_engine(Provider engine);
    // The Expected Output choices of `mode`; an output that they do not offer becomes the
    // first of them.
    void show_mode(GenerationMode mode);
    void set_model_folders(Choices folders);
    void set_model_names(Choices names);
    // While `busy` Refresh Models reads "Cancel", and a press asks to stop waiting.
    void show_refreshing(bool busy);

  signals:
    void preset_help_requested();
    void browse_requested();
    void refresh_models_requested();
    void refresh_cancel_requested();
    void use_workflow_requested();

  private:
    LocalWorkflowDockValues values_;
    bool refreshing_ = false;
    OptionMenu* preset_menu_ = nullptr;
    QPushButton* preset_help_button_ = nullptr;
    OptionMenu* output_format_menu_ = nullptr;
    OptionMenu* model_folder_menu_ = nullptr;
    OptionMenu* model_name_menu_ = nullptr;
    QPushButton* model_refresh_button_ = nullptr;
};

}  // namespace tk::ui
