#pragma once
// Reading back the result entries that manifest.json holds, for showing what earlier runs made.
// Read-only: the records' lock is not taken, so a run may be writing the folder meanwhile (it
// replaces manifest.json whole, or patches its first line and its end with one write each, so
// a read sees one complete version; in the rare instant of a torn read it sees none).

#include <filesystem>
#include <vector>

#include "batch_image_generator/generator/records/run_records.h"
#include "batch_image_generator/models.h"
#include "batch_image_generator/support/json.h"

namespace tk {

// An entry object of manifest.json as a ResultEntry. Members that are missing or of another
// type keep ResultEntry's defaults; a status other than "success" reads as a failure, an
// unknown provider or generation mode as openai or image.
ResultEntry result_entry_from_json(const Json& entry);

// The entries of `output_folder`/manifest.json, oldest first. A missing, unreadable or malformed
// manifest gives none; members of "entries" that are not objects are left out. Never throws.
std::vector<ResultEntry> read_recorded_entries(const std::filesystem::path& output_folder);

// The failures among `entries` (oldest first) that are the latest result of their item (told
// apart by source, row number, prompt and category): an item that failed and later succeeded,
// or failed again, is left out or listed once. Blank prompts are left out.
std::vector<ResultEntry> latest_failures(const std::vector<ResultEntry>& entries);

// The items of latest_failures in `output_folder`'s records, to run again: prompt, category,
// source and row number as recorded, and the size, seconds, quality and background the item
// carried itself (recorded values that the run's recorded settings alone would not give).
// Asset ids and item file name prefixes are not recorded and are not restored. Never throws.
PromptItems recorded_failed_items(const std::filesystem::path& output_folder);

}  // namespace tk
