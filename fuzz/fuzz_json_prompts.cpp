// JSON file bytes through the JSON and JSON Lines prompt readers, and through the JSON reader
// alone. An InvalidContentError is an accepted outcome; anything else is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "batch_image_generator/parsing.h"
#include "batch_image_generator/support/errors.h"
#include "batch_image_generator/support/json_reader.h"
#include "batch_image_generator/support/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // The reader never throws; a value it accepts writes out as UTF-8 JSON that reads back to
    // the same value, and a fault is described in UTF-8.
    tk::Json value;
    std::string reason;
    if (tk::read_json_value(bytes, value, &reason)) {
        const std::string text = value.dump();
        tk::Json again;
        if (!tk::is_valid_utf8(text) || !tk::read_json_value(text, again) || again.dump() != text) {
            std::abort();
        }
    } else if (reason.empty() || !tk::is_valid_utf8(reason)) {
        std::abort();
    }

    // Every item: a non-empty trimmed prompt, UTF-8 fields, rising row numbers; the same bytes
    // read as a .json file and as a .jsonl file.
    const auto check = [bytes](auto parse, const char* source) {
        try {
            const tk::PromptItems items = parse(bytes, source);
            int last_row = 0;
            for (const auto& item : items) {
                if (item->prompt.empty() || tk::trim_view(item->prompt) != item->prompt ||
                    !tk::is_valid_utf8(item->as_dict().dump()) || item->row_number <= last_row ||
                    item->source != source) {
                    std::abort();
                }
                last_row = item->row_number;
            }
        } catch (const tk::InvalidContentError& error) {
            if (!tk::is_valid_utf8(error.what())) {
                std::abort();
            }
        }
    };
    check(tk::parse_json_text, "fuzz.json");
    check(tk::parse_json_lines_text, "fuzz.jsonl");
    return 0;
}
