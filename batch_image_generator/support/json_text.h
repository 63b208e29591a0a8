#pragma once
// Text forms of JSON values, as a person would write them in a prompt list.

#include <string>
#include <string_view>

#include "batch_image_generator/support/json.h"

namespace tk {

// The line end of text files written for the user: CR LF on Windows, LF elsewhere.
#ifdef _WIN32
inline constexpr std::string_view PLATFORM_NEWLINE = "\r\n";
#else
inline constexpr std::string_view PLATFORM_NEWLINE = "\n";
#endif

// The untrimmed text form of `value`:
//   null -> ""; string -> itself; integer -> its decimal digits;
//   float -> the shortest decimal that reads back to the same number, written like Python's
//            repr: "8.0", "8.5", "0.0001", "1e-05", "1e+16", "1.5e+300", "inf", "nan";
//   true/false -> "True"/"False"; array/object -> compact JSON ("[1,\"a\"]"), never throwing
//   (invalid UTF-8 inside is replaced by U+FFFD).
std::string json_value_text(const Json& value);

// The text of a value in an answer or a workflow: a string as it is, null as empty, anything
// else as compact JSON ("true", "12", "{\"a\":1}"), invalid UTF-8 inside replaced by U+FFFD.
std::string json_plain_text(const Json& value);

// json_plain_text of member `key` of `object`; empty when `object` is no object or lacks `key`.
std::string json_member_text(const Json& object, std::string_view key);

// Member `key` of `object` when it is a string; empty when it is missing or of another type
// (a number stays empty, unlike json_member_text), or when `object` is no object.
std::string json_string_member(const Json& object, std::string_view key);

// The Python-repr form of a double used above.
std::string float_repr(double value);

// The indented text of `value` as manifest.json lays it out: 2 spaces per level, ": " between
// key and value, [] and {} for empty containers, every character outside printable ASCII
// escaped (\u and four lower-case hex digits, surrogate pairs above U+FFFF), each byte that is
// not part of valid UTF-8 written as \ufffd. The first line is not indented; every further line
// starts with `newline` and 2 * `level` more spaces, so the text can stand as a value at that
// nesting level. No line end after the last line.
std::string indented_json(const Json& value, int level = 0,
                          std::string_view newline = PLATFORM_NEWLINE);

// `value` as one line of compact JSON for standard output or error, which may be a terminal:
// the text of value.dump(-1) with invalid UTF-8 replaced by U+FFFD, except that DEL, the C1
// controls (U+0080..U+009F) and the bidirectional marks, embeddings, overrides and isolates
// (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) are escaped as \u and four lower-case
// hex digits: the same JSON value, but nothing in it that a terminal acts on or that reverses
// the text around it. Files keep the plain dump.
std::string terminal_json(const Json& value);

}  // namespace tk
