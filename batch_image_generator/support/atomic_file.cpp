#include "batch_image_generator/support/atomic_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "batch_image_generator/support/errors.h"
#include "batch_image_generator/support/files.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace tk {
namespace {

constexpr std::string_view TEMP_SUFFIX = ".tk-tmp";
constexpr size_t TEMP_HEX_DIGITS = 16;
// Most bytes handed to one write call. Between segments the kernel is asked to start writing
// the file back, so that the final flush waits only for the last one.
constexpr size_t WRITE_SEGMENT = size_t{8} << 20;

[[noreturn]] void fail(const fs::path& path, int error_number) {
    throw FileWriteError(
        "Could not write " + path.string() + ": " + std::generic_category().message(error_number),
        error_number);
}

std::string temp_name_for(const fs::path& path) {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    const std::uint64_t value = generator();
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex(TEMP_HEX_DIGITS, '0');
    for (size_t i = 0; i < TEMP_HEX_DIGITS; ++i) {
        hex[i] = HEX[(value >> (4 * (TEMP_HEX_DIGITS - 1 - i))) & 0xF];
    }
    std::string name(1, '.');
    name.append(path.filename().string()).append(1, '.').append(hex).append(TEMP_SUFFIX);
    return name;
}

#ifdef _WIN32

// Writes all pieces to `fd`; returns 0 or an errno value.
int write_pieces(int fd, std::span<const std::string_view> pieces, bool /*start_writeback*/) {
    for (std::string_view piece : pieces) {
        while (!piece.empty()) {
            const unsigned chunk = static_cast<unsigned>(std::min<size_t>(piece.size(), 1u << 30));
            const int written = _write(fd, piece.data(), chunk);
            if (written < 0) {
                return errno;
            }
            piece.remove_prefix(static_cast<size_t>(written));
        }
    }
    return 0;
}

// Creates `path` only when no entry holds the name, for writing; returns 0 or an errno value.
int open_exclusive(const fs::path& path, int& fd) {
    const errno_t err = _wsopen_s(&fd, path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                                  _SH_DENYRW, _S_IREAD | _S_IWRITE);
    if (err != 0) {
        fd = -1;
    }
    return err;
}

// Flushes the file to the disk and closes it; returns 0 or an errno value.
int flush_and_close(int fd) {
    int err = _commit(fd) != 0 ? errno : 0;
    if (_close(fd) != 0 && err == 0) {
        err = errno;
    }
    return err;
}

void close_quietly(int fd) {
    _close(fd);
}

// Flushes the file to the disk before it is renamed. An open file cannot be renamed here, so it
// is closed as well and `fd` set to -1.
int flush_for_rename(int& fd) {
    return flush_and_close(std::exchange(fd, -1));
}

// The file is open without sharing, so nobody else can open or remove it while it is written.
int hold_temp_file(int, const fs::path&) {
    return 0;
}

// Removes a temporary file unless its writer still has it open (then the removal fails).
bool remove_if_abandoned(const fs::path& file) {
    std::error_code ignored;
    return fs::remove(file, ignored);
}

void start_writeback(int, std::uint64_t, std::uint64_t) {}

// Renames `temp` to `path`, replacing what is there or, with `replace` false, only when the
// name is free. Returns 0, EEXIST when the name is taken, or another errno value.
int claim_name(const fs::path& temp, const fs::path& path, bool replace) {
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (MoveFileExW(temp.c_str(), path.c_str(), flags)) {
        return 0;
    }
    const DWORD code = GetLastError();
    return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS ? EEXIST : EACCES;
}

void sync_folder(const fs::path&) {}

bool append_whole(const fs::path& path, std::string_view record, std::string_view prefix,
                  std::string_view line_end) {
    if (fs::is_symlink(path)) {
        throw FileWriteError("Could not write " + path.string() +
                             ": it is a symbolic link, and run records are never written "
                             "through links.");
    }
    int fd = -1;
    const errno_t open_err =
        _wsopen_s(&fd, path.c_str(), _O_RDWR | _O_APPEND | _O_CREAT | _O_BINARY, _SH_DENYWR,
                  _S_IREAD | _S_IWRITE);
    if (open_err != 0) {
        fail(path, open_err);
    }
    const __int64 original = _lseeki64(fd, 0, SEEK_END);
    const bool with_prefix = original == 0 && !prefix.empty();
    bool unterminated = false;
    if (original > 0 && !line_end.empty()) {
        char last = '\n';
        unterminated =
            _lseeki64(fd, original - 1, SEEK_SET) >= 0 && _read(fd, &last, 1) == 1 && last != '\n';
        _lseeki64(fd, 0, SEEK_END);
    }
    std::string buffer;
    if (with_prefix || unterminated) {
        buffer.reserve(prefix.size() + line_end.size() + record.size());
        buffer.append(with_prefix ? prefix : line_end).append(record);
        record = buffer;
    }
    const std::string_view one[] = {record};
    int err = write_pieces(fd, one);
    if (err != 0 && original >= 0) {
        _chsize_s(fd, original);
    }
    _close(fd);
    if (err != 0) {
        fail(path, err);
    }
    return with_prefix;
}

// Opens an existing file for writing in place; returns 0 or an errno value.
int open_existing(const fs::path& path, int& fd) {
    const errno_t err =
        _wsopen_s(&fd, path.c_str(), _O_RDWR | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE);
    if (err != 0) {
        fd = -1;
    }
    return err;
}

// Creates or empties `path` for writing; returns 0 or an errno value.
int open_truncated(const fs::path& path, int& fd) {
    const errno_t err = _wsopen_s(&fd, path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY,
                                  _SH_DENYNO, _S_IREAD | _S_IWRITE);
    if (err != 0) {
        fd = -1;
    }
    return err;
}

int size_of(int fd, std::uint64_t& size) {
    const __int64 end = _lseeki64(fd, 0, SEEK_END);
    if (end < 0) {
        return errno;
    }
    size = static_cast<std::uint64_t>(end);
    return 0;
}

int write_at(int fd, std::uint64_t offset, std::string_view bytes) {
    if (_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) {
        return errno;
    }
    const std::string_view one[] = {bytes};
    return write_pieces(fd, one, false);
}

int read_at(int fd, std::uint64_t offset, char* buffer, size_t size, size_t& got) {
    if (_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) {
        return errno;
    }
    const int n = _read(fd, buffer, static_cast<unsigned>(std::min<size_t>(size, 1u << 30)));
    if (n < 0) {
        return errno;
    }
    got = static_cast<size_t>(n);
    return 0;
}

int set_size(int fd, std::uint64_t size) {
    return _chsize_s(fd, static_cast<__int64>(size));
}

// Reads up to `length` bytes at `offset` (fewer at the end of the file) into `out`.
int read_range(int fd, std::uint64_t offset, size_t length, std::string& out) {
    out.resize(length);
    size_t got = 0;
    if (const int err = read_at(fd, offset, out.data(), length, got); err != 0) {
        return err;
    }
    out.resize(got);
    return 0;
}

int open_for_reading(const fs::path& path, int& fd) {
    const errno_t err = _wsopen_s(&fd, path.c_str(), _O_RDONLY | _O_BINARY, _SH_DENYNO, 0);
    if (err != 0) {
        fd = -1;
    }
    return err;
}

// Copies `length` bytes of `source_fd` from `offset` to the end of `fd`.
int copy_range(int fd, int source_fd, std::uint64_t offset, std::uint64_t length) {
    std::vector<char> buffer(std::min<std::uint64_t>(length, WRITE_SEGMENT));
    while (length > 0) {
        size_t got = 0;
        if (const int err = read_at(source_fd, offset, buffer.data(),
                                    std::min<std::uint64_t>(length, buffer.size()), got);
            err != 0 || got == 0) {
            return err != 0 ? err : EIO;
        }
        const std::string_view one[] = {std::string_view(buffer.data(), got)};
        if (const int err = write_pieces(fd, one, false); err != 0) {
            return err;
        }
        offset += got;
        length -= got;
    }
    return 0;
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

#else

// Writes all pieces to `fd`; returns 0 or an errno value. With `start_writeback`, the disk
// writes of each segment begin while the next one is copied.
int write_pieces(int fd, std::span<const std::string_view> pieces, bool start_writeback) {
    std::vector<iovec> vectors;
    vectors.reserve(pieces.size());
    for (std::string_view piece : pieces) {
        if (!piece.empty()) {
            vectors.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
        }
    }
    const size_t max_vectors = static_cast<size_t>(std::max(1L, sysconf(_SC_IOV_MAX)));
    std::vector<iovec> call;
    off_t written_total = 0;
    off_t handed_to_writeback = 0;
    size_t next = 0;
    while (next < vectors.size()) {
        call.clear();
        size_t bytes = 0;
        for (size_t i = next;
             i < vectors.size() && call.size() < max_vectors && bytes < WRITE_SEGMENT; ++i) {
            iovec v = vectors[i];
            v.iov_len = std::min(v.iov_len, WRITE_SEGMENT - bytes);
            bytes += v.iov_len;
            call.push_back(v);
        }
        const ssize_t written = ::writev(fd, call.data(), static_cast<int>(call.size()));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (written == 0) {
            return EIO;
        }
        written_total += written;
        auto remaining = static_cast<size_t>(written);
        while (remaining > 0 && next < vectors.size()) {
            iovec& v = vectors[next];
            if (remaining >= v.iov_len) {
                remaining -= v.iov_len;
                ++next;
            } else {
                v.iov_base = static_cast<char*>(v.iov_base) + remaining;
                v.iov_len -= remaining;
                remaining = 0;
            }
        }
#ifdef __linux__
        if (start_writeback && next < vectors.size()) {
            // Only a hint: fsync reports any real write error later.
            (void)::sync_file_range(fd, handed_to_writeback, written_total - handed_to_writeback,
                                    SYNC_FILE_RANGE_WRITE);
            handed_to_writeback = written_total;
        }
#else
        (void)start_writeback;
        (void)handed_to_writeback;
#endif
    }
    return 0;
}

void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        // Makes the rename durable; some file systems refuse fsync on folders, which is harmless.
        (void)::fsync(fd);
        ::close(fd);
    }
}

// Creates `path` only when no entry holds the name, for writing; returns 0 or an errno value.
int open_exclusive(const fs::path& path, int& fd) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    return fd < 0 ? errno : 0;
}

// Flushes the file to the disk and closes it; returns 0 or an errno value.
int flush_and_close(int fd) {
    int err = ::fsync(fd) != 0 ? errno : 0;
    if (::close(fd) != 0 && err == 0) {
        err = errno;
    }
    return err;
}

void close_quietly(int fd) {
    ::close(fd);
}

// Flushes the file to the disk before it is renamed; `fd` stays open, and so its lock held,
// until the file has its final name.
int flush_for_rename(int& fd) {
    return ::fsync(fd) != 0 ? errno : 0;
}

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
bool names_the_file(const fs::path& path, int fd) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// A temporary file is locked by its writer from its creation until it has its final name or is
// removed; the operating system drops the lock when the writer dies. A sweep removes only the
// files whose lock it can take. Returns 0 when the new file `temp` open as `fd` is held (or the
// file system has no locks), EAGAIN when a sweep took it between its creation and the lock.
int hold_temp_file(int fd, const fs::path& temp) {
    const int err = lock_now(fd);
    if (err == EWOULDBLOCK) {
        return EAGAIN;
    }
    return names_the_file(temp, fd) ? 0 : EAGAIN;
}

// Removes a temporary file whose writer is gone: its lock is free. A file whose lock cannot be
// asked about (no locks on this file system, no access) is left alone.
bool remove_if_abandoned(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    const bool removed =
        lock_now(fd) == 0 && names_the_file(file, fd) && ::unlink(file.c_str()) == 0;
    ::close(fd);
    return removed;
}

// Asks the kernel to start writing these bytes of the file back; only a hint (fsync reports any
// real write error later).
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
#ifdef __linux__
    (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                            SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
    (void)offset;
    (void)length;
#endif
}

// Gives `temp` the name `path` only when no entry holds it; returns 0, EEXIST when the name is
// taken, or another errno value. The kernel decides atomically where it can (renameat2 with
// RENAME_NOREPLACE on Linux, renamex_np with RENAME_EXCL on macOS); elsewhere a hard link,
// which also fails on an existing name, is made and the temporary name removed.
int claim_free_name(const fs::path& temp, const fs::path& path) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return errno;
    }
#elif defined(__APPLE__)
    if (::renamex_np(temp.c_str(), path.c_str(), RENAME_EXCL) == 0) {
        return 0;
    }
    if (errno != ENOTSUP) {
        return errno;
    }
#endif
    if (::link(temp.c_str(), path.c_str()) == 0) {
        ::unlink(temp.c_str());
        return 0;
    }
    if (errno == EEXIST) {
        return EEXIST;
    }
    // No hard links here (some removable and network file systems): hold the name with an
    // empty file made exclusively, then put the content in its place.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        return errno;
    }
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(path.c_str());
        return err;
    }
    return 0;
}

// Renames `temp` to `path`, replacing what is there or, with `replace` false, only when the
// name is free. Returns 0, EEXIST when the name is taken, or another errno value.
int claim_name(const fs::path& temp, const fs::path& path, bool replace) {
    if (!replace) {
        return claim_free_name(temp, path);
    }
    return ::rename(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
}

bool append_whole(const fs::path& path, std::string_view record, std::string_view prefix,
                  std::string_view line_end) {
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        if (errno == ELOOP) {
            throw FileWriteError("Could not write " + path.string() +
                                 ": it is a symbolic link, and run records are never written "
                                 "through links.");
        }
        fail(path, errno);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int err = errno;
        ::close(fd);
        fail(path, err);
    }
    const bool with_prefix = info.st_size == 0 && !prefix.empty();
    bool unterminated = false;
    if (info.st_size > 0 && !line_end.empty()) {
        char last = '\n';
        unterminated = ::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n';
    }
    std::string buffer;
    if (with_prefix || unterminated) {
        buffer.reserve(prefix.size() + line_end.size() + record.size());
        buffer.append(with_prefix ? prefix : line_end).append(record);
        record = buffer;
    }
    const std::string_view one[] = {record};
    int err = write_pieces(fd, one, false);
    if (err != 0) {
        // Cut a partial record off again so the file keeps only whole records.
        (void)::ftruncate(fd, info.st_size);
    }
    if (::close(fd) != 0 && err == 0) {
        err = errno;
    }
    if (err != 0) {
        fail(path, err);
    }
    return with_prefix;
}

// Opens an existing file for writing in place; returns 0 or an errno value.
int open_existing(const fs::path& path, int& fd) {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    return fd < 0 ? errno : 0;
}

// Creates or empties `path` for writing; returns 0 or an errno value.
int open_truncated(const fs::path& path, int& fd) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    return fd < 0 ? errno : 0;
}

int size_of(int fd, std::uint64_t& size) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return errno;
    }
    size = static_cast<std::uint64_t>(info.st_size);
    return 0;
}

// Writes `bytes` at `offset` with one call where the system takes them whole.
int write_at(int fd, std::uint64_t offset, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return EIO;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return 0;
}

int set_size(int fd, std::uint64_t size) {
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
}

// Reads up to `length` bytes at `offset` (fewer at the end of the file) into `out`.
int read_range(int fd, std::uint64_t offset, size_t length, std::string& out) {
    out.resize(length);
    size_t got = 0;
    while (got < length) {
        const ssize_t n =
            ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return 0;
}

int open_for_reading(const fs::path& path, int& fd) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    return fd < 0 ? errno : 0;
}

// Copies `length` bytes of `source_fd` from `offset` to the end of `fd`: inside the kernel where
// it can (on some file systems without copying data at all), else through a buffer.
int copy_range(int fd, int source_fd, std::uint64_t offset, std::uint64_t length) {
#ifdef __linux__
    auto from = static_cast<off_t>(offset);
    while (length > 0) {
        const ssize_t n = ::copy_file_range(source_fd, &from, fd, nullptr,
                                            std::min<std::uint64_t>(length, WRITE_SEGMENT), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        length -= static_cast<std::uint64_t>(n);
    }
    offset = static_cast<std::uint64_t>(from);
#endif
    std::vector<char> buffer(std::min<std::uint64_t>(length, WRITE_SEGMENT));
    while (length > 0) {
        const ssize_t n =
            ::pread(source_fd, buffer.data(), std::min<std::uint64_t>(length, buffer.size()),
                    static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        const std::string_view one[] = {std::string_view(buffer.data(), static_cast<size_t>(n))};
        if (const int err = write_pieces(fd, one, false); err != 0) {
            return err;
        }
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::uint64_t>(n);
    }
    return 0;
}

void remove_quietly(const fs::path& path) {
    ::unlink(path.c_str());
}

#endif

fs::path folder_of(const fs::path& path) {
    return path.parent_path().empty() ? fs::path(".") : path.parent_path();
}

// Creates a new temporary file beside `path`, held by this writer (see hold_temp_file); returns
// its descriptor and sets `temp`.
int create_temp_file(const fs::path& path, fs::path& temp) {
    const fs::path folder = folder_of(path);
    for (int tries = 0;; ++tries) {
        const fs::path candidate = folder / temp_name_for(path);
        int fd = -1;
        int err = open_exclusive(candidate, fd);
        if (err == 0) {
            err = hold_temp_file(fd, candidate);
            if (err == 0) {
                temp = candidate;
                return fd;
            }
            close_quietly(fd);
        }
        if ((err != EEXIST && err != EAGAIN) || tries > 100) {
            fail(path, err);
        }
    }
}

// Closes `fd` (when open) and removes the temporary file `temp` (when made). Closed first: on
// Windows a file open here cannot be removed.
void remove_temp_file(const fs::path& temp, int fd) {
    if (fd >= 0) {
        close_quietly(fd);
    }
    if (!temp.empty()) {
        std::error_code ignored;
        fs::remove(temp, ignored);
    }
}

void write_atomically(const fs::path& path, std::span<const std::string_view> pieces) {
    fs::path temp;
    int fd = create_temp_file(path, temp);
    int err = write_pieces(fd, pieces, true);
    if (err == 0) {
        err = flush_for_rename(fd);
    }
    if (err == 0) {
        err = claim_name(temp, path, true);
    }
    if (err != 0) {
        remove_temp_file(temp, fd);
        fail(path, err);
    }
    if (fd >= 0) {
        close_quietly(fd);
    }
    sync_folder(folder_of(path));
}

// A redo record: a tag, the file's sizes before and after, the patches (offset, length, bytes),
// and a checksum of all that, so that a record cut off by a crash is told apart from a whole
// one. Numbers are 8 bytes, least significant first.
constexpr std::string_view REDO_TAG = "tk-redo1";

void put_number(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

std::uint64_t checksum(std::string_view data) {
    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    for (const char c : data) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    return hash;
}

void put_text(std::string& out, std::string_view text) {
    put_number(out, text.size());
    out.append(text);
}

std::string redo_record(std::span<const FilePatch> patches, std::uint64_t old_size,
                        std::uint64_t new_size, std::span<const FileRename> renames) {
    std::string out(REDO_TAG);
    put_number(out, old_size);
    put_number(out, new_size);
    put_number(out, renames.size());
    for (const FileRename& rename : renames) {
        put_text(out, path_to_utf8(rename.from));
        put_text(out, path_to_utf8(rename.to));
    }
    put_number(out, patches.size());
    for (const FilePatch& patch : patches) {
        put_number(out, patch.offset);
        put_number(out, patch.bytes.size());
        out.append(patch.bytes);
    }
    put_number(out, checksum(out));
    return out;
}

struct RedoRecord {
    std::uint64_t old_size = 0;
    std::uint64_t new_size = 0;
    std::vector<FileRename> renames;
    std::vector<FilePatch> patches;
};

// The record in `data` when it is whole.
std::optional<RedoRecord> read_redo_record(std::string_view data) {
    size_t at = REDO_TAG.size();
    auto number = [&](std::uint64_t& value) {
        if (data.size() - at < 8) {
            return false;
        }
        value = 0;
        for (int i = 7; i >= 0; --i) {
            value = (value << 8) | static_cast<unsigned char>(data[at + static_cast<size_t>(i)]);
        }
        at += 8;
        return true;
    };
    auto text = [&](std::string_view& value) {
        std::uint64_t length = 0;
        if (!number(length) || data.size() - at < length) {
            return false;
        }
        value = data.substr(at, static_cast<size_t>(length));
        at += static_cast<size_t>(length);
        return true;
    };
    RedoRecord record;
    std::uint64_t count = 0;
    if (!data.starts_with(REDO_TAG) || !number(record.old_size) || !number(record.new_size) ||
        !number(count)) {
        return std::nullopt;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string_view from;
        std::string_view to;
        if (!text(from) || !text(to)) {
            return std::nullopt;
        }
        record.renames.push_back({path_from_utf8(from), path_from_utf8(to)});
    }
    if (!number(count)) {
        return std::nullopt;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        FilePatch patch;
        std::uint64_t length = 0;
        if (!number(patch.offset) || !number(length) || data.size() - at < length) {
            return std::nullopt;
        }
        patch.bytes = data.substr(at, static_cast<size_t>(length));
        at += static_cast<size_t>(length);
        record.patches.push_back(patch);
    }
    const size_t body = at;
    std::uint64_t sum = 0;
    if (!number(sum) || sum != checksum(data.substr(0, body))) {
        return std::nullopt;
    }
    return record;
}

// Writes the patches and the size into the open file and flushes it; returns 0 or an errno
// value.
int apply_patches(int fd, std::span<const FilePatch> patches, std::uint64_t new_size) {
    for (const FilePatch& patch : patches) {
        if (const int err = write_at(fd, patch.offset, patch.bytes); err != 0) {
            return err;
        }
    }
    std::uint64_t size = 0;
    if (int err = size_of(fd, size);
        err != 0 || (size != new_size && (err = set_size(fd, new_size)) != 0)) {
        return err;
    }
    return 0;
}

}  // namespace

NewFileWriter::NewFileWriter(fs::path path) : path_(std::move(path)) {}

NewFileWriter::~NewFileWriter() {
    if (!finished_) {
        discard();
    }
}

void NewFileWriter::open_if_needed() {
    if (finished_ || flushed_) {
        throw std::logic_error("NewFileWriter used after it was flushed, claimed or failed");
    }
    if (fd_ < 0) {
        fd_ = create_temp_file(path_, temp_);
    }
}

void NewFileWriter::discard() {
    remove_temp_file(temp_, std::exchange(fd_, -1));
    temp_.clear();
}

void NewFileWriter::abandon(const fs::path& named, int error_number) {
    discard();
    finished_ = true;
    fail(named, error_number);
}

void NewFileWriter::write(std::string_view piece) {
    open_if_needed();
    while (!piece.empty()) {
        const std::string_view part =
            piece.substr(0, WRITE_SEGMENT - (written_ - handed_to_writeback_));
        const std::string_view one[] = {part};
        if (const int err = write_pieces(fd_, one, false); err != 0) {
            abandon(path_, err);
        }
        written_ += part.size();
        piece.remove_prefix(part.size());
        if (written_ - handed_to_writeback_ == WRITE_SEGMENT) {
            start_writeback(fd_, handed_to_writeback_, WRITE_SEGMENT);
            handed_to_writeback_ = written_;
        }
    }
}

void NewFileWriter::flush() {
    open_if_needed();
    if (const int err = flush_for_rename(fd_); err != 0) {
        abandon(path_, err);
    }
    flushed_ = true;
}

fs::path NewFileWriter::claim(const NextFreePath& next_path) {
    if (!flushed_) {
        flush();
    }
    fs::path candidate = path_;
    for (;;) {
        const int err = claim_name(temp_, candidate, false);
        if (err == 0) {
            break;
        }
        if (err != EEXIST || !next_path) {
            abandon(candidate, err);
        }
        candidate = next_path();
    }
    temp_.clear();
    if (fd_ >= 0) {
        close_quietly(std::exchange(fd_, -1));
    }
    finished_ = true;
    sync_folder(folder_of(path_));
    return candidate;
}

fs::path write_new_file_atomically(const fs::path& path, std::string_view data,
                                   const NextFreePath& next_path) {
    NewFileWriter file(path);
    file.write(data);
    return file.claim(next_path);
}

void write_file_atomically(const fs::path& path, std::string_view data) {
    const std::string_view pieces[] = {data};
    write_atomically(path, pieces);
}

void write_file_atomically(const fs::path& path, std::span<const std::string_view> pieces) {
    write_atomically(path, pieces);
}

void write_file_atomically(const fs::path& path, std::initializer_list<std::string_view> pieces) {
    write_atomically(path, std::span<const std::string_view>(pieces.begin(), pieces.size()));
}

void write_file_atomically(const fs::path& path, std::span<const std::string_view> head,
                           const fs::path& source, std::uint64_t offset, std::uint64_t length,
                           std::span<const std::string_view> tail) {
    int source_fd = -1;
    if (const int err = open_for_reading(source, source_fd); err != 0) {
        fail(source, err);
    }
    fs::path temp;
    const int fd = create_temp_file(path, temp);
    int err = write_pieces(fd, head, false);
    if (err == 0) {
        err = copy_range(fd, source_fd, offset, length);
    }
    if (err == 0) {
        err = write_pieces(fd, tail, false);
    }
    close_quietly(source_fd);
    if (err == 0) {
        err = flush_and_close(fd);
    } else {
        close_quietly(fd);
    }
    if (err == 0) {
        err = claim_name(temp, path, true);
    }
    if (err != 0) {
        remove_quietly(temp);
        fail(path, err);
    }
    sync_folder(folder_of(path));
}

void rename_without_replacing(const FileRename& rename) {
    if (const int err = claim_name(rename.from, rename.to, false); err != 0) {
        if (err == EEXIST) {
            throw NameTakenError("Could not write " + rename.to.string() +
                                 ": the name was taken in the meantime");
        }
        fail(rename.to, err);
    }
    sync_folder(folder_of(rename.to));
}

void patch_file(const fs::path& path, const fs::path& redo_path, std::span<const FilePatch> patches,
                std::uint64_t new_size, std::span<const FileRename> renames) {
    int fd = -1;
    if (const int err = open_existing(path, fd); err != 0) {
        fail(path, err);
    }
    std::uint64_t old_size = 0;
    if (const int err = size_of(fd, old_size); err != 0) {
        close_quietly(fd);
        fail(path, err);
    }
    // The record reaches the disk, under its name, before the file is touched.
    const std::string record = redo_record(patches, old_size, new_size, renames);
    int redo_fd = -1;
    int err = open_truncated(redo_path, redo_fd);
    if (err == 0) {
        const std::string_view one[] = {record};
        err = write_pieces(redo_fd, one, false);
        const int flushed = flush_and_close(redo_fd);
        err = err != 0 ? err : flushed;
    }
    if (err != 0) {
        close_quietly(fd);
        remove_quietly(redo_path);
        fail(redo_path, err);
    }
    sync_folder(folder_of(redo_path));
    for (size_t i = 0; i < renames.size(); ++i) {
        if (const int rename_err = claim_name(renames[i].from, renames[i].to, false);
            rename_err != 0) {
            // Nothing is recorded for a file that did not get its name: the renames done so far
            // are undone and the record dropped.
            for (size_t j = i; j-- > 0;) {
                (void)claim_name(renames[j].to, renames[j].from, false);
            }
            close_quietly(fd);
            remove_quietly(redo_path);
            if (rename_err == EEXIST) {
                throw NameTakenError("Could not write " + renames[i].to.string() +
                                     ": the name was taken in the meantime");
            }
            fail(renames[i].to, rename_err);
        }
        sync_folder(folder_of(renames[i].to));
    }
    // What the patches replace, to put back should writing them fail (a full disk).
    std::vector<std::string> before(patches.size());
    std::vector<FilePatch> undo;
    for (size_t i = 0; i < patches.size(); ++i) {
        if (err = read_range(fd, patches[i].offset, patches[i].bytes.size(), before[i]); err != 0) {
            close_quietly(fd);
            remove_quietly(redo_path);
            fail(path, err);
        }
        undo.push_back({patches[i].offset, before[i]});
    }
    err = apply_patches(fd, patches, new_size);
    if (err != 0) {
        const bool undone = apply_patches(fd, undo, old_size) == 0;
        if (flush_and_close(fd) == 0 && undone) {
            // Put back as it was: nothing is left to finish. (Files renamed keep their names.)
            remove_quietly(redo_path);
        }
        // Otherwise the record stays: the next finish_interrupted_patch completes the change.
        fail(path, err);
    }
    if (err = flush_and_close(fd); err != 0) {
        fail(path, err);
    }
    remove_quietly(redo_path);
}

bool finish_interrupted_patch(const fs::path& path, const fs::path& redo_path) {
    std::error_code read_error;
    const std::optional<std::string> data = read_whole_file(redo_path, read_error);
    if (!data) {
        return false;
    }
    bool applied = false;
    std::optional<RedoRecord> record = read_redo_record(*data);
    if (record) {
        // Files the patch records get their names first; one that is gone voids the record.
        for (const FileRename& rename : record->renames) {
            std::error_code ec;
            if (fs::exists(rename.from, ec) && claim_name(rename.from, rename.to, false) == 0) {
                sync_folder(folder_of(rename.to));
            }
            if (!fs::exists(rename.to, ec)) {
                record.reset();
                break;
            }
        }
    }
    if (record) {
        int fd = -1;
        std::uint64_t size = 0;
        if (open_existing(path, fd) == 0) {
            // A file of another size was changed by someone else since: the record is stale.
            if (size_of(fd, size) == 0 && size >= std::min(record->old_size, record->new_size) &&
                size <= std::max(record->old_size, record->new_size)) {
                int err = apply_patches(fd, record->patches, record->new_size);
                const int flushed = flush_and_close(fd);
                err = err != 0 ? err : flushed;
                if (err != 0) {
                    fail(path, err);
                }
                applied = true;
            } else {
                close_quietly(fd);
            }
        }
    }
    remove_quietly(redo_path);
    sync_folder(folder_of(redo_path));
    return applied;
}

bool append_record(const fs::path& path, std::string_view record,
                   std::string_view prefix_when_empty, std::string_view line_end) {
    return append_whole(path, record, prefix_when_empty, line_end);
}

bool is_atomic_temp_name(std::string_view file_name, std::string_view target_name) {
    const size_t expected = 1 + target_name.size() + 1 + TEMP_HEX_DIGITS + TEMP_SUFFIX.size();
    if (file_name.size() != expected || file_name[0] != '.' ||
        file_name.substr(1, target_name.size()) != target_name ||
        file_name[1 + target_name.size()] != '.' || !file_name.ends_with(TEMP_SUFFIX)) {
        return false;
    }
    const std::string_view hex = file_name.substr(2 + target_name.size(), TEMP_HEX_DIGITS);
    return std::all_of(hex.begin(), hex.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_any_atomic_temp_name(std::string_view file_name) {
    constexpr size_t extra = 1 + 1 + TEMP_HEX_DIGITS + TEMP_SUFFIX.size();
    return file_name.size() > extra &&
           is_atomic_temp_name(file_name, file_name.substr(1, file_name.size() - extra));
}

std::size_t remove_stale_temp_files(const fs::path& folder) {
    std::vector<fs::path> stale;
    std::error_code ec;
    fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code type_error;
        if (is_any_atomic_temp_name(it->path().filename().string()) &&
            it->is_regular_file(type_error)) {
            stale.push_back(it->path());
        }
    }
    std::size_t removed = 0;
    for (const fs::path& file : stale) {
        if (remove_if_abandoned(file)) {
            ++removed;
        }
    }
    return removed;
}

}  // namespace tk
