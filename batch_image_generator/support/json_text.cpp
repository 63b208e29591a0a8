#include "batch_image_generator/support/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "batch_image_generator/support/text.h"

namespace tk {
namespace {

// A copy of `value` whose strings and keys are valid UTF-8, each invalid byte replaced by
// U+FFFD.
Json with_valid_utf8(const Json& value) {
    if (value.is_string()) {
        return repair_utf8(value.get_ref<const std::string&>());
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& element : value) {
            out.push_back(with_valid_utf8(element));
        }
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [key, member] : value.items()) {
            out[repair_utf8(key)] = with_valid_utf8(member);
        }
        return out;
    }
    return value;
}

// The code point whose UTF-8 form starts at text[pos] when terminal_json escapes it (DEL, a
// C1 control, a bidirectional control), with the length of that form; 0 otherwise.
char32_t escaped_in_terminal_json(std::string_view text, std::size_t pos, std::size_t& length) {
    const auto byte = [&](std::size_t i) {
        return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0u;
    };
    if (byte(0) == 0x7F) {
        length = 1;
        return 0x7F;
    }
    if (byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) {
        length = 2;
        return byte(1);
    }
    if (byte(0) == 0xD8 && byte(1) == 0x9C) {
        length = 2;
        return 0x061C;
    }
    if (byte(0) == 0xE2 && (byte(1) == 0x80 || byte(1) == 0x81)) {
        const char32_t c = 0x2000 + ((byte(1) & 0x3F) << 6) + (byte(2) & 0x3F);
        if (c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
            (c >= 0x2066 && c <= 0x2069)) {
            length = 3;
            return c;
        }
    }
    return 0;
}

}  // namespace

std::string float_repr(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    // Shortest round-trip digits in scientific form, e.g. "-1.2345e+22" or "0e+00".
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));

    std::string out;
    std::size_t i = 0;
    if (sci[i] == '-') {
        out.push_back('-');
        ++i;
    }
    std::string digits;
    while (i < sci.size() && sci[i] != 'e') {
        if (sci[i] != '.') {
            digits.push_back(sci[i]);
        }
        ++i;
    }
    int exponent = 0;
    std::from_chars(sci.data() + i + 1 + (sci[i + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                    exponent);

    // The value is 0.<digits> times ten to the power of `point`.
    const int point = exponent + 1;
    const int count = static_cast<int>(digits.size());
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (point >= count) {
            out += digits;
            out.append(static_cast<std::size_t>(point - count), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<std::size_t>(point));
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(point));
        }
        return out;
    }
    out.push_back(digits[0]);
    if (count > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) {
        out.push_back('0');
    }
    out += std::to_string(magnitude);
    return out;
}

std::string json_plain_text(const Json& value) {
    if (value.is_string()) {
        return value.get_ref<const std::string&>();
    }
    if (value.is_null()) {
        return {};
    }
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_member_text(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return {};
    }
    const auto it = object.find(key);
    return it == object.end() ? std::string() : json_plain_text(*it);
}

std::string json_string_member(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return {};
    }
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string json_value_text(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return {};
        case Json::value_t::string:
            return value.get_ref<const std::string&>();
        case Json::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer:
            return std::to_string(value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return std::to_string(value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return float_repr(value.get<double>());
        case Json::value_t::array:
        case Json::value_t::object:
        case Json::value_t::binary:
            break;
    }
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string indented_json(const Json& value, int level, std::string_view newline) {
    std::string text;
    try {
        text = value.dump(2, ' ', true);
    } catch (const Json::type_error&) {
        // A string that is not valid UTF-8. The library's own replacement would turn a cut
        // multi-byte sequence into a single U+FFFD; one per byte, as repair_utf8 does.
        text = with_valid_utf8(value).dump(2, ' ', true);
    }
    if (level == 0 && newline == "\n") {
        return text;
    }
    // Strings are escaped, so every line feed in the text is a line break of the layout.
    const std::string line_break = std::string(newline) + std::string(2 * level, ' ');
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    std::size_t pos = 0;
    for (std::size_t next = text.find('\n'); next != std::string::npos;
         next = text.find('\n', pos)) {
        out.append(text, pos, next - pos);
        out += line_break;
        pos = next + 1;
    }
    out.append(text, pos);
    return out;
}

std::string terminal_json(const Json& value) {
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The dump is valid UTF-8, and outside its strings it is plain ASCII (punctuation, numbers,
    // true, false, null): every sequence found here is inside a string, where \uXXXX stands for
    // the same character.
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t length = 0;
        if (const char32_t c = escaped_in_terminal_json(text, pos, length); c != 0) {
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            out += buf;
            pos += length;
        } else {
            out += text[pos];
            ++pos;
        }
    }
    return out;
}

}  // namespace tk
