// The Results view: tiles for what runs made in the output folder, filled live from a real batch
// against the loopback OpenAI server and read back from manifest.json; thumbnails loaded off the
// UI thread and only for the tiles in view; clips, failures and missing files; open, show in
// folder and copy path.

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "batch_image_generator/generator/records/manifest.h"
#include "batch_image_generator/generator/records/recorded_entries.h"
#include "batch_image_generator/support/json_text.h"
#include "batch_image_generator/ui/results_view.h"
#include "batch_image_generator/ui/theme.h"
#include "batch_image_generator/ui/thumbnail_loader.h"
#include "tests/support/openai_test_server.h"
#include "tests/support/record_samples.h"
#include "tests/ui/ui_test_support.h"

namespace tk::ui {
namespace {

namespace fs = std::filesystem;
using testing::NO_OPENER;
using testing::ScopedEnv;
using testing::TempDir;
using tk::testing::OpenAIReply;
using tk::testing::OpenAITestServer;

// A PNG of one colour.
std::string png_bytes(int width, int height, const QColor& colour) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// Lets the event loop run until `condition` holds, for at most `ms` milliseconds.
template <typename Condition>
bool eventually(Condition condition, int ms = 5000) {
    return QTest::qWaitFor(condition, ms);
}

QColor centre_colour(const QPixmap& pixmap) {
    return pixmap.toImage().pixelColor(pixmap.width() / 2, pixmap.height() / 2);
}

class ResultsTest : public testing::OpenAIWindowTest {
  protected:
    void SetUp() override {
        OpenAIWindowTest::SetUp();
        folder = fs::canonical(out.path());
    }

    ResultsView* view() { return find<ResultsView>("results_view"); }
    QAbstractItemModel* model() { return view()->model(); }
    QVariant data(int row, int role) { return model()->data(model()->index(row, 0), role); }
    std::string state(int row) {
        return data(row, ResultsView::StateRole).toString().toStdString();
    }
    QPixmap decoration(int row) { return data(row, Qt::DecorationRole).value<QPixmap>(); }

    // Brings the Results tab to the front, as a user does to look at it.
    void show_results_tab() {
        auto* tabs = find<QTabWidget>("preview_tabs");
        ASSERT_NE(tabs, nullptr);
        ASSERT_EQ(tabs->tabText(1), QStringLiteral("Results"));
        tabs->setCurrentIndex(1);
        QApplication::processEvents();
    }
    // Points the window at `path` and waits for its records to be read.
    void choose_folder(const fs::path& path) {
        app->settings().output_folder_var.set(path.string());
        ASSERT_TRUE(eventually([this] { return !view()->is_loading(); }, 10000));
    }
    void run_batch(const std::string& prompts) {
        choose_folder(folder);
        find<QPlainTextEdit>("prompt_textbox")->setPlainText(QString::fromStdString(prompts));
        click("load_text_button");
        click("generate_button");
        for (int i = 0; i < 1500 && running(); ++i) {
            QTest::qWait(20);
        }
        ASSERT_FALSE(running()) << "the batch did not finish";
    }
    // Records entries in `folder`/manifest.json through the engine's store.
    void record(const std::vector<ResultEntry>& entries) {
        ManifestStore store(folder);
        RunRecord run;
        run.run_id = entries.front().run_id;
        run.settings = tk::testing::image_settings(folder);
        store.start_run(run);
        for (const ResultEntry& entry : entries) {
            store.append_entry(entry);
        }
    }
    ResultEntry entry_at(const std::string& run_id, int index, const fs::path& path) {
        ResultEntry entry =
            tk::testing::sample_entry(run_id, index, "prompt " + std::to_string(index));
        entry.filename = path.filename().string();
        entry.output_path = path.string();
        return entry;
    }

    fs::path folder;
};

TEST_F(ResultsTest, ARealBatchFillsTheViewLiveAndAReloadReadsTheSameFromTheManifest) {
    const QColor red(220, 30, 40);
    server.set_default_image(png_bytes(300, 200, red));
    server.push_image_reply(OpenAIReply::image(png_bytes(300, 200, red)));
    server.push_image_reply(OpenAIReply::invalid_request("Your prompt was rejected."));
    show_results_tab();
    run_batch("a red square\na rejected prompt\nanother red square\n");

    // Newest first: items 3, 2 (failed), 1.
    ASSERT_EQ(model()->rowCount(), 3);
    const std::vector<ResultEntry> recorded = read_recorded_entries(folder);
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(state(0), "image");
    EXPECT_EQ(state(1), "failed");
    EXPECT_EQ(state(2), "image");
    for (int row : {0, 2}) {
        SCOPED_TRACE(row);
        const ResultEntry& entry = recorded[static_cast<std::size_t>(2 - row)];
        EXPECT_EQ(data(row, Qt::DisplayRole).toString().toStdString(), entry.filename);
        EXPECT_EQ(data(row, ResultsView::PathRole).toString().toStdString(), entry.output_path);
        const std::string tip = data(row, Qt::ToolTipRole).toString().toStdString();
        EXPECT_EQ(tip, fs::path(entry.output_path).lexically_relative(folder).string() +
                           "\nPrompt: " + entry.prompt);
        // The thumbnail arrives from the worker: the picture scaled to the tile, centred.
        EXPECT_TRUE(eventually([&] { return centre_colour(decoration(row)) == red; }));
        EXPECT_EQ(decoration(row).toImage().pixelColor(0, 0).alpha(), 0) << "letterboxed";
    }
    const std::string failure_tip = data(1, Qt::ToolTipRole).toString().toStdString();
    EXPECT_NE(recorded[1].error, "");
    EXPECT_NE(failure_tip.find("\nError: " + recorded[1].error), std::string::npos) << failure_tip;
    EXPECT_EQ(data(1, Qt::ForegroundRole).value<QColor>(), palette_color(PALETTE.warning));
    EXPECT_EQ(data(0, Qt::ForegroundRole).value<QColor>(), palette_color(PALETTE.ink));

    // Another folder shows nothing; coming back reads the same tiles from manifest.json.
    TempDir elsewhere;
    choose_folder(elsewhere.path());
    EXPECT_EQ(model()->rowCount(), 0);
    const int reads = view()->thumbnails().reads_started();
    choose_folder(folder);
    ASSERT_EQ(model()->rowCount(), 3);
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(data(row, ResultsView::PathRole).toString().toStdString(),
                  recorded[static_cast<std::size_t>(2 - row)].output_path);
    }
    EXPECT_EQ(state(1), "failed");
    EXPECT_EQ(centre_colour(decoration(0)), red) << "the same files come from the cache";
    EXPECT_EQ(view()->thumbnails().reads_started(), reads);

    // A window opened later on the folder shows them too, and its next batch adds at the top.
    open_window();
    run_batch("one more\n");
    ASSERT_EQ(model()->rowCount(), 4);
    EXPECT_EQ(data(0, ResultsView::PathRole).toString().toStdString(),
              read_recorded_entries(folder).back().output_path);
}

TEST_F(ResultsTest, ClipsFailuresMissingFilesAndUnreadablePictures) {
    const fs::path clip = folder / "clips" / "item-1.mp4";
    const fs::path gone = folder / "item-2.png";
    const fs::path broken = folder / "item-3.png";
    fs::create_directories(clip.parent_path());
    tk::testing::write_file(clip, tk::testing::small_mp4_bytes());
    tk::testing::write_file(broken, "not a picture");
    ResultEntry video = entry_at("run-a", 1, clip);
    video.settings.generation_mode = GenerationMode::video;
    ResultEntry failure = entry_at("run-a", 4, folder / "item-4.png");
    failure.status = EntryStatus::failure;
    failure.error = "The service timed out.";
    record({video, entry_at("run-a", 2, gone), entry_at("run-a", 3, broken), failure});
    show_results_tab();
    choose_folder(folder);

    ASSERT_EQ(model()->rowCount(), 4);
    EXPECT_EQ(state(0), "failed");
    EXPECT_EQ(state(1), "image");
    EXPECT_EQ(state(2), "missing");
    EXPECT_EQ(state(3), "clip");
    EXPECT_EQ(centre_colour(decoration(3)), palette_color(PALETTE.accent)) << "the play sign";
    EXPECT_EQ(data(3, Qt::ToolTipRole).toString().toStdString(),
              "clips/item-1.mp4\nPrompt: prompt 1");
    EXPECT_EQ(data(0, Qt::ToolTipRole).toString().toStdString(),
              "item-4.png\nPrompt: prompt 4\nError: The service timed out.");
    EXPECT_EQ(data(2, Qt::ToolTipRole).toString().toStdString(),
              "item-2.png\nPrompt: prompt 2\nMissing: the file is no longer on disk.");
    EXPECT_EQ(data(2, Qt::ForegroundRole).value<QColor>(), palette_color(PALETTE.muted));
    // A file that is no picture gets the picture icon once the read fails, not a thumbnail.
    // (The sun of the picture icon stands up and right of its centre.)
    const auto picture_icon_shown = [this] {
        const QPixmap icon = decoration(1);
        const int unit = icon.width() / 8;
        return icon.toImage().pixelColor(icon.width() / 2 + 7 * unit / 5,
                                         icon.height() / 2 - 8 * unit / 5) ==
               palette_color(PALETTE.muted);
    };
    EXPECT_TRUE(eventually(picture_icon_shown));
    EXPECT_EQ(view()->thumbnails().reads_started(), 1) << "clips and failures are not read";

    // Opening a missing file tells why; opening a failure does nothing.
    view()->open_result(model()->index(2, 0));
    view()->open_result(model()->index(0, 0));
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Could not open file");
    EXPECT_EQ(dialogs[0].text, gone.string() + " is no longer on disk.");
    EXPECT_EQ(log_messages().back(),
              "Could not open file: " + gone.string() + " is no longer on disk.");
}

TEST_F(ResultsTest, OnlyTheTilesInViewAreRead) {
    const std::string png = png_bytes(4, 4, Qt::blue);
    Json entries = Json::array();
    for (int i = 1; i <= 2000; ++i) {
        const fs::path path = folder / ("item-" + std::to_string(i) + ".png");
        tk::testing::write_file(path, png);
        entries.push_back(entry_at("run-a", i, path).to_json());
    }
    // Written at once: the store would rewrite the whole manifest for every entry.
    tk::testing::write_file(folder / "manifest.json",
                            indented_json(Json{{"entries", std::move(entries)}}));
    show_results_tab();
    choose_folder(folder);
    ASSERT_EQ(model()->rowCount(), 2000);
    ASSERT_TRUE(eventually([this] { return view()->thumbnails().reads_started() > 0; }));
    QTest::qWait(200);
    const int first_screen = view()->thumbnails().reads_started();
    EXPECT_LT(first_screen, 200) << "tiles out of view are not read";

    // Scrolled to the end, the oldest result's tile is read and drawn.
    view()->scrollToBottom();
    const QModelIndex oldest = model()->index(1999, 0);
    EXPECT_TRUE(view()->viewport()->rect().intersects(view()->visualRect(oldest)));
    EXPECT_TRUE(eventually([this] { return centre_colour(decoration(1999)) == QColor(Qt::blue); }));
    EXPECT_LT(view()->thumbnails().reads_started(), first_screen + 200);
}

TEST_F(ResultsTest, AFastScrollDropsTheReadsOfTilesThatScrolledAway) {
    // Large pictures (links to one file), so that reading them takes longer than passing them.
    const fs::path picture = folder / "item-1.png";
    tk::testing::write_file(picture, png_bytes(2400, 2400, Qt::blue));
    Json entries = Json::array();
    for (int i = 1; i <= 2000; ++i) {
        const fs::path path = folder / ("item-" + std::to_string(i) + ".png");
        if (i > 1) {
            fs::create_hard_link(picture, path);
        }
        entries.push_back(entry_at("run-a", i, path).to_json());
    }
    tk::testing::write_file(folder / "manifest.json",
                            indented_json(Json{{"entries", std::move(entries)}}));
    show_results_tab();
    choose_folder(folder);
    ASSERT_EQ(model()->rowCount(), 2000);
    ASSERT_TRUE(eventually([this] { return view()->thumbnails().reads_started() > 0; }));

    // Scroll through every tile, one screen at a time, each drawn on the way.
    QScrollBar* bar = view()->verticalScrollBar();
    while (bar->value() < bar->maximum()) {
        bar->setValue(bar->value() + view()->viewport()->height());
        view()->viewport()->repaint();
        QApplication::processEvents();
    }
    const ThumbnailLoader& loader = view()->thumbnails();
    const int asked = loader.reads_started();
    EXPECT_GT(asked, 1000) << "every tile passed asked for its picture";

    // Only the tiles near the end (and the few read on the way) are read; the others are
    // dropped unread.
    ASSERT_TRUE(
        eventually([&] { return loader.files_read() + loader.reads_dropped() == asked; }, 20000));
    EXPECT_LT(loader.files_read(), 400);
    EXPECT_GT(loader.reads_dropped(), asked - 400);
    EXPECT_TRUE(eventually([this] { return centre_colour(decoration(1999)) == QColor(Qt::blue); }));

    // Back at the top, a tile whose read was dropped is read when it shows again.
    view()->scrollToTop();
    EXPECT_TRUE(eventually([this] { return centre_colour(decoration(5)) == QColor(Qt::blue); }));
}

// With many results the failures are found by the filter or a search, and a failure's error is
// read under the grid once its tile is selected from the keyboard.
TEST_F(ResultsTest, CountFilterAndSearchFindTheFailuresAndTheirErrors) {
    const std::string png = png_bytes(4, 4, Qt::blue);
    const std::vector<std::string> prompts = {"red dragon", "blue dragon", "castle gate",
                                              "dragon egg", "old castle"};
    std::vector<ResultEntry> entries;
    for (int i = 1; i <= 5; ++i) {
        const fs::path path = folder / ("item-" + std::to_string(i) + ".png");
        ResultEntry entry = entry_at("run-a", i, path);
        entry.prompt = prompts[static_cast<std::size_t>(i - 1)];
        if (i == 2 || i == 5) {
            entry.status = EntryStatus::failure;
            entry.error = "Rejected by the safety system (" + std::to_string(i) + ").";
        } else if (i != 3) {
            tk::testing::write_file(path, png);  // item 3's file is missing
        }
        entries.push_back(entry);
    }
    record(entries);
    show_results_tab();
    choose_folder(folder);
    auto* count = find<QLabel>("results_count_label");
    EXPECT_EQ(count->text(), QStringLiteral("5 result(s), 2 failed"));

    auto* search = find<QLineEdit>("results_search_entry");
    struct Case {
        const char* filter;
        const char* search;
        std::vector<std::string> shown;  // prompts, newest first
    };
    const std::vector<Case> cases = {
        {"All", "", {"old castle", "dragon egg", "castle gate", "blue dragon", "red dragon"}},
        {"Failed", "", {"old castle", "blue dragon"}},
        {"Succeeded", "", {"dragon egg", "castle gate", "red dragon"}},
        {"All", "DRAGON", {"dragon egg", "blue dragon", "red dragon"}},
        {"Failed", "dragon", {"blue dragon"}},
        {"All", "item-3", {"castle gate"}},  // the file name
        {"Succeeded", "nothing like it", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.filter) + " / " + c.search);
        click_segment("results_filter", c.filter);
        search->setText(QString::fromLatin1(c.search));
        std::vector<std::string> shown;
        for (int row = 0; row < model()->rowCount(); ++row) {
            shown.push_back(
                data(row, Qt::ToolTipRole).toString().section('\n', 1, 1).mid(8).toStdString());
        }
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(count->text().toStdString(),
                  c.shown.size() == 5
                      ? std::string("5 result(s), 2 failed")
                      : std::to_string(c.shown.size()) + " of 5 result(s) shown, 2 failed");
    }

    // The failures alone, walked from the keyboard: the error shows under the grid.
    click_segment("results_filter", "Failed");
    search->clear();
    view()->setFocus();
    QTest::keyClick(view(), Qt::Key_Home);
    auto* detail = find<QLabel>("results_detail_label");
    EXPECT_EQ(detail->text(),
              QStringLiteral("item-5.png failed: Rejected by the safety system (5)."));
    QTest::keyClick(view(), Qt::Key_Right);
    EXPECT_EQ(detail->text(),
              QStringLiteral("item-2.png failed: Rejected by the safety system (2)."));
    click_segment("results_filter", "All");
    view()->setCurrentIndex(model()->index(1, 0));
    EXPECT_EQ(detail->text(), QStringLiteral("item-4.png - Prompt: dragon egg"));

    // A live result that the filter leaves out still counts.
    click_segment("results_filter", "Failed");
    const fs::path newer = folder / "item-6.png";
    tk::testing::write_file(newer, png);
    view()->add_result(entry_at("run-b", 1, newer));
    EXPECT_EQ(model()->rowCount(), 2);
    EXPECT_EQ(count->text(), QStringLiteral("2 of 6 result(s) shown, 2 failed"));
}

TEST_F(ResultsTest, DoubleClickOpensAndTheContextMenuShowsTheFolderOrCopiesThePath) {
    const fs::path picture = folder / "Weapons" / "item-1.png";
    fs::create_directories(picture.parent_path());
    tk::testing::write_file(picture, png_bytes(8, 8, Qt::green));
    record({entry_at("run-a", 1, picture)});
    show_results_tab();
    choose_folder(folder);
    ASSERT_EQ(model()->rowCount(), 1);
    const QModelIndex item = model()->index(0, 0);
    const QPoint centre = view()->visualRect(item).center();

    const auto pick_from_menu = [&](const QString& text) {
        emit view()->customContextMenuRequested(centre);
        auto* menu = view()->findChild<QMenu*>(QStringLiteral("results_context_menu"));
        ASSERT_NE(menu, nullptr);
        QAction* wanted = nullptr;
        QStringList texts;
        for (QAction* action : menu->actions()) {
            texts << action->text();
            if (action->text() == text) {
                wanted = action;
            }
        }
        EXPECT_EQ(texts, QStringList({"Show in Folder", "Copy Path"}));
        ASSERT_NE(wanted, nullptr);
        wanted->trigger();
        menu->close();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    // A double-click as a user makes it: the item is pressed first.
    const auto double_click = [&] {
        QTest::mouseClick(view()->viewport(), Qt::LeftButton, {}, centre);
        QTest::mouseDClick(view()->viewport(), Qt::LeftButton, {}, centre);
    };

    pick_from_menu(QStringLiteral("Copy Path"));
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), picture.string());

    // Without a system opener both actions say so, in a dialog and in the Run History.
    {
        TempDir empty;
        ScopedEnv path("PATH", empty.path().string());
        double_click();
        pick_from_menu(QStringLiteral("Show in Folder"));
    }
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[0].title, "Could not open file");
    EXPECT_EQ(dialogs[0].text, NO_OPENER);
    EXPECT_EQ(dialogs[1].title, "Could not open folder");
    EXPECT_EQ(dialogs[1].text, NO_OPENER);
    const auto lines = log_messages();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], std::string("Could not open file: ") + NO_OPENER);
    EXPECT_EQ(lines.back(), std::string("Could not open folder: ") + NO_OPENER);

    // With one, the file and its folder are handed to it.
    TempDir bin;
    const fs::path opened = bin.path() / "opened.txt";
    testing::write_script(bin.path() / "xdg-open",
                          "printf '%s\\n' \"$1\" >> '" + opened.string() + "'");
    ScopedEnv path("PATH", bin.path().string());
    double_click();
    EXPECT_TRUE(eventually([&] {
        return fs::exists(opened) && tk::testing::read_file(opened) == picture.string() + "\n";
    }));
    pick_from_menu(QStringLiteral("Show in Folder"));
    EXPECT_TRUE(eventually([&] {
        return tk::testing::read_file(opened) ==
               picture.string() + "\n" + picture.parent_path().string() + "\n";
    }));
    EXPECT_EQ(dialogs.size(), 2u);
}

TEST_F(ResultsTest, LiveResultsOfAnotherFolderOrAlreadyListedAreLeftOut) {
    const fs::path picture = folder / "item-1.png";
    tk::testing::write_file(picture, png_bytes(8, 8, Qt::green));
    const ResultEntry entry = entry_at("run-a", 1, picture);
    record({entry});
    choose_folder(folder);
    ASSERT_EQ(model()->rowCount(), 1);
    view()->add_result(entry);
    EXPECT_EQ(model()->rowCount(), 1) << "already listed";
    TempDir other;
    view()->add_result(entry_at("run-b", 1, fs::canonical(other.path()) / "item-1.png"));
    EXPECT_EQ(model()->rowCount(), 1) << "another folder";
    view()->add_result(entry_at("run-b", 1, folder / "sub" / "item-1.png"));
    EXPECT_EQ(model()->rowCount(), 2);
    EXPECT_EQ(state(0), "missing");
}

}  // namespace
}  // namespace tk::ui
