#pragma once
// Unicode-aware helpers over UTF-8 text. Every function takes and returns UTF-8; input that is
// not valid UTF-8 is handled without failing (to_lower turns invalid bytes into U+FFFD; the
// other functions keep them as they are).

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tk {

// True when `c` is white space for trimming: the Unicode White_Space property plus the
// information separators U+001C..U+001F.
bool is_space_code_point(char32_t c);

// Removes leading and trailing white space of any kind (ASCII and Unicode).
std::string trim(std::string_view text);

namespace detail {
// trim_view for texts that may start or end with white space.
std::string_view trim_view_any(std::string_view text);
}  // namespace detail

// trim() as a view into `text`. Most texts start and end with a printable ASCII character:
// nothing to trim, decided inline.
inline std::string_view trim_view(std::string_view text) {
    if (!text.empty()) {
        const auto first = static_cast<unsigned char>(text.front());
        const auto last = static_cast<unsigned char>(text.back());
        if (first > 0x20 && first < 0x80 && last > 0x20 && last < 0x80) {
            return text;
        }
    }
    return detail::trim_view_any(text);
}

// A duration in seconds for messages: "120" for whole seconds, "0.25" otherwise.
std::string seconds_text(std::chrono::milliseconds duration);

// Full Unicode lower-casing (root locale): "ÄRGER" -> "ärger", "ПРИВЕТ" -> "привет".
std::string to_lower(std::string_view text);
// to_lower into `out`, reusing its buffer.
void to_lower_into(std::string& out, std::string_view text);
// True when every byte is below 0x80.
bool is_ascii(std::string_view text);

// trim() then to_lower().
std::string trim_lower(std::string_view text);

// Splits text into lines. A line ends at LF, CR LF, CR, VT, FF, U+001C, U+001D, U+001E,
// U+0085, U+2028 and U+2029. The separators are not part of the lines; a final separator does
// not start an extra empty line.
std::vector<std::string> split_lines(std::string_view text);
// The same lines as views into `text`.
std::vector<std::string_view> split_line_views(std::string_view text);

// The length in bytes of the line end that starts at text[pos] (2 for CR LF), or 0 when none
// starts there (also at the end of the text).
std::size_t line_end_at(std::string_view text, std::size_t pos);

// The lines of split_lines one at a time, as views into the text, without building a list.
class LineReader {
  public:
    // Reads `text` (which must outlive the reader) from `start`, which must be the start of a
    // line or of a code point.
    explicit LineReader(std::string_view text, std::size_t start = 0) : text_(text), pos_(start) {}

    // Stores the next line in `line`; false when no line is left.
    bool next(std::string_view& line);
    // Where the next line starts (just after the last line end read).
    std::size_t position() const { return pos_; }

  private:
    std::string_view text_;
    std::size_t pos_;
};

// Keeps only the code points that are Unicode decimal digits (general category Nd), in order.
std::string keep_decimal_digits(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Describes the first UTF-8 decoding fault of `text`, or returns an empty string when valid.
// Example: "'utf-8' codec can't decode byte 0xff in position 3: invalid start byte".
std::string describe_utf8_error(std::string_view text);

// The position of the first byte of `text` that is not part of well-formed UTF-8 (where
// describe_utf8_error's fault is), or npos when the text is valid.
std::size_t first_invalid_utf8(std::string_view text);

// The line (from 1) that holds text[pos], lines ending as split_lines ends them; a position on
// a line end belongs to the line it ends.
std::size_t line_number_at(std::string_view text, std::size_t pos);

// `text` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string repair_utf8(std::string_view text);

// Decodes UTF-8 to code points; invalid bytes become U+FFFD.
std::u32string to_code_points(std::string_view text);

// Encodes one code point as UTF-8 and appends it to `out`.
void append_utf8(std::string& out, char32_t c);

// `text` in single quotes, as messages name a value: 'gpt-image-2'.
std::string single_quoted(std::string_view text);
// The names separated by ", ".
std::string comma_joined(const std::vector<std::string>& names);

// The one choice nearest to `value` (letter case ignored) when it is near enough to be what was
// meant: a few edits away (one per three letters of the choice, at least one), or the start of
// the choice. Nothing when no choice is near or two are equally near.
std::optional<std::string> nearest_choice(std::string_view value,
                                          const std::vector<std::string>& choices);

}  // namespace tk
