// Runs the loopback OpenAI and ComfyUI stand-ins of the tests as a program, so that the real
// desktop program can be pointed at them (screenshots of a running batch, manual trials).
// Prints "OPENAI_BASE_URL=<url>" and "COMFYUI_URL=<url>" on standard output, then serves until
// standard input is closed.
//   tk-fake-services [--image-delay-ms N] [--image-file PNG]
//     --image-delay-ms N   each image answer waits N ms (default 1500)
//     --image-file PNG     the picture every image answer carries (default: a 2x2 PNG)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/support/comfyui_test_server.h"
#include "tests/support/openai_test_server.h"
#include "tests/support/temp_dir.h"

int main(int argc, char** argv) {
    int delay_ms = 1500;
    std::string image_file;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--image-delay-ms" && i + 1 < argc) {
            delay_ms = std::stoi(argv[++i]);
        } else if (arg == "--image-file" && i + 1 < argc) {
            image_file = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--image-delay-ms N] [--image-file PNG]\n", argv[0]);
            return 2;
        }
    }
    const std::string key = std::getenv("OPENAI_API_KEY") ? std::getenv("OPENAI_API_KEY") : "";
    tk::testing::OpenAITestServer openai(key);
    openai.set_default_image_delay(std::chrono::milliseconds(delay_ms));
    if (!image_file.empty()) {
        openai.set_default_image(tk::testing::read_file(image_file));
    }
    tk::testing::ComfyUITestServer comfyui;
    comfyui.set_model_folders(tk::Json::array({"checkpoints", "diffusion_models", "loras", "vae"}));
    comfyui.set_models("checkpoints",
                       tk::Json::array({"juggernautXL_v9.safetensors", "sd_xl_base_1.0.safetensors",
                                        "sd_xl_refiner_1.0.safetensors"}));
    comfyui.set_models("diffusion_models", tk::Json::array({"flux1-dev.safetensors"}));
    std::printf("OPENAI_BASE_URL=%s\nCOMFYUI_URL=%s\n", openai.base_url().c_str(),
                comfyui.base_url().c_str());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
