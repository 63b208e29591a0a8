// The run records that manifest.json does not hold yet (PENDING_RUNS_FILENAME).

#include <algorithm>
#include <system_error>

#include "batch_image_generator/generator/records/manifest_state.h"
#include "batch_image_generator/support/files.h"
#include "batch_image_generator/support/json_reader.h"
#include "batch_image_generator/support/replace_file.h"

namespace fs = std::filesystem;

namespace tk {

using namespace manifest_parts;

// Saves a new run: into the pending record when manifest.json holds entries and nothing
// else is due (so that they are not copied for it), else as a whole.
void ManifestStore::State::save_new_run() {
    if (!disk_current || !entries_on_disk || entry_count == 0) {
        save_whole();
        return;
    }
    Json pending = Json::array();
    for (std::size_t i = runs_on_disk; i < runs.size(); ++i) {
        pending.push_back(runs[i]);
    }
    write_file_atomically(pending_path, indented_json(pending, 0));
}

// Adds the runs of a pending record that manifest.json does not hold (by run id); they are
// saved into it with the next whole save.
void ManifestStore::State::adopt_pending_runs() {
    std::error_code error;
    const std::optional<std::string> text = read_whole_file(pending_path, error);
    if (!text) {
        return;
    }
    Json pending;
    if (!read_json_value(*text, pending) || !pending.is_array()) {
        return;  // cut short or damaged: what it held cannot be told
    }
    for (Json& run : pending) {
        const std::string id = json_string_member(run, "run_id");
        if (id.empty() || std::any_of(runs.begin(), runs.end(), [&](const Json& r) {
                return json_string_member(r, "run_id") == id;
            })) {
            continue;
        }
        runs.push_back(std::move(run));
        runs_dirty = true;
        disk_current = false;
    }
}

}  // namespace tk
