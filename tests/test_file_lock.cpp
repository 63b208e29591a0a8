#include "batch_image_generator/support/file_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "batch_image_generator/support/errors.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace tk {
namespace {

using testing::TempDir;

TEST(FileLock, OneHolderAtATimeAndTheFileGoesWithTheLastHolder) {
    TempDir dir;
    const fs::path path = dir.path() / ".manifest.json.lock";
    {
        std::optional<FileLock> first = FileLock::try_lock(path);
        ASSERT_TRUE(first.has_value());
        EXPECT_TRUE(fs::exists(path));
        EXPECT_FALSE(FileLock::try_lock(path).has_value());
        // Moving the lock keeps it held.
        FileLock moved = std::move(*first);
        first.reset();
        EXPECT_FALSE(FileLock::try_lock(path).has_value());
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(FileLock::try_lock(path).has_value());
}

TEST(FileLock, TheLockHoldsWhateverHappensToTheFilesName) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& path)> change;
    };
    const std::vector<Case> cases = {
        {"removed", [](const fs::path& path) { fs::remove(path); }},
        {"replaced by another file",
         [](const fs::path& path) {
             std::ofstream(path.string() + ".other") << "theirs";
             fs::rename(path.string() + ".other", path);
         }},
        {"replaced by a folder",
         [](const fs::path& path) {
             fs::remove(path);
             fs::create_directory(path);
         }},
        {"replaced by a symbolic link",
         [](const fs::path& path) {
             fs::remove(path);
             fs::create_symlink(path.parent_path() / "elsewhere", path);
         }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path path = dir.path() / ".manifest.json.lock";
        std::optional<FileLock> first = FileLock::try_lock(path);
        ASSERT_TRUE(first.has_value()) << c.what;
        c.change(path);
        std::optional<FileLock> second;
        EXPECT_NO_THROW(second = FileLock::try_lock(path)) << c.what;
        EXPECT_FALSE(second.has_value()) << c.what;
        // The holder lets go without removing what someone else put at the name.
        const fs::file_status before = fs::symlink_status(path);
        first.reset();
        EXPECT_EQ(fs::symlink_status(path).type(), before.type()) << c.what;
    }
    // Another lock file in the same folder is held by the same lock.
    TempDir dir;
    std::optional<FileLock> held = FileLock::try_lock(dir.path() / "a.lock");
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(FileLock::try_lock(dir.path() / "b.lock").has_value());
    held.reset();
    EXPECT_TRUE(FileLock::try_lock(dir.path() / "b.lock").has_value());
}

TEST(FileLock, AKilledHolderLeavesTheLockFree) {
    TempDir dir;
    const fs::path path = dir.path() / ".manifest.json.lock";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::optional<FileLock> lock = FileLock::try_lock(path);
        const char byte = lock ? 'y' : 'n';
        (void)!write(ready[1], &byte, 1);
        pause();
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    EXPECT_FALSE(FileLock::try_lock(path).has_value());
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    // The file the killed holder left is taken over.
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(FileLock::try_lock(path).has_value());
}

TEST(FileLock, ASymbolicLinkOrAMissingFolderIsAnError) {
    TempDir dir;
    const fs::path target = dir.path() / "elsewhere";
    std::ofstream(target) << "x";
    fs::create_symlink(target, dir.path() / "link.lock");
    EXPECT_THROW(FileLock::try_lock(dir.path() / "link.lock"), FileWriteError);
    EXPECT_THROW(FileLock::try_lock(dir.path() / "missing" / "x.lock"), FileWriteError);
}

}  // namespace
}  // namespace tk
