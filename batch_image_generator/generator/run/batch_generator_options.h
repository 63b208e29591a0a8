#pragma once
// What a batch run takes from its surroundings beside its settings; tests and benchmarks replace
// the defaults.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "batch_image_generator/generator/planning/settings_rules.h"
#include "batch_image_generator/generator/providers/comfyui/comfyui_provider.h"
#include "batch_image_generator/generator/providers/openai/openai_provider.h"
#include "batch_image_generator/generator/records/utc_time.h"
#include "batch_image_generator/generator/run/events.h"
#include "batch_image_generator/generator/run/request_gate.h"

namespace tk {

struct BatchGeneratorOptions {
    // UTC time for run ids and every time stamp (default: the system clock).
    UtcClock utc_clock;
    // Monotonic time for pauses (default: std::chrono::steady_clock).
    std::function<std::chrono::steady_clock::time_point()> monotonic_clock;
    // One short wait inside a pause (default: std::this_thread::sleep_for).
    std::function<void(std::chrono::steady_clock::duration)> sleep;
    // 32 lower-case hex digits of a random version 4 UUID (default: random_uuid4_hex).
    std::function<std::string()> random_uuid_hex;
    // The OpenAI client's settings (default: openai_options_from_environment()).
    std::optional<OpenAIClientOptions> openai;
    double video_poll_interval_seconds = VIDEO_POLL_INTERVAL_SECONDS;
    ComfyUIJobOptions comfyui;
    // How many OpenAI items (image requests or video jobs) are kept in flight at once, clamped
    // to 1..MAX_PARALLEL_REQUESTS. 1 runs the items one after another; so does every ComfyUI
    // run. Not a run setting: it changes how fast a batch goes, not what it makes.
    int parallel_requests = 1;
    // More ComfyUI servers that share the batch with the settings' server (normalized like it;
    // repeats of an address are dropped). Model lists and start checks use the settings' server
    // only. Not a run setting either: it is never recorded.
    std::vector<std::string> comfyui_extra_servers;
    // Gather the results already recorded in the output folder while manifest.json is read,
    // for skip-done (manifest_store().done_results()).
    bool read_done_results = false;
    // Sends the run's OpenAI image requests as half-price batches (OpenAI's Batch API, results
    // within 24 hours) instead of one by one; see half_price_run.h. Not a run setting either:
    // it changes the price and the wait, not what is made.
    bool openai_batch = false;
    // How often the batches are looked at while they run.
    double batch_poll_interval_seconds = OPENAI_BATCH_POLL_INTERVAL_SECONDS;
    // When set at the moment of a stop, the run's batches are cancelled at the service (what
    // finished is still paid, and collected later); unset, they keep running. The window sets
    // it before it sets the cancel flag.
    CancelFlagPtr cancel_batches_at_service;
};

}  // namespace tk
