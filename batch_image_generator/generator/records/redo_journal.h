#pragma once
// Changing a few ranges of manifest.json in place without ever leaving it half-changed: the
// change is first written and flushed as a checksummed redo record in a file of the same folder,
// then applied and flushed, then the record is removed. A change cut short (a killed process, a
// stopped machine) is finished, or dropped when its record is not whole, by the next writer.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "batch_image_generator/support/new_file.h"

namespace tk {

// Bytes to put at `offset` of a file.
struct FilePatch {
    std::uint64_t offset = 0;
    std::string_view bytes;
};

// Changes a few ranges of the file `path` in place and sets its size to `new_size`, so that a
// process killed (or a machine stopped) at any instant leaves the old or the new content once
// finish_interrupted_patch has run: the change is first written and flushed to the disk as a
// redo record at `redo_path` (a file of the same folder), then applied and flushed, then the
// record is removed. Each patch is written with one write call, so a reader sees each range old
// or new. The file must exist. `renames` are done first (never replacing an entry; a name taken
// throws NameTakenError before anything changed), so that what the patch records exists before
// the patch shows it, and a patch cut short after them is finished by finish_interrupted_patch.
// Other failures throw FileWriteError.
void patch_file(const std::filesystem::path& path, const std::filesystem::path& redo_path,
                std::span<const FilePatch> patches, std::uint64_t new_size,
                std::span<const FileRename> renames = {});

// Finishes a patch_file cut short: with a whole redo record at `redo_path`, the renames not
// done yet are done, and when every renamed file is there the patches are applied to `path`
// (again: applying them twice changes nothing) provided the size of `path` lies between its
// sizes before and after the patch; a cut-off or foreign record is dropped. The record is
// removed in every case. Returns true when `path` was changed. Only the single writer of
// `path` may call this.
bool finish_interrupted_patch(const std::filesystem::path& path,
                              const std::filesystem::path& redo_path);

}  // namespace tk
