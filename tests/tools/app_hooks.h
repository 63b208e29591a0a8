#pragma once
// Start-up hooks of the test harness, for screenshots and end-to-end tests: entries to fill,
// presses to make and a picture to take once the window is up, applied through the window's
// public functions around its first showing (run_application's WindowOpening).

#include <QSize>
#include <QString>

#include <optional>

namespace tk::ui {

class BatchImageGeneratorApp;

struct AppHooks {
    QString output_folder;
    QString comfyui_url;
    QString comfyui_extra_servers;  // comma-separated, for the ComfyUI dock
    // Chooses the ComfyUI engine with this workflow.
    QString comfyui_workflow;
    QString comfyui_prompt_node;
    QString comfyui_prompt_input;
    std::optional<int> parallel_requests;
    // Presses Generate once the window is shown.
    bool autostart = false;
    // Answers every question with this button (0 the first) instead of showing it: a run that
    // meets results already in the folder goes on unattended.
    std::optional<int> ask_answer;
    // The screenshot's file; empty for none. The window grabs itself `screenshot_delay_ms` after
    // it is shown, saves the picture and quits, mid-batch too. The other screenshot fields apply
    // only with it.
    QString screenshot;
    int screenshot_delay_ms = 700;
    std::optional<QSize> window_size;
    // Switches to the ComfyUI engine; with a server URL "Refresh Models" is pressed first.
    bool screenshot_comfyui = false;
    // The title of the tab beside the preview to show; empty for the preview.
    QString screenshot_tab;
    // The object name of the part of the window to picture alone; empty for the whole window.
    QString screenshot_widget;
    // The object name of the control that gets the keyboard focus.
    QString screenshot_focus;

    // Fills the window's entries, "Parallel requests", size and tab; called before the window
    // is shown.
    void apply_before_show(BatchImageGeneratorApp& window) const;
    // Queues the presses, the focus and the screenshot; called once the window is shown.
    void schedule_after_show(BatchImageGeneratorApp& window) const;
};

}  // namespace tk::ui
