// A batch of 50 ComfyUI items per server run by BatchGenerator against loopback test servers,
// where every job takes 300 ms on its server. Reports items per minute and the ratio to the
// server-bound limit (50 x 300 ms per server, that is 200 items per minute for each), with the
// poll interval of 2 s: polling only, polling with the websocket's wake-ups, both with the next
// prompt queued ahead, and that over three servers.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "batch_image_generator/generator/run/batch_runner.h"
#include "tests/support/comfyui_test_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int ITEMS_PER_SERVER = 50;
constexpr auto JOB_DURATION = 300ms;

void BM_ComfyUIBatch(benchmark::State& state) {
    const double poll_interval = static_cast<double>(state.range(0)) / 1000.0;
    const bool websocket = state.range(1) != 0;
    const bool queue_ahead = state.range(2) != 0;
    const int server_count = static_cast<int>(state.range(3));
    const int item_count = ITEMS_PER_SERVER * server_count;
    std::vector<std::unique_ptr<tk::testing::ComfyUITestServer>> servers;
    std::vector<std::string> extra_servers;
    for (int i = 0; i < server_count; ++i) {
        servers.push_back(std::make_unique<tk::testing::ComfyUITestServer>());
        servers.back()->set_job_duration(JOB_DURATION);
        if (i > 0) {
            extra_servers.push_back(servers.back()->base_url());
        }
    }
    tk::testing::ComfyUITestServer& server = *servers.front();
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
    for (int index = 1; index <= item_count; ++index) {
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
        options.comfyui_extra_servers = extra_servers;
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
    if (successes != item_count) {
        state.SkipWithError("not every item succeeded");
        return;
    }
    // The servers run side by side: the limit is one server's share of the batch.
    const double limit_seconds =
        ITEMS_PER_SERVER * std::chrono::duration<double>(JOB_DURATION).count();
    state.counters["items_per_minute"] = item_count * 60.0 / seconds;
    state.counters["server_bound_items_per_minute"] = item_count * 60.0 / limit_seconds;
    state.counters["ratio_to_server_bound"] = limit_seconds / seconds;
}

// Arguments: poll interval in milliseconds (2000 is COMFYUI_POLL_INTERVAL_SECONDS), websocket
// on/off, queueing ahead on/off, number of servers.
BENCHMARK(BM_ComfyUIBatch)
    ->ArgNames({"poll_ms", "ws", "ahead", "servers"})
    ->Args({2000, 0, 0, 1})
    ->Args({2000, 1, 0, 1})
    ->Args({2000, 1, 1, 1})
    ->Args({2000, 1, 1, 3})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
