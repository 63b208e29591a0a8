// A batch against a service's request limit: 120 image items with 8 requests in flight against
// the loopback OpenAI test server limited to 240 requests a minute (4 a second, as the service
// enforces its limit in short quanta, refusing with 429 and retry-after-ms, Retry-After and
// x-ratelimit-reset-requests), each answered after 0.5 seconds. Target: no failed item, and a
// batch time within 1.1 x the limit's own time (limit_s = items / rate = 30 s).

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "batch_image_generator/generator/run/batch_runner.h"
#include "batch_image_generator/support/event_queue.h"
#include "bench/openai_bench_support.h"

namespace fs = std::filesystem;

namespace {

constexpr int ITEM_COUNT = 120;
constexpr int REQUESTS_PER_MINUTE = 240;
constexpr std::chrono::milliseconds ANSWER_DELAY{500};

void BM_Batch120_Limited240PerMinute(benchmark::State& state) {
    tk::testing::OpenAITestServer& server = tk::bench::openai_server();
    server.set_default_image_delay(ANSWER_DELAY);
    tk::PromptItems items;
    for (int i = 0; i < ITEM_COUNT; ++i) {
        items.push_back(std::make_shared<const tk::PromptItem>(
            tk::PromptItem{.prompt = "A lantern in the fog, study " + std::to_string(i)}));
    }
    double seconds = 0;
    int failures = 0;
    int refused = 0;
    int notices = 0;
    for (auto _ : state) {
        state.PauseTiming();
        server.set_rate_limit(REQUESTS_PER_MINUTE);
        const fs::path folder = tk::bench::fresh_folder("rate-limit");
        tk::EventQueue<tk::Event> queue;
        tk::BatchGenerator runner(
            tk::bench::openai_image_settings(folder),
            [&queue](tk::Event e) { queue.put(std::move(e)); }, std::make_shared<tk::CancelFlag>(),
            tk::bench::openai_runner_options(static_cast<int>(state.range(0))));
        state.ResumeTiming();

        const auto started = std::chrono::steady_clock::now();
        runner.run(items);
        seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

        state.PauseTiming();
        while (auto event = queue.try_take()) {
            if (const auto* finished = std::get_if<tk::RunFinishedEvent>(&*event)) {
                failures += ITEM_COUNT - finished->successes;
            } else if (std::holds_alternative<tk::RunNoticeEvent>(*event)) {
                ++notices;
            }
        }
        refused += server.rate_limited_answers();
        server.set_rate_limit(0);
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations());
    const double limit_seconds = static_cast<double>(ITEM_COUNT) / (REQUESTS_PER_MINUTE / 60.0);
    state.counters["batch_s"] = seconds / runs;
    state.counters["limit_s"] = limit_seconds;
    state.counters["ratio"] = seconds / runs / limit_seconds;
    state.counters["failed_items"] = failures / runs;
    state.counters["answers_429"] = refused / runs;
    state.counters["wait_notices"] = notices / runs;
}
BENCHMARK(BM_Batch120_Limited240PerMinute)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
