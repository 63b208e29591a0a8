#include "batch_image_generator/generator/records/redo_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "batch_image_generator/support/errors.h"

#include "tests/support/file_size_limit.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace tk {
namespace {

using testing::FileSizeLimit;
using testing::read_file;
using testing::TempDir;

void write_plain(const fs::path& path, const std::string& data) {
    testing::write_file(path, data);
}

std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// ---------------------------------------------------------------------------------------------
// Patches in place through a redo record

TEST(PatchFile, ChangesRangesRenamesFirstAndLeavesNoRecord) {
    TempDir dir;
    const fs::path target = dir.path() / "records.txt";
    const fs::path redo = dir.path() / ".records.redo";
    write_plain(target, "stamp=AAAA; items: one.");
    write_plain(dir.path() / ".picture.tmp", "picture");
    const FilePatch patches[] = {{6, "BBBB"}, {22, ", two."}};
    const FileRename renames[] = {{dir.path() / ".picture.tmp", dir.path() / "picture.png"}};
    patch_file(target, redo, patches, 28, renames);
    EXPECT_EQ(read_file(target), "stamp=BBBB; items: one, two.");
    EXPECT_EQ(read_file(dir.path() / "picture.png"), "picture");
    EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"picture.png", "records.txt"}));

    // A name taken in the meantime: nothing changes.
    write_plain(dir.path() / ".next.tmp", "next");
    write_plain(dir.path() / "next.png", "someone else's");
    const FileRename taken[] = {{dir.path() / ".next.tmp", dir.path() / "next.png"}};
    const FilePatch more[] = {{27, ", three."}};
    EXPECT_THROW(patch_file(target, redo, more, 35, taken), NameTakenError);
    EXPECT_EQ(read_file(target), "stamp=BBBB; items: one, two.");
    EXPECT_EQ(read_file(dir.path() / "next.png"), "someone else's");
    EXPECT_EQ(read_file(dir.path() / ".next.tmp"), "next");
    EXPECT_FALSE(fs::exists(redo));

    // A disk that fills up in the middle of the change (the record fits, the longer file does
    // not): the old bytes are put back.
    const std::string long_text(200, 'x');
    write_plain(target, long_text);
    const FilePatch grow[] = {{0, "y"}, {199, std::string_view("-and twenty bytes more")}};
    {
        FileSizeLimit limit(210);
        EXPECT_THROW(patch_file(target, redo, grow, 221), FileWriteError);
    }
    EXPECT_EQ(read_file(target), long_text);
    EXPECT_FALSE(fs::exists(redo));
}

TEST(PatchFile, ARecordThatIsCutOffOrForeignIsDropped) {
    TempDir dir;
    const fs::path target = dir.path() / "records.txt";
    const fs::path redo = dir.path() / ".records.redo";
    write_plain(target, "untouched");
    EXPECT_FALSE(finish_interrupted_patch(target, redo)) << "no record";
    for (const std::string& record :
         {std::string("tk-redo1"), std::string("tk-redo1") + std::string(40, '\xff'),
          std::string("something else entirely")}) {
        write_plain(redo, record);
        EXPECT_FALSE(finish_interrupted_patch(target, redo));
        EXPECT_EQ(read_file(target), "untouched");
        EXPECT_FALSE(fs::exists(redo));
    }
}

}  // namespace
}  // namespace tk
