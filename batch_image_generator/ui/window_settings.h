#pragma once
// The window's bound setting values: every choice and entry of the settings cards, and the
// display-only texts they show. The window owns one; its cards and tests read and write it
// through BatchImageGeneratorApp::settings().

#include <string>
#include <string_view>

#include "batch_image_generator/generator/planning/option_lists.h"
#include "batch_image_generator/generator/planning/settings_rules.h"
#include "batch_image_generator/local_presets.h"
#include "batch_image_generator/support/text.h"
#include "batch_image_generator/ui/bound_value.h"

namespace tk::ui {

inline constexpr std::string_view SEED_CHOICE_WORKFLOW = "As in the workflow";
inline constexpr std::string_view SEED_CHOICE_RANDOM = "Random for every item";
inline constexpr std::string_view SEED_CHOICE_FIXED = "Fixed + item number";

// The run setting `seed` of a seed choice and the start entry: "" (as in the workflow),
// "random", or the start as written (the check before the run refuses one that is not a whole
// number from 0 on).
inline std::string seed_setting(std::string_view choice, std::string_view start) {
    if (choice == SEED_CHOICE_RANDOM) {
        return "random";
    }
    if (choice == SEED_CHOICE_FIXED) {
        const std::string text = trim(start);
        return text.empty() ? std::string("0") : text;
    }
    return {};
}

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
    // "Results per prompt" (1-16): each loaded prompt runs that many times, as that many rows.
    BoundValue<int> results_per_prompt_var{1};
    // The ComfyUI seed choice (one of SEED_CHOICES) and the start of "fixed seed + item number".
    BoundText seed_choice_var{std::string(SEED_CHOICE_WORKFLOW)};
    BoundText seed_start_var{"0"};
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
