#include "cli/list_models_command.h"

#include <chrono>
#include <iostream>
#include <vector>

#include "batch_image_generator/generator/providers/comfyui/comfyui_http.h"
#include "batch_image_generator/generator/providers/openai/openai_models.h"
#include "cli/exit_codes.h"
#include "cli/terminal_text.h"

namespace tk::cli {

int list_comfyui_models_command(const std::string& server_url, const std::string& folder) {
    try {
        const auto names = folder.empty() ? list_comfyui_model_folders(server_url)
                                          : list_comfyui_models(server_url, folder);
        for (const auto& name : names) {
            std::cout << terminal_text(name) << '\n';
        }
        return EXIT_OK;
    } catch (const std::exception& e) {
        std::cerr << "Could not list ComfyUI models: " << terminal_text(e.what()) << '\n';
        return EXIT_USAGE;
    }
}

int list_openai_models_command() {
    try {
        OpenAIClient client(openai_options_from_environment());
        const std::vector<OpenAIModel> models = fetch_openai_models(client);
        const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
        bool any = false;
        for (const auto of_mode : {&is_openai_image_model, &is_openai_video_model}) {
            for (const OpenAIModel& model : models) {
                if ((*of_mode)(model.id)) {
                    std::cout << terminal_text(openai_model_line(model, today)) << '\n';
                    any = true;
                }
            }
        }
        if (!any) {
            std::cerr << "The OpenAI account lists no image or video model.\n";
        }
        return EXIT_OK;
    } catch (const std::exception& e) {
        std::cerr << "Could not list OpenAI models: " << terminal_text(e.what()) << '\n';
        return EXIT_USAGE;
    }
}

}  // namespace tk::cli
