#pragma once
// Reads the flat JSON values that prompt lists are made of straight from the text, without
// building a Json document: a string, null, or an object whose member values are strings,
// numbers, true, false or null.
//
// Anything else is declined: arrays, numbers and booleans standing alone, nested arrays or
// objects, malformed text, and numbers the reader does not convert itself (a fraction out of
// range). The caller then reads the same text with read_json_value, which decides and
// describes it. What is accepted reads exactly as read_json_value reads it: the same decoded
// strings, and member texts equal to json_value_text of the values read_json_value gives
// (integers beyond 64 bits keep their digits).

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tk {

class FlatJsonReader {
  public:
    enum class Kind { STRING, NULL_VALUE, OBJECT };
    struct Member {
        std::string key;   // decoded
        std::string text;  // the value's text form: "" for null, "True"/"False", digits, ...
    };

    // `text` must be valid UTF-8 and outlive the reader. With `one_line`, a value that holds a
    // line end (as LineReader sees them, inside a string or between tokens) is declined.
    FlatJsonReader(std::string_view text, bool one_line);

    // Reads one flat value starting exactly at text[pos] (no white space before it). On
    // success moves `pos` just past the value and returns true; otherwise returns false and
    // leaves `pos` unchanged.
    bool read(std::size_t& pos);

    // The last value read: its kind, the decoded string of a STRING, the members of an OBJECT
    // in document order (a repeated key appears each time).
    Kind kind() const { return kind_; }
    const std::string& string_value() const { return string_; }
    std::span<const Member> members() const { return {members_.data(), member_count_}; }

  private:
    bool skip_space();
    bool literal(std::string_view word);
    bool read_object();
    bool read_member_value(std::string& out);
    bool read_string(std::string& out);
    bool read_number(std::string& out);

    std::string_view text_;
    bool one_line_;
    const char* p_ = nullptr;
    const char* end_ = nullptr;
    Kind kind_ = Kind::NULL_VALUE;
    std::string string_;
    // Storage is kept between values; only the first member_count_ are the current members.
    std::vector<Member> members_;
    std::size_t member_count_ = 0;
};

}  // namespace tk
