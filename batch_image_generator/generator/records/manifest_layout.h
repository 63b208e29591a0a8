#pragma once
// The layout manifest.json is written in (indented_json: 2 spaces per level, ASCII escapes, one
// member or element per line), read without building a tree: checking that a text is exactly in
// that layout, and picking the members of a top-level object or the fields of an entry.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch_image_generator/support/json_text.h"

namespace tk {

// One member of a JSON object written in the layout: its key (decoded) and its value's text.
struct LaidOutMember {
    std::string key;
    std::string_view value;
};

// When `text` is a JSON object written exactly as indented_json(value, 0, newline) writes the
// value it stands for (strict JSON, no repeated key, nesting within JSON_MAX_DEPTH, numbers in
// their written form), its members in order; otherwise nothing. Each member's value text is as
// indented_json(value, 1, newline) writes it. Runs in one pass, without building a tree.
std::optional<std::vector<LaidOutMember>> laid_out_members(
    std::string_view text, std::string_view newline = PLATFORM_NEWLINE);

// Splits the text of an array written at `level` ("[]", or "[", elements, "]") into the texts of
// its elements, each as written at level + 1. The text must be in the layout (a member value
// that laid_out_members accepted).
std::vector<std::string_view> laid_out_elements(std::string_view array, int level,
                                                std::string_view newline = PLATFORM_NEWLINE);

// The decoded text of the string member `key` of an object written in the layout at `level`
// (its members at level + 1); nothing when it is missing or not a string. `key` holds no
// character that needs escaping.
std::optional<std::string> laid_out_string_member(std::string_view object, int level,
                                                  std::string_view key,
                                                  std::string_view newline = PLATFORM_NEWLINE);

// The text of member `key` of an object written in the layout at `level`, as written; empty
// when missing.
std::string_view laid_out_member(std::string_view object, int level, std::string_view key,
                                 std::string_view newline = PLATFORM_NEWLINE);

}  // namespace tk
