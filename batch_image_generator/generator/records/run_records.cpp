#include "batch_image_generator/generator/records/run_records.h"

#include <optional>
#include <system_error>

#include "batch_image_generator/generator/planning/naming.h"
#include "batch_image_generator/generator/planning/planning.h"

namespace fs = std::filesystem;

namespace tk {
namespace {

void append_csv_field(std::string& out, std::string_view field) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        out.append(field);
        return;
    }
    out += '"';
    for (char c : field) {
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    out += '"';
}

std::string csv_line(const std::vector<std::string>& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            line += ',';
        }
        append_csv_field(line, fields[i]);
    }
    line += "\r\n";
    return line;
}

}  // namespace

Json EntrySettings::to_json() const {
    Json j = Json::object();
    j["provider"] = to_text(provider);
    j["generation_mode"] = to_text(generation_mode);
    j["model"] = model;
    j["size"] = size;
    j["seconds"] = seconds;
    j["quality"] = quality;
    j["background"] = background;
    j["output_format"] = output_format;
    j["local_preset"] = local_preset;
    return j;
}

Json ResultEntry::to_json() const {
    Json j = Json::object();
    j["run_id"] = run_id;
    j["timestamp"] = timestamp;
    j["index"] = index;
    j["status"] = to_text(status);
    j["filename"] = filename;
    j["prompt"] = prompt;
    j["final_prompt"] = final_prompt;
    j["revised_prompt"] = revised_prompt;
    j["timestamp_unix"] = timestamp_unix;
    j["category"] = category;
    j["output_path"] = output_path;
    j["remote_job_id"] = remote_job_id;
    j["error"] = error;
    j["attempts"] = attempts;
    j["source"] = source;
    j["row_number"] = row_number;
    j["settings"] = settings.to_json();
    if (seed) {
        j["seed"] = *seed;
    }
    if (!inputs.empty()) {
        j["inputs"] = inputs;
    }
    return j;
}

Json RunSummary::to_json() const {
    Json j = Json::object();
    j["successes"] = successes;
    j["failures"] = failures;
    j["cancelled"] = cancelled;
    return j;
}

Json RunRecord::to_json() const {
    Json j = Json::object();
    j["run_id"] = run_id;
    j["started_at"] = started_at;
    j["status"] = to_text(status);
    j["settings"] = settings.as_dict();
    j["total_items"] = total_items;
    return j;
}

const std::vector<std::string_view>& csv_log_columns() {
    static const std::vector<std::string_view> columns = {
        "timestamp",     "run_id",        "status",   "provider", "generation_mode",
        "prompt",        "final_prompt",  "filename", "category", "output_path",
        "remote_job_id", "model",         "size",     "seconds",  "quality",
        "background",    "output_format", "attempts", "error"};
    return columns;
}

std::string csv_log_header() {
    const auto& columns = csv_log_columns();
    return csv_line(std::vector<std::string>(columns.begin(), columns.end()));
}

std::string csv_log_row(const ResultEntry& entry) {
    return csv_line({entry.timestamp, entry.run_id, std::string(to_text(entry.status)),
                     std::string(to_text(entry.settings.provider)),
                     std::string(to_text(entry.settings.generation_mode)), entry.prompt,
                     entry.final_prompt, entry.filename, entry.category, entry.output_path,
                     entry.remote_job_id, entry.settings.model, entry.settings.size,
                     entry.settings.seconds, entry.settings.quality, entry.settings.background,
                     entry.settings.output_format, std::to_string(entry.attempts), entry.error});
}

fs::path resolve_record_path(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) {
        absolute = path;
    }
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    if (ec) {
        return absolute.lexically_normal();
    }
    return resolved;
}

ResultEntry build_result_entry(std::string_view run_id, const PromptItem& item, int index,
                               const GenerationPlan& plan, const fs::path& output_path,
                               EntryStatus status, int attempts, std::string_view error,
                               std::string_view revised_prompt, std::string_view remote_job_id,
                               const UtcClock& clock) {
    const UtcClock& now = clock ? clock : system_utc_clock();
    ResultEntry entry;
    entry.run_id = run_id;
    entry.timestamp = format_utc_iso(now());
    entry.timestamp_unix =
        std::chrono::floor<std::chrono::seconds>(now().time_since_epoch()).count();
    entry.index = index;
    entry.status = status;
    entry.filename = path_to_utf8(output_path.filename());
    entry.prompt = item.prompt;
    entry.final_prompt = plan.final_prompt;
    entry.revised_prompt = revised_prompt;
    entry.category = item.category;
    entry.output_path = path_to_utf8(resolve_record_path(output_path));
    entry.remote_job_id = remote_job_id;
    entry.error = error;
    entry.attempts = attempts;
    entry.source = item.source;
    entry.row_number = item.row_number;
    entry.settings.provider = plan.provider;
    entry.settings.generation_mode = plan.generation_mode;
    entry.settings.model = plan.model;
    entry.settings.size = plan.size;
    entry.settings.seconds = plan.seconds;
    entry.settings.quality = plan.quality;
    entry.settings.background = plan.background;
    entry.settings.output_format = plan.output_format;
    entry.settings.local_preset = plan.local_preset;
    entry.seed = plan.seed;
    entry.inputs = plan.inputs;
    return entry;
}

}  // namespace tk
