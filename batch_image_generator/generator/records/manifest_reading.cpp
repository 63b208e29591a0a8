#include "batch_image_generator/generator/records/manifest_reading.h"

#include <system_error>
#include <utility>

#include "batch_image_generator/generator/records/manifest.h"
#include "batch_image_generator/support/files.h"
#include "batch_image_generator/support/json_reader.h"
#include "batch_image_generator/support/json_text.h"
#include "batch_image_generator/support/text.h"

namespace fs = std::filesystem;

namespace tk {

std::string_view ManifestReading::member(std::string_view key) const {
    for (const LaidOutMember& m : members) {
        if (m.key == key) {
            return m.value;
        }
    }
    return {};
}

std::vector<std::string_view> ManifestReading::elements(std::string_view key) const {
    const std::string_view list = member(key);
    if (!list.starts_with("[")) {
        return {};
    }
    return laid_out_elements(list, 1);
}

ManifestReading read_manifest_text(std::string_view text) {
    ManifestReading reading;
    if (std::optional<std::vector<LaidOutMember>> laid_out = laid_out_members(text)) {
        reading.members = std::move(*laid_out);
        reading.in_layout = true;
        return reading;
    }
    if (!is_valid_utf8(text)) {
        reading.fault = ManifestReading::Fault::unusable;
        reading.reason = "it is not valid UTF-8 (" + describe_utf8_error(text) + ")";
        return reading;
    }
    if (text.starts_with("\xEF\xBB\xBF")) {
        reading.fault = ManifestReading::Fault::unusable;
        reading.reason = "it is not valid JSON (it starts with a byte order mark)";
        return reading;
    }
    Json document;
    std::string fault;
    if (!read_json_value(text, document, &fault)) {
        // The reader's description of a text nested deeper than JSON_MAX_DEPTH levels, which is
        // valid JSON as far as it was read but more than the records can hold.
        if (fault.starts_with("nesting is deeper than")) {
            reading.fault = ManifestReading::Fault::too_deep;
        } else {
            reading.fault = ManifestReading::Fault::unusable;
            reading.reason = "it is not valid JSON (" + fault + ")";
        }
        return reading;
    }
    if (!document.is_object()) {
        reading.fault = ManifestReading::Fault::not_an_object;
        return reading;
    }
    for (auto& [key, value] : document.items()) {
        const std::string& laid_out = reading.laid_out_texts.emplace_back(indented_json(value, 1));
        reading.members.push_back({key, laid_out});
        value = nullptr;  // the parsed value goes as soon as its text is kept
    }
    return reading;
}

std::optional<ManifestReading> read_manifest_file(const fs::path& output_folder) {
    std::error_code error;
    std::optional<std::string> text =
        read_whole_file(output_folder / fs::path(MANIFEST_FILENAME), error);
    if (!text) {
        return std::nullopt;
    }
    auto owned = std::make_unique<std::string>(std::move(*text));
    ManifestReading reading = read_manifest_text(*owned);
    reading.file_text = std::move(owned);
    return reading;
}

}  // namespace tk
