// Feeds arbitrary bytes as the text of manifest.json to the manifest store (in memory) and to
// the JSON string writer. Refusing a misshapen manifest is fine; a crash, a sanitizer finding,
// a lost member of an accepted manifest or a text that is not in the canonical layout is a
// fault.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "batch_image_generator/generator/records/manifest.h"
#include "batch_image_generator/support/errors.h"
#include "batch_image_generator/support/json_reader.h"
#include "batch_image_generator/support/json_text.h"

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Any bytes become a quoted string of printable ASCII that parses back.
void check_string_writer(const std::string& input) {
    const std::string quoted = tk::indented_json(input);
    for (unsigned char c : quoted) {
        check(c >= 0x20 && c <= 0x7E);
    }
    check(tk::Json::parse(quoted).is_string());
}

void check_store(const std::string& input) {
    const tk::UtcClock clock = [] { return std::chrono::system_clock::time_point{}; };
    std::string unusable;
    try {
        const tk::ManifestStore store =
            tk::ManifestStore::from_text("/fuzz/out", input, clock, &unusable);
        const std::string text = store.manifest_text();
        const tk::Json saved = tk::Json::parse(text);
        check(text == tk::indented_json(saved));
        if (!unusable.empty()) {
            check(saved["runs"].empty() && saved["entries"].empty());
            return;
        }
        // Every member of the accepted manifest, as the store's reader reads it, is kept in its
        // place.
        tk::Json original;
        check(tk::read_json_value(input, original));
        auto kept = saved.items().begin();
        for (const auto& [key, value] : original.items()) {
            check(kept.key() == key && kept.value() == value);
            ++kept;
        }
    } catch (const tk::InvalidContentError&) {
        // A misshapen manifest is refused.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    check_string_writer(input);
    check_store(input);
    return 0;
}
