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
    // No FILE_SHARE_DELETE: while the file is open here, nobody can remove or rename it, nor
    // move another file onto its name.
    HANDLE handle =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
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
    return FileLock(reinterpret_cast<std::intptr_t>(handle), -1, path);
}

void FileLock::release() noexcept {
    if (handle_ != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
        handle_ = -1;
    }
}

#else

namespace {

// Takes `fd`'s lock without waiting; returns 0 or an errno value (EWOULDBLOCK: held elsewhere).
int lock_now(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// Whether the entry named `path` is the file open as `fd`.
bool names_the_file(const std::filesystem::path& path, int fd) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

std::optional<FileLock> FileLock::try_lock(const std::filesystem::path& path) {
    const std::filesystem::path folder =
        path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    // A folder that cannot be opened (missing: the lock file's open below says so) or locked
    // (ENOLCK, EBADF, EOPNOTSUPP on some network file systems) leaves the lock file alone to
    // do the work.
    int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd >= 0) {
        if (const int err = lock_now(folder_fd); err == EWOULDBLOCK) {
            ::close(folder_fd);
            return std::nullopt;
        } else if (err != 0) {
            ::close(folder_fd);
            folder_fd = -1;
        }
    }
    const auto give_up = [&folder_fd] {
        if (folder_fd >= 0) {
            ::close(folder_fd);
        }
    };
    // The holder removes the file when it lets go, so a lock taken on a file that was removed
    // (or replaced) in the meantime is worthless: then the current file is tried again.
    for (int tries = 0;; ++tries) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) {
            const int open_error = errno;
            give_up();
            fail(path, open_error == ELOOP ? std::string("it is a symbolic link")
                                           : std::generic_category().message(open_error));
        }
        if (const int err = lock_now(fd); err != 0) {
            ::close(fd);
            give_up();
            if (err == EWOULDBLOCK) {
                return std::nullopt;
            }
            fail(path, std::generic_category().message(err));
        }
        if (names_the_file(path, fd)) {
            return FileLock(fd, folder_fd, path);
        }
        ::close(fd);
        if (tries >= 100) {
            give_up();
            fail(path, "it keeps being replaced");
        }
    }
}

void FileLock::release() noexcept {
    if (handle_ != -1) {
        const int fd = static_cast<int>(handle_);
        // Removed while still held, so nobody can take a lock on it that counts; but only when
        // the name still belongs to this file, never a file someone else put there.
        if (names_the_file(path_, fd)) {
            ::unlink(path_.c_str());
        }
        ::close(fd);  // closing the descriptor drops the lock
        handle_ = -1;
    }
    if (folder_handle_ != -1) {
        ::close(static_cast<int>(folder_handle_));
        folder_handle_ = -1;
    }
}

#endif

FileLock::FileLock(FileLock&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      folder_handle_(std::exchange(other.folder_handle_, -1)),
      path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, -1);
        folder_handle_ = std::exchange(other.folder_handle_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

FileLock::~FileLock() {
    release();
}

}  // namespace tk
