#pragma once
// Shared pieces of the run record tests: a clock that stands still until moved, plain run
// settings and a sample result entry.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "batch_image_generator/generator/records/run_records.h"
#include "batch_image_generator/generator/records/utc_time.h"
#include "batch_image_generator/models.h"
#include "batch_image_generator/support/json.h"

namespace tk::testing {

// A clock that stands still until moved: 2026-12-15 10:15:00 UTC.
struct TestClock {
    std::chrono::system_clock::time_point now =
        std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours{10} +
        std::chrono::minutes{15};
    UtcClock fn() {
        return [this] { return now; };
    }
    void tick(int seconds = 1) { now += std::chrono::seconds(seconds); }
};

// OpenAI image settings writing into `folder`.
inline RunSettings image_settings(const std::filesystem::path& folder) {
    return RunSettings{"openai",       "image", "gpt-image-1.5", "", "1024x1024", "medium",
                       "png",          "8",     false,           "", "",          "",
                       folder.string()};
}

// A successful entry of an opaque PNG at "/out/item-<index>.png".
inline ResultEntry sample_entry(const std::string& run_id, int index, const std::string& prompt) {
    ResultEntry entry;
    entry.run_id = run_id;
    entry.timestamp = "2026-12-15T10:15:02+00:00";
    entry.index = index;
    entry.status = EntryStatus::success;
    entry.filename = "item-" + std::to_string(index) + ".png";
    entry.prompt = prompt;
    entry.final_prompt = prompt;
    entry.timestamp_unix = 1797329702;
    entry.output_path = "/out/item-" + std::to_string(index) + ".png";
    entry.attempts = 1;
    entry.source = "Pasted prompts";
    entry.row_number = index;
    entry.settings = {Provider::openai,
                      GenerationMode::image,
                      "gpt-image-1.5",
                      "1024x1024",
                      "",
                      "medium",
                      "opaque",
                      "png",
                      ""};
    return entry;
}

// The object's keys in their order.
inline std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) {
        keys.push_back(key);
    }
    return keys;
}

}  // namespace tk::testing
