#pragma once
// The temporary files that writes go through before a file gets its name: how they are named,
// how their writer holds them, and how the leftovers of writers that died are swept.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "batch_image_generator/support/file_descriptor.h"

namespace tk {

// A new file beside `target` named ".<target's name>.<16 hex digits>.tk-tmp", open for
// writing. It is locked by this object from its creation until keep() (the operating system
// drops the lock when the process dies), so that a sweep never removes a file still written.
// Unless kept, it is closed and removed when the object goes away.
class TempFile {
  public:
    // No file.
    TempFile() = default;
    // Creates the file; throws FileWriteError naming `target` when it cannot be made.
    explicit TempFile(const std::filesystem::path& target);
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    // The file's name; empty when there is no file, or it was kept or removed.
    const std::filesystem::path& path() const { return path_; }
    FileDescriptor& descriptor() { return fd_; }

    // The file has its final name now: it is closed (when still open) and no longer removed.
    void keep();
    // Closes the file (when still open) and removes it now.
    void remove();

  private:
    std::filesystem::path path_;  // empty once kept or removed
    FileDescriptor fd_;
};

// The folder that holds `path` ("." for a bare name).
std::filesystem::path folder_of(const std::filesystem::path& path);

// True when `file_name` is the name of a temporary file made for a target named `target_name`
// (".<target>.<16 hex digits>.tk-tmp").
bool is_atomic_temp_name(std::string_view file_name, std::string_view target_name);
// True when `file_name` is such a temporary name for any target.
bool is_any_atomic_temp_name(std::string_view file_name);

// Removes the temporary files that interrupted writes left directly inside `folder` (whatever
// their target). Returns how many were removed; failures to remove are ignored. A temporary file
// is locked by its writer from its creation until it has its final name (the operating system
// drops the lock when the writer dies), so a file that another writer, in this or another
// process, still writes is never removed; nor is one whose lock cannot be asked about (a file
// system without locks).
std::size_t remove_stale_temp_files(const std::filesystem::path& folder);

}  // namespace tk
