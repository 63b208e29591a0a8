#pragma once
// News about our prompts from ComfyUI's websocket (ws://host:port/ws?clientId=...): which have
// finished and how far the running one has got. One connection per run; a reader thread
// collects the messages and wakes the job that waits for them.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tk {

class ComfyUIEventStream {
  public:
    // The most progress messages kept for one prompt between two waits.
    static constexpr std::size_t MAX_KEPT_PROGRESS = 64;

    // What arrived for one prompt since the last wait.
    struct News {
        // `progress` messages in order: value and max (max > 0); the latest
        // MAX_KEPT_PROGRESS at most.
        std::vector<std::pair<double, double>> progress;
        // An `executing` message with node null, or execution_success, execution_error or
        // execution_interrupted arrived: the history is worth reading now.
        bool finished = false;
    };

    // Starts connecting to the websocket of the server at `server_url` (a base address as
    // normalize_local_server_url takes it) for `client_id`. Returns at once.
    ComfyUIEventStream(std::string_view server_url, std::string_view client_id,
                       std::chrono::milliseconds connect_timeout);
    ~ComfyUIEventStream();
    ComfyUIEventStream(const ComfyUIEventStream&) = delete;
    ComfyUIEventStream& operator=(const ComfyUIEventStream&) = delete;

    // Waits until the connection is open or has failed; calls `check_cancel` every 0.1 s
    // (which may throw). Returns is_open().
    bool wait_open(const std::function<void()>& check_cancel);
    // Connected and not closed since.
    bool is_open() const;

    // Waits until news for `prompt_id` arrives, the connection closes or `deadline` passes,
    // calling `check_cancel` every 0.1 s; returns the news and forgets them.
    News wait(const std::string& prompt_id, std::chrono::steady_clock::time_point deadline,
              const std::function<void()>& check_cancel);
    // From now on keeps the news of `prompt_id`; news of any other prompt (another client's,
    // or one no one waits for) is passed over, so a server that floods the socket costs no
    // memory.
    void watch(const std::string& prompt_id);
    // Drops what is kept for a prompt that no one waits for any more, and stops watching it.
    void forget(const std::string& prompt_id);

    // Once the connection could not be opened or has closed: a log line saying so, that the
    // history is read every `poll_interval_seconds` instead; given only once.
    std::optional<std::string> take_fallback_notice(double poll_interval_seconds);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tk
