#include "batch_image_generator/generator/records/recorded_entries.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

#include "batch_image_generator/enums.h"
#include "batch_image_generator/generator/planning/planning.h"
#include "batch_image_generator/generator/records/manifest_reading.h"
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

namespace {

// The entries of a reading of manifest.json that are objects, oldest first.
std::vector<ResultEntry> entries_of(const ManifestReading& manifest) {
    std::vector<ResultEntry> entries;
    for (std::string_view text : manifest.elements("entries")) {
        Json entry;
        if (text.starts_with("{") && read_json_value(text, entry)) {
            entries.push_back(result_entry_from_json(entry));
        }
    }
    return entries;
}

// `output_folder`/manifest.json, or nothing when it is missing, unreadable or no object.
std::optional<ManifestReading> read_manifest(const fs::path& output_folder) {
    std::optional<ManifestReading> manifest = read_manifest_file(output_folder);
    if (!manifest || manifest->fault != ManifestReading::Fault::none) {
        return std::nullopt;
    }
    return manifest;
}

// The settings of a run record that planning reads.
RunSettings run_settings_from_json(const Json& settings) {
    RunSettings out;
    out.provider = json_string_member(settings, "provider");
    out.generation_mode = json_string_member(settings, "generation_mode");
    out.model = json_string_member(settings, "model");
    out.custom_model = json_string_member(settings, "custom_model");
    out.size = json_string_member(settings, "size");
    out.quality = json_string_member(settings, "quality");
    out.output_format = json_string_member(settings, "output_format");
    out.video_seconds = json_string_member(settings, "video_seconds");
    const auto transparent = settings.find("transparent_background");
    out.transparent_background =
        transparent != settings.end() && transparent->is_boolean() && transparent->get<bool>();
    out.prompt_prefix = json_string_member(settings, "prompt_prefix");
    out.prompt_suffix = json_string_member(settings, "prompt_suffix");
    out.local_preset = json_string_member(settings, "local_preset");
    out.local_output_format = json_string_member(settings, "local_output_format");
    out.local_model_folder = json_string_member(settings, "local_model_folder");
    out.local_model_name = json_string_member(settings, "local_model_name");
    return out;
}

// An item is told apart by where it was loaded from and its text.
std::tuple<std::string, int, std::string, std::string> item_key(const ResultEntry& entry) {
    return {entry.source, entry.row_number, entry.prompt, entry.category};
}

}  // namespace

std::vector<ResultEntry> read_recorded_entries(const fs::path& output_folder) {
    const std::optional<ManifestReading> manifest = read_manifest(output_folder);
    return manifest ? entries_of(*manifest) : std::vector<ResultEntry>{};
}

std::vector<ResultEntry> latest_failures(const std::vector<ResultEntry>& entries) {
    std::map<std::tuple<std::string, int, std::string, std::string>, std::size_t> latest;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        latest[item_key(entries[i])] = i;
    }
    std::vector<ResultEntry> failures;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ResultEntry& entry = entries[i];
        if (entry.status == EntryStatus::failure && !trim(entry.prompt).empty() &&
            latest[item_key(entry)] == i) {
            failures.push_back(entry);
        }
    }
    return failures;
}

PromptItems recorded_failed_items(const fs::path& output_folder) {
    PromptItems items;
    const std::optional<ManifestReading> manifest = read_manifest(output_folder);
    if (!manifest) {
        return items;
    }
    std::map<std::string, RunSettings> runs;
    Json list;
    if (read_json_value(manifest->member("runs"), list) && list.is_array()) {
        for (const Json& run : list) {
            const auto settings = run.is_object() ? run.find("settings") : run.end();
            if (run.is_object() && settings != run.end() && settings->is_object()) {
                runs[json_string_member(run, "run_id")] = run_settings_from_json(*settings);
            }
        }
    }
    for (const ResultEntry& entry : latest_failures(entries_of(*manifest))) {
        PromptItem item{.prompt = entry.prompt,
                        .category = entry.category,
                        .source = entry.source,
                        .row_number = entry.row_number};
        // A value of the entry that its run's settings alone would not give was the item's own.
        const auto run = runs.find(entry.run_id);
        if (run != runs.end()) {
            const std::vector<std::optional<GenerationPlan>> planned =
                plan_values({std::make_shared<const PromptItem>(item)}, run->second);
            if (const std::optional<GenerationPlan>& plan = planned.front()) {
                const auto own = [](std::string& field, const std::string& recorded,
                                    const std::string& from_settings) {
                    if (!recorded.empty() && recorded != from_settings) {
                        field = recorded;
                    }
                };
                own(item.size, entry.settings.size, plan->size);
                own(item.seconds, entry.settings.seconds, plan->seconds);
                own(item.quality, entry.settings.quality, plan->quality);
                own(item.background, entry.settings.background, plan->background);
            }
        }
        items.push_back(std::make_shared<const PromptItem>(std::move(item)));
    }
    return items;
}

}  // namespace tk
