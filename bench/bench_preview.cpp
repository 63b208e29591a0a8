// Preview of 10,000 items into an output folder that already holds 10,000 files whose names
// collide with the planned ones, against 10,000 plain existence checks in the same folder.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "batch_image_generator/generator/planning.h"

namespace {

namespace fs = std::filesystem;

constexpr int ITEM_COUNT = 10000;

std::string padded(int index) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%03d", index);
    return buffer;
}

// The benchmark's folders, made once at start and removed at exit.
struct Folders {
    fs::path base = fs::temp_directory_path() / ("tk-bench-preview-" + std::to_string(::getpid()));
    // Holds bench-001.png ... bench-10000.png: the first candidate of every item is taken.
    fs::path same_case = base / "same_case";
    // Holds BENCH-001.png ... : taken only where letter case is not told apart.
    fs::path other_case = base / "other_case";
    tk::PromptItems items;

    Folders() {
        fs::create_directories(same_case);
        fs::create_directories(other_case);
        for (int i = 1; i <= ITEM_COUNT; ++i) {
            std::ofstream(same_case / ("bench-" + padded(i) + ".png")) << "x";
            std::ofstream(other_case / ("BENCH-" + padded(i) + ".png")) << "x";
            items.push_back(tk::make_prompt_item({.prompt = "prompt number " + std::to_string(i)}));
        }
    }
    ~Folders() {
        std::error_code ec;
        fs::remove_all(base, ec);
    }
};

Folders& folders() {
    static Folders instance;
    return instance;
}

tk::RunSettings settings_for(const fs::path& folder) {
    return tk::RunSettings{"openai",       "image", "gpt-image-1.5", "",      "1024x1024", "medium",
                           "png",          "8",     false,           "bench", "",          "",
                           folder.string()};
}

void BM_BuildPreviewRows(benchmark::State& state, const fs::path& folder) {
    const tk::RunSettings settings = settings_for(folder);
    for (auto _ : state) {
        auto rows = tk::build_preview_rows(folders().items, settings);
        if (rows.size() != ITEM_COUNT) {
            state.SkipWithError("wrong row count");
        }
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * ITEM_COUNT);
}

void BM_BuildPreviewRows_CollidingNames(benchmark::State& state) {
    BM_BuildPreviewRows(state, folders().same_case);
}

void BM_BuildPreviewRows_NamesInOtherLetterCase(benchmark::State& state) {
    BM_BuildPreviewRows(state, folders().other_case);
}

void BM_FilesystemExists(benchmark::State& state) {
    const fs::path folder = folders().same_case;
    for (auto _ : state) {
        int found = 0;
        for (int i = 1; i <= ITEM_COUNT; ++i) {
            found += fs::exists(folder / ("bench-" + padded(i) + ".png")) ? 1 : 0;
        }
        if (found != ITEM_COUNT) {
            state.SkipWithError("files missing");
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * ITEM_COUNT);
}

BENCHMARK(BM_BuildPreviewRows_CollidingNames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildPreviewRows_NamesInOtherLetterCase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilesystemExists)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    folders();  // create the files before any timing
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
