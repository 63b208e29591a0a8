// Loading a large prompt list file.
//
// Writes a 100,000-row CSV file and a 100,000-line JSON Lines file of realistic prompts
// (about 100 characters, some with commas and quotes, plus asset_id, category, size, quality,
// background and seconds) into a temporary folder, then times parse_prompt_file on each; and a
// CSV file whose header has 100,000 node:<node>.<input> columns, which is refused or planned in
// time in step with its width.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "batch_image_generator/parsing.h"

namespace {

namespace fs = std::filesystem;

constexpr int ROWS = 100000;
constexpr int WIDE_COLUMNS = 100000;

struct Fixture {
    fs::path dir;
    fs::path csv;
    fs::path jsonl;
    fs::path wide_csv;
    std::size_t csv_bytes = 0;
    std::size_t jsonl_bytes = 0;
};
Fixture fixture;

std::string make_prompt(std::mt19937& random) {
    static const char* const subjects[] = {
        "a red fox",        "an old lighthouse", "a glass teapot", "a mountain village",
        "a robot gardener", "a paper boat",      "a jazz quartet", "a desert caravan"};
    static const char* const styles[] = {"in watercolor", "as a 35mm photo",
                                         "in the style of a woodcut", "rendered in clay",
                                         "as a pixel-art scene"};
    static const char* const details[] = {
        "soft morning light, shallow depth of field", "dramatic \"golden hour\" backlight",
        "muted palette with teal accents", "high detail, crisp edges, no text",
        "wide angle with a low horizon"};
    std::string prompt = subjects[random() % 8];
    prompt += ' ';
    prompt += styles[random() % 5];
    prompt += ", ";
    prompt += details[random() % 5];
    prompt += ", scene ";
    prompt += std::to_string(random() % 100000);
    return prompt;
}

std::string csv_quote(const std::string& field) {
    std::string out = "\"";
    for (const char c : field) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

std::string json_quote(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

void write_fixture() {
    std::random_device seed_source;
    fixture.dir = fs::temp_directory_path() / ("tk-bench-parsing-" + std::to_string(::getpid()) +
                                               "-" + std::to_string(seed_source()));
    fs::create_directories(fixture.dir);
    fixture.csv = fixture.dir / "prompts.csv";
    fixture.jsonl = fixture.dir / "prompts.json";

    static const char* const categories[] = {"animals", "places/coast", "objects", "people"};
    static const char* const sizes[] = {"1024x1024", "1536x1024", "auto", "1024x1536"};
    static const char* const qualities[] = {"high", "Medium", "low", "auto"};
    static const char* const backgrounds[] = {"auto", "transparent", "yes", "opaque", ""};
    static const char* const seconds[] = {"4", "8s", "12", "8 sec"};

    std::mt19937 random(42);
    std::ofstream csv(fixture.csv, std::ios::binary);
    std::ofstream jsonl(fixture.jsonl, std::ios::binary);
    csv << "asset_id,category,prompt,size,quality,background,seconds\n";
    for (int i = 0; i < ROWS; ++i) {
        const std::string id = "asset-" + std::to_string(i);
        const std::string prompt = make_prompt(random);
        const char* category = categories[random() % 4];
        const char* size = sizes[random() % 4];
        const char* quality = qualities[random() % 4];
        const char* background = backgrounds[random() % 5];
        const char* length = seconds[random() % 4];
        csv << id << ',' << category << ',' << csv_quote(prompt) << ',' << size << ',' << quality
            << ',' << background << ',' << length << '\n';
        jsonl << "{\"asset_id\": " << json_quote(id) << ", \"category\": " << json_quote(category)
              << ", \"prompt\": " << json_quote(prompt) << ", \"size\": " << json_quote(size)
              << ", \"quality\": " << json_quote(quality)
              << ", \"background\": " << json_quote(background) << ", \"seconds\": "
              << (i % 2 == 0 ? std::to_string(4 + 4 * (i % 4)) : json_quote(length)) << "}\n";
    }
    csv.close();
    jsonl.close();
    fixture.csv_bytes = fs::file_size(fixture.csv);
    fixture.wide_csv = fixture.dir / "wide.csv";
    std::ofstream wide(fixture.wide_csv, std::ios::binary);
    wide << "prompt";
    for (int i = 0; i < WIDE_COLUMNS; ++i) {
        wide << ",node:N" << i << ".steps";
    }
    wide << "\na cat";
    for (int i = 0; i < WIDE_COLUMNS; ++i) {
        wide << ",1";
    }
    wide << "\n";
    wide.close();
    fixture.jsonl_bytes = fs::file_size(fixture.jsonl);
}

void BM_ParseCsvFile(benchmark::State& state) {
    for (auto _ : state) {
        const tk::PromptItems items = tk::parse_prompt_file(fixture.csv);
        if (items.size() != ROWS) {
            state.SkipWithError("wrong number of CSV items");
        }
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fixture.csv_bytes));
}

void BM_ParseJsonLinesFile(benchmark::State& state) {
    for (auto _ : state) {
        const tk::PromptItems items = tk::parse_prompt_file(fixture.jsonl);
        if (items.size() != ROWS) {
            state.SkipWithError("wrong number of JSON Lines items");
        }
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fixture.jsonl_bytes));
}

void BM_ParseWideNodeHeader(benchmark::State& state) {
    for (auto _ : state) {
        const tk::PromptItems items = tk::parse_prompt_file(fixture.wide_csv);
        if (items.size() != 1 || items[0]->workflow_inputs.size() != WIDE_COLUMNS) {
            state.SkipWithError("wrong workflow inputs of the wide row");
        }
    }
    state.SetItemsProcessed(state.iterations() * WIDE_COLUMNS);
}

BENCHMARK(BM_ParseCsvFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseWideNodeHeader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseJsonLinesFile)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    write_fixture();
    std::printf("fixture: %s (%zu bytes), %s (%zu bytes)\n", fixture.csv.string().c_str(),
                fixture.csv_bytes, fixture.jsonl.string().c_str(), fixture.jsonl_bytes);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(fixture.dir, ignored);
    return 0;
}
