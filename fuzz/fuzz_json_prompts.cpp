// JSON file bytes through the JSON prompt reader. An InvalidContentError is an accepted
// outcome; anything else is a finding. Also checks that the fast JSON path and the general
// reader agree on every input: same verdict, same value (types and bits), same fault text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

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
