// The window with 10,000 prompts loaded: one keystroke in Filename Prefix (the settings write,
// the preview rebuild, the table refresh, the notes and one repaint); an engine switch, a mode
// switch and a preset switch with every setting write they cascade into; next to refilling an
// item-based QTreeWidget with the same 10,000 rows; the keystroke again with "Skip prompts
// already generated here" ticked, in an output folder holding 2,000 of the results, with the
// program started from inside that folder. Offscreen.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "batch_image_generator/generator/planning/planning.h"
#include "batch_image_generator/generator/records/manifest.h"
#include "batch_image_generator/ui/main_window.h"
#include "batch_image_generator/ui/preview_table_model.h"
#include "batch_image_generator/ui/theme.h"

namespace {

namespace fs = std::filesystem;

constexpr int ITEM_COUNT = 10000;

// One window with 10,000 prompts, an empty output folder and an application folder of its own.
struct Scene {
    fs::path base;
    std::unique_ptr<tk::ui::BatchImageGeneratorApp> window;
    QLineEdit* prefix_entry = nullptr;
    QTableView* table = nullptr;

    explicit Scene(const std::string& name = "main")
        : base(fs::temp_directory_path() /
               ("tk-bench-window-" + std::to_string(::getpid()) + "-" + name)) {
        fs::create_directories(base / "app");
        fs::create_directories(base / "out");
        window = std::make_unique<tk::ui::BatchImageGeneratorApp>(
            tk::ui::AppPaths::for_app_root(base / "app"));
        // The start size, whatever the size of the offscreen screen.
        window->resize(1500, 940);
        window->show();
        QApplication::processEvents();
        window->settings().output_folder_var.set((base / "out").string());
        tk::PromptItems items;
        for (int i = 1; i <= ITEM_COUNT; ++i) {
            items.push_back(std::make_shared<const tk::PromptItem>(tk::PromptItem{
                .prompt = "pixel knight number " + std::to_string(i) + " with a glowing sword",
                .category = i % 3 == 0 ? "heroes/knights" : ""}));
        }
        window->load_items(std::move(items));
        prefix_entry = window->findChild<QLineEdit*>(QStringLiteral("filename_prefix_entry"));
        table = window->findChild<QTableView*>(QStringLiteral("preview_tree"));
        prefix_entry->setFocus();
        QApplication::processEvents();
    }
    ~Scene() {
        window.reset();
        std::error_code ec;
        fs::remove_all(base, ec);
    }
};

// The same 10,000 prompts, with "skip what is done" ticked and an output folder whose records
// hold successful results of the first 2,000 of them (their files exist).
struct SkipScene {
    static constexpr int DONE_COUNT = 2000;
    Scene scene{"skip"};
    fs::path out = scene.base / "out";

    SkipScene() {
        const tk::RunSettings settings = scene.window->collect_settings();
        tk::PromptItems done(scene.window->loaded_items().begin(),
                             scene.window->loaded_items().begin() + DONE_COUNT);
        const std::vector<tk::PreviewRow> rows = tk::build_preview_rows(done, settings);
        tk::ManifestStore store(out);
        tk::RunRecord run;
        run.run_id = "run-20260101-000000-0000bench";
        store.start_run(run);
        for (int i = 0; i < DONE_COUNT; ++i) {
            const tk::PreviewRow& row = rows[static_cast<std::size_t>(i)];
            const fs::path path = fs::path(row.output_path);
            fs::create_directories(path.parent_path());
            std::ofstream(path) << "png";
            tk::ResultEntry entry;
            entry.run_id = run.run_id;
            entry.index = i + 1;
            entry.status = tk::EntryStatus::success;
            entry.filename = row.filename;
            entry.prompt = done[static_cast<std::size_t>(i)]->prompt;
            entry.final_prompt = entry.prompt;
            entry.category = done[static_cast<std::size_t>(i)]->category;
            entry.output_path = fs::absolute(path).string();
            entry.attempts = 1;
            entry.settings.provider = tk::Provider::openai;
            entry.settings.generation_mode = tk::GenerationMode::image;
            entry.settings.model = row.model;
            entry.settings.output_format = row.output_format;
            store.append_entry(entry);
        }
        scene.window->settings().skip_done_var.set(true);
        QApplication::processEvents();
    }
};

// Made on first use and destroyed by main while the application object still exists.
std::unique_ptr<SkipScene>& skip_scene_holder() {
    static std::unique_ptr<SkipScene> instance;
    return instance;
}

SkipScene& skip_scene() {
    std::unique_ptr<SkipScene>& instance = skip_scene_holder();
    if (!instance) {
        instance = std::make_unique<SkipScene>();
    }
    return *instance;
}

// Made on first use and destroyed by main while the application object still exists.
std::unique_ptr<Scene>& scene_holder() {
    static std::unique_ptr<Scene> instance;
    return instance;
}

Scene& scene() {
    std::unique_ptr<Scene>& instance = scene_holder();
    if (!instance) {
        instance = std::make_unique<Scene>();
    }
    return *instance;
}

// A key typed into Filename Prefix, then taken back, each followed by one repaint of the table.
void BM_FilenamePrefixKeystroke(benchmark::State& state) {
    Scene& s = scene();
    bool add = true;
    for (auto _ : state) {
        if (add) {
            QTest::keyClick(s.prefix_entry, Qt::Key_E);
        } else {
            QTest::keyClick(s.prefix_entry, Qt::Key_Backspace);
        }
        add = !add;
        s.table->viewport()->repaint();
    }
    if (s.table->model()->rowCount() != ITEM_COUNT) {
        state.SkipWithError("the preview table does not hold every row");
    }
    state.SetLabel("10,000 rows");
}
BENCHMARK(BM_FilenamePrefixKeystroke)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The keystroke with "skip what is done" ticked and 2,000 of the 10,000 prompts done, typed in
// a program whose working folder is the output folder.
void BM_FilenamePrefixKeystrokeSkippingDone(benchmark::State& state) {
    SkipScene& skip = skip_scene();
    Scene& s = skip.scene;
    const fs::path started_in = fs::current_path();
    fs::current_path(skip.out);
    s.prefix_entry->setFocus();
    bool add = true;
    for (auto _ : state) {
        if (add) {
            QTest::keyClick(s.prefix_entry, Qt::Key_E);
        } else {
            QTest::keyClick(s.prefix_entry, Qt::Key_Backspace);
        }
        add = !add;
        s.table->viewport()->repaint();
    }
    fs::current_path(started_in);
    auto* model = static_cast<tk::ui::PreviewTableModel*>(s.table->model());
    int skipped = 0;
    for (int row = 0; row < model->rowCount(); ++row) {
        skipped += model->is_skipped(row) ? 1 : 0;
    }
    if (model->rowCount() != ITEM_COUNT || skipped != SkipScene::DONE_COUNT) {
        state.SkipWithError("the preview table does not hold every row with the done ones marked");
    }
    state.SetLabel("10,000 rows, 2,000 done, started in the output folder");
}
BENCHMARK(BM_FilenamePrefixKeystrokeSkippingDone)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Clicks segment `text` of the named segmented switch, then repaints the table once.
void click_segment(Scene& s, const char* switch_name, const char* text) {
    auto* button = s.window->findChild<QPushButton*>(QString::fromLatin1(switch_name) + "_" +
                                                     QString::fromLatin1(text));
    QTest::mouseClick(button, Qt::LeftButton);
    s.table->viewport()->repaint();
}

// A switch flipped back and forth; each flip rebuilds the preview once and repaints the table.
struct Switch {
    const char* label;
    std::function<void(Scene&)> before;
    std::function<void(Scene&, bool there)> flip;
};

void set_preset(Scene& s, const char* preset) {
    s.window->settings().local_preset_var.set(preset);
    s.table->viewport()->repaint();
}

// The state every switch case starts from and leaves behind, whatever ran before it: the openai
// engine in image mode, with the manual local preset chosen.
void set_start_state(Scene& s) {
    click_segment(s, "provider_segmented", "comfyui");
    set_preset(s, "Manual / Custom Workflow");
    click_segment(s, "provider_segmented", "openai");
    click_segment(s, "mode_segmented", "image");
}

const Switch SWITCHES[] = {
    // ENGINE between openai and comfyui: each click rebuilds the controls, writes the model,
    // size, quality, format and transparency values and refreshes the preview.
    {"engine", [](Scene&) {},
     [](Scene& s, bool there) {
         click_segment(s, "provider_segmented", there ? "comfyui" : "openai");
     }},
    // MODE between image and video with the openai engine.
    {"mode", [](Scene&) {},
     [](Scene& s, bool there) { click_segment(s, "mode_segmented", there ? "video" : "image"); }},
    // With the comfyui engine, the local preset between the manual preset (image) and a video
    // preset: the mode follows, then the model folder, input and expected output.
    {"preset", [](Scene& s) { click_segment(s, "provider_segmented", "comfyui"); },
     [](Scene& s, bool there) {
         set_preset(s, there ? "Wan 2.1 T2V 1.3B" : "Manual / Custom Workflow");
     }},
};

// Argument: the index of the switch in SWITCHES.
void BM_Switch(benchmark::State& state) {
    Scene& s = scene();
    const Switch& flipped = SWITCHES[state.range(0)];
    set_start_state(s);
    flipped.before(s);
    bool there = true;
    for (auto _ : state) {
        flipped.flip(s, there);
        there = !there;
    }
    set_start_state(s);
    state.SetLabel(std::string("10,000 rows, one ") + flipped.label + " switch");
}
BENCHMARK(BM_Switch)
    ->ArgName("switch")
    ->DenseRange(0, static_cast<int>(std::size(SWITCHES)) - 1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// Where the keystroke's time goes: the planner alone.
void BM_PreviewRowsOnly(benchmark::State& state) {
    Scene& s = scene();
    const tk::RunSettings settings = s.window->collect_settings();
    for (auto _ : state) {
        benchmark::DoNotOptimize(tk::build_preview_rows(s.window->loaded_items(), settings));
    }
}
BENCHMARK(BM_PreviewRowsOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Where the keystroke's time goes: the table model reset and one repaint.
void BM_TableModelResetAndRepaint(benchmark::State& state) {
    Scene& s = scene();
    auto* model = static_cast<tk::ui::PreviewTableModel*>(s.table->model());
    const std::vector<tk::PreviewRow> rows = model->rows();
    for (auto _ : state) {
        model->set_rows(rows);
        s.table->viewport()->repaint();
    }
}
BENCHMARK(BM_TableModelResetAndRepaint)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The item-based alternative: clear a QTreeWidget and fill it with the same 10,000 rows, then
// repaint it once. `uniform` turns on QTreeView's uniform row heights, its usual speed-up.
void refill_tree_widget(benchmark::State& state, bool uniform) {
    Scene& s = scene();
    const std::vector<tk::PreviewRow> rows =
        static_cast<tk::ui::PreviewTableModel*>(s.table->model())->rows();
    QTreeWidget tree;
    tree.setColumnCount(9);
    tree.setRootIsDecorated(false);
    tree.setUniformRowHeights(uniform);
    tree.resize(860, 420);
    tree.show();
    QApplication::processEvents();
    for (auto _ : state) {
        tree.clear();
        QList<QTreeWidgetItem*> items;
        items.reserve(static_cast<qsizetype>(rows.size()));
        for (const tk::PreviewRow& row : rows) {
            items.append(new QTreeWidgetItem(QStringList{
                QString::fromStdString(row.row), QString::fromStdString(row.mode),
                QString::fromStdString(row.prompt), QString::fromStdString(row.category),
                QString::fromStdString(row.filename), QString::fromStdString(row.size),
                QString::fromStdString(row.seconds), QString::fromStdString(row.quality),
                QString::fromStdString(row.background)}));
        }
        tree.addTopLevelItems(items);
        tree.viewport()->repaint();
    }
    state.SetLabel("10,000 rows");
}

void BM_TreeWidgetRefill(benchmark::State& state) {
    refill_tree_widget(state, false);
}
BENCHMARK(BM_TreeWidgetRefill)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_TreeWidgetRefillUniformRows(benchmark::State& state) {
    refill_tree_widget(state, true);
}
BENCHMARK(BM_TreeWidgetRefillUniformRows)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    tk::ui::apply_application_theme(app);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    skip_scene_holder().reset();
    scene_holder().reset();
    return 0;
}
