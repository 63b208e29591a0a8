// The window from the keyboard: Tab moves through the prompt box to the buttons and settings,
// Return presses the focused button, the focus shows as a ring, and Ctrl+Return and Escape run
// and stop a batch against the loopback OpenAI server.

#include <QAbstractScrollArea>
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/openai_test_server.h"
#include "tests/ui/ui_test_support.h"

namespace tk::ui {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::WindowTest;
using tk::testing::OpenAIReply;
using tk::testing::OpenAITestServer;

class KeyboardTest : public WindowTest {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        app->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(app.get()));
    }
    QWidget* focused() const { return QApplication::focusWidget(); }
    std::string focused_name() const {
        return focused() == nullptr ? std::string() : focused()->objectName().toStdString();
    }
    // Presses Tab (or Shift+Tab) in whatever has the focus.
    void tab(Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        ASSERT_NE(focused(), nullptr);
        QTest::keyClick(focused(), Qt::Key_Tab, modifiers);
    }
};

TEST_F(KeyboardTest, TabLeavesThePromptBoxAndReachesTheButtonsAndSettings) {
    load_prompts({"a cat", "a dog"});
    auto* prompts = find<QPlainTextEdit>("prompt_textbox");
    prompts->setPlainText(QStringLiteral("a cat"));
    prompts->setFocus(Qt::TabFocusReason);
    prompts->moveCursor(QTextCursor::End);
    tab();
    EXPECT_NE(focused(), prompts);
    EXPECT_EQ(prompts->toPlainText(), QStringLiteral("a cat")) << "no tab character typed";
    EXPECT_EQ(focused_name(), "load_text_button");
    tab(Qt::ShiftModifier);
    EXPECT_EQ(focused(), prompts);

    // Going on with Tab visits the buttons of every card and the settings, Run included.
    std::vector<std::string> visited;
    for (int i = 0; i < 200; ++i) {
        tab();
        const std::string name = focused_name();
        if (std::find(visited.begin(), visited.end(), name) != visited.end()) {
            break;
        }
        visited.push_back(name);
    }
    for (const char* wanted :
         {"load_text_button", "reload_prompt_button", "quick_generate_button", "model_menu",
          "filename_prefix_entry", "transparent_checkbox", "output_folder_entry", "browse_button",
          "generate_button", "clear_button", "provider_segmented_comfyui"}) {
        EXPECT_NE(std::find(visited.begin(), visited.end(), wanted), visited.end())
            << wanted << " is never reached by Tab; visited " << ::testing::PrintToString(visited);
    }
}

// The Tab stops in the order of the page, each of them a control that shows its focus and is in
// view when reached: in the left column the prompt box and its buttons, then the Preview /
// Results tab bar, then the table; in the right column every control is scrolled into view.
TEST_F(KeyboardTest, TabFollowsThePageAndScrollsEachControlIntoView) {
    load_prompts({"a cat", "a dog"});
    for (const QSize size : {QSize(1500, 940), QSize(1300, 820)}) {
        SCOPED_TRACE(std::to_string(size.width()));
        app->resize(size);
        QApplication::processEvents();
        auto* prompts = find<QPlainTextEdit>("prompt_textbox");
        prompts->setFocus(Qt::TabFocusReason);
        std::vector<std::string> visited;
        for (int i = 0; i < 200; ++i) {
            tab();
            QApplication::processEvents();
            QWidget* widget = focused();
            ASSERT_NE(widget, nullptr);
            const std::string name = widget->objectName().toStdString();
            if (widget == prompts) {
                break;
            }
            visited.push_back(name);
            EXPECT_NE(name, "right_column") << "a stop that shows nothing";
            EXPECT_FALSE(name.empty()) << "an unnamed stop after " << visited.size() - 1;
            // In view: the whole control lies inside every scroll area above it.
            for (QWidget* above = widget->parentWidget(); above != nullptr;
                 above = above->parentWidget()) {
                if (auto* area = qobject_cast<QAbstractScrollArea*>(above)) {
                    const QRect shown = area->viewport()->rect();
                    const QRect at(widget->mapTo(area->viewport(), QPoint(0, 0)), widget->size());
                    EXPECT_TRUE(shown.contains(at))
                        << name << " is out of view: " << at.x() << "," << at.y() << " "
                        << at.width() << "x" << at.height() << " in " << shown.width() << "x"
                        << shown.height() << " of " << area->objectName().toStdString();
                }
            }
        }
        const auto position = [&](const char* name) {
            return std::find(visited.begin(), visited.end(), name) - visited.begin();
        };
        EXPECT_LT(position("reload_prompt_button"), position("preview_tab_bar"));
        EXPECT_LT(position("preview_tab_bar"), position("preview_tree"));
        EXPECT_LT(position("preview_tree"), static_cast<std::ptrdiff_t>(visited.size()));
        EXPECT_LT(position("model_menu"), static_cast<std::ptrdiff_t>(visited.size()));
        EXPECT_LT(position("parallel_requests_spin"), static_cast<std::ptrdiff_t>(visited.size()));
    }
}

TEST_F(KeyboardTest, ReturnAndEnterPressTheFocusedButton) {
    struct Case {
        const char* button;
        Qt::Key key;
        std::function<bool()> pressed;
    };
    const Case cases[] = {
        {"open_folder_button", Qt::Key_Return,
         [this] { return !dialogs.empty() && dialogs.back().title == "No folder selected"; }},
        {"provider_segmented_comfyui", Qt::Key_Enter,
         [this] { return app->settings().provider_var.get() == "comfyui"; }},
        {"local_model_clear_button", Qt::Key_Return,
         [this] {
             return !log_messages().empty() &&
                    log_messages().back() ==
                        "ComfyUI model override cleared. The workflow model will be used.";
         }},
        {"provider_segmented_openai", Qt::Key_Return,
         [this] { return app->settings().provider_var.get() == "openai"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        auto* button = find<QPushButton>(c.button);
        ASSERT_NE(button, nullptr);
        button->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(button->hasFocus());
        EXPECT_FALSE(c.pressed());
        QTest::keyClick(button, c.key);
        EXPECT_TRUE(c.pressed());
    }
}

// What a widget looks like, with and without the focus.
std::pair<QImage, QImage> looks(QWidget* widget) {
    widget->clearFocus();
    QApplication::processEvents();
    const QImage plain = widget->grab().toImage();
    widget->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    const QImage focused = widget->grab().toImage();
    widget->clearFocus();
    return {plain, focused};
}

// Pixels that differ between two pictures of the same size.
int changed_pixels(const QImage& a, const QImage& b) {
    int changed = 0;
    for (int y = 0; y < std::min(a.height(), b.height()); ++y) {
        for (int x = 0; x < std::min(a.width(), b.width()); ++x) {
            changed += a.pixel(x, y) != b.pixel(x, y) ? 1 : 0;
        }
    }
    return changed;
}

TEST_F(KeyboardTest, TheFocusShowsAsARingWithoutMovingAnything) {
    load_prompts({"a cat"});
    for (const char* name :
         {"quick_generate_button", "quick_stop_button", "clear_button", "load_text_button",
          "mode_segmented_image", "mode_segmented_video", "model_menu", "filename_prefix_entry",
          "prompt_textbox", "preview_tab_bar", "parallel_requests_spin"}) {
        SCOPED_TRACE(name);
        auto* widget = app->findChild<QWidget*>(QString::fromLatin1(name));
        ASSERT_NE(widget, nullptr);
        widget->setEnabled(true);
        const QSize size = widget->size();
        const auto [plain, focused] = looks(widget);
        ASSERT_EQ(plain.size(), focused.size());
        EXPECT_EQ(widget->size(), size) << "the ring does not resize the widget";
        // A ring, not a speck: at least the length of the outline of the widget (of the
        // current tab, on a tab bar).
        QSize ringed = widget->size();
        if (auto* bar = qobject_cast<QTabBar*>(widget)) {
            ringed = bar->tabRect(bar->currentIndex()).size();
        }
        EXPECT_GE(changed_pixels(plain, focused), ringed.width() + ringed.height()) << name;
    }
}

// With the loopback OpenAI server, Ctrl+Return in the prompt box runs the batch and Escape
// stops it; both go through the checks the buttons use.
class KeyboardRunTest : public KeyboardTest {
  protected:
    void SetUp() override {
        KeyboardTest::SetUp();
        base = std::make_unique<ScopedEnv>("OPENAI_BASE_URL", server.base_url());
        app->settings().output_folder_var.set(out.path().string());
    }
    void TearDown() override {
        KeyboardTest::TearDown();
        base.reset();
    }
    void wait_until_idle() {
        for (int i = 0; i < 1500 && running(); ++i) {
            QTest::qWait(20);
        }
        ASSERT_FALSE(running()) << "the batch did not finish";
    }

    OpenAITestServer server;
    TempDir out;
    std::unique_ptr<ScopedEnv> base;
};

TEST_F(KeyboardRunTest, CtrlReturnRunsAndEscapeStops) {
    auto* prompts = find<QPlainTextEdit>("prompt_textbox");
    prompts->setFocus(Qt::TabFocusReason);

    // Nothing loaded: the same dialog as the Run buttons' check.
    QTest::keyClick(prompts, Qt::Key_Return, Qt::ControlModifier);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "No prompts loaded");

    load_prompts({"a", "b", "c"});
    {
        ScopedEnv no_key("OPENAI_API_KEY", "");
        QTest::keyClick(prompts, Qt::Key_Enter, Qt::ControlModifier);
    }
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[1].title, "Missing OPENAI_API_KEY");
    EXPECT_FALSE(running());

    ScopedEnv key("OPENAI_API_KEY", server.api_key());
    for (int i = 0; i < 3; ++i) {
        server.push_image_reply(OpenAIReply::slow(std::chrono::milliseconds(400)));
    }
    const QString typed = prompts->toPlainText();
    QTest::keyClick(prompts, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_TRUE(running());
    EXPECT_EQ(prompts->toPlainText(), typed) << "no line break typed";
    // A second Ctrl+Return while running is ignored, as the disabled buttons are.
    QTest::keyClick(prompts, Qt::Key_Return, Qt::ControlModifier);

    // Escape once the batch is under way (a stop during the checks before it would end it
    // before it starts).
    ASSERT_TRUE(QTest::qWaitFor([&] { return !server.requests().empty(); }, 5000));
    auto* prefix = find<QLineEdit>("filename_prefix_entry");
    prefix->setFocus(Qt::TabFocusReason);
    QTest::keyClick(prefix, Qt::Key_Escape);
    const std::string stop_line =
        "Stop requested. The current item may still finish or stop on its next safe checkpoint.";
    EXPECT_EQ(log_messages().back(), stop_line);
    wait_until_idle();
    EXPECT_EQ(label_text("current_item_label"), "Stopped");
    const auto lines = log_messages();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("Starting openai"); }),
              1);
    EXPECT_EQ(dialogs.size(), 2u);

    // Escape while idle does nothing.
    QTest::keyClick(prefix, Qt::Key_Escape);
    EXPECT_EQ(log_messages(), lines);
}

// A prompt box edited since the last load is what Ctrl+Return runs: it is loaded first, as Load
// From Text would; an unedited box (also one kept beside a loaded CSV list) is not.
TEST_F(KeyboardRunTest, CtrlReturnLoadsAnEditedPromptBoxFirst) {
    ScopedEnv key("OPENAI_API_KEY", server.api_key());
    auto* prompts = find<QPlainTextEdit>("prompt_textbox");
    prompts->setPlainText(QStringLiteral("a\nb\nc"));
    click("load_text_button");
    prompts->setFocus(Qt::TabFocusReason);
    prompts->moveCursor(QTextCursor::End);
    QTest::keyClick(prompts, Qt::Key_Return);
    QTest::keyClicks(prompts, QStringLiteral("d"));
    const auto starts = [this] {
        std::vector<std::string> out;
        for (const std::string& line : log_messages()) {
            if (line.starts_with("Starting openai") || line.starts_with("Loaded ")) {
                out.push_back(line.substr(0, line.find(" using ")));
            }
        }
        return out;
    };

    QTest::keyClick(prompts, Qt::Key_Return, Qt::ControlModifier);
    wait_until_idle();
    EXPECT_EQ(starts(), (std::vector<std::string>{"Loaded 3 prompt(s) from pasted text.",
                                                  "Loaded 4 prompt(s) from pasted text.",
                                                  "Starting openai image batch for 4 prompt(s)"}));

    // Unedited since: run as loaded, without a new load.
    QTest::keyClick(prompts, Qt::Key_Return, Qt::ControlModifier);
    wait_until_idle();
    EXPECT_EQ(starts().size(), 4u);
    EXPECT_EQ(starts().back(), "Starting openai image batch for 4 prompt(s)");

    // A CSV list loaded beside the box runs as the list.
    TempDir dir;
    const auto csv = dir.path() / "list.csv";
    {
        std::ofstream out(csv);
        out << "prompt\nx\ny\n";
    }
    file_answer = QString::fromStdString(csv.string());
    click("upload_button");
    QTest::keyClick(prompts, Qt::Key_Return, Qt::ControlModifier);
    wait_until_idle();
    EXPECT_EQ(starts().back(), "Starting openai image batch for 2 prompt(s)");

    // A box emptied to nothing: the load's dialog, and no run.
    prompts->clear();
    QTest::keyClick(prompts, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_FALSE(running());
    ASSERT_FALSE(dialogs.empty());
    EXPECT_EQ(dialogs.back().title, "No prompts found");
    EXPECT_EQ(starts().back(), "Starting openai image batch for 2 prompt(s)");
}

TEST_F(KeyboardTest, TheRunAndStopButtonsNameTheirKeys) {
    for (const char* name : {"quick_generate_button", "generate_button"}) {
        EXPECT_TRUE(find<QPushButton>(name)->toolTip().contains(QStringLiteral("(Ctrl+Return")))
            << name;
    }
    for (const char* name : {"quick_stop_button", "stop_button"}) {
        EXPECT_TRUE(find<QPushButton>(name)->toolTip().contains(QStringLiteral("(Esc)"))) << name;
    }
}

}  // namespace
}  // namespace tk::ui
