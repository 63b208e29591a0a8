#pragma once
// What a front end shows of a batch and which actions it offers, kept without any toolkit: the
// counters, the Current text, the progress fraction, the failed items for "Retry Failed", the
// settings of the running batch, and the rules by which the user's actions and the runner's
// events change them. The window shows this state; it decides nothing about it.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "batch_image_generator/generator/run/events.h"
#include "batch_image_generator/models.h"

namespace tk {

struct RunCounters {
    int total = 0;      // the batch's items, or the loaded items a run would generate
    int completed = 0;  // finished items, successful or failed
    int failed = 0;     // failed items among the completed ones
    int running = 0;    // items started and not yet completed
    bool operator==(const RunCounters&) const = default;
};

// What an event asks of the window beyond showing the new state, in this order: write the log
// lines, then explain an account-blocking failure, then report records that could not be
// written.
struct RunEventOutcome {
    std::vector<std::string> log_lines;
    // A billing or quota message not explained before: the window shows the billing dialog.
    std::string actionable_error;
    // The batch ended (run_finished).
    bool finished = false;
    // run_finished's error: the run records could not be written.
    std::string records_error;
    // run_finished's refusal: a check before the first request failed and nothing started;
    // the window shows it in the "Could not start batch" dialog.
    std::string start_refused;
};

class RunViewState {
  public:
    // ---- the user's actions ----

    // A new prompt list of `count` items replaced the old one: the counters start over with
    // Total `count`, and the failed items of the last batch are dropped.
    void prompts_loaded(std::size_t count);
    // The loaded list changed without starting over (an invalid file leaves none loaded; a
    // retry loads the failed items): only what Run may do changes.
    void set_loaded_count(std::size_t count);
    // The preview counted `to_run` items a run would generate; Total shows it unless a batch
    // is running, whose Total is the batch's.
    void preview_counted(std::size_t to_run);
    // Clear: nothing loaded, counters and failed items reset. The explained billing messages
    // are kept.
    void cleared();
    // A batch of `count` items starts with `settings`: running, counters reset with Total
    // `count`, failed items dropped. The output folder's absolute form names saved files in
    // the log lines.
    void run_starting(const RunSettings& settings, std::size_t count,
                      std::filesystem::path output_root);
    // The runner could not be built: back to idle; the counters stay reset.
    void run_not_started();
    // The output folder's records hold `count` failures of earlier runs (latest_failures):
    // "Retry Failed" can queue them when the last batch left none.
    void set_recorded_failures(std::size_t count) { recorded_failures_ = count; }
    // "Stop" pressed: the log line to write, or nothing when no batch runs.
    std::optional<std::string> stop_requested();

    // ---- the runner's events ----
    // Applies one event in arrival order. run_started also marks a batch as running;
    // run_finished ends it. With several items in flight, Current shows the item started last:
    // its status events update Current, the other items' events are only logged.
    RunEventOutcome apply(const Event& event);

    // ---- what is shown ----
    const RunCounters& counters() const { return counters_; }
    const std::string& current() const { return current_; }
    // 0..1: Completed over Total when the last item completed, 0 after a reset.
    double progress() const { return progress_; }
    bool running() const { return running_; }
    // True from the start until run_started: the batch is being checked against the service.
    bool checking() const { return checking_; }
    // True from "Stop" until the batch ends.
    bool stopping() const { return stopping_; }
    // The failed items of the last batch, in the order they completed.
    const PromptItems& failed_items() const { return failed_items_; }
    // The settings snapshot of the running or last batch.
    const std::optional<RunSettings>& run_settings() const { return run_settings_; }

    // ---- what the user may do ----
    bool can_start() const { return !running_ && loaded_count_ > 0; }
    bool can_stop() const { return running_; }
    bool can_retry_failed() const {
        return !running_ && (!failed_items_.empty() || recorded_failures_ > 0);
    }
    bool can_clear() const { return !running_; }

  private:
    void reset_counters(std::size_t total);
    std::string path_in_output_folder(const std::string& output_path,
                                      const std::string& filename) const;

    RunCounters counters_;
    std::string current_ = "-";
    double progress_ = 0.0;
    bool running_ = false;
    bool checking_ = false;
    bool stopping_ = false;
    std::size_t loaded_count_ = 0;
    PromptItems failed_items_;
    std::size_t recorded_failures_ = 0;
    std::optional<RunSettings> run_settings_;
    std::filesystem::path output_root_;
    // The index of the item started last (0 before any): with several items in flight,
    // Current follows it and the status events of the others leave Current alone.
    int current_index_ = 0;
    // The last job-status line logged: polls that repeat it log nothing.
    std::string last_status_line_;
    // Billing and quota messages already explained; kept for the life of the window.
    std::set<std::string> explained_errors_;
};

}  // namespace tk
