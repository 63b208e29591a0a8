#include "batch_image_generator/support/csv_reader.h"

#include <string>

#include "batch_image_generator/support/byte_scan.h"

namespace tk {
namespace {

constexpr ByteClass FIELD_END = {.equal = {',', '\n', '\r'}, .equal_count = 3};

bool ends_field(char c) {
    return FIELD_END.contains(static_cast<unsigned char>(c));
}

// The position of the first comma, LF or CR at or after `pos`, or `size` when there is none.
std::size_t find_field_end(const char* s, std::size_t pos, std::size_t size) {
    return static_cast<std::size_t>(find_byte_of(s + pos, s + size, FIELD_END) - s);
}

}  // namespace

CsvReader::CsvReader(std::string_view text, std::size_t field_size_limit)
    : text_(text), field_size_limit_(field_size_limit) {}

bool CsvReader::next(std::vector<std::string>& fields) {
    const bool found = read_record();
    fields.resize(spans_.size());
    for (std::size_t i = 0; i < spans_.size(); ++i) {
        fields[i].assign(field_view(spans_[i]));
    }
    return found;
}

bool CsvReader::next(std::vector<std::string_view>& fields) {
    const bool found = read_record();
    fields.resize(spans_.size());
    for (std::size_t i = 0; i < spans_.size(); ++i) {
        fields[i] = field_view(spans_[i]);
    }
    return found;
}

std::size_t CsvReader::line_number() const {
    return record_start_ == std::string_view::npos ? 0 : line_at(record_start_);
}

std::size_t CsvReader::line_at(std::size_t pos) const {
    if (pos < counted_pos_) {
        counted_pos_ = 0;
        counted_lines_ = 1;
    }
    // A line end is counted at its first byte: CR, or LF not preceded by CR.
    for (std::size_t i = counted_pos_; i < pos; ++i) {
        if (text_[i] == '\r' || (text_[i] == '\n' && (i == 0 || text_[i - 1] != '\r'))) {
            ++counted_lines_;
        }
    }
    counted_pos_ = pos;
    return counted_lines_;
}

std::string_view CsvReader::field_view(const FieldSpan& span) const {
    return span.unescaped ? std::string_view(unescaped_).substr(span.offset, span.length)
                          : text_.substr(span.offset, span.length);
}

void CsvReader::move_to_storage(FieldSpan& span) {
    const std::string_view so_far = text_.substr(span.offset, span.length);
    span.offset = unescaped_.size();
    span.unescaped = true;
    unescaped_.append(so_far);
}

bool CsvReader::read_record() {
    spans_.clear();
    unescaped_.clear();
    const char* const s = text_.data();
    const std::size_t n = text_.size();
    if (pos_ >= n) {
        return false;
    }
    record_start_ = pos_;

    const auto end_line = [&] {
        if (s[pos_] == '\r' && pos_ + 1 < n && s[pos_ + 1] == '\n') {
            ++pos_;
        }
        ++pos_;
    };
    if (s[pos_] == '\n' || s[pos_] == '\r') {
        end_line();
        return true;  // an empty line: no fields
    }
    ++record_number_;

    const auto check_size = [&](std::size_t size) {
        if (size > field_size_limit_) {
            throw CsvError("CSV row " + std::to_string(record_number_) +
                           " has a field longer than the limit of " +
                           std::to_string(field_size_limit_) + " bytes.");
        }
    };
    for (;;) {
        // Filled in place: a span built aside and copied in costs a store-forwarding stall.
        FieldSpan& span = spans_.emplace_back(FieldSpan{pos_, 0, false});
        if (pos_ < n && s[pos_] == '"') {
            const std::size_t quote_pos = pos_;
            ++pos_;
            span.offset = pos_;
            for (;;) {
                const void* found = std::memchr(s + pos_, '"', n - pos_);
                if (found == nullptr) {
                    throw CsvError("CSV row " + std::to_string(record_number_) +
                                   " has a quoted field starting on line " +
                                   std::to_string(line_at(quote_pos)) + " that is never closed.");
                }
                const auto quote = static_cast<std::size_t>(static_cast<const char*>(found) - s);
                const std::string_view chunk(s + pos_, quote - pos_);
                if (span.unescaped) {
                    unescaped_.append(chunk);
                    span.length += chunk.size();
                } else {
                    span.length = quote - span.offset;
                }
                check_size(span.length);
                pos_ = quote + 1;
                if (pos_ < n && s[pos_] == '"') {
                    // A doubled quote stands for one: the field no longer is a slice of the
                    // text, so it moves to the reader's own storage.
                    if (!span.unescaped) {
                        move_to_storage(span);
                    }
                    unescaped_.push_back('"');
                    ++span.length;
                    ++pos_;
                    continue;
                }
                break;
            }
            // Text after the closing quote joins the field, as in an unquoted field.
            if (pos_ < n && !ends_field(s[pos_]) && !span.unescaped) {
                move_to_storage(span);
            }
        }

        const std::size_t stop = find_field_end(s, pos_, n);
        if (stop > pos_) {
            if (span.unescaped) {
                unescaped_.append(s + pos_, stop - pos_);
                span.length += stop - pos_;
            } else {
                span.length = stop - span.offset;  // an unquoted field
            }
            check_size(span.length);
        }
        pos_ = stop;
        if (pos_ < n && s[pos_] == ',') {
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
