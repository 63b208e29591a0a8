#include "tests/ui/ui_test_support.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <cstdlib>
#include <fstream>
#include <random>

#include "batch_image_generator/generator/planning/naming.h"
#include "batch_image_generator/ui/run_controller.h"
#include "batch_image_generator/ui/segmented_switch.h"

namespace tk::ui::testing {

namespace fs = std::filesystem;

void post_events(BatchImageGeneratorApp& window, const std::vector<BatchEvent>& events) {
    const EventCallback sink = window.findChild<RunController*>()->event_sink();
    for (const BatchEvent& event : events) {
        sink(event);
    }
    deliver_posted_events();
}

void deliver_posted_events() {
    // Queued calls made while these are delivered are delivered as well.
    for (int pass = 0; pass < 3; ++pass) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    }
}

namespace {

// Lays out what changed since the last event loop pass (a card shown, a row added), as the
// loop has done before a user can click: a test click lands on whatever is drawn at the
// widget's place.
void lay_out_pending() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

}  // namespace

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_value_ = old != nullptr;
    old_value_ = had_value_ ? old : "";
    ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (had_value_) {
        ::setenv(name_.c_str(), old_value_.c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

void write_script(const fs::path& path, const std::string& body) {
    {
        std::ofstream out(path);
        out << "#!/bin/sh\n" << body << "\n";
    }
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

PromptItems prompt_items(const std::vector<std::string>& prompts,
                         const std::vector<std::string>& categories) {
    PromptItems items;
    for (std::size_t i = 0; i < prompts.size(); ++i) {
        items.push_back(std::make_shared<const PromptItem>(
            PromptItem{.prompt = prompts[i],
                       .category = i < categories.size() ? categories[i] : "",
                       .source = "pasted text",
                       .row_number = static_cast<int>(i) + 1}));
    }
    return items;
}

void WindowTest::SetUp() {
    app_root = std::make_unique<TempDir>();
    open_window();
}

void WindowTest::TearDown() {
    app.reset();
    app_root.reset();
}

void WindowTest::open_window() {
    app.reset();
    app = std::make_unique<BatchImageGeneratorApp>(AppPaths::for_app_root(app_root->path()));
    app->dialogs.show_info = [this](const QString& title, const QString& text) {
        dialogs.push_back({"info", title.toStdString(), text.toStdString()});
    };
    app->dialogs.show_error = [this](const QString& title, const QString& text) {
        dialogs.push_back({"error", title.toStdString(), text.toStdString()});
    };
    app->dialogs.choose_folder = [this](const QString& title) {
        dialogs.push_back({"folder", title.toStdString(), ""});
        return folder_answer;
    };
    app->dialogs.choose_file = [this](const QString& title, const QString& filters) {
        dialogs.push_back({"file", title.toStdString(), filters.toStdString()});
        return file_answer;
    };
    app->dialogs.ask = [this](const QString& title, const QString& text, const QStringList&) {
        dialogs.push_back({"ask", title.toStdString(), text.toStdString()});
        return ask_answer;
    };
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
}

void WindowTest::pick(const char* menu_name, const std::string& choice) {
    OptionMenu* option_menu = menu(menu_name);
    ASSERT_NE(option_menu, nullptr);
    ASSERT_TRUE(option_menu->isEnabled()) << menu_name << " is disabled";
    lay_out_pending();
    QTest::mouseClick(option_menu, Qt::LeftButton);
    QMenu* list = option_menu->menu();
    ASSERT_TRUE(list->isVisible()) << menu_name << " did not open";
    QAction* wanted = nullptr;
    for (QAction* action : list->actions()) {
        if (action->text().toStdString() == choice) {
            wanted = action;
        }
    }
    ASSERT_NE(wanted, nullptr) << menu_name << " does not offer " << choice;
    list->hide();
    wanted->trigger();
}

void WindowTest::click(const char* button_name) {
    QPushButton* button = find<QPushButton>(button_name);
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isVisibleTo(app.get())) << button_name << " is hidden";
    ASSERT_TRUE(button->isEnabled()) << button_name << " is disabled";
    lay_out_pending();
    QTest::mouseClick(button, Qt::LeftButton);
}

void WindowTest::click_segment(const char* switch_name, const std::string& text) {
    auto* segmented = find<SegmentedSwitch>(switch_name);
    ASSERT_NE(segmented, nullptr);
    QPushButton* button = segmented->segment(text);
    ASSERT_NE(button, nullptr) << switch_name << " has no segment " << text;
    QTest::mouseClick(button, Qt::LeftButton);
}

void WindowTest::type_into(const char* entry_name, const QString& text) {
    auto* entry = find<QLineEdit>(entry_name);
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->isEnabled()) << entry_name << " is disabled";
    entry->setFocus();
    entry->end(false);
    QTest::keyClicks(entry, text);
}

void WindowTest::clear_entry(const char* entry_name) {
    auto* entry = find<QLineEdit>(entry_name);
    ASSERT_NE(entry, nullptr);
    entry->setFocus();
    entry->selectAll();
    QTest::keyClick(entry, Qt::Key_Delete);
}

std::vector<std::string> WindowTest::log_messages() const {
    auto* box = app->findChild<QPlainTextEdit*>(QStringLiteral("log_textbox"));
    std::vector<std::string> out;
    const QStringList lines = box->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        // "[HH:MM:SS] message"
        out.push_back(line.mid(11).toStdString());
    }
    return out;
}

std::vector<std::vector<std::string>> WindowTest::table_cells() const {
    auto* table = app->findChild<QTableView*>(QStringLiteral("preview_tree"));
    const QAbstractItemModel* model = table->model();
    std::vector<std::vector<std::string>> rows;
    for (int r = 0; r < model->rowCount(); ++r) {
        std::vector<std::string> row;
        for (int c = 0; c < model->columnCount(); ++c) {
            row.push_back(model->data(model->index(r, c)).toString().toStdString());
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

void WindowTest::load_prompts(const std::vector<std::string>& prompts,
                              const std::vector<std::string>& categories) {
    app->load_items(prompt_items(prompts, categories));
}

std::string WindowTest::label_text(const char* label_name) {
    return find<QLabel>(label_name)->text().toStdString();
}

bool WindowTest::running() {
    return find<QPushButton>("stop_button")->isEnabled();
}

void WindowTest::push_events(const std::vector<BatchEvent>& events) {
    post_events(*app, events);
}

void WindowTest::play_batch(const PromptItems& succeeded, const PromptItems& failed,
                            const std::string& error) {
    RunStartedEvent started;
    started.total = static_cast<int>(succeeded.size() + failed.size());
    std::vector<BatchEvent> events = {started};
    for (const PromptItems* items : {&succeeded, &failed}) {
        for (const PromptItemPtr& item : *items) {
            ItemCompletedEvent completed;
            completed.entry.status = items == &failed ? EntryStatus::failure : EntryStatus::success;
            completed.entry.prompt = item->prompt;
            completed.entry.filename = item->prompt + ".png";
            completed.entry.error = items == &failed ? error : "";
            completed.item = item;
            events.emplace_back(std::move(completed));
        }
    }
    RunFinishedEvent finished;
    finished.successes = static_cast<int>(succeeded.size());
    finished.failures = static_cast<int>(failed.size());
    events.emplace_back(std::move(finished));
    push_events(events);
}

void OpenAIWindowTest::SetUp() {
    WindowTest::SetUp();
    key = std::make_unique<ScopedEnv>("OPENAI_API_KEY", server.api_key());
    base = std::make_unique<ScopedEnv>("OPENAI_BASE_URL", server.base_url());
}

void OpenAIWindowTest::TearDown() {
    WindowTest::TearDown();
    base.reset();
    key.reset();
}

}  // namespace tk::ui::testing
