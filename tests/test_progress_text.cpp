#include "batch_image_generator/generator/view/progress_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tk {
namespace {

TEST(ProgressText, CurrentTextPrefersFileNameElseFirst80Characters) {
    EXPECT_EQ(item_started_current_text("a.png", "prompt"), "a.png");
    const std::string long_prompt(200, 'x');
    EXPECT_EQ(item_started_current_text("", long_prompt), std::string(80, 'x'));
    // Characters, not bytes: 100 two-byte letters give 80 letters.
    std::string umlauts;
    for (int i = 0; i < 100; ++i) {
        umlauts += "ä";
    }
    EXPECT_EQ(item_started_current_text("", umlauts).size(), 160u);
    EXPECT_EQ(item_started_log_line(GenerationMode::video, long_prompt),
              "Starting video: " + long_prompt);
}

TEST(ProgressText, JobStatusTexts) {
    struct Case {
        std::string status;
        int progress;
        std::string filename, job_id;
        GenerationMode mode;
        std::string current, line;
    };
    const std::vector<Case> cases = {
        {"in_progress", 45, "clip.mp4", "video_123", GenerationMode::video,
         "clip.mp4 | In Progress 45%", "Video job in progress 45%: clip.mp4 (video_123)"},
        {"submitted", 5, "a.png", "p-1", GenerationMode::image, "a.png | Submitted 5%",
         "Local job submitted 5%: a.png (p-1)"},
        {"queued", 0, "clip.mp4", "", GenerationMode::video, "clip.mp4 | Queued",
         "Video job queued: clip.mp4"},
        {"RUNNING", 0, "", "", GenerationMode::image, "| Running", "Local job running: "},
    };
    for (const auto& c : cases) {
        const auto texts = job_status_texts(c.status, c.progress, c.filename, c.job_id, c.mode);
        EXPECT_EQ(texts.current, c.current) << c.status;
        EXPECT_EQ(texts.log_line, c.line) << c.status;
    }
}

TEST(ProgressText, ItemAndRunLines) {
    EXPECT_EQ(retrying_log_line(1, "a cat"), "Retrying prompt (attempt 2): a cat");
    EXPECT_EQ(item_completed_log_line(EntryStatus::success, "a.png", "a cat", ""),
              "Saved a.png for prompt: a cat");
    EXPECT_EQ(item_completed_log_line(EntryStatus::failure, "a.png", "a cat", "boom"),
              "Failed a.png for prompt: a cat | boom");
    EXPECT_EQ(run_finished_log_line(true, 2, 1), "Batch stopped. Successes: 2. Failures: 1.");
    EXPECT_EQ(run_finished_log_line(false, 0, 0), "Batch finished. Successes: 0. Failures: 0.");
    EXPECT_EQ(billing_dialog_text("Quota."),
              "Quota.\n\nThis is coming from your OpenAI account billing or quota settings, not "
              "from the GUI. The current batch will stop now. After you fix billing, use Retry "
              "Failed.");
}

TEST(ProgressText, RunTimingShowsThePaceOnceTwoItemsFinished) {
    using std::chrono::seconds;
    struct Case {
        long long elapsed;
        int finished, total;
        bool running;
        std::string text;
    };
    const std::vector<Case> cases = {
        {0, 0, 10, true, "Elapsed 0:00"},
        {75, 1, 10, true, "Elapsed 1:15"},
        // 2 in 60 s: 2.0 per minute, 8 left take 4 minutes.
        {60, 2, 10, true, "Elapsed 1:00 \u00b7 2.0 per minute \u00b7 about 4:00 left"},
        {90, 3, 4, true, "Elapsed 1:30 \u00b7 2.0 per minute \u00b7 about 0:30 left"},
        {3725, 100, 400, true, "Elapsed 1:02:05 \u00b7 1.6 per minute \u00b7 about 3:06:15 left"},
        // Every item finished, or the batch ended: no time left is guessed.
        {40, 4, 4, true, "Elapsed 0:40 \u00b7 6.0 per minute"},
        {40, 3, 10, false, "Elapsed 0:40 \u00b7 4.5 per minute"},
        // Two items within the first second: no rate yet.
        {0, 2, 10, true, "Elapsed 0:00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run_timing_text(seconds(c.elapsed), c.finished, c.total, c.running), c.text)
            << c.elapsed << " s, " << c.finished << " of " << c.total;
    }
}

TEST(ProgressText, WindowTitleCarriesTheProgressWhileRunning) {
    EXPECT_EQ(window_title(false, 0.5), "Tessaline Korvanta");
    EXPECT_EQ(window_title(true, 0.0), "0% - Tessaline Korvanta");
    EXPECT_EQ(window_title(true, 0.42), "42% - Tessaline Korvanta");
    EXPECT_EQ(window_title(true, 2.0 / 3.0), "67% - Tessaline Korvanta");
    EXPECT_EQ(window_title(true, 1.5), "100% - Tessaline Korvanta");
}

}  // namespace
}  // namespace tk
