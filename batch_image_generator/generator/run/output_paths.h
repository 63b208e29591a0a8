#pragma once
// The paths of one run's output: the paths it planned, the item folders it made (and swept of
// leftover temporary files), and the names its media get when written. Safe to use from every
// lane at once.

#include <filesystem>
#include <mutex>
#include <set>

#include "batch_image_generator/generator/planning/naming.h"
#include "batch_image_generator/generator/records/manifest.h"
#include "batch_image_generator/support/atomic_file.h"

namespace tk {

class OutputPaths {
  public:
    // Forgets everything, for a new run.
    void reset();

    // The planned paths, for planning (from one thread, before any lane runs).
    UsedPaths& planned() { return used_paths_; }

    // Creates the folder of an output path, noting the folders it made, and removes the
    // leftover temporary files of killed writes there (once per folder and run). Throws
    // FileWriteError when the folder cannot be made.
    void prepare_item_folder(const std::filesystem::path& output_path);
    // Removes the folders this run made that are still empty (items that never ran or failed).
    void remove_empty_created_folders();

    // The paths a media file must not take when its planned name was taken meanwhile, for the
    // records that name it.
    RunPaths for_records() { return RunPaths{used_paths_, mutex_}; }
    // Names media written into `file` under its planned name, or under the next free one when
    // that was taken in the meantime; returns the path written.
    std::filesystem::path claim_media(NewFileWriter& file);

  private:
    UsedPaths used_paths_;
    // The item folders whose leftover temporary files this run has removed.
    std::set<std::filesystem::path> swept_folders_;
    // The folders this run made, that did not exist before it.
    std::set<std::filesystem::path> created_folders_;
    std::mutex mutex_;
};

}  // namespace tk
