// CSV file bytes through the CSV prompt reader. An InvalidContentError (the CSV reader's own
// CsvError included) is an accepted outcome; anything else is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "batch_image_generator/parsing.h"
#include "batch_image_generator/support/csv_reader.h"
#include "batch_image_generator/support/errors.h"
#include "batch_image_generator/support/text.h"

namespace {

bool trimmed(std::string_view text) {
    return tk::trim_view(text) == text;
}

// Every item: a trimmed prompt, trimmed texts, normalised values (normalising them again
// changes nothing), rising row numbers, text that reads back as UTF-8.
void check_items(const tk::PromptItems& items) {
    int last_row = 1;
    for (const auto& item : items) {
        if (item->prompt.empty() || !trimmed(item->prompt) || !trimmed(item->asset_id) ||
            !trimmed(item->category) || !trimmed(item->filename_prefix) || !trimmed(item->size) ||
            tk::normalize_background_value(item->background) != item->background ||
            tk::normalize_choice_value(item->quality) != item->quality ||
            tk::normalize_seconds_value(item->seconds) != item->seconds ||
            !tk::is_valid_utf8(item->as_dict().dump()) || item->row_number <= last_row ||
            item->source != "fuzz.csv") {
            std::abort();
        }
        last_row = item->row_number;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        check_items(tk::parse_csv_text(bytes, "fuzz.csv"));
    } catch (const tk::InvalidContentError& error) {
        if (!tk::is_valid_utf8(error.what())) {
            std::abort();
        }
    }
    // The reader alone, with a small field limit: record numbers only grow, and every byte of
    // a field comes from the input.
    try {
        tk::CsvReader reader(bytes, 16);
        std::vector<std::string> fields;
        std::size_t last = 0;
        while (reader.next(fields)) {
            if (reader.record_number() < last ||
                (fields.empty() && reader.record_number() != last)) {
                std::abort();
            }
            for (const auto& field : fields) {
                if (field.size() > 16) {
                    std::abort();
                }
            }
            last = reader.record_number();
        }
    } catch (const tk::CsvError&) {
    }
    return 0;
}
