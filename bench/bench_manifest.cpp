// Cost of recording one finished item into a large history: appending one entry to a manifest
// of 50,000 entries (about 67 MB) and saving it, against writing the same number of bytes raw
// to a file in the same folder.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "batch_image_generator/generator/records/manifest.h"
#include "batch_image_generator/support/json_text.h"

namespace fs = std::filesystem;

namespace {

constexpr int ENTRY_COUNT = 50'000;

tk::ResultEntry realistic_entry(int index) {
    tk::ResultEntry e;
    e.run_id = "run-20261215-101500-" + std::to_string(10'000'000 + index / 50);
    e.timestamp = "2026-12-15T10:15:00+00:00";
    e.index = index % 50 + 1;
    e.status = index % 17 == 0 ? tk::EntryStatus::failure : tk::EntryStatus::success;
    e.prompt =
        "A weathered bronze longsword with a leather-wrapped grip and a caf\u00e9-brown "
        "pommel on a mossy stone altar in a misty forest at dawn, item #" +
        std::to_string(index);
    e.final_prompt = "Studio product photo, " + e.prompt + ", isolated, 8k, game asset";
    e.revised_prompt = index % 3 == 0 ? "" : e.prompt + " (revised for clarity)";
    e.filename = "Hero_Pack-" + std::to_string(index) + ".png";
    e.timestamp_unix = 1797329700 + index;
    e.category = "Weapons/Swords/Long";
    e.output_path = "/home/artist/Projects/tessaline-output/Weapons/Swords/Long/" + e.filename;
    e.error = e.status == tk::EntryStatus::failure
                  ? "Transparent background is only supported with PNG or WebP output."
                  : "";
    e.attempts = e.status == tk::EntryStatus::failure ? 0 : 1;
    e.source = "prompts_to_generate.txt";
    e.row_number = index + 1;
    e.settings = {tk::Provider::openai,
                  tk::GenerationMode::image,
                  "gpt-image-1.5",
                  "1024x1024",
                  "",
                  "high",
                  "transparent",
                  "png",
                  ""};
    return e;
}

// A folder holding a manifest of ENTRY_COUNT entries and a store that has loaded it.
struct Fixture {
    fs::path folder;
    std::unique_ptr<tk::ManifestStore> store;
    std::uintmax_t manifest_bytes = 0;
    int next_index = ENTRY_COUNT;

    Fixture() {
        std::random_device random;
        folder = fs::temp_directory_path() / ("tk-bench-manifest-" + std::to_string(random()));
        fs::create_directories(folder);
        tk::Json doc = tk::Json::object();
        doc["updated_at"] = "2026-12-15T10:15:00+00:00";
        doc["output_folder"] = folder.string();
        doc["runs"] = tk::Json::array();
        doc["entries"] = tk::Json::array();
        for (int i = 0; i < ENTRY_COUNT; ++i) {
            doc["entries"].push_back(realistic_entry(i).to_json());
        }
        std::ofstream(folder / "manifest.json", std::ios::binary) << tk::indented_json(doc);
        store = std::make_unique<tk::ManifestStore>(folder);
        manifest_bytes = fs::file_size(folder / "manifest.json");
    }
    ~Fixture() {
        store.reset();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_AppendEntryAndSave(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        f.store->append_entry(realistic_entry(f.next_index++));
    }
    f.manifest_bytes = fs::file_size(f.folder / "manifest.json");
    state.counters["manifest_MB"] = static_cast<double>(f.manifest_bytes) / 1e6;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(f.manifest_bytes));
}

// Writes the manifest's byte count to a file of the same folder: open, write, (fsync), close.
void raw_write(benchmark::State& state, bool sync) {
    Fixture& f = fixture();
    const std::string data(f.manifest_bytes, 'x');
    const fs::path target = f.folder / "raw.bin";
    for (auto _ : state) {
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
            if (n <= 0) {
                state.SkipWithError("write failed");
                break;
            }
            done += static_cast<size_t>(n);
        }
        if (sync) {
            ::fsync(fd);
        }
        ::close(fd);
    }
    state.counters["manifest_MB"] = static_cast<double>(f.manifest_bytes) / 1e6;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(data.size()));
}

void BM_RawWriteSameBytes(benchmark::State& state) {
    raw_write(state, false);
}
void BM_RawWriteSameBytesWithFsync(benchmark::State& state) {
    raw_write(state, true);
}

// Loading happens once per run; shown for reference. One store per folder at a time: the
// fixture's store lets go of the folder while this runs.
void BM_LoadManifest(benchmark::State& state) {
    Fixture& f = fixture();
    f.store.reset();
    for (auto _ : state) {
        tk::ManifestStore store(f.folder);
        benchmark::DoNotOptimize(store);
    }
    f.store = std::make_unique<tk::ManifestStore>(f.folder);
}

BENCHMARK(BM_AppendEntryAndSave)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_RawWriteSameBytes)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_RawWriteSameBytesWithFsync)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->UseRealTime();
BENCHMARK(BM_LoadManifest)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Prints the usual table, then the ratios of the append-and-save time to the raw writes.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                times_[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto save = times_.find("BM_AppendEntryAndSave");
        for (const char* raw : {"BM_RawWriteSameBytes", "BM_RawWriteSameBytesWithFsync"}) {
            const auto base = times_.find(raw);
            if (save != times_.end() && base != times_.end() && base->second > 0) {
                std::printf("ratio append+save / %s: %.3f\n", raw, save->second / base->second);
            }
        }
    }

  private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    fixture();
    std::printf("manifest of %d entries: %.1f MB\n", ENTRY_COUNT,
                static_cast<double>(fixture().manifest_bytes) / 1e6);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
