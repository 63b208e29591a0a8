// The settings handlers: the preview and notes rebuilds that follow a setting, and how the
// Local Workflow Dock and Korva Settings cards follow the engine, the mode and the local preset.

#include <algorithm>
#include <chrono>
#include <utility>

#include "batch_image_generator/generator/view/guidance.h"
#include "batch_image_generator/support/text.h"
#include "batch_image_generator/ui/local_workflow_dock_card.h"
#include "batch_image_generator/ui/main_window.h"
#include "batch_image_generator/ui/option_menu.h"
#include "batch_image_generator/ui/settings_card.h"

namespace tk::ui {
namespace {

bool listed(const Choices& choices, const std::string& value) {
    return std::find(choices.begin(), choices.end(), value) != choices.end();
}

}  // namespace

void BatchImageGeneratorApp::_bind_preview_refresh() {
    window_settings_.provider_var.add_handler([this] { _handle_provider_change(); });
    window_settings_.generation_mode_var.add_handler([this] { _handle_generation_mode_change(); });
    for (BoundText* value : {&window_settings_.model_var,
                             &window_settings_.custom_model_var,
                             &window_settings_.size_var,
                             &window_settings_.quality_var,
                             &window_settings_.output_format_var,
                             &window_settings_.video_seconds_var,
                             &window_settings_.filename_prefix_var,
                             &window_settings_.prompt_prefix_var,
                             &window_settings_.prompt_suffix_var,
                             &window_settings_.output_folder_var,
                             &window_settings_.local_server_url_var,
                             &window_settings_.local_workflow_path_var,
                             &window_settings_.local_output_format_var,
                             &window_settings_.local_model_name_var,
                             &window_settings_.local_model_node_var,
                             &window_settings_.local_model_input_var,
                             &window_settings_.local_prompt_node_var,
                             &window_settings_.local_prompt_input_var,
                             &window_settings_.local_negative_prompt_var,
                             &window_settings_.local_negative_prompt_node_var,
                             &window_settings_.local_negative_prompt_input_var}) {
        value->add_handler([this] { _handle_setting_change(); });
    }
    window_settings_.transparent_var.add_handler([this] { _handle_setting_change(); });
    window_settings_.skip_done_var.add_handler([this] { refresh_preview(); });
    for (BoundText* value : {&window_settings_.seed_choice_var, &window_settings_.seed_start_var}) {
        value->add_handler([this] { refresh_preview(); });
    }
    window_settings_.results_per_prompt_var.add_handler([this] { refresh_preview(); });
    window_settings_.local_preset_var.add_handler([this] { _handle_local_preset_change(); });
    // Both handlers of the folder under one hold: the model input and override that the folder
    // handler writes join the same single rebuild.
    window_settings_.local_model_folder_var.add_handler([this] {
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
    const LocalPreset& preset = get_local_preset(trim(window_settings_.local_preset_var.get()));
    if (engine_is_comfyui()) {
        window_settings_.generation_mode_var.set(std::string(to_text(preset.generation_mode)));
    }
    window_settings_.local_model_folder_var.set(preset.model_folder);
    window_settings_.local_model_input_var.set(preset.model_input);
    window_settings_.local_output_format_var.set(preset.output_format);
    if (trim(window_settings_.local_prompt_input_var.get()).empty()) {
        window_settings_.local_prompt_input_var.set(preset.prompt_input);
    }
    if (trim(window_settings_.local_negative_prompt_input_var.get()).empty()) {
        window_settings_.local_negative_prompt_input_var.set(preset.negative_prompt_input);
    }
    if (!available_comfyui_model_folders.empty()) {
        Choices folders = available_comfyui_model_folders;
        if (!listed(folders, preset.model_folder)) {
            folders.insert(folders.begin(), preset.model_folder);
        }
        local_dock_->set_model_folders(std::move(folders));
    }
    _apply_generation_mode_ui();
    if (log_action && preset.label != LOCAL_PRESET_MANUAL) {
        log("Applied local preset: " + preset.label);
    }
}

void BatchImageGeneratorApp::_apply_provider_ui() {
    const Provider engine = engine_is_comfyui() ? Provider::comfyui : Provider::openai;
    local_dock_->show_engine(engine);
    settings_->show_engine(engine);
}

void BatchImageGeneratorApp::_apply_generation_mode_ui() {
    const Provider engine = engine_is_comfyui() ? Provider::comfyui : Provider::openai;
    const GenerationMode mode = mode_is_video() ? GenerationMode::video : GenerationMode::image;
    if (engine == Provider::comfyui) {
        local_dock_->show_mode(mode);
    }
    settings_->show_mode(engine, mode);
    _refresh_model_guidance();
}

void BatchImageGeneratorApp::_refresh_model_guidance() {
    if (refresh_holds_ > 0) {
        guidance_due_ = true;
        return;
    }
    RunSettings settings = collect_settings();
    // A model picked from the menu is described as picked, also when it goes to the run as the
    // custom model (see collect_settings).
    if (trim(window_settings_.custom_model_var.get()).empty()) {
        settings.custom_model.clear();
    }
    const ModelGuidance guidance = build_model_guidance(settings);
    std::string body = guidance.body;
    if (!engine_is_comfyui()) {
        const std::string model =
            settings.custom_model.empty() ? settings.model : settings.custom_model;
        const std::string shutdown = openai_shutdown_note(
            model, openai_account_models_,
            std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
        if (!shutdown.empty()) {
            body += "\n\n" + shutdown;
        }
    }
    window_settings_.model_hint_title_var.set(guidance.title);
    window_settings_.model_hint_var.set(body);
}

RunSettings BatchImageGeneratorApp::collect_settings() const {
    const auto text = [](const BoundText& value) { return trim(value.get()); };
    std::string model_name = text(window_settings_.local_model_name_var);
    if (model_name == COMFYUI_MODEL_PLACEHOLDER) {
        model_name.clear();
    }
    RunSettings settings{
        .provider = text(window_settings_.provider_var),
        .generation_mode = text(window_settings_.generation_mode_var),
        .model = text(window_settings_.model_var),
        .custom_model = text(window_settings_.custom_model_var),
        .size = text(window_settings_.size_var),
        .quality = text(window_settings_.quality_var),
        .output_format = text(window_settings_.output_format_var),
        .video_seconds = text(window_settings_.video_seconds_var),
        .transparent_background = window_settings_.transparent_var.get(),
        .filename_prefix = text(window_settings_.filename_prefix_var),
        .prompt_prefix = text(window_settings_.prompt_prefix_var),
        .prompt_suffix = text(window_settings_.prompt_suffix_var),
        .output_folder = text(window_settings_.output_folder_var),
        .local_preset = text(window_settings_.local_preset_var),
        .local_server_url = text(window_settings_.local_server_url_var),
        .local_workflow_path = text(window_settings_.local_workflow_path_var),
        .local_output_format = text(window_settings_.local_output_format_var),
        .local_prompt_node = text(window_settings_.local_prompt_node_var),
        .local_prompt_input = text(window_settings_.local_prompt_input_var),
        .local_model_folder = text(window_settings_.local_model_folder_var),
        .local_model_name = model_name,
        .local_model_node = text(window_settings_.local_model_node_var),
        .local_model_input = text(window_settings_.local_model_input_var),
        .local_negative_prompt = text(window_settings_.local_negative_prompt_var),
        .local_negative_prompt_node = text(window_settings_.local_negative_prompt_node_var),
        .local_negative_prompt_input = text(window_settings_.local_negative_prompt_input_var)};
    // A video model that only the account's list offers would be replaced by the default video
    // model when the run normalizes the menu's value; it goes as the custom model instead.
    if (!engine_is_comfyui() && mode_is_video() && settings.custom_model.empty() &&
        !listed(VIDEO_MODELS, settings.model) && is_openai_video_model(settings.model) &&
        std::any_of(openai_account_models_.begin(), openai_account_models_.end(),
                    [&settings](const OpenAIModel& model) { return model.id == settings.model; })) {
        settings.custom_model = settings.model;
    }
    // OpenAI takes no seed: the choice applies to ComfyUI runs only.
    if (normalize_provider(settings.provider) == Provider::comfyui) {
        settings.seed = seed_setting(window_settings_.seed_choice_var.get(),
                                     window_settings_.seed_start_var.get());
    }
    return settings;
}

}  // namespace tk::ui
