// Memory of large image answers in flight: 4 items whose answers are about 240 MB each (a
// 180 MB image as Base64 JSON) from the loopback OpenAI test server, run by the command line
// program with 1 and with 4 parallel requests. peak_rss_mb is the program's peak resident
// memory (its whole process, read with wait4); the target is about 1 GB at most whatever the
// number of parallel requests, where every answer held at once would take about 4 x 0.9 GB.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/openai_bench_support.h"

namespace fs = std::filesystem;

namespace {

constexpr int ITEM_COUNT = 4;
constexpr std::size_t IMAGE_BYTES = 180u << 20;

// Runs the command line program to its end; its peak resident memory in MB, or -1 when it
// could not be run or did not end with 0.
double run_batch_program(const fs::path& prompts, const fs::path& folder, int parallel,
                         const fs::path& log) {
    return tk::bench::run_cli_peak_rss_mb(TK_CLI_PATH,
                                          {prompts.string(), "--output-folder", folder.string(),
                                           "--parallel-requests", std::to_string(parallel)},
                                          log);
}

void BM_FourAnswersOf240MB(benchmark::State& state) {
    tk::bench::openai_server().set_default_image(std::string(IMAGE_BYTES, 'p'));
    const fs::path folder = tk::bench::fresh_folder("answer-memory");
    const fs::path prompts = folder / "prompts.txt";
    {
        std::ofstream file(prompts);
        for (int i = 0; i < ITEM_COUNT; ++i) {
            file << "a lantern in the fog " << i << "\n";
        }
    }
    double peak = 0;
    for (auto _ : state) {
        const fs::path out = folder / ("out-" + std::to_string(state.iterations()));
        const fs::path log = folder / "program-log.txt";
        const double rss = run_batch_program(prompts, out, static_cast<int>(state.range(0)), log);
        if (rss < 0) {
            std::ifstream text(log);
            const std::string said((std::istreambuf_iterator<char>(text)),
                                   std::istreambuf_iterator<char>());
            state.SkipWithError(("the batch program failed: " + said).c_str());
            break;
        }
        peak = std::max(peak, rss);
        std::error_code ignored;
        fs::remove_all(out, ignored);
    }
    state.counters["peak_rss_mb"] = peak;
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}
BENCHMARK(BM_FourAnswersOf240MB)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
