#pragma once
// The few calls on files that each operating system makes its own way, behind one set of
// functions: this platform's implementation is system_files_posix.cpp. The writers of whole
// files, new files, records and the redo journal are built on these alone.
//
// Each call returns 0 or the system's error number (errno), so that the caller decides what a
// failure means; none throws. throw_write_error turns a number into the error the writers throw.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "batch_image_generator/support/errors.h"
#include "batch_image_generator/support/file_descriptor.h"

namespace tk {

// Most bytes handed to one write call. Between segments the kernel is asked to start writing
// the file back, so that the final flush waits only for the last one.
inline constexpr std::size_t WRITE_SEGMENT = std::size_t{8} << 20;

// The FileWriteError of a failed system call on `path`: "Could not write <path>: <reason>".
[[noreturn]] inline void throw_write_error(const std::filesystem::path& path, int error_number) {
    throw FileWriteError(
        "Could not write " + path.string() + ": " + std::generic_category().message(error_number),
        error_number);
}

// ---- Opening (symbolic links are never followed, except the folder in open_folder) ----------

// Creates `path` for writing only when no entry holds the name (EEXIST otherwise).
int open_new_file(const std::filesystem::path& path, FileDescriptor& fd);
// Opens an existing file for reading and writing in place.
int open_existing_file(const std::filesystem::path& path, FileDescriptor& fd);
// Creates or empties `path` for writing.
int open_truncated_file(const std::filesystem::path& path, FileDescriptor& fd);
// Opens `path` for reading.
int open_file_for_reading(const std::filesystem::path& path, FileDescriptor& fd);
// Opens `path` (created when missing) for appending and reading; ELOOP for a symbolic link.
int open_file_for_append(const std::filesystem::path& path, FileDescriptor& fd);
// Opens `path` (created when missing) to hold a lock on it; ELOOP for a symbolic link.
int open_lock_file(const std::filesystem::path& path, FileDescriptor& fd);
// Opens the folder `path` itself, to lock it or flush its entries.
int open_folder(const std::filesystem::path& path, FileDescriptor& fd);

// ---- Reading and writing ---------------------------------------------------------------------

// Writes all pieces at the end of what was written; with `start_writeback`, the disk writes of
// each segment begin while the next one is copied.
int write_pieces(const FileDescriptor& fd, std::span<const std::string_view> pieces,
                 bool start_writeback);
// Writes `bytes` at `offset`, with one call where the system takes them whole.
int write_at(const FileDescriptor& fd, std::uint64_t offset, std::string_view bytes);
// Reads up to `length` bytes at `offset` (fewer at the end of the file) into `out`.
int read_range(const FileDescriptor& fd, std::uint64_t offset, std::size_t length,
               std::string& out);
// Copies `length` bytes of `source` from `offset` to the end of `fd`: inside the kernel where
// it can (on some file systems without copying data at all), else through a buffer.
int copy_range(const FileDescriptor& fd, const FileDescriptor& source, std::uint64_t offset,
               std::uint64_t length);
int size_of(const FileDescriptor& fd, std::uint64_t& size);
int set_size(const FileDescriptor& fd, std::uint64_t size);

// Flushes the file's content to the disk; the file stays open.
int flush_to_disk(const FileDescriptor& fd);
// Flushes the file to the disk and closes it.
int flush_and_close(FileDescriptor& fd);
// Asks the kernel to start writing these bytes of the file back; only a hint (a flush reports
// any real write error later).
void start_writeback(const FileDescriptor& fd, std::uint64_t offset, std::uint64_t length);

// ---- Names -----------------------------------------------------------------------------------

// Renames `from` to `to`, replacing what is there.
int rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
// Gives `from` the name `to` only when no entry holds it: EEXIST when the name is taken.
int rename_if_free(const std::filesystem::path& from, const std::filesystem::path& to);
// Makes the entries of `folder` (a rename into it) durable; failures are harmless and ignored.
void sync_folder(const std::filesystem::path& folder);
// Removes the entry `path`, ignoring failures.
void remove_quietly(const std::filesystem::path& path);

// ---- Locks -----------------------------------------------------------------------------------

// Takes the file's exclusive lock without waiting: EWOULDBLOCK when another holder has it. The
// system drops the lock when the file is closed, also when its process dies.
int lock_now(const FileDescriptor& fd);
// Whether the entry named `path` is the file open as `fd` (not a file put in its place).
bool names_the_file(const std::filesystem::path& path, const FileDescriptor& fd);
// Removes the file `path` when nobody holds its lock, taking the lock first; false when it is
// held, gone, replaced meanwhile, or its lock cannot be asked about (a file system without
// locks, no access).
bool remove_if_unlocked(const std::filesystem::path& path);

}  // namespace tk
