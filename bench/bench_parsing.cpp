// Prompt list parsing against merely reading the same file's bytes.
//
// Writes a 100,000-row CSV file and a 100,000-line JSON Lines file of realistic prompts
// (about 100 characters, some with commas and quotes, plus asset_id, category, size, quality,
// background and seconds) into a temporary folder, then times reading each file's bytes and
// parsing it into items. At the end it prints, per format, the rows per second and the ratio of
// parse speed to read speed; for reference, the cost of the records alone and the "CSV floor":
// reading, checking UTF-8, splitting lines and making records, without parsing any field.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>

#include "batch_image_generator/parsing.h"
#include "batch_image_generator/support/text.h"

namespace {

namespace fs = std::filesystem;

constexpr int ROWS = 100000;

struct Fixture {
    fs::path dir;
    fs::path csv;
    fs::path jsonl;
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
    fixture.jsonl_bytes = fs::file_size(fixture.jsonl);
}

// Reads the whole file the way the parser does: one stream read into a string of its size.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string data(static_cast<std::size_t>(fs::file_size(path)), '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
}

void BM_ReadCsvBytes(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(read_bytes(fixture.csv));
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fixture.csv_bytes));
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

void BM_ReadJsonLinesBytes(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(read_bytes(fixture.jsonl));
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fixture.jsonl_bytes));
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

// One item pointer per record, each sharing the block, as a parse returns them.
tk::PromptItems share(std::shared_ptr<std::vector<tk::PromptItem>> block) {
    tk::PromptItems items;
    items.reserve(block->size());
    for (const tk::PromptItem& item : *block) {
        items.emplace_back(block, &item);
    }
    return items;
}

// For reference, no parsing at all: only making and dropping the 100,000 records that a parse
// returns (views of the CSV file's values, already split), in one block shared by every item
// pointer. This is the least any parse into PromptItems costs on top of reading the file.
void BM_MakeItemsOnly(benchmark::State& state) {
    const tk::PromptItems parsed = tk::parse_prompt_file(fixture.csv);
    for (auto _ : state) {
        auto block = std::make_shared<std::vector<tk::PromptItem>>();
        block->reserve(parsed.size());
        for (const tk::PromptItemPtr& item : parsed) {
            block->push_back(tk::PromptItem{item->prompt, item->asset_id, item->category,
                                            item->filename_prefix, item->background, item->size,
                                            item->quality, item->seconds, item->source,
                                            item->row_number});
        }
        const tk::PromptItems items = share(std::move(block));
        benchmark::DoNotOptimize(items.data());
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
}

// For reference, the least that any parse of the CSV file into checked items does, with no
// field parsing at all: read the bytes, check that they are UTF-8, find each line end and make
// one record per line (views into the bytes, in one shared block as a parse makes them).
void BM_CsvFloor(benchmark::State& state) {
    for (auto _ : state) {
        auto bytes = std::make_shared<std::string>(read_bytes(fixture.csv));
        if (!tk::describe_utf8_error(*bytes).empty()) {
            state.SkipWithError("not UTF-8");
        }
        const std::string_view text = *bytes;
        auto block = std::make_shared<std::vector<tk::PromptItem>>();
        block->reserve(ROWS + 1);
        std::size_t pos = text.find('\n') + 1;  // past the header
        for (int row = 2; pos < text.size(); ++row) {
            std::size_t end = text.find('\n', pos);
            end = end == std::string_view::npos ? text.size() : end;
            const std::string_view line = text.substr(pos, end - pos);
            block->push_back(tk::PromptItem{line,
                                            line.substr(0, 8),
                                            line.substr(9, 7),
                                            {},
                                            "auto",
                                            line.substr(0, 9),
                                            "high",
                                            "8",
                                            "prompts.csv",
                                            row});
            pos = end + 1;
        }
        const tk::PromptItems items = share(std::move(block));
        benchmark::DoNotOptimize(items.data());
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fixture.csv_bytes));
}

BENCHMARK(BM_ReadCsvBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseCsvFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadJsonLinesBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseJsonLinesFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MakeItemsOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CsvFloor)->Unit(benchmark::kMillisecond);

// Console output plus a closing summary of parse speed against read speed. With repetitions the
// summary uses the mean of the repetitions (the "mean" aggregate); a single run is used as is.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.iterations <= 0) {
                continue;
            }
            const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
            const std::string name = run.run_name.str();
            if (mean || (run.run_type == Run::RT_Iteration && !from_mean_.contains(name))) {
                // Adjusted times are per iteration, in the run's time unit.
                const double seconds = 1.0 / benchmark::GetTimeUnitMultiplier(run.time_unit);
                times_[name] = {run.GetAdjustedRealTime() * seconds,
                                run.GetAdjustedCPUTime() * seconds};
                if (mean) {
                    from_mean_.insert(name);
                }
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        summarize("CSV", "BM_ReadCsvBytes", "BM_ParseCsvFile");
        summarize("JSON Lines", "BM_ReadJsonLinesBytes", "BM_ParseJsonLinesFile");
        summarize("CSV floor", "BM_ReadCsvBytes", "BM_CsvFloor");
        if (const auto make = times_.find("BM_MakeItemsOnly"); make != times_.end()) {
            std::printf("Records alone (no parsing): %.1f ms (CPU %.1f ms) per %d items\n",
                        make->second.real * 1e3, make->second.cpu * 1e3, ROWS);
        }
    }

  private:
    struct Times {
        double real;  // seconds per run
        double cpu;
    };
    void summarize(const char* format, const std::string& read, const std::string& parse) {
        const auto r = times_.find(read);
        const auto p = times_.find(parse);
        if (r == times_.end() || p == times_.end()) {
            return;
        }
        const Times& rt = r->second;
        const Times& pt = p->second;
        std::printf(
            "%-10s: parse %.0f rows/s (%.1f ms per %d rows; CPU %.1f ms), read %.1f ms (CPU "
            "%.1f ms); parse/read speed ratio %.3f (CPU %.3f), target >= 0.333\n",
            format, ROWS / pt.real, pt.real * 1e3, ROWS, pt.cpu * 1e3, rt.real * 1e3, rt.cpu * 1e3,
            rt.real / pt.real, rt.cpu / pt.cpu);
    }
    std::map<std::string, Times> times_;
    std::set<std::string> from_mean_;
};

// The allocator's handling of large blocks decides whether a run's memory is touched for the
// first time (a page fault per 4 KiB page, several microseconds each on a virtual machine) or
// reused from the run before, and glibc's adaptive thresholds can treat the read and the parse
// differently. `--memory=warm` (the default) keeps freed memory for reuse, `--memory=cold` gives
// every large block fresh pages; either way both measurements run under the same rule.
bool set_memory_mode(std::string_view mode) {
    if (mode == "warm") {
        mallopt(M_MMAP_THRESHOLD, 512 * 1024 * 1024);
        mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
        return true;
    }
    if (mode == "cold") {
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string_view memory = "warm";
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--memory=")) {
            memory = arg.substr(9);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    if (!set_memory_mode(memory)) {
        std::fprintf(stderr, "--memory must be warm or cold\n");
        return 1;
    }
    std::printf("memory: %.*s\n", static_cast<int>(memory.size()), memory.data());
    write_fixture();
    std::printf("fixture: %s (%zu bytes), %s (%zu bytes)\n", fixture.csv.string().c_str(),
                fixture.csv_bytes, fixture.jsonl.string().c_str(), fixture.jsonl_bytes);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(fixture.dir, ignored);
    return 0;
}
