#include "batch_image_generator/generator/recorded_entries.h"

#include <fstream>
#include <iterator>
#include <string>

#include "batch_image_generator/enums.h"
#include "batch_image_generator/generator/manifest.h"
#include "batch_image_generator/support/json_reader.h"
#include "batch_image_generator/support/text.h"

namespace fs = std::filesystem;

namespace tk {
namespace {

std::string text_member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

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
    out.run_id = text_member(entry, "run_id");
    out.timestamp = text_member(entry, "timestamp");
    out.index = integer_member<int>(entry, "index");
    out.status = parse_entry_status(text_member(entry, "status")).value_or(EntryStatus::failure);
    out.filename = text_member(entry, "filename");
    out.prompt = text_member(entry, "prompt");
    out.final_prompt = text_member(entry, "final_prompt");
    out.revised_prompt = text_member(entry, "revised_prompt");
    out.timestamp_unix = integer_member<std::int64_t>(entry, "timestamp_unix");
    out.category = text_member(entry, "category");
    out.output_path = text_member(entry, "output_path");
    out.remote_job_id = text_member(entry, "remote_job_id");
    out.error = text_member(entry, "error");
    out.attempts = integer_member<int>(entry, "attempts");
    out.source = text_member(entry, "source");
    out.row_number = integer_member<int>(entry, "row_number");
    const auto settings = entry.find("settings");
    if (settings != entry.end() && settings->is_object()) {
        const Json& s = *settings;
        out.settings.provider =
            parse_provider(text_member(s, "provider")).value_or(Provider::openai);
        out.settings.generation_mode = parse_generation_mode(text_member(s, "generation_mode"))
                                           .value_or(GenerationMode::image);
        out.settings.model = text_member(s, "model");
        out.settings.size = text_member(s, "size");
        out.settings.seconds = text_member(s, "seconds");
        out.settings.quality = text_member(s, "quality");
        out.settings.background = text_member(s, "background");
        out.settings.output_format = text_member(s, "output_format");
        out.settings.local_preset = text_member(s, "local_preset");
    }
    return out;
}

std::vector<ResultEntry> read_recorded_entries(const fs::path& output_folder) {
    std::vector<ResultEntry> entries;
    std::ifstream in(output_folder / fs::path(MANIFEST_FILENAME), std::ios::binary);
    if (!in) {
        return entries;
    }
    std::string text;
    try {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return entries;
    }
    Json manifest;
    if (!is_valid_utf8(text) || !read_json_value(text, manifest) || !manifest.is_object()) {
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
