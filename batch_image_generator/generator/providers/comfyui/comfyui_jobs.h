#pragma once
// One ComfyUI job per attempt: queue a copy of the workflow with the item's prompt written in,
// poll the history until the prompt's entry is there (woken early by the server's websocket),
// pick the saved media file and download it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch_image_generator/generator/planning/planning.h"
#include "batch_image_generator/generator/planning/settings_rules.h"
#include "batch_image_generator/generator/providers/comfyui/comfyui_http.h"
#include "batch_image_generator/generator/providers/comfyui/comfyui_ws.h"
#include "batch_image_generator/generator/providers/job_context.h"
#include "batch_image_generator/generator/providers/provider.h"
#include "batch_image_generator/models.h"
#include "batch_image_generator/support/json.h"

namespace tk {

// The progress an item_status event shows for a ComfyUI job. Without the websocket the server
// reports none, so it is estimated from the history polls: 5 once queued, then 10, 15, ... with
// each poll that finds the job unfinished; the websocket's progress messages map value/max onto
// 10..95. It never reaches 100 before the job has finished.
constexpr int COMFYUI_SUBMITTED_PROGRESS = 5;       // once the prompt is queued
constexpr int COMFYUI_PROGRESS_PER_POLL = 5;        // added by each poll that finds it unfinished
constexpr int COMFYUI_FIRST_RUNNING_PROGRESS = 10;  // a progress message at value 0
constexpr int COMFYUI_MAX_RUNNING_PROGRESS = 95;    // the most shown before the job has finished

// Timing and limits of a job; tests and benchmarks shorten the defaults.
struct ComfyUIJobOptions {
    double poll_interval_seconds = COMFYUI_POLL_INTERVAL_SECONDS;
    std::chrono::milliseconds request_timeout = COMFYUI_REQUEST_TIMEOUT;
    // Largest answer of every request of the job, the media download included.
    std::uint64_t max_answer_bytes = COMFYUI_MAX_ANSWER_BYTES;
    // Whether the batch runner listens on the server's websocket for finished prompts and
    // progress, and how long it waits for the connection at the start of a run.
    bool use_websocket = true;
    std::chrono::milliseconds websocket_connect_timeout{5000};
    // Whether the batch runner queues the next item's prompt while the current one runs, so
    // that the server never waits for our download, file write and records.
    bool queue_ahead = true;
    // Asked while every request of a job runs; once it answers true the request is abandoned
    // within about a second with CancellationRequested. Empty: requests run to their end.
    std::function<bool()> stop_requested;
};

struct ComfyUIMediaResult {
    std::string bytes;          // the downloaded file
    std::string prompt_id;      // the server's id of the queued prompt
    std::string output_format;  // produced format (e.g. "webp"), or empty: keep the planned one
};

// Runs one attempt for `item` (called by the batch runner once per attempt):
// queue_comfyui_prompt, then "submitted" (5) through `context`, then await_comfyui_media.
ComfyUIMediaResult generate_comfyui_media(const RunSettings& settings,
                                          const std::optional<Json>& workflow_template,
                                          std::string_view client_id, const PromptItem& item,
                                          const GenerationPlan& plan, JobContext& context,
                                          const ComfyUIJobOptions& options = {},
                                          ComfyUIEventStream* events = nullptr);

// Copies `workflow_template`, applies the overrides with plan.final_prompt and POSTs /prompt
// with `client_id`; returns the server's prompt id. Fails with ComfyUIError, ProviderError or
// InvalidContentError (override settings); sends nothing when the overrides fail.
std::string queue_comfyui_prompt(const RunSettings& settings,
                                 const std::optional<Json>& workflow_template,
                                 std::string_view client_id, const PromptItem& item,
                                 const GenerationPlan& plan, const ComfyUIJobOptions& options = {});

// Polls the history of a queued prompt until its entry is there, then picks the saved media
// file and downloads it. Calls context.check_cancel before each poll and emits "running"
// through `context` after every poll that finds no entry (10, 15, ... 95, one step a poll),
// and for every `progress` message of the websocket (10 + 85 * value / max); the progress shown
// never goes back. Between polls it waits `poll_interval_seconds`: on the websocket of `events`
// while that is open, where a message that the prompt finished ends the wait at once; else
// with context.sleep_with_cancel. When the websocket could not be opened or has closed, one
// run notice says so. A stop sends nothing to the server. When no entry is found, GET /queue
// tells a pending prompt from one the server no longer knows; the latter fails the attempt
// after one more history poll. A history that lists the prompt with an entry that is not an
// object (null) is treated the same way, except that a queue answer that cannot be read counts
// as not listing the prompt. `output_format` is the extension of the saved file's name,
// normalized, or empty when the name has none. A name whose extension is not that of a known
// image or video format (png, jpeg, webp, gif, bmp, tiff, mp4, webm, mov, mkv, avi and the
// like) fails the attempt with a ProviderError naming the extension, before the download.
// Fails with ComfyUIError, ProviderError or CancellationRequested.
ComfyUIMediaResult await_comfyui_media(const RunSettings& settings, const GenerationPlan& plan,
                                       const std::string& prompt_id, JobContext& context,
                                       const ComfyUIJobOptions& options = {},
                                       ComfyUIEventStream* events = nullptr);

// The prompt's entry in a history answer, or the answer itself when it holds "outputs" as an
// object, or nullopt while the prompt has not finished.
std::optional<Json> extract_comfyui_history_entry(const Json& payload, std::string_view prompt_id);

// The output record to download: candidates node by node (images, gifs, videos, audio), the
// first with the preferred format, else the first of the mode's media formats, else the first.
std::optional<Json> extract_comfyui_media_record(const Json& history_entry,
                                                 GenerationMode generation_mode,
                                                 std::string_view preferred_format);
std::optional<Json> extract_comfyui_image_record(const Json& history_entry);
std::optional<Json> extract_comfyui_video_record(const Json& history_entry);

// GET /view?filename=..&subfolder=..&type=.. (form-encoded) and the raw bytes of the answer
// (at most `max_answer_bytes`).
std::string comfyui_download_media(const RunSettings& settings, const Json& media_record,
                                   std::chrono::milliseconds timeout = COMFYUI_REQUEST_TIMEOUT,
                                   std::uint64_t max_answer_bytes = COMFYUI_MAX_ANSWER_BYTES,
                                   const std::function<bool()>& stop_requested = {});
std::string comfyui_download_image(const RunSettings& settings, const Json& media_record,
                                   std::chrono::milliseconds timeout = COMFYUI_REQUEST_TIMEOUT);
std::string comfyui_download_video(const RunSettings& settings, const Json& media_record,
                                   std::chrono::milliseconds timeout = COMFYUI_REQUEST_TIMEOUT);

// The normalized extension of a file name's final component ("x/a.JPG" -> "jpeg"), or empty.
std::string comfyui_file_extension(std::string_view filename);

// Pairs joined as key=value with "&": a blank becomes "+", every byte other than ASCII letters,
// digits and "-._~" becomes %XX.
std::string form_encode_query(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tk
