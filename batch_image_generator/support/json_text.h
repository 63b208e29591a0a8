#pragma once
// Text forms of JSON values, as a person would write them in a prompt list.

#include <string>

#include "batch_image_generator/support/json.h"

namespace tk {

// The untrimmed text form of `value`:
//   null -> ""; string -> itself; integer -> its decimal digits;
//   float -> the shortest decimal that reads back to the same number, written like Python's
//            repr: "8.0", "8.5", "0.0001", "1e-05", "1e+16", "1.5e+300", "inf", "nan";
//   true/false -> "True"/"False"; array/object -> compact JSON ("[1,\"a\"]"), never throwing
//   (invalid UTF-8 inside is replaced by U+FFFD).
std::string json_value_text(const Json& value);

// The Python-repr form of a double used above.
std::string float_repr(double value);

}  // namespace tk
