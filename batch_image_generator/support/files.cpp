#include "batch_image_generator/support/files.h"

#include <cerrno>
#include <fstream>

namespace fs = std::filesystem;

namespace tk {

std::optional<std::string> read_whole_file(const fs::path& path, std::error_code& error) {
    const auto fail = [&](int code) {
        error = std::error_code(code != 0 ? code : EIO, std::generic_category());
        return std::nullopt;
    };
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        return fail(EISDIR);
    }
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail(errno);
    }
    std::string data;
    const std::uintmax_t expected = fs::file_size(path, ec);
    if (!ec && expected > 0 && expected < data.max_size()) {
        data.resize(static_cast<std::size_t>(expected));
        in.read(data.data(), static_cast<std::streamsize>(expected));
        data.resize(static_cast<std::size_t>(in.gcount()));
    }
    char buffer[1 << 16];
    while (in) {
        in.read(buffer, sizeof buffer);
        data.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) {
        return fail(errno);
    }
    error.clear();
    return data;
}

}  // namespace tk
