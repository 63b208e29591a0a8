#include "batch_image_generator/support/new_file.h"

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "batch_image_generator/support/system_files.h"

namespace fs = std::filesystem;

namespace tk {

void rename_without_replacing(const FileRename& rename) {
    if (const int err = rename_if_free(rename.from, rename.to); err != 0) {
        if (err == EEXIST) {
            throw NameTakenError("Could not write " + rename.to.string() +
                                 ": the name was taken in the meantime");
        }
        throw_write_error(rename.to, err);
    }
    sync_folder(folder_of(rename.to));
}

NewFileWriter::NewFileWriter(fs::path path) : path_(std::move(path)) {}

// An unfinished file goes with the object (TempFile removes it).
NewFileWriter::~NewFileWriter() = default;

void NewFileWriter::open_if_needed() {
    if (finished_ || flushed_) {
        throw std::logic_error("NewFileWriter used after it was flushed, claimed or failed");
    }
    if (temp_.path().empty()) {
        temp_ = TempFile(path_);
    }
}

void NewFileWriter::abandon(const fs::path& named, int error_number) {
    temp_.remove();
    finished_ = true;
    throw_write_error(named, error_number);
}

void NewFileWriter::write(std::string_view piece) {
    open_if_needed();
    while (!piece.empty()) {
        const std::string_view part =
            piece.substr(0, WRITE_SEGMENT - (written_ - handed_to_writeback_));
        const std::string_view one[] = {part};
        if (const int err = write_pieces(temp_.descriptor(), one, false); err != 0) {
            abandon(path_, err);
        }
        written_ += part.size();
        piece.remove_prefix(part.size());
        if (written_ - handed_to_writeback_ == WRITE_SEGMENT) {
            start_writeback(temp_.descriptor(), handed_to_writeback_, WRITE_SEGMENT);
            handed_to_writeback_ = written_;
        }
    }
}

void NewFileWriter::flush() {
    open_if_needed();
    // The file stays open, and so its lock held, until it has its final name.
    if (const int err = flush_to_disk(temp_.descriptor()); err != 0) {
        abandon(path_, err);
    }
    flushed_ = true;
}

void NewFileWriter::named() {
    temp_.keep();
    finished_ = true;
}

fs::path NewFileWriter::claim(const NextFreePath& next_path) {
    if (!flushed_) {
        flush();
    }
    fs::path candidate = path_;
    for (;;) {
        const int err = rename_if_free(temp_.path(), candidate);
        if (err == 0) {
            break;
        }
        if (err != EEXIST || !next_path) {
            abandon(candidate, err);
        }
        candidate = next_path();
    }
    named();
    sync_folder(folder_of(path_));
    return candidate;
}

fs::path write_new_file_atomically(const fs::path& path, std::string_view data,
                                   const NextFreePath& next_path) {
    NewFileWriter file(path);
    file.write(data);
    return file.claim(next_path);
}

}  // namespace tk
