#include "batch_image_generator/ui/model_listing_controller.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "batch_image_generator/generator/planning/option_lists.h"
#include "batch_image_generator/generator/providers/comfyui/comfyui_http.h"
#include "batch_image_generator/ui/background_task.h"

namespace tk::ui {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::string folder_after_refresh(const std::vector<std::string>& folders,
                                 const std::string& current) {
    if (contains(folders, current)) {
        return current;
    }
    return contains(folders, COMFYUI_MODEL_FOLDER_PLACEHOLDER) ? COMFYUI_MODEL_FOLDER_PLACEHOLDER
                                                               : folders.front();
}

ModelListingController::ModelListingController(QObject* parent) : QObject(parent) {
    setObjectName(QStringLiteral("model_listing_controller"));
}

// Each request runs on a thread of its own, so a server that is slow to answer (up to the
// request time limit) leaves the window usable. The thread owns copies of what it needs; its
// answer counts only while its ticket is still the one awaited.

void ModelListingController::list_comfyui(std::string server, std::string current_folder) {
    const std::uint64_t ticket = comfyui_listing_ = ++last_ticket_;
    run_in_background(
        this,
        [server = std::move(server), current = std::move(current_folder)] {
            ComfyUIModelListing listing;
            try {
                listing.folders = list_comfyui_model_folders(server);
            } catch (const std::exception& error) {
                listing.folders_error = error.what();
                return listing;
            }
            listing.folder = folder_after_refresh(listing.folders, current);
            try {
                listing.models = list_comfyui_models(server, listing.folder);
            } catch (const std::exception& error) {
                listing.models_error = error.what();
            }
            return listing;
        },
        [this, ticket](ComfyUIModelListing listing) {
            if (ticket != comfyui_listing_) {
                return;
            }
            comfyui_listing_ = 0;
            emit comfyui_listed(listing);
        });
}

void ModelListingController::cancel_comfyui_listing() {
    // The request's thread ends on its own (at the latest at the request time limit).
    comfyui_listing_ = 0;
}

void ModelListingController::load_comfyui_models(std::string server, std::string folder,
                                                 bool log_result) {
    const std::uint64_t ticket = comfyui_load_ = ++last_ticket_;
    run_in_background(
        this,
        [server = std::move(server), folder = std::move(folder), log_result] {
            ComfyUIModelLoad load;
            load.server = server;
            load.folder = folder;
            load.log_result = log_result;
            try {
                load.models = list_comfyui_models(server, folder);
            } catch (const std::exception& error) {
                load.error = error.what();
            }
            return load;
        },
        [this, ticket](ComfyUIModelLoad load) {
            if (ticket != comfyui_load_) {
                return;
            }
            comfyui_load_ = 0;
            emit comfyui_models_loaded(load);
        });
}

void ModelListingController::drop_comfyui_model_load() {
    comfyui_load_ = 0;
}

void ModelListingController::list_openai(OpenAIClientOptions options, bool report_failure) {
    const std::uint64_t ticket = openai_listing_ = ++last_ticket_;
    run_in_background(
        this,
        [options = std::move(options), report_failure]() mutable {
            OpenAIModelListing listing;
            listing.report_failure = report_failure;
            try {
                OpenAIClient client(std::move(options));
                listing.models = fetch_openai_models(client);
            } catch (const std::exception& error) {
                listing.error = error.what();
            }
            return listing;
        },
        [this, ticket](OpenAIModelListing listing) {
            if (ticket != openai_listing_) {
                return;
            }
            openai_listing_ = 0;
            emit openai_listed(listing);
        });
}

void ModelListingController::cancel_openai_listing() {
    openai_listing_ = 0;
}

}  // namespace tk::ui
