#include "batch_image_generator/generator/naming.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <system_error>
#include <vector>

#if !defined(_WIN32)
#include <dirent.h>
#endif

#include "batch_image_generator/generator/settings_rules.h"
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

// The folder key of a directory: the parent text of a child built under it, so that
// "out", "out/" and the parent of "out/x.png" agree.
NativeString folder_key(const fs::path& directory) {
    return (directory / "x").parent_path().native();
}

// directory / name for a name without separators, as operator/ builds it (the separator is
// added unless the directory is empty or ends in one), with fewer allocations.
fs::path child_path(const fs::path& directory, std::string_view name) {
#if defined(_WIN32)
    return directory / path_from_utf8(name);
#else
    if (name.find('/') != std::string_view::npos) {
        return directory / path_from_utf8(name);
    }
    const std::string& folder = directory.native();
    std::string text;
    text.reserve(folder.size() + 1 + name.size());
    text += folder;
    if (!folder.empty() && folder.back() != '/') {
        text += '/';
    }
    text += name;
    return fs::path(std::move(text));
#endif
}

// The texts of path.parent_path() and path.filename(), with fewer allocations where the path
// is a plain "folder/name".
void split_parent_and_name(const fs::path& path, NativeString& parent, NativeString& name) {
#if !defined(_WIN32)
    const std::string& text = path.native();
    const std::size_t slash = text.rfind('/');
    if (slash != std::string::npos && slash + 1 < text.size()) {
        std::size_t end = slash;
        while (end > 0 && text[end - 1] == '/') {
            --end;
        }
        if (end > 0) {
            parent.assign(text, 0, end);
            name.assign(text, slash + 1);
            return;
        }
    }
#endif
    parent = path.parent_path().native();
    name = path.filename().native();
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

// Open-addressing map from text to V: one array of small (hash tag, index) slots probed
// linearly, keys and values kept together in insertion order. A miss costs one slot read, which
// keeps a uniqueness loop over tens of thousands of names cheaper than asking the disk.
template <typename V>
class FlatTextMap {
  public:
    V* find(std::string_view key) { return find(key, hash_of(key)); }

    // The value of `key`, inserted default-made when missing; `inserted` tells which.
    V& get(std::string_view key, bool& inserted) {
        const std::size_t hash = hash_of(key);
        if (V* found = find(key, hash)) {
            inserted = false;
            return *found;
        }
        if ((entries_.size() + 1) * 2 > slots_.size()) {
            rehash(slots_.empty() ? 16 : slots_.size() * 2);
        }
        entries_.push_back(Entry{std::string(key), hash, V{}});
        place(hash, entries_.size());
        inserted = true;
        return entries_.back().value;
    }

    std::size_t size() const { return entries_.size(); }

    // Makes room for `count` keys without growing the probe array again.
    void reserve(std::size_t count) {
        std::size_t capacity = slots_.empty() ? 16 : slots_.size();
        while ((count + 1) * 2 > capacity) {
            capacity *= 2;
        }
        if (capacity != slots_.size()) {
            rehash(capacity);
        }
    }

    template <typename F>
    void for_each_key(F&& f) const {
        for (const Entry& entry : entries_) {
            f(entry.key);
        }
    }

    template <typename F>
    void for_each_value(F&& f) const {
        for (const Entry& entry : entries_) {
            f(entry.value);
        }
    }

  private:
    struct Entry {
        std::string key;
        std::size_t hash;  // kept, so that growing the table hashes no key again
        V value;
    };

    // 8 bytes, so that the probe array of a large folder stays small in the cache.
    struct Slot {
        std::uint32_t tag = 0;    // high half of the key's hash
        std::uint32_t index = 0;  // 1-based position in entries_; 0 marks an empty slot
    };

    static std::size_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }

    V* find(std::string_view key, std::size_t hash) {
        if (slots_.empty()) {
            return nullptr;
        }
        const std::uint32_t tag = tag_of(hash);
        for (std::size_t i = hash & mask();; i = (i + 1) & mask()) {
            const Slot& slot = slots_[i];
            if (slot.index == 0) {
                return nullptr;
            }
            if (slot.tag == tag && entries_[slot.index - 1].key == key) {
                return &entries_[slot.index - 1].value;
            }
        }
    }

    std::size_t mask() const { return slots_.size() - 1; }

    static std::uint32_t tag_of(std::size_t hash) {
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32);
    }

    void place(std::size_t hash, std::size_t index) {
        std::size_t i = hash & mask();
        while (slots_[i].index != 0) {
            i = (i + 1) & mask();
        }
        slots_[i] = Slot{tag_of(hash), static_cast<std::uint32_t>(index)};
    }

    void rehash(std::size_t capacity) {
        slots_.assign(capacity, Slot{});
        for (std::size_t index = 1; index <= entries_.size(); ++index) {
            place(entries_[index - 1].hash, index);
        }
    }

    std::vector<Slot> slots_;
    std::deque<Entry> entries_;  // never moved once made
};

struct Empty {};

// Names of the entries of a folder. Returns false when the folder exists but cannot be read;
// a missing folder, or a file where the folder would be, has no entries.
bool list_folder_names(const fs::path& directory, std::vector<NativeString>& names) {
    const fs::path where = directory.empty() ? fs::path(".") : directory;
#if defined(_WIN32)
    std::error_code ec;
    fs::directory_iterator it(where, ec);
    if (ec) {
        return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        names.push_back(it->path().filename().native());
    }
    return !ec;  // an error while reading ends the loop
#else
    // readdir directly: the portable iterator builds a full path object per entry, which
    // costs more than the existence checks the listing replaces.
    DIR* dir = ::opendir(where.c_str());
    if (dir == nullptr) {
        return errno == ENOENT || errno == ENOTDIR;
    }
    bool ok = true;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            ok = errno == 0;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    ::closedir(dir);
    return ok;
#endif
}

// A name's key in a folder table: its lower-cased form when ASCII, else a looser key under
// which names that a file system may treat as one entry agree. Equal lower-cased names always
// share a key.
std::string table_key(const std::string& lower_name) {
    return is_ascii(lower_name) ? lower_name : loose_key(lower_name);
}

// The names of one folder that share a table key: exact names of entries on disk (listed, or
// reported written by the run) and lower-cased names of inserted paths. Almost always at most
// one of each, kept inline.
struct FolderEntry {
    NativeString disk;
    std::string used;
    bool has_disk = false;
    bool has_used = false;
    struct More {
        std::vector<NativeString> disk;
        std::vector<std::string> used;
    };
    std::unique_ptr<More> more;  // further names with the same key, rarely needed

    bool disk_has(const NativeString& name) const {
        return has_disk && (disk == name || (more && std::find(more->disk.begin(), more->disk.end(),
                                                               name) != more->disk.end()));
    }
    bool used_has(const std::string& lower_name) const {
        return has_used &&
               (used == lower_name || (more && std::find(more->used.begin(), more->used.end(),
                                                         lower_name) != more->used.end()));
    }
    void add_disk(const NativeString& name) {
        if (!has_disk) {
            has_disk = true;
            disk = name;
        } else if (!disk_has(name)) {
            more_names().disk.push_back(name);
        }
    }
    // True when the name was not there yet.
    bool add_used(const std::string& lower_name) {
        if (!has_used) {
            has_used = true;
            used = lower_name;
            return true;
        }
        if (used_has(lower_name)) {
            return false;
        }
        more_names().used.push_back(lower_name);
        return true;
    }

    template <typename F>
    void for_each_used(F&& f) const {
        if (has_used) {
            f(used);
            if (more) {
                std::for_each(more->used.begin(), more->used.end(), f);
            }
        }
    }

  private:
    More& more_names() {
        if (!more) {
            more = std::make_unique<More>();
        }
        return *more;
    }
};

// One folder (by its exact text): the inserted names of its lower-cased folder text and, once
// first needed, its listing, in one table so that a candidate costs one look-up.
struct UsedGroup;

struct FolderTable {
    fs::path directory;
    UsedGroup* group = nullptr;
    bool loaded = false;  // listed (or found missing) already
    bool listed = false;  // false once loaded: the folder could not be listed; ask per name
    FlatTextMap<FolderEntry> entries;
    std::unordered_map<NativeString, bool> confirmed;  // disk answers for key-only matches

    void add_disk(const NativeString& name) {
        bool inserted = false;
        entries.get(disk_key(name), inserted).add_disk(name);
        if (!confirmed.empty()) {
            confirmed.erase(name);
        }
    }

    bool add_used(const std::string& lower_name) {
        bool inserted = false;
        FolderEntry& entry = is_ascii(lower_name) ? entries.get(lower_name, inserted)
                                                  : entries.get(loose_key(lower_name), inserted);
        return entry.add_used(lower_name);
    }

    bool has_used(const std::string& lower_name) {
        const FolderEntry* entry =
            entries.find(is_ascii(lower_name) ? lower_name : loose_key(lower_name));
        return entry != nullptr && entry->used_has(lower_name);
    }

    template <typename F>
    void for_each_used(F&& f) const {
        entries.for_each_value([&](const FolderEntry& entry) { entry.for_each_used(f); });
    }

  private:
    std::string key_buffer_;

    // The table key of an entry's name: table_key(to_lower(name)), which for an ASCII name
    // is the name lower-cased (built in a reused buffer).
    std::string_view disk_key(const NativeString& name) {
#if !defined(_WIN32)
        if (is_ascii(name)) {
            to_lower_into(key_buffer_, name);
            return key_buffer_;
        }
#endif
        key_buffer_ = table_key(to_lower(native_to_utf8(name)));
        return key_buffer_;
    }

  public:
    void load() {
        loaded = true;
        std::vector<NativeString> names;
        listed = list_folder_names(directory, names);
        entries.reserve(entries.size() + names.size());
        for (const NativeString& name : names) {
            add_disk(name);
        }
    }

    // `lower_name` receives the lower-cased name (its buffer is reused).
    bool is_taken(std::string_view name, std::string& lower_name) {
        to_lower_into(lower_name, name);
        const bool ascii = is_ascii(lower_name);
        const std::string loose = ascii ? std::string() : loose_key(lower_name);
        const std::string& key = ascii ? lower_name : loose;
        const FolderEntry* entry = entries.find(key);
        if (entry != nullptr && entry->used_has(lower_name)) {
            return true;
        }
        if (!loaded) {
            load();
            entry = entries.find(key);
        }
        if (entry == nullptr && listed) {
            return false;  // no entry shares the name's key
        }
        const NativeString native = utf8_to_native(name);
        if (entry != nullptr && entry->disk_has(native)) {
            return true;
        }
        if (!listed) {
            return entry_exists(directory / native);
        }
        if (entry == nullptr || !entry->has_disk) {
            return false;
        }
        // Same up to letter case or Unicode form: the file system decides.
        const auto known = confirmed.find(native);
        if (known != confirmed.end()) {
            return known->second;
        }
        const bool exists = entry_exists(directory / native);
        confirmed.emplace(native, exists);
        return exists;
    }
};

// The paths inserted under one lower-cased folder text. Once a folder table of that text
// exists, the names live in its tables (each table of the group holds all of them); before,
// in `pending`.
struct UsedGroup {
    FlatTextMap<Empty> pending;
    std::vector<FolderTable*> tables;

    bool insert(const std::string& lower_name) {
        if (tables.empty()) {
            bool inserted = false;
            pending.get(lower_name, inserted);
            return inserted;
        }
        if (!tables.front()->add_used(lower_name)) {
            return false;
        }
        for (std::size_t i = 1; i < tables.size(); ++i) {
            tables[i]->add_used(lower_name);
        }
        return true;
    }

    bool contains(const std::string& lower_name) {
        return tables.empty() ? pending.find(lower_name) != nullptr
                              : tables.front()->has_used(lower_name);
    }

    void attach(FolderTable& table) {
        const auto add = [&](const std::string& lower_name) { table.add_used(lower_name); };
        if (tables.empty()) {
            pending.for_each_key(add);
            pending = FlatTextMap<Empty>();
        } else {
            tables.front()->for_each_used(add);
        }
        tables.push_back(&table);
    }
};

}  // namespace

struct UsedPaths::State {
    std::unordered_map<std::string, UsedGroup> groups;  // by lower-cased folder text
    std::size_t used_count = 0;
    std::unordered_map<NativeString, FolderTable> tables;      // by exact folder text
    std::unordered_map<NativeString, FolderTable*> spellings;  // by the directory as passed
    FolderTable* last_table = nullptr;  // a uniqueness loop asks about one folder many times

    // The last candidate found free, which the caller usually inserts next.
    FolderTable* free_table = nullptr;
    std::string free_name;
    std::string free_lower_name;
    std::string lower_name;  // buffer of is_taken

    FolderTable& table(const fs::path& directory) {
        if (last_table != nullptr && last_table->directory.native() == directory.native()) {
            return *last_table;
        }
        auto spelled = spellings.find(directory.native());
        if (spelled == spellings.end()) {
            const NativeString key = folder_key(directory);
            auto [found, created] = tables.try_emplace(key);
            FolderTable& table = found->second;
            if (created) {
                table.directory = directory;
                table.group = &groups[to_lower(native_to_utf8(key))];
                table.group->attach(table);
            }
            spelled = spellings.emplace(directory.native(), &table).first;
        }
        last_table = spelled->second;
        return *last_table;
    }

    // True when directory / name is the last free candidate.
    bool is_free_name(const fs::path& directory, std::string_view name) const {
#if defined(_WIN32)
        (void)directory;
        (void)name;
        return false;
#else
        return free_table != nullptr && free_name == name &&
               free_table->directory.native() == directory.native();
#endif
    }

    // True when `path` is the last free candidate (built as directory / name).
    bool is_free_candidate(const fs::path& path) const {
#if defined(_WIN32)
        (void)path;
        return false;
#else
        if (free_table == nullptr) {
            return false;
        }
        const std::string& text = path.native();
        const std::string& folder = free_table->directory.native();
        const bool separator = !folder.empty() && folder.back() != '/';
        return text.size() == folder.size() + (separator ? 1 : 0) + free_name.size() &&
               text.compare(0, folder.size(), folder) == 0 &&
               (!separator || text[folder.size()] == '/') &&
               text.compare(text.size() - free_name.size(), free_name.size(), free_name) == 0;
#endif
    }
};

UsedPaths::UsedPaths() : state_(std::make_unique<State>()) {}
UsedPaths::~UsedPaths() = default;
UsedPaths::UsedPaths(UsedPaths&&) noexcept = default;
UsedPaths& UsedPaths::operator=(UsedPaths&&) noexcept = default;

void UsedPaths::insert(const fs::path& path) {
    bool inserted = false;
    if (state_->is_free_candidate(path)) {
        inserted = state_->free_table->group->insert(state_->free_lower_name);
    } else {
        NativeString parent;
        NativeString name;
        split_parent_and_name(path, parent, name);
        inserted =
            state_->groups[to_lower(native_to_utf8(parent))].insert(to_lower(native_to_utf8(name)));
    }
    state_->free_table = nullptr;
    if (inserted) {
        ++state_->used_count;
    }
}

bool UsedPaths::contains(const fs::path& path) const {
    NativeString parent;
    NativeString name;
    split_parent_and_name(path, parent, name);
    const auto found = state_->groups.find(to_lower(native_to_utf8(parent)));
    return found != state_->groups.end() && found->second.contains(to_lower(native_to_utf8(name)));
}

std::size_t UsedPaths::size() const {
    return state_->used_count;
}

bool UsedPaths::empty() const {
    return state_->used_count == 0;
}

void UsedPaths::record_written(const fs::path& path) {
    fs::path current = path;
    while (current.has_relative_path() && current.has_filename()) {
        fs::path parent = current.parent_path();
        const auto found = state_->tables.find(parent.native());
        if (found != state_->tables.end() && found->second.loaded) {
            found->second.add_disk(current.filename().native());
        }
        if (parent == current) {
            break;
        }
        current = std::move(parent);
    }
}

bool UsedPaths::is_taken(const fs::path& directory, std::string_view name) {
    if (contains_separator(name)) {
        const fs::path candidate = directory / path_from_utf8(name);
        return contains(candidate) || entry_exists(candidate);
    }
    FolderTable& table = state_->table(directory);
    std::string& lower_name = state_->lower_name;
    const bool taken = table.is_taken(name, lower_name);
    if (taken) {
        state_->free_table = nullptr;
    } else {
        state_->free_table = &table;
        state_->free_name.assign(name);
        state_->free_lower_name.swap(lower_name);
    }
    return taken;
}

// ---- Names -----------------------------------------------------------------------------------

namespace {

constexpr std::size_t MAX_COMPONENT_LENGTH = 80;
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

namespace {

// The first of base_name + extension, base_name-2 + extension, ... that is not taken.
template <typename IsTaken>
std::string unique_name(std::string_view base_name, std::string_view output_format,
                        IsTaken&& is_taken) {
    const std::string extension = dotted(output_format);
    std::string name;
    name.reserve(base_name.size() + extension.size());
    name.append(base_name).append(extension);
    for (unsigned long long counter = 2; is_taken(name); ++counter) {
        name.assign(base_name).append("-").append(std::to_string(counter)).append(extension);
    }
    return name;
}

}  // namespace

fs::path make_unique_output_path(const fs::path& directory, std::string_view base_name,
                                 std::string_view output_format, UsedPaths& used_paths) {
    return child_path(directory,
                      unique_name(base_name, output_format, [&](const std::string& name) {
                          return used_paths.is_taken(directory, name);
                      }));
}

fs::path make_unique_output_path(const fs::path& directory, std::string_view base_name,
                                 std::string_view output_format) {
    return child_path(directory,
                      unique_name(base_name, output_format, [&](const std::string& name) {
                          return entry_exists(child_path(directory, name));
                      }));
}

std::string UsedPaths::reserve_unique_name(const fs::path& directory, std::string_view base_name,
                                           std::string_view output_format) {
    std::string name = unique_name(base_name, output_format, [&](const std::string& candidate) {
        return is_taken(directory, candidate);
    });
    State& state = *state_;
    if (state.is_free_name(directory, name)) {
        // The same as insert(child_path(directory, name)) without building the path: the free
        // candidate's folder group and lower-cased name are at hand.
        if (state.free_table->group->insert(state.free_lower_name)) {
            ++state.used_count;
        }
        state.free_table = nullptr;
    } else {
        insert(child_path(directory, name));
    }
    return name;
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
        candidate = folder / path_from_utf8(stem + "-" + std::to_string(counter) + dotted(format));
    }
    return candidate;
}

}  // namespace tk
