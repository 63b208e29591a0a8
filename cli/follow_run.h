#pragma once
// What the run and collect commands share: the runner they build, the progress shown on stderr
// while it works, the signals that stop it, and the exit code of how it ended.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "batch_image_generator/generator/run/batch_runner.h"
#include "batch_image_generator/support/event_queue.h"

namespace tk::cli {

// Shows the run on stderr: a live status line on a terminal, timestamped log lines otherwise.
class ProgressDisplay {
  public:
    ProgressDisplay(bool live, bool show_running);

    // One timestamped line, control characters escaped.
    void log(const std::string& message);
    void set_total(int total) { total_ = total; }
    void set_current(const std::string& text);
    // An item started: it has a request in flight.
    void item_started(int index);
    // An item waits `seconds` before its next attempt: meanwhile nothing of it is in flight.
    void item_waiting(int index, double seconds);
    // An item completed; Current, when it showed this item, shows `current_text`.
    void item_done(int index, bool failed, const std::string& current_text);
    void set_current_index(int index) { current_index_ = index; }
    // Draws the live line again (nothing when not live).
    void redraw();
    // Takes the live line off the screen.
    void clear_line();

  private:
    bool live_;
    bool show_running_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point started_;
    int total_ = 0;
    int completed_ = 0;
    int failures_ = 0;
    std::string current_ = "-";
    int current_index_ = 0;
    // The items started and not completed, and among them those waiting before a retry (until
    // when): the others have a request in flight.
    std::set<int> in_progress_;
    std::map<int, std::chrono::steady_clock::time_point> waiting_;
};

// A runner and the two things the terminal holds of it: the queue its events arrive in and the
// flag that stops it.
struct TerminalRun {
    EventQueue<Event> queue;
    std::shared_ptr<CancelFlag> cancel = std::make_shared<CancelFlag>();
    std::unique_ptr<BatchGenerator> runner;
};

// Builds `run.runner` for `settings` with its events going to `run.queue`. When the runner
// refuses the settings, writes "{failure}: {why}" to stderr and returns false.
bool build_runner(TerminalRun& run, const RunSettings& settings,
                  const BatchGeneratorOptions& options, ProgressDisplay& display,
                  std::string_view failure);

// How a run ended, as the exit code needs it.
struct RunOutcome {
    bool cancelled = false;
    bool any_failure = false;
    std::string records_error;
    std::string refused;
};

// Runs `work` (a run or a collection) on a worker thread and shows the events of `run` until
// its run_finished; the first Ctrl-C (SIGTERM, SIGHUP) stops the runner, a second one exits at
// once with 128 + its number. `start_line` gives the log line of run_started. With
// `json_events`, every event is also written to stdout as one JSON object per line.
RunOutcome follow_run(TerminalRun& run, ProgressDisplay& display, bool json_events,
                      const RunSettings& settings,
                      const std::function<std::string(const RunStartedEvent&)>& start_line,
                      const std::function<void()>& work);

// Whether the user asked for a stop (Ctrl-C, SIGTERM or SIGHUP) while a run was followed.
bool stop_was_asked();

// The exit code of `outcome`; a refused start is written to stderr as "Could not start batch:".
int exit_code(const RunOutcome& outcome);

}  // namespace tk::cli
