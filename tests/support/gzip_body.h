#pragma once
// gzip bodies for test servers that answer with Content-Encoding: gzip, as services behind a
// compressing proxy do.

#include <cstddef>
#include <string>
#include <string_view>

namespace tk::testing {

// The gzip form of `block` repeated `copies` times, compressed block by block so that the
// unpacked text is never held (a few kilobytes can stand for many megabytes of zeros).
std::string gzip_repeated(std::string_view block, std::size_t copies = 1);

}  // namespace tk::testing
