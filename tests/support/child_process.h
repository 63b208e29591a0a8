#pragma once
// Runs a real executable as a child process for end-to-end tests: arguments, extra environment,
// standard input text, and standard output and error captured to files.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tk::testing {

struct ProcessResult {
    int exit_code = -1;  // -1 when ended by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

class ChildProcess {
  public:
    // `env` entries are set (or, with a std::nullopt value, removed) on top of this process's
    // environment.
    ChildProcess(std::vector<std::string> argv,
                 std::map<std::string, std::optional<std::string>> env = {},
                 std::string stdin_text = {}, std::filesystem::path cwd = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void send_signal(int signal);
    // Waits for the end (killing the child after `timeout`) and collects its output.
    ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // What the child wrote to standard error so far.
    std::string err_so_far() const;

  private:
    pid_t pid_ = -1;
    std::filesystem::path dir_;
};

// Runs to the end and returns the result.
ProcessResult run_process(std::vector<std::string> argv,
                          std::map<std::string, std::optional<std::string>> env = {},
                          std::string stdin_text = {}, std::filesystem::path cwd = {});

}  // namespace tk::testing
