#include "batch_image_generator/generator/view/progress_text.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tk
