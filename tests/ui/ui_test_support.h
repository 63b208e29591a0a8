#pragma once
// Helpers of the window tests: a window in a temporary application folder with recorded
// dialogs, and ways to drive its controls by object name like a user would.

#include <QString>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch_image_generator/ui/main_window.h"
#include "batch_image_generator/ui/option_menu.h"

#include "tests/support/openai_test_server.h"
#include "tests/support/temp_dir.h"

class QLineEdit;

namespace tk::ui::testing {

using tk::testing::TempDir;

// What the system opener reports when the platform has none (no xdg-open on the search path).
inline constexpr const char* NO_OPENER =
    "Could not find a system opener for this platform. Open the file or folder manually.";

struct DialogCall {
    std::string kind;  // "info", "error" or "folder"
    std::string title;
    std::string text;
};

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::string old_value_;
    bool had_value_;
};

// Writes an executable shell script.
void write_script(const std::filesystem::path& path, const std::string& body);

// Hands events to the window as the batch worker does (through its RunController's event
// callback) and delivers them at once.
void post_events(BatchImageGeneratorApp& window, const std::vector<BatchEvent>& events);
// Delivers the queued calls waiting on the UI thread, those they queue included.
void deliver_posted_events();

// Builds PromptItems with just their prompts (and optional categories).
PromptItems prompt_items(const std::vector<std::string>& prompts,
                         const std::vector<std::string>& categories = {});

// A shown main window whose application folder is a fresh temporary folder; every dialog is
// recorded instead of shown; the folder dialog answers `folder_answer`.
class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Makes the window (branding as found under the temporary application folder).
    void open_window();

    template <typename T>
    T* find(const char* object_name) {
        T* widget = app->findChild<T*>(QString::fromLatin1(object_name));
        EXPECT_NE(widget, nullptr) << "no widget named " << object_name;
        return widget;
    }

    OptionMenu* menu(const char* object_name) { return find<OptionMenu>(object_name); }

    // Picks `choice` from the named option menu through its drop-down list.
    void pick(const char* menu_name, const std::string& choice);
    // Clicks the named push button like a user would: it must be shown and enabled.
    void click(const char* button_name);
    // Clicks the segment `text` of a segmented switch.
    void click_segment(const char* switch_name, const std::string& text);
    // Types `text` at the end of the named entry, one key at a time.
    void type_into(const char* entry_name, const QString& text);
    // Empties the named entry the way a user would (select all, delete).
    void clear_entry(const char* entry_name);

    // Lines of the Run History, without timestamps.
    std::vector<std::string> log_messages() const;
    // The displayed cells of the preview table, row by row.
    std::vector<std::vector<std::string>> table_cells() const;
    // Loads prompts as the loading actions do: items, counters, preview, buttons.
    void load_prompts(const std::vector<std::string>& prompts,
                      const std::vector<std::string>& categories = {});
    // The text of the named label.
    std::string label_text(const char* label_name);
    // Whether a batch runs, read as the user sees it: "Stop" is enabled exactly then.
    bool running();
    // Hands events to the window as the batch worker does, and delivers them.
    void push_events(const std::vector<BatchEvent>& events);
    // Plays a whole batch through the event delivery in which `succeeded` and then `failed`
    // complete; the failures carry `error`.
    void play_batch(const PromptItems& succeeded, const PromptItems& failed,
                    const std::string& error = "rejected");

    std::unique_ptr<TempDir> app_root;
    std::unique_ptr<BatchImageGeneratorApp> app;
    std::vector<DialogCall> dialogs;
    QString folder_answer;
    // The button a question is answered with (default: the second, "Generate Again" when a
    // run meets prompts already generated).
    int ask_answer = 1;
    // What the open-file dialog answers (recorded as kind "file", with the filters as text).
    QString file_answer;
};

// A window whose batches go to the loopback OpenAI server: its key and address are set in the
// environment for the test's lifetime; `out` is an empty folder for the batches' output. A batch
// still running at the end is left behind as when the window closes.
class OpenAIWindowTest : public WindowTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    tk::testing::OpenAITestServer server;
    TempDir out;
    // A test may replace the key, or drop it, for a while.
    std::unique_ptr<ScopedEnv> key;
    std::unique_ptr<ScopedEnv> base;
};

}  // namespace tk::ui::testing
