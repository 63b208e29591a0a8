#pragma once
// An advisory lock on a folder, held for the life of the object. The operating system releases
// it when the process ends, also when it is killed, so a crashed writer never leaves a folder
// locked.
//
// A lock on a lock file alone would end where the file's name does: whoever removes the name,
// or moves another file onto it, lets the next one lock a new file while the first holder goes
// on. So the folder itself is locked as well, where the file system allows locks on folders
// (local file systems do; some network ones do not, and there the lock file alone counts). The
// holder removes the lock file when it lets go; a file left by a killed holder is simply taken
// by the next one.

#include <filesystem>
#include <optional>

#include "batch_image_generator/support/file_descriptor.h"

namespace tk {

class FileLock {
  public:
    // Locks the folder that holds `path`, then opens (creating when missing) the lock file at
    // `path` and takes its lock, both without waiting. Returns nothing when another holder has
    // either. Throws FileWriteError when the file cannot be opened (a symbolic link at `path` is
    // refused, not followed).
    static std::optional<FileLock> try_lock(const std::filesystem::path& path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

  private:
    FileLock(FileDescriptor file, FileDescriptor folder, std::filesystem::path path)
        : file_(std::move(file)), folder_(std::move(folder)), path_(std::move(path)) {}
    void release() noexcept;

    FileDescriptor file_;    // the lock file, locked
    FileDescriptor folder_;  // the locked folder, or none where folders take no locks
    std::filesystem::path path_;
};

}  // namespace tk
