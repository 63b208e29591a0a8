#include "batch_image_generator/support/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "batch_image_generator/support/errors.h"

#include "tests/support/file_size_limit.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace tk {
namespace {

using testing::FileSizeLimit;
using testing::TempDir;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_plain(const fs::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(WriteFileAtomically, CreatesAndReplacesWholeFilesWithoutLeftovers) {
    TempDir dir;
    const fs::path target = dir.path() / "manifest.json";
    write_file_atomically(target, std::string_view("first"));
    EXPECT_EQ(read_file(target), "first");
    write_file_atomically(target, std::string_view("second, longer content"));
    EXPECT_EQ(read_file(target), "second, longer content");
    write_file_atomically(target, std::string_view(""));
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"manifest.json"});
}

TEST(WriteFileAtomically, WritesPiecesInOrder) {
    TempDir dir;
    const fs::path target = dir.path() / "out.bin";
    write_file_atomically(target, {"{", "", "\"a\": 1", std::string_view("\0z", 2), "}"});
    EXPECT_EQ(read_file(target), std::string("{\"a\": 1\0z}", 10));

    // More pieces than one writev call takes.
    std::vector<std::string> owned;
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        owned.push_back(std::to_string(i) + ",");
        expected += owned.back();
    }
    const std::vector<std::string_view> pieces(owned.begin(), owned.end());
    write_file_atomically(target, pieces);
    EXPECT_EQ(read_file(target), expected);
}

TEST(WriteFileAtomically, FailureThrowsWithPathAndReasonAndLeavesNothingBehind) {
    TempDir dir;
    // A folder in the way: the temporary file is written, the rename fails.
    const fs::path blocked = dir.path() / "media.png";
    fs::create_directories(blocked / "inside");
    try {
        write_file_atomically(blocked, std::string_view("bytes"));
        FAIL() << "expected FileWriteError";
    } catch (const FileWriteError& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find(blocked.string()), std::string::npos) << message;
        EXPECT_NE(message.find("directory"), std::string::npos) << message;
    }
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"media.png"});

    // A missing folder.
    const fs::path missing = dir.path() / "no-such-folder" / "x.json";
    try {
        write_file_atomically(missing, std::string_view("x"));
        FAIL() << "expected FileWriteError";
    } catch (const FileWriteError& error) {
        EXPECT_NE(std::string(error.what()).find(missing.string()), std::string::npos);
        EXPECT_NE(std::string(error.what()).find("No such file or directory"), std::string::npos);
    }
}

TEST(WriteFileAtomically, DiskFullKeepsTheOldFile) {
    TempDir dir;
    const fs::path target = dir.path() / "manifest.json";
    write_file_atomically(target, std::string_view("old content"));
    {
        FileSizeLimit limit(64);
        EXPECT_THROW(write_file_atomically(target, std::string(1000, 'x')), FileWriteError);
    }
    EXPECT_EQ(read_file(target), "old content");
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"manifest.json"});
}

TEST(AppendRecord, WritesThePrefixOnlyIntoANewOrEmptyFile) {
    TempDir dir;
    const fs::path log = dir.path() / "generation_log.csv";
    EXPECT_TRUE(append_record(log, "1\r\n", "h\r\n"));
    EXPECT_FALSE(append_record(log, "2\r\n", "h\r\n"));
    EXPECT_EQ(read_file(log), "h\r\n1\r\n2\r\n");

    write_plain(log, "");
    EXPECT_TRUE(append_record(log, "3\r\n", "h\r\n"));
    EXPECT_EQ(read_file(log), "h\r\n3\r\n");

    fs::remove(log);
    EXPECT_FALSE(append_record(log, "4\r\n"));
    EXPECT_EQ(read_file(log), "4\r\n");
}

TEST(AppendRecord, PartialWriteIsCutOffAgain) {
    TempDir dir;
    const fs::path log = dir.path() / "generation_log.csv";
    append_record(log, "row one\r\n", "header\r\n");
    const std::string before = read_file(log);
    {
        FileSizeLimit limit(before.size() + 5);
        try {
            append_record(log, std::string(100, 'r') + "\r\n");
            FAIL() << "expected FileWriteError";
        } catch (const FileWriteError& error) {
            EXPECT_NE(std::string(error.what()).find(log.string()), std::string::npos);
        }
    }
    EXPECT_EQ(read_file(log), before);
    append_record(log, "row two\r\n", "header\r\n");
    EXPECT_EQ(read_file(log), before + "row two\r\n");
}

TEST(AppendRecord, ACutOffLastLineIsEndedBeforeTheNextRecord) {
    struct Case {
        std::string before;
        std::string after;
    };
    const Case cases[] = {
        {"h\r\n1,half", "h\r\n1,half\r\n2\r\n"},
        {"h\r\n1\r", "h\r\n1\r\r\n2\r\n"},
        {"h\r\n1\n", "h\r\n1\n2\r\n"},
        {"h\r\n1\r\n", "h\r\n1\r\n2\r\n"},
    };
    TempDir dir;
    const fs::path log = dir.path() / "generation_log.csv";
    for (const auto& c : cases) {
        write_plain(log, c.before);
        EXPECT_FALSE(append_record(log, "2\r\n", "h\r\n"));
        EXPECT_EQ(read_file(log), c.after) << c.before;
    }
}

TEST(AppendRecord, ASymbolicLinkIsRefusedNotFollowed) {
    TempDir dir;
    const fs::path elsewhere = dir.path() / "elsewhere.csv";
    write_plain(elsewhere, "theirs\r\n");
    const fs::path log = dir.path() / "generation_log.csv";
    fs::create_symlink(elsewhere, log);
    try {
        append_record(log, "2\r\n", "h\r\n");
        FAIL() << "expected FileWriteError";
    } catch (const FileWriteError& error) {
        EXPECT_NE(std::string(error.what()).find("symbolic link"), std::string::npos)
            << error.what();
        EXPECT_NE(std::string(error.what()).find(log.string()), std::string::npos);
    }
    EXPECT_EQ(read_file(elsewhere), "theirs\r\n");
}

TEST(AppendRecord, MissingFolderThrowsNamingThePath) {
    TempDir dir;
    const fs::path log = dir.path() / "gone" / "generation_log.csv";
    try {
        append_record(log, "x\r\n");
        FAIL() << "expected FileWriteError";
    } catch (const FileWriteError& error) {
        EXPECT_NE(std::string(error.what()).find(log.string()), std::string::npos);
    }
}

TEST(TempFiles, OnlyTemporaryNamesAreRecognisedAndRemoved) {
    struct Case {
        std::string name;
        bool of_manifest;
        bool of_any;
    };
    const Case cases[] = {
        {".manifest.json.0123456789abcdef.tk-tmp", true, true},
        {".hero-2.png.0123456789abcdef.tk-tmp", false, true},
        {".manifest.json.0123456789ABCDEF.tk-tmp", false, false},
        {".manifest.json.0123456789abcde.tk-tmp", false, false},
        {"manifest.json.0123456789abcdef.tk-tmp", false, false},
        {".manifest.json.0123456789abcdef.tmp", false, false},
        {"..0123456789abcdef.tk-tmp", false, false},
        {"manifest.json", false, false},
        {".manifest.json.0123456789abcdefg.tk-tmp", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_atomic_temp_name(c.name, "manifest.json"), c.of_manifest) << c.name;
        EXPECT_EQ(is_any_atomic_temp_name(c.name), c.of_any) << c.name;
    }

    TempDir dir;
    for (const auto& c : cases) {
        write_plain(dir.path() / c.name, "x");
    }
    // A folder with a temporary-looking name is not touched.
    fs::create_directories(dir.path() / ".cat.png.00000000deadbeef.tk-tmp");
    EXPECT_EQ(remove_stale_temp_files(dir.path()), 2u);
    EXPECT_FALSE(fs::exists(dir.path() / cases[0].name));
    EXPECT_FALSE(fs::exists(dir.path() / cases[1].name));
    EXPECT_EQ(folder_names(dir.path()).size(), std::size(cases) - 2 + 1);
}

TEST(TempFiles, WriteUsesARecognisableTemporaryName) {
    TempDir dir;
    const fs::path target = dir.path() / "clip.mp4";
    // A leftover of a killed writer does not disturb the next write.
    const fs::path leftover = dir.path() / ".clip.mp4.00000000deadbeef.tk-tmp";
    write_plain(leftover, "half");
    write_file_atomically(target, std::string_view("video"));
    EXPECT_EQ(read_file(target), "video");
    EXPECT_EQ(read_file(leftover), "half");
    EXPECT_EQ(remove_stale_temp_files(dir.path()), 1u);
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"clip.mp4"});
}

// Every temporary file is held by its writer until it has its final name; a sweep, from this
// process or another, removes only those whose writer is gone.
TEST(TempFiles, ASweepRemovesOnlyTheFilesOfWritersThatAreGone) {
    TempDir dir;
    // A writer killed in the middle of its file.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        NewFileWriter killed(dir.path() / "killed.png");
        killed.write("half a picture");
        (void)!write(ready[1], "y", 1);
        pause();
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    close(ready[1]);
    // Writers still at work: one in this process, one in the child until it is killed.
    NewFileWriter live(dir.path() / "live.mp4");
    live.write("the first half, ");
    ASSERT_EQ(folder_names(dir.path()).size(), 2u);
    EXPECT_EQ(remove_stale_temp_files(dir.path()), 0u);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    EXPECT_EQ(remove_stale_temp_files(dir.path()), 1u);
    const auto left = folder_names(dir.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(is_atomic_temp_name(left[0], "live.mp4")) << left[0];
    live.write("the second half");
    EXPECT_EQ(live.claim({}), dir.path() / "live.mp4");
    EXPECT_EQ(read_file(dir.path() / "live.mp4"), "the first half, the second half");
    EXPECT_EQ(remove_stale_temp_files(dir.path()), 0u);
}

TEST(WriteNewFile, NeverReplacesAnEntryThatHoldsTheName) {
    TempDir dir;
    const fs::path planned = dir.path() / "beta.png";
    int asked = 0;
    auto next = [&] {
        ++asked;
        return dir.path() / ("beta-" + std::to_string(asked + 1) + ".png");
    };
    // A free name is claimed as it is.
    EXPECT_EQ(write_new_file_atomically(planned, "ours 1", next), planned);
    EXPECT_EQ(asked, 0);

    // Taken names (a file, a folder, a dangling link) are skipped and stay as they were.
    write_plain(dir.path() / "beta-2.png", "user's");
    fs::create_directories(dir.path() / "beta-3.png");
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "beta-4.png");
    EXPECT_EQ(write_new_file_atomically(planned, "ours 2", next), dir.path() / "beta-5.png");
    EXPECT_EQ(asked, 4);
    EXPECT_EQ(read_file(planned), "ours 1");
    EXPECT_EQ(read_file(dir.path() / "beta-2.png"), "user's");
    EXPECT_TRUE(fs::is_directory(dir.path() / "beta-3.png"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "beta-4.png"));
    EXPECT_EQ(read_file(dir.path() / "beta-5.png"), "ours 2");
    EXPECT_EQ(folder_names(dir.path()),
              (std::vector<std::string>{"beta-2.png", "beta-3.png", "beta-4.png", "beta-5.png",
                                        "beta.png"}));
}

TEST(WriteNewFile, FailureNamesThePathAndLeavesNoTemporaryFile) {
    TempDir dir;
    try {
        write_new_file_atomically(dir.path() / "gone" / "x.png", "bytes", {});
        FAIL() << "expected FileWriteError";
    } catch (const FileWriteError& error) {
        EXPECT_NE(std::string(error.what()).find("x.png"), std::string::npos) << error.what();
    }
    // Without a next name, a taken name is an error; the temporary file goes again.
    write_plain(dir.path() / "x.png", "user's");
    EXPECT_THROW(write_new_file_atomically(dir.path() / "x.png", "bytes", {}), FileWriteError);
    EXPECT_EQ(read_file(dir.path() / "x.png"), "user's");
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"x.png"});
}

TEST(NewFileWriter, PiecesArriveInATemporaryFileAndTheClaimedFileHoldsThemAll) {
    TempDir dir;
    const fs::path target = dir.path() / "clip.mp4";
    // Pieces of odd sizes, crossing the points where the writer hands bytes to the disk.
    std::mt19937 random(7);
    std::string expected;
    NewFileWriter clip(target);
    EXPECT_TRUE(folder_names(dir.path()).empty());  // nothing before the first piece
    while (expected.size() < (9u << 20)) {
        std::string piece(random() % (3 << 20), '\0');
        for (char& ch : piece) {
            ch = static_cast<char>(random());
        }
        clip.write(piece);
        expected += piece;
    }
    const auto during = folder_names(dir.path());
    ASSERT_EQ(during.size(), 1u);
    EXPECT_TRUE(is_atomic_temp_name(during[0], "clip.mp4")) << during[0];

    EXPECT_EQ(clip.claim({}), target);
    EXPECT_TRUE(read_file(target) == expected);
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"clip.mp4"});

    // Nothing written is an empty file.
    NewFileWriter empty(dir.path() / "empty.mp4");
    EXPECT_EQ(empty.claim({}), dir.path() / "empty.mp4");
    EXPECT_EQ(read_file(dir.path() / "empty.mp4"), "");
}

TEST(NewFileWriter, AnAbandonedOrFailedWriteLeavesNothingBehind) {
    TempDir dir;
    {
        NewFileWriter abandoned(dir.path() / "clip.mp4");
        abandoned.write("half a clip");
        EXPECT_EQ(folder_names(dir.path()).size(), 1u);
    }
    EXPECT_TRUE(folder_names(dir.path()).empty());

    // The disk is full: the error names the file, and the temporary file goes at once.
    NewFileWriter full(dir.path() / "clip.mp4");
    {
        FileSizeLimit limit(1000);
        full.write(std::string(600, 'v'));
        try {
            full.write(std::string(600, 'v'));
            FAIL() << "expected FileWriteError";
        } catch (const FileWriteError& error) {
            EXPECT_NE(std::string(error.what()).find("clip.mp4"), std::string::npos)
                << error.what();
        }
    }
    EXPECT_TRUE(folder_names(dir.path()).empty());
}

}  // namespace
}  // namespace tk
