#pragma once
// The texts a front end shows for run events: the "Current" line, Run History lines and the
// billing dialog. Pure functions, shared by the window and the command line.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "batch_image_generator/enums.h"

namespace tk {

// Current item text when an item starts: the file name, or the first 80 characters of the
// prompt when there is no file name.
std::string item_started_current_text(std::string_view filename, std::string_view prompt);
// "Starting {generation_mode}: {prompt}"
std::string item_started_log_line(GenerationMode generation_mode, std::string_view prompt);

// A job status ("in_progress") for display: underscores to blanks, each word capitalised
// ("In Progress").
std::string display_job_status(std::string_view status);

struct JobStatusTexts {
    std::string current;   // "{filename} | {Status}{ 45%}"
    std::string log_line;  // "{Video job|Local job} {status}{ 45%}: {filename}{ (job id)}"
};
JobStatusTexts job_status_texts(std::string_view status, int progress, std::string_view filename,
                                std::string_view remote_job_id, GenerationMode generation_mode);

// The Current text while half-price batches run: "OpenAI batch {Status}: {completed} of
// {total} done{, {failed} failed}" ("... waiting for the service" before it counts them).
std::string batch_status_current_text(std::string_view status, int completed, int failed,
                                      int total);

// "Retrying prompt (attempt {attempt + 1}): {prompt}"
std::string retrying_log_line(int attempt, std::string_view prompt);

// "Saved {filename} for prompt: {prompt}" or "Failed {filename} for prompt: {prompt} | {error}";
// with a seed, " (seed {seed})" follows the prompt.
std::string item_completed_log_line(EntryStatus status, std::string_view filename,
                                    std::string_view prompt, std::string_view error,
                                    std::optional<std::int64_t> seed = std::nullopt);

// "Batch stopped. ..." or "Batch finished. Successes: {s}. Failures: {f}."
std::string run_finished_log_line(bool cancelled, int successes, int failures);

// The pace of a batch: "Elapsed {time}", then, once two items finished, " · {rate} per minute ·
// about {time} left" (the left time only while items remain; none once the batch ended).
// Times read M:SS, or H:MM:SS from an hour on; the rate has one decimal.
std::string run_timing_text(std::chrono::seconds elapsed, int finished, int total, bool running);

inline constexpr std::string_view WINDOW_TITLE = "Tessaline Korvanta";
// The window's title: WINDOW_TITLE, led by the progress while a batch runs ("42% - ...").
std::string window_title(bool running, double progress);

inline constexpr std::string_view BILLING_DIALOG_TITLE = "OpenAI Billing / Quota Error";
// The billing and quota dialog's text for an account-blocking error.
std::string billing_dialog_text(std::string_view error);

}  // namespace tk
