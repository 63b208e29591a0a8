#pragma once
// A loopback stand-in for a ComfyUI 0.3.64 server, built from the captures in
// tests/fixtures/comfyui: the same routes (also under /api/), status codes, content types and
// bodies, error bodies included. Queued prompts run one after another, each taking the
// configured job duration; when one finishes, its history entry (shaped like the captured
// ones) lists the files its save nodes wrote, which /view then serves. The websocket /ws on
// the same port sends the captured kinds of messages: "status" (with the client's "sid" first,
// then to every client at each change of the queue: a prompt queued, deleted, taken to run or
// finished), and for each prompt of that client execution_start, execution_cached, progress_state,
// executing, progress (4 steps over the job's duration), executed, execution_success (or
// execution_error, execution_interrupted) and the final executing with node null.
//
// Simulated save nodes: SaveImage (.png), SaveAnimatedWEBP (.webp), SaveAnimatedPNG (.png),
// SaveWEBM (.webm), SaveVideo (.mp4) under "images" (the animated ones with "animated": [true]),
// VHS_VideoCombine under "gifs", SaveAudio under "audio". A workflow without any of them is
// refused like the real server refuses a prompt without outputs. As the real server caches
// node outputs, a prompt whose graph equals the one simulated before it (the same seed
// included) saves nothing new: its history lists that prompt's files again.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch_image_generator/support/json.h"

namespace tk::testing {

// One captured answer: status line, headers and body.
struct CapturedResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string header(std::string_view name) const;
};

// Path of a file below tests/fixtures/comfyui ("workflows/wf_image.json").
std::string comfyui_fixture_path(std::string_view relative);
// The answer part of a capture in tests/fixtures/comfyui/responses ("11_err_unknown_class.txt").
CapturedResponse load_comfyui_capture(std::string_view name);
// What GET /object_info answers: the captured node classes of a real server, and
// VHS_VideoCombine.
const Json& comfyui_object_info();
// A workflow of tests/fixtures/comfyui/workflows ("wf_image.json"), parsed.
Json load_comfyui_fixture_workflow(std::string_view name);

class ComfyUITestServer {
  public:
    struct Request {
        std::string method;
        std::string target;  // path and query exactly as sent (still percent-encoded)
        std::string path;    // decoded path
        std::map<std::string, std::string> params;  // decoded query
        std::multimap<std::string, std::string> headers;
        std::string body;
        std::chrono::steady_clock::time_point received;
    };

    // Starts serving on a free loopback port.
    ComfyUITestServer();
    ~ComfyUITestServer();
    ComfyUITestServer(const ComfyUITestServer&) = delete;
    ComfyUITestServer& operator=(const ComfyUITestServer&) = delete;

    std::string base_url() const;

    // ---- behaviour, each setting applies from the next request on ----
    // Time each queued prompt takes to run (default 0: finished by the first history poll).
    void set_job_duration(std::chrono::milliseconds duration);
    // Prompts queued from now on finish exactly when their history is asked for the `polls`-th
    // time (0: back to the job duration). Independent of timing, for tests that count polls.
    void set_history_polls_until_done(int polls);
    // Id the next queued prompt gets instead of a random UUID.
    void set_next_prompt_id(std::string prompt_id);
    // Outputs of the next prompt queued, instead of the simulated save nodes' files; each call
    // provides for one more prompt, in queue order. Every record with a filename gets a file
    // that /view serves.
    void set_next_outputs(Json outputs);
    // The next prompt fails while running: its history entry is the captured runtime failure
    // (status_str "error", execution_error of node 2, ImageToMask), with `outputs` as given.
    void fail_next_prompt_at_runtime(Json outputs = Json::object());
    // Answers `method` `path` (decoded, without query) with `response`, `times` times (-1:
    // always), instead of the normal handling.
    void override_route(std::string method, std::string path, CapturedResponse response,
                        int times = -1);
    // Waits `delay` before answering requests whose path starts with `path_prefix`.
    void set_delay(std::string path_prefix, std::chrono::milliseconds delay);
    // Sends the body of answers to requests whose path starts with `path_prefix` one byte every
    // `interval`.
    void set_drip(std::string path_prefix, std::chrono::milliseconds interval);
    // Answers requests whose path starts with `path_prefix` with a body cut off half-way.
    void set_drop_mid_body(std::string path_prefix);
    // Forgets every queued and finished prompt, as after a restart (files stay).
    void forget_prompts();
    // Running and pending prompts finish at the moment GET /queue is asked (so /queue no longer
    // lists them and the history already has them).
    void set_finish_when_queue_read(bool enabled);
    // No prompt starts running until release_prompts() (prompts queued before included).
    void hold_prompts();
    void release_prompts();
    // The next prompt is interrupted while running: its history entry reports
    // execution_interrupted at node 2 (ImageToMask), without outputs.
    void interrupt_next_prompt();
    // Websocket switches: off answers /ws like a route the server does not have (404); no
    // progress messages; no final executing message; dropping the connection (without a
    // closing handshake) instead of sending message number `messages` + 1 (counting from the
    // first "status"; -1: never).
    void set_websocket_enabled(bool enabled);
    void set_websocket_progress(bool enabled);
    void set_websocket_final_executing(bool enabled);
    void drop_websocket_after(int messages);
    // Answer of GET /models, and the file lists of GET /models/<folder>.
    void set_model_folders(Json folders);
    void set_models(std::string folder, Json files);

    // ---- observation ----
    std::vector<Request> requests() const;
    // Requests with this method whose decoded path starts with `path_prefix`.
    std::size_t count(std::string_view method, std::string_view path_prefix) const;
    // The parsed bodies of every POST /prompt received (queued or refused).
    std::vector<Json> queued_bodies() const;
    // How many websocket connections were dropped, and every message that the server sent or
    // was about to send on any of them, in order.
    int websocket_drops() const;
    std::vector<std::string> websocket_messages() const;
    // Ids of the running and pending prompts, in queue order.
    std::vector<std::string> queued_prompt_ids() const;
    // Bytes of a file that finished prompts wrote (empty when none).
    std::string file_bytes(std::string_view subfolder, std::string_view filename) const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tk::testing
