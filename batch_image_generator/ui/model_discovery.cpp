// The Local Workflow Dock's actions: choose the workflow file, list the ComfyUI server's model
// folders and models, clear the model override, open the preset's help file; and the handler
// that follows a new model folder.

#include <QString>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "batch_image_generator/generator/planning/naming.h"
#include "batch_image_generator/generator/providers/comfyui/comfyui_http.h"
#include "batch_image_generator/generator/providers/comfyui/comfyui_workflow.h"
#include "batch_image_generator/support/text.h"
#include "batch_image_generator/ui/local_workflow_dock_card.h"
#include "batch_image_generator/ui/main_window.h"
#include "batch_image_generator/ui/model_listing_controller.h"
#include "batch_image_generator/ui/option_menu.h"
#include "batch_image_generator/ui/settings_card.h"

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
    RefreshHold hold(*this);
    // A model load under way is for the folder chosen before.
    model_listings_->drop_comfyui_model_load();
    const std::string folder = trim(window_settings_.local_model_folder_var.get());
    if (folder.empty()) {
        return;
    }
    const std::string input = trim(window_settings_.local_model_input_var.get());
    const bool input_is_known =
        input.empty() || std::find(KNOWN_MODEL_INPUT_NAMES.begin(), KNOWN_MODEL_INPUT_NAMES.end(),
                                   input) != KNOWN_MODEL_INPUT_NAMES.end();
    if (input_is_known) {
        window_settings_.local_model_input_var.set(infer_comfyui_model_input_name(folder));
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
    window_settings_.local_workflow_path_var.set(chosen.toStdString());
    log("ComfyUI workflow set to: " + chosen.toStdString());
}

void BatchImageGeneratorApp::refresh_comfyui_models() {
    if (model_listings_->listing_comfyui()) {
        return;
    }
    model_listings_->list_comfyui(trim(window_settings_.local_server_url_var.get()),
                                  trim(window_settings_.local_model_folder_var.get()));
    local_dock_->show_refreshing(true);
}

void BatchImageGeneratorApp::cancel_comfyui_model_refresh() {
    if (!model_listings_->listing_comfyui()) {
        return;
    }
    model_listings_->cancel_comfyui_listing();
    local_dock_->show_refreshing(false);
    log("Stopped waiting for the ComfyUI server's model list.");
}

void BatchImageGeneratorApp::cancel_openai_model_refresh() {
    if (!model_listings_->listing_openai()) {
        return;
    }
    model_listings_->cancel_openai_listing();
    settings_->show_refreshing(false);
    log("Stopped waiting for the OpenAI account's model list.");
}

void BatchImageGeneratorApp::_apply_model_listing(ComfyUIModelListing listing) {
    local_dock_->show_refreshing(false);
    if (!listing.folders_error.empty()) {
        dialogs.show_error(QStringLiteral("Could not load ComfyUI models"),
                           QString::fromStdString(listing.folders_error));
        log("Could not load ComfyUI model folders: " + listing.folders_error);
        return;
    }
    const std::vector<std::string> folders = listing.folders;
    available_comfyui_model_folders = folders;
    local_dock_->set_model_folders(folders);
    const std::string current = trim(window_settings_.local_model_folder_var.get());
    // The model load below (direct or through the folder handler) takes the fetched list
    // when it is for the same folder; a folder chosen meanwhile is asked for afresh.
    fetched_models_ = std::move(listing);
    if (contains(folders, current)) {
        refresh_comfyui_models_for_selected_folder(true);
    } else {
        // The folder handler that this write runs loads the new folder's models.
        window_settings_.local_model_folder_var.set(folder_after_refresh(folders, current));
    }
    fetched_models_.reset();
}

void BatchImageGeneratorApp::refresh_comfyui_models_for_selected_folder(bool log_result) {
    const std::string server = trim(window_settings_.local_server_url_var.get());
    const std::string folder = trim(window_settings_.local_model_folder_var.get());
    if (folder.empty()) {
        return;
    }
    // Only the newest load is applied: one still under way is for an older choice.
    model_listings_->drop_comfyui_model_load();
    if (fetched_models_ && fetched_models_->folder == folder) {
        ComfyUIModelLoad load{.server = server,
                              .folder = folder,
                              .models = std::move(fetched_models_->models),
                              .error = std::move(fetched_models_->models_error),
                              .log_result = log_result};
        fetched_models_.reset();
        _apply_model_load(std::move(load));
        return;
    }
    model_listings_->load_comfyui_models(server, folder, log_result);
}

void BatchImageGeneratorApp::_apply_model_load(ComfyUIModelLoad load) {
    // An answer for a folder or server that has changed since it was asked for is stale.
    if (load.folder != trim(window_settings_.local_model_folder_var.get()) ||
        load.server != trim(window_settings_.local_server_url_var.get())) {
        return;
    }
    if (!load.error.empty()) {
        dialogs.show_error(QStringLiteral("Could not load ComfyUI models"),
                           QString::fromStdString(load.error));
        log("Could not load models for folder '" + load.folder + "': " + load.error);
        return;
    }
    RefreshHold hold(*this);
    Choices choices{COMFYUI_MODEL_PLACEHOLDER};
    choices.insert(choices.end(), load.models.begin(), load.models.end());
    local_dock_->set_model_names(choices);
    if (!contains(choices, trim(window_settings_.local_model_name_var.get()))) {
        window_settings_.local_model_name_var.set(COMFYUI_MODEL_PLACEHOLDER);
    }
    if (load.log_result) {
        log("Loaded " + std::to_string(load.models.size()) + " ComfyUI model(s) from '" +
            load.folder + "'.");
    }
}

void BatchImageGeneratorApp::refresh_openai_models(bool report_failure) {
    if (model_listings_->listing_openai()) {
        return;
    }
    OpenAIClientOptions options = openai_options_from_environment();
    if (trim(options.api_key).empty()) {
        if (report_failure) {
            const std::string text =
                "Set OPENAI_API_KEY in your environment to list the account's models.";
            dialogs.show_error(QStringLiteral("Could not load OpenAI models"),
                               QString::fromStdString(text));
            log("Could not load OpenAI models: " + text);
        }
        return;
    }
    model_listings_->list_openai(std::move(options), report_failure);
    settings_->show_refreshing(true);
}

void BatchImageGeneratorApp::_apply_openai_model_listing(OpenAIModelListing listing) {
    settings_->show_refreshing(false);
    if (!listing.error.empty()) {
        if (listing.report_failure) {
            dialogs.show_error(QStringLiteral("Could not load OpenAI models"),
                               QString::fromStdString(listing.error));
        }
        log("Could not load OpenAI models: " + listing.error);
        return;
    }
    openai_account_models_ = std::move(listing.models);
    const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    Choices image =
        openai_model_choices(IMAGE_MODELS, openai_account_models_, GenerationMode::image, today);
    Choices video =
        openai_model_choices(VIDEO_MODELS, openai_account_models_, GenerationMode::video, today);
    const std::size_t added =
        image.size() - IMAGE_MODELS.size() + video.size() - VIDEO_MODELS.size();
    settings_->set_openai_models(std::move(image), std::move(video));
    if (!engine_is_comfyui()) {
        RefreshHold hold(*this);
        _apply_generation_mode_ui();
    }
    // The notes may now name the chosen model's shutdown.
    _refresh_model_guidance();
    log("Read the OpenAI account's models: " + std::to_string(added) +
        " more model(s) offered in the Model menu.");
}

void BatchImageGeneratorApp::clear_comfyui_model_override() {
    window_settings_.local_model_name_var.set(COMFYUI_MODEL_PLACEHOLDER);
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
    const LocalPreset& preset = get_local_preset(trim(window_settings_.local_preset_var.get()));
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
