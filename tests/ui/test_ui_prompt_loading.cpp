// Prompt loading through the Prompt Queue buttons: the text box, uploads, the default prompt
// file (created, loaded at start, reopened, reloaded) and files that cannot be read.

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include <filesystem>
#include <fstream>

#include "tests/ui/ui_test_support.h"

namespace tk::ui {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WindowTest;

const std::string TEMPLATE_TEXT =
    "# Put one prompt per line.\n"
    "# Save this file, then click Reload Current File in the app.\n"
    "# Switch Type to video if you want MP4 clips instead of images.\n"
    "# Tessaline Korvanta can target OpenAI or your own local ComfyUI workflows.\n"
    "# If you want your structured JSON list, use Upload File and choose "
    "velstrand_asset_prompts.json.\n";

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PromptLoadingTest : public WindowTest {
  protected:
    std::string source() { return find<QLabel>("source_label")->text().toStdString(); }
    std::string text_box() {
        return find<QPlainTextEdit>("prompt_textbox")->toPlainText().toStdString();
    }
    void set_text_box(const std::string& text) {
        find<QPlainTextEdit>("prompt_textbox")->setPlainText(QString::fromStdString(text));
    }
    void upload(const fs::path& path) {
        file_answer = QString::fromStdString(path.string());
        click("upload_button");
    }
    std::vector<std::string> prompts_in_table() {
        std::vector<std::string> out;
        for (const auto& row : table_cells()) {
            out.push_back(row.at(0) + "|" + row.at(1));
        }
        return out;
    }
    bool enabled(const char* name) { return find<QPushButton>(name)->isEnabled(); }
    fs::path template_path() { return app_root->path() / "prompts_to_generate.txt"; }
};

TEST_F(PromptLoadingTest, FirstStartCreatesTheTemplateAndOpensEmpty) {
    EXPECT_EQ(read_file(template_path()), TEMPLATE_TEXT);
    EXPECT_EQ(text_box(), TEMPLATE_TEXT);
    EXPECT_EQ(source(), "prompts_to_generate.txt is empty or invalid");
    EXPECT_TRUE(table_cells().empty());
    EXPECT_EQ(label_text("total_value_label"), "0");
    EXPECT_EQ(label_text("current_item_label"), "-");
    EXPECT_FALSE(enabled("generate_button"));
    EXPECT_FALSE(enabled("quick_generate_button"));
    EXPECT_FALSE(enabled("retry_button"));
    EXPECT_FALSE(enabled("stop_button"));
    EXPECT_TRUE(enabled("clear_button"));
    EXPECT_TRUE(log_messages().empty());
    EXPECT_TRUE(dialogs.empty());
    EXPECT_EQ(app->current_prompt_file(), template_path());
}

TEST_F(PromptLoadingTest, LaterStartLoadsTheTemplateSilentlyAndNeverRewritesIt) {
    write_file(template_path(), "a castle\n# note\nа tower\n");
    open_window();
    EXPECT_EQ(source(), "Loaded 2 prompt(s) from prompts_to_generate.txt");
    EXPECT_EQ(label_text("total_value_label"), "2");
    EXPECT_EQ(read_file(template_path()), "a castle\n# note\nа tower\n");
    EXPECT_TRUE(log_messages().empty());
    EXPECT_TRUE(enabled("generate_button"));
}

TEST_F(PromptLoadingTest, TextLoadCountsRowsFromTheFirstNonBlankLine) {
    set_text_box("\n\na\nb\n");
    click("load_text_button");
    ASSERT_EQ(app->loaded_items().size(), 2u);
    EXPECT_EQ(app->loaded_items()[0]->row_number, 1);
    EXPECT_EQ(app->loaded_items()[1]->row_number, 2);
    EXPECT_EQ(source(), "Loaded 2 prompt(s) from text box");
    EXPECT_EQ(log_messages(), std::vector<std::string>{"Loaded 2 prompt(s) from pasted text."});
    EXPECT_FALSE(app->current_prompt_file().has_value());
    EXPECT_EQ(prompts_in_table().size(), 2u);
    EXPECT_TRUE(enabled("generate_button"));
}

TEST_F(PromptLoadingTest, TextWithoutPromptsShowsADialogAndChangesNothing) {
    load_prompts({"kept"});
    set_text_box("# only a comment\n\n");
    click("load_text_button");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].kind, "error");
    EXPECT_EQ(dialogs[0].title, "No prompts found");
    EXPECT_EQ(dialogs[0].text, "No prompts were found in the pasted text.");
    EXPECT_EQ(app->loaded_items().size(), 1u);
    EXPECT_TRUE(log_messages().empty());
}

TEST_F(PromptLoadingTest, UploadDialogTitleAndFiltersCancelChangesNothing) {
    file_answer.clear();
    click("upload_button");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].kind, "file");
    EXPECT_EQ(dialogs[0].title, "Choose a prompt file");
    EXPECT_EQ(dialogs[0].text,
              "Prompt files (*.txt *.csv *.json *.jsonl);;Text files (*.txt);;CSV files "
              "(*.csv);;JSON files (*.json *.jsonl)");
    EXPECT_EQ(source(), "prompts_to_generate.txt is empty or invalid");
    EXPECT_TRUE(log_messages().empty());
}

TEST_F(PromptLoadingTest, CsvAndJsonLinesUploadsKeepTheTextBox) {
    const fs::path examples = fs::path(TK_SOURCE_DIR) / "examples";
    set_text_box("typed text");
    for (const char* name : {"prompts.csv", "prompts.jsonl.json"}) {
        SCOPED_TRACE(name);
        upload(examples / name);
        EXPECT_EQ(text_box(), "typed text");
        EXPECT_GE(app->loaded_items().size(), 3u);
        EXPECT_EQ(source(), "Loaded " + std::to_string(app->loaded_items().size()) +
                                " prompt(s) from " + name);
        EXPECT_EQ(table_cells().size(), app->loaded_items().size());
        EXPECT_EQ(log_messages().back(), "Loaded " + std::to_string(app->loaded_items().size()) +
                                             " prompt(s) from file: " + (examples / name).string());
        EXPECT_EQ(app->current_prompt_file(), examples / name);
    }
}

TEST_F(PromptLoadingTest, TxtUploadShowsTheFileAndReloadSaysReloaded) {
    TempDir dir;
    const fs::path file = dir.path() / "list.TXT";
    write_file(file, "one\ntwo\nthree\n");
    upload(file);
    EXPECT_EQ(text_box(), "one\ntwo\nthree\n");
    EXPECT_EQ(source(), "Loaded 3 prompt(s) from list.TXT");
    write_file(file, "one\ntwo\n");
    click("reload_prompt_button");
    EXPECT_EQ(log_messages().back(), "Reloaded 2 prompt(s) from file: " + file.string());
    EXPECT_EQ(label_text("total_value_label"), "2");
}

// Drags `data` over the prompt box and drops it there; returns whether the drop was taken.
bool drop_on(QWidget* box, const QMimeData& data) {
    QWidget* target = static_cast<QPlainTextEdit*>(box)->viewport();
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &move);
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

TEST_F(PromptLoadingTest, AFileDroppedOnThePromptBoxLoadsLikeUpload) {
    TempDir dir;
    const fs::path file = dir.path() / "dropped.txt";
    write_file(file, "one\ntwo\nthree\n");
    auto* box = find<QPlainTextEdit>("prompt_textbox");
    QMimeData one_file;
    one_file.setUrls({QUrl::fromLocalFile(QString::fromStdString(file.string()))});
    EXPECT_TRUE(drop_on(box, one_file));
    EXPECT_EQ(text_box(), "one\ntwo\nthree\n");
    EXPECT_EQ(source(), "Loaded 3 prompt(s) from dropped.txt");
    EXPECT_EQ(label_text("total_value_label"), "3");
    EXPECT_EQ(log_messages().back(), "Loaded 3 prompt(s) from file: " + file.string());
    write_file(file, "one\n");
    click("reload_prompt_button");
    EXPECT_EQ(label_text("total_value_label"), "1") << "the dropped file is the current file";

    // Two files are no prompt file: nothing is loaded from them.
    const fs::path other = dir.path() / "other.txt";
    write_file(other, "four\n");
    QMimeData two_files;
    two_files.setUrls({QUrl::fromLocalFile(QString::fromStdString(file.string())),
                       QUrl::fromLocalFile(QString::fromStdString(other.string()))});
    drop_on(box, two_files);
    EXPECT_EQ(label_text("total_value_label"), "1");
    EXPECT_TRUE(dialogs.empty());
}

TEST_F(PromptLoadingTest, FailedUploadEmptiesTheListKeepsFailedItemsAndReloadRetries) {
    TempDir dir;
    load_prompts({"a", "b"});
    play_batch(testing::prompt_items({"a"}), testing::prompt_items({"b"}));
    const fs::path bad = dir.path() / "bad.csv";
    write_file(bad, "title\nno prompt column\n");
    set_text_box("kept");
    upload(bad);
    const std::string line =
        "Could not load prompt file " + bad.string() +
        ": CSV file bad.csv must include a 'prompt' column; its columns are: 'title'.";
    EXPECT_TRUE(app->loaded_items().empty());
    EXPECT_TRUE(table_cells().empty());
    EXPECT_EQ(source(), "bad.csv is empty or invalid");
    EXPECT_EQ(text_box(), "kept");
    EXPECT_EQ(app->run_state().failed_items().size(), 1u);
    EXPECT_EQ(label_text("completed_value_label"), "2");
    EXPECT_EQ(label_text("failed_value_label"), "1");
    EXPECT_FALSE(enabled("generate_button"));
    EXPECT_FALSE(enabled("quick_generate_button"));
    EXPECT_TRUE(enabled("retry_button"));
    EXPECT_EQ(log_messages().back(), line);
    click("reload_prompt_button");
    EXPECT_EQ(log_messages().back(), line);
    EXPECT_EQ(dialogs.size(), 1u) << "only the file dialog, no error dialog";

    // A successful load drops the failed items.
    write_file(bad, "prompt\nfine\n");
    click("reload_prompt_button");
    EXPECT_EQ(log_messages().back(), "Reloaded 1 prompt(s) from file: " + bad.string());
    EXPECT_TRUE(app->run_state().failed_items().empty());
    EXPECT_FALSE(enabled("retry_button"));
}

TEST_F(PromptLoadingTest, InvalidTxtFilesFillOrEmptyTheTextBox) {
    TempDir dir;
    const fs::path comments = dir.path() / "comments.txt";
    write_file(comments, "# nothing\n");
    upload(comments);
    EXPECT_EQ(text_box(), "# nothing\n");
    const fs::path latin1 = dir.path() / "latin1.txt";
    write_file(latin1, "caf\xe9\n");
    upload(latin1);
    EXPECT_EQ(text_box(), "");
    EXPECT_EQ(source(), "latin1.txt is empty or invalid");
}

TEST_F(PromptLoadingTest, UnreadableFileKeepsTheLoadedItemsAndSaysWhichAndWhy) {
    TempDir dir;
    load_prompts({"a", "b"});
    const std::string source_before = source();
    struct Case {
        const char* label;
        fs::path path;
        std::string reason;
    };
    fs::create_directories(dir.path() / "folder.txt");
    const Case cases[] = {
        {"removed", dir.path() / "gone.csv", "No such file or directory"},
        {"a folder", dir.path() / "folder.txt", "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        dialogs.clear();
        upload(c.path);
        ASSERT_EQ(dialogs.size(), 2u);
        EXPECT_EQ(dialogs[1].kind, "error");
        EXPECT_EQ(dialogs[1].title, "Could not load prompt file");
        EXPECT_EQ(dialogs[1].text, c.path.string() + ": " + c.reason);
        EXPECT_EQ(log_messages().back(),
                  "Could not load prompt file " + c.path.string() + ": " + c.reason);
        EXPECT_EQ(app->loaded_items().size(), 2u);
        EXPECT_EQ(table_cells().size(), 2u);
        EXPECT_EQ(source(), source_before);
        EXPECT_TRUE(enabled("generate_button"));
    }
}

TEST_F(PromptLoadingTest, ReloadAfterTextLoadReloadsTheDefaultFileAndRecreatesIt) {
    set_text_box("typed");
    click("load_text_button");
    fs::remove(template_path());
    click("reload_prompt_button");
    EXPECT_EQ(read_file(template_path()), TEMPLATE_TEXT);
    EXPECT_EQ(source(), "prompts_to_generate.txt is empty or invalid");
    EXPECT_EQ(log_messages().back(), "Could not load prompt file " + template_path().string() +
                                         ": No prompts were found in prompts_to_generate.txt.");
}

TEST_F(PromptLoadingTest, OpenDefaultFileRecreatesAndOpensIt) {
    TempDir dir;
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    const fs::path record = dir.path() / "opened.txt";
    testing::write_script(bin / "xdg-open", "printf '%s' \"$1\" > '" + record.string() + "'");
    ScopedEnv path("PATH", bin.string());
    fs::remove(template_path());
    click("open_prompt_button");
    EXPECT_EQ(read_file(template_path()), TEMPLATE_TEXT);
    EXPECT_EQ(log_messages(),
              std::vector<std::string>{"Opened prompt file: " + template_path().string()});
    for (int i = 0; i < 100 && !fs::exists(record); ++i) {
        QTest::qWait(20);
    }
    QTest::qWait(50);
    EXPECT_EQ(read_file(record), fs::canonical(template_path()).string());
    EXPECT_EQ(source(), "prompts_to_generate.txt is empty or invalid") << "opening loads nothing";
}

TEST_F(PromptLoadingTest, OpenDefaultFileWithoutAnOpener) {
    TempDir dir;
    ScopedEnv path("PATH", (dir.path() / "none").string());
    click("open_prompt_button");
    const std::string message =
        "Could not find a system opener for this platform. Open the file or folder manually.";
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Could not open prompt file");
    EXPECT_EQ(dialogs[0].text, message);
    EXPECT_EQ(log_messages(), std::vector<std::string>{"Could not open prompt file: " + message});
}

TEST_F(PromptLoadingTest, ApplicationFolderThatCannotHoldTheDefaultFile) {
    // A plain file stands where the application folder should be: nothing can be created in it.
    const fs::path blocker = app_root->path() / "not-a-folder";
    write_file(blocker, "x");
    BatchImageGeneratorApp window(AppPaths::for_app_root(blocker));
    std::vector<testing::DialogCall> seen;
    window.dialogs.show_error = [&seen](const QString& title, const QString& text) {
        seen.push_back({"error", title.toStdString(), text.toStdString()});
    };
    auto* box = window.findChild<QPlainTextEdit*>(QStringLiteral("log_textbox"));
    const QStringList lines = box->toPlainText().split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 1);
    const std::string reason = "The default prompt file could not be created: Could not write " +
                               (blocker / "prompts_to_generate.txt").string() + ": Not a directory";
    EXPECT_EQ(lines[0].mid(11).toStdString(), reason);
    EXPECT_EQ(window.settings().source_var.get(), "No prompts loaded");
    EXPECT_TRUE(window.loaded_items().empty());

    window.open_prompt_template();
    window.reload_current_prompt_file();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].title, "Could not open prompt file");
    EXPECT_EQ(seen[0].text, reason);
    EXPECT_EQ(seen[1].title, "Could not reload prompt file");
    EXPECT_EQ(seen[1].text, reason);
    const QStringList after = box->toPlainText().split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(after.size(), 3);
    EXPECT_EQ(after[1].mid(11).toStdString(), "Could not open prompt file: " + reason);
    EXPECT_EQ(after[2].mid(11).toStdString(), "Could not reload prompt file: " + reason);
}

}  // namespace
}  // namespace tk::ui
