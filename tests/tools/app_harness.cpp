// The desktop program with start-up hooks read from the environment, for screenshots and
// end-to-end tests. It runs the same window as tessaline-korvanta, which reads none of these.
//
// TESSALINE_OUTPUT_FOLDER=<folder> fills the output folder entry and TESSALINE_COMFYUI_URL=<url>
// the ComfyUI server entry; TESSALINE_COMFYUI_EXTRA_SERVERS=<urls> fills the dock's further
// servers; TESSALINE_PARALLEL_REQUESTS=<n> sets "Parallel requests";
// TESSALINE_COMFYUI_WORKFLOW=<file> chooses the ComfyUI engine with that workflow, and
// TESSALINE_COMFYUI_PROMPT_NODE / TESSALINE_COMFYUI_PROMPT_INPUT fill the prompt's node and input.
// TESSALINE_AUTOSTART=1 presses Generate once the window is shown; TESSALINE_ASK_ANSWER=<n>
// answers every question with button n (0 the first) instead of showing it.
// TESSALINE_SCREENSHOT=<file.png> makes the window grab itself after
// TESSALINE_SCREENSHOT_DELAY_MS (default 700), save the picture and quit, mid-batch too.
// With a screenshot: TESSALINE_WINDOW_SIZE=<w>x<h> sizes the window;
// TESSALINE_SCREENSHOT_ENGINE=comfyui switches the engine, and with a server URL "Refresh
// Models" is pressed first; TESSALINE_SCREENSHOT_TAB=Results shows the Results tab in place of
// the preview; TESSALINE_SCREENSHOT_WIDGET=<object name> pictures that part of the window
// alone; TESSALINE_SCREENSHOT_FOCUS=<object name> gives that control the keyboard focus.

#include <QSize>
#include <QString>
#include <QStringList>

#include "batch_image_generator/ui/main_window.h"
#include "tests/tools/app_hooks.h"

namespace {

tk::ui::AppHooks read_app_hooks() {
    tk::ui::AppHooks hooks;
    hooks.output_folder = qEnvironmentVariable("TESSALINE_OUTPUT_FOLDER");
    hooks.comfyui_url = qEnvironmentVariable("TESSALINE_COMFYUI_URL");
    hooks.comfyui_extra_servers = qEnvironmentVariable("TESSALINE_COMFYUI_EXTRA_SERVERS");
    hooks.comfyui_workflow = qEnvironmentVariable("TESSALINE_COMFYUI_WORKFLOW");
    hooks.comfyui_prompt_node = qEnvironmentVariable("TESSALINE_COMFYUI_PROMPT_NODE");
    hooks.comfyui_prompt_input = qEnvironmentVariable("TESSALINE_COMFYUI_PROMPT_INPUT");
    bool parallel_ok = false;
    const int parallel = qEnvironmentVariableIntValue("TESSALINE_PARALLEL_REQUESTS", &parallel_ok);
    if (parallel_ok) {
        hooks.parallel_requests = parallel;
    }
    hooks.autostart = qEnvironmentVariable("TESSALINE_AUTOSTART") == QStringLiteral("1");
    bool ask_ok = false;
    const int ask = qEnvironmentVariableIntValue("TESSALINE_ASK_ANSWER", &ask_ok);
    if (ask_ok) {
        hooks.ask_answer = ask;
    }
    hooks.screenshot = qEnvironmentVariable("TESSALINE_SCREENSHOT");
    bool delay_ok = false;
    const int delay_ms = qEnvironmentVariableIntValue("TESSALINE_SCREENSHOT_DELAY_MS", &delay_ok);
    if (delay_ok && delay_ms >= 0) {
        hooks.screenshot_delay_ms = delay_ms;
    }
    const QStringList size = qEnvironmentVariable("TESSALINE_WINDOW_SIZE").split('x');
    if (size.size() == 2) {
        hooks.window_size = QSize(size[0].toInt(), size[1].toInt());
    }
    hooks.screenshot_comfyui =
        qEnvironmentVariable("TESSALINE_SCREENSHOT_ENGINE") == QStringLiteral("comfyui");
    hooks.screenshot_tab = qEnvironmentVariable("TESSALINE_SCREENSHOT_TAB");
    hooks.screenshot_widget = qEnvironmentVariable("TESSALINE_SCREENSHOT_WIDGET");
    hooks.screenshot_focus = qEnvironmentVariable("TESSALINE_SCREENSHOT_FOCUS");
    return hooks;
}

}  // namespace

int main(int argc, char** argv) {
    const tk::ui::AppHooks hooks = read_app_hooks();
    return tk::ui::run_application(
        argc, argv,
        {.before_show =
             [&hooks](tk::ui::BatchImageGeneratorApp& window) { hooks.apply_before_show(window); },
         .after_show =
             [&hooks](tk::ui::BatchImageGeneratorApp& window) {
                 hooks.schedule_after_show(window);
             }});
}
