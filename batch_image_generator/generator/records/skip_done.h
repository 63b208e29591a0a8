#pragma once
// "Skip what is done": the successful results already recorded in an output folder, and which
// prompts of a new batch they cover, so a batch cut short by a stop, a crash or a closed window
// can be run again without paying twice.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "batch_image_generator/generator/planning/planning.h"
#include "batch_image_generator/models.h"

namespace tk {

// The success entries of one manifest.json whose file still exists at its output path.
class DoneResults {
  public:
    // Reads `output_folder`/manifest.json without taking its lock, and the folder's half-price
    // batches still to be collected (add_pending_batches). A missing, unreadable or malformed
    // manifest means no entry is done. (A run reads them with its own load of the
    // manifest instead: ManifestStore::done_results.)
    static DoneResults load(const std::filesystem::path& output_folder);

    // What can still be read of a history whose manifest.json was set aside as unreadable: the
    // entries of the set-aside file that parse on their own, or the success rows of the CSV log
    // `csv_log`, whichever gives more results (the two hold the same results, so they are
    // never added up).
    static DoneResults salvage(const std::filesystem::path& set_aside_manifest,
                               const std::filesystem::path& csv_log);

    // Takes one entry, as manifest.json lays it out (indented_json at level 2): a success whose
    // file still exists is a result.
    void add_entry_text(std::string_view entry);
    // Takes an item sent in a half-price batch still to be collected (`item` as loaded, `plan`
    // as planned): it counts as done, so that skipping what is done never sends it again.
    void add_sent(const PromptItem& item, const GenerationPlan& plan);
    // Takes every item of the folder's half-price batches still to be collected (add_sent).
    void add_pending_batches(const std::filesystem::path& output_folder);

    // For every item, whether a recorded result covers it: a success entry with the same final
    // prompt, provider, generation mode, model and category (as loaded), whose file name comes
    // from the item's asset id when the item has one ("<id>.png", "<id>-2.png", ...). Each entry
    // covers one item at most, so a prompt listed twice needs two results. Items that cannot
    // be planned are never covered. `plans` holds every item's plan values (plan_values), in
    // item order.
    std::vector<bool> covered_items(const PromptItems& items,
                                    const std::vector<std::optional<GenerationPlan>>& plans) const;

    std::size_t size() const { return count_; }

  private:
    // final prompt, provider, generation mode, model, category
    using Key = std::tuple<std::string, std::string, std::string, std::string, std::string>;
    void add_result(Key key, const std::string& output_path);

    // Per key: how many results there are with each file name stem.
    std::map<Key, std::map<std::string, int>> results_;
    std::size_t count_ = 0;
};

// Which items of a list recorded results cover, and what skipping them leaves.
struct DoneItems {
    std::vector<bool> covered;   // per item, in item order
    std::size_t count = 0;       // how many are covered
    PromptItems remaining;       // the items not covered, in their order
    std::vector<int> positions;  // their 1-based positions in the whole list, for their names
};

// Which of `items`, run with `settings`, the recorded results `done` of the output folder
// cover (DoneResults::covered_items over the items' plan values): the results its manifest.json
// records, and the items of its half-price batches still to be collected, which count as done.
DoneItems find_done_items(const DoneResults& done, const PromptItems& items,
                          const RunSettings& settings);

// The items a run with "skip what is done" generates: those not covered, in their order.
PromptItems items_not_done(const PromptItems& items, const std::vector<bool>& covered);
// Their 1-based positions in `items` (the whole list), for their names.
std::vector<int> positions_not_done(std::size_t item_count, const std::vector<bool>& covered);

}  // namespace tk
