// The calls of system_files.h (and the path conversions of files.h) on POSIX systems.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "batch_image_generator/support/file_descriptor.h"
#include "batch_image_generator/support/files.h"
#include "batch_image_generator/support/system_files.h"

namespace fs = std::filesystem;

namespace tk {
namespace {

// Opens `path` with `flags`; returns 0 or an errno value.
int open_with(const fs::path& path, int flags, FileDescriptor& fd) {
    // The mode matters when a call creates the file, and the process umask narrows it.
    fd = FileDescriptor(::open(path.c_str(), flags, 0666));
    return fd.is_open() ? 0 : errno;
}

}  // namespace

// The member becomes -1 before the system call, so a second close does nothing and cannot hit a
// number the system has since given to another file. For the same reason a failed close is
// reported, not retried.
int FileDescriptor::close() noexcept {
    if (fd_ < 0) {
        return 0;
    }
    return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

// Native POSIX paths are plain bytes, so text passes through both conversions unchanged and
// unchecked, even when it is not valid UTF-8.
fs::path path_from_utf8(std::string_view text) {
    return fs::path(std::string(text));
}

std::string path_to_utf8(const fs::path& path) {
    return path.native();
}

// O_EXCL with O_CREAT also fails on a symbolic link, even a dangling one, so O_NOFOLLOW is not
// needed here.
int open_new_file(const fs::path& path, FileDescriptor& fd) {
    return open_with(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fd);
}

int open_existing_file(const fs::path& path, FileDescriptor& fd) {
    return open_with(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW, fd);
}

int open_truncated_file(const fs::path& path, FileDescriptor& fd) {
    return open_with(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, fd);
}

int open_file_for_reading(const fs::path& path, FileDescriptor& fd) {
    return open_with(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, fd);
}

// O_APPEND moves each write to the current end of the file. Read access is needed because
// append_record reads the last byte through the same descriptor.
int open_file_for_append(const fs::path& path, FileDescriptor& fd) {
    return open_with(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, fd);
}

int open_lock_file(const fs::path& path, FileDescriptor& fd) {
    return open_with(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, fd);
}

int open_folder(const fs::path& path, FileDescriptor& fd) {
    return open_with(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, fd);
}

int write_pieces(const FileDescriptor& fd, std::span<const std::string_view> pieces,
                 bool start_writeback) {
    std::vector<iovec> vectors;
    vectors.reserve(pieces.size());
    for (std::string_view piece : pieces) {
        // With empty pieces dropped, a writev result of 0 means no progress; it becomes EIO below
        // instead of an endless loop.
        if (!piece.empty()) {
            vectors.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
        }
    }
    // sysconf gives -1 when it has no limit to report; the lower bound of 1 still lets each call
    // take one piece.
    const size_t max_vectors = static_cast<size_t>(std::max(1L, sysconf(_SC_IOV_MAX)));
    std::vector<iovec> call;
    off_t written_total = 0;
    off_t handed_to_writeback = 0;
    size_t next = 0;
    while (next < vectors.size()) {
        call.clear();
        size_t bytes = 0;
        // Builds one call from the first unfinished piece on, capped in count and in bytes. With
        // pieces of 5 MiB and 6 MiB, the first call asks for 5 and 3, and the second for the
        // remaining 3.
        for (size_t i = next;
             i < vectors.size() && call.size() < max_vectors && bytes < WRITE_SEGMENT; ++i) {
            iovec v = vectors[i];
            v.iov_len = std::min(v.iov_len, WRITE_SEGMENT - bytes);
            bytes += v.iov_len;
            call.push_back(v);
        }
        const ssize_t written = ::writev(fd.get(), call.data(), static_cast<int>(call.size()));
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
        // A write may stop anywhere, so finished pieces are skipped and the one it stopped in is
        // advanced. After 7 bytes of pieces sized 5 and 4, next is the second piece with 2 bytes
        // left.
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
        // The last segment is left to the flush that follows. Offsets count from 0 in each call,
        // so they match the file only when writing began at its start, as with a new temporary
        // file.
        if (start_writeback && next < vectors.size()) {
            tk::start_writeback(fd, static_cast<std::uint64_t>(handed_to_writeback),
                                static_cast<std::uint64_t>(written_total - handed_to_writeback));
            handed_to_writeback = written_total;
        }
    }
    return 0;
}

// The descriptor must not be one opened with O_APPEND: Linux then appends whatever the offset
// says.
int write_at(const FileDescriptor& fd, std::uint64_t offset, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n =
            ::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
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

// A short result is not an error: at the end of the file, out shrinks to the bytes read. After an
// error it keeps the full requested length, so check the result before using it.
int read_range(const FileDescriptor& fd, std::uint64_t offset, size_t length, std::string& out) {
    out.resize(length);
    size_t got = 0;
    while (got < length) {
        const ssize_t n =
            ::pread(fd.get(), out.data() + got, length - got, static_cast<off_t>(offset + got));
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

int copy_range(const FileDescriptor& fd, const FileDescriptor& source, std::uint64_t offset,
               std::uint64_t length) {
#ifdef __linux__
    // The kernel advances from by what it copied, while fd moves its own position. An error other
    // than EINTR, or a result of 0, ends this loop without failing the copy: the buffer loop
    // carries on from the same offset with the length still left.
    auto from = static_cast<off_t>(offset);
    while (length > 0) {
        const ssize_t n = ::copy_file_range(source.get(), &from, fd.get(), nullptr,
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
            ::pread(source.get(), buffer.data(), std::min<std::uint64_t>(length, buffer.size()),
                    static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Reaching the end here means the source is shorter than the range asked for; EIO keeps a
        // short copy from passing as a whole one.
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

int size_of(const FileDescriptor& fd, std::uint64_t& size) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return errno;
    }
    size = static_cast<std::uint64_t>(info.st_size);
    return 0;
}

int set_size(const FileDescriptor& fd, std::uint64_t size) {
    return ::ftruncate(fd.get(), static_cast<off_t>(size)) == 0 ? 0 : errno;
}

int flush_to_disk(const FileDescriptor& fd) {
    return ::fsync(fd.get()) != 0 ? errno : 0;
}

// The file is closed even when the flush fails, and the flush error takes precedence over the
// close error.
int flush_and_close(FileDescriptor& fd) {
    const int err = flush_to_disk(fd);
    const int closed = fd.close();
    return err != 0 ? err : closed;
}

// Begins the disk writes without waiting for them and does not cover metadata, so it cannot stand
// in for flush_to_disk. Outside Linux it does nothing.
void start_writeback(const FileDescriptor& fd, std::uint64_t offset, std::uint64_t length) {
#ifdef __linux__
    (void)::sync_file_range(fd.get(), static_cast<off_t>(offset), static_cast<off_t>(length),
                            SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
    (void)offset;
    (void)length;
#endif
}

// Both names must be on one file system, which is why the temporary file sits in the target's
// folder.
int rename_replacing(const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The kernel decides atomically where it can (renameat2 with RENAME_NOREPLACE on Linux);
// elsewhere a hard link, which also fails on an existing name, is made and the first name
// removed.
int rename_if_free(const fs::path& from, const fs::path& to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    // These three mean the kernel or file system lacks the no-replace rename, so the hard link is
    // tried. Other errors, EEXIST among them, are final.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return errno;
    }
#endif
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    if (errno == EEXIST) {
        return EEXIST;
    }
    // No hard links here (some removable and network file systems): hold the name with an
    // empty file made exclusively, then put the content in its place.
    FileDescriptor holder;
    if (const int err = open_new_file(to, holder); err != 0) {
        return err;
    }
    (void)holder.close();
    if (::rename(from.c_str(), to.c_str()) != 0) {
        // Saved before the unlink, which may overwrite errno.
        const int err = errno;
        ::unlink(to.c_str());
        return err;
    }
    return 0;
}

// A rename changes the folder, not the file, so flushing the file's content alone does not make
// its new name durable.
void sync_folder(const fs::path& folder) {
    FileDescriptor fd;
    if (open_folder(folder, fd) == 0) {
        // Some file systems refuse fsync on folders, which is harmless.
        (void)flush_to_disk(fd);
    }
}

void remove_quietly(const fs::path& path) {
    ::unlink(path.c_str());
}

// An flock lock belongs to the opened file, not to the process, so a second open in the same
// process is refused as well. That is what protects a writer from a sweep on another thread.
int lock_now(const FileDescriptor& fd) {
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// Device and inode together identify a file. lstat looks at the entry itself, so a symbolic link
// pointing to the held file does not count as that file.
bool names_the_file(const fs::path& path, const FileDescriptor& fd) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool remove_if_unlocked(const fs::path& path) {
    FileDescriptor fd;
    // O_NONBLOCK keeps the open from hanging when the entry is a FIFO.
    if (open_with(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, fd) != 0) {
        return false;
    }
    // The order matters: the name is compared after the lock is held, because the writer may have
    // renamed its file, or another may have taken the name, between the open and the lock.
    return lock_now(fd) == 0 && names_the_file(path, fd) && ::unlink(path.c_str()) == 0;
}

}  // namespace tk
