#pragma once
// Start-up hooks for screenshots and end-to-end tests, read from the environment once when the
// program starts and applied through the window's public functions. None is set in normal use.
//
// TESSALINE_OUTPUT_FOLDER=<folder> fills the output folder entry and TESSALINE_COMFYUI_URL=<url>
// the ComfyUI server entry; TESSALINE_PARALLEL_REQUESTS=<n> sets "Parallel requests";
// TESSALINE_COMFYUI_WORKFLOW=<file> chooses the ComfyUI engine with that workflow, and
// TESSALINE_COMFYUI_PROMPT_NODE / TESSALINE_COMFYUI_PROMPT_INPUT fill the prompt's node and input.
// TESSALINE_AUTOSTART=1 presses Generate once the window is shown.
// TESSALINE_SCREENSHOT=<file.png> makes the window grab itself after
// TESSALINE_SCREENSHOT_DELAY_MS (default 700), save the picture and quit, mid-batch too.
// With a screenshot: TESSALINE_WINDOW_SIZE=<w>x<h> sizes the window;
// TESSALINE_SCREENSHOT_ENGINE=comfyui switches the engine, and with a server URL "Refresh
// Models" is pressed first; TESSALINE_SCREENSHOT_TAB=Results shows the Results tab in place of
// the preview; TESSALINE_SCREENSHOT_WIDGET=<object name> pictures that part of the window
// alone; TESSALINE_SCREENSHOT_FOCUS=<object name> gives that control the keyboard focus.

#include <QSize>
#include <QString>

#include <optional>

namespace tk::ui {

class BatchImageGeneratorApp;

struct AppHooks {
    QString output_folder;
    QString comfyui_url;
    QString comfyui_extra_servers;  // comma-separated, for the ComfyUI dock
    QString comfyui_workflow;
    QString comfyui_prompt_node;
    QString comfyui_prompt_input;
    std::optional<int> parallel_requests;
    bool autostart = false;
    // The screenshot's file; empty for none. The other screenshot fields apply only with it.
    QString screenshot;
    int screenshot_delay_ms = 700;
    std::optional<QSize> window_size;
    bool screenshot_comfyui = false;
    // The title of the tab beside the preview to show; empty for the preview.
    QString screenshot_tab;
    QString screenshot_widget;
    QString screenshot_focus;

    static AppHooks from_environment();

    // Fills the window's entries, "Parallel requests", size and tab; called before the window
    // is shown.
    void apply_before_show(BatchImageGeneratorApp& window) const;
    // Queues the presses, the focus and the screenshot; called once the window is shown.
    void schedule_after_show(BatchImageGeneratorApp& window) const;
};

}  // namespace tk::ui
