#include "batch_image_generator/local_presets.h"

namespace tk {

const std::vector<std::string> LOCAL_IMAGE_PRESETS = {std::string(LOCAL_PRESET_SDXL),
                                                      std::string(LOCAL_PRESET_FLUX),
                                                      std::string(LOCAL_PRESET_CHROMA)};
const std::vector<std::string> LOCAL_VIDEO_PRESETS = {std::string(LOCAL_PRESET_WAN),
                                                      std::string(LOCAL_PRESET_HUNYUAN)};
const std::vector<std::string> LOCAL_PRESET_OPTIONS = {
    std::string(LOCAL_PRESET_MANUAL), std::string(LOCAL_PRESET_SDXL),
    std::string(LOCAL_PRESET_FLUX),   std::string(LOCAL_PRESET_CHROMA),
    std::string(LOCAL_PRESET_WAN),    std::string(LOCAL_PRESET_HUNYUAN)};

const std::vector<LocalPreset> LOCAL_PRESETS = {
    {
        .label = std::string(LOCAL_PRESET_MANUAL),
        .generation_mode = GenerationMode::image,
        .model_folder = "checkpoints",
        .model_input = "ckpt_name",
        .output_format = "png",
        .help_filename = "README.md",
        .workflow_hint =
            "Use this when you already know your own ComfyUI workflow and node layout.",
        .note = "Nothing is forced beyond the fields you choose. Keep the workflow's own model, "
                "or override a loader node with one of the models discovered from your running "
                "ComfyUI server.",
    },
    {
        .label = std::string(LOCAL_PRESET_SDXL),
        .generation_mode = GenerationMode::image,
        .model_folder = "checkpoints",
        .model_input = "ckpt_name",
        .output_format = "png",
        .help_filename = "SDXL_WORKFLOW_RECIPE.md",
        .workflow_hint =
            "Best fit for checkpoint-based SDXL image workflows that end in SaveImage.",
        .note = "This is the cleanest local image starting point. Use an API-format SDXL "
                "workflow, then optionally override the checkpoint loader with a discovered "
                "local model.",
    },
    {
        .label = std::string(LOCAL_PRESET_FLUX),
        .generation_mode = GenerationMode::image,
        .model_folder = "diffusion_models",
        .model_input = "unet_name",
        .output_format = "png",
        .help_filename = "FLUX_WORKFLOW_RECIPE.md",
        .workflow_hint = "For Flux-style image workflows that load the diffusion model "
                         "separately from the rest of the graph.",
        .note = "Many FLUX workflows also depend on matching text encoders and VAE nodes inside "
                "the workflow, so the preset only fills the common model folder and input "
                "defaults instead of pretending every graph is identical.",
    },
    {
        .label = std::string(LOCAL_PRESET_CHROMA),
        .generation_mode = GenerationMode::image,
        .model_folder = "diffusion_models",
        .model_input = "unet_name",
        .output_format = "png",
        .help_filename = "CHROMA_WORKFLOW_RECIPE.md",
        .workflow_hint = "For Chroma workflows using `chroma-unlocked-v50.safetensors` or "
                         "another Chroma unlocked checkpoint.",
        .note = "Chroma is a Flux-based image path, so this preset assumes a Chroma-compatible "
                "diffusion-model workflow in ComfyUI. Keep the workflow in API format, then "
                "optionally use the app's model override to point the loader at "
                "`chroma-unlocked-v50.safetensors` directly.",
    },
    {
        .label = std::string(LOCAL_PRESET_WAN),
        .generation_mode = GenerationMode::video,
        .model_folder = "diffusion_models",
        .model_input = "unet_name",
        .output_format = "mp4",
        .help_filename = "WAN_WORKFLOW_RECIPE.md",
        .workflow_hint =
            "For text-to-video Wan workflows that save clips with SaveVideo or SaveWEBM.",
        .note = "Use a compatible Wan video workflow in API format. The app will batch prompts, "
                "poll history, and download the saved clip from ComfyUI once the run "
                "completes.",
    },
    {
        .label = std::string(LOCAL_PRESET_HUNYUAN),
        .generation_mode = GenerationMode::video,
        .model_folder = "diffusion_models",
        .model_input = "unet_name",
        .output_format = "mp4",
        .help_filename = "HUNYUANVIDEO_WORKFLOW_RECIPE.md",
        .workflow_hint = "For HunyuanVideo workflows that render locally through ComfyUI.",
        .note = "HunyuanVideo is a heavier local setup, so this preset keeps the app focused on "
                "batching, file naming, and logs while the workflow itself owns the render "
                "graph.",
    },
};

const LocalPreset& get_local_preset(std::string_view label) {
    for (const auto& preset : LOCAL_PRESETS) {
        if (preset.label == label) {
            return preset;
        }
    }
    return LOCAL_PRESETS.front();
}

}  // namespace tk
