#include "batch_image_generator/generator/planning/naming.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tk {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

// What the disk says: any entry at the path, a dangling symbolic link included.
bool on_disk(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    return !ec && status.type() != fs::file_type::not_found;
}

// True when every component after `root` is a plain safe name (no "..", ".", separators).
::testing::AssertionResult stays_under(const fs::path& root, const fs::path& path) {
    const std::string root_text = root.string();
    const std::string text = path.string();
    if (text.rfind(root_text, 0) != 0) {
        return ::testing::AssertionFailure() << text << " does not start with " << root_text;
    }
    const fs::path relative = path.lexically_relative(root);
    if (relative.empty() || relative.is_absolute()) {
        return ::testing::AssertionFailure() << text << " is not below " << root_text;
    }
    for (const fs::path& part : relative) {
        const std::string name = part.string();
        if (name.empty() || name == "." || name == "..") {
            return ::testing::AssertionFailure() << "component '" << name << "' in " << text;
        }
        for (const char c : name) {
            const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
            if (!safe) {
                return ::testing::AssertionFailure() << "unsafe character in " << text;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

struct TextCase {
    std::string input;
    std::string expected;
};

TEST(SanitizePathComponent, MapsFreeTextToSafeNames) {
    const std::vector<TextCase> cases = {
        {"  Hero Sword #1  ", "Hero_Sword_1"},
        {"..hidden..", "hidden"},
        {"a__b", "a_b"},
        {"---", "item"},
        {"Café", "Caf"},
        {"", "item"},
        {" \t ", "item"},
        {"x_-_y", "x_-_y"},
        {"a . b", "a_._b"},
        {"日本語", "item"},
        {"a日本b", "a_b"},
        {"..", "item"},
        {".", "item"},
        {"../etc/passwd", "etc_passwd"},
        {"C:\\Windows", "C_Windows"},
        {std::string("a\0b", 3), "a_b"},
        {"a\tb\nc\x01", "a_b_c"},
        {"\xff\xfe", "item"},
        {"file.tar.gz", "file.tar.gz"},
        {"-_.Name._-", "Name"},
        {"#-a", "a"},
        {"a#-#b", "a_-_b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_path_component(c.input), c.expected) << "input: " << c.input;
    }
}

TEST(SanitizePathComponent, CutsToEightyCharactersAfterTrimmingTheEnds) {
    const std::string hundred(100, 'a');
    EXPECT_EQ(sanitize_path_component(hundred), std::string(80, 'a'));
    // The cut comes after the end trim, so a cut name may end in ".".
    const std::string dotted = std::string(79, 'b') + ".c" + std::string(10, 'd');
    EXPECT_EQ(sanitize_path_component(dotted), std::string(79, 'b') + ".");
    // Leading characters removed first, then 80 kept.
    EXPECT_EQ(sanitize_path_component("__" + hundred), std::string(80, 'a'));
}

TEST(Slugify, LowerCasesAndJoinsWordsWithUnderscores) {
    const std::vector<TextCase> cases = {
        {"A red Fox, jumping!", "a_red_fox_jumping"},
        {"!!!", ""},
        {"", ""},
        {"snake_case", "snake_case"},
        {"__a__", "a"},
        {"ÀB", "b"},
        {"\xE2\x84\xAA", "k"},  // KELVIN SIGN lower-cases to "k"
        {"Mixed 123 Numbers", "mixed_123_numbers"},
        {"\xC3\x9C"
         "ber FOX",
         "ber_fox"},  // U+00DC, then upper-case ASCII in non-ASCII text
        {"A\xE2\x84\xAA", "ak"},
        {"\xff bad", "bad"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(slugify(c.input), c.expected) << "input: " << c.input;
    }
    // Cut to 60 characters; a cut slug can end in "_".
    EXPECT_EQ(slugify(std::string(59, 'a') + " bcd"), std::string(59, 'a') + "_");
    EXPECT_EQ(slugify(std::string(70, 'z')), std::string(60, 'z'));
}

TEST(BuildCategoryDirectory, NestsSanitizedPiecesUnderTheRoot) {
    const fs::path root = "root";
    const std::vector<std::pair<std::string, fs::path>> cases = {
        {"", root},
        {"   ", root},
        {"///", root},
        {"\\\\", root},
        {"/ \\ /", root},
        {"Weapons/Swords", root / "Weapons" / "Swords"},
        {"weapons\\ swords", root / "weapons" / "swords"},
        {"a//b\\\\c", root / "a" / "b" / "c"},
        {"../x", root / "item" / "x"},
        {"..\\..\\etc", root / "item" / "item" / "etc"},
        {"...", root / "item"},
        {"/etc/passwd", root / "etc" / "passwd"},
        {"C:\\Windows\\System32", root / "C" / "Windows" / "System32"},
        {"Hero Stuff/#1", root / "Hero_Stuff" / "1"},
        {std::string("a\0/b", 4), root / "a" / "b"},
    };
    for (const auto& [category, expected] : cases) {
        EXPECT_EQ(build_category_directory(root, category), expected) << "category: " << category;
    }
}

TEST(BuildBaseFilename, TakesTheFirstRuleThatApplies) {
    struct Case {
        std::string asset_id;
        std::string item_prefix;
        std::string global_prefix;
        std::string prompt;
        int index;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"Sword 01", "pre", "Global", "a cat", 7, "Sword_01"},
        {"", "Item Prefix", "Global", "a cat", 7, "Item_Prefix"},
        {"", "", "Hero Pack", "a cat", 7, "Hero_Pack-007"},
        {"", "", "Hero Pack", "a cat", 42, "Hero_Pack-042"},
        {"", "", "Hero Pack", "a cat", 1234, "Hero_Pack-1234"},
        {"", "", "Hero Pack", "a cat", 0, "Hero_Pack-000"},
        {"", "", "Hero Pack", "a cat", 100000, "Hero_Pack-100000"},
        {"", "", "", "?!", 1234, "item-1234"},
        {"", "", "", "A red Fox, jumping!", 7, "a_red_fox_jumping"},
        {"", "", "", "?!", 7, "item-007"},
        {"   ", " ", "  ", "a cat", 3, "a_cat"},
        {"../../evil", "", "", "a cat", 1, "evil"},
        {"/", "", "", "a cat", 1, "item"},
        {"", "", "../..", "a cat", 5, "item-005"},
        {std::string(100, 'x'), "", "", "a cat", 1, std::string(80, 'x')},
    };
    for (const auto& c : cases) {
        PromptItem item;
        item.prompt = c.prompt;
        item.asset_id = c.asset_id;
        item.filename_prefix = c.item_prefix;
        EXPECT_EQ(build_base_filename(item, c.index, c.global_prefix), c.expected)
            << "asset id '" << c.asset_id << "', prefix '" << c.item_prefix << "', global '"
            << c.global_prefix << "'";
    }
}

TEST(WindowsDeviceNames, GetAnUnderscoreWhereverItemTextBecomesAName) {
    // Each text as a category piece, an asset id, an item prefix, a global prefix (index 7) and
    // a prompt; a device name before the first "." is unusable on Windows in any folder.
    struct Case {
        std::string text;
        std::string component;      // sanitize_path_component: folders, asset ids, item prefixes
        std::string global_prefix;  // build_base_filename from the global prefix alone
        std::string slug_name;      // build_base_filename from the prompt alone
    };
    const std::vector<Case> cases = {
        {"CON", "CON_", "CON-007", "con_"},
        {"con", "con_", "con-007", "con_"},
        {"Nul.txt", "Nul_.txt", "Nul_.txt-007", "nul_txt"},
        {"com1.tar", "com1_.tar", "com1_.tar-007", "com1_tar"},
        {"aux.tar.gz", "aux_.tar.gz", "aux_.tar.gz-007", "aux_tar_gz"},
        {"PRN", "PRN_", "PRN-007", "prn_"},
        {"LpT9", "LpT9_", "LpT9-007", "lpt9_"},
        {"COM1!", "COM1_", "COM1-007", "com1_"},  // the "!" is trimmed before the rule looks
        {" ..nul.. ", "nul_", "nul-007", "nul_"},
        {"con..x", "con_..x", "con_..x-007", "con_x"},
        {"CON_", "CON_", "CON-007", "con_"},  // trimmed to "CON", which gets its "_" back
        // Not device names: left exactly as before.
        {"console", "console", "console-007", "console"},
        {"com10", "com10", "com10-007", "com10"},
        {"lpt", "lpt", "lpt-007", "lpt"},
        {"COM0", "COM0", "COM0-007", "com0"},
        {"x.con", "x.con", "x.con-007", "x_con"},
        {"con-x", "con-x", "con-x-007", "con_x"},
        {"a con", "a_con", "a_con-007", "a_con"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_path_component(c.text), c.component) << c.text;
        PromptItem item;
        item.prompt = "a cat";
        EXPECT_EQ(build_base_filename(item, 7, c.text), c.global_prefix) << c.text;
        item.prompt = c.text;
        EXPECT_EQ(build_base_filename(item, 7, ""), c.slug_name) << c.text;
        item.asset_id = c.text;
        EXPECT_EQ(build_base_filename(item, 7, "Global"), c.component) << c.text;
        item.asset_id = {};
        item.filename_prefix = c.text;
        EXPECT_EQ(build_base_filename(item, 7, "Global"), c.component) << c.text;
    }
    EXPECT_EQ(build_category_directory("root", "con/Weapons/nul.txt/COM3"),
              fs::path("root") / "con_" / "Weapons" / "nul_.txt" / "COM3_");

    // The 80-character cut still holds, and the "_" it adds is kept.
    const std::string long_tail = "nul." + std::string(100, 'x');
    EXPECT_EQ(sanitize_path_component(long_tail), "nul_." + std::string(75, 'x'));
    EXPECT_EQ(build_base_filename(PromptItem{}, 7, long_tail),
              "nul_." + std::string(75, 'x') + "-007");
}

TEST(OutputPaths, HostileItemTextNeverLeavesTheRoot) {
    TempDir dir;
    const fs::path root = dir.path() / "out";
    const std::vector<std::string> hostile = {"..",
                                              "../..",
                                              "../../../etc/passwd",
                                              "/etc/passwd",
                                              "\\\\server\\share",
                                              "C:\\x",
                                              "C:",
                                              "~/x",
                                              "....//....",
                                              std::string("\0", 1),
                                              "\x01\x1f",
                                              "a/../../b",
                                              ". /. /.",
                                              " .. ",
                                              "%2e%2e/x",
                                              "\xc0\xae\xc0\xae/x"};
    UsedPaths used;
    for (const std::string& text : hostile) {
        PromptItem item;
        item.prompt = text;
        item.category = text;
        item.asset_id = text;
        for (const auto& [asset, prefix, global] :
             std::vector<std::tuple<std::string, std::string, std::string>>{
                 {text, "", ""}, {"", text, ""}, {"", "", text}, {"", "", ""}}) {
            PromptItem variant = item;
            variant.asset_id = asset;
            variant.filename_prefix = prefix;
            const fs::path directory = build_category_directory(root, text);
            const fs::path path = make_unique_output_path(
                directory, build_base_filename(variant, 1, global), "png", used);
            EXPECT_TRUE(stays_under(root, path));
            used.insert(path);
        }
    }
}

TEST(UsedPaths, ComparesFullPathTextsIgnoringLetterCase) {
    UsedPaths used;
    EXPECT_TRUE(used.empty());
    used.insert(fs::path("out") / "Weapons" / "Sword.png");
    used.insert("/x/\xC3\x84RGER.png");  // "ÄRGER.png"
    EXPECT_EQ(used.size(), 2u);
    EXPECT_TRUE(used.contains(fs::path("out") / "weapons" / "SWORD.PNG"));
    EXPECT_TRUE(used.contains("/x/\xC3\xA4rger.png"));  // "ärger.png"
    EXPECT_FALSE(used.contains(fs::path("out") / "Sword.png"));
    used.insert("OUT/WEAPONS/SWORD.PNG");
    EXPECT_EQ(used.size(), 2u);
}

TEST(UsedPaths, PlannedNamesReachEveryFolderSpellingOfTheSameText) {
    TempDir dir;
    const fs::path upper = dir.path() / "Out" / "A";
    const fs::path lower = dir.path() / "out" / "a";
    UsedPaths used;
    // Inserted before any candidate was checked in that folder.
    used.insert(upper / "x.png");
    EXPECT_TRUE(used.is_taken(upper, "X.PNG"));
    EXPECT_TRUE(used.is_taken(lower, "x.png"));
    // Inserted after both folders were looked at: each sees it.
    used.insert(lower / "y.png");
    EXPECT_TRUE(used.is_taken(upper, "Y.png"));
    EXPECT_TRUE(used.is_taken(lower, "y.png"));
    // Spelled with a trailing separator: the same folder.
    const fs::path spelled = fs::path(upper.string() + "/");
    EXPECT_TRUE(used.is_taken(spelled, "x.png"));
    used.insert(spelled / "z.png");
    EXPECT_TRUE(used.contains(lower / "Z.png"));
    EXPECT_TRUE(used.is_taken(lower, "z.png"));
    EXPECT_EQ(used.size(), 3u);
    used.insert(lower / "X.png");
    EXPECT_EQ(used.size(), 3u);
    // A third spelling met only now gets every name planned so far.
    EXPECT_TRUE(used.is_taken(dir.path() / "OUT" / "a", "x.png"));
    EXPECT_TRUE(used.is_taken(dir.path() / "OUT" / "a", "z.png"));
    EXPECT_FALSE(used.is_taken(dir.path() / "OUT" / "a", "w.png"));
    EXPECT_FALSE(used.is_taken(dir.path() / "Out", "x.png"));
}

TEST(UsedPaths, EveryPlannedPathIsReservedInALongBatch) {
    TempDir dir;
    UsedPaths used;
    std::vector<fs::path> planned;
    for (int i = 0; i < 300; ++i) {
        // Three names, many times each, in two folders.
        const fs::path folder = dir.path() / (i % 2 == 0 ? "even" : "odd");
        const std::string base = i % 3 == 0 ? "Cat" : (i % 3 == 1 ? "cat" : "dog");
        planned.push_back(make_unique_output_path(folder, base, "png", used));
        used.insert(planned.back());
    }
    EXPECT_EQ(used.size(), planned.size());
    std::vector<std::string> lowered;
    for (const auto& path : planned) {
        std::string text = path.string();
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        lowered.push_back(text);
    }
    std::sort(lowered.begin(), lowered.end());
    EXPECT_EQ(std::adjacent_find(lowered.begin(), lowered.end()), lowered.end())
        << "two planned paths differ only in letter case";
    EXPECT_EQ(planned[0], dir.path() / "even" / "Cat.png");
    EXPECT_EQ(planned[1], dir.path() / "odd" / "cat.png");
    EXPECT_EQ(planned[3], dir.path() / "odd" / "Cat-2.png");
}

TEST(MakeUniqueOutputPath, CountsPastPlannedAndExistingPaths) {
    TempDir dir;
    const fs::path root = dir.path();
    {
        // Two items with the same asset id in one batch.
        UsedPaths used;
        const fs::path first = make_unique_output_path(root, "x", "png", used);
        used.insert(first);
        const fs::path second = make_unique_output_path(root, "x", "png", used);
        EXPECT_EQ(first, root / "x.png");
        EXPECT_EQ(second, root / "x-2.png");
    }
    touch(root / "x.png");
    {
        // x.png already on disk before the run.
        UsedPaths used;
        const fs::path first = make_unique_output_path(root, "x", "png", used);
        used.insert(first);
        EXPECT_EQ(first, root / "x-2.png");
        EXPECT_EQ(make_unique_output_path(root, "x", "png", used), root / "x-3.png");
        EXPECT_EQ(make_unique_output_path(root, "x", "png"), root / "x-2.png");
    }
    {
        // A used path that differs only in letter case.
        UsedPaths used;
        used.insert(root / "Sword.png");
        EXPECT_EQ(make_unique_output_path(root, "sword", "png", used), root / "sword-2.png");
    }
    {
        // Folders and dangling links are entries too; the counter is plain decimal.
        fs::create_directories(root / "d.png");
        fs::create_symlink(root / "nowhere", root / "d-2.png");
        for (int i = 3; i <= 11; ++i) {
            touch(root / ("d-" + std::to_string(i) + ".png"));
        }
        UsedPaths used;
        EXPECT_EQ(make_unique_output_path(root, "d", "png", used), root / "d-12.png");
        EXPECT_EQ(make_unique_output_path(root, "d", "png"), root / "d-12.png");
    }
    {
        // The format is the extension; a different format does not collide.
        UsedPaths used;
        EXPECT_EQ(make_unique_output_path(root, "x", "webp", used), root / "x.webp");
    }
}

TEST(UsedPaths, WrittenMediaTakeTheNextNameNoOnePlannedOrMadeSincePlanning) {
    TempDir dir;
    const fs::path root = dir.path();
    UsedPaths used;
    const fs::path planned = root / "cat-2.png";
    used.insert(planned);
    used.insert(root / "CAT-2-2.png");  // another item's planned name, in other letter case
    unsigned long long counter = 1;
    // Its own planned name first, while nothing is there.
    EXPECT_EQ(used.free_path_for_written(planned, counter), planned);
    EXPECT_EQ(counter, 1u);
    // Made by someone else after the folder was listed: the disk is asked each time.
    touch(planned);
    touch(root / "cat-2-3.png");
    EXPECT_EQ(used.free_path_for_written(planned, counter), root / "cat-2-4.png");
    EXPECT_EQ(counter, 4u);
    // Taken in the instant between: asking again goes on from there.
    touch(root / "cat-2-4.png");
    EXPECT_EQ(used.free_path_for_written(planned, counter), root / "cat-2-5.png");
}

TEST(MakeUniqueOutputPath, MissingFolderHasNoEntries) {
    TempDir dir;
    const fs::path missing = dir.path() / "not" / "there";
    UsedPaths used;
    EXPECT_EQ(make_unique_output_path(missing, "a", "png", used), missing / "a.png");
    // A file where the folder would be: nothing exists below it.
    touch(dir.path() / "file.png");
    const fs::path below_file = dir.path() / "file.png";
    EXPECT_EQ(make_unique_output_path(below_file, "a", "png", used), below_file / "a.png");
}

// Every candidate answer of a folder listing equals the disk's answer, on whatever letter-case
// rule this file system follows.
TEST(UsedPathsListing, AnswersLikeTheDisk) {
    TempDir dir;
    const fs::path root = dir.path();
    const std::vector<std::string> existing = {"Cat.png",      "cat-2.png",        "DOG.PNG",
                                               "bird.png",     "\xC3\x84rger.png", "sub.png",
                                               "\xff-raw.png", "\xE2\x84\xAA.png"};  // KELVIN SIGN
    for (const auto& name : existing) {
        touch(root / name);
    }
    fs::create_directories(root / "Folder.png");
    fs::create_symlink(root / "nowhere", root / "Dangling.png");

    const std::vector<std::string> candidates = {"Cat.png",
                                                 "cat.png",
                                                 "CAT.PNG",
                                                 "cat-2.png",
                                                 "Cat-2.png",
                                                 "dog.png",
                                                 "DOG.PNG",
                                                 "bird.png",
                                                 "Bird.png",
                                                 "\xC3\xA4rger.png",
                                                 "\xC3\x84rger.png",
                                                 "sub.png",
                                                 "\xff-raw.png",
                                                 "\xE2\x84\xAA.png",
                                                 "k.png",
                                                 "K.png",
                                                 "folder.png",
                                                 "Folder.png",
                                                 "dangling.png",
                                                 "Dangling.png",
                                                 "none.png",
                                                 "cat-3.png"};
    UsedPaths used;
    for (const auto& name : candidates) {
        EXPECT_EQ(used.is_taken(root, name), on_disk(root / name)) << "name: " << name;
    }
    // Asked again, from what the first answers left behind.
    for (const auto& name : candidates) {
        EXPECT_EQ(used.is_taken(root, name), on_disk(root / name)) << "again: " << name;
    }
}

TEST(UsedPathsListing, LargeFolderAnswersLikeTheDisk) {
    TempDir dir;
    const fs::path root = dir.path();
    for (int i = 0; i < 400; ++i) {
        const std::string name = "n" + std::to_string(i) + ".png";
        touch(root / (i % 4 == 0 ? "N" + name.substr(1) : name));
    }
    UsedPaths used;
    for (int i = 0; i < 500; ++i) {
        for (const char* prefix : {"n", "N"}) {
            const std::string name = std::string(prefix) + std::to_string(i) + ".png";
            ASSERT_EQ(used.is_taken(root, name), on_disk(root / name)) << name;
        }
    }
}

TEST(UsedPathsListing, CountsWhatTheRunWroteAfterTheListing) {
    TempDir dir;
    const fs::path root = dir.path();
    UsedPaths used;
    EXPECT_FALSE(used.is_taken(root, "cat.webp"));  // listing taken now

    // A file written by the run at a path that was never planned (a moved extension).
    touch(root / "cat.webp");
    used.record_written(root / "cat.webp");
    EXPECT_TRUE(used.is_taken(root, "cat.webp"));
    EXPECT_EQ(make_unique_output_path(root, "cat", "webp", used), root / "cat-2.webp");

    // Folders created for a nested item count as entries of their parents.
    touch(root / "a.png" / "b" / "c.png");
    used.record_written(root / "a.png" / "b" / "c.png");
    EXPECT_EQ(make_unique_output_path(root, "a", "png", used), root / "a-2.png");
    EXPECT_TRUE(used.is_taken(root / "a.png", "b"));

    // A folder listed before the run created it.
    const fs::path late = root / "late";
    EXPECT_FALSE(used.is_taken(late, "x.png"));
    touch(late / "x.png");
    used.record_written(late / "x.png");
    EXPECT_TRUE(used.is_taken(late, "x.png"));

    // Entries made by others after the listing are not seen by this instance; a new one sees
    // them.
    touch(root / "other.png");
    EXPECT_FALSE(used.is_taken(root, "other.png"));
    UsedPaths fresh;
    EXPECT_TRUE(fresh.is_taken(root, "other.png"));
}

TEST(UsedPathsListing, FolderSpelledWithATrailingSeparatorSharesItsListing) {
    TempDir dir;
    const fs::path spelled = fs::path(dir.path().string() + "/");
    UsedPaths used;
    EXPECT_FALSE(used.is_taken(spelled, "x.png"));
    touch(dir.path() / "x.png");
    used.record_written(dir.path() / "x.png");
    EXPECT_TRUE(used.is_taken(spelled, "x.png"));
}

TEST(UsedPathsListing, UnreadableFolderIsAskedPerName) {
    TempDir dir;
    const fs::path locked = dir.path() / "locked";
    const fs::path open = dir.path() / "open";
    touch(locked / "x.png");
    touch(open / "x.png");
    // The listing of `locked` fails; `open` is listed from the disk.
    UsedPaths used([&](const fs::path& directory) {
        return directory == locked ? std::nullopt : UsedPaths::list_from_disk(directory);
    });
    EXPECT_TRUE(used.is_taken(locked, "x.png"));
    EXPECT_FALSE(used.is_taken(locked, "y.png"));
    EXPECT_FALSE(used.is_taken(locked, "X.png"));  // the disk's own answer, whatever the case rule
    EXPECT_EQ(used.is_taken(locked, "X.PNG"), on_disk(locked / "X.PNG"));
    EXPECT_EQ(make_unique_output_path(locked, "x", "png", used), locked / "x-2.png");
    used.insert(locked / "X-2.png");
    EXPECT_EQ(make_unique_output_path(locked, "x", "png", used), locked / "x-3.png");

    // Asked afresh each time: changes made by anyone are seen, a freed name included.
    touch(locked / "x-3.png");
    fs::remove(locked / "x.png");
    EXPECT_EQ(make_unique_output_path(locked, "x", "png", used), locked / "x.png");
    EXPECT_EQ(make_unique_output_path(locked / "x.png", "y", "png", used),
              locked / "x.png" / "y.png");

    // The listed folder beside it answers from its listing.
    fs::remove(open / "x.png");
    EXPECT_EQ(make_unique_output_path(open, "x", "png", used), open / "x.png");

    // A folder the user cannot read, where folder permissions apply to this user.
    fs::permissions(locked, fs::perms::owner_write | fs::perms::owner_exec);
    if (!UsedPaths::list_from_disk(locked)) {
        UsedPaths from_disk;
        EXPECT_TRUE(from_disk.is_taken(locked, "x-3.png"));
        EXPECT_FALSE(from_disk.is_taken(locked, "x.png"));
        EXPECT_EQ(make_unique_output_path(locked, "x-3", "png", from_disk), locked / "x-3-2.png");
    }
    fs::permissions(locked, fs::perms::owner_all);
}

// make_unique_output_path starts where the last call for the same folder, base name and format
// ended; what was planned, written or found on disk since must still move it on, and nothing
// free before it may be skipped.
TEST(MakeUniqueOutputPath, RepeatedNamesCountOnFromTheLastCall) {
    TempDir dir;
    const fs::path root = dir.path();
    touch(root / "x-3.png");
    touch(root / "X-5.PNG");
    const bool case_sensitive = !on_disk(root / "x-5.png");
    UsedPaths used;
    const auto next = [&](const fs::path& directory, const std::string& base,
                          const std::string& format = "png") {
        return make_unique_output_path(directory, base, format, used);
    };

    EXPECT_EQ(next(root, "x"), root / "x.png");
    EXPECT_EQ(next(root, "x"), root / "x.png") << "not inserted: still free";
    used.insert(root / "x.png");
    EXPECT_EQ(next(root, "x"), root / "x-2.png");
    used.insert(root / "x-2.png");
    EXPECT_EQ(next(root, "x"), root / "x-4.png");  // x-3.png is on disk
    used.insert(root / "x-4.png");
    const fs::path fifth = next(root, "x");
    EXPECT_EQ(fifth, root / (case_sensitive ? "x-5.png" : "x-6.png"));
    used.insert(fifth);
    // Taken since the last call: planned ahead in another letter case, written by the run.
    used.insert(root / "X-6.png");
    used.insert(root / "X-7.PNG");
    touch(root / "x-8.png");
    used.record_written(root / "x-8.png");
    EXPECT_EQ(next(root, "x"), root / "x-9.png");
    // The same folder spelled with a trailing separator, and a spelling in other letter case
    // (a folder of its own where case matters) share the planned names.
    EXPECT_EQ(next(fs::path(root.string() + "/"), "x"), root / "x-9.png");
    used.insert(root / "x-9.png");
    EXPECT_EQ(next(root / "Sub", "x"), root / "Sub" / "x.png");
    used.insert(root / "sub" / "X.png");
    EXPECT_EQ(next(root / "Sub", "x"), root / "Sub" / "x-2.png");

    // Another base name or format counts on its own, past names taken by other counts.
    EXPECT_EQ(next(root, "x-2"), root / "x-2-2.png");
    EXPECT_EQ(next(root, "x", "webp"), root / "x.webp");
    // Base name and format are told apart even where their names start alike.
    used.insert(root / "x.png.x");
    used.insert(root / "x.png-2.x");
    EXPECT_EQ(next(root, "x.png", "x"), root / "x.png-3.x");
    EXPECT_EQ(next(root, "x", "png.x"), root / "x-2.png.x");
}

TEST(UsedPathsListing, SymbolicLinkLoopIsAbsentNotAnError) {
    TempDir dir;
    const fs::path loop = dir.path() / "loop";
    fs::create_symlink(loop, loop);
    UsedPaths used;
    EXPECT_EQ(make_unique_output_path(loop, "x", "png", used), loop / "x.png");
    EXPECT_EQ(make_unique_output_path(loop, "x", "png"), loop / "x.png");
}

TEST(AlignOutputPathToFormat, MovesTheExtensionToTheProducedFormat) {
    TempDir dir;
    const fs::path root = dir.path();
    touch(root / "cat.png");
    struct Case {
        fs::path planned;
        std::string format;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {root / "cat.png", "PNG", root / "cat.png"},
        {root / "cat.png", " .png ", root / "cat.png"},
        {root / "cat.png", ".JPG", root / "cat.jpeg"},
        {root / "cat.png", "", root / "cat.png"},
        {root / "cat.png", "  ", root / "cat.png"},
        {root / "cat-2.png", "webp", root / "cat-2.webp"},
        {root / "cat.png", "flac", root / "cat.flac"},
        // A format that is not a plain extension never moves the path.
        {root / "cat.png", "../../evil", root / "cat.png"},
        {root / "cat.png", "p\\..\\..\\x", root / "cat.png"},
        {root / "cat.png", "p/x", root / "cat.png"},
        {root / "cat.png", std::string("mp4\0", 4), root / "cat.png"},
        {root / "cat.png", "we bp", root / "cat.png"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(align_output_path_to_format(c.planned, c.format), c.expected)
            << "format: " << c.format;
    }
}

TEST(AlignOutputPathToFormat, KeepsThePlannedCounterAndCountsOnDisk) {
    TempDir dir;
    const fs::path root = dir.path();
    touch(root / "cat-2.webp");
    EXPECT_EQ(align_output_path_to_format(root / "cat-2.png", "webp"), root / "cat-2-2.webp");
    touch(root / "cat-2-2.webp");
    fs::create_directories(root / "cat-2-3.webp");
    EXPECT_EQ(align_output_path_to_format(root / "cat-2.png", "webp"), root / "cat-2-4.webp");
    // The disk only: a different letter case on disk is another name on a case-sensitive
    // file system.
    touch(root / "Dog.webp");
    const fs::path expected = on_disk(root / "dog.webp") ? root / "dog-2.webp" : root / "dog.webp";
    EXPECT_EQ(align_output_path_to_format(root / "dog.png", "webp"), expected);
}

}  // namespace
}  // namespace tk
