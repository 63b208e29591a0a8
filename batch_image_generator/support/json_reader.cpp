#include "batch_image_generator/support/json_reader.h"

#include <utility>
#include <vector>

#include "batch_image_generator/support/text.h"

namespace tk {
namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

bool is_integer_literal(std::string_view raw) {
    std::size_t i = raw.starts_with('-') ? 1 : 0;
    if (i == raw.size()) {
        return false;
    }
    for (; i < raw.size(); ++i) {
        if (raw[i] < '0' || raw[i] > '9') {
            return false;
        }
    }
    return true;
}

// Builds a Json document from the parser's events. Unlike the stock builder it keeps integers
// beyond 64 bits that stand as object member values as their digits, and stops at a fixed
// nesting depth.
//
// Each open container is a frame; a finished value is moved into its parent frame. An object's
// members are gathered first and moved into the object once its count is known: the object type
// keeps its keys const, so growing it member by member would copy every earlier value (a whole
// image's Base64 text in an answer whose image is not its last member).
class JsonBuilder {
  public:
    explicit JsonBuilder(Json& root) : root_(root) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool value) { return put(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
    bool number_float(Json::number_float_t value, const Json::string_t& raw) {
        if (!frames_.empty() && frames_.back().is_object && is_integer_literal(raw)) {
            return put(Json(raw));
        }
        return put(Json(value));
    }
    bool string(Json::string_t& value) { return put(Json(std::move(value))); }
    bool binary(Json::binary_t& /*value*/) { return false; }

    bool start_object(std::size_t /*elements*/) { return open(true); }
    bool key(Json::string_t& key) {
        frames_.back().key = std::move(key);
        return true;
    }
    bool end_object() {
        Frame frame = std::move(frames_.back());
        frames_.pop_back();
        Json object(Json::value_t::object);
        auto& members = object.get_ref<Json::object_t&>();
        members.reserve(frame.members.size());
        for (auto& [key, value] : frame.members) {
            members[key] = std::move(value);  // a repeated key keeps its first place
        }
        return put(std::move(object));
    }
    bool start_array(std::size_t /*elements*/) { return open(false); }
    bool end_array() {
        Json array = std::move(frames_.back().array);
        frames_.pop_back();
        return put(std::move(array));
    }

    bool parse_error(std::size_t position, const std::string& last_token,
                     const nlohmann::detail::exception& error) {
        position_ = position;
        last_token_ = last_token;
        message_ = error.what();
        return false;
    }

    std::size_t position() const { return position_; }
    const std::string& last_token() const { return last_token_; }
    const std::string& message() const { return message_; }

  private:
    struct Frame {
        bool is_object = false;
        Json array = Json::array();                         // an array's elements so far
        std::vector<std::pair<std::string, Json>> members;  // an object's members so far
        std::string key;                                    // the key of the member being read
    };

    bool put(Json&& value) {
        if (frames_.empty()) {
            root_ = std::move(value);
        } else if (Frame& top = frames_.back(); top.is_object) {
            top.members.emplace_back(std::move(top.key), std::move(value));
        } else {
            top.array.get_ref<Json::array_t&>().push_back(std::move(value));
        }
        return true;
    }
    bool open(bool is_object) {
        if (frames_.size() >= static_cast<std::size_t>(JSON_MAX_DEPTH)) {
            message_ = "nesting is deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels";
            return false;
        }
        frames_.emplace_back().is_object = is_object;
        return true;
    }

    Json& root_;
    std::vector<Frame> frames_;
    std::size_t position_ = 0;
    std::string last_token_;
    std::string message_;
};

// The parser's token as shown in a message: completed to whole UTF-8 characters from the text
// it was read from, and cut to a readable length.
std::string printable_token(std::string token, std::string_view text, std::size_t position) {
    // A multi-byte character read only in part: take its remaining bytes from the text.
    std::size_t lead = token.size();
    while (lead > 0 && (static_cast<unsigned char>(token[lead - 1]) & 0xC0) == 0x80) {
        --lead;
    }
    if (lead > 0 && static_cast<unsigned char>(token[lead - 1]) >= 0xC0) {
        std::size_t next = position;
        while (next < text.size() && next < position + 3 && !is_valid_utf8(token) &&
               (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) {
            token.push_back(text[next++]);
        }
    }
    constexpr std::size_t MAX_CODE_POINTS = 40;
    const std::u32string code_points = to_code_points(token);
    std::string out;
    for (std::size_t i = 0; i < code_points.size() && i < MAX_CODE_POINTS; ++i) {
        append_utf8(out, code_points[i]);
    }
    if (code_points.size() > MAX_CODE_POINTS) {
        out += "...";
    }
    return out;
}

// The parser's fault description without its kind tag and position.
std::string short_reason(const JsonBuilder& builder, std::string_view text) {
    std::string reason = json_error_text(builder.message());
    if (reason.starts_with("parse error")) {
        const std::size_t colon = reason.find(": ");
        if (colon != std::string::npos) {
            reason.erase(0, colon + 2);  // the position: messages name the file or answer
        }
    }
    const std::string& token = builder.last_token();
    const std::string quoted = "last read: '" + token + "'";
    if (const std::size_t at = reason.find(quoted); !token.empty() && at != std::string::npos) {
        reason.replace(at, quoted.size(),
                       "last read: '" + printable_token(token, text, builder.position()) + "'");
    }
    return repair_utf8(reason);
}

}  // namespace

std::string json_error_text(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
        const std::size_t end = what.find("] ");
        if (end != std::string_view::npos) {
            what.remove_prefix(end + 2);
        }
    }
    return std::string(what);
}

bool read_json_value(std::string_view text, Json& out, std::string* reason) {
    out = Json();
    if (text.starts_with(BYTE_ORDER_MARK)) {
        // The stock parser skips a leading byte-order mark; JSON text must not start with one.
        if (reason != nullptr) {
            *reason = "unexpected byte-order mark (U+FEFF) at the start";
        }
        return false;
    }
    JsonBuilder builder(out);
    if (Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true,
                        false)) {
        return true;
    }
    if (reason != nullptr) {
        *reason = short_reason(builder, text);
    }
    return false;
}

}  // namespace tk
