#pragma once
// Safe folder and file names, and collision-free output paths.
//
// Every name built here from item text (categories, asset ids, prefixes, prompts) consists of
// ASCII letters, digits, ".", "_" and "-" only and never is "." or "..", so an output path
// always stays inside the output folder it was built under. Nor is its part before the first
// "." a device name that Windows reserves (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, in any
// letter case): such a name gets "_" added there ("con" -> "con_", "Nul.txt" -> "Nul_.txt"),
// so an output folder made on any system can be copied to Windows.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "batch_image_generator/models.h"
#include "batch_image_generator/support/files.h"

namespace tk {

// The output paths already planned in one preview or one run (compared ignoring letter case),
// together with one listing of every folder a candidate was checked in, so that making a path
// unique asks the disk once per folder instead of once per candidate.
//
// Contract (one instance per preview or per run, used from one thread):
// - `insert` every planned output path right after planning it (also a failure entry's path).
// - A folder is listed once, the first time a candidate in it is not a planned path, and later
//   questions about it are answered from that listing. So whatever the SAME run creates in the
//   tree afterwards must be reported with `record_written(path)`: each media file written (also
//   at a path moved by align_output_path_to_format) and each folder created; it records the
//   entry and every folder above it.
// - Entries made in the tree by anyone else after the listing are not seen; a fresh instance
//   takes fresh listings.
// Answers equal the disk's at listing time: an exact name in the listing is an entry; a name
// equal to a listed one only up to letter case or Unicode form is confirmed once with the disk
// (so case-insensitive and case-sensitive folders both get their own answer); any other name
// is absent. A folder that cannot be listed is asked about each candidate directly. A dangling
// symbolic link counts as an entry.
//
// In a listed folder an answer only ever turns from free to taken, so `unique_name` remembers
// per folder, base name and format the counter it ended at and starts there the next time: the
// n-th item of one name checks one or two candidates, not n.
class UsedPaths {
  public:
    using FolderNames = std::vector<std::filesystem::path::string_type>;
    // The names of the entries of a folder, or nothing when the folder exists but cannot be
    // read. A missing folder, or a file where the folder would be, has no entries.
    using ListFolder = std::function<std::optional<FolderNames>(const std::filesystem::path&)>;
    // The ListFolder of the disk.
    static std::optional<FolderNames> list_from_disk(const std::filesystem::path& directory);

    // Lists folders with list_from_disk.
    UsedPaths();
    // Lists folders with `list_folder` (a test can make a listing fail).
    explicit UsedPaths(ListFolder list_folder);
    // Each folder points at its set of planned names inside the same object, so a copy would
    // point into the original; moving keeps the sets where they are.
    UsedPaths(const UsedPaths&) = delete;
    UsedPaths& operator=(const UsedPaths&) = delete;
    UsedPaths(UsedPaths&&) = default;
    UsedPaths& operator=(UsedPaths&&) = default;
    ~UsedPaths() = default;

    // Adds a path; its full text is compared ignoring letter case.
    void insert(const std::filesystem::path& path);
    // True when a path with the same full text, ignoring letter case, was inserted.
    bool contains(const std::filesystem::path& path) const;
    std::size_t size() const;
    bool empty() const;

    // Records a file (or folder) the run created, and every folder above it, as existing
    // entries in any listing already taken.
    void record_written(const std::filesystem::path& path);

    // True when `directory / name` is taken: inserted (ignoring case) or an existing entry.
    bool is_taken(const std::filesystem::path& directory, std::string_view name);

    // The file name of make_unique_output_path(directory, base_name, output_format, *this).
    std::string unique_name(const std::filesystem::path& directory, std::string_view base_name,
                            std::string_view output_format);

    // unique_name followed by the insert of `directory / name`, returning the name.
    std::string reserve_unique_name(const std::filesystem::path& directory,
                                    std::string_view base_name, std::string_view output_format);

    // The path that media planned at `path` are written under when that name was taken since
    // planning: the first name of the run of names of its stem from `counter` on (1 is `path`
    // itself, see numbered_name; "cat-2.png" -> "cat-2-2.png") that is no entry on the disk now
    // and, `path` aside, no planned path. `counter` is left at the name returned, so a caller
    // that finds it taken in the instant between asks again from there.
    std::filesystem::path free_path_for_written(const std::filesystem::path& path,
                                                unsigned long long& counter) const;

  private:
    using NativeName = std::filesystem::path::string_type;

    // One folder, under the text of its path.
    // Lower-cased names planned in one folder.
    using PlannedNames = std::unordered_set<std::string>;

    struct Folder {
        std::filesystem::path directory;  // as first passed; listed and asked under this path
        // The planned names under the folder's lower-cased text, shared by every spelling of
        // the folder that differs only in letter case (an element of used_).
        PlannedNames* planned = nullptr;
        bool listed = false;    // the listing was taken
        bool readable = false;  // ... and succeeded; if not, the disk is asked per name
        // The exact names of the entries, listed or recorded written, by their loose key (see
        // loose_key): a name matches an entry exactly or only up to case or Unicode form.
        std::unordered_multimap<std::string, NativeName> entries;
        std::unordered_map<NativeName, bool> confirmed;  // the disk's answer for a name that
                                                         // matches an entry by loose key only
        // The counter unique_name last ended at (when past the first candidate), by base name
        // + "/" + extension.
        std::unordered_map<std::string, unsigned long long> last_counter;
    };

    Folder& folder_of(const std::filesystem::path& directory);
    void list(Folder& folder);
    static void add_entry(Folder& folder, const NativeName& name);
    bool is_taken_in(Folder& folder, std::string_view name, const std::string& lower_name);

    // Where find_unique_name found a name inside the folder itself: the folder and the name
    // lower-cased, ready for the planned set. Left empty for a name holding a separator.
    struct Found {
        Folder* folder = nullptr;
        std::string lower_name;
    };
    std::string find_unique_name(const std::filesystem::path& directory, std::string_view base_name,
                                 std::string_view output_format, Found* found);
    // The planned names of the folder whose lower-cased text is `lower_folder`.
    PlannedNames& planned_in(std::string lower_folder);

    ListFolder list_folder_;
    // Planned paths: the lower-cased names, by the lower-cased text of their folder. A
    // planned path's full text is thus compared ignoring letter case, and a name is looked up
    // in its folder's set without building the whole path's text.
    std::unordered_map<std::string, PlannedNames> used_;
    std::size_t used_count_ = 0;
    std::unordered_map<NativeName, Folder> folders_;  // by the text of the folder's path
    // The key in folders_ of each spelling of a directory met ("out/" -> "out").
    std::unordered_map<NativeName, NativeName> folder_keys_;
};

// Name number `counter` of the run of names of `base_name`: the base name itself for 1, else the
// base name with "-" and the counter added; then `extension` ("cat", ".png", 3 -> "cat-3.png").
// A name that is taken gives way to the next of its run, both in planning and when media are
// written.
std::string numbered_name(std::string_view base_name, std::string_view extension,
                          unsigned long long counter);

// Trimmed; runs of characters other than ASCII letters, digits, ".", "_", "-" become one "_";
// "_" runs collapse; leading/trailing ".", "_", "-" removed; "_" added to a Windows device name
// before its first "."; first 80 characters; "item" if empty.
std::string sanitize_path_component(std::string_view value);

// Lower-case slug of a prompt: runs of characters other than a-z, 0-9 become one "_", ends
// trimmed of "_", first 60 characters. May be empty.
std::string slugify(std::string_view prompt);

// The root joined with the sanitized pieces of `category` split at "/" and "\" runs.
std::filesystem::path build_category_directory(const std::filesystem::path& root,
                                               std::string_view category);

// File name base of an item: asset id, else item prefix, else global prefix + "-NNN", else the
// prompt's slug, else "item-NNN" (NNN = index zero-padded to at least three digits). Never a
// Windows device name before its first "." (see above): a slug "con" gives "con_", a global
// prefix "con.v2" gives "con_.v2-NNN", while "con" gives "con-NNN" unchanged.
std::string build_base_filename(const PromptItem& item, int index, std::string_view global_prefix);

// build_base_filename for many items under one global prefix, which is sanitized only once.
class BaseFilenames {
  public:
    explicit BaseFilenames(std::string_view global_prefix);
    // build_base_filename(item, index, global_prefix).
    std::string operator()(const PromptItem& item, int index) const;

  private:
    std::string prefix_;  // the sanitized global prefix and "-", or empty for a blank prefix
};

// directory / (base_name + "." + output_format), with "-2", "-3", ... added before the extension
// until the path is neither in `used_paths` (ignoring case) nor an existing entry. `base_name`
// and `output_format` are expected from build_base_filename and the format normalizers.
std::filesystem::path make_unique_output_path(const std::filesystem::path& directory,
                                              std::string_view base_name,
                                              std::string_view output_format,
                                              UsedPaths& used_paths);
// The same against an empty used set, asking the disk for every candidate.
std::filesystem::path make_unique_output_path(const std::filesystem::path& directory,
                                              std::string_view base_name,
                                              std::string_view output_format);

// The output path with its extension replaced by the produced format (normalized), made unique
// on disk with "-2", "-3", ... when it changes. An empty format, or one that is not a plain
// file extension (characters other than ASCII letters, digits, ".", "_", "-"), leaves the path
// unchanged.
std::filesystem::path align_output_path_to_format(const std::filesystem::path& output_path,
                                                  std::string_view output_format);

}  // namespace tk
