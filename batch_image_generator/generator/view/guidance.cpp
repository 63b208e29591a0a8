#include "batch_image_generator/generator/view/guidance.h"

#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "batch_image_generator/enums.h"
#include "batch_image_generator/generator/planning/settings_rules.h"
#include "batch_image_generator/local_presets.h"
#include "batch_image_generator/support/text.h"

namespace tk {
namespace {

constexpr std::string_view NO_OVERRIDE = "workflow-defined";

std::string join_paragraphs(const std::vector<std::string>& paragraphs) {
    std::string body;
    for (const std::string& paragraph : paragraphs) {
        if (!body.empty()) {
            body += "\n\n";
        }
        body += paragraph;
    }
    return body;
}

// The last component of a path; trailing separators do not count as a component.
std::string workflow_file_name(std::string_view workflow_path) {
    std::string path(workflow_path);
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) {
        path.pop_back();
    }
    return std::filesystem::path(path).filename().string();
}

ModelGuidance local_workflow_guidance(const RunSettings& settings, std::string_view mode) {
    const LocalPreset& preset = get_local_preset(trim(settings.local_preset));

    std::string workflow = workflow_file_name(trim(settings.local_workflow_path));
    if (workflow.empty()) {
        workflow = "an API-format workflow";
    }
    std::string prompt_node = trim(settings.local_prompt_node);
    if (prompt_node.empty()) {
        prompt_node = "your prompt node";
    }
    std::string format = trim(settings.local_output_format);
    if (format.empty()) {
        format = preset.output_format;
    }
    const std::string mode_line = parse_generation_mode(mode) == GenerationMode::video
                                      ? "This preset is aimed at local video workflows."
                                      : "This preset is aimed at local image workflows.";
    const std::string model_name = trim(settings.local_model_name);
    std::string model_line;
    if (!model_name.empty() && model_name != NO_OVERRIDE) {
        std::string folder = trim(settings.local_model_folder);
        if (folder.empty()) {
            folder = "checkpoints";
        }
        model_line = "Model override is set to `" + folder + " / " + model_name + "`.";
    } else {
        model_line =
            "No model override is selected, so the workflow's own loader choice will be used.";
    }

    std::vector<std::string> paragraphs;
    paragraphs.push_back(preset.label + " uses " + workflow +
                         " and sends each batch prompt into `" + prompt_node + "`.");
    paragraphs.push_back(preset.workflow_hint);
    if (parse_generation_mode(mode) != preset.generation_mode &&
        preset.label != LOCAL_PRESET_MANUAL) {
        paragraphs.push_back("The selected preset was designed for `" +
                             std::string(to_text(preset.generation_mode)) +
                             "`, but the app is currently set to `" + std::string(mode) +
                             "`. That can still work if your workflow matches, but it is no "
                             "longer the recommended pairing.");
    }
    paragraphs.push_back(mode_line + " Expected saved format: `" + format + "`.");
    paragraphs.push_back(model_line);
    paragraphs.push_back(preset.note);
    paragraphs.push_back(
        "The workflow still controls the rest of the local stack such as sampler, LoRAs, "
        "resolution, and exact clip length, so the app stays focused on batching, model swaps, "
        "logs, filenames, and folders.");
    paragraphs.push_back(
        "Blank prompt rows are skipped, and local mode can batch either images or saved video "
        "clips as long as the workflow writes a real file into ComfyUI history.");
    return {"Local workflow path", join_paragraphs(paragraphs)};
}

ModelGuidance video_guidance(const std::string& custom_model, const std::string& model) {
    std::vector<std::string> paragraphs;
    if (!custom_model.empty()) {
        paragraphs = {"Custom model `" + model + "` overrides the dropdown.",
                      "The app will submit async video jobs, poll status, and download MP4 "
                      "results when they finish.",
                      "Higher resolutions and pinned snapshots may require account access and "
                      "can take longer."};
    } else if (model == "sora-2-pro") {
        paragraphs = {"Best fit when you want higher-end video renders.",
                      "The app saves MP4 output, tracks queued / in-progress / completed states, "
                      "and writes the same manifest and CSV log as image mode.",
                      "Expect longer wait times than still images."};
    } else if (model.find("2025-") != std::string::npos) {
        paragraphs = {"You picked the pinned snapshot `" + model + "`.",
                      "Snapshots are useful when you want repeatable behavior across runs "
                      "instead of chasing the newest alias.",
                      "The app still uses the same MP4 download workflow."};
    } else {
        paragraphs = {"Good default for local text-to-video batches.",
                      "Use shorter durations while prompting, then move up once motion and "
                      "framing feel right.",
                      "Stop cancels local polling and the remaining queue after the current "
                      "safe checkpoint."};
    }
    return {"Video render path", join_paragraphs(paragraphs)};
}

ModelGuidance image_guidance(const std::string& custom_model, const std::string& model) {
    std::vector<std::string> paragraphs;
    if (!custom_model.empty()) {
        paragraphs = {"Custom model `" + model + "` overrides the dropdown.",
                      "That gives you flexibility for new aliases or internal snapshots, but you "
                      "are responsible for whether that model supports the chosen size, "
                      "quality, and format.",
                      "If the model rejects the settings, the error will show in the log and "
                      "manifest."};
    } else if (model == "dall-e-3") {
        paragraphs = {"Legacy compatibility mode is active for DALL-E 3.",
                      "The app forces PNG output, opaque background, and maps `high` quality to "
                      "`hd` behind the scenes so the request stays compatible.",
                      "Use this when you specifically want DALL-E output characteristics."};
    } else if (model == "dall-e-2") {
        paragraphs = {"Legacy compatibility mode is active for DALL-E 2.",
                      "The app uses PNG, opaque background, and standard-quality style defaults "
                      "so the request is less likely to bounce on unsupported options.",
                      "This is mostly here for compatibility, not as the main recommendation."};
    } else if (model == "gpt-image-1-mini") {
        paragraphs = {"Fast and cheaper image option for batch iteration.",
                      "Good for testing prompt lists, silhouettes, and file organization before "
                      "spending more on the nicer models.",
                      "PNG / WebP / JPEG and transparent backgrounds stay available here."};
    } else if (model == "gpt-image-1") {
        paragraphs = {"Balanced modern image model.",
                      "Use this when you want strong image quality but do not need to default "
                      "everything to the newest option.",
                      "Transparent backgrounds, manifest logging, and clean filename handling "
                      "all work normally."};
    } else {
        paragraphs = {"Best default for most still-image runs.",
                      "It works cleanly with transparent backgrounds, modern image formats, and "
                      "the current batch workflow without needing legacy compatibility rules.",
                      "If you want to move fast, start here."};
    }
    return {"Image render path", join_paragraphs(paragraphs)};
}

}  // namespace

ModelGuidance build_model_guidance(const RunSettings& settings) {
    const std::string mode = trim_lower(settings.generation_mode);
    if (normalize_provider(settings.provider) == Provider::comfyui) {
        return local_workflow_guidance(settings, mode);
    }
    const std::string custom_model = trim(settings.custom_model);
    const std::string model = custom_model.empty() ? trim(settings.model) : custom_model;
    if (parse_generation_mode(mode) == GenerationMode::video) {
        return video_guidance(custom_model, model);
    }
    return image_guidance(custom_model, model);
}

}  // namespace tk
