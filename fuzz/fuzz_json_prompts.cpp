// JSON file bytes through the JSON prompt reader. An InvalidContentError is an accepted
// outcome; anything else is a finding. Also checks that the fast JSON path and the general
// reader agree on every input: same verdict, same value (types and bits), same fault text; and
// that the prompt reader's fast ways give the items (or the failure) of the plain reading.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "batch_image_generator/generator/errors.h"
#include "batch_image_generator/parsing.h"
#include "batch_image_generator/support/json_reader.h"
#include "batch_image_generator/support/text.h"

namespace {

bool same(const tk::Json& a, const tk::Json& b) {
    if (a.type() != b.type()) {
        return false;
    }
    switch (a.type()) {
        case tk::Json::value_t::number_float: {
            const double x = a.get<double>();
            const double y = b.get<double>();
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        case tk::Json::value_t::array: {
            if (a.size() != b.size()) {
                return false;
            }
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (!same(a[i], b[i])) {
                    return false;
                }
            }
            return true;
        }
        case tk::Json::value_t::object: {
            if (a.size() != b.size()) {
                return false;
            }
            auto i = a.begin();
            auto j = b.begin();
            for (; i != a.end(); ++i, ++j) {
                if (i.key() != j.key() || !same(i.value(), j.value())) {
                    return false;
                }
            }
            return true;
        }
        default:
            return a == b;
    }
}

// Every item's fields, or the failure's message.
std::vector<std::string> outcome_of(const tk::PromptItems& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
        out.push_back(item->as_dict().dump());
    }
    return out;
}

// The documented reading done the plain way: the whole text as one Json document, else the
// values of its lines; every entry through parse_json_entry.
std::vector<std::string> plain_reading(std::string_view text) {
    try {
        tk::Json document;
        std::vector<tk::Json> entries;
        if (tk::read_json_value_general(text, document)) {
            if (!document.is_array()) {
                return {"not an array"};
            }
            entries = document.get<std::vector<tk::Json>>();
        } else {
            entries = tk::parse_json_lines(text);
        }
        tk::PromptItems items;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (auto item =
                    tk::parse_json_entry(entries[i], "fuzz.json", static_cast<int>(i + 1))) {
                items.push_back(item);
            }
        }
        return items.empty() ? std::vector<std::string>{"no prompts"} : outcome_of(items);
    } catch (const tk::InvalidContentError& error) {
        return {error.what()};
    }
}

std::vector<std::string> fast_reading(std::string_view text) {
    try {
        return outcome_of(tk::parse_json_text(text, "fuzz.json"));
    } catch (const tk::InvalidContentError& error) {
        const std::string message = error.what();
        if (message ==
            "JSON prompt files must contain an array or newline-delimited JSON objects.") {
            return {"not an array"};
        }
        if (message == "No prompts were found in the JSON file.") {
            return {"no prompts"};
        }
        return {message};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    tk::Json fast;
    tk::Json general;
    std::string fast_reason;
    std::string general_reason;
    const bool fast_ok = tk::read_json_value(bytes, fast, &fast_reason);
    const bool general_ok = tk::read_json_value_general(bytes, general, &general_reason);
    if (fast_ok != general_ok || (fast_ok && !same(fast, general)) ||
        fast_reason != general_reason || !tk::is_valid_utf8(fast_reason)) {
        std::abort();
    }

    // The prompt reader's own fast ways give what the plain reading gives.
    if (tk::is_valid_utf8(bytes) && fast_reading(bytes) != plain_reading(bytes)) {
        std::abort();
    }

    try {
        const tk::PromptItems items = tk::parse_json_text(bytes, "fuzz.json");
        int last_row = 0;
        for (const auto& item : items) {
            if (item->prompt.empty() || tk::trim_view(item->prompt) != item->prompt ||
                !tk::is_valid_utf8(item->as_dict().dump()) || item->row_number <= last_row) {
                std::abort();
            }
            last_row = item->row_number;
        }
    } catch (const tk::InvalidContentError& error) {
        if (!tk::is_valid_utf8(error.what())) {
            std::abort();
        }
    }
    return 0;
}
