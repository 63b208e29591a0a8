#include "batch_image_generator/support/file_lock.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "batch_image_generator/support/errors.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tk {
namespace {

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& reason) {
    throw FileWriteError("Could not open the lock file " + path.string() + ": " + reason);
}

}  // namespace

#ifdef _WIN32

std::optional<FileLock> FileLock::try_lock(const std::filesystem::path& path) {
    if (std::filesystem::is_symlink(path)) {
        fail(path, "it is a symbolic link");
    }
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        fail(path, std::system_category().message(static_cast<int>(GetLastError())));
    }
    OVERLAPPED whole{};
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                    MAXDWORD, &whole)) {
        const DWORD code = GetLastError();
        CloseHandle(handle);
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
            return std::nullopt;
        }
        fail(path, std::system_category().message(static_cast<int>(code)));
    }
    return FileLock(reinterpret_cast<std::intptr_t>(handle), path);
}

void FileLock::release() noexcept {
    if (handle_ != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
        handle_ = -1;
    }
}

#else

std::optional<FileLock> FileLock::try_lock(const std::filesystem::path& path) {
    // The holder removes the file when it lets go, so a lock taken on a file that was removed
    // (or replaced) in the meantime is worthless: then the current file is tried again.
    for (int tries = 0;; ++tries) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) {
            fail(path, errno == ELOOP ? std::string("it is a symbolic link")
                                      : std::generic_category().message(errno));
        }
        int err = 0;
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && (err = errno) == EINTR) {
        }
        if (err != 0) {
            ::close(fd);
            if (err == EWOULDBLOCK) {
                return std::nullopt;
            }
            fail(path, std::generic_category().message(err));
        }
        struct stat held {};
        struct stat named {};
        if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            return FileLock(fd, path);
        }
        ::close(fd);
        if (tries >= 100) {
            fail(path, "it keeps being replaced");
        }
    }
}

void FileLock::release() noexcept {
    if (handle_ != -1) {
        // Removed while still held, so nobody can take a lock on it that counts.
        ::unlink(path_.c_str());
        ::close(static_cast<int>(handle_));  // closing the descriptor drops the lock
        handle_ = -1;
    }
}

#endif

FileLock::FileLock(FileLock&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

FileLock::~FileLock() {
    release();
}

}  // namespace tk
