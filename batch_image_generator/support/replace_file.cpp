#include "batch_image_generator/support/replace_file.h"

#include "batch_image_generator/support/system_files.h"
#include "batch_image_generator/support/temp_files.h"

namespace fs = std::filesystem;

namespace tk {
namespace {

// Gives the flushed `temp` the name `path`, replacing what is there, when `err` (the outcome of
// writing it) is 0; otherwise, or when the rename fails, removes it and throws FileWriteError.
void put_in_place(TempFile& temp, const fs::path& path, int err) {
    if (err == 0) {
        err = rename_replacing(temp.path(), path);
    }
    if (err != 0) {
        temp.remove();
        throw_write_error(path, err);
    }
    temp.keep();
    sync_folder(folder_of(path));
}

}  // namespace

void write_file_atomically(const fs::path& path, std::string_view data) {
    const std::string_view pieces[] = {data};
    write_file_atomically(path, std::span<const std::string_view>(pieces));
}

void write_file_atomically(const fs::path& path, std::initializer_list<std::string_view> pieces) {
    write_file_atomically(path, std::span<const std::string_view>(pieces.begin(), pieces.size()));
}

void write_file_atomically(const fs::path& path, std::span<const std::string_view> pieces) {
    TempFile temp(path);
    int err = write_pieces(temp.descriptor(), pieces, true);
    if (err == 0) {
        // Flushed while still open, so its lock is held until it has its name.
        err = flush_to_disk(temp.descriptor());
    }
    put_in_place(temp, path, err);
}

void write_file_atomically(const fs::path& path, std::span<const std::string_view> head,
                           const fs::path& source, std::uint64_t offset, std::uint64_t length,
                           std::span<const std::string_view> tail) {
    FileDescriptor source_fd;
    if (const int err = open_file_for_reading(source, source_fd); err != 0) {
        throw_write_error(source, err);
    }
    TempFile temp(path);
    int err = write_pieces(temp.descriptor(), head, false);
    if (err == 0) {
        err = copy_range(temp.descriptor(), source_fd, offset, length);
    }
    if (err == 0) {
        err = write_pieces(temp.descriptor(), tail, false);
    }
    (void)source_fd.close();
    if (err == 0) {
        err = flush_and_close(temp.descriptor());
    }
    put_in_place(temp, path, err);
}

}  // namespace tk
