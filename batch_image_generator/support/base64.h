#pragma once
// Base64 with the standard alphabet of RFC 4648 ("A-Z a-z 0-9 + /", "=" padding).

#include <stdexcept>
#include <string>
#include <string_view>

namespace tk {

class Base64Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Decodes Base64 text into bytes. ASCII white space (blank, tab, CR, LF) between characters is
// skipped, as in line-wrapped Base64. Throws Base64Error for a character outside the alphabet,
// padding anywhere but at the end, or a length that is not a multiple of four.
std::string base64_decode(std::string_view text);

// Encodes bytes as padded Base64 text without line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace tk
