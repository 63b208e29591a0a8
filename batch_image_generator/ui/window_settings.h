#pragma once
// The window's bound setting values: every choice and entry of the settings cards, and the
// display-only texts they show. The window owns one; its cards and tests read and write it
// through BatchImageGeneratorApp::settings().

#include <string>

#include "batch_image_generator/generator/planning/option_lists.h"
#include "batch_image_generator/generator/planning/settings_rules.h"
#include "batch_image_generator/local_presets.h"
#include "batch_image_generator/ui/bound_value.h"

namespace tk::ui {

struct WindowSettings {
    BoundText provider_var{"openai"};
    BoundText generation_mode_var{"image"};
    BoundText model_var{IMAGE_MODELS.front()};
    BoundText custom_model_var;
    BoundText size_var{IMAGE_SIZES.front()};
    BoundText quality_var{IMAGE_QUALITIES.at(1)};
    BoundText output_format_var{IMAGE_FORMATS.front()};
    BoundText video_seconds_var{"8"};
    BoundFlag transparent_var{false};
    // "Skip prompts already generated here": a choice of the window, not a run setting.
    BoundFlag skip_done_var{false};
    BoundText filename_prefix_var;
    BoundText prompt_prefix_var;
    BoundText prompt_suffix_var;
    BoundText output_folder_var;
    BoundText local_preset_var{std::string(LOCAL_PRESET_MANUAL)};
    BoundText local_server_url_var{std::string(COMFYUI_DEFAULT_URL)};
    // More ComfyUI servers for a batch, comma-separated; used for runs only, never stored in
    // the run's settings, a preset or the records.
    BoundText local_extra_servers_var;
    BoundText local_workflow_path_var;
    BoundText local_output_format_var{"png"};
    BoundText local_prompt_node_var;
    BoundText local_prompt_input_var{"text"};
    BoundText local_model_folder_var{COMFYUI_MODEL_FOLDER_PLACEHOLDER};
    BoundText local_model_name_var{COMFYUI_MODEL_PLACEHOLDER};
    BoundText local_model_node_var;
    BoundText local_model_input_var{"ckpt_name"};
    BoundText local_negative_prompt_var;
    BoundText local_negative_prompt_node_var;
    BoundText local_negative_prompt_input_var{"text"};
    // Display-only texts.
    BoundText settings_hint_var{
        "OpenAI korva controls live here. Switch to ComfyUI above if you want local "
        "workflow-driven runs."};
    BoundText model_hint_title_var{"Korva notes"};
    BoundText model_hint_var;
    BoundText source_var{"No prompts loaded"};
};

}  // namespace tk::ui
