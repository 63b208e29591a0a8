#include "batch_image_generator/support/csv_reader.h"

#include <cstring>

namespace tk {
namespace {

// Number of line ends (LF, CR LF or CR, each counting once) in `chunk`.
std::size_t count_line_ends(std::string_view chunk) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        if (chunk[i] == '\n') {
            if (i == 0 || chunk[i - 1] != '\r') {
                ++count;
            }
        } else if (chunk[i] == '\r') {
            ++count;
        }
    }
    return count;
}

}  // namespace

CsvReader::CsvReader(std::string_view text, std::size_t field_size_limit)
    : text_(text), field_size_limit_(field_size_limit) {}

bool CsvReader::next(std::vector<std::string>& fields) {
    const char* const s = text_.data();
    const std::size_t n = text_.size();
    if (pos_ >= n) {
        fields.clear();
        return false;
    }
    record_line_ = line_;

    const auto end_line = [&] {
        if (s[pos_] == '\r' && pos_ + 1 < n && s[pos_ + 1] == '\n') {
            ++pos_;
        }
        ++pos_;
        ++line_;
    };
    if (s[pos_] == '\n' || s[pos_] == '\r') {
        end_line();
        fields.clear();
        return true;
    }
    ++record_number_;

    std::size_t count = 0;
    const auto check_size = [&](const std::string& field) {
        if (field.size() > field_size_limit_) {
            throw CsvError("CSV row " + std::to_string(record_number_) +
                           " has a field longer than the limit of " +
                           std::to_string(field_size_limit_) + " bytes.");
        }
    };
    for (;;) {
        if (count == fields.size()) {
            fields.emplace_back();
        } else {
            fields[count].clear();
        }
        std::string& field = fields[count++];

        if (pos_ < n && s[pos_] == '"') {
            const std::size_t quote_line = line_;
            ++pos_;
            for (;;) {
                const void* found = std::memchr(s + pos_, '"', n - pos_);
                if (found == nullptr) {
                    throw CsvError("CSV row " + std::to_string(record_number_) +
                                   " has a quoted field starting on line " +
                                   std::to_string(quote_line) + " that is never closed.");
                }
                const auto quote = static_cast<std::size_t>(static_cast<const char*>(found) - s);
                const std::string_view chunk(s + pos_, quote - pos_);
                line_ += count_line_ends(chunk);
                field.append(chunk);
                check_size(field);
                pos_ = quote + 1;
                if (pos_ < n && s[pos_] == '"') {
                    field.push_back('"');
                    ++pos_;
                    continue;
                }
                break;
            }
            // Text after the closing quote joins the field, as in an unquoted field.
        }

        std::size_t stop = pos_;
        while (stop < n && s[stop] != ',' && s[stop] != '\n' && s[stop] != '\r') {
            ++stop;
        }
        field.append(s + pos_, stop - pos_);
        check_size(field);
        pos_ = stop;
        if (pos_ < n && s[pos_] == ',') {
            ++pos_;
            continue;
        }
        if (pos_ < n) {
            end_line();
        }
        fields.resize(count);
        return true;
    }
}

}  // namespace tk
