#include "tests/support/gzip_body.h"

#include <httplib.h>

#include <stdexcept>

namespace tk::testing {

std::string gzip_repeated(std::string_view block, std::size_t copies) {
    httplib::detail::gzip_compressor compressor;
    std::string out;
    const auto append = [&out](const char* data, std::size_t length) {
        out.append(data, length);
        return true;
    };
    for (std::size_t i = 0; i < copies; ++i) {
        if (!compressor.compress(block.data(), block.size(), i + 1 == copies, append)) {
            throw std::runtime_error("gzip compression failed");
        }
    }
    if (copies == 0 && !compressor.compress("", 0, true, append)) {
        throw std::runtime_error("gzip compression failed");
    }
    return out;
}

}  // namespace tk::testing
