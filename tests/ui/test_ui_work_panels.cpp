// The work panels: texts and buttons of the cards, the preview table, the counters, the batch
// buttons' states and the two output folder actions.

#include <QAbstractItemModel>
#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>

#include <filesystem>
#include <fstream>

#include "tests/ui/ui_test_support.h"

namespace tk::ui {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WindowTest;

using Cells = std::vector<std::vector<std::string>>;

class WorkPanelsTest : public WindowTest {
  protected:
    QPushButton* button(const char* name) { return find<QPushButton>(name); }
    QTableView* table() { return find<QTableView>("preview_tree"); }
    std::vector<std::string> column(int index) {
        std::vector<std::string> out;
        for (const auto& row : table_cells()) {
            out.push_back(row[static_cast<std::size_t>(index)]);
        }
        return out;
    }
};

TEST_F(WorkPanelsTest, ButtonsTextsAndKinds) {
    const struct {
        const char* name;
        const char* text;
        const char* kind;
    } buttons[] = {
        {"load_text_button", "Load From Text", "secondary"},
        {"upload_button", "Upload File", "secondary"},
        {"open_prompt_button", "Open Default Prompt File", "soft"},
        {"reload_prompt_button", "Reload Current File", "soft"},
        {"quick_generate_button", "Run / Generate", "primary"},
        {"quick_stop_button", "Stop", "secondary"},
        {"browse_button", "Browse", "secondary"},
        {"open_folder_button", "Open Folder", "soft"},
        {"generate_button", "Run / Generate", "primary"},
        {"retry_button", "Retry Failed", "secondary"},
        {"stop_button", "Stop", "secondary"},
        {"clear_button", "Clear", "soft"},
    };
    for (const auto& b : buttons) {
        QPushButton* found = button(b.name);
        ASSERT_NE(found, nullptr) << b.name;
        EXPECT_EQ(found->text().toStdString(), b.text) << b.name;
        EXPECT_EQ(found->property("kind").toString().toStdString(), b.kind) << b.name;
    }
    EXPECT_EQ(button("quick_generate_button")->height(), 42);
    EXPECT_EQ(button("quick_stop_button")->height(), 42);
    EXPECT_GE(button("browse_button")->width(), 94);
    EXPECT_GE(button("open_folder_button")->width(), 94);
    EXPECT_EQ(button("browse_button")->width(), button("open_folder_button")->width());
    // Command Deck buttons share the card's width equally.
    EXPECT_NEAR(button("quick_generate_button")->width(), button("quick_stop_button")->width(), 2);
}

TEST_F(WorkPanelsTest, CountersAndSourceLineStart) {
    EXPECT_EQ(label_text("total_value_label"), "0");
    EXPECT_EQ(label_text("completed_value_label"), "0");
    EXPECT_EQ(label_text("failed_value_label"), "0");
    EXPECT_EQ(label_text("current_item_label"), "-");
    // The default prompt file holds only comment lines, so its silent load at start finds none.
    EXPECT_EQ(label_text("source_label"), "prompts_to_generate.txt is empty or invalid");
    EXPECT_EQ(app->progress_fraction(), 0.0);
    EXPECT_EQ(find<QProgressBar>("progress_bar")->value(), 0);
    // The text box shows that file's text, so the user sees why nothing was loaded.
    EXPECT_TRUE(find<QPlainTextEdit>("prompt_textbox")->toPlainText().startsWith("#"));
    EXPECT_FALSE(find<QPlainTextEdit>("prompt_textbox")->isReadOnly());
    EXPECT_EQ(find<QLineEdit>("output_folder_entry")->placeholderText(), QString());
}

TEST_F(WorkPanelsTest, PreviewColumns) {
    const char* headings[] = {"Row",  "Mode",    "Prompt",  "Category",  "Filename",
                              "Size", "Seconds", "Quality", "Background"};
    const int widths[] = {60, 80, 420, 120, 220, 120, 80, 90, 110};
    QAbstractItemModel* model = table()->model();
    QHeaderView* header = table()->horizontalHeader();
    ASSERT_EQ(model->columnCount(), 9);
    // Wider than all widths together: the set widths, and only the prompt column takes
    // the extra width. (Narrower, the columns fit the table: ShellTest.ThePreviewColumnsFit.)
    app->resize(2600, 940);
    QApplication::processEvents();
    for (int c = 0; c < 9; ++c) {
        EXPECT_EQ(model->headerData(c, Qt::Horizontal).toString().toStdString(), headings[c]);
        const bool stretches = header->sectionResizeMode(c) == QHeaderView::Stretch;
        EXPECT_EQ(stretches, c == 2) << headings[c];
        if (!stretches) {
            EXPECT_EQ(header->sectionSize(c), widths[c]) << headings[c];
        }
    }
    EXPECT_GT(header->sectionSize(2), 420);
    EXPECT_FALSE(table()->verticalHeader()->isVisible());
    EXPECT_EQ(table()->verticalHeader()->defaultSectionSize(), 30);
}

TEST_F(WorkPanelsTest, NoPromptsLoadedMeansNoRowsAndNoLog) {
    // Total shows the last batch's seven items.
    play_batch(testing::prompt_items({"1", "2", "3", "4", "5", "6", "7"}), {});
    app->findChild<QPlainTextEdit*>(QStringLiteral("log_textbox"))->clear();
    type_into("filename_prefix_entry", QStringLiteral("enemy"));
    pick("model_menu", "dall-e-3");
    EXPECT_TRUE(table_cells().empty());
    EXPECT_TRUE(log_messages().empty());
    EXPECT_EQ(label_text("total_value_label"), "7");
}

TEST_F(WorkPanelsTest, ThreePromptsWithDefaults) {
    TempDir out;
    app->settings().output_folder_var.set(out.path().string());
    load_prompts({"a red slime", "a blue bat", "a green golem"});
    const Cells cells = table_cells();
    ASSERT_EQ(cells.size(), 3u);
    EXPECT_EQ(column(0), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(column(2), (std::vector<std::string>{"a red slime", "a blue bat", "a green golem"}));
    for (const auto& row : cells) {
        EXPECT_EQ(row[1], "image");
        EXPECT_EQ(row[3], "-");
        EXPECT_EQ(row[5], "1024x1024");
        EXPECT_EQ(row[6], "-");
        EXPECT_EQ(row[7], "medium");
        EXPECT_EQ(row[8], "opaque");
    }
    EXPECT_EQ(column(4),
              (std::vector<std::string>{"a_red_slime.png", "a_blue_bat.png", "a_green_golem.png"}));
    EXPECT_EQ(label_text("total_value_label"), "3");
    // Nothing was written while previewing.
    EXPECT_TRUE(fs::is_empty(out.path()));

    // Every keystroke of the filename prefix rebuilds the rows.
    type_into("filename_prefix_entry", QStringLiteral("enemy"));
    EXPECT_EQ(column(4),
              (std::vector<std::string>{"enemy-001.png", "enemy-002.png", "enemy-003.png"}));
}

TEST_F(WorkPanelsTest, TransparentJpegEmptiesTheTableAndWarnsOnEveryChange) {
    load_prompts({"a cat", "a dog"});
    ASSERT_EQ(table_cells().size(), 2u);
    pick("output_format_menu", "jpeg");
    ASSERT_EQ(table_cells().size(), 2u);
    find<QCheckBox>("transparent_checkbox")->click();
    const std::string warning =
        "Preview warning: Transparent background is only supported with PNG or WebP output.";
    EXPECT_TRUE(table_cells().empty());
    EXPECT_EQ(log_messages(), std::vector<std::string>{warning});
    type_into("filename_prefix_entry", QStringLiteral("ab"));
    EXPECT_EQ(log_messages(), (std::vector<std::string>{warning, warning, warning}));
    EXPECT_EQ(label_text("total_value_label"), "2");
    pick("output_format_menu", "webp");
    EXPECT_EQ(table_cells().size(), 2u);
    EXPECT_EQ(log_messages().size(), 3u);
    EXPECT_EQ(column(8), (std::vector<std::string>{"transparent", "transparent"}));
}

TEST_F(WorkPanelsTest, BlankPromptFailsTheWholePreview) {
    load_prompts({"a cat", "   "});
    EXPECT_TRUE(table_cells().empty());
    EXPECT_EQ(log_messages(),
              std::vector<std::string>{"Preview warning: Blank prompt rows are skipped. Add "
                                       "prompt text or remove the row."});
}

TEST_F(WorkPanelsTest, ComfyUIColumns) {
    load_prompts({"a cat"}, {"pets/cats"});
    click_segment("provider_segmented", "comfyui");
    Cells cells = table_cells();
    ASSERT_EQ(cells.size(), 1u);
    EXPECT_EQ(cells[0][3], "pets/cats");
    EXPECT_EQ(cells[0][5], "workflow-defined");
    EXPECT_EQ(cells[0][6], "-");
    EXPECT_EQ(cells[0][7], "workflow-defined");
    EXPECT_EQ(cells[0][8], "workflow-defined");
    click_segment("mode_segmented", "video");
    cells = table_cells();
    ASSERT_EQ(cells.size(), 1u);
    EXPECT_EQ(cells[0][1], "video");
    EXPECT_EQ(cells[0][6], "workflow-defined");
    EXPECT_EQ(cells[0][4], "a_cat.mp4");
}

TEST_F(WorkPanelsTest, ResetProgressCounts) {
    load_prompts({"a", "b"});
    play_batch({app->loaded_items()[0]}, {app->loaded_items()[1]});
    ASSERT_EQ(label_text("failed_value_label"), "1");
    ASSERT_EQ(label_text("current_item_label"), "Done");
    ASSERT_EQ(app->progress_fraction(), 1.0);
    app->load_items(app->loaded_items());
    EXPECT_EQ(label_text("total_value_label"), "2");
    EXPECT_EQ(label_text("completed_value_label"), "0");
    EXPECT_EQ(label_text("failed_value_label"), "0");
    EXPECT_EQ(label_text("current_item_label"), "-");
    EXPECT_EQ(app->progress_fraction(), 0.0) << "the bar goes with the counters";
}

TEST_F(WorkPanelsTest, CellsCarryTheirWholeTextAsTooltip) {
    const std::string long_prompt =
        "a towering crystal citadel above a sea of clouds at golden hour, with banners, bridges "
        "and airships drifting between its spires";
    load_prompts({long_prompt, "a cat"}, {"heroes/knights", ""});
    const QAbstractItemModel* model = table()->model();
    const auto tooltip = [model](int row, int column) {
        return model->data(model->index(row, column), Qt::ToolTipRole).toString().toStdString();
    };
    const auto cells = table_cells();
    for (int row = 0; row < 2; ++row) {
        SCOPED_TRACE(row);
        // Every value a narrowed column may cut off; the row number is never cut.
        for (int column = 1; column < 9; ++column) {
            EXPECT_EQ(tooltip(row, column),
                      cells[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)])
                << "column " << column;
        }
        EXPECT_EQ(tooltip(row, 0), "");
    }
    EXPECT_EQ(tooltip(0, 2), long_prompt);
    // The long prompt is wider than its column, so the tooltip is the only place to read it.
    const QFontMetrics metrics(table()->font());
    EXPECT_GT(metrics.horizontalAdvance(QString::fromStdString(long_prompt)),
              table()->columnWidth(2));
}

TEST_F(WorkPanelsTest, ActionButtonStates) {
    const auto states = [this] {
        return std::vector<bool>{
            button("generate_button")->isEnabled(),   button("quick_generate_button")->isEnabled(),
            button("retry_button")->isEnabled(),      button("stop_button")->isEnabled(),
            button("quick_stop_button")->isEnabled(), button("clear_button")->isEnabled()};
    };
    // Nothing loaded, idle.
    EXPECT_EQ(states(), (std::vector<bool>{false, false, false, false, false, true}));

    load_prompts({"a", "b"});
    EXPECT_EQ(states(), (std::vector<bool>{true, true, false, false, false, true}));

    push_events({RunStartedEvent{}});
    EXPECT_EQ(states(), (std::vector<bool>{false, false, false, true, true, false}));
    // The prompt buttons, the text box, the output dock and the settings stay usable.
    for (const char* name : {"load_text_button", "upload_button", "open_prompt_button",
                             "reload_prompt_button", "browse_button", "open_folder_button"}) {
        EXPECT_TRUE(button(name)->isEnabled()) << name;
    }
    EXPECT_TRUE(find<QPlainTextEdit>("prompt_textbox")->isEnabled());
    EXPECT_TRUE(menu("model_menu")->isEnabled());

    // Ends without failures: Retry Failed stays disabled.
    push_events({RunFinishedEvent{}});
    EXPECT_EQ(states(), (std::vector<bool>{true, true, false, false, false, true}));
    // Ends with a failure: Retry Failed is enabled.
    play_batch({}, testing::prompt_items({"b"}));
    EXPECT_EQ(states(), (std::vector<bool>{true, true, true, false, false, true}));
}

TEST_F(WorkPanelsTest, BrowseRebuildsThePreviewBeforeTheLogLine) {
    TempDir chosen;
    std::ofstream(chosen.path() / "a_cat.png") << "taken";
    load_prompts({"a cat"});
    ASSERT_EQ(column(4), std::vector<std::string>{"a_cat.png"});

    std::size_t log_lines_at_rebuild = 99;
    QObject::connect(table()->model(), &QAbstractItemModel::modelReset, app.get(),
                     [&] { log_lines_at_rebuild = log_messages().size(); });
    folder_answer = QString::fromStdString(chosen.path().string());
    QTest::mouseClick(button("browse_button"), Qt::LeftButton);

    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].kind, "folder");
    EXPECT_EQ(dialogs[0].title, "Choose output folder");
    EXPECT_EQ(app->settings().output_folder_var.get(), chosen.path().string());
    EXPECT_EQ(find<QLineEdit>("output_folder_entry")->text().toStdString(), chosen.path().string());
    EXPECT_EQ(column(4), std::vector<std::string>{"a_cat-2.png"});
    EXPECT_EQ(log_lines_at_rebuild, 0u);
    EXPECT_EQ(log_messages(),
              std::vector<std::string>{"Output folder set to: " + chosen.path().string()});
}

TEST_F(WorkPanelsTest, BrowseCancelledChangesNothing) {
    folder_answer.clear();
    QTest::mouseClick(button("browse_button"), Qt::LeftButton);
    EXPECT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(app->settings().output_folder_var.get(), "");
    EXPECT_TRUE(log_messages().empty());
}

TEST_F(WorkPanelsTest, OpenFolderWithABlankFolderAsksForOne) {
    type_into("output_folder_entry", QStringLiteral("   "));
    QTest::mouseClick(button("open_folder_button"), Qt::LeftButton);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].kind, "info");
    EXPECT_EQ(dialogs[0].title, "No folder selected");
    EXPECT_EQ(dialogs[0].text, "Choose an output folder first.");
    EXPECT_TRUE(log_messages().empty());
}

TEST_F(WorkPanelsTest, OpenFolderCreatesTheFolderWithParentsAndOpensIt) {
    TempDir dir;
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    const fs::path record = dir.path() / "opened.txt";
    testing::write_script(bin / "xdg-open", "printf '%s' \"$1\" > '" + record.string() + "'");
    ScopedEnv path("PATH", bin.string());
    const fs::path target = dir.path() / "renders" / "2026" / "batch";
    type_into("output_folder_entry", QString::fromStdString(target.string()));
    QTest::mouseClick(button("open_folder_button"), Qt::LeftButton);
    EXPECT_TRUE(fs::is_directory(target));
    for (int i = 0; i < 100 && !fs::exists(record); ++i) {
        QTest::qWait(20);
    }
    QTest::qWait(50);
    std::ifstream in(record);
    std::string opened((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(opened, target.string());
    EXPECT_TRUE(dialogs.empty());
    EXPECT_TRUE(log_messages().empty()) << "success is not logged";
}

TEST_F(WorkPanelsTest, OpenFolderWithoutASystemOpener) {
    TempDir dir;
    ScopedEnv path("PATH", (dir.path() / "nothing-here").string());
    const fs::path target = dir.path() / "out";
    type_into("output_folder_entry", QString::fromStdString(target.string()));
    QTest::mouseClick(button("open_folder_button"), Qt::LeftButton);
    const std::string message =
        "Could not find a system opener for this platform. Open the file or folder manually.";
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].kind, "error");
    EXPECT_EQ(dialogs[0].title, "Could not open output folder");
    EXPECT_EQ(dialogs[0].text, message);
    EXPECT_EQ(log_messages(), std::vector<std::string>{"Could not open output folder: " + message});
    // The folder made before the opener failed stays.
    EXPECT_TRUE(fs::is_directory(target));
}

TEST_F(WorkPanelsTest, OpenFolderThatCannotBeCreatedOpensNothing) {
    TempDir dir;
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    const fs::path record = dir.path() / "opened.txt";
    testing::write_script(bin / "xdg-open", "printf '%s' \"$1\" > '" + record.string() + "'");
    ScopedEnv path("PATH", bin.string());
    std::ofstream(dir.path() / "a-file") << "x";
    const fs::path target = dir.path() / "a-file" / "sub";
    type_into("output_folder_entry", QString::fromStdString(target.string()));
    QTest::mouseClick(button("open_folder_button"), Qt::LeftButton);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].kind, "error");
    EXPECT_EQ(dialogs[0].title, "Could not open output folder");
    EXPECT_EQ(dialogs[0].text.rfind("The folder " + target.string() + " could not be created: ", 0),
              0u)
        << dialogs[0].text;
    ASSERT_EQ(log_messages().size(), 1u);
    EXPECT_EQ(log_messages()[0], "Could not open output folder: " + dialogs[0].text);
    QTest::qWait(100);
    EXPECT_FALSE(fs::exists(record));
}

}  // namespace
}  // namespace tk::ui
