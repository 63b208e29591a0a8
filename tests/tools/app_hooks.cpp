/*
 * Applies start-up hooks to the main window in two steps. The first writes entries into the
 * window's settings and widgets before it is shown. The second queues single-shot timers for
 * afterwards, so the presses, focus and picture happen once the event loop runs. The second step
 * reads the engine that the first may have set, so the order matters.
 */
#include "tests/tools/app_hooks.h"

#include <QApplication>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include "batch_image_generator/ui/main_window.h"

namespace tk::ui {

void AppHooks::apply_before_show(BatchImageGeneratorApp& window) const {
    // The answer is copied into the function, which therefore doesn't depend on this object's
    // lifetime.
    if (ask_answer) {
        window.dialogs.ask = [answer = *ask_answer](const QString&, const QString&,
                                                    const QStringList&) { return answer; };
    }
    if (!screenshot.isEmpty()) {
        if (window_size) {
            window.resize(*window_size);
        }
        if (screenshot_comfyui) {
            window.settings().provider_var.set("comfyui");
        }
        auto* tabs = window.findChild<QTabWidget*>(QStringLiteral("preview_tabs"));
        // A title that matches no tab, such as an empty one, leaves the current tab as it is.
        for (int i = 0; tabs && i < tabs->count(); ++i) {
            if (tabs->tabText(i) == screenshot_tab) {
                tabs->setCurrentIndex(i);
            }
        }
    }
    if (!comfyui_workflow.isEmpty()) {
        window.settings().provider_var.set("comfyui");
        window.settings().local_workflow_path_var.set(comfyui_workflow.toStdString());
    }
    if (!comfyui_prompt_node.isEmpty()) {
        window.settings().local_prompt_node_var.set(comfyui_prompt_node.toStdString());
    }
    if (!comfyui_prompt_input.isEmpty()) {
        window.settings().local_prompt_input_var.set(comfyui_prompt_input.toStdString());
    }
    if (!comfyui_url.isEmpty()) {
        window.settings().local_server_url_var.set(comfyui_url.toStdString());
    }
    if (!comfyui_extra_servers.isEmpty()) {
        window.settings().local_extra_servers_var.set(comfyui_extra_servers.toStdString());
    }
    if (!output_folder.isEmpty()) {
        window.settings().output_folder_var.set(output_folder.toStdString());
    }
    if (parallel_requests) {
        // QSpinBox clamps a number outside its range to the nearest limit.
        if (auto* spin = window.findChild<QSpinBox*>(QStringLiteral("parallel_requests_spin"))) {
            spin->setValue(*parallel_requests);
        }
    }
}

void AppHooks::schedule_after_show(BatchImageGeneratorApp& window) const {
    if (autostart) {
        // As if Generate were pressed once the window is up.
        QTimer::singleShot(0, &window, [&window] { window.start_generation(); });
    }
    // Autostart is queued above this return, so it works without a screenshot.
    if (screenshot.isEmpty()) {
        return;
    }
    // The engine is read from the settings, so one chosen through comfyui_workflow counts as well
    // as screenshot_comfyui.
    if (!comfyui_url.isEmpty() && window.settings().provider_var.get() == "comfyui") {
        // The dock as it looks after "Refresh Models".
        QTimer::singleShot(0, &window, [&window] { window.refresh_comfyui_models(); });
    }
    if (!screenshot_focus.isEmpty()) {
        // The keyboard focus on one control, as after pressing Tab until it is reached.
        QTimer::singleShot(0, &window, [&window, focus = screenshot_focus] {
            // Qt gives a widget keyboard focus only while its window is active, so activation is
            // requested first.
            window.activateWindow();
            if (QWidget* target = window.findChild<QWidget*>(focus)) {
                target->setFocus(Qt::TabFocusReason);
            }
        });
    }
    QTimer::singleShot(
        screenshot_delay_ms, &window, [&window, file = screenshot, part = screenshot_widget] {
            // One part of the window or all of it.
            QWidget* target = part.isEmpty() ? nullptr : window.findChild<QWidget*>(part);
            // A part name that finds no widget also pictures the whole window.
            const bool saved = (target ? target : &window)->grab().save(file);
            // During a batch the process ends at once, without destructors or exit handlers. _Exit
            // need not flush stdio buffers, hence the fflush before it.
            if (window.run_state().running()) {
                std::fflush(nullptr);
                std::_Exit(saved ? 0 : 1);
            }
            QApplication::exit(saved ? 0 : 1);
        });
}

}  // namespace tk::ui
