#pragma once
// Creating a file under a name without ever replacing an entry there: the content is written to
// a temporary file in the same folder (temp_files.h), flushed to the disk, then given the name
// only when it is free. Failures throw FileWriteError naming the path and the reason.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "batch_image_generator/support/errors.h"
#include "batch_image_generator/support/temp_files.h"

namespace tk {

// A file written under a temporary name that gets its real name later.
struct FileRename {
    std::filesystem::path from;
    std::filesystem::path to;
};

// The name a FileRename gives is taken (by someone else since it was chosen); nothing was
// changed.
TK_ERROR_KIND(NameTakenError, FileWriteError);

// Renames `rename.from` to `rename.to` without ever replacing an entry there (NameTakenError
// when the name is taken), and makes the new name durable.
void rename_without_replacing(const FileRename& rename);

// Gives the next name to try each time the last one was taken.
using NextFreePath = std::function<std::filesystem::path()>;

// Writes `data` to a temporary file in the folder of `path`, flushes it, then claims the name
// `path` without ever replacing an entry that exists there (a file someone else put there in
// the meantime stays untouched). While the name is taken, the name `next_path()` gives is tried
// next (it must be in the same folder). Returns the path written.
std::filesystem::path write_new_file_atomically(const std::filesystem::path& path,
                                                std::string_view data,
                                                const NextFreePath& next_path);

// A new file written in pieces, then claimed under its name as write_new_file_atomically claims
// one. The pieces go to a temporary file in the folder of `path`, made by the first write (or by
// claim when nothing was written). Unless claim succeeds, the temporary file is removed: when a
// step fails, and when the object goes away, so an abandoned write leaves nothing behind.
class NewFileWriter {
  public:
    explicit NewFileWriter(std::filesystem::path path);
    ~NewFileWriter();
    NewFileWriter(const NewFileWriter&) = delete;
    NewFileWriter& operator=(const NewFileWriter&) = delete;

    // Appends `piece` to the file.
    void write(std::string_view piece);
    // Flushes the file to the disk and gives it the name `path` without replacing an entry
    // there, trying `next_path()` while the name is taken; returns the path written. Nothing
    // may be called after claim, nor after a failure.
    std::filesystem::path claim(const NextFreePath& next_path);

    // Flushes the file to the disk, without naming it yet: claim, or a rename of temp_path()
    // followed by named(), names it later. Until then it is still removed with the object.
    void flush();
    // The temporary file (empty before the first write or flush, and once named).
    const std::filesystem::path& temp_path() const { return temp_.path(); }
    // The file got its name by a rename of temp_path() made elsewhere: it is let go (its lock
    // dropped) and no longer removed. Nothing may be called after it.
    void named();

    // The name planned for the file.
    const std::filesystem::path& path() const { return path_; }

  private:
    void open_if_needed();
    [[noreturn]] void abandon(const std::filesystem::path& named, int error_number);

    std::filesystem::path path_;
    TempFile temp_;  // no file until made
    std::uint64_t written_ = 0;
    std::uint64_t handed_to_writeback_ = 0;
    bool finished_ = false;  // claimed, named, or failed
    bool flushed_ = false;
};

}  // namespace tk
