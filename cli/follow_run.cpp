#include "cli/follow_run.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <thread>

#include "batch_image_generator/generator/records/pending_batch.h"
#include "batch_image_generator/generator/run/error_rules.h"
#include "batch_image_generator/generator/view/progress_text.h"
#include "batch_image_generator/support/files.h"
#include "batch_image_generator/support/json_text.h"
#include "cli/exit_codes.h"
#include "cli/terminal_text.h"

namespace tk::cli {
namespace {

volatile std::sig_atomic_t interrupt_count = 0;

// First Ctrl-C, SIGTERM or SIGHUP: remembered and turned into a stop by the main loop. A second
// one: leave at once, with 128 + its number; every file on disk is complete because media and
// manifest are replaced atomically and CSV rows are appended with one write.
extern "C" void on_interrupt(int signal_number) {
    interrupt_count = interrupt_count + 1;
    if (interrupt_count >= 2) {
        _exit(128 + signal_number);
    }
}

std::string local_clock_text() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return buf;
}

// A path as a POSIX shell reads it back: in single quotes when it holds anything but letters,
// digits and "/._-+,:@".
std::string shell_quoted(const std::string& text) {
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("/._-+,:@").find(c) != std::string_view::npos;
    });
    if (plain) {
        return text;
    }
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string duration_text(std::chrono::seconds s) {
    const long total = static_cast<long>(s.count());
    char buf[32];
    if (total >= 3600) {
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", total / 3600, (total / 60) % 60,
                      total % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%02ld:%02ld", total / 60, total % 60);
    }
    return buf;
}

}  // namespace

ProgressDisplay::ProgressDisplay(bool live, bool show_running)
    : live_(live), show_running_(show_running), started_(std::chrono::steady_clock::now()) {}

void ProgressDisplay::log(const std::string& message) {
    clear_line();
    std::cerr << "[" << local_clock_text() << "] " << terminal_text(message) << '\n';
    redraw();
}

void ProgressDisplay::set_current(const std::string& text) {
    current_ = terminal_text(text);
}

void ProgressDisplay::item_started(int index) {
    in_progress_.insert(index);
    waiting_.erase(index);
}

void ProgressDisplay::item_waiting(int index, double seconds) {
    waiting_[index] = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(seconds));
}

void ProgressDisplay::item_done(int index, bool failed, const std::string& current_text) {
    in_progress_.erase(index);
    waiting_.erase(index);
    ++completed_;
    if (failed) {
        ++failures_;
    }
    if (index == current_index_) {
        current_ = terminal_text(current_text);
    }
}

void ProgressDisplay::redraw() {
    if (!live_) {
        return;
    }
    using namespace std::chrono;
    const auto elapsed = duration_cast<seconds>(steady_clock::now() - started_);
    const int percent = total_ > 0 ? completed_ * 100 / total_ : 0;
    std::string line = "[" + std::to_string(completed_) + "/" + std::to_string(total_) + "] " +
                       std::to_string(failures_) + " failed, " + std::to_string(percent) + "% | " +
                       current_ + " | ";
    if (show_running_) {
        const auto now = steady_clock::now();
        std::size_t in_flight = in_progress_.size();
        for (const auto& [index, until] : waiting_) {
            if (until > now && in_flight > 0) {
                --in_flight;
            }
        }
        line += std::to_string(in_flight) + " in flight | ";
    }
    line += duration_text(elapsed) + " elapsed";
    if (completed_ > 0 && completed_ < total_) {
        const auto eta = elapsed * (total_ - completed_) / completed_;
        line += ", ETA " + duration_text(duration_cast<seconds>(eta));
    }
    std::cerr << "\r\x1b[K" << line << std::flush;
    drawn_ = true;
}

void ProgressDisplay::clear_line() {
    if (live_ && drawn_) {
        std::cerr << "\r\x1b[K";
        drawn_ = false;
    }
}

bool build_runner(TerminalRun& run, const RunSettings& settings,
                  const BatchGeneratorOptions& options, ProgressDisplay& display,
                  std::string_view failure) {
    try {
        run.runner = std::make_unique<BatchGenerator>(
            settings, [&queue = run.queue](Event event) { queue.put(std::move(event)); },
            run.cancel, options);
        return true;
    } catch (const std::exception& e) {
        display.clear_line();
        std::cerr << failure << ": " << terminal_text(e.what()) << '\n';
        return false;
    }
}

RunOutcome follow_run(TerminalRun& run, ProgressDisplay& display, bool json_events,
                      const RunSettings& settings,
                      const std::function<std::string(const RunStartedEvent&)>& start_line,
                      const std::function<void()>& work) {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal_number, &action, nullptr);
    }
    std::thread worker(work);
    RunOutcome outcome;
    bool finished = false;
    bool stop_logged = false;
    bool batch_followed = false;
    std::string last_status_line;
    std::string last_batch_line;
    int latest_started = 0;
    while (!finished) {
        if (interrupt_count > 0 && !stop_logged) {
            run.cancel->set();
            stop_logged = true;
            display.log(
                "Stop requested. Transfers in progress end now; what is done is recorded. Press "
                "Ctrl-C again to quit at once.");
        }
        std::optional<Event> next = run.queue.try_take();
        if (!next) {
            display.redraw();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        const Event& event = *next;
        if (json_events) {
            std::cout << terminal_json(event_to_json(event)) << '\n' << std::flush;
            if (!std::cout) {
                // The reader went away (a closed pipe): the batch goes on without it.
                json_events = false;
                display.log(
                    "Standard output was closed: events are no longer written to it. The batch "
                    "goes on; its results and records are kept as usual.");
            }
        }
        if (const auto* e = std::get_if<RunStartedEvent>(&event)) {
            // The checks before the run passed.
            display.set_total(e->total);
            display.log(start_line(*e));
        } else if (const auto* e = std::get_if<ItemStartedEvent>(&event)) {
            display.item_started(e->index);
            display.set_current_index(e->index);
            latest_started = e->index;
            display.set_current(item_started_current_text(e->filename, e->prompt));
            display.log(item_started_log_line(e->generation_mode, e->prompt));
        } else if (const auto* e = std::get_if<ItemStatusEvent>(&event)) {
            const auto texts = job_status_texts(e->status, e->progress, e->filename,
                                                e->remote_job_id, e->generation_mode);
            // With several items in flight, Current stays on the item started last.
            if (e->index == latest_started) {
                display.set_current(texts.current);
            }
            if (texts.log_line != last_status_line) {
                last_status_line = texts.log_line;
                display.log(texts.log_line);
            }
        } else if (const auto* e = std::get_if<BatchStatusEvent>(&event)) {
            batch_followed = true;
            const std::string line =
                batch_status_current_text(e->status, e->completed, e->failed, e->total);
            display.set_current(line);
            if (line != last_batch_line) {
                last_batch_line = line;
                display.log(line);
            }
        } else if (const auto* e = std::get_if<RetryingItemEvent>(&event)) {
            display.item_waiting(e->index, retry_pause_seconds(e->attempt));
            display.log(retrying_log_line(e->attempt, e->prompt));
        } else if (const auto* e = std::get_if<RunNoticeEvent>(&event)) {
            display.log(e->message);
        } else if (const auto* e = std::get_if<ItemCompletedEvent>(&event)) {
            const bool failed = e->entry.status == EntryStatus::failure;
            outcome.any_failure = outcome.any_failure || failed;
            display.item_done(e->index, failed,
                              (failed ? "Failed " : "Saved ") + e->entry.filename);
            display.log(item_completed_log_line(e->entry.status, e->entry.filename, e->entry.prompt,
                                                e->entry.error, e->entry.seed));
            // The runner ends the batch itself when the account cannot pay; say why.
            if (failed && is_account_blocking_error_message(e->entry.error)) {
                display.log(
                    "Stopping the batch: the OpenAI account cannot generate more. "
                    "After you fix billing, run the failed prompts again.");
            }
        } else if (const auto* e = std::get_if<RunFinishedEvent>(&event)) {
            finished = true;
            outcome.cancelled = e->cancelled;
            outcome.records_error = e->error;
            outcome.refused = e->refused;
            if (!outcome.refused.empty()) {
                break;
            }
            outcome.any_failure = outcome.any_failure || e->failures > 0;
            display.set_current(e->cancelled ? "Stopped" : "Done");
            if (!outcome.records_error.empty()) {
                display.log("Could not write the run records: " + outcome.records_error);
            }
            display.log(run_finished_log_line(e->cancelled, e->successes, e->failures));
            std::error_code error;
            const std::filesystem::path folder =
                std::filesystem::absolute(path_from_utf8(settings.output_folder), error);
            const std::string folder_text =
                error ? settings.output_folder : path_to_utf8(folder.lexically_normal());
            display.log("Output folder: " + folder_text);
            if (batch_followed && e->cancelled &&
                !find_pending_batches(path_from_utf8(settings.output_folder)).empty()) {
                display.log(
                    "To record the batch's results when it has finished, run: "
                    "tessaline-korvanta-batch --collect --output-folder " +
                    shell_quoted(folder_text));
            }
        }
    }
    worker.join();
    display.clear_line();
    return outcome;
}

bool stop_was_asked() {
    return interrupt_count > 0;
}

int exit_code(const RunOutcome& outcome) {
    if (!outcome.refused.empty()) {
        std::cerr << "Could not start batch: " << terminal_text(outcome.refused) << '\n';
        return EXIT_USAGE;
    }
    if (!outcome.records_error.empty()) {
        return EXIT_RECORDS;
    }
    if (outcome.cancelled && interrupt_count > 0) {
        return EXIT_STOPPED;
    }
    return outcome.any_failure ? EXIT_ITEMS_FAILED : EXIT_OK;
}

}  // namespace tk::cli
