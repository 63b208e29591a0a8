#include "batch_image_generator/generator/records/recorded_entries.h"

#include <optional>
#include <string>
#include <system_error>

#include "batch_image_generator/enums.h"
#include "batch_image_generator/generator/records/manifest.h"
#include "batch_image_generator/support/files.h"
#include "batch_image_generator/support/json_reader.h"
#include "batch_image_generator/support/json_text.h"
#include "batch_image_generator/support/text.h"

namespace fs = std::filesystem;

namespace tk {
namespace {

template <typename Integer>
Integer integer_member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? it->get<Integer>() : Integer{0};
}

}  // namespace

ResultEntry result_entry_from_json(const Json& entry) {
    ResultEntry out;
    if (!entry.is_object()) {
        return out;
    }
    out.run_id = json_string_member(entry, "run_id");
    out.timestamp = json_string_member(entry, "timestamp");
    out.index = integer_member<int>(entry, "index");
    out.status =
        parse_entry_status(json_string_member(entry, "status")).value_or(EntryStatus::failure);
    out.filename = json_string_member(entry, "filename");
    out.prompt = json_string_member(entry, "prompt");
    out.final_prompt = json_string_member(entry, "final_prompt");
    out.revised_prompt = json_string_member(entry, "revised_prompt");
    out.timestamp_unix = integer_member<std::int64_t>(entry, "timestamp_unix");
    out.category = json_string_member(entry, "category");
    out.output_path = json_string_member(entry, "output_path");
    out.remote_job_id = json_string_member(entry, "remote_job_id");
    out.error = json_string_member(entry, "error");
    out.attempts = integer_member<int>(entry, "attempts");
    out.source = json_string_member(entry, "source");
    out.row_number = integer_member<int>(entry, "row_number");
    const auto settings = entry.find("settings");
    if (settings != entry.end() && settings->is_object()) {
        const Json& s = *settings;
        out.settings.provider =
            parse_provider(json_string_member(s, "provider")).value_or(Provider::openai);
        out.settings.generation_mode =
            parse_generation_mode(json_string_member(s, "generation_mode"))
                .value_or(GenerationMode::image);
        out.settings.model = json_string_member(s, "model");
        out.settings.size = json_string_member(s, "size");
        out.settings.seconds = json_string_member(s, "seconds");
        out.settings.quality = json_string_member(s, "quality");
        out.settings.background = json_string_member(s, "background");
        out.settings.output_format = json_string_member(s, "output_format");
        out.settings.local_preset = json_string_member(s, "local_preset");
    }
    return out;
}

std::vector<ResultEntry> read_recorded_entries(const fs::path& output_folder) {
    std::vector<ResultEntry> entries;
    std::error_code error;
    const std::optional<std::string> text =
        read_whole_file(output_folder / fs::path(MANIFEST_FILENAME), error);
    if (!text) {
        return entries;
    }
    Json manifest;
    if (!is_valid_utf8(*text) || !read_json_value(*text, manifest) || !manifest.is_object()) {
        return entries;
    }
    const auto list = manifest.find("entries");
    if (list == manifest.end() || !list->is_array()) {
        return entries;
    }
    entries.reserve(list->size());
    for (const Json& entry : *list) {
        if (entry.is_object()) {
            entries.push_back(result_entry_from_json(entry));
        }
    }
    return entries;
}

}  // namespace tk
