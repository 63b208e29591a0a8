#include "cli/batch_run.h"

#include <iostream>

#include "batch_image_generator/generator/comfyui_http.h"
#include "cli/exit_codes.h"

namespace tk::cli {

int list_comfyui_models_command(const std::string& server_url, const std::string& folder) {
    try {
        const auto names = folder.empty() ? list_comfyui_model_folders(server_url)
                                          : list_comfyui_models(server_url, folder);
        for (const auto& name : names) {
            std::cout << name << '\n';
        }
        return EXIT_OK;
    } catch (const std::exception& e) {
        std::cerr << "Could not list ComfyUI models: " << e.what() << '\n';
        return EXIT_USAGE;
    }
}

int run_batch_command(const PromptItems& items, const RunSettings& settings, bool json_events) {
    (void)items;
    (void)settings;
    (void)json_events;
    std::cerr << "Batch runs are not available in this build yet.\n";
    return EXIT_USAGE;
}

}  // namespace tk::cli
