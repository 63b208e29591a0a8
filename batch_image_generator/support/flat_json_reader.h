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
#include <utility>
#include <vector>

namespace tk {

class FlatJsonReader {
  public:
    enum class Kind { STRING, NULL_VALUE, OBJECT };
    struct Member {
        std::string_view key;   // decoded
        std::string_view text;  // the value's text form: "" for null, "True"/"False", digits, ...
    };

    // `text` must be valid UTF-8 and outlive the reader. With `one_line`, a value that holds a
    // line end (as LineReader sees them, inside a string or between tokens) is declined.
    FlatJsonReader(std::string_view text, bool one_line);

    // Reads one flat value starting exactly at text[pos] (no white space before it). On
    // success moves `pos` just past the value and returns true; otherwise returns false and
    // leaves `pos` unchanged.
    bool read(std::size_t& pos);

    // The last value read: its kind, the decoded string of a STRING, the members of an OBJECT
    // in document order (a repeated key appears each time). The views point into the text or
    // into storage of the reader, and stay valid until the next read.
    Kind kind() const { return kind_; }
    std::string_view string_value() const { return string_value_; }
    std::span<const Member> members() const { return members_; }

  private:
    // Where a decoded text is: a slice of the text when it stands there unchanged, else a slice
    // of decoded_ (the views are made once the value is read, when decoded_ no longer grows).
    struct Slice {
        std::size_t offset = 0;
        std::size_t length = 0;
        bool decoded = false;
    };

    bool skip_space();
    bool literal(std::string_view word);
    bool read_object();
    bool read_member_value(Slice& out);
    bool read_string(Slice& out);
    bool read_number(Slice& out);
    // Stores `text` in decoded_ as the slice `out`.
    void store(std::string_view text, Slice& out);
    std::string_view view(const Slice& slice) const;

    std::string_view text_;
    bool one_line_;
    const char* p_ = nullptr;
    const char* end_ = nullptr;
    Kind kind_ = Kind::NULL_VALUE;
    std::string_view string_value_;
    std::vector<Member> members_;
    std::vector<std::pair<Slice, Slice>> member_slices_;
    std::string decoded_;
};

}  // namespace tk
