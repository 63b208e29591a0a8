// Cost of keeping the records of a batch in a folder with a long history: the record calls of a
// 5-item batch (load, start, 5 entries, finish) into a folder whose manifest.json already holds
// 0, 10,000 or 50,000 entries, each batch in a process of its own so that its peak memory and
// the bytes it hands to the file system are its own. Also the same batch with skip-done at
// 50,000 entries, whose output files all exist. Prints one table; no timing is asserted.
//
//   bench_manifest [entries...]     (default: 0 10000 50000)

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "batch_image_generator/generator/planning/planning.h"
#include "batch_image_generator/generator/records/manifest.h"
#include "batch_image_generator/generator/records/skip_done.h"
#include "batch_image_generator/support/json_text.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int BATCH_ITEMS = 5;

std::string output_path(const fs::path& folder, int index) {
    return (folder / "Weapons" / ("Hero_Pack-" + std::to_string(index) + ".png")).string();
}

tk::ResultEntry realistic_entry(const fs::path& folder, int index) {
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
    e.category = "Weapons";
    e.output_path = output_path(folder, index);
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

tk::RunSettings run_settings(const fs::path& folder) {
    tk::RunSettings s;
    s.provider = "openai";
    s.generation_mode = "image";
    s.model = "gpt-image-1.5";
    s.size = "1024x1024";
    s.quality = "high";
    s.output_format = "png";
    s.output_folder = folder.string();
    return s;
}

// A folder whose manifest.json holds `count` entries in the canonical layout (written entry by
// entry, so that this process stays small), with one output file per success when `files`.
void make_history(const fs::path& folder, int count, bool files) {
    fs::create_directories(folder / "Weapons");
    std::ofstream out(folder / "manifest.json", std::ios::binary);
    out << "{\n  \"updated_at\": \"2026-12-15T10:15:00+00:00\",\n  \"output_folder\": "
        << tk::indented_json(folder.string()) << ",\n  \"runs\": [],\n  \"entries\": [";
    for (int i = 0; i < count; ++i) {
        const tk::ResultEntry entry = realistic_entry(folder, i);
        out << (i > 0 ? "," : "") << "\n    " << tk::indented_json(entry.to_json(), 2);
        if (files && entry.status == tk::EntryStatus::success) {
            std::ofstream(entry.output_path) << "png";
        }
    }
    out << (count > 0 ? "\n  ]\n}" : "]\n}");
    out.close();
    // A history on disk was flushed by the runs that wrote it: the batch measured must not pay
    // for flushing it.
    ::sync();
}

// Bytes this process has handed to write calls so far.
long long written_bytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value) {
        if (key == "wchar:") {
            return value;
        }
    }
    return 0;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Figures {
    double wall = 0;        // the whole batch's record calls
    double start_up = 0;    // load and start of the run (and skip-done's look-up)
    double load = 0;        // the load alone
    double per_item = 0;    // mean time of one entry
    double item_bytes = 0;  // mean bytes written for one entry
    double entry_size = 0;  // mean size of one entry's text
    long long bytes = 0;    // bytes written by the whole batch
    long peak_kib = 0;
};

// The record calls of one batch, in this process.
Figures run_batch(const fs::path& folder, int history, bool skip_done) {
    Figures f;
    const long long bytes_before = written_bytes();
    const Clock::time_point begin = Clock::now();
    const tk::RunSettings settings = run_settings(folder);
    tk::PromptItems items;
    for (int i = 0; i < BATCH_ITEMS; ++i) {
        auto item = std::make_shared<tk::PromptItem>();
        item->prompt = "new prompt " + std::to_string(i);
        items.push_back(item);
    }
    // Skip-done reads what is done with the run's own load of the manifest.
    tk::ManifestStore store(folder, {}, skip_done);
    f.load = seconds_since(begin);
    std::size_t skipped = 0;
    if (skip_done) {
        const std::vector<bool> covered =
            store.done_results().covered_items(items, tk::plan_values(items, settings));
        skipped = static_cast<std::size_t>(std::count(covered.begin(), covered.end(), true));
    }
    tk::RunRecord run;
    run.run_id = "run-20261216-090000-00000000";
    run.started_at = "2026-12-16T09:00:00+00:00";
    run.settings = settings;
    run.total_items = BATCH_ITEMS - static_cast<int>(skipped);
    store.start_run(run);
    f.start_up = seconds_since(begin);
    const long long bytes_items = written_bytes();
    const Clock::time_point items_begin = Clock::now();
    for (int i = 0; i < BATCH_ITEMS; ++i) {
        const tk::ResultEntry entry = realistic_entry(folder, history + i);
        f.entry_size += static_cast<double>(tk::indented_json(entry.to_json(), 2).size());
        store.append_entry(entry);
    }
    f.per_item = seconds_since(items_begin) / BATCH_ITEMS;
    f.item_bytes = static_cast<double>(written_bytes() - bytes_items) / BATCH_ITEMS;
    f.entry_size /= BATCH_ITEMS;
    store.finish_run(
        run.run_id,
        {"2026-12-16T09:00:05+00:00", tk::RunStatus::completed, {BATCH_ITEMS, 0, false}});
    f.wall = seconds_since(begin);
    f.bytes = written_bytes() - bytes_before;
    return f;
}

// run_batch in a child process; its peak memory comes from the kernel's account of it.
Figures run_batch_in_child(const fs::path& folder, int history, bool skip_done) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        const Figures f = run_batch(folder, history, skip_done);
        const bool sent = ::write(pipe_fds[1], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
        ::_exit(sent ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    Figures f;
    const bool received = ::read(pipe_fds[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
    ::close(pipe_fds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    if (!received || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the batch at %d entries failed\n", history);
        std::exit(1);
    }
    f.peak_kib = usage.ru_maxrss;
    return f;
}

void print_row(const char* label, int history, const Figures& f) {
    std::printf(
        "%-10s %7d | %8.3f s | %8.3f s | %8.3f s | %8.2f ms | %12.0f B | %8.0f B | %9.1f MB | "
        "%7.1f MiB\n",
        label, history, f.wall, f.start_up, f.load, f.per_item * 1e3, f.item_bytes, f.entry_size,
        static_cast<double>(f.bytes) / 1e6, static_cast<double>(f.peak_kib) / 1024.0);
    std::fflush(stdout);
}

}  // namespace

// For reference: writing the manifest's byte count to a new file of the folder and flushing it,
// the least any whole-file write of that manifest costs on this disk.
double raw_write_seconds(const fs::path& folder) {
    const std::string data(fs::file_size(folder / "manifest.json"), 'x');
    const fs::path target = folder / "raw.bin";
    const Clock::time_point begin = Clock::now();
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::size_t done = 0;
    while (fd >= 0 && done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    const double seconds = seconds_since(begin);
    fs::remove(target);
    return seconds;
}

int main(int argc, char** argv) {
    std::vector<int> histories;
    for (int i = 1; i < argc; ++i) {
        histories.push_back(std::atoi(argv[i]));
    }
    if (histories.empty()) {
        histories = {0, 10'000, 50'000};
    }
    std::random_device random;
    const fs::path root =
        fs::temp_directory_path() / ("tk-bench-manifest-" + std::to_string(random()));
    std::printf("%-10s %7s | %10s | %10s | %10s | %11s | %14s | %10s | %12s | %11s\n", "batch",
                "entries", "wall", "start-up", "load", "per item", "written/item", "entry",
                "written", "peak");
    for (const int history : histories) {
        const fs::path folder = root / std::to_string(history);
        make_history(folder, history, false);
        print_row("5 items", history, run_batch_in_child(folder, history, false));
        if (history > 0) {
            std::printf("%-10s %7d | raw write and flush of the manifest's bytes: %.3f s\n",
                        "reference", history, raw_write_seconds(folder));
        }
        fs::remove_all(folder);
    }
    const int largest = histories.back();
    const fs::path folder = root / "skip-done";
    make_history(folder, largest, true);
    print_row("skip-done", largest, run_batch_in_child(folder, largest, true));
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
