// The batch runner's own cost per item: a batch of 200 OpenAI image items against the loopback
// OpenAI test server, which answers at once with a 1 MB image, once into an empty output folder
// and once into a folder whose manifest already holds 50,000 entries. The runner's overhead is
// the run's wall time minus the time the server spent in its handlers.
//
// The remaining benchmarks split one item's cost into its steps: the HTTP exchange with JSON
// parsing and Base64 decoding, each of those two alone, the atomic media write, the plan, and
// recording the entry in a small manifest.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "batch_image_generator/generator/planning/naming.h"
#include "batch_image_generator/generator/planning/planning.h"
#include "batch_image_generator/generator/providers/openai/openai_client.h"
#include "batch_image_generator/generator/records/manifest.h"
#include "batch_image_generator/generator/run/batch_runner.h"
#include "batch_image_generator/support/atomic_file.h"
#include "batch_image_generator/support/base64.h"
#include "batch_image_generator/support/event_queue.h"
#include "batch_image_generator/support/json_reader.h"
#include "bench/openai_bench_support.h"
#include "tests/support/openai_test_server.h"

namespace fs = std::filesystem;

namespace {

constexpr int ITEM_COUNT = 200;
constexpr std::size_t IMAGE_BYTES = 1 << 20;
constexpr int LARGE_MANIFEST_ENTRIES = 50'000;

std::string random_bytes(std::size_t size) {
    std::mt19937_64 random(42);
    std::string out(size, '\0');
    for (auto& c : out) {
        c = static_cast<char>(random());
    }
    return out;
}

const std::string& image_bytes() {
    static const std::string bytes = random_bytes(IMAGE_BYTES);
    return bytes;
}

tk::PromptItems bench_items() {
    tk::PromptItems items;
    for (int i = 0; i < ITEM_COUNT; ++i) {
        items.push_back(std::make_shared<const tk::PromptItem>(tk::PromptItem{
            .prompt =
                "A weathered bronze longsword on a mossy stone altar, variant " + std::to_string(i),
            .category = "Weapons/Swords",
            .source = "prompts_to_generate.txt",
            .row_number = i + 1}));
    }
    return items;
}

tk::ResultEntry history_entry(int index) {
    tk::ResultEntry e;
    e.run_id = "run-20261215-101500-" + std::to_string(10'000'000 + index / 50);
    e.timestamp = "2026-12-15T10:15:00+00:00";
    e.index = index % 50 + 1;
    e.status = index % 17 == 0 ? tk::EntryStatus::failure : tk::EntryStatus::success;
    e.prompt =
        "A weathered bronze longsword with a leather-wrapped grip, resting on a mossy "
        "stone altar in a misty forest clearing at dawn, item #" +
        std::to_string(index);
    e.final_prompt = "Studio product photo, " + e.prompt + ", isolated, high detail";
    e.revised_prompt = index % 3 == 0 ? "" : e.prompt + " (revised)";
    e.filename = "Hero_Pack-" + std::to_string(index) + ".png";
    e.timestamp_unix = 1797329700 + index;
    e.category = "Weapons/Swords/Long";
    e.output_path = "/home/artist/tessaline-output/Weapons/Swords/Long/" + e.filename;
    e.attempts = 1;
    e.source = "prompts_to_generate.txt";
    e.row_number = index + 1;
    e.settings = {tk::Provider::openai,
                  tk::GenerationMode::image,
                  "gpt-image-1.5",
                  "1024x1024",
                  "",
                  "high",
                  "opaque",
                  "png",
                  ""};
    return e;
}

// manifest.json text holding LARGE_MANIFEST_ENTRIES entries, made once.
const std::string& large_manifest_text() {
    static const std::string text = [] {
        tk::Json manifest = tk::Json::object();
        manifest["updated_at"] = "2026-12-15T10:15:00+00:00";
        manifest["output_folder"] = "/home/artist/tessaline-output";
        manifest["runs"] = tk::Json::array();
        tk::Json entries = tk::Json::array();
        for (int i = 0; i < LARGE_MANIFEST_ENTRIES; ++i) {
            entries.push_back(history_entry(i).to_json());
        }
        manifest["entries"] = std::move(entries);
        return manifest.dump(2, ' ', true);
    }();
    return text;
}

// Runs the 200-item batch once per iteration into a fresh folder (prepared by `prepare`, not
// timed) and reports the time per item, the server's share and the runner's overhead.
template <typename Prepare>
void run_batches(benchmark::State& state, Prepare prepare) {
    tk::bench::openai_server().set_default_image(image_bytes());
    const tk::PromptItems items = bench_items();
    double total_seconds = 0;
    double server_seconds = 0;
    double construct_seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path folder = tk::bench::fresh_folder("runner-batch");
        prepare(folder);
        tk::EventQueue<tk::Event> queue;
        tk::BatchGeneratorOptions options = tk::bench::openai_runner_options();
        tk::bench::openai_server().reset_handler_time();
        state.ResumeTiming();

        const auto started = std::chrono::steady_clock::now();
        tk::BatchGenerator runner(
            tk::bench::openai_image_settings(folder),
            [&queue](tk::Event e) { queue.put(std::move(e)); }, std::make_shared<tk::CancelFlag>(),
            options);
        const auto constructed = std::chrono::steady_clock::now();
        runner.run(items);
        const auto finished = std::chrono::steady_clock::now();

        state.PauseTiming();
        total_seconds += std::chrono::duration<double>(finished - started).count();
        construct_seconds += std::chrono::duration<double>(constructed - started).count();
        server_seconds +=
            std::chrono::duration<double>(tk::bench::openai_server().handler_time()).count();
        int successes = -1;
        while (auto event = queue.try_take()) {
            if (const auto* done = std::get_if<tk::RunFinishedEvent>(&*event)) {
                successes = done->successes;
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
    const double runs = static_cast<double>(state.iterations());
    const double per_item = 1000.0 / (runs * ITEM_COUNT);
    state.counters["ms_per_item"] = total_seconds * per_item;
    state.counters["server_ms_per_item"] = server_seconds * per_item;
    state.counters["overhead_ms_per_item"] = (total_seconds - server_seconds) * per_item;
    state.counters["construct_ms"] = construct_seconds * 1000.0 / runs;
}

void BM_Batch200_EmptyFolder(benchmark::State& state) {
    run_batches(state, [](const fs::path&) {});
}
BENCHMARK(BM_Batch200_EmptyFolder)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Batch200_Manifest50k(benchmark::State& state) {
    run_batches(state, [](const fs::path& folder) {
        std::ofstream(folder / "manifest.json", std::ios::binary) << large_manifest_text();
    });
}
BENCHMARK(BM_Batch200_Manifest50k)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// --- one item's steps ---

// HTTP exchange with the server, JSON parsing and Base64 decoding of the 1 MB image.
void BM_Step_ImageRequest(benchmark::State& state) {
    tk::bench::openai_server().set_default_image(image_bytes());
    tk::OpenAIClient client(tk::bench::openai_client_options());
    tk::GenerationPlan plan;
    plan.model = "gpt-image-1";
    plan.final_prompt = "a sword";
    plan.size = "1024x1024";
    plan.quality = "low";
    plan.background = "opaque";
    plan.output_format = "png";
    tk::bench::openai_server().reset_handler_time();
    for (auto _ : state) {
        benchmark::DoNotOptimize(tk::generate_openai_image(client, plan, 90));
    }
    state.counters["server_ms"] =
        std::chrono::duration<double, std::milli>(tk::bench::openai_server().handler_time())
            .count() /
        static_cast<double>(state.iterations());
}
BENCHMARK(BM_Step_ImageRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

// The client's parse of the answer (the strict document builder), and the library's own parse
// for comparison.
void BM_Step_ParseImageAnswer(benchmark::State& state) {
    const std::string body = tk::testing::OpenAIReply::image(image_bytes()).body;
    for (auto _ : state) {
        tk::Json value;
        benchmark::DoNotOptimize(tk::read_json_value(body, value));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Step_ParseImageAnswer)->Unit(benchmark::kMillisecond);

void BM_Step_ParseImageAnswer_PlainParser(benchmark::State& state) {
    const std::string body = tk::testing::OpenAIReply::image(image_bytes()).body;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tk::Json::parse(body));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Step_ParseImageAnswer_PlainParser)->Unit(benchmark::kMillisecond);

void BM_Step_Base64Decode(benchmark::State& state) {
    const std::string text = tk::base64_encode(image_bytes());
    for (auto _ : state) {
        benchmark::DoNotOptimize(tk::base64_decode(text));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Step_Base64Decode)->Unit(benchmark::kMillisecond);

// Temporary file, flush to disk, rename into place.
void BM_Step_WriteMedia(benchmark::State& state) {
    const fs::path folder = tk::bench::fresh_folder("runner-write");
    int n = 0;
    for (auto _ : state) {
        tk::write_file_atomically(folder / ("image-" + std::to_string(n++) + ".png"),
                                  image_bytes());
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}
BENCHMARK(BM_Step_WriteMedia)->Unit(benchmark::kMillisecond)->UseRealTime();

// Planning one item with the run's used paths (one folder listing, then in memory).
void BM_Step_Plan(benchmark::State& state) {
    const fs::path folder = tk::bench::fresh_folder("runner-plan");
    const tk::RunSettings settings = tk::bench::openai_image_settings(folder);
    const tk::PromptItems items = bench_items();
    tk::UsedPaths used;
    int index = 0;
    for (auto _ : state) {
        const auto& item = *items[static_cast<std::size_t>(index % ITEM_COUNT)];
        const tk::GenerationPlan plan =
            tk::build_generation_plan(item, ++index, settings, folder, used);
        used.insert(plan.output_path);
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}
BENCHMARK(BM_Step_Plan)->Unit(benchmark::kMicrosecond);

// Recording one entry (manifest save and CSV row) while the history grows from empty.
void BM_Step_RecordEntry_SmallManifest(benchmark::State& state) {
    const fs::path folder = tk::bench::fresh_folder("runner-record");
    tk::ManifestStore store(folder);
    int index = 0;
    for (auto _ : state) {
        store.append_entry(history_entry(index++));
        if (index % ITEM_COUNT == 0) {
            state.PauseTiming();
            std::error_code ignored;
            fs::remove_all(folder, ignored);
            fs::create_directories(folder);
            store = tk::ManifestStore(folder);
            state.ResumeTiming();
        }
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}
BENCHMARK(BM_Step_RecordEntry_SmallManifest)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
