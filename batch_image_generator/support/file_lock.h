#pragma once
// An advisory lock on a lock file, held for the life of the object. The operating system
// releases it when the process ends, also when it is killed, so a crashed writer never leaves
// a folder locked. The holder removes the lock file when it lets go (where the system allows);
// a file left by a killed holder is simply taken by the next one.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tk {

class FileLock {
  public:
    // Opens (creating when missing) the lock file at `path` and takes its lock without waiting.
    // Returns nothing when another holder has it. Throws FileWriteError when the file cannot be
    // opened (a symbolic link is refused, not followed).
    static std::optional<FileLock> try_lock(const std::filesystem::path& path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

  private:
    FileLock(std::intptr_t handle, std::filesystem::path path)
        : handle_(handle), path_(std::move(path)) {}
    void release() noexcept;

    std::intptr_t handle_ = -1;  // a file descriptor, or a HANDLE on Windows
    std::filesystem::path path_;
};

}  // namespace tk
