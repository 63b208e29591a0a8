#pragma once
// What the OpenAI batch benchmarks share: one loopback OpenAI test server per program, a fresh
// output folder per run, and the image settings and runner options that point at the server.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "batch_image_generator/generator/run/batch_runner.h"
#include "tests/support/openai_test_server.h"

extern char** environ;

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

// Runs the command line program `program` with `arguments` against the test server (its
// OPENAI_ variables replaced), standard output to /dev/null and standard error to `log`, to its
// end; its peak resident memory in MB (its whole process, read with wait4), or -1 when it could
// not be run or did not end with 0.
inline double run_cli_peak_rss_mb(const std::string& program,
                                  const std::vector<std::string>& arguments,
                                  const std::filesystem::path& log) {
    std::vector<std::string> all = {program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment = {"OPENAI_API_KEY=" + openai_server().api_key(),
                                            "OPENAI_BASE_URL=" + openai_server().base_url()};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (!text.starts_with("OPENAI_")) {
            environment.push_back(text);
        }
    }
    std::vector<char*> argv;
    for (std::string& argument : all) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KB
}

}  // namespace tk::bench
