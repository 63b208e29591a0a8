#include "batch_image_generator/support/files.h"

#include <cerrno>
#include <fstream>

namespace fs = std::filesystem;

namespace tk {

fs::path path_from_utf8(std::string_view text) {
#if defined(_WIN32)
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
#else
    return fs::path(std::string(text));
#endif
}

std::string path_to_utf8(const fs::path& path) {
#if defined(_WIN32)
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
#else
    return path.native();
#endif
}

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
