// A batch of 50 ComfyUI items against the loopback test server, where every job takes 300 ms
// on the server. Reports items per minute and the ratio to the server-bound limit (50 x 300 ms,
// that is 200 items per minute), for the described poll interval and a shorter one.

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "batch_image_generator/generator/comfyui_jobs.h"
#include "tests/support/comfyui_test_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int ITEMS = 50;
constexpr auto JOB_DURATION = 300ms;

// Waits like the batch runner: steps of 0.1 s until the deadline.
void sleep_in_steps(double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(seconds));
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
}

void BM_ComfyUIBatch(benchmark::State& state) {
    const double poll_interval = static_cast<double>(state.range(0)) / 1000.0;
    tk::testing::ComfyUITestServer server;
    server.set_job_duration(JOB_DURATION);

    tk::RunSettings settings;
    settings.provider = "comfyui";
    settings.generation_mode = "image";
    settings.local_server_url = server.base_url();
    settings.local_prompt_node = "Positive Prompt";
    settings.local_prompt_input = "value";
    const std::optional<tk::Json> workflow =
        tk::testing::load_comfyui_fixture_workflow("wf_image.json");
    tk::ComfyUIJobOptions options;
    options.poll_interval_seconds = poll_interval;

    tk::JobContext context;
    context.emit_status = [](const std::string&, const std::string&, int, const std::string&) {};
    context.check_cancel = [] {};
    context.sleep_with_cancel = sleep_in_steps;

    double seconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int index = 1; index <= ITEMS; ++index) {
            tk::PromptItem item;
            item.prompt = "a red fox, take " + std::to_string(index);
            tk::GenerationPlan plan;
            plan.provider = "comfyui";
            plan.generation_mode = "image";
            plan.prompt = item.prompt;
            plan.final_prompt = item.prompt;
            plan.filename = "fox-" + std::to_string(index) + ".png";
            plan.output_format = "png";
            context.index = index;
            context.filename = plan.filename;
            const tk::ComfyUIMediaResult result =
                tk::generate_comfyui_media(settings, workflow, "0123456789abcdef0123456789abcdef",
                                           item, plan, context, options);
            benchmark::DoNotOptimize(result.bytes.data());
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    const double limit_seconds = ITEMS * std::chrono::duration<double>(JOB_DURATION).count();
    state.counters["items_per_minute"] = ITEMS * 60.0 / seconds;
    state.counters["server_bound_items_per_minute"] = ITEMS * 60.0 / limit_seconds;
    state.counters["ratio_to_server_bound"] = limit_seconds / seconds;
}

// Argument: poll interval in milliseconds (2000 is COMFYUI_POLL_INTERVAL_SECONDS).
BENCHMARK(BM_ComfyUIBatch)
    ->ArgName("poll_ms")
    ->Arg(2000)
    ->Arg(250)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
