#include "batch_image_generator/support/atomic_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "batch_image_generator/support/errors.h"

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
    throw FileWriteError("Could not write " + path.string() + ": " +
                         std::generic_category().message(error_number));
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

}  // namespace

NewFileWriter::NewFileWriter(fs::path path) : path_(std::move(path)) {}

NewFileWriter::~NewFileWriter() {
    if (!finished_) {
        discard();
    }
}

void NewFileWriter::open_if_needed() {
    if (finished_) {
        throw std::logic_error("NewFileWriter used after it was claimed or failed");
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

fs::path NewFileWriter::claim(const NextFreePath& next_path) {
    open_if_needed();
    if (const int err = flush_for_rename(fd_); err != 0) {
        abandon(path_, err);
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
