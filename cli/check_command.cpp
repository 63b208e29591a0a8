#include "cli/check_command.h"

#include <functional>
#include <iostream>

#include "batch_image_generator/generator/planning/settings_rules.h"
#include "cli/exit_codes.h"
#include "cli/preview_table.h"
#include "cli/terminal_text.h"

namespace tk::cli {

int check_command(const PromptItems& loaded, const RunSettings& settings,
                  const RunCommandOptions& options) {
    const bool several_servers = !options.extra_servers.empty() &&
                                 normalize_provider(settings.provider) == Provider::comfyui;
    ProgressDisplay display(false, options.parallel_requests > 1 || several_servers);
    PreparedRun prepared;
    if (const std::optional<int> ended =
            prepare_run(loaded, settings, options, display, prepared)) {
        return *ended;
    }
    const auto log_queued_notices = [&queue = prepared.run.queue, &display] {
        while (std::optional<Event> event = queue.try_take()) {
            if (const auto* notice = std::get_if<RunNoticeEvent>(&*event)) {
                display.log(notice->message);
            }
        }
    };
    try {
        prepared.run.runner->check_before_run(prepared.items);
    } catch (const std::exception& e) {
        log_queued_notices();
        std::cerr << "Could not start batch: " << terminal_text(e.what()) << '\n';
        return EXIT_USAGE;
    }
    log_queued_notices();
    try {
        // The rows are planned as they are printed, never kept: a list may hold millions.
        print_preview_table(std::cout, [&](const std::function<void(const PreviewRow&)>& row) {
            for_each_preview_row(prepared.items, settings, prepared.name_positions, row);
        });
        std::cout << preview_summary(settings, prepared.items.size()) << '\n';
    } catch (const std::exception& e) {
        std::cerr << "Preview warning: " << terminal_text(e.what()) << '\n';
        return EXIT_USAGE;
    }
    display.log("Every check passed; nothing was queued or paid." + prepared.already_here);
    return EXIT_OK;
}

}  // namespace tk::cli
