#include "batch_image_generator/generator/run/output_paths.h"

#include <string>
#include <system_error>
#include <vector>

#include "batch_image_generator/support/files.h"

namespace tk {

void OutputPaths::reset() {
    std::lock_guard lock(mutex_);
    used_paths_ = UsedPaths();
    swept_folders_.clear();
    created_folders_.clear();
}

void OutputPaths::prepare_item_folder(const std::filesystem::path& output_path) {
    const std::filesystem::path folder = output_path.parent_path();
    if (folder.empty()) {
        return;
    }
    std::error_code error;
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path at = folder; !at.empty(); at = at.parent_path()) {
        if (std::filesystem::exists(at, error)) {
            break;
        }
        missing.push_back(at);
        if (at == at.parent_path()) {
            break;
        }
    }
    std::filesystem::create_directories(folder, error);
    {
        std::lock_guard lock(mutex_);
        created_folders_.insert(missing.begin(), missing.end());
    }
    if (error) {
        throw FileWriteError("Could not create the folder " + path_to_utf8(folder) + ": " +
                             error.message());
    }
    std::lock_guard lock(mutex_);
    used_paths_.record_written(folder);
    // Leftovers of killed writes go; the sweep spares a file in progress (this folder can be
    // another run's output folder), which its writer holds locked.
    if (swept_folders_.insert(folder).second) {
        remove_stale_temp_files(folder);
    }
}

void OutputPaths::remove_empty_created_folders() {
    std::lock_guard lock(mutex_);
    // A folder is removed only when it is empty (a child comes before its parent here).
    for (auto folder = created_folders_.rbegin(); folder != created_folders_.rend(); ++folder) {
        std::error_code ignored;
        if (std::filesystem::is_empty(*folder, ignored)) {
            std::filesystem::remove(*folder, ignored);
        }
    }
}

std::filesystem::path OutputPaths::claim_media(NewFileWriter& file) {
    // A name taken since planning (by anyone) is never replaced: the file gets the next free
    // name, counting on from the planned one as planning does ("cat-2.png" -> "cat-2-2.png").
    const std::filesystem::path& path = file.path();
    unsigned long long counter = 1;
    std::lock_guard lock(mutex_);
    std::filesystem::path written = file.claim([&] {
        ++counter;
        return used_paths_.free_path_for_written(path, counter);
    });
    used_paths_.record_written(written);
    return written;
}

}  // namespace tk
