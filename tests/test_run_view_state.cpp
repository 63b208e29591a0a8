/*
 * Feeds hand-made run events to a RunViewState and compares what it would show with literal
 * expectations. The small builder functions make the events, and Driver passes them on and
 * collects the log lines and dialog texts, which the state hands back to its caller as results.
 * Shown then freezes the state and those collected texts into one value, so a table row is a list
 * of steps plus one expected result. The usual order is prompts loaded, run starting, item events,
 * run finished; several rows leave out or repeat a step on purpose. The last three tests cover
 * repeated job statuses, saved paths and the settings snapshot.
 */
#include "batch_image_generator/generator/view/run_view_state.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tk {
namespace {

// Compared word for word with what stop_requested returns, so a change of wording in the state has
// to be repeated here.
const std::string STOP_LINE =
    "Stop requested. The current item may still finish or stop on its next safe checkpoint.";
const std::string BILLING = "Billing hard limit has been reached.";

// The item is shared and const: the completion event carries this same pointer, and Driver later
// reads the prompt back through failed_items.
PromptItemPtr item(const std::string& prompt) {
    return std::make_shared<const PromptItem>(PromptItem{.prompt = prompt});
}

RunStartedEvent run_started(int total) {
    RunStartedEvent event;
    event.total = total;
    return event;
}

// The total is fixed at 3 whatever the batch size. The prompt is built from the index, so index 2
// gives "prompt 2", the text expected in the start lines and in Current when the filename is
// empty.
ItemStartedEvent started(int index, const std::string& filename) {
    return ItemStartedEvent{index, 3, "prompt " + std::to_string(index), filename,
                            GenerationMode::image};
}

// The job id is derived from the index, so item 1 at 60% is expected to log as "Video job in
// progress 60%: a.mp4 (video_1)".
ItemStatusEvent in_progress(int index, const std::string& filename, int percent) {
    return ItemStatusEvent{index,         filename, GenerationMode::video,
                           "in_progress", percent,  "video_" + std::to_string(index)};
}

// The filename comes from the prompt and always ends in .png, even for an item that was started as
// a.mp4. That is why the interleaved case expects "Saved a.png". The output path is left unset, so
// the saved line falls back to this filename.
ItemCompletedEvent completed(const PromptItemPtr& from, bool ok, const std::string& error = "") {
    ItemCompletedEvent event;
    event.entry.status = ok ? EntryStatus::success : EntryStatus::failure;
    event.entry.prompt = from->prompt;
    event.entry.filename = from->prompt + ".png";
    event.entry.error = error;
    event.item = from;
    return event;
}

// The closing log line takes its numbers from this event and not from the counters: a later test
// sends one success here without any completion and still expects "Successes: 1".
RunFinishedEvent finished(bool cancelled, int successes, int failures,
                          const std::string& error = "") {
    RunFinishedEvent event;
    event.cancelled = cancelled;
    event.successes = successes;
    event.failures = failures;
    event.error = error;
    return event;
}

// The state and every log line and dialog the events asked for, as one value.
struct Shown {
    // The expected values list total, completed, failed and in flight, in that order. {3, 2, 1, 1}
    // means two of three are done, one of those two failed, and one is still running.
    RunCounters counters;
    std::string current;
    // Completed items over the total, so two of three give 2.0 / 3.0. Failed items count as
    // completed.
    double progress = 0;
    std::vector<std::string> failed;  // prompts of the failed items
    // Run, Stop, Retry Failed, Clear.
    std::vector<bool> allowed;
    std::vector<std::string> log;
    std::vector<std::string> dialogs;  // billing messages, then records errors
};

// Drives a RunViewState as the window does and records what it shows.
struct Driver {
    // Lives as long as the Driver, so whatever the state remembers between batches stays in force
    // for all steps of one case.
    RunViewState state;
    std::vector<std::string> log;
    std::vector<std::string> dialogs;

    // "/out" is passed both inside the settings and as the separate folder argument. Saved paths
    // below it are expected in shortened form.
    void start(std::size_t count) {
        RunSettings settings;
        settings.output_folder = "/out";
        state.run_starting(settings, count, "/out");
    }
    void event(const Event& e) {
        RunEventOutcome outcome = state.apply(e);
        log.insert(log.end(), outcome.log_lines.begin(), outcome.log_lines.end());
        // An empty string means that no dialog is wanted. The two checks are independent, so one
        // event could add both, the billing message first.
        if (!outcome.actionable_error.empty()) {
            dialogs.push_back(outcome.actionable_error);
        }
        if (!outcome.records_error.empty()) {
            dialogs.push_back(outcome.records_error);
        }
    }
    void stop() {
        // The optional is empty when no batch runs, and then nothing is logged.
        if (const auto line = state.stop_requested()) {
            log.push_back(*line);
        }
    }
    Shown shown() const {
        // Positional initialisation, so the values must follow the field order of Shown. The two
        // empty braces are the failed prompts and the allowed actions, filled in below.
        Shown out{state.counters(), state.current(), state.progress(), {}, {}, log, dialogs};
        for (const PromptItemPtr& failed : state.failed_items()) {
            out.failed.push_back(failed->prompt);
        }
        // The order must match the one given at the field, because the expected vectors are
        // compared by position.
        out.allowed = {state.can_start(), state.can_stop(), state.can_retry_failed(),
                       state.can_clear()};
        return out;
    }
};

struct Case {
    const char* name;
    // Takes the Driver by reference so that its state and logs can be read after the steps.
    // Lambdas that capture the items by reference are fine here, as they run before the test body
    // ends.
    std::function<void(Driver&)> steps;
    Shown expected;
};

TEST(RunViewState, EventSequencesGiveCountersCurrentFailedItemsAndActions) {
    const PromptItemPtr a = item("a"), b = item("b"), c = item("c");
    // With prompts loaded and no failures, Run and Clear are allowed. Clear is also expected to be
    // allowed with nothing loaded, while Run is not.
    const std::vector<bool> idle_loaded = {true, false, false, true};
    const std::vector<bool> idle_with_failures = {true, false, true, true};
    // Stop is the one action allowed during a batch. The state stays busy until the run-finished
    // event, even when all items have completed.
    const std::vector<bool> busy = {false, true, false, false};
    const std::vector<Case> cases = {
        {"nothing loaded", [](Driver&) {}, {{}, "-", 0.0, {}, {false, false, false, true}, {}, {}}},
        {"three items in flight",
         [](Driver& d) {
             d.state.prompts_loaded(3);
             d.start(3);
             d.event(run_started(3));
             for (int i = 1; i <= 3; ++i) {
                 d.event(started(i, "f" + std::to_string(i) + ".png"));
             }
         },
         {{3, 0, 0, 3},
          "f3.png",
          0.0,
          {},
          busy,
          {"Starting image: prompt 1", "Starting image: prompt 2", "Starting image: prompt 3"},
          {}}},
        {"completions out of order",
         [&](Driver& d) {
             d.state.prompts_loaded(3);
             d.start(3);
             d.event(run_started(3));
             for (int i = 1; i <= 3; ++i) {
                 // With an empty filename, Current falls back to the prompt, hence the expected
                 // "prompt 3".
                 d.event(started(i, ""));
             }
             // Completions arrive as b, c, a. The failed list keeps that arrival order, so it is
             // expected as b, a and not in batch order.
             d.event(completed(b, false, "rejected"));
             d.event(completed(c, true));
             // Drops the earlier lines so that the expected log holds just what the next event
             // adds. Other cases do the same.
             d.log.clear();
             d.event(completed(a, false, "timed out"));
         },
         {{3, 3, 2, 0},
          "prompt 3",
          1.0,
          {"b", "a"},
          busy,
          {"Failed a.png for prompt: a | timed out"},
          {}}},
        {"interleaved items: Current follows the item started last, the others only log",
         [&](Driver& d) {
             d.state.prompts_loaded(3);
             d.start(3);
             d.event(run_started(3));
             d.event(started(1, "a.mp4"));
             d.event(started(2, "b.mp4"));
             d.event(in_progress(1, "a.mp4", 40));
             d.event(in_progress(2, "b.mp4", 10));
             d.event(started(3, "c.mp4"));
             d.event(completed(b, false, "rejected"));
             // A late status for an item that has already failed must not take over Current.
             d.event(in_progress(2, "b.mp4", 90));
             // Item 3 was started last, so its status does change Current, to "c.mp4 | In Progress
             // 5%". The later events of item 1 leave that text as it is.
             d.event(in_progress(3, "c.mp4", 5));
             d.log.clear();
             d.event(in_progress(1, "a.mp4", 60));
             d.event(completed(a, true));
         },
         {{3, 2, 1, 1},
          "c.mp4 | In Progress 5%",
          2.0 / 3.0,
          {"b"},
          busy,
          {"Video job in progress 60%: a.mp4 (video_1)", "Saved a.png for prompt: a"},
          {}}},
        {"a run notice goes to the log and leaves Current alone",
         [](Driver& d) {
             d.state.prompts_loaded(1);
             d.start(1);
             d.event(run_started(1));
             d.event(started(1, "a.png"));
             d.log.clear();
             d.event(RunNoticeEvent{"The websocket closed; polling the history instead."});
         },
         {{1, 0, 0, 1},
          "a.png",
          0.0,
          {},
          busy,
          {"The websocket closed; polling the history instead."},
          {}}},
        {"two of three completed",
         [&](Driver& d) {
             d.state.prompts_loaded(3);
             d.start(3);
             d.event(run_started(3));
             d.event(started(1, "a.png"));
             d.event(started(2, "b.png"));
             // b finishes before a, but Current still names b.png because it was started last.
             // With no item in flight the batch is still busy, since the third has not completed.
             d.event(completed(b, true));
             d.event(completed(a, true));
             d.log.clear();
         },
         {{3, 2, 0, 0}, "b.png", 2.0 / 3.0, {}, busy, {}, {}}},
        {"stop, then the batch ends cancelled",
         [&](Driver& d) {
             d.state.prompts_loaded(3);
             d.start(3);
             d.event(run_started(3));
             d.event(started(1, "a.png"));
             d.log.clear();
             d.stop();
             // A second request during the same batch returns the line again, so it is expected
             // twice.
             d.stop();
             d.event(completed(a, true));
             // A cancelled end shows "Stopped" and leaves progress at 1/3 instead of filling it
             // up.
             d.event(finished(true, 1, 0));
         },
         {{3, 1, 0, 0},
          "Stopped",
          1.0 / 3.0,
          {},
          idle_loaded,
          {STOP_LINE, STOP_LINE, "Saved a.png for prompt: a",
           "Batch stopped. Successes: 1. Failures: 0."},
          {}}},
        {"stop while idle does nothing",
         [](Driver& d) {
             d.state.prompts_loaded(2);
             d.stop();
         },
         {{2, 0, 0, 0}, "-", 0.0, {}, idle_loaded, {}, {}}},
        {"run_finished with a records error",
         [&](Driver& d) {
             d.state.prompts_loaded(1);
             d.start(1);
             d.event(run_started(1));
             d.event(started(1, "a.png"));
             d.event(completed(a, false, "rejected"));
             d.log.clear();
             // The log line gets a prefix and comes before the summary, while the dialog shows the
             // bare error text.
             d.event(finished(false, 0, 1, "Could not write manifest.json: disk full"));
         },
         {{1, 1, 1, 0},
          "Done",
          1.0,
          {"a"},
          idle_with_failures,
          {"Could not write the run records: Could not write manifest.json: disk full",
           "Batch finished. Successes: 0. Failures: 1."},
          {"Could not write manifest.json: disk full"}}},
        {"prompts loaded after a finished run start over",
         [&](Driver& d) {
             d.state.prompts_loaded(2);
             d.start(2);
             d.event(run_started(2));
             d.event(completed(a, true));
             d.event(completed(b, false, "rejected"));
             d.event(finished(false, 1, 1));
             d.log.clear();
             // Loading resets completed, failed, progress and Current as well as setting the
             // total, so Retry Failed is no longer allowed.
             d.state.prompts_loaded(5);
         },
         {{5, 0, 0, 0}, "-", 0.0, {}, idle_loaded, {}, {}}},
        {"an invalid file keeps the finished run's counters and failures",
         [&](Driver& d) {
             d.state.prompts_loaded(2);
             d.start(2);
             d.event(run_started(2));
             d.event(completed(a, true));
             d.event(completed(b, false, "rejected"));
             d.event(finished(false, 1, 1));
             d.log.clear();
             // Unlike prompts_loaded, this changes the total alone. The result is a total of 0
             // beside 2 completed, progress still 1.0, Run refused, and Retry Failed allowed
             // because b is kept.
             d.state.set_loaded_count(0);
             d.state.preview_counted(0);
         },
         {{0, 2, 1, 0}, "Done", 1.0, {"b"}, {false, false, true, true}, {}, {}}},
        {"the preview count waits while a batch runs",
         [&](Driver& d) {
             d.state.prompts_loaded(2);
             d.start(2);
             // The total stays at 2, since a new count during a batch would upset its progress.
             d.state.preview_counted(7);
         },
         {{2, 0, 0, 0}, "-", 0.0, {}, busy, {}, {}}},
        {"a start over a finished run drops its failures; a runner that cannot be built "
         "returns to idle",
         [&](Driver& d) {
             d.state.prompts_loaded(1);
             d.start(1);
             d.event(completed(a, false, "rejected"));
             d.event(finished(false, 0, 1));
             d.log.clear();
             // Starting already empties the failed list and the completed count, so they do not
             // come back when the run is called off in the next step.
             d.start(1);
             d.state.run_not_started();
         },
         {{1, 0, 0, 0}, "-", 0.0, {}, idle_loaded, {}, {}}},
        {"clear",
         [&](Driver& d) {
             d.state.prompts_loaded(1);
             d.start(1);
             d.event(completed(a, false, "rejected"));
             d.event(finished(false, 0, 1));
             d.log.clear();
             // The total goes to zero too, which is why Run is refused afterwards.
             d.state.cleared();
         },
         {{}, "-", 0.0, {}, {false, false, false, true}, {}, {}}},
        {"a billing message is explained once, also after clear and in later batches",
         [&](Driver& d) {
             // Four billing failures in two rounds give two dialogs: one for each distinct text,
             // in the first round. Neither cleared nor a new batch makes the state forget them.
             for (int round = 0; round < 2; ++round) {
                 d.state.prompts_loaded(3);
                 d.start(3);
                 d.event(completed(a, false, BILLING));
                 d.event(completed(b, false, "Billing hard limit reached (other text)."));
                 d.event(finished(true, 0, 2));
                 d.state.cleared();
             }
             d.log.clear();
         },
         {{},
          "-",
          0.0,
          {},
          {false, false, false, true},
          {},
          {BILLING,
           "Billing hard limit reached "
           "(other text)."}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Driver for each case, because remembered billing messages and collected logs would
        // otherwise leak into the next one.
        Driver driver;
        c.steps(driver);
        const Shown got = driver.shown();
        EXPECT_EQ(got.counters, c.expected.counters);
        EXPECT_EQ(got.current, c.expected.current);
        // Allows for rounding in fractions such as 2.0 / 3.0.
        EXPECT_DOUBLE_EQ(got.progress, c.expected.progress);
        EXPECT_EQ(got.failed, c.expected.failed);
        EXPECT_EQ(got.allowed, c.expected.allowed);
        EXPECT_EQ(got.log, c.expected.log);
        EXPECT_EQ(got.dialogs, c.expected.dialogs);
    }
}

TEST(RunViewState, RepeatedJobStatusLogsOnceAndANewBatchLogsItAgain) {
    Driver d;
    d.state.prompts_loaded(1);
    d.start(1);
    d.event(ItemStartedEvent{1, 1, "a clip", "clip.mp4", GenerationMode::video});
    d.log.clear();
    // Five identical statuses give one log line. A changed percentage, 45 after 5, gives another.
    for (int i = 0; i < 5; ++i) {
        d.event(ItemStatusEvent{1, "clip.mp4", GenerationMode::video, "in_progress", 5, "v1"});
    }
    d.event(ItemStatusEvent{1, "clip.mp4", GenerationMode::video, "in_progress", 45, "v1"});
    EXPECT_EQ(d.state.current(), "clip.mp4 | In Progress 45%");
    d.event(finished(false, 1, 0));
    // A new start forgets the last logged status, so the same 45% is logged once more.
    d.start(1);
    d.event(ItemStatusEvent{1, "clip.mp4", GenerationMode::video, "in_progress", 45, "v1"});
    const std::vector<std::string> expected = {
        "Video job in progress 5%: clip.mp4 (v1)", "Video job in progress 45%: clip.mp4 (v1)",
        "Batch finished. Successes: 1. Failures: 0.", "Video job in progress 45%: clip.mp4 (v1)"};
    EXPECT_EQ(d.log, expected);
}

TEST(RunViewState, SavedLinesNameFilesUnderTheOutputFolder) {
    struct PathCase {
        std::string output_path, shown;
    };
    // Only a path below "/out" keeps its subfolder. A path elsewhere and an empty one both show
    // the plain filename.
    const std::vector<PathCase> cases = {
        {"/out/heroes/knight.png", "heroes/knight.png"},
        {"/out/knight.png", "knight.png"},
        {"/elsewhere/knight.png", "knight.png"},
        {"", "knight.png"},
    };
    // One Driver serves all rows. Each completion appends a line, so checking the last one is
    // enough.
    Driver d;
    d.state.prompts_loaded(1);
    d.start(1);
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.output_path);
        ItemCompletedEvent event;
        event.entry.status = EntryStatus::success;
        event.entry.filename = "knight.png";
        event.entry.prompt = "a knight";
        event.entry.output_path = c.output_path;
        d.event(event);
        EXPECT_EQ(d.log.back(), "Saved " + c.shown + " for prompt: a knight");
    }
}

TEST(RunViewState, KeepsTheRunsSettingsSnapshot) {
    RunViewState state;
    // No settings exist before the first start, so the optional is empty.
    EXPECT_FALSE(state.run_settings());
    RunSettings settings;
    settings.model = "gpt-image-1";
    state.run_starting(settings, 1, "/out");
    ASSERT_TRUE(state.run_settings());
    EXPECT_EQ(state.run_settings()->model, "gpt-image-1");
    EXPECT_TRUE(state.running());
    // During a run the request returns a line, which counts as true here, and also switches the
    // state to stopping.
    EXPECT_TRUE(state.stop_requested());
    EXPECT_TRUE(state.stopping());
    // The finished event ends stopping, but the settings stay readable.
    state.apply(finished(true, 0, 0));
    EXPECT_FALSE(state.stopping());
    EXPECT_EQ(state.run_settings()->model, "gpt-image-1") << "kept after the batch";
}

}  // namespace
}  // namespace tk
