#include "cli/preview_command.h"

#include <functional>
#include <iostream>
#include <vector>

#include "batch_image_generator/generator/planning/planning.h"
#include "batch_image_generator/generator/records/skip_done.h"
#include "batch_image_generator/generator/view/start_checks.h"
#include "batch_image_generator/support/files.h"
#include "cli/exit_codes.h"
#include "cli/preview_table.h"
#include "cli/terminal_text.h"

namespace tk::cli {

int preview_command(PromptItems items, const RunSettings& settings, bool skip_done, bool json) {
    try {
        std::vector<int> positions;
        if (skip_done) {
            const PromptItems runnable = runnable_items(items);
            DoneItems done = find_done_items(
                DoneResults::load(path_from_utf8(settings.output_folder)), runnable, settings);
            if (done.count > 0) {
                std::cerr << "note: " << done.count
                          << " prompt(s) already generated here are left out.\n";
            }
            positions = std::move(done.positions);
            items = std::move(done.remaining);
        }
        if (json) {
            print_preview_json(std::cout, build_preview_rows(items, settings, positions));
        } else {
            // The rows are planned as they are printed, never kept: a list may hold millions.
            print_preview_table(std::cout, [&](const std::function<void(const PreviewRow&)>& row) {
                for_each_preview_row(items, settings, positions, row);
            });
            std::cout << preview_summary(settings, items.size()) << '\n';
        }
    } catch (const std::exception& e) {
        std::cerr << "Preview warning: " << terminal_text(e.what()) << '\n';
        return EXIT_USAGE;
    }
    return EXIT_OK;
}

}  // namespace tk::cli
