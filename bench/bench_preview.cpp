// Preview of 10,000 items into an output folder that already holds 10,000 files whose names
// collide with the planned ones, against 10,000 plain existence checks in the same folder.
// And previews into an empty folder whose items share their names: 10,000 identical prompts,
// 4,000 prompts alike in their first 60 characters (the length of a slug), against 10,000
// distinct prompts.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "batch_image_generator/generator/planning/planning.h"

namespace {

namespace fs = std::filesystem;

constexpr int ITEM_COUNT = 10000;
constexpr int SHARED_START_COUNT = 4000;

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
    // Stays empty: the names of the following lists collide only among their own items.
    fs::path empty = base / "empty";
    tk::PromptItems items;
    tk::PromptItems identical_items;     // one prompt, ITEM_COUNT times
    tk::PromptItems shared_start_items;  // alike in their first 60 characters, then distinct

    Folders() {
        fs::create_directories(same_case);
        fs::create_directories(other_case);
        fs::create_directories(empty);
        const std::string start(60, 'a');
        for (int i = 1; i <= ITEM_COUNT; ++i) {
            std::ofstream(same_case / ("bench-" + padded(i) + ".png")) << "x";
            std::ofstream(other_case / ("BENCH-" + padded(i) + ".png")) << "x";
            items.push_back(std::make_shared<const tk::PromptItem>(
                tk::PromptItem{.prompt = "prompt number " + std::to_string(i)}));
            identical_items.push_back(std::make_shared<const tk::PromptItem>(
                tk::PromptItem{.prompt = "a red fox jumping over the lazy dog"}));
            if (i <= SHARED_START_COUNT) {
                shared_start_items.push_back(std::make_shared<const tk::PromptItem>(
                    tk::PromptItem{.prompt = start + " variant " + std::to_string(i)}));
            }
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

// With a filename prefix every item gets its own "bench-NNN" name; without one the names are
// the prompts' slugs.
tk::RunSettings settings_for(const fs::path& folder, const std::string& filename_prefix) {
    return tk::RunSettings{
        "openai", "image", "gpt-image-1.5", "", "1024x1024", "medium",       "png",
        "8",      false,   filename_prefix, "", "",          folder.string()};
}

void BM_BuildPreviewRows(benchmark::State& state, const fs::path& folder,
                         const tk::PromptItems& items = folders().items,
                         const std::string& filename_prefix = "bench") {
    const tk::RunSettings settings = settings_for(folder, filename_prefix);
    for (auto _ : state) {
        auto rows = tk::build_preview_rows(items, settings);
        if (rows.size() != items.size()) {
            state.SkipWithError("wrong row count");
        }
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(items.size()));
}

void BM_BuildPreviewRows_CollidingNames(benchmark::State& state) {
    BM_BuildPreviewRows(state, folders().same_case);
}

void BM_BuildPreviewRows_NamesInOtherLetterCase(benchmark::State& state) {
    BM_BuildPreviewRows(state, folders().other_case);
}

void BM_BuildPreviewRows_DistinctPrompts(benchmark::State& state) {
    BM_BuildPreviewRows(state, folders().empty, folders().items, "");
}

void BM_BuildPreviewRows_IdenticalPrompts(benchmark::State& state) {
    BM_BuildPreviewRows(state, folders().empty, folders().identical_items, "");
}

void BM_BuildPreviewRows_PromptsSharingFirst60Characters(benchmark::State& state) {
    BM_BuildPreviewRows(state, folders().empty, folders().shared_start_items, "");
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
BENCHMARK(BM_BuildPreviewRows_DistinctPrompts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildPreviewRows_IdenticalPrompts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildPreviewRows_PromptsSharingFirst60Characters)->Unit(benchmark::kMillisecond);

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
