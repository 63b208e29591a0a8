// Pasted text through the plain-text prompt reader. An InvalidContentError is an accepted
// outcome; any other exception, crash or sanitizer report is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "batch_image_generator/parsing.h"
#include "batch_image_generator/support/errors.h"
#include "batch_image_generator/support/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const tk::PromptItems items = tk::parse_text_prompts(text);
        int last_row = 0;
        for (const auto& item : items) {
            // Every item: a non-empty trimmed UTF-8 prompt that is not a comment, rows ascending.
            if (item->prompt.empty() || tk::trim_view(item->prompt) != item->prompt ||
                item->prompt.front() == '#' || !tk::is_valid_utf8(item->prompt) ||
                item->row_number <= last_row || item->source != "pasted text") {
                std::abort();
            }
            last_row = item->row_number;
        }
    } catch (const tk::InvalidContentError& error) {
        if (!tk::is_valid_utf8(error.what())) {
            std::abort();
        }
    }
    // The normalisers never fail.
    if (tk::is_valid_utf8(text)) {
        const std::string background = tk::normalize_background_value(text);
        if (!background.empty() && background != "auto" && background != "opaque" &&
            background != "transparent") {
            std::abort();
        }
        (void)tk::normalize_choice_value(text);
        (void)tk::normalize_seconds_value(text);
    }
    return 0;
}
