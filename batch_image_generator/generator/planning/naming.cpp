#include "batch_image_generator/generator/planning/naming.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "batch_image_generator/generator/planning/settings_rules.h"
#include "batch_image_generator/support/text.h"

namespace tk {
namespace fs = std::filesystem;

namespace {

using NativeString = fs::path::string_type;

bool is_ascii_letter_or_digit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_safe_name_char(char c) {
    return is_ascii_letter_or_digit(c) || c == '.' || c == '_' || c == '-';
}

void ascii_lower_in_place(std::string& text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
}

// A key under which two names that any common file system may treat as the same entry
// (letter case, Unicode normalization, compatibility forms) are equal. Deliberately looser
// than every file system: a match on this key is only a reason to ask the disk.
std::string loose_key(std::string text) {
    if (is_ascii(text)) {
        ascii_lower_in_place(text);
        return text;
    }
    if (!is_valid_utf8(text)) {
        return text;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* fold = icu::Normalizer2::getNFKCCasefoldInstance(status);
    if (U_FAILURE(status) || fold == nullptr) {
        return to_lower(text);
    }
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    unicode.toUpper(icu::Locale::getRoot());
    icu::UnicodeString folded = fold->normalize(unicode, status);
    if (U_FAILURE(status)) {
        return to_lower(text);
    }
    std::string out;
    folded.toUTF8String(out);
    return out;
}

// True when any file-system entry is at `path`, a dangling symbolic link included. An error
// other than "not found" (for example no permission) counts as absent: the later write reports
// it, and a uniqueness loop cannot spin on it.
bool entry_exists(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    return !ec && status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

// Appends the index in decimal with leading zeros to at least three digits ("%03d").
void append_zero_padded(std::string& out, int index) {
    if (index < 0) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%03d", index);
        out += buffer;
        return;
    }
    char digits[16];
    int count = 0;
    for (unsigned value = static_cast<unsigned>(index); value != 0 || count < 3; value /= 10) {
        digits[count++] = static_cast<char>('0' + value % 10);
    }
    while (count > 0) {
        out.push_back(digits[--count]);
    }
}

bool contains_separator(std::string_view name) {
    return name.find('/') != std::string_view::npos ||
           (fs::path::preferred_separator == '\\' && name.find('\\') != std::string_view::npos);
}

// "." followed by the format (built by appending: GCC 12 misreports `"." + std::string`).
std::string dotted(std::string_view format) {
    std::string text;
    text.reserve(format.size() + 1);
    text.push_back('.');
    text.append(format);
    return text;
}

}  // namespace

// ---- UsedPaths -------------------------------------------------------------------------------

namespace {

std::string native_to_utf8(const NativeString& name) {
#if defined(_WIN32)
    return path_to_utf8(fs::path(name));
#else
    return name;
#endif
}

NativeString utf8_to_native(std::string_view name) {
#if defined(_WIN32)
    return path_from_utf8(name).native();
#else
    return std::string(name);
#endif
}

// The lower-cased text of a path's folder and of its name.
std::pair<std::string, std::string> lower_folder_and_name(const fs::path& path) {
    return {to_lower(path_to_utf8(path.parent_path())), to_lower(path_to_utf8(path.filename()))};
}

}  // namespace

std::optional<UsedPaths::FolderNames> UsedPaths::list_from_disk(const fs::path& directory) {
    std::error_code ec;
    fs::directory_iterator it(directory.empty() ? fs::path(".") : directory, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
            return FolderNames{};
        }
        return std::nullopt;
    }
    FolderNames names;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        names.push_back(it->path().filename().native());
    }
    if (ec) {  // an error while reading ends the loop
        return std::nullopt;
    }
    return names;
}

UsedPaths::UsedPaths() : UsedPaths(list_from_disk) {}

UsedPaths::UsedPaths(ListFolder list_folder) : list_folder_(std::move(list_folder)) {}

UsedPaths::PlannedNames& UsedPaths::planned_in(std::string lower_folder) {
    return used_[std::move(lower_folder)];
}

void UsedPaths::insert(const fs::path& path) {
    auto [folder, name] = lower_folder_and_name(path);
    if (planned_in(std::move(folder)).insert(std::move(name)).second) {
        ++used_count_;
    }
}

bool UsedPaths::contains(const fs::path& path) const {
    const auto [folder, name] = lower_folder_and_name(path);
    const auto found = used_.find(folder);
    return found != used_.end() && found->second.contains(name);
}

std::size_t UsedPaths::size() const {
    return used_count_;
}

bool UsedPaths::empty() const {
    return used_count_ == 0;
}

UsedPaths::Folder& UsedPaths::folder_of(const fs::path& directory) {
    auto spelled = folder_keys_.find(directory.native());
    if (spelled == folder_keys_.end()) {
        // The parent of a child built under the directory, so that "out", "out/" and the parent
        // of a written "out/x.png" name one folder.
        spelled = folder_keys_.emplace(directory.native(), (directory / "x").parent_path().native())
                      .first;
    }
    auto [found, created] = folders_.try_emplace(spelled->second);
    if (created) {
        found->second.directory = directory;
        found->second.planned = &planned_in(to_lower(path_to_utf8(spelled->second)));
    }
    return found->second;
}

void UsedPaths::add_entry(Folder& folder, const NativeName& name) {
    std::string key = loose_key(to_lower(native_to_utf8(name)));
    const auto [first, last] = folder.entries.equal_range(key);
    if (std::none_of(first, last, [&](const auto& entry) { return entry.second == name; })) {
        folder.entries.emplace(std::move(key), name);
    }
    folder.confirmed.erase(name);
}

void UsedPaths::list(Folder& folder) {
    folder.listed = true;
    const std::optional<FolderNames> names = list_folder_(folder.directory);
    folder.readable = names.has_value();
    if (names) {
        for (const NativeName& name : *names) {
            add_entry(folder, name);
        }
    }
}

void UsedPaths::record_written(const fs::path& path) {
    fs::path current = path;
    while (current.has_relative_path() && current.has_filename()) {
        fs::path parent = current.parent_path();
        const auto found = folders_.find(parent.native());
        if (found != folders_.end() && found->second.listed) {
            add_entry(found->second, current.filename().native());
        }
        if (parent == current) {
            break;
        }
        current = std::move(parent);
    }
}

bool UsedPaths::is_taken_in(Folder& folder, std::string_view name, const std::string& lower_name) {
    if (folder.planned->contains(lower_name)) {
        return true;
    }
    if (!folder.listed) {
        list(folder);
    }
    if (folder.readable && folder.entries.empty()) {
        return false;  // an empty or new folder: nothing more to ask
    }
    const NativeName native = utf8_to_native(name);
    // An exact entry shares its loose key with the name; one lookup finds both kinds.
    const auto [first, last] = folder.entries.equal_range(loose_key(lower_name));
    if (std::any_of(first, last, [&](const auto& entry) { return entry.second == native; })) {
        return true;
    }
    if (!folder.readable) {
        return entry_exists(folder.directory / native);
    }
    if (first == last) {
        return false;
    }
    // Equal to an entry only up to letter case or Unicode form: the file system decides.
    const auto [known, added] = folder.confirmed.try_emplace(native, false);
    if (added) {
        known->second = entry_exists(folder.directory / native);
    }
    return known->second;
}

bool UsedPaths::is_taken(const fs::path& directory, std::string_view name) {
    if (contains_separator(name)) {
        const fs::path candidate = directory / path_from_utf8(name);
        return contains(candidate) || entry_exists(candidate);
    }
    return is_taken_in(folder_of(directory), name, to_lower(name));
}

std::string UsedPaths::unique_name(const fs::path& directory, std::string_view base_name,
                                   std::string_view output_format) {
    return find_unique_name(directory, base_name, output_format, nullptr);
}

std::string UsedPaths::find_unique_name(const fs::path& directory, std::string_view base_name,
                                        std::string_view output_format, Found* found) {
    const std::string extension = dotted(output_format);
    const auto name_at = [&](unsigned long long counter) {
        return numbered_name(base_name, extension, counter);
    };
    unsigned long long counter = 1;
    if (contains_separator(base_name) || contains_separator(extension)) {
        // Not a name in `directory` itself: each candidate is asked as a path.
        while (is_taken(directory, name_at(counter))) {
            ++counter;
        }
        return name_at(counter);
    }
    Folder& folder = folder_of(directory);
    // Neither part holds a "/", so the key tells every pair apart. Most folders never need a
    // note, so the key is only built once there is one.
    std::string key;
    if (!folder.last_counter.empty()) {
        key = std::string(base_name) + "/" + extension;
        const auto last = folder.last_counter.find(key);
        if (last != folder.last_counter.end()) {
            counter = last->second;  // every candidate before it is still taken
        }
    }
    std::string name = name_at(counter);
    std::string lower_name = to_lower(name);
    while (is_taken_in(folder, name, lower_name)) {
        name = name_at(++counter);
        lower_name = to_lower(name);
    }
    // Only a listed folder's answers stay taken; an unreadable one is asked afresh each time.
    // A first candidate that was free needs no note.
    if (counter > 1 && folder.readable) {
        if (key.empty()) {
            key = std::string(base_name) + "/" + extension;
        }
        folder.last_counter.insert_or_assign(std::move(key), counter);
    }
    if (found != nullptr) {
        found->folder = &folder;
        found->lower_name = std::move(lower_name);
    }
    return name;
}

std::string UsedPaths::reserve_unique_name(const fs::path& directory, std::string_view base_name,
                                           std::string_view output_format) {
    Found found;
    std::string name = find_unique_name(directory, base_name, output_format, &found);
    if (found.folder == nullptr) {
        insert(directory / path_from_utf8(name));  // a name holding a separator
    } else if (found.folder->planned->insert(std::move(found.lower_name)).second) {
        ++used_count_;
    }
    return name;
}

fs::path UsedPaths::free_path_for_written(const fs::path& path, unsigned long long& counter) const {
    const fs::path folder = path.parent_path();
    const std::string stem = path_to_utf8(path.stem());
    const std::string extension = path_to_utf8(path.extension());
    counter = std::max(counter, 1ULL);
    for (;; ++counter) {
        const fs::path candidate =
            counter == 1 ? path : folder / path_from_utf8(numbered_name(stem, extension, counter));
        if (!entry_exists(candidate) && (counter == 1 || !contains(candidate))) {
            return candidate;
        }
    }
}

// ---- Names -----------------------------------------------------------------------------------

std::string numbered_name(std::string_view base_name, std::string_view extension,
                          unsigned long long counter) {
    std::string name(base_name);
    if (counter > 1) {
        name.append("-").append(std::to_string(counter));
    }
    return name.append(extension);
}

namespace {

// Longest folder or file name part built from item text (a category, an asset id, a prefix),
// in characters after sanitising (all ASCII, so bytes too).
constexpr std::size_t MAX_COMPONENT_LENGTH = 80;
// Longest prompt slug in a media name, in characters after sanitising.
constexpr std::size_t MAX_SLUG_LENGTH = 60;

// True when the part of `name` before its first "." is a device name that Windows reserves in
// every folder, whatever the extension: CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, in any case.
bool has_windows_device_stem(std::string_view name) {
    const std::string_view stem = name.substr(0, name.find('.'));
    if (stem.size() != 3 && stem.size() != 4) {
        return false;
    }
    std::string lower(stem);
    ascii_lower_in_place(lower);
    if (lower.size() == 3) {
        return lower == "con" || lower == "prn" || lower == "aux" || lower == "nul";
    }
    const std::string_view word = std::string_view(lower).substr(0, 3);
    return (word == "com" || word == "lpt") && lower[3] >= '1' && lower[3] <= '9';
}

// A name that Windows can hold: "_" added to a reserved device name before its first "."
// ("CON" -> "CON_", "nul.txt" -> "nul_.txt"); any other name unchanged.
void avoid_windows_device_name(std::string& name) {
    if (has_windows_device_stem(name)) {
        name.insert(std::min(name.find('.'), name.size()), 1, '_');
    }
}

// Steps 1 to 4 of sanitize_path_component: the safe characters, no cut, possibly empty.
std::string safe_characters(std::string_view value) {
    // One pass: unsafe characters become "_", a "_" never follows another, and nothing is kept
    // until the first character that is not ".", "_" or "-"; the trailing ones go at the end.
    const auto is_edge = [](char c) { return c == '.' || c == '_' || c == '-'; };
    std::string result;
    for (const char c : trim_view(value)) {
        const char out = is_safe_name_char(c) ? c : '_';
        if (result.empty() ? is_edge(out) : (out == '_' && result.back() == '_')) {
            continue;
        }
        result.push_back(out);
    }
    while (!result.empty() && is_edge(result.back())) {
        result.pop_back();
    }
    return result;
}

// The first MAX_COMPONENT_LENGTH characters, or "item" for an empty text.
std::string cut_component(std::string name) {
    if (name.size() > MAX_COMPONENT_LENGTH) {
        name.resize(MAX_COMPONENT_LENGTH);
    }
    return name.empty() ? std::string("item") : name;
}

}  // namespace

std::string sanitize_path_component(std::string_view value) {
    std::string result = safe_characters(value);
    // Before the cut, which can only shorten the part after the first ".".
    avoid_windows_device_name(result);
    return cut_component(std::move(result));
}

std::string slugify(std::string_view prompt) {
    // Lower-casing ASCII text needs no Unicode tables; other text is lower-cased first (its
    // result holds no upper-case ASCII letters, so the loop's own lower-casing changes nothing).
    std::string lowered;
    const std::string_view text = is_ascii(prompt) ? prompt : (lowered = to_lower(prompt));
    std::string result;
    bool gap = false;  // characters other than a-z, 0-9 since the last kept one
    for (char c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            if (gap && !result.empty()) {
                result.push_back('_');
            }
            gap = false;
            result.push_back(c);
        } else {
            gap = true;
        }
    }
    if (result.size() > MAX_SLUG_LENGTH) {
        result.resize(MAX_SLUG_LENGTH);
    }
    return result;
}

fs::path build_category_directory(const fs::path& root, std::string_view category) {
    fs::path directory = root;
    if (trim_view(category).empty()) {
        return directory;
    }
    std::size_t pos = 0;
    while (pos < category.size()) {
        const std::size_t end = category.find_first_of("/\\", pos);
        const std::string_view piece = category.substr(
            pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (!trim_view(piece).empty()) {
            directory /= path_from_utf8(sanitize_path_component(piece));
        }
        if (end == std::string_view::npos) {
            break;
        }
        pos = end + 1;
    }
    return directory;
}

BaseFilenames::BaseFilenames(std::string_view global_prefix) {
    if (!trim_view(global_prefix).empty()) {
        // The name is "{prefix}-{index}": its part before the first "." is the prefix's only
        // when the prefix holds a "." ("con-007" is not a device name, "con.v2-007" is).
        prefix_ = safe_characters(global_prefix);
        if (prefix_.find('.') != std::string::npos) {
            avoid_windows_device_name(prefix_);
        }
        prefix_ = cut_component(std::move(prefix_));
        prefix_.push_back('-');
    }
}

std::string BaseFilenames::operator()(const PromptItem& item, int index) const {
    if (!trim_view(item.asset_id).empty()) {
        return sanitize_path_component(item.asset_id);
    }
    if (!trim_view(item.filename_prefix).empty()) {
        return sanitize_path_component(item.filename_prefix);
    }
    if (!prefix_.empty()) {
        std::string name = prefix_;
        append_zero_padded(name, index);
        return name;
    }
    std::string slug = slugify(item.prompt);
    if (slug.empty()) {
        slug = "item-";
        append_zero_padded(slug, index);
    }
    // A slug holds no ".", and a device name is far shorter than the cut.
    avoid_windows_device_name(slug);
    return slug;
}

std::string build_base_filename(const PromptItem& item, int index, std::string_view global_prefix) {
    return BaseFilenames(global_prefix)(item, index);
}

fs::path make_unique_output_path(const fs::path& directory, std::string_view base_name,
                                 std::string_view output_format, UsedPaths& used_paths) {
    return directory / path_from_utf8(used_paths.unique_name(directory, base_name, output_format));
}

fs::path make_unique_output_path(const fs::path& directory, std::string_view base_name,
                                 std::string_view output_format) {
    const std::string extension = dotted(output_format);
    fs::path candidate = directory / path_from_utf8(numbered_name(base_name, extension, 1));
    for (unsigned long long counter = 2; entry_exists(candidate); ++counter) {
        candidate = directory / path_from_utf8(numbered_name(base_name, extension, counter));
    }
    return candidate;
}

fs::path align_output_path_to_format(const fs::path& output_path, std::string_view output_format) {
    const std::string format = normalize_extension_name(output_format);
    if (format.empty() || !std::all_of(format.begin(), format.end(), is_safe_name_char)) {
        return output_path;
    }
    fs::path candidate = output_path;
    candidate.replace_extension(path_from_utf8(dotted(format)));
    if (candidate == output_path) {
        return candidate;
    }
    const fs::path folder = output_path.parent_path();
    const std::string stem = path_to_utf8(output_path.stem());
    for (unsigned long long counter = 2; entry_exists(candidate); ++counter) {
        candidate = folder / path_from_utf8(numbered_name(stem, dotted(format), counter));
    }
    return candidate;
}

}  // namespace tk
