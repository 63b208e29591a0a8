// Actions whose behaviour belongs to later work: prompt loading, run control, the batch event
// handler and ComfyUI model discovery. Their buttons and calls are wired; until then each does
// nothing.

#include "batch_image_generator/ui/main_window.h"

namespace tk::ui {

void BatchImageGeneratorApp::load_from_text() {}
void BatchImageGeneratorApp::load_from_file() {}
void BatchImageGeneratorApp::open_prompt_template() {}
void BatchImageGeneratorApp::reload_current_prompt_file() {}
void BatchImageGeneratorApp::_ensure_prompt_template() {}
void BatchImageGeneratorApp::_load_prompt_template_if_available() {}

void BatchImageGeneratorApp::start_generation() {}
void BatchImageGeneratorApp::stop_generation() {}
void BatchImageGeneratorApp::retry_failed() {}
void BatchImageGeneratorApp::clear_ui() {}
void BatchImageGeneratorApp::_handle_event(const BatchEvent&) {}

void BatchImageGeneratorApp::choose_local_workflow() {}
void BatchImageGeneratorApp::refresh_comfyui_models() {}
void BatchImageGeneratorApp::clear_comfyui_model_override() {}
void BatchImageGeneratorApp::open_local_preset_help() {}
void BatchImageGeneratorApp::_handle_comfyui_model_folder_change() {}

}  // namespace tk::ui
