#include "cli/terminal_text.h"

#include <cstdio>

#include "batch_image_generator/support/text.h"

namespace tk::cli {
namespace {

void append_escape(std::string& out, const char* format, unsigned value) {
    char buf[12];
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

// The code point of a well-formed sequence of two to four bytes.
char32_t code_point_of(std::string_view sequence) {
    const auto byte = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(sequence[i]));
    };
    if (sequence.size() == 2) {
        return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    }
    if (sequence.size() == 3) {
        return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    }
    return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
           (byte(3) & 0x3F);
}

// The C1 controls; the marks, embeddings, overrides and isolates that change the direction in
// which a terminal lays out the text around them (a name can then show reversed); the line and
// paragraph separators, which break a line on some terminals; and what shows as nothing while
// it changes what was written: the zero-width space, the byte-order mark (zero-width no-break
// space) and the tag characters.
bool is_escaped_code_point(char32_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200B || c == 0x200E || c == 0x200F ||
           c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF || (c >= 0xE0000 && c <= 0xE007F);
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
        // U+009B alone starts a control sequence on some terminals, as ESC [ does.
        const std::string_view sequence = text.substr(pos, length);
        const char32_t code_point = code_point_of(sequence);
        if (is_escaped_code_point(code_point) && code_point > 0xFFFF) {
            append_escape(out, "\\U%08x", static_cast<unsigned>(code_point));
        } else if (is_escaped_code_point(code_point)) {
            append_escape(out, "\\u%04x", static_cast<unsigned>(code_point));
        } else {
            out.append(text, pos, length);
        }
        pos += length;
    }
    return out;
}

}  // namespace tk::cli
