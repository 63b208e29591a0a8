#include "batch_image_generator/generator/records/skip_done.h"

#include <algorithm>
#include <optional>

#include "batch_image_generator/enums.h"
#include "batch_image_generator/generator/planning/naming.h"
#include "batch_image_generator/generator/records/manifest_layout.h"
#include "batch_image_generator/generator/records/manifest_reading.h"
#include "batch_image_generator/generator/records/pending_batch.h"
#include "batch_image_generator/support/csv_reader.h"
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

void DoneResults::add_result(Key key, const std::string& output_path_text) {
    const fs::path output_path = path_from_utf8(output_path_text);
    std::error_code ec;
    if (output_path.empty() || !fs::is_regular_file(output_path, ec)) {
        return;
    }
    ++results_[std::move(key)][path_to_utf8(output_path.stem())];
    ++count_;
}

void DoneResults::add_entry_text(std::string_view entry) {
    const auto member = [&](std::string_view object, int level, std::string_view key) {
        return laid_out_string_member(object, level, key).value_or(std::string());
    };
    if (parse_entry_status(member(entry, 2, "status")) != EntryStatus::success) {
        return;
    }
    const std::string_view settings = laid_out_member(entry, 2, "settings");
    if (!settings.starts_with("{")) {
        return;
    }
    add_result(Key{member(entry, 2, "final_prompt"), member(settings, 3, "provider"),
                   member(settings, 3, "generation_mode"), member(settings, 3, "model"),
                   member(entry, 2, "category")},
               member(entry, 2, "output_path"));
}

void DoneResults::add_sent(const PromptItem& item, const GenerationPlan& plan) {
    ++results_[Key{plan.final_prompt, std::string(to_text(plan.provider)),
                   std::string(to_text(plan.generation_mode)), plan.model, item.category}]
              [path_to_utf8(plan.output_path.stem())];
    ++count_;
}

namespace {

// The entries of the folder's manifest.json (see DoneResults::load).
DoneResults load_entries(const fs::path& output_folder) {
    DoneResults done;
    const std::optional<ManifestReading> manifest = read_manifest_file(output_folder);
    if (!manifest || manifest->fault != ManifestReading::Fault::none) {
        return done;
    }
    for (std::string_view entry : manifest->elements("entries")) {
        if (entry.starts_with("{")) {
            done.add_entry_text(entry);
        }
    }
    return done;
}

}  // namespace

DoneResults DoneResults::load(const fs::path& output_folder) {
    DoneResults done = load_entries(output_folder);
    done.add_pending_batches(output_folder);
    return done;
}

void DoneResults::add_pending_batches(const fs::path& output_folder) {
    for (const fs::path& record : find_pending_batches(output_folder)) {
        try {
            for (const PendingBatchItem& item : load_pending_batch(record).items) {
                add_sent(item.item, item.plan);
            }
        } catch (const std::exception&) {
            // A record that cannot be read counts nothing; collecting it says why.
        }
    }
}

DoneResults DoneResults::salvage(const fs::path& set_aside_manifest, const fs::path& csv_log) {
    DoneResults from_manifest;
    std::error_code error;
    if (const std::optional<std::string> text = read_whole_file(set_aside_manifest, error)) {
        // Each entry as the store lays it out, from its opening line to its closing one.
        const std::string opening = std::string(PLATFORM_NEWLINE) + "    {";
        const std::string closing = std::string(PLATFORM_NEWLINE) + "    }";
        for (std::size_t at = text->find(opening); at != std::string::npos;
             at = text->find(opening, at + opening.size())) {
            const std::size_t start = at + PLATFORM_NEWLINE.size() + 4;
            const std::size_t end = text->find(closing, start);
            if (end == std::string::npos) {
                break;
            }
            Json entry;
            const std::string_view candidate =
                std::string_view(*text).substr(start, end + closing.size() - start);
            if (is_valid_utf8(candidate) && read_json_value(candidate, entry) &&
                entry.is_object()) {
                from_manifest.add_entry_text(indented_json(entry, 2));
            }
        }
    }
    DoneResults from_log;
    if (const std::optional<std::string> text = read_whole_file(csv_log, error)) {
        try {
            CsvReader reader(*text);
            std::vector<std::string> header;
            std::vector<std::string> row;
            reader.next(header);
            const auto column = [&](std::string_view name) -> std::string {
                const auto it = std::find(header.begin(), header.end(), name);
                const auto at = static_cast<std::size_t>(it - header.begin());
                return it != header.end() && at < row.size() ? row[at] : std::string();
            };
            while (reader.next(row)) {
                if (parse_entry_status(column("status")) == EntryStatus::success) {
                    from_log.add_result(
                        Key{column("final_prompt"), column("provider"), column("generation_mode"),
                            column("model"), column("category")},
                        column("output_path"));
                }
            }
        } catch (const CsvError&) {
            // The rows read before the fault count.
        }
    }
    return from_log.size() > from_manifest.size() ? from_log : from_manifest;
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

DoneItems find_done_items(const DoneResults& done, const PromptItems& items,
                          const RunSettings& settings) {
    DoneItems out;
    // Every item's plan values take memory in step with the list: planned only when some result
    // is there to compare them with.
    out.covered = done.size() == 0 ? std::vector<bool>(items.size(), false)
                                   : done.covered_items(items, plan_values(items, settings));
    out.count = static_cast<std::size_t>(std::count(out.covered.begin(), out.covered.end(), true));
    out.remaining = items_not_done(items, out.covered);
    out.positions = positions_not_done(items.size(), out.covered);
    return out;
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
