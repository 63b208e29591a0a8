#include "cli/terminal_text.h"

#include <cstdio>

#include "batch_image_generator/support/text.h"

namespace tk::cli {
namespace {

void append_escape(std::string& out, const char* format, unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, format, value);
    out += buf;
}

// The length of the UTF-8 sequence that starts at text[pos] when it is well-formed, else 0.
std::size_t utf8_length_at(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || pos + length > text.size() || !is_valid_utf8(text.substr(pos, length))) {
        return 0;
    }
    return length;
}

}  // namespace

std::string terminal_text(std::string_view text, bool keep_line_breaks) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte >= 0x20 && byte < 0x7F) {
            out += static_cast<char>(byte);
            ++pos;
            continue;
        }
        if (byte < 0x80) {
            if (byte == '\n' && keep_line_breaks) {
                out += '\n';
            } else if (byte == '\n') {
                out += "\\n";
            } else if (byte == '\r') {
                out += "\\r";
            } else if (byte == '\t') {
                out += "\\t";
            } else {
                append_escape(out, "\\x%02x", byte);
            }
            ++pos;
            continue;
        }
        const std::size_t length = utf8_length_at(text, pos);
        if (length == 0) {
            append_escape(out, "\\x%02x", byte);
            ++pos;
            continue;
        }
        // U+0080..U+009F are C2 80..C2 9F; U+009B alone starts a control sequence on some
        // terminals, as ESC [ does.
        const auto second = static_cast<unsigned char>(text[pos + 1]);
        if (byte == 0xC2 && second < 0xA0) {
            append_escape(out, "\\u%04x", second);
        } else {
            out.append(text, pos, length);
        }
        pos += length;
    }
    return out;
}

}  // namespace tk::cli
