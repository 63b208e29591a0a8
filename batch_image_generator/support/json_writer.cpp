#include "batch_image_generator/support/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

#include "batch_image_generator/generator/errors.h"

namespace tk {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
    char buf[6] = {'\\',
                   'u',
                   HEX_DIGITS[(unit >> 12) & 0xF],
                   HEX_DIGITS[(unit >> 8) & 0xF],
                   HEX_DIGITS[(unit >> 4) & 0xF],
                   HEX_DIGITS[unit & 0xF]};
    out.append(buf, sizeof buf);
}

// Decodes the UTF-8 sequence at `pos`; returns 0xFFFD and consumes one byte when the bytes there
// are not a well-formed sequence.
char32_t decode_utf8(std::string_view s, size_t& pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    size_t need = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        lo = b0 == 0xE0 ? 0xA0 : 0x80;
        hi = b0 == 0xED ? 0x9F : 0xBF;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        lo = b0 == 0xF0 ? 0x90 : 0x80;
        hi = b0 == 0xF4 ? 0x8F : 0xBF;
    } else {
        ++pos;
        return 0xFFFD;
    }
    if (pos + need >= s.size()) {
        ++pos;
        return 0xFFFD;
    }
    for (size_t i = 1; i <= need; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        const unsigned char min = i == 1 ? lo : 0x80;
        const unsigned char max = i == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            ++pos;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    pos += need + 1;
    return cp;
}

// The shortest text that reads back as the same double, laid out like Python's repr(float),
// with JSON's names for the non-finite values.
std::string json_float_text(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "Infinity" : "-Infinity";
    }
    // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)xx
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(result.ptr - buf));
    std::string sign;
    if (!sci.empty() && sci.front() == '-') {
        sign = "-";
        sci.remove_prefix(1);
    }
    const size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') {
            digits += c;
        }
    }
    const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
    // The decimal point sits after `decpt` digits: value = 0.d1d2... * 10^decpt.
    const int decpt = exponent + 1;
    const int ndigits = static_cast<int>(digits.size());
    std::string out = sign;
    if (decpt <= -4 || decpt > 16) {
        out += digits[0];
        if (ndigits > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        const int shown = decpt - 1;
        out += shown < 0 ? "e-" : "e+";
        const int magnitude = shown < 0 ? -shown : shown;
        if (magnitude < 10) {
            out += '0';
        }
        out += std::to_string(magnitude);
        return out;
    }
    if (decpt <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-decpt), '0');
        out += digits;
    } else if (decpt >= ndigits) {
        out += digits;
        out.append(static_cast<size_t>(decpt - ndigits), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<size_t>(decpt));
        out += '.';
        out.append(digits, static_cast<size_t>(decpt), std::string::npos);
    }
    return out;
}

bool is_plain_ascii(unsigned char c) {
    return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';
}

void append_newline_indent(std::string& out, std::string_view newline, int level) {
    out.append(newline);
    out.append(static_cast<size_t>(level) * 2, ' ');
}

void check_depth(int level) {
    if (level >= MAX_JSON_DEPTH) {
        throw InvalidContentError("JSON text is nested more than " +
                                  std::to_string(MAX_JSON_DEPTH) + " levels deep.");
    }
}

void append_value(std::string& out, const Json& value, int level, std::string_view newline) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            return;
        case Json::value_t::number_float:
            out += json_float_text(value.get<double>());
            return;
        case Json::value_t::string:
            append_json_string(out, value.get_ref<const std::string&>());
            return;
        case Json::value_t::array: {
            check_depth(level);
            if (value.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) {
                    out += ',';
                }
                first = false;
                append_newline_indent(out, newline, level + 1);
                append_value(out, element, level + 1, newline);
            }
            append_newline_indent(out, newline, level);
            out += ']';
            return;
        }
        case Json::value_t::object: {
            check_depth(level);
            if (value.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first) {
                    out += ',';
                }
                first = false;
                append_newline_indent(out, newline, level + 1);
                append_json_string(out, key);
                out += ": ";
                append_value(out, member, level + 1, newline);
            }
            append_newline_indent(out, newline, level);
            out += '}';
            return;
        }
        case Json::value_t::binary:
            break;
    }
    throw InvalidContentError("Binary values cannot be written as JSON text.");
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    size_t pos = 0;
    while (pos < text.size()) {
        size_t run = pos;
        while (run < text.size() && is_plain_ascii(static_cast<unsigned char>(text[run]))) {
            ++run;
        }
        out.append(text.data() + pos, run - pos);
        pos = run;
        if (pos >= text.size()) {
            break;
        }
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c < 0x80) {
            ++pos;
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                default:
                    append_u_escape(out, c);
                    break;
            }
            continue;
        }
        const char32_t cp = decode_utf8(text, pos);
        if (cp > 0xFFFF) {
            const char32_t v = cp - 0x10000;
            append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
            append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
        } else {
            append_u_escape(out, static_cast<unsigned>(cp));
        }
    }
    out += '"';
}

void append_indented_json(std::string& out, const Json& value, int level,
                          std::string_view newline) {
    append_value(out, value, level, newline);
}

std::string to_indented_json(const Json& value, std::string_view newline) {
    std::string out;
    append_value(out, value, 0, newline);
    return out;
}

}  // namespace tk
