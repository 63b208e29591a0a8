/*
 * Measures the file before writing, joins whatever must precede the record to it, and hands the
 * result to write_pieces as one piece. The length taken at the start serves twice: it decides
 * whether a prefix or a line end is needed, and it is the length restored after a failed write.
 */
#include "batch_image_generator/support/record_append.h"

#include <cerrno>
#include <cstdint>
#include <string>

#include "batch_image_generator/support/errors.h"
#include "batch_image_generator/support/system_files.h"

namespace fs = std::filesystem;

namespace tk {

bool append_record(const fs::path& path, std::string_view record,
                   std::string_view prefix_when_empty, std::string_view line_end) {
    FileDescriptor fd;
    if (const int err = open_file_for_append(path, fd); err != 0) {
        if (err == ELOOP) {
            throw FileWriteError("Could not write " + path.string() +
                                 ": it is a symbolic link, and run records are never written "
                                 "through links.");
        }
        throw_write_error(path, err);
    }
    std::uint64_t size = 0;
    if (const int err = size_of(fd, size); err != 0) {
        throw_write_error(path, err);
    }
    const bool with_prefix = size == 0 && !prefix_when_empty.empty();
    bool unterminated = false;
    // One byte decides: a file ending in "a,b" gets the line end first, one ending in "\r\n" does
    // not. A failed read counts as terminated, so the record is still appended.
    if (size > 0 && !line_end.empty()) {
        std::string last;
        unterminated = read_range(fd, size - 1, 1, last) == 0 && last.size() == 1 && last != "\n";
    }
    std::string buffer;
    if (with_prefix || unterminated) {
        buffer.reserve(prefix_when_empty.size() + line_end.size() + record.size());
        buffer.append(with_prefix ? prefix_when_empty : line_end).append(record);
        record = buffer;
    }
    const std::string_view one[] = {record};
    int err = write_pieces(fd, one, false);
    if (err != 0) {
        // Cut a partial record off again so the file keeps only whole records.
        (void)set_size(fd, size);
    }
    // A close error is reported when the write succeeded; otherwise the earlier error is kept.
    if (const int closed = fd.close(); err == 0) {
        err = closed;
    }
    if (err != 0) {
        throw_write_error(path, err);
    }
    return with_prefix;
}

}  // namespace tk
