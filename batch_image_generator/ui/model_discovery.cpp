// The Local Workflow Dock's actions: choose the workflow file, list the ComfyUI server's model
// folders and models, clear the model override, open the preset's help file; and the handler
// that follows a new model folder.

#include <QString>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "batch_image_generator/generator/comfyui_http.h"
#include "batch_image_generator/generator/comfyui_workflow.h"
#include "batch_image_generator/generator/naming.h"
#include "batch_image_generator/support/text.h"
#include "batch_image_generator/ui/main_window.h"
#include "batch_image_generator/ui/widgets.h"

namespace tk::ui {
namespace {

namespace fs = std::filesystem;

// The input names that the folder-to-input rule can give; any other text was typed by the user.
constexpr std::array<std::string_view, 9> KNOWN_MODEL_INPUT_NAMES = {
    "ckpt_name",        "lora_name",  "vae_name",  "control_net_name", "clip_name",
    "style_model_name", "model_name", "embedding", "unet_name"};

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

void BatchImageGeneratorApp::_handle_comfyui_model_folder_change() {
    const std::string folder = trim(local_model_folder_var.get());
    if (folder.empty()) {
        return;
    }
    const std::string input = trim(local_model_input_var.get());
    const bool input_is_known =
        input.empty() || std::find(KNOWN_MODEL_INPUT_NAMES.begin(), KNOWN_MODEL_INPUT_NAMES.end(),
                                   input) != KNOWN_MODEL_INPUT_NAMES.end();
    if (input_is_known) {
        local_model_input_var.set(infer_comfyui_model_input_name(folder));
    }
    if (engine_is_comfyui() && contains(available_comfyui_model_folders, folder)) {
        refresh_comfyui_models_for_selected_folder(false);
    }
}

void BatchImageGeneratorApp::choose_local_workflow() {
    const QString chosen =
        dialogs.choose_file(QStringLiteral("Choose a ComfyUI API workflow file"),
                            QStringLiteral("JSON files (*.json);;All files (*.*)"));
    if (chosen.isEmpty()) {
        return;
    }
    local_workflow_path_var.set(chosen.toStdString());
    log("ComfyUI workflow set to: " + chosen.toStdString());
}

void BatchImageGeneratorApp::refresh_comfyui_models() {
    const std::string server = trim(local_server_url_var.get());
    std::vector<std::string> folders;
    try {
        folders = list_comfyui_model_folders(server);
    } catch (const std::exception& error) {
        dialogs.show_error(QStringLiteral("Could not load ComfyUI models"),
                           QString::fromStdString(error.what()));
        log(std::string("Could not load ComfyUI model folders: ") + error.what());
        return;
    }
    available_comfyui_model_folders = folders;
    local_model_folder_menu_->set_choices(folders);
    const std::string current = trim(local_model_folder_var.get());
    if (contains(folders, current)) {
        refresh_comfyui_models_for_selected_folder(true);
        return;
    }
    // The folder handler that this write runs loads the new folder's models.
    local_model_folder_var.set(contains(folders, COMFYUI_MODEL_FOLDER_PLACEHOLDER)
                                   ? COMFYUI_MODEL_FOLDER_PLACEHOLDER
                                   : folders.front());
}

void BatchImageGeneratorApp::refresh_comfyui_models_for_selected_folder(bool log_result) {
    const std::string server = trim(local_server_url_var.get());
    const std::string folder = trim(local_model_folder_var.get());
    if (folder.empty()) {
        return;
    }
    std::vector<std::string> models;
    try {
        models = list_comfyui_models(server, folder);
    } catch (const std::exception& error) {
        dialogs.show_error(QStringLiteral("Could not load ComfyUI models"),
                           QString::fromStdString(error.what()));
        log("Could not load models for folder '" + folder + "': " + error.what());
        return;
    }
    Choices choices{COMFYUI_MODEL_PLACEHOLDER};
    choices.insert(choices.end(), models.begin(), models.end());
    local_model_name_menu_->set_choices(choices);
    if (!contains(choices, trim(local_model_name_var.get()))) {
        local_model_name_var.set(COMFYUI_MODEL_PLACEHOLDER);
    }
    if (log_result) {
        log("Loaded " + std::to_string(models.size()) + " ComfyUI model(s) from '" + folder + "'.");
    }
}

void BatchImageGeneratorApp::clear_comfyui_model_override() {
    local_model_name_var.set(COMFYUI_MODEL_PLACEHOLDER);
    log("ComfyUI model override cleared. The workflow model will be used.");
}

std::optional<fs::path> BatchImageGeneratorApp::_resolve_local_preset_help_path(
    const std::string& help_filename) const {
    const fs::path& root = paths().app_root;
    std::vector<fs::path> candidates;
    if (!help_filename.empty()) {
        candidates.push_back(root / path_from_utf8(help_filename));
        if (to_lower(help_filename) == "readme.md") {
            candidates.push_back(root / "README.txt");
        }
    }
    candidates.push_back(root / "README.md");
    candidates.push_back(root / "README.txt");
    for (const fs::path& candidate : candidates) {
        std::error_code error;
        if (fs::exists(candidate, error)) {
            return candidate;
        }
    }
    return std::nullopt;
}

void BatchImageGeneratorApp::open_local_preset_help() {
    const LocalPreset& preset = get_local_preset(trim(local_preset_var.get()));
    const std::optional<fs::path> path = _resolve_local_preset_help_path(preset.help_filename);
    if (!path) {
        dialogs.show_info(
            QStringLiteral("Preset help not found"),
            QStringLiteral("No local help file was found for this preset in the app folder."));
        return;
    }
    try {
        open_path_in_system_app(*path);
    } catch (const std::exception& error) {
        dialogs.show_error(QStringLiteral("Could not open preset help"),
                           QString::fromStdString(error.what()));
        log(std::string("Could not open preset help: ") + error.what());
        return;
    }
    log("Opened preset help: " + path_to_utf8(path->filename()));
}

}  // namespace tk::ui
