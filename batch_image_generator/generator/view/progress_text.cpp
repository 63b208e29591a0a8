#include "batch_image_generator/generator/view/progress_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "batch_image_generator/support/text.h"

namespace tk {
namespace {

// Longest prompt excerpt, in characters (code points), shown as the current item.
constexpr std::size_t CURRENT_PROMPT_CHARACTERS = 80;

}  // namespace

std::string item_started_current_text(std::string_view filename, std::string_view prompt) {
    if (!filename.empty()) {
        return std::string(filename);
    }
    const std::u32string cps = to_code_points(prompt);
    if (cps.size() <= CURRENT_PROMPT_CHARACTERS) {
        return std::string(prompt);
    }
    std::string out;
    for (size_t i = 0; i < CURRENT_PROMPT_CHARACTERS; ++i) {
        append_utf8(out, cps[i]);
    }
    return out;
}

std::string item_started_log_line(GenerationMode generation_mode, std::string_view prompt) {
    return "Starting " + std::string(to_text(generation_mode)) + ": " + std::string(prompt);
}

std::string display_job_status(std::string_view status) {
    std::string out;
    bool word_start = true;
    for (const char32_t c : to_code_points(status)) {
        if (c == U'_' || c == U' ') {
            append_utf8(out, U' ');
            word_start = true;
            continue;
        }
        std::string one;
        append_utf8(one, c);
        if (word_start) {
            // Upper-case the first letter of the word; ASCII covers the job states in use.
            if (c >= U'a' && c <= U'z') {
                one[0] = static_cast<char>(one[0] - 'a' + 'A');
            }
            out += one;
        } else {
            out += to_lower(one);
        }
        word_start = false;
    }
    return out;
}

JobStatusTexts job_status_texts(std::string_view status, int progress, std::string_view filename,
                                std::string_view remote_job_id, GenerationMode generation_mode) {
    const std::string shown = display_job_status(status);
    std::string suffix;
    if (progress != 0) {
        suffix.append(" ").append(std::to_string(progress)).append("%");
    }
    JobStatusTexts texts;
    texts.current = trim(std::string(filename) + " | " + shown + suffix);
    const std::string label = generation_mode == GenerationMode::video ? "Video job" : "Local job";
    texts.log_line = label + " " + to_lower(shown) + suffix + ": " + std::string(filename);
    if (!remote_job_id.empty()) {
        texts.log_line += " (" + std::string(remote_job_id) + ")";
    }
    return texts;
}

std::string retrying_log_line(int attempt, std::string_view prompt) {
    return "Retrying prompt (attempt " + std::to_string(attempt + 1) + "): " + std::string(prompt);
}

std::string item_completed_log_line(EntryStatus status, std::string_view filename,
                                    std::string_view prompt, std::string_view error,
                                    std::optional<std::int64_t> seed) {
    const std::string seed_text = seed ? " (seed " + std::to_string(*seed) + ")" : std::string();
    if (status == EntryStatus::success) {
        return "Saved " + std::string(filename) + " for prompt: " + std::string(prompt) + seed_text;
    }
    return "Failed " + std::string(filename) + " for prompt: " + std::string(prompt) + seed_text +
           " | " + std::string(error);
}

std::string run_finished_log_line(bool cancelled, int successes, int failures) {
    return std::string(cancelled ? "Batch stopped." : "Batch finished.") +
           " Successes: " + std::to_string(successes) + ". Failures: " + std::to_string(failures) +
           ".";
}

std::string billing_dialog_text(std::string_view error) {
    return std::string(error) +
           "\n\nThis is coming from your OpenAI account billing or quota settings, not from the "
           "GUI. The current batch will stop now. After you fix billing, use Retry Failed.";
}

std::string batch_status_current_text(std::string_view status, int completed, int failed,
                                      int total) {
    std::string text = "OpenAI batch " + display_job_status(status) + ": ";
    if (total <= 0) {
        return text + "waiting for the service";
    }
    text += std::to_string(completed) + " of " + std::to_string(total) + " done";
    if (failed > 0) {
        text += ", " + std::to_string(failed) + " failed";
    }
    return text;
}

namespace {

// M:SS, or H:MM:SS from an hour on.
std::string clock_text(long long seconds) {
    seconds = std::max(0LL, seconds);
    const long long hours = seconds / 3600;
    const long long minutes = seconds / 60 % 60;
    char text[32];
    if (hours > 0) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", hours, minutes, seconds % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", minutes, seconds % 60);
    }
    return text;
}

}  // namespace

std::string run_timing_text(std::chrono::seconds elapsed, int finished, int total, bool running) {
    std::string text = "Elapsed " + clock_text(elapsed.count());
    if (finished < 2 || elapsed.count() <= 0) {
        return text;
    }
    const double per_minute = finished * 60.0 / static_cast<double>(elapsed.count());
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f", per_minute);
    text += std::string(" \u00b7 ") + rate + " per minute";
    if (running && total > finished) {
        const double left = (total - finished) * 60.0 / per_minute;
        text += " \u00b7 about " + clock_text(std::llround(left)) + " left";
    }
    return text;
}

std::string window_title(bool running, double progress) {
    if (!running) {
        return std::string(WINDOW_TITLE);
    }
    const long percent = std::lround(std::clamp(progress, 0.0, 1.0) * 100);
    return std::to_string(percent) + "% - " + std::string(WINDOW_TITLE);
}

}  // namespace tk
