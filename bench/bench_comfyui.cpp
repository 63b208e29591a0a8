// A batch of 50 ComfyUI items run by BatchGenerator against the loopback test server, where
// every job takes 300 ms on the server. Reports items per minute and the ratio to the
// server-bound limit (50 x 300 ms, that is 200 items per minute), with the poll interval of
// 2 s: polling only, polling with the websocket's wake-ups, and both with the next prompt
// queued ahead.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "batch_image_generator/generator/batch_runner.h"
#include "tests/support/comfyui_test_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int ITEMS = 50;
constexpr auto JOB_DURATION = 300ms;

void BM_ComfyUIBatch(benchmark::State& state) {
    const double poll_interval = static_cast<double>(state.range(0)) / 1000.0;
    const bool websocket = state.range(1) != 0;
    const bool queue_ahead = state.range(2) != 0;
    tk::testing::ComfyUITestServer server;
    server.set_job_duration(JOB_DURATION);
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        ("tk-bench-comfyui-" + std::to_string(std::random_device{}()));

    tk::RunSettings settings;
    settings.provider = "comfyui";
    settings.generation_mode = "image";
    settings.output_folder = folder.string();
    settings.local_server_url = server.base_url();
    settings.local_workflow_path = tk::testing::comfyui_fixture_path("workflows/wf_image.json");
    settings.local_prompt_node = "Positive Prompt";
    settings.local_prompt_input = "value";
    settings.local_output_format = "png";

    tk::PromptItems items;
    for (int index = 1; index <= ITEMS; ++index) {
        items.push_back(std::make_shared<const tk::PromptItem>(
            tk::PromptItem{.prompt = "a red fox, take " + std::to_string(index)}));
    }

    double seconds = 0;
    int successes = 0;
    for (auto _ : state) {
        tk::BatchGeneratorOptions options;
        options.comfyui.poll_interval_seconds = poll_interval;
        options.comfyui.use_websocket = websocket;
        options.comfyui.queue_ahead = queue_ahead;
        tk::BatchGenerator runner(
            settings,
            [&successes](tk::Event event) {
                if (const auto* done = std::get_if<tk::RunFinishedEvent>(&event)) {
                    successes = done->successes;
                }
            },
            std::make_shared<tk::CancelFlag>(), std::move(options));
        const auto start = Clock::now();
        runner.run(items);
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    std::filesystem::remove_all(folder);
    if (successes != ITEMS) {
        state.SkipWithError("not every item succeeded");
        return;
    }
    const double limit_seconds = ITEMS * std::chrono::duration<double>(JOB_DURATION).count();
    state.counters["items_per_minute"] = ITEMS * 60.0 / seconds;
    state.counters["server_bound_items_per_minute"] = ITEMS * 60.0 / limit_seconds;
    state.counters["ratio_to_server_bound"] = limit_seconds / seconds;
}

// Arguments: poll interval in milliseconds (2000 is COMFYUI_POLL_INTERVAL_SECONDS), websocket
// on/off, queueing ahead on/off.
BENCHMARK(BM_ComfyUIBatch)
    ->ArgNames({"poll_ms", "ws", "ahead"})
    ->Args({2000, 0, 0})
    ->Args({2000, 1, 0})
    ->Args({2000, 1, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
