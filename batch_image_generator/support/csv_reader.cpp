#include "batch_image_generator/support/csv_reader.h"

#include <algorithm>
#include <string>

namespace tk {

CsvReader::CsvReader(std::string_view text, std::size_t field_size_limit)
    : text_(text), field_size_limit_(field_size_limit) {}

std::size_t CsvReader::line_number() const {
    return record_start_ == std::string_view::npos ? 0 : line_at(record_start_);
}

std::size_t CsvReader::line_at(std::size_t pos) const {
    // A line end is counted at its first byte: CR, or LF not preceded by CR.
    std::size_t line = 1;
    for (std::size_t i = 0; i < pos; ++i) {
        if (text_[i] == '\r' || (text_[i] == '\n' && (i == 0 || text_[i - 1] != '\r'))) {
            ++line;
        }
    }
    return line;
}

void CsvReader::append(std::string& field, std::string_view text) const {
    field.append(text);
    if (field.size() > field_size_limit_) {
        throw CsvError("CSV row " + std::to_string(record_number_) +
                       " has a field longer than the limit of " +
                       std::to_string(field_size_limit_) + " bytes.");
    }
}

void CsvReader::end_line() {
    if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
        ++pos_;
    }
    ++pos_;
}

bool CsvReader::next(std::vector<std::string>& fields) {
    fields.clear();
    const std::size_t n = text_.size();
    if (pos_ >= n) {
        return false;
    }
    record_start_ = pos_;
    if (text_[pos_] == '\n' || text_[pos_] == '\r') {
        end_line();
        return true;  // an empty line: no fields
    }
    ++record_number_;

    for (;;) {
        std::string& field = fields.emplace_back();
        if (pos_ < n && text_[pos_] == '"') {
            const std::size_t quote_pos = pos_;
            ++pos_;
            for (;;) {
                const std::size_t quote = text_.find('"', pos_);
                if (quote == std::string_view::npos) {
                    throw CsvError("CSV row " + std::to_string(record_number_) +
                                   " has a quoted field starting on line " +
                                   std::to_string(line_at(quote_pos)) + " that is never closed.");
                }
                append(field, text_.substr(pos_, quote - pos_));
                pos_ = quote + 1;
                if (pos_ < n && text_[pos_] == '"') {
                    append(field, "\"");  // a doubled quote stands for one
                    ++pos_;
                    continue;
                }
                break;
            }
        }
        // Up to the next comma or line end; after a closing quote, this text joins the field.
        const std::size_t stop = std::min(text_.find_first_of(",\r\n", pos_), n);
        append(field, text_.substr(pos_, stop - pos_));
        pos_ = stop;
        if (pos_ < n && text_[pos_] == ',') {
            ++pos_;
            continue;
        }
        if (pos_ < n) {
            end_line();
        }
        return true;
    }
}

}  // namespace tk
