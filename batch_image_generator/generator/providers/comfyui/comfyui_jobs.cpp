#include "batch_image_generator/generator/providers/comfyui/comfyui_jobs.h"

#include <algorithm>
#include <array>
#include <memory>

#include "batch_image_generator/generator/providers/comfyui/comfyui_workflow.h"
#include "batch_image_generator/support/errors.h"
#include "batch_image_generator/support/http.h"
#include "batch_image_generator/support/json_text.h"
#include "batch_image_generator/support/text.h"

namespace tk {
namespace {

constexpr std::string_view NO_MEDIA_MESSAGE =
    "ComfyUI finished, but no saved media output was found in history.";

// The extensions (normalized) of the image and video files a workflow may save. The saved
// file takes the produced extension, and the Results tab opens it in the system's default
// application, so a server must never choose one that runs or installs something.
const ValueSet KNOWN_MEDIA_EXTENSIONS = {
    "apng", "avif", "bmp",  "gif", "heic", "heif", "jpeg", "jxl", "png",
    "tif",  "tiff", "webp",                                                // images
    "avi",  "m4v",  "mkv",  "mov", "mp4",  "mpeg", "mpg",  "ogv", "webm",  // videos
};

// Trimmed, every line break turned into a blank.
std::string one_line(std::string_view text) {
    std::string line = trim(text);
    for (char& ch : line) {
        if (ch == '\n' || ch == '\r') {
            ch = ' ';
        }
    }
    return line;
}

// What the server reported about a run whose status is "error", or empty when it did not fail.
std::string reported_failure(const Json& entry) {
    const auto status = entry.find("status");
    if (status == entry.end() || !status->is_object() ||
        json_member_text(*status, "status_str") != "error") {
        return {};
    }
    const auto messages = status->find("messages");
    if (messages != status->end() && messages->is_array()) {
        for (const Json& message : *messages) {
            if (!message.is_array() || message.size() < 2 || !message[1].is_object()) {
                continue;
            }
            const std::string kind = json_plain_text(message[0]);
            if (kind != "execution_error" && kind != "execution_interrupted") {
                continue;
            }
            const Json& data = message[1];
            const std::string node_id = one_line(json_member_text(data, "node_id"));
            std::string where = node_id.empty() ? std::string("a node") : "node " + node_id;
            const std::string node_type = one_line(json_member_text(data, "node_type"));
            if (!node_type.empty()) {
                where += " (" + node_type + ")";
            }
            if (kind == "execution_interrupted") {
                return "ComfyUI reported that the prompt was interrupted at " + where + ".";
            }
            std::string exception = one_line(json_member_text(data, "exception_message"));
            if (exception.empty()) {
                exception = one_line(json_member_text(data, "exception_type"));
            }
            return "ComfyUI reported an error in " + where +
                   (exception.empty() ? std::string(".") : ": " + exception);
        }
    }
    return "ComfyUI reported that the prompt failed.";
}

enum class QueueState { listed, absent, unreadable };

bool queue_lists(const Json& entries, std::string_view prompt_id) {
    for (const Json& entry : entries) {
        if (entry.is_array() && entry.size() > 1 && entry[1].is_string() &&
            entry[1].get<std::string>() == prompt_id) {
            return true;
        }
    }
    return false;
}

// Whether GET /queue lists the prompt as running or pending. A queue that cannot be read
// proves nothing; the history polls go on as before.
QueueState prompt_queue_state(const RunSettings& settings, std::string_view prompt_id,
                              const ComfyUIJobOptions& options) {
    Json queue;
    try {
        queue = comfyui_request_json(settings, "GET", "/queue", nullptr, options.request_timeout,
                                     options.max_answer_bytes, options.stop_requested);
    } catch (const ComfyUIError&) {
        return QueueState::unreadable;
    }
    const auto running = queue.find("queue_running");
    const auto pending = queue.find("queue_pending");
    if (running == queue.end() || pending == queue.end() || !running->is_array() ||
        !pending->is_array()) {
        return QueueState::unreadable;
    }
    return queue_lists(*running, prompt_id) || queue_lists(*pending, prompt_id)
               ? QueueState::listed
               : QueueState::absent;
}

// What one history poll found: the prompt's entry, or none; `unusable` when the history lists
// the prompt's id with a value that is no entry (null), which a finished prompt never has.
struct HistoryPoll {
    std::optional<Json> entry;
    bool unusable = false;
};

HistoryPoll poll_history(const RunSettings& settings, const std::string& prompt_id,
                         const ComfyUIJobOptions& options) {
    const Json history = comfyui_request_json(
        settings, "GET", "/history/" + percent_encode(prompt_id), nullptr, options.request_timeout,
        options.max_answer_bytes, options.stop_requested);
    HistoryPoll poll;
    poll.entry = extract_comfyui_history_entry(history, prompt_id);
    if (!poll.entry) {
        const std::string id = trim(prompt_id);
        poll.unusable = !id.empty() && history.contains(id);
    }
    return poll;
}

ComfyUIMediaResult finish_job(const RunSettings& settings, const GenerationPlan& plan,
                              const std::string& prompt_id, const Json& entry,
                              const ComfyUIJobOptions& options) {
    const std::optional<Json> record =
        extract_comfyui_media_record(entry, plan.generation_mode, plan.output_format);
    const std::string failure = reported_failure(entry);
    if (!record) {
        throw ProviderError(failure.empty() ? std::string(NO_MEDIA_MESSAGE)
                                            : std::string(NO_MEDIA_MESSAGE) + " " + failure);
    }
    if (!failure.empty()) {
        // Outputs of the nodes that ran before the failure are partial results.
        throw ProviderError(failure);
    }
    const std::string filename = json_member_text(*record, "filename");
    const std::string format = comfyui_file_extension(filename);
    if (!format.empty() && !KNOWN_MEDIA_EXTENSIONS.contains(format)) {
        throw ProviderError("ComfyUI saved the output as \"" + one_line(filename) +
                            "\": the extension \"." + format +
                            "\" is not an image or video format, so the file was not taken.");
    }
    ComfyUIMediaResult result;
    result.bytes = comfyui_download_media(settings, *record, options.request_timeout,
                                          options.max_answer_bytes, options.stop_requested);
    result.prompt_id = prompt_id;
    result.output_format = format;
    return result;
}

}  // namespace

ComfyUIMediaResult generate_comfyui_media(const RunSettings& settings,
                                          const std::optional<Json>& workflow_template,
                                          std::string_view client_id, const PromptItem& item,
                                          const GenerationPlan& plan, JobContext& context,
                                          const ComfyUIJobOptions& options,
                                          ComfyUIEventStream* events) {
    const std::string prompt_id =
        queue_comfyui_prompt(settings, workflow_template, client_id, item, plan, options);
    context.emit_status(plan.generation_mode, "submitted", COMFYUI_SUBMITTED_PROGRESS, prompt_id);
    return await_comfyui_media(settings, plan, prompt_id, context, options, events);
}

std::string queue_comfyui_prompt(const RunSettings& settings,
                                 const std::optional<Json>& workflow_template,
                                 std::string_view client_id, const PromptItem& item,
                                 const GenerationPlan& plan, const ComfyUIJobOptions& options) {
    if (!workflow_template) {
        throw ProviderError("ComfyUI workflow template is not loaded.");
    }
    Json workflow = *workflow_template;
    apply_comfyui_prompt_overrides(workflow, item, settings, plan.final_prompt);
    apply_comfyui_plan_values(workflow, plan);

    Json body = Json::object();
    body["prompt"] = std::move(workflow);
    body["client_id"] = std::string(client_id);
    const Json queued =
        comfyui_request_json(settings, "POST", "/prompt", &body, options.request_timeout,
                             options.max_answer_bytes, options.stop_requested);
    std::string prompt_id = json_member_text(queued, "prompt_id");
    if (prompt_id.empty()) {
        throw ProviderError("ComfyUI did not return a prompt id.");
    }
    return prompt_id;
}

ComfyUIMediaResult await_comfyui_media(const RunSettings& settings, const GenerationPlan& plan,
                                       const std::string& prompt_id, JobContext& context,
                                       const ComfyUIJobOptions& options,
                                       ComfyUIEventStream* events) {
    int shown = COMFYUI_SUBMITTED_PROGRESS;
    auto report = [&](int progress) {
        shown = std::max(shown, std::min(COMFYUI_MAX_RUNNING_PROGRESS, progress));
        context.emit_status(plan.generation_mode, "running", shown, prompt_id);
    };
    auto give_fallback_notice = [&] {
        if (events == nullptr) {
            return;
        }
        if (auto notice = events->take_fallback_notice(options.poll_interval_seconds);
            notice && context.emit_notice) {
            context.emit_notice(*notice);
        }
    };
    // Waits one poll interval, or less when the websocket says the prompt has finished or
    // closes; reports the progress it brings.
    auto wait_for_news = [&] {
        give_fallback_notice();
        if (events == nullptr || !events->is_open()) {
            context.sleep_with_cancel(options.poll_interval_seconds);
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(options.poll_interval_seconds));
        while (true) {
            const ComfyUIEventStream::News news =
                events->wait(prompt_id, deadline, context.check_cancel);
            for (const auto& [value, max] : news.progress) {
                report(COMFYUI_FIRST_RUNNING_PROGRESS +
                       static_cast<int>(
                           (COMFYUI_MAX_RUNNING_PROGRESS - COMFYUI_FIRST_RUNNING_PROGRESS) *
                           std::clamp(value / max, 0.0, 1.0)));
            }
            if (news.finished || std::chrono::steady_clock::now() >= deadline) {
                return;
            }
            if (!events->is_open()) {
                give_fallback_notice();
                return;
            }
        }
    };

    if (events != nullptr) {
        // News of this prompt that arrives before the first history poll is kept for it; what
        // came earlier, the poll finds in the history.
        events->watch(prompt_id);
    }
    // However the job ends, its news are no longer kept.
    const std::shared_ptr<void> unwatch(nullptr, [events, &prompt_id](void*) {
        if (events != nullptr) {
            events->forget(prompt_id);
        }
    });
    for (int polls = 1;; ++polls) {
        context.check_cancel();
        give_fallback_notice();
        HistoryPoll poll = poll_history(settings, prompt_id, options);
        if (!poll.entry) {
            const QueueState queue = prompt_queue_state(settings, prompt_id, options);
            // Neither queued nor (a moment ago) finished, or listed in the history without an
            // entry and not known to be queued: ask the history once more, since the prompt
            // may have finished between the two answers.
            if (queue == QueueState::absent || (poll.unusable && queue == QueueState::unreadable)) {
                poll = poll_history(settings, prompt_id, options);
                if (!poll.entry) {
                    throw ProviderError("ComfyUI no longer knows prompt " + prompt_id +
                                        ": it is neither queued nor in the history (the server "
                                        "may have been restarted), so it will not finish.");
                }
            }
        }
        if (poll.entry) {
            return finish_job(settings, plan, prompt_id, *poll.entry, options);
        }
        report(COMFYUI_SUBMITTED_PROGRESS + COMFYUI_PROGRESS_PER_POLL * polls);
        wait_for_news();
    }
}

std::optional<Json> extract_comfyui_history_entry(const Json& payload, std::string_view prompt_id) {
    if (!payload.is_object()) {
        return std::nullopt;
    }
    const std::string id = trim(prompt_id);
    if (!id.empty()) {
        const auto it = payload.find(id);
        if (it != payload.end() && it->is_object()) {
            return *it;
        }
    }
    const auto outputs = payload.find("outputs");
    if (outputs != payload.end() && outputs->is_object()) {
        return payload;
    }
    return std::nullopt;
}

std::optional<Json> extract_comfyui_media_record(const Json& history_entry,
                                                 GenerationMode generation_mode,
                                                 std::string_view preferred_format) {
    const std::string preferred = normalize_extension_name(preferred_format);
    if (!history_entry.is_object()) {
        return std::nullopt;
    }
    const auto outputs = history_entry.find("outputs");
    if (outputs == history_entry.end() || !outputs->is_object()) {
        return std::nullopt;
    }
    static constexpr std::array<std::string_view, 4> MEDIA_KEYS = {"images", "gifs", "videos",
                                                                   "audio"};
    std::vector<const Json*> candidates;
    for (const auto& [node_id, node_output] : outputs->items()) {
        if (!node_output.is_object()) {
            continue;
        }
        for (const std::string_view key : MEDIA_KEYS) {
            const auto records = node_output.find(key);
            if (records == node_output.end() || !records->is_array()) {
                continue;
            }
            for (const Json& record : *records) {
                if (record.is_object() && !json_member_text(record, "filename").empty()) {
                    candidates.push_back(&record);
                }
            }
        }
    }
    if (candidates.empty()) {
        return std::nullopt;
    }
    auto first_with = [&](auto&& accepts) -> const Json* {
        for (const Json* record : candidates) {
            if (accepts(comfyui_file_extension(json_member_text(*record, "filename")))) {
                return record;
            }
        }
        return nullptr;
    };
    if (!preferred.empty()) {
        if (const Json* match =
                first_with([&](const std::string& ext) { return ext == preferred; })) {
            return *match;
        }
    }
    const ValueSet& formats = generation_mode == GenerationMode::video ? LOCAL_VIDEO_OUTPUT_FORMATS
                                                                       : LOCAL_IMAGE_OUTPUT_FORMATS;
    if (const Json* match =
            first_with([&](const std::string& ext) { return formats.contains(ext); })) {
        return *match;
    }
    return *candidates.front();
}

std::optional<Json> extract_comfyui_image_record(const Json& history_entry) {
    return extract_comfyui_media_record(history_entry, GenerationMode::image, "");
}

std::optional<Json> extract_comfyui_video_record(const Json& history_entry) {
    return extract_comfyui_media_record(history_entry, GenerationMode::video, "");
}

std::string comfyui_download_media(const RunSettings& settings, const Json& media_record,
                                   std::chrono::milliseconds timeout,
                                   std::uint64_t max_answer_bytes,
                                   const std::function<bool()>& stop_requested) {
    const std::string filename = trim(json_member_text(media_record, "filename"));
    if (filename.empty()) {
        throw ProviderError("ComfyUI output record is missing a filename.");
    }
    std::string type = "output";
    if (media_record.is_object()) {
        const auto it = media_record.find("type");
        if (it != media_record.end() && !it->is_null()) {
            type = json_plain_text(*it);
        }
    }
    const std::string query =
        form_encode_query({{"filename", filename},
                           {"subfolder", json_member_text(media_record, "subfolder")},
                           {"type", type}});
    return comfyui_request_bytes(settings, "GET", "/view?" + query, nullptr, timeout,
                                 max_answer_bytes, stop_requested);
}

std::string comfyui_download_image(const RunSettings& settings, const Json& media_record,
                                   std::chrono::milliseconds timeout) {
    return comfyui_download_media(settings, media_record, timeout);
}

std::string comfyui_download_video(const RunSettings& settings, const Json& media_record,
                                   std::chrono::milliseconds timeout) {
    return comfyui_download_media(settings, media_record, timeout);
}

std::string comfyui_file_extension(std::string_view filename) {
    const size_t slash = filename.find_last_of("/\\");
    const std::string_view name =
        slash == std::string_view::npos ? filename : filename.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return {};
    }
    return normalize_extension_name(name.substr(dot + 1));
}

std::string form_encode_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
    auto encode = [](std::string_view text) {
        std::string out;
        size_t start = 0;
        while (true) {
            const size_t blank = text.find(' ', start);
            out += percent_encode(text.substr(start, blank - start));
            if (blank == std::string_view::npos) {
                break;
            }
            out += '+';
            start = blank + 1;
        }
        return out;
    };
    std::string query;
    for (const auto& [key, value] : pairs) {
        if (!query.empty()) {
            query += '&';
        }
        query += encode(key) + "=" + encode(value);
    }
    return query;
}

}  // namespace tk
