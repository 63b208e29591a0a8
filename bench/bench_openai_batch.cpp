// Collecting a half-price batch: 2,000 images of about 1.5 MB each (a results file of about
// 4 GB of Base64 JSON Lines) from the loopback OpenAI test server, sent, followed and collected
// by the command line program with --openai-batch. The wall time is the whole run (the upload
// and the looks are a small part of it); peak_rss_mb is the program's peak resident memory (its
// whole process, read with wait4). The target is 200 MB at most: the results file is read one
// line at a time as it arrives, never whole.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "bench/openai_bench_support.h"

namespace fs = std::filesystem;

namespace {

constexpr int IMAGE_COUNT = 2000;
constexpr std::size_t IMAGE_BYTES = 1536u * 1024;

void BM_CollectTwoThousandImagesOf1_5MB(benchmark::State& state) {
    // Random bytes, as a compressed picture is: the Base64 text does not shrink in transit.
    std::mt19937_64 random(42);
    std::string image(IMAGE_BYTES, '\0');
    for (char& byte : image) {
        byte = static_cast<char>(random());
    }
    tk::bench::openai_server().set_batch_image(image);
    const fs::path folder = tk::bench::fresh_folder("openai-batch");
    const fs::path prompts = folder / "prompts.txt";
    {
        std::ofstream file(prompts);
        for (int i = 0; i < IMAGE_COUNT; ++i) {
            file << "a lantern in the fog, variation " << i << "\n";
        }
    }
    double peak = 0;
    for (auto _ : state) {
        const fs::path out = folder / ("out-" + std::to_string(state.iterations()));
        const fs::path log = folder / "program-log.txt";
        const double rss =
            tk::bench::run_cli_peak_rss_mb(TK_CLI_PATH,
                                           {prompts.string(), "--output-folder", out.string(),
                                            "--openai-batch", "--batch-poll-seconds", "0.1"},
                                           log);
        if (rss < 0) {
            std::ifstream text(log);
            const std::string said((std::istreambuf_iterator<char>(text)),
                                   std::istreambuf_iterator<char>());
            state.SkipWithError(("the batch program failed: " + said.substr(0, 2000)).c_str());
            break;
        }
        peak = std::max(peak, rss);
        std::error_code ignored;
        fs::remove_all(out, ignored);
    }
    state.counters["images"] = IMAGE_COUNT;
    state.counters["peak_rss_mb"] = peak;
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}
BENCHMARK(BM_CollectTwoThousandImagesOf1_5MB)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
