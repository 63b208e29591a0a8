#include "batch_image_generator/generator/naming.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "batch_image_generator/generator/settings_rules.h"
#include "batch_image_generator/support/text.h"

namespace tk {
namespace fs = std::filesystem;

namespace {

using NativeString = fs::path::string_type;

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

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

// Lower-cased text for the used-set comparison (full Unicode lower-casing).
std::string lower_text(std::string text) {
    if (is_ascii(text)) {
        ascii_lower_in_place(text);
        return text;
    }
    return to_lower(text);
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

std::string zero_padded(int index) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%03d", index);
    return buffer;
}

bool contains_separator(std::string_view name) {
    return name.find('/') != std::string_view::npos ||
           (fs::path::preferred_separator == '\\' && name.find('\\') != std::string_view::npos);
}

// The folder key of a directory: the parent text of a child built under it, so that
// "out", "out/" and the parent of "out/x.png" agree.
NativeString folder_key(const fs::path& directory) {
    return (directory / "x").parent_path().native();
}

}  // namespace

fs::path path_from_utf8(std::string_view text) {
#if defined(_WIN32)
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
#else
    return fs::path(std::string(text));
#endif
}

std::string path_to_utf8(const fs::path& path) {
#if defined(_WIN32)
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
#else
    return path.native();
#endif
}

// ---- UsedPaths -------------------------------------------------------------------------------

namespace {

// The entries of one folder as listed once, plus what the run reported creating there.
struct FolderListing {
    bool listed = false;  // false: the folder could not be listed; ask the disk per name
    std::unordered_set<NativeString> names;
    std::unordered_set<std::string> loose_keys;
    std::unordered_map<NativeString, bool> confirmed;  // disk answers for loose-only matches

    void add(const NativeString& name) {
        names.insert(name);
        loose_keys.insert(loose_key(path_to_utf8(fs::path(name))));
        confirmed.erase(name);
    }
};

FolderListing list_folder(const fs::path& directory) {
    FolderListing listing;
    const fs::path where = directory.empty() ? fs::path(".") : directory;
    std::error_code ec;
    fs::directory_iterator it(where, ec);
    if (ec) {
        // A missing folder (or a file where a folder would be) holds no entries.
        listing.listed =
            ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
        return listing;
    }
    listing.listed = true;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        listing.add(it->path().filename().native());
        if (ec) {
            break;
        }
    }
    if (ec) {
        listing.listed = false;
    }
    return listing;
}

}  // namespace

struct UsedPaths::State {
    std::unordered_set<std::string> used;  // lower-cased full path texts
    std::unordered_map<NativeString, FolderListing> folders;

    FolderListing& folder(const fs::path& directory) {
        NativeString key = folder_key(directory);
        auto found = folders.find(key);
        if (found == folders.end()) {
            found = folders.emplace(std::move(key), list_folder(directory)).first;
        }
        return found->second;
    }

    bool entry_in_folder(const fs::path& directory, std::string_view name) {
        if (contains_separator(name)) {
            return entry_exists(directory / path_from_utf8(name));
        }
        FolderListing& listing = folder(directory);
        const NativeString native = path_from_utf8(name).native();
        if (listing.names.count(native) != 0) {
            return true;
        }
        if (!listing.listed) {
            return entry_exists(directory / native);
        }
        if (listing.loose_keys.count(loose_key(std::string(name))) == 0) {
            return false;
        }
        const auto known = listing.confirmed.find(native);
        if (known != listing.confirmed.end()) {
            return known->second;
        }
        const bool exists = entry_exists(directory / native);
        listing.confirmed.emplace(native, exists);
        return exists;
    }
};

UsedPaths::UsedPaths() : state_(std::make_unique<State>()) {}
UsedPaths::~UsedPaths() = default;
UsedPaths::UsedPaths(UsedPaths&&) noexcept = default;
UsedPaths& UsedPaths::operator=(UsedPaths&&) noexcept = default;

void UsedPaths::insert(const fs::path& path) {
    state_->used.insert(lower_text(path_to_utf8(path)));
}

bool UsedPaths::contains(const fs::path& path) const {
    return state_->used.count(lower_text(path_to_utf8(path))) != 0;
}

std::size_t UsedPaths::size() const {
    return state_->used.size();
}

bool UsedPaths::empty() const {
    return state_->used.empty();
}

void UsedPaths::record_written(const fs::path& path) {
    fs::path current = path;
    while (current.has_relative_path() && current.has_filename()) {
        fs::path parent = current.parent_path();
        const auto found = state_->folders.find(folder_key(parent));
        if (found != state_->folders.end()) {
            found->second.add(current.filename().native());
        }
        if (parent == current) {
            break;
        }
        current = std::move(parent);
    }
}

bool UsedPaths::is_taken(const fs::path& directory, std::string_view name) {
    const fs::path candidate = directory / path_from_utf8(name);
    if (state_->used.count(lower_text(path_to_utf8(candidate))) != 0) {
        return true;
    }
    return state_->entry_in_folder(directory, name);
}

// ---- Names -----------------------------------------------------------------------------------

std::string sanitize_path_component(std::string_view value) {
    const std::string trimmed = trim(value);
    std::string replaced;
    replaced.reserve(trimmed.size());
    for (const char c : trimmed) {
        const char out = is_safe_name_char(c) ? c : '_';
        // Runs of "_" (whether replaced or original) end up as one.
        if (out == '_' && !replaced.empty() && replaced.back() == '_') {
            continue;
        }
        replaced.push_back(out);
    }
    const auto is_edge = [](char c) { return c == '.' || c == '_' || c == '-'; };
    std::size_t first = 0;
    std::size_t last = replaced.size();
    while (first < last && is_edge(replaced[first])) {
        ++first;
    }
    while (last > first && is_edge(replaced[last - 1])) {
        --last;
    }
    std::string result = replaced.substr(first, std::min<std::size_t>(last - first, 80));
    return result.empty() ? std::string("item") : result;
}

std::string slugify(std::string_view prompt) {
    const std::string lowered = to_lower(prompt);
    std::string replaced;
    replaced.reserve(lowered.size());
    for (const char c : lowered) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (keep) {
            replaced.push_back(c);
        } else if (replaced.empty() || replaced.back() != '_') {
            replaced.push_back('_');
        }
    }
    std::size_t first = 0;
    std::size_t last = replaced.size();
    while (first < last && replaced[first] == '_') {
        ++first;
    }
    while (last > first && replaced[last - 1] == '_') {
        --last;
    }
    return replaced.substr(first, std::min<std::size_t>(last - first, 60));
}

fs::path build_category_directory(const fs::path& root, std::string_view category) {
    fs::path directory = root;
    if (trim(category).empty()) {
        return directory;
    }
    std::size_t pos = 0;
    while (pos < category.size()) {
        const std::size_t end = category.find_first_of("/\\", pos);
        const std::string_view piece = category.substr(
            pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (!trim(piece).empty()) {
            directory /= path_from_utf8(sanitize_path_component(piece));
        }
        if (end == std::string_view::npos) {
            break;
        }
        pos = end + 1;
    }
    return directory;
}

std::string build_base_filename(const PromptItem& item, int index, std::string_view global_prefix) {
    if (!trim(item.asset_id).empty()) {
        return sanitize_path_component(item.asset_id);
    }
    if (!trim(item.filename_prefix).empty()) {
        return sanitize_path_component(item.filename_prefix);
    }
    if (!trim(global_prefix).empty()) {
        return sanitize_path_component(global_prefix) + "-" + zero_padded(index);
    }
    std::string slug = slugify(item.prompt);
    if (slug.empty()) {
        return "item-" + zero_padded(index);
    }
    return slug;
}

namespace {

template <typename IsTaken>
fs::path unique_path(const fs::path& directory, std::string_view base_name,
                     std::string_view output_format, IsTaken&& is_taken) {
    const std::string extension = "." + std::string(output_format);
    std::string name = std::string(base_name) + extension;
    for (unsigned long long counter = 2; is_taken(name); ++counter) {
        name = std::string(base_name) + "-" + std::to_string(counter) + extension;
    }
    return directory / path_from_utf8(name);
}

}  // namespace

fs::path make_unique_output_path(const fs::path& directory, std::string_view base_name,
                                 std::string_view output_format, UsedPaths& used_paths) {
    return unique_path(directory, base_name, output_format, [&](const std::string& name) {
        return used_paths.is_taken(directory, name);
    });
}

fs::path make_unique_output_path(const fs::path& directory, std::string_view base_name,
                                 std::string_view output_format) {
    return unique_path(directory, base_name, output_format, [&](const std::string& name) {
        return entry_exists(directory / path_from_utf8(name));
    });
}

fs::path align_output_path_to_format(const fs::path& output_path, std::string_view output_format) {
    const std::string format = normalize_extension_name(output_format);
    if (format.empty() || !std::all_of(format.begin(), format.end(), is_safe_name_char)) {
        return output_path;
    }
    fs::path candidate = output_path;
    candidate.replace_extension(path_from_utf8("." + format));
    if (candidate == output_path) {
        return candidate;
    }
    const fs::path folder = output_path.parent_path();
    const std::string stem = path_to_utf8(output_path.stem());
    for (unsigned long long counter = 2; entry_exists(candidate); ++counter) {
        candidate = folder / path_from_utf8(stem + "-" + std::to_string(counter) + "." + format);
    }
    return candidate;
}

}  // namespace tk
