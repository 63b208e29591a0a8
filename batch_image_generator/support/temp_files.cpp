/*
 * Creates, holds and sweeps the temporary files that atomic writes go through. A name of fixed
 * shape is generated, the file is created exclusively under it and locked, and the object owns
 * both until it is kept or removed. The sweep recognises leftovers by the same shape and skips
 * those still locked, so the code that builds names and the code that checks them must change
 * together.
 */
#include "batch_image_generator/support/temp_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "batch_image_generator/support/system_files.h"

namespace fs = std::filesystem;

namespace tk {
namespace {

constexpr std::string_view TEMP_SUFFIX = ".tk-tmp";
constexpr size_t TEMP_HEX_DIGITS = 16;

std::string temp_name_for(const fs::path& path) {
    // One generator per thread needs no locking. Names may still collide; the exclusive create
    // detects that.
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

// Takes the lock of the new file `temp` open as `fd`. Returns 0 when it is held (or the file
// system has no locks), EAGAIN when a sweep took the file between its creation and the lock.
int hold_temp_file(const FileDescriptor& fd, const fs::path& temp) {
    // Other lock errors count as no lock support and are let through. The name check catches a
    // sweep that locked, removed and released the file before this lock was taken.
    const int err = lock_now(fd);
    if (err == EWOULDBLOCK) {
        return EAGAIN;
    }
    return names_the_file(temp, fd) ? 0 : EAGAIN;
}

}  // namespace

TempFile::TempFile(const fs::path& target) {
    const fs::path folder = folder_of(target);
    for (int tries = 0;; ++tries) {
        const fs::path candidate = folder / temp_name_for(target);
        FileDescriptor fd;
        int err = open_new_file(candidate, fd);
        if (err == 0) {
            err = hold_temp_file(fd, candidate);
            if (err == 0) {
                path_ = candidate;
                fd_ = std::move(fd);
                return;
            }
        }
        // A taken name or a lost race gets a fresh name; other errors, or too many tries, end the
        // loop.
        if ((err != EEXIST && err != EAGAIN) || tries > 100) {
            throw_write_error(target, err);
        }
    }
}

// Emptying the other path keeps its destructor from deleting the file that has just moved here.
TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
        fd_ = std::move(other.fd_);
    }
    return *this;
}

TempFile::~TempFile() {
    remove();
}

void TempFile::keep() {
    (void)fd_.close();
    // With the path empty, the destructor's remove finds nothing to delete.
    path_.clear();
}

void TempFile::remove() {
    // Closed first: some systems cannot remove a file that is open.
    (void)fd_.close();
    if (!path_.empty()) {
        std::error_code ignored;
        fs::remove(path_, ignored);
        path_.clear();
    }
}

fs::path folder_of(const fs::path& path) {
    return path.parent_path().empty() ? fs::path(".") : path.parent_path();
}

bool is_atomic_temp_name(std::string_view file_name, std::string_view target_name) {
    // For the target "a.png" this is 1 + 5 + 1 + 16 + 7 = 30. Checking the size first keeps the
    // indexing below in range.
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
    // The strict comparison demands a target name of at least one character and keeps the
    // subtraction from wrapping.
    return file_name.size() > extra &&
           is_atomic_temp_name(file_name, file_name.substr(1, file_name.size() - extra));
}

std::size_t remove_stale_temp_files(const fs::path& folder) {
    // Names are collected first, so no entry is removed while the folder is being read. A scan
    // error ends the listing, and what was found so far is still swept.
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
        if (remove_if_unlocked(file)) {
            ++removed;
        }
    }
    return removed;
}

}  // namespace tk
