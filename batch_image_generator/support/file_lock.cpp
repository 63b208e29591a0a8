#include "batch_image_generator/support/file_lock.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "batch_image_generator/support/errors.h"
#include "batch_image_generator/support/system_files.h"
#include "batch_image_generator/support/temp_files.h"

namespace tk {
namespace {

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& reason) {
    throw FileWriteError("Could not open the lock file " + path.string() + ": " + reason);
}

}  // namespace

std::optional<FileLock> FileLock::try_lock(const std::filesystem::path& path) {
    // A folder that cannot be opened (missing: the lock file's open below says so) or locked
    // (ENOLCK, EBADF, EOPNOTSUPP on some network file systems) leaves the lock file alone to
    // do the work.
    FileDescriptor folder;
    if (open_folder(folder_of(path), folder) == 0) {
        if (const int err = lock_now(folder); err == EWOULDBLOCK) {
            return std::nullopt;
        } else if (err != 0) {
            (void)folder.close();
        }
    }
    // The holder removes the file when it lets go, so a lock taken on a file that was removed
    // (or replaced) in the meantime is worthless: then the current file is tried again.
    for (int tries = 0;; ++tries) {
        FileDescriptor file;
        if (const int err = open_lock_file(path, file); err != 0) {
            fail(path, err == ELOOP ? std::string("it is a symbolic link")
                                    : std::generic_category().message(err));
        }
        if (const int err = lock_now(file); err != 0) {
            if (err == EWOULDBLOCK) {
                return std::nullopt;
            }
            fail(path, std::generic_category().message(err));
        }
        if (names_the_file(path, file)) {
            return FileLock(std::move(file), std::move(folder), path);
        }
        if (tries >= 100) {
            fail(path, "it keeps being replaced");
        }
    }
}

void FileLock::release() noexcept {
    if (file_.is_open()) {
        // Removed while still held, so nobody can take a lock on it that counts; but only when
        // the name still belongs to this file, never a file someone else put there.
        if (names_the_file(path_, file_)) {
            remove_quietly(path_);
        }
        (void)file_.close();  // closing the file drops the lock
    }
    (void)folder_.close();
}

FileLock::FileLock(FileLock&& other) noexcept
    : file_(std::move(other.file_)),
      folder_(std::move(other.folder_)),
      path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        file_ = std::move(other.file_);
        folder_ = std::move(other.folder_);
        path_ = std::move(other.path_);
    }
    return *this;
}

FileLock::~FileLock() {
    release();
}

}  // namespace tk
