#pragma once
// What the OpenAI batch benchmarks share: one loopback OpenAI test server per program, a fresh
// output folder per run, and the image settings and runner options that point at the server.

#include <filesystem>
#include <random>
#include <string>

#include "batch_image_generator/generator/run/batch_runner.h"
#include "tests/support/openai_test_server.h"

namespace tk::bench {

inline tk::testing::OpenAITestServer& openai_server() {
    static tk::testing::OpenAITestServer instance;
    return instance;
}

// A new, empty folder under the temporary folder, named after `name` and a random number.
inline std::filesystem::path fresh_folder(const std::string& name) {
    std::random_device device;
    std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                   ("tk-bench-" + name + "-" + std::to_string(device()));
    std::filesystem::create_directories(folder);
    return folder;
}

// gpt-image-1 pictures, 1024x1024, low quality, PNG, saved under `folder`.
inline RunSettings openai_image_settings(const std::filesystem::path& folder) {
    RunSettings s;
    s.provider = "openai";
    s.generation_mode = "image";
    s.model = "gpt-image-1";
    s.size = "1024x1024";
    s.quality = "low";
    s.output_format = "png";
    s.video_seconds = "8";
    s.output_folder = folder.string();
    return s;
}

inline OpenAIClientOptions openai_client_options() {
    OpenAIClientOptions options;
    options.api_key = openai_server().api_key();
    options.base_url = openai_server().base_url();
    return options;
}

inline BatchGeneratorOptions openai_runner_options(int parallel_requests = 1) {
    BatchGeneratorOptions options;
    options.openai = openai_client_options();
    options.parallel_requests = parallel_requests;
    return options;
}

}  // namespace tk::bench
