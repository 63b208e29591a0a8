#pragma once
// A reader for the common CSV dialect: comma-separated; a field may be enclosed in double
// quotes, with a doubled quote standing for one quote; a quoted field may span lines; lines end
// in LF, CR LF or CR. It reads from text held in memory and never loses data silently:
//   - an empty line (nothing between two line ends) gives a record with no fields, which does
//     not take a record number; every other line gives a numbered record (a line of blanks or
//     bare commas included);
//   - text after a closing quote is kept and joins the field ("a"b gives a b), and a quote
//     inside an unquoted field is an ordinary character;
//   - a quoted field still open at the end of the text is rejected (CsvError), because reading
//     it to the end would silently merge every following row into one field;
//   - a field longer than the size limit is rejected (CsvError).
// A byte-order mark is not skipped here; the caller skips it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "batch_image_generator/support/errors.h"

namespace tk {

// Malformed CSV; a kind of invalid content. The message names the row or line.
class CsvError : public InvalidContentError {
  public:
    using InvalidContentError::InvalidContentError;
    const char* kind_name() const noexcept override { return "CsvError"; }
};

class CsvReader {
  public:
    static constexpr std::size_t DEFAULT_FIELD_SIZE_LIMIT = 1024 * 1024;  // bytes

    // `text` must outlive the reader.
    explicit CsvReader(std::string_view text,
                       std::size_t field_size_limit = DEFAULT_FIELD_SIZE_LIMIT);

    // Reads the next record into `fields`. Returns false at the end of the text. An empty line
    // gives true with `fields` empty. Throws CsvError.
    bool next(std::vector<std::string>& fields);

    // Number of the last record returned, counting from 1; empty lines take no number.
    std::size_t record_number() const { return record_number_; }
    // Physical line (from 1) on which the last record started (0 before the first).
    std::size_t line_number() const;

  private:
    // Appends `text` to the field being read, within the size limit.
    void append(std::string& field, std::string_view text) const;
    // Moves past the line end at pos_ (CR LF counts as one).
    void end_line();
    // The physical line (from 1) of text_[pos].
    std::size_t line_at(std::size_t pos) const;

    std::string_view text_;
    std::size_t field_size_limit_;
    std::size_t pos_ = 0;
    std::size_t record_number_ = 0;
    std::size_t record_start_ = std::string_view::npos;
};

}  // namespace tk
