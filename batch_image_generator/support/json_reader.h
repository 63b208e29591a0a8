#pragma once
// Reading one JSON value from text, strictly (RFC 8259: no comments, no trailing commas, no
// NaN), with a short position-free fault description for messages.
//
// Differences from nlohmann::json::parse, on purpose:
//   - a leading byte-order mark is a fault, not skipped;
//   - inside an object, an integer literal too large for 64 bits is kept as a string of its
//     digits (the stock reader turns it into an inexact double);
//   - nesting deeper than JSON_MAX_DEPTH containers is a fault, so that later recursive walks of
//     the value (copy, dump, compare) cannot exhaust the stack.
// Members with the same key keep the first one's position and the last one's value.

#include <string>
#include <string_view>

#include "batch_image_generator/support/json.h"

namespace tk {

inline constexpr int JSON_MAX_DEPTH = 512;

// Parses `text` as exactly one JSON value (white space around it allowed) into `out`. On a
// fault returns false and, when `reason` is given, stores a short description such as
// "syntax error while parsing value - invalid literal; last read: 'x'". Never throws.
bool read_json_value(std::string_view text, Json& out, std::string* reason = nullptr);

// The JSON library's error text without its "[json.exception.parse_error.101] " tag.
std::string json_error_text(std::string_view what);

}  // namespace tk
