#include "batch_image_generator/generator/records/skip_done.h"

#include <optional>

#include "batch_image_generator/enums.h"
#include "batch_image_generator/generator/planning/naming.h"
#include "batch_image_generator/generator/records/manifest.h"
#include "batch_image_generator/support/files.h"
#include "batch_image_generator/support/json_reader.h"
#include "batch_image_generator/support/json_text.h"
#include "batch_image_generator/support/text.h"

namespace fs = std::filesystem;

namespace tk {
namespace {

// True when `stem` is `base` followed by nothing or by counters ("-2", "-2-3"), as the names
// given to a result of an asset id are.
bool stem_of_base(std::string_view stem, std::string_view base) {
    if (!stem.starts_with(base)) {
        return false;
    }
    std::string_view rest = stem.substr(base.size());
    while (!rest.empty()) {
        if (rest.size() < 2 || rest[0] != '-' || rest[1] < '0' || rest[1] > '9') {
            return false;
        }
        rest.remove_prefix(1);
        while (!rest.empty() && rest[0] >= '0' && rest[0] <= '9') {
            rest.remove_prefix(1);
        }
    }
    return true;
}

}  // namespace

DoneResults DoneResults::load(const fs::path& output_folder) {
    DoneResults done;
    std::error_code read_error;
    const std::optional<std::string> text =
        read_whole_file(output_folder / fs::path(MANIFEST_FILENAME), read_error);
    Json manifest;
    if (!text || !is_valid_utf8(*text) || !read_json_value(*text, manifest) ||
        !manifest.is_object()) {
        return done;
    }
    const auto entries = manifest.find("entries");
    if (entries == manifest.end() || !entries->is_array()) {
        return done;
    }
    for (const Json& entry : *entries) {
        if (!entry.is_object() ||
            parse_entry_status(json_string_member(entry, "status")) != EntryStatus::success) {
            continue;
        }
        const auto settings = entry.find("settings");
        if (settings == entry.end() || !settings->is_object()) {
            continue;
        }
        const fs::path output_path = path_from_utf8(json_string_member(entry, "output_path"));
        std::error_code ec;
        if (output_path.empty() || !fs::is_regular_file(output_path, ec)) {
            continue;
        }
        Key key{json_string_member(entry, "final_prompt"),
                json_string_member(*settings, "provider"),
                json_string_member(*settings, "generation_mode"),
                json_string_member(*settings, "model"), json_string_member(entry, "category")};
        ++done.results_[std::move(key)][path_to_utf8(output_path.stem())];
        ++done.count_;
    }
    return done;
}

std::vector<bool> DoneResults::covered_items(
    const PromptItems& items, const std::vector<std::optional<GenerationPlan>>& plans) const {
    std::vector<bool> covered(items.size(), false);
    if (results_.empty()) {
        return covered;
    }
    // Only the plan values, never a path, are compared.
    std::vector<std::optional<Key>> keys(items.size());
    for (std::size_t i = 0; i < items.size() && i < plans.size(); ++i) {
        if (const std::optional<GenerationPlan>& plan = plans[i]) {
            keys[i] = Key{plan->final_prompt, std::string(to_text(plan->provider)),
                          std::string(to_text(plan->generation_mode)), plan->model,
                          std::string(items[i]->category)};
        }
    }
    auto remaining = results_;
    // Items with an asset id claim the results named after it first, so an item without one
    // cannot take a result that only an asset id names.
    for (const bool with_asset_id : {true, false}) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            const std::string asset_id = trim(items[i]->asset_id);
            if (!keys[i] || asset_id.empty() == with_asset_id) {
                continue;
            }
            const auto group = remaining.find(*keys[i]);
            if (group == remaining.end() || group->second.empty()) {
                continue;
            }
            auto& stems = group->second;
            auto match = stems.begin();
            if (with_asset_id) {
                const std::string base = sanitize_path_component(asset_id);
                match = stems.lower_bound(base);
                while (match != stems.end() && match->first.starts_with(base) &&
                       !stem_of_base(match->first, base)) {
                    ++match;
                }
                if (match == stems.end() || !stem_of_base(match->first, base)) {
                    continue;
                }
            }
            covered[i] = true;
            if (--match->second == 0) {
                stems.erase(match);
            }
        }
    }
    return covered;
}

PromptItems items_not_done(const PromptItems& items, const std::vector<bool>& covered) {
    PromptItems out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i >= covered.size() || !covered[i]) {
            out.push_back(items[i]);
        }
    }
    return out;
}

std::vector<int> positions_not_done(std::size_t item_count, const std::vector<bool>& covered) {
    std::vector<int> out;
    for (std::size_t i = 0; i < item_count; ++i) {
        if (i >= covered.size() || !covered[i]) {
            out.push_back(static_cast<int>(i) + 1);
        }
    }
    return out;
}

}  // namespace tk
