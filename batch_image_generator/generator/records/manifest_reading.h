#pragma once
// The one reading of manifest.json, which the store that writes it and every reader of the
// records go through: its top-level members in order, each value as the layout writes it
// (manifest_layout.h). A text the store wrote is taken as it is, without building a tree;
// any other JSON text (a hand-edited file) is read with the JSON reader and laid out.

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch_image_generator/generator/records/manifest_layout.h"

namespace tk {

struct ManifestReading {
    enum class Fault {
        none,
        unusable,       // not UTF-8, not JSON: `reason` tells why
        too_deep,       // JSON nested deeper than JSON_MAX_DEPTH levels
        not_an_object,  // JSON, but not an object
    };
    Fault fault = Fault::none;
    std::string reason;

    // The members, each value as written at level 1 (with no fault).
    std::vector<LaidOutMember> members;
    // True when the text read was exactly in the layout: then each value is a view into that
    // text, at the place the file holds it.
    bool in_layout = false;

    // The value text of member `key`; empty when there is none.
    std::string_view member(std::string_view key) const;
    // The texts of the elements of the member `key`, each as written at level 2; none when the
    // member is missing or not a list.
    std::vector<std::string_view> elements(std::string_view key) const;

    // What the values point into when they are not views into the text read.
    std::deque<std::string> laid_out_texts;
    std::unique_ptr<std::string> file_text;
};

// Reads a manifest text. The reading's views point into `text` (when in_layout) or into the
// reading itself, so `text` must outlive it.
ManifestReading read_manifest_text(std::string_view text);

// Reads `output_folder`/manifest.json without taking the records' lock (a run may be writing it:
// it replaces the file whole, or patches its first line and its end with one write each, so a
// read sees one complete version). Nothing when the file is missing or cannot be read; a
// reading with a fault when it cannot be used. The reading owns the file's text.
std::optional<ManifestReading> read_manifest_file(const std::filesystem::path& output_folder);

}  // namespace tk
