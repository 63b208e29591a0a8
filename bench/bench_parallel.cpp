// Parallel OpenAI requests: 40 image items against the loopback OpenAI test server answering
// every request after 1 second, with 1 and with 8 requests in flight. With 8 the batch should
// take about five answers' time (40 / 8 x 1 s); the names must be those of the run with 1
// (names_match reports 1 when every entry's file name equals the previewed one, which is what
// a run one item after another plans).

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "batch_image_generator/generator/planning/planning.h"
#include "batch_image_generator/generator/run/batch_runner.h"
#include "batch_image_generator/support/event_queue.h"
#include "bench/openai_bench_support.h"

namespace fs = std::filesystem;

namespace {

constexpr int ITEM_COUNT = 40;
constexpr std::chrono::milliseconds ANSWER_DELAY{1000};

// Prompts that repeat, so that names collide and get counters.
tk::PromptItems bench_items() {
    tk::PromptItems items;
    for (int i = 0; i < ITEM_COUNT; ++i) {
        items.push_back(std::make_shared<const tk::PromptItem>(
            tk::PromptItem{.prompt = "A lantern in the fog, study " + std::to_string(i % 7),
                           .category = i % 2 == 0 ? "Props" : "Props/Lanterns"}));
    }
    return items;
}

void BM_Batch40_AnswersAfter1s(benchmark::State& state) {
    tk::bench::openai_server().set_default_image_delay(ANSWER_DELAY);
    const tk::PromptItems items = bench_items();
    double seconds = 0;
    bool names_match = true;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path folder = tk::bench::fresh_folder("parallel");
        const tk::RunSettings settings = tk::bench::openai_image_settings(folder);
        std::vector<tk::PreviewRow> planned = tk::build_preview_rows(items, settings);
        tk::EventQueue<tk::Event> queue;
        const tk::BatchGeneratorOptions options =
            tk::bench::openai_runner_options(static_cast<int>(state.range(0)));
        tk::BatchGenerator runner(
            settings, [&queue](tk::Event e) { queue.put(std::move(e)); },
            std::make_shared<tk::CancelFlag>(), options);
        state.ResumeTiming();

        const auto started = std::chrono::steady_clock::now();
        runner.run(items);
        seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

        state.PauseTiming();
        int successes = -1;
        while (auto event = queue.try_take()) {
            if (const auto* done = std::get_if<tk::ItemCompletedEvent>(&*event)) {
                names_match = names_match &&
                              done->entry.filename ==
                                  planned.at(static_cast<std::size_t>(done->index - 1)).filename;
            } else if (const auto* finished = std::get_if<tk::RunFinishedEvent>(&*event)) {
                successes = finished->successes;
            }
        }
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        state.ResumeTiming();
        if (successes != ITEM_COUNT) {
            state.SkipWithError("not every item succeeded");
            break;
        }
    }
    state.counters["batch_s"] = seconds / static_cast<double>(state.iterations());
    state.counters["names_match"] = names_match ? 1 : 0;
    // The most the server saw at once since the program started (the runs go 1, then 8).
    state.counters["max_in_flight"] = tk::bench::openai_server().max_in_flight();
}
BENCHMARK(BM_Batch40_AnswersAfter1s)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
