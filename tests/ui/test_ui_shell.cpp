// The window's frame: title and sizes, branding, layout order, header, Run History lines, the
// system opener and the delivery of the batch's events.

#include <QApplication>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTableView>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "batch_image_generator/ui/app_paths.h"
#include "batch_image_generator/ui/run_controller.h"
#include "batch_image_generator/ui/segmented_switch.h"
#include "tests/ui/ui_test_support.h"

namespace tk::ui {
namespace {

namespace fs = std::filesystem;
using testing::NO_OPENER;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WindowTest;

// The two branding PNGs, as the build renders them.
void copy_build_branding(const fs::path& to) {
    // copy_file creates no folders, so the target must exist first. It also throws when the
    // destination file is already there, so this can run only once per target folder.
    fs::create_directories(to);
    const fs::path built = fs::path(TK_BRANDING_BUILD_DIR);
    fs::copy_file(built / "tessaline-korvanta-logo.png", to / "tessaline-korvanta-logo.png");
    fs::copy_file(built / "tessaline-korvanta-icon.png", to / "tessaline-korvanta-icon.png");
}

// Adds nothing to WindowTest; it only groups the tests that need a built window under one name.
// The tests of path lookup, the opener and event delivery use plain TEST and build just what they
// need.
class ShellTest : public WindowTest {};

TEST_F(ShellTest, TitleSizesAndBackground) {
    EXPECT_EQ(app->windowTitle(), QStringLiteral("Tessaline Korvanta"));
    EXPECT_EQ(app->size(), QSize(1500, 940));
    EXPECT_EQ(app->minimumSize(), QSize(1300, 820));
    EXPECT_TRUE(app->styleSheet().contains(QStringLiteral("#040913")));
}

TEST_F(ShellTest, ShrinksTo1300By820AndNoSmaller) {
    // The request is below the minimum in both directions, and Qt clamps a resize to
    // minimumSize(), so 1000 x 600 has to come out as 1300 x 820.
    app->resize(1000, 600);
    QApplication::processEvents();
    EXPECT_EQ(app->size(), QSize(1300, 820));
    // Every card fits at the minimum size: the layout asks for no more than that.
    for (const char* engine : {"openai", "comfyui"}) {
        // The engine decides which cards are shown, so the layout's own minimum is asked for again
        // after each switch. If a card grew past the space, this value would rise above 1300 or
        // 820 although the window's set minimum stayed the same.
        app->settings().provider_var.set(engine);
        QApplication::processEvents();
        const QSize needed = app->layout()->minimumSize();
        EXPECT_LE(needed.width(), 1300) << engine;
        EXPECT_LE(needed.height(), 820) << engine;
    }
}

// At the smallest window, with either engine, every button, menu and single-line label is
// shown at least at the size its text needs.
TEST_F(ShellTest, NothingIsCutOffAtTheMinimumSize) {
    // Set before anything is measured, so that the widths are checked with this long text in place
    // and not only with the initial one.
    app->settings().source_var.set("prompts_to_generate.txt is empty or invalid");
    for (const char* engine : {"openai", "comfyui"}) {
        app->settings().provider_var.set(engine);
        app->resize(1300, 820);
        // Resizing and showing or hiding cards queue further layout work. The second pass gives
        // that work a chance to finish before sizes are read.
        QApplication::processEvents();
        QApplication::processEvents();
        auto* column = find<QScrollArea>("right_column");
        ASSERT_NE(column, nullptr);
        // The viewport is the part of the scroll area that is really visible. Were it narrower
        // than its content's minimum, the cards would be clipped on the right or need sideways
        // scrolling.
        EXPECT_GE(column->viewport()->width(), column->widget()->minimumSizeHint().width())
            << engine;
        for (QPushButton* button : app->findChildren<QPushButton*>()) {
            // Widgets hidden for the current engine are skipped: the layout does not size them, so
            // their width says nothing about cut-off text.
            if (button->isVisibleTo(app.get())) {
                EXPECT_GE(button->width(), button->sizeHint().width())
                    << engine << ": " << button->text().toStdString();
            }
        }
        for (OptionMenu* menu : app->findChildren<OptionMenu*>()) {
            if (menu->isVisibleTo(app.get())) {
                // Menus are held to their minimum hint, not the preferred size used for buttons
                // and labels, so a menu may be narrower than it would like to be.
                EXPECT_GE(menu->width(), menu->minimumSizeHint().width())
                    << engine << ": " << menu->objectName().toStdString();
            }
        }
        for (QLabel* label : app->findChildren<QLabel*>()) {
            // A wrapping label may be narrower than its size hint and use more lines instead, so
            // only single-line labels are compared. An empty label has no text to lose.
            if (label->isVisibleTo(app.get()) && !label->wordWrap() && !label->text().isEmpty()) {
                EXPECT_GE(label->width(), label->sizeHint().width())
                    << engine << ": " << label->text().toStdString();
                EXPECT_GE(label->height(), label->sizeHint().height())
                    << engine << ": " << label->text().toStdString();
            }
        }
    }
}

// The Run History sits below the right column and covers none of it, at both window sizes and
// with either engine; the scrolled settings keep a visible strip.
TEST_F(ShellTest, RunHistoryLeavesTheRightColumnUncovered) {
    // Widgets with different parents have positions in different coordinate systems. Mapping each
    // origin to the window makes their rectangles comparable.
    const auto window_rect = [this](QWidget* widget) {
        return QRect(widget->mapTo(app.get(), QPoint()), widget->size());
    };
    for (const QSize size : {QSize(1500, 940), QSize(1300, 820)}) {
        for (const char* engine : {"openai", "comfyui"}) {
            app->settings().provider_var.set(engine);
            app->resize(size);
            QApplication::processEvents();
            QApplication::processEvents();
            auto* column = find<QScrollArea>("right_column");
            auto* strip = find<QWidget>("run_strip");
            auto* log_card = find<QFrame>("log_card");
            ASSERT_TRUE(column && strip && log_card);
            const QRect viewport = window_rect(column->viewport());
            const QRect history = window_rect(log_card);
            const std::string where =
                std::to_string(size.width()) + "x" + std::to_string(size.height()) + " " + engine;
            // Compared with the viewport, not the content widget: the content may be taller than
            // the viewport and run on below it unseen, which is no overlap.
            EXPECT_FALSE(history.intersects(viewport)) << where;
            EXPECT_FALSE(history.intersects(window_rect(strip))) << where;
            // QRect::bottom() is top + height - 1. A column at y 200 that is 300 high has its
            // bottom at 499, so a history starting at 500 passes.
            EXPECT_LE(window_rect(column).bottom(), history.top()) << where;
            EXPECT_GE(viewport.height(), 100) << where;
            EXPECT_LE(history.bottom(), app->height()) << where;
        }
    }
}

// Every card of the scrolled column is whole across, and switching the engine does not move
// the columns.
TEST_F(ShellTest, RightColumnCardsAreWholeAcrossAndStayPutOnAnEngineSwitch) {
    for (const QSize size : {QSize(1500, 940), QSize(1300, 820)}) {
        // Gets one left edge per engine in the loop below: index 0 for openai, 1 for comfyui, 2
        // for openai again. Comparing neighbours covers the switch in both directions.
        std::vector<int> column_left;
        for (const char* engine : {"openai", "comfyui", "openai"}) {
            app->settings().provider_var.set(engine);
            app->resize(size);
            QApplication::processEvents();
            QApplication::processEvents();
            auto* column = find<QScrollArea>("right_column");
            ASSERT_NE(column, nullptr);
            const std::string where =
                std::to_string(size.width()) + "x" + std::to_string(size.height()) + " " + engine;
            for (const char* name : {"local_provider_frame", "settings_card", "model_notes_card",
                                     "output_dock_card", "batch_controls_card"}) {
                auto* card = find<QFrame>(name);
                ASSERT_NE(card, nullptr) << name;
                // A hidden card, such as the dock while openai is selected, has no current place
                // in the layout and is not measured.
                if (card->isVisible()) {
                    // The card's right edge is mapped into the viewport, where visible x values
                    // end at the viewport's width. A card at x 0 with width 520 in a viewport 510
                    // wide would fail by 10 pixels.
                    const int right = card->mapTo(column->viewport(), QPoint(card->width(), 0)).x();
                    EXPECT_LE(right, column->viewport()->width()) << where << " " << name;
                }
            }
            column_left.push_back(column->mapTo(app.get(), QPoint()).x());
        }
        EXPECT_EQ(column_left[0], column_left[1]) << size.width();
        EXPECT_EQ(column_left[1], column_left[2]) << size.width();

        // The same with the engine chosen before the window is first shown, as at start-up.
        BatchImageGeneratorApp fresh(AppPaths::for_app_root(app_root->path()));
        fresh.resize(size);
        fresh.settings().provider_var.set("comfyui");
        fresh.show();
        // The geometry is read only once the window is on screen; before that the layout may not
        // have been applied.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&fresh));
        QApplication::processEvents();
        QApplication::processEvents();
        auto* column = fresh.findChild<QScrollArea*>(QStringLiteral("right_column"));
        auto* dock = fresh.findChild<QFrame*>(QStringLiteral("local_provider_frame"));
        ASSERT_TRUE(column && dock);
        EXPECT_LE(dock->mapTo(column->viewport(), QPoint(dock->width(), 0)).x(),
                  column->viewport()->width())
            << size.width();
        // Ties the start-up case to the switched one: the column must begin at the x it had in the
        // fixture's window with openai.
        EXPECT_EQ(column->mapTo(&fresh, QPoint()).x(), column_left[0]) << size.width();
    }
}

TEST_F(ShellTest, RightColumnPinsRunAndTelemetryAboveTheScrolledCards) {
    // With comfyui the dock is visible as well, so all five scrolled cards have a real position to
    // compare.
    app->settings().provider_var.set("comfyui");
    QApplication::processEvents();
    // Command Deck and Run Telemetry stay in view, above the scrollable stack of the others.
    auto* strip = find<QWidget>("run_strip");
    auto* column = find<QScrollArea>("right_column");
    ASSERT_TRUE(strip && column);
    // Anything inside the scroll area would move with it. Being outside is what keeps the strip in
    // view.
    EXPECT_FALSE(column->isAncestorOf(strip));
    // Bottom edge of the strip against top edge of the column, both in window coordinates because
    // the two need not share a parent.
    EXPECT_LE(strip->mapTo(app.get(), QPoint(0, strip->height())).y(),
              column->mapTo(app.get(), QPoint()).y());
    auto* deck = find<QFrame>("command_deck_card");
    auto* telemetry = find<QFrame>("telemetry_card");
    ASSERT_TRUE(deck && telemetry);
    EXPECT_TRUE(strip->isAncestorOf(deck));
    EXPECT_TRUE(strip->isAncestorOf(telemetry));
    EXPECT_LT(deck->y() + deck->height(), telemetry->y());
    // The pinned cards line up with the scrolled ones.
    const auto right_edge = [this](QWidget* w) {
        return w->mapTo(app.get(), QPoint(w->width(), 0)).x();
    };
    EXPECT_EQ(right_edge(deck), right_edge(find<QFrame>("settings_card")));
    EXPECT_EQ(deck->mapTo(app.get(), QPoint()).x(),
              find<QFrame>("settings_card")->mapTo(app.get(), QPoint()).x());

    const char* order[] = {"local_provider_frame", "settings_card", "model_notes_card",
                           "output_dock_card", "batch_controls_card"};
    // Starts at -1 so that a first card at y 0 passes the strict comparison. After that each card
    // must start below the previous bottom: with a top of 0 and a height of 200, the next one has
    // to start at 201 or later, so a gap is required.
    int previous_bottom = -1;
    for (const char* name : order) {
        auto* card = find<QFrame>(name);
        ASSERT_NE(card, nullptr);
        EXPECT_TRUE(column->widget()->isAncestorOf(card)) << name;
        // Mapped to the scrolled content and not to the window, so the scroll position has no
        // effect on the order.
        const int top = card->mapTo(column->widget(), QPoint(0, 0)).y();
        EXPECT_GT(top, previous_bottom) << name;
        previous_bottom = top + card->height();
    }
    // The dock leaves no gap when hidden: Korva Settings moves up to where the dock was.
    const int dock_top = find<QFrame>("local_provider_frame")->y();
    // dock_top was read while the dock was still shown. Switching first would leave no valid
    // position to compare with.
    app->settings().provider_var.set("openai");
    QApplication::processEvents();
    EXPECT_EQ(find<QFrame>("settings_card")->y(), dock_top);
}

TEST_F(ShellTest, LeftColumnHoldsPromptQueueAbovePreview) {
    auto* prompt = find<QFrame>("prompt_queue_card");
    auto* preview = find<QFrame>("preview_card");
    auto* log_card = find<QFrame>("log_card");
    ASSERT_TRUE(prompt && preview && log_card);
    EXPECT_LT(prompt->mapTo(app.get(), QPoint()).y(), preview->mapTo(app.get(), QPoint()).y());
    EXPECT_LT(prompt->mapTo(app.get(), QPoint()).x(), log_card->mapTo(app.get(), QPoint()).x());
    // Columns share extra width about 3 : 2.
    const double ratio = static_cast<double>(prompt->width()) / log_card->width();
    // An exact 3 : 2 is 1.5. The band allows for margins and rounding: cards 870 and 590 wide give
    // about 1.47, while equal columns give 1.0 and fail.
    EXPECT_GT(ratio, 1.3);
    EXPECT_LT(ratio, 1.7);
}

TEST_F(ShellTest, HeaderTextsAndSwitches) {
    EXPECT_EQ(find<QLabel>("header_brand_label")->text(), QStringLiteral("TESSALINE KORVANTA"));
    EXPECT_EQ(find<QLabel>("header_headline_label")->text(),
              QStringLiteral("Korva image and video runs with command-deck control."));
    EXPECT_EQ(find<QLabel>("header_tagline_label")->text(),
              QStringLiteral("Prompt queues in. Clean folders, manifests, logs, and retries out."));
    auto* provider = find<SegmentedSwitch>("provider_segmented");
    auto* mode = find<SegmentedSwitch>("mode_segmented");
    ASSERT_TRUE(provider && mode);
    EXPECT_EQ(provider->width(), 220);
    EXPECT_EQ(mode->width(), 220);
    EXPECT_TRUE(provider->segment("openai")->isChecked());
    EXPECT_FALSE(provider->segment("comfyui")->isChecked());
    EXPECT_TRUE(mode->segment("image")->isChecked());

    // A click has to reach both sides: the setting takes the new value, and the switch checks the
    // new segment and releases the old one.
    click_segment("provider_segmented", "comfyui");
    EXPECT_EQ(app->settings().provider_var.get(), "comfyui");
    EXPECT_TRUE(provider->segment("comfyui")->isChecked());
    EXPECT_FALSE(provider->segment("openai")->isChecked());
    // Clicking the selected segment keeps it selected.
    click_segment("provider_segmented", "comfyui");
    EXPECT_TRUE(provider->segment("comfyui")->isChecked());
    click_segment("mode_segmented", "video");
    EXPECT_EQ(app->settings().generation_mode_var.get(), "video");
    EXPECT_TRUE(mode->segment("video")->isChecked());
}

TEST_F(ShellTest, WithoutBrandingTheWindowOpensWithoutLogoOrIcon) {
    // The folder does not exist here. With no candidate found, the path still falls back to the
    // one under the app root, and the images are simply absent.
    EXPECT_EQ(app->paths().branding_dir, app_root->path() / "branding");
    EXPECT_FALSE(app->header_logo_image().has_value());
    EXPECT_FALSE(app->window_icon_image().has_value());
    // The label is not created at all, as opposed to created empty, so it holds no space and the
    // texts can start at x 0.
    EXPECT_EQ(app->findChild<QLabel*>(QStringLiteral("header_logo")), nullptr);
    EXPECT_TRUE(app->isVisible());
    // The texts start at the left edge of the title block.
    EXPECT_EQ(find<QLabel>("header_brand_label")->x(), 0);
    EXPECT_EQ(find<QLabel>("header_headline_label")->x(), 0);
}

TEST_F(ShellTest, WithBrandingTheLogoSitsLeftOfTheTexts) {
    // The files must be in place before open_window(), because the window picks its images up
    // while it is built. The window the fixture had opened before knows nothing of them.
    copy_build_branding(app_root->path() / "branding");
    open_window();
    ASSERT_TRUE(app->header_logo_image().has_value());
    EXPECT_EQ(app->header_logo_image()->size(), QSize(96, 96));
    ASSERT_TRUE(app->window_icon_image().has_value());
    EXPECT_FALSE(app->windowIcon().isNull());
    auto* logo = find<QLabel>("header_logo");
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(logo->x(), 0);
    // The logo is 96 pixels wide and is followed by a gap of at least 18, so the texts start at x
    // 114 or further right.
    EXPECT_GE(find<QLabel>("header_brand_label")->x(), 96 + 18);
    EXPECT_GE(find<QLabel>("header_tagline_label")->x(), 96 + 18);
}

TEST_F(ShellTest, AnUnreadableIconIsIgnored) {
    const fs::path branding = app_root->path() / "branding";
    fs::create_directories(branding);
    // Each stream is a temporary that closes at the end of its statement, so both files are fully
    // written before the window is opened.
    std::ofstream(branding / "tessaline-korvanta-icon.png") << "this is not a picture";
    // This one begins like a PNG but holds no image, so a check of the first bytes alone would not
    // be enough to reject it.
    std::ofstream(branding / "tessaline-korvanta-logo.png") << "\x89PNG broken";
    // The application icon is shared by the whole process and may remain from an earlier test.
    // Clearing it makes the isNull() check below speak for this window only.
    QApplication::setWindowIcon(QIcon());
    open_window();
    EXPECT_FALSE(app->window_icon_image().has_value());
    EXPECT_FALSE(app->header_logo_image().has_value());
    EXPECT_TRUE(QApplication::windowIcon().isNull());
    // Bad branding files are passed over silently: neither a dialog nor a Run History line
    // appears.
    EXPECT_TRUE(dialogs.empty());
    EXPECT_TRUE(log_messages().empty());
}

// The candidates are created from the lowest rank to the highest, and the earlier folders stay in
// place. Each changed result therefore shows that the new folder outranks those already there. The
// app sits in a subfolder because one candidate, Resources/branding, lies beside it.
TEST(BrandingDir, FirstExistingCandidateWins) {
    TempDir root;
    const fs::path app = root.path() / "app";
    fs::create_directories(app);
    EXPECT_EQ(_resolve_branding_dir(app), app / "branding");

    fs::create_directories(root.path() / "Resources" / "branding");
    EXPECT_EQ(_resolve_branding_dir(app), root.path() / "Resources" / "branding");

    fs::create_directories(app / "_internal" / "branding");
    EXPECT_EQ(_resolve_branding_dir(app), app / "_internal" / "branding");

    fs::create_directories(app / "branding");
    EXPECT_EQ(_resolve_branding_dir(app), app / "branding");

    const AppPaths paths = AppPaths::for_app_root(app);
    EXPECT_EQ(paths.prompt_template_path(), app / "prompts_to_generate.txt");
    EXPECT_EQ(paths.brand_logo_path(), app / "branding" / "tessaline-korvanta-logo.png");
    EXPECT_EQ(paths.brand_icon_path(), app / "branding" / "tessaline-korvanta-icon.png");
}

TEST_F(ShellTest, EveryMessageIsOneTimestampedLine) {
    // A fixed clock makes the whole text predictable. One-digit parts show the padding: 14, 3, 9
    // becomes 14:03:09.
    app->clock = [] { return QTime(14, 3, 9); };
    app->log("Saved enemy-001.png");
    app->log("second");
    auto* box = find<QPlainTextEdit>("log_textbox");
    EXPECT_EQ(box->toPlainText().toStdString(),
              "[14:03:09] Saved enemy-001.png\n[14:03:09] second\n");
    // Read-only bars the user's typing, not changes from code: log() can append and clear() can
    // empty the box while the flag stays set.
    EXPECT_TRUE(box->isReadOnly());

    app->findChild<QPlainTextEdit*>(QStringLiteral("log_textbox"))->clear();
    EXPECT_TRUE(box->toPlainText().isEmpty());
    EXPECT_TRUE(box->isReadOnly());
}

TEST_F(ShellTest, LogLinesUseTheLocalWallClock) {
    const QTime before = QTime::currentTime();
    app->log("now");
    const QString text = find<QPlainTextEdit>("log_textbox")->toPlainText();
    // Anchored at both ends, so the text must be exactly one line with its newline. The group
    // captures the time alone for parsing.
    const QRegularExpression line(QStringLiteral("^\\[(\\d\\d:\\d\\d:\\d\\d)\\] now\\n$"));
    const auto match = line.match(text);
    ASSERT_TRUE(match.hasMatch()) << text.toStdString();
    const QTime stamped = QTime::fromString(match.captured(1), QStringLiteral("HH:mm:ss"));
    // The stamp has no milliseconds and can therefore lie slightly before `before`, as 14:03:09
    // does against 14:03:09.900. The absolute value accepts a small difference either way.
    EXPECT_LE(std::abs(stamped.secsTo(before)), 2);
}

TEST_F(ShellTest, RunHistoryCard) {
    auto* box = find<QPlainTextEdit>("log_textbox");
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->toPlainText().isEmpty());
    const auto labels = find<QFrame>("log_card")->findChildren<QLabel*>();
    QStringList texts;
    for (QLabel* label : labels) {
        texts << label->text();
    }
    EXPECT_TRUE(texts.contains(QStringLiteral("Run History")));
    EXPECT_TRUE(texts.contains(QStringLiteral(
        "Timestamps, retries, saves, failures, and live OpenAI or local job updates.")));
}

// ---- system opener ----

TEST(SystemOpener, WithoutXdgOpenReportsTheManualHint) {
    TempDir empty;
    // An empty folder as the whole PATH means no xdg-open can be found, whatever is installed on
    // the machine.
    ScopedEnv path("PATH", empty.path().string());
    try {
        open_path_in_system_app(empty.path());
        // Reached only when the call did not throw; without it a silent return would pass.
        FAIL() << "no error";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), NO_OPENER);
    }
}

TEST(SystemOpener, StartsXdgOpenWithTheResolvedAbsolutePath) {
    TempDir dir;
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    const fs::path record = dir.path() / "opened.txt";
    testing::write_script(bin / "xdg-open", "printf '%s' \"$1\" > '" + record.string() + "'");
    const fs::path target = dir.path() / "real folder";
    fs::create_directories(target);
    fs::create_directory_symlink(target, dir.path() / "link");
    ScopedEnv path("PATH", bin.string());
    // The path goes through the link, back up and through the link again. Resolved, it is the real
    // folder, whose name has a space and must still arrive as one argument.
    open_path_in_system_app(dir.path() / "link" / ".." / "link");
    // The script runs as a separate process, so its result is polled for: at most 100 waits of 20
    // ms, about two seconds.
    for (int i = 0; i < 100 && !fs::exists(record); ++i) {
        QTest::qWait(20);
    }
    // The shell creates the record file before printf fills it, so its existence does not yet mean
    // that the path is inside.
    QTest::qWait(50);
    std::ifstream in(record);
    // The extra parentheses around the first iterator are needed: without them C++ would read this
    // line as a function declaration.
    std::string opened((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The expected path is made canonical too, since the temporary folder may itself be reached
    // through a link.
    EXPECT_EQ(opened, fs::canonical(target).string());
}

// ---- event delivery ----

class RecordingWindow : public BatchImageGeneratorApp {
  public:
    using BatchImageGeneratorApp::BatchImageGeneratorApp;
    // The type name of each delivered event, in order of handling. It is filled from _handle_event
    // and read by the tests on the thread that owns the window.
    std::vector<std::string> handled;

    // The callback a batch worker reports through.
    EventCallback sink() { return findChild<RunController*>()->event_sink(); }

  protected:
    // The base version is deliberately not called: events are only recorded, so the tests see the
    // delivery and none of the window's reactions to it.
    void _handle_event(const BatchEvent& event) override {
        handled.emplace_back(event_type(event));
        if (std::holds_alternative<ItemStartedEvent>(event)) {
            // Arrives while the others are delivered: handled after them, in the same pass.
            sink()(ItemStatusEvent{});
        }
    }
};

TEST(EventDelivery, HandlesEveryQueuedEventInOrder) {
    TempDir root;
    RecordingWindow window(AppPaths::for_app_root(root.path()));
    // A named event, not a temporary: GCC 12 at -O3 takes the temporary's optional members for
    // uninitialized (a false maybe-uninitialized warning).
    static const ItemCompletedEvent completed;
    // Calling the sink only queues an event; handling takes place when the posted events are
    // delivered. That is why three calls in a row can be followed by one delivery.
    const EventCallback sink = window.sink();
    sink(RunStartedEvent{});
    sink(ItemStartedEvent{});
    sink(completed);
    testing::deliver_posted_events();
    // item_status is raised while item_started is handled, but item_completed was queued before it
    // and so comes first.
    EXPECT_EQ(window.handled, (std::vector<std::string>{"run_started", "item_started",
                                                        "item_completed", "item_status"}));
    // Nothing is left waiting.
    testing::deliver_posted_events();
    // Three events sent and one raised during delivery make four; a second pass must not repeat
    // any of them.
    EXPECT_EQ(window.handled.size(), 4u);
}

TEST(EventDelivery, AnotherThreadsEventsArriveThroughTheEventLoopInOrder) {
    TempDir root;
    RecordingWindow window(AppPaths::for_app_root(root.path()));
    // The worker holds its own copy of the callback and never touches the window object itself.
    std::thread worker([sink = window.sink()] {
        sink(RunStartedEvent{});
        for (int i = 0; i < 50; ++i) {
            sink(ItemStatusEvent{});
            sink(RetryingItemEvent{});
        }
        sink(RunFinishedEvent{});
    });
    worker.join();
    // The worker is done, but this thread has not run its event loop since, so nothing may have
    // been handled yet.
    EXPECT_TRUE(window.handled.empty()) << "handled on the UI thread, not the worker's";
    // qWait() runs the event loop while it waits, which is what lets the queued events through.
    QTest::qWait(250);
    // One start, 50 pairs and one finish: 1 + 2 * 50 + 1 = 102.
    ASSERT_EQ(window.handled.size(), 102u);
    EXPECT_EQ(window.handled.front(), "run_started");
    // Index 0 and the last index are checked separately. In between, the pairs put item_status at
    // 1, 3, 5 and retrying_item at 2, 4, 6, so a lost or swapped event breaks the pattern.
    for (std::size_t i = 1; i + 1 < window.handled.size(); ++i) {
        EXPECT_EQ(window.handled[i], i % 2 == 1 ? "item_status" : "retrying_item") << i;
    }
    EXPECT_EQ(window.handled.back(), "run_finished");
    // Later events arrive as well.
    window.sink()(RunStartedEvent{});
    QTest::qWait(250);
    EXPECT_EQ(window.handled.size(), 103u);
}

// A worker still reporting after its window has closed reaches nothing and harms nothing.
TEST(EventDelivery, EventsAfterTheWindowHasGoneAreDropped) {
    TempDir root;
    // Declared outside the inner block so that it outlives the window, as a worker's copy would.
    EventCallback sink;
    {
        RecordingWindow window(AppPaths::for_app_root(root.path()));
        sink = window.sink();
    }
    std::thread worker([sink] { sink(RunFinishedEvent{}); });
    worker.join();
    // Runs the event loop once more, so that a delivery still queued for the destroyed window
    // would show up here.
    QTest::qWait(50);
    // There is no window left to ask for a result; getting here without a crash is the check.
    SUCCEED();
}

// Drags the handle of `splitter` between its first and second panel by `dy` pixels.
void drag_boundary(QSplitter* splitter, int dy) {
    // QSplitter numbers its handles by the panel that follows, and handle 0 is always hidden, so
    // the one between the first two panels is number 1.
    QSplitterHandle* handle = splitter->handle(1);
    const QPoint grip = handle->rect().center();
    QTest::mousePress(handle, Qt::LeftButton, Qt::NoModifier, grip);
    // One move: the handle follows it, so a second position would count from the new place.
    QTest::mouseMove(handle, grip + QPoint(0, dy));
    // The handle has moved along with the drag, so the release point is taken again from its own
    // rectangle.
    QTest::mouseRelease(handle, Qt::LeftButton, Qt::NoModifier, handle->rect().center());
    QApplication::processEvents();
}

// The window opens in its usual arrangement (the pinned run cards whole, the spare height
// split 3 : 2 between the right column and the Run History), and the two boundaries can be
// dragged to give the settings or the Run History the room.
TEST_F(ShellTest, TheBoundariesBetweenThePanelsCanBeDragged) {
    for (const QSize size : {QSize(1500, 940), QSize(1300, 820)}) {
        SCOPED_TRACE(std::to_string(size.width()));
        // A new window for each size, so the boundaries start from the usual arrangement and not
        // from where the last round left them.
        open_window();
        app->resize(size);
        QApplication::processEvents();
        auto* history = find<QSplitter>("history_splitter");
        auto* settings = find<QSplitter>("settings_splitter");
        auto* pinned = find<QScrollArea>("run_strip_area");
        auto* column = find<QScrollArea>("right_column");
        auto* log = find<QPlainTextEdit>("log_textbox");
        ASSERT_TRUE(history && settings && pinned && column && log);
        EXPECT_FALSE(pinned->verticalScrollBar()->isVisible()) << "the pinned cards are whole";
        EXPECT_GE(column->viewport()->height(), 100);
        EXPECT_GE(log->height(), 40);

        // Up: the Run History takes 40 pixels from the right column; down: gives them back.
        const int log_before = log->height();
        const int above_before = settings->height();
        // The settings splitter is the upper panel of the history splitter, so its whole height
        // shrinks by what the log gains: 40 pixels change sides and the sum stays the same.
        drag_boundary(history, -40);
        EXPECT_EQ(log->height(), log_before + 40);
        EXPECT_EQ(settings->height(), above_before - 40);
        drag_boundary(history, 40);
        EXPECT_EQ(log->height(), log_before);
        // The pinned cards give the settings 100 pixels and scroll in their own area; dragged
        // back they are whole again.
        drag_boundary(settings, 100);
        const int settings_before = column->viewport()->height();
        const int pinned_whole = pinned->height();
        drag_boundary(settings, -100);
        EXPECT_EQ(column->viewport()->height(), settings_before + 100);
        EXPECT_EQ(pinned->height(), pinned_whole - 100);
        // The cards keep their height when their area shrinks by 100 pixels, so the area has to
        // offer a scroll bar instead of squeezing them.
        EXPECT_TRUE(pinned->verticalScrollBar()->isVisible());
        drag_boundary(settings, 100);
        EXPECT_EQ(pinned->height(), pinned_whole);
        EXPECT_TRUE(find<QWidget>("quick_generate_button")->isVisible());
    }
}

// The preview's columns fit the table's width (without a horizontal scroll) and a value cut
// off by its column is whole in the cell's tooltip.
TEST_F(ShellTest, ThePreviewColumnsFitTheTable) {
    // Both the prompt and the folder are long, so that columns are likely to cut them off and the
    // tooltip matters.
    load_prompts({"a very long prompt about a lighthouse keeper who collects storm glass"},
                 {"coast/lighthouses/keepers"});
    auto* table = find<QTableView>("preview_tree");
    struct Case {
        QSize window;
        const char* engine;
    };
    for (const Case c : {Case{{1500, 940}, "openai"}, Case{{1300, 820}, "comfyui"},
                         Case{{1920, 1200}, "openai"}}) {
        SCOPED_TRACE(std::to_string(c.window.width()) + " " + c.engine);
        app->settings().provider_var.set(c.engine);
        app->resize(c.window);
        QApplication::processEvents();
        QHeaderView* headings = table->horizontalHeader();
        // length() is the sum of all column widths. While it stays within the viewport, no
        // horizontal scroll bar is needed.
        EXPECT_LE(headings->length(), table->viewport()->width());
        EXPECT_FALSE(table->horizontalScrollBar()->isVisible());
        for (int column = 0; column < headings->count(); ++column) {
            // Fitting the width alone could be met by squeezing a column to nothing, so each one
            // must keep at least 30 pixels.
            EXPECT_GE(headings->sectionSize(column), 30) << column;
        }
        const QAbstractItemModel* model = table->model();
        // Column 0 is left out of the tooltip check; the others must repeat their displayed value
        // in full.
        for (int column = 1; column < model->columnCount(); ++column) {
            const QModelIndex cell = model->index(0, column);
            EXPECT_EQ(model->data(cell, Qt::ToolTipRole).toString(),
                      model->data(cell, Qt::DisplayRole).toString())
                << column;
        }
    }
    // With the room, the columns are as wide as PREVIEW_COLUMNS sets them (the Prompt column taking
    // the rest).
    app->resize(3000, 1200);
    QApplication::processEvents();
    EXPECT_EQ(table->horizontalHeader()->sectionSize(4), 220);
    EXPECT_EQ(table->horizontalHeader()->sectionSize(0), 60);
}

// Every entry of the Local Workflow Dock shows its whole hint, or carries it in its tooltip.
TEST_F(ShellTest, TheDockEntriesCarryTheirHints) {
    app->settings().provider_var.set("comfyui");
    app->resize(1300, 820);
    QApplication::processEvents();
    const auto entries = find<QFrame>("local_provider_frame")->findChildren<QLineEdit*>();
    // Without this, a dock with no entries would pass the loop below unchecked.
    ASSERT_FALSE(entries.empty());
    for (const QLineEdit* entry : entries) {
        const QString hint = entry->placeholderText();
        if (hint.isEmpty()) {
            continue;
        }
        SCOPED_TRACE(entry->objectName().toStdString());
        // 16 pixels are held back from the entry's inner width. With 200 pixels inside, a hint up
        // to 184 wide counts as whole; a wider one must be in the tooltip.
        const bool whole =
            entry->fontMetrics().horizontalAdvance(hint) <= entry->contentsRect().width() - 16;
        EXPECT_TRUE(whole || entry->toolTip().contains(hint));
    }
}

}  // namespace
}  // namespace tk::ui
