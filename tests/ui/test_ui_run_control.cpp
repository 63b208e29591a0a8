// Running batches from the window against the loopback OpenAI and ComfyUI servers: start
// checks, live counters and log lines, files and records on disk, stop, retry, clear, the
// billing dialog, and the handling of single events.

#include <QAbstractItemModel>
#include <QBrush>
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTableView>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "batch_image_generator/generator/records/manifest.h"
#include "batch_image_generator/generator/view/progress_text.h"
#include "batch_image_generator/support/json.h"
#include "batch_image_generator/ui/run_controller.h"
#include "batch_image_generator/ui/theme.h"
#include "tests/support/comfyui_test_server.h"
#include "tests/support/openai_test_server.h"
#include "tests/ui/ui_test_support.h"

namespace tk::ui {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WindowTest;
using tk::testing::OpenAIReply;
using tk::testing::OpenAITestServer;

std::vector<fs::path> media_files(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name != "manifest.json" && name != "generation_log.csv") {
            out.push_back(entry.path());
        }
    }
    return out;
}

Json read_json(const fs::path& path) {
    std::ifstream in(path);
    return Json::parse(in);
}

class RunControlTest : public testing::OpenAIWindowTest {
  protected:
    void SetUp() override {
        OpenAIWindowTest::SetUp();
        type_into("output_folder_entry", QString::fromStdString(out.path().string()));
    }

    bool enabled(const char* name) { return find<QPushButton>(name)->isEnabled(); }
    void upload(const fs::path& path) {
        file_answer = QString::fromStdString(path.string());
        click("upload_button");
    }
    void load_text(const std::string& text) {
        find<QPlainTextEdit>("prompt_textbox")->setPlainText(QString::fromStdString(text));
        click("load_text_button");
    }
    // Lets the event loop deliver the batch's events until it is over.
    void wait_until_idle(int seconds = 30) {
        for (int i = 0; i < seconds * 50 && running(); ++i) {
            QTest::qWait(20);
        }
        ASSERT_FALSE(running()) << "the batch did not finish";
    }
    bool logged(const std::string& line) {
        const auto lines = log_messages();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    void wait_for_log_prefix(const std::string& prefix) {
        for (int i = 0; i < 1500; ++i) {
            for (const std::string& line : log_messages()) {
                if (line.rfind(prefix, 0) == 0) {
                    return;
                }
            }
            QTest::qWait(20);
        }
        FAIL() << "no log line starting with " << prefix;
    }
    std::size_t count_dialogs(const std::string& title) {
        return static_cast<std::size_t>(std::count_if(
            dialogs.begin(), dialogs.end(), [&](const auto& d) { return d.title == title; }));
    }
    void push(const BatchEvent& event) { testing::post_events(*app, {event}); }
    // Index in the Run History of the last "Starting ... batch for ..." line.
    std::ptrdiff_t last_batch_start(const std::vector<std::string>& lines) const {
        const auto found = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) {
            return l.rfind("Starting ", 0) == 0 && l.find(" batch for ") != std::string::npos;
        });
        return found == lines.rend() ? -1 : std::distance(found, lines.rend()) - 1;
    }
    // The prompts of the image requests the server received, in order.
    std::vector<std::string> requested_prompts() const {
        std::vector<std::string> out;
        for (const auto& request : server.requests_to("POST", "/v1/images/generations")) {
            out.push_back(request.json ? request.json->value("prompt", "") : "");
        }
        return out;
    }
};

TEST_F(RunControlTest, CsvAndJsonLinesBatchesRunToTheEndWithFilesAndRecords) {
    const fs::path examples = fs::path(TK_SOURCE_DIR) / "examples";
    int runs = 0;
    for (const char* name : {"prompts.csv", "prompts.jsonl.json"}) {
        SCOPED_TRACE(name);
        ++runs;
        upload(examples / name);
        const std::size_t count = app->loaded_items().size();
        ASSERT_GE(count, 3u);
        click("generate_button");
        EXPECT_TRUE(running());
        EXPECT_FALSE(enabled("generate_button"));
        EXPECT_FALSE(enabled("clear_button"));
        EXPECT_TRUE(enabled("stop_button"));
        EXPECT_TRUE(enabled("quick_stop_button"));
        wait_until_idle();
        const std::string n = std::to_string(count);
        EXPECT_EQ(label_text("total_value_label"), n);
        EXPECT_EQ(label_text("completed_value_label"), n);
        EXPECT_EQ(label_text("failed_value_label"), "0");
        EXPECT_EQ(label_text("current_item_label"), "Done");
        EXPECT_DOUBLE_EQ(app->progress_fraction(), 1.0);
        EXPECT_TRUE(logged("Batch finished. Successes: " + n + ". Failures: 0."));
        const auto lines = log_messages();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.rfind("Saved ", 0) == 0; }),
                  static_cast<long>(count))
            << "one Saved line per item (Clear empties the log after each batch)";
        // The file dialogs, and the second list (the same prompts) is asked about once: the
        // test answers "Generate Again".
        EXPECT_EQ(count_dialogs("Prompts already generated"), runs == 2 ? 1u : 0u);
        EXPECT_EQ(dialogs.size(), static_cast<std::size_t>(runs + (runs == 2 ? 1 : 0)));
        EXPECT_TRUE(enabled("generate_button"));
        EXPECT_FALSE(enabled("stop_button"));
        EXPECT_FALSE(enabled("retry_button"));
        click("clear_button");
    }
    // Every media file is a whole PNG; both runs are recorded.
    const auto files = media_files(out.path());
    EXPECT_GE(files.size(), 6u);
    for (const fs::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(bytes, tk::testing::small_png_bytes()) << file;
    }
    const Json manifest = read_json(out.path() / "manifest.json");
    ASSERT_EQ(manifest.at("runs").size(), 2u);
    EXPECT_EQ(manifest.at("entries").size(), files.size());
    EXPECT_TRUE(fs::exists(out.path() / "generation_log.csv"));
}

TEST_F(RunControlTest, RetryFailedRunsOnlyTheTwoFailures) {
    server.push_image_reply(OpenAIReply::image(tk::testing::small_png_bytes()));
    server.push_image_reply(OpenAIReply::invalid_request("Prompt two was rejected."));
    server.push_image_reply(OpenAIReply::image(tk::testing::small_png_bytes()));
    server.push_image_reply(OpenAIReply::invalid_request("Prompt four was rejected."));
    load_text("one\ntwo\nthree\nfour");
    click("quick_generate_button");
    wait_until_idle();
    EXPECT_EQ(label_text("completed_value_label"), "4");
    EXPECT_EQ(label_text("failed_value_label"), "2");
    EXPECT_DOUBLE_EQ(app->progress_fraction(), 1.0);
    EXPECT_TRUE(logged("Batch finished. Successes: 2. Failures: 2."));
    ASSERT_EQ(app->run_state().failed_items().size(), 2u);
    EXPECT_TRUE(enabled("retry_button"));
    EXPECT_TRUE(dialogs.empty()) << "a plain failure opens no dialog";

    click("retry_button");
    EXPECT_EQ(app->settings().source_var.get(), "Retrying 2 failed prompt(s)");
    EXPECT_EQ(table_cells().size(), 2u);
    wait_until_idle();
    const auto lines = log_messages();
    const auto retry = std::find(lines.begin(), lines.end(), "Retrying 2 failed prompt(s).");
    ASSERT_NE(retry, lines.end());
    ASSERT_NE(retry + 1, lines.end());
    EXPECT_EQ((retry + 1)->rfind("Starting openai image batch for 2 prompt(s) using ", 0), 0u);
    EXPECT_EQ(lines.back(), "Batch finished. Successes: 2. Failures: 0.");
    EXPECT_EQ(label_text("total_value_label"), "2");
    EXPECT_TRUE(app->run_state().failed_items().empty());
    EXPECT_FALSE(enabled("retry_button"));
    ASSERT_EQ(app->loaded_items().size(), 2u);
    EXPECT_EQ(app->loaded_items()[0]->prompt, "two");
    EXPECT_EQ(app->loaded_items()[1]->row_number, 4) << "items keep their rows";
}

// After a restart the last batch's failures are gone from memory, but the output folder's
// records still hold them: Retry Failed queues those, with the values the items carried, and
// asks as any run does when some of them have results here since.
TEST_F(RunControlTest, RetryFailedAfterARestartTakesTheFailuresFromTheFolderRecords) {
    server.push_image_reply(OpenAIReply::invalid_request("Prompt one was rejected."));
    server.push_image_reply(OpenAIReply::image(tk::testing::small_png_bytes()));
    server.push_image_reply(OpenAIReply::invalid_request("Prompt three was rejected."));
    load_text("one\ntwo\nthree");
    click("generate_button");
    wait_until_idle();
    // Another list generates "three" since (its row is another item, so its failure stays).
    load_text("three");
    click("generate_button");
    wait_until_idle();
    ASSERT_TRUE(app->run_state().failed_items().empty());

    open_window();
    EXPECT_FALSE(enabled("retry_button")) << "no output folder chosen yet";
    app->settings().output_folder_var.set(out.path().string());
    ASSERT_TRUE(QTest::qWaitFor([this] { return enabled("retry_button"); }, 5000));

    const std::size_t requests_before = requested_prompts().size();
    ask_answer = 0;  // Skip Them
    click("retry_button");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Prompts already generated");
    EXPECT_EQ(dialogs[0].text,
              "1 of 2 prompts already have results in this output folder. Skip them, or "
              "generate them again?");
    EXPECT_EQ(app->settings().source_var.get(), "Retrying 2 failed prompt(s)");
    EXPECT_TRUE(logged("Retrying 2 failed prompt(s) recorded in the output folder."));
    ASSERT_EQ(app->loaded_items().size(), 2u);
    EXPECT_EQ(app->loaded_items()[0]->prompt, "one");
    EXPECT_EQ(app->loaded_items()[1]->row_number, 3);
    wait_until_idle();
    const std::vector<std::string> prompts = requested_prompts();
    EXPECT_EQ(std::vector<std::string>(
                  prompts.begin() + static_cast<std::ptrdiff_t>(requests_before), prompts.end()),
              std::vector<std::string>{"one"});
}

// A stop ends the request under way at once: nothing of it is kept, the run is cancelled.
TEST_F(RunControlTest, StopMidBatchEndsTheRequestUnderWay) {
    for (int i = 0; i < 5; ++i) {
        server.push_image_reply(OpenAIReply::slow(milliseconds(400)));
    }
    load_text("a\nb\nc\nd\ne");
    click("generate_button");
    wait_for_log_prefix("Starting image: a");
    click("stop_button");
    click("quick_stop_button");
    const std::string stop_line =
        "Stop requested. The current item may still finish or stop on its next safe checkpoint.";
    const auto lines = log_messages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), stop_line), 2);
    dialogs.clear();
    click("stop_button");
    QTest::mouseClick(find<QPushButton>("clear_button"), Qt::LeftButton);
    wait_until_idle();
    EXPECT_EQ(label_text("current_item_label"), "Stopped");
    EXPECT_TRUE(logged("Batch stopped. Successes: 0. Failures: 0."));
    EXPECT_EQ(label_text("completed_value_label"), "0");
    EXPECT_TRUE(media_files(out.path()).empty());
    const Json manifest = read_json(out.path() / "manifest.json");
    EXPECT_EQ(manifest.at("runs").at(0).at("status"), "cancelled");
    EXPECT_TRUE(enabled("generate_button"));
}

TEST_F(RunControlTest, ClearDuringARunChangesNothing) {
    load_text("a\nb");
    push(RunStartedEvent{});
    app->clear_ui();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].kind, "info");
    EXPECT_EQ(dialogs[0].title, "Batch running");
    EXPECT_EQ(dialogs[0].text, "Stop the current batch before clearing the UI.");
    EXPECT_EQ(app->loaded_items().size(), 2u);
    app->start_generation();
    EXPECT_EQ(dialogs.size(), 1u) << "a start while running is ignored";
    push(RunFinishedEvent{});
}

TEST_F(RunControlTest, BillingDialogOncePerDistinctMessageAndTheBatchEndsAtTheFailure) {
    // Every round: "a" succeeds, "b" hits the billing limit, "c" is never requested.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        server.push_image_reply(OpenAIReply::image(tk::testing::small_png_bytes()));
        server.push_image_reply(OpenAIReply::billing_hard_limit());
        load_text("a\nb\nc");
        click("generate_button");
        wait_until_idle();
        EXPECT_EQ(requested_prompts().size(), 2u * static_cast<std::size_t>(round + 1));
        EXPECT_EQ(label_text("current_item_label"), "Stopped");
        EXPECT_TRUE(logged("Batch stopped. Successes: 1. Failures: 1."));
        EXPECT_FALSE(
            logged("Stop requested. The current item may still finish or stop on its "
                   "next safe checkpoint."));
        ASSERT_EQ(app->run_state().failed_items().size(), 1u);
        EXPECT_EQ(app->run_state().failed_items()[0]->prompt, "b");
        // The same message in a later batch, and after Clear, opens no second dialog.
        ASSERT_EQ(count_dialogs("OpenAI Billing / Quota Error"), 1u);
        click("clear_button");
    }
    const auto dialog = std::find_if(dialogs.begin(), dialogs.end(), [](const auto& d) {
        return d.title == "OpenAI Billing / Quota Error";
    });
    EXPECT_EQ(dialog->kind, "error");
    EXPECT_NE(dialog->text.find("\n\nThis is coming from your OpenAI account billing or quota "
                                "settings, not from the GUI. The current batch will stop now. "
                                "After you fix billing, use Retry Failed."),
              std::string::npos);
}

struct StartCheckCase {
    const char* name;
    std::function<void()> setup;
    std::string title;
    std::string text;
};

TEST_F(RunControlTest, StartChecksShowTheirDialogInTableOrder) {
    const std::vector<StartCheckCase> cases = {
        {"nothing loaded", [] {}, "No prompts loaded",
         "Load prompts from text or a file before generating."},
        {"blank rows only",
         [this] {
             load_prompts({"  ", "\t"});
         },
         "No usable prompts", "All loaded rows are blank. Add prompt text before generating."},
        {"key missing",
         [this] {
             load_prompts({"a"});
             key.reset();
             key = std::make_unique<ScopedEnv>("OPENAI_API_KEY", "");
         },
         "Missing OPENAI_API_KEY",
         "Set OPENAI_API_KEY in your environment before running the app."},
        {"model node before prompt node",
         [this] {
             load_prompts({"a"});
             app->settings().provider_var.set("comfyui");
             app->settings().local_workflow_path_var.set("/some/workflow.json");
             app->settings().local_model_name_var.set("model.safetensors");
             app->settings().local_model_node_var.set("");
             app->settings().local_prompt_node_var.set("");
         },
         "Missing model node",
         "Choose a ComfyUI model node id or title when using a model override."},
        {"no output folder",
         [this] {
             load_prompts({"a"});
             app->settings().output_folder_var.set("  ");
         },
         "Missing output folder", "Choose an output folder before generating."},
        {"transparent jpeg",
         [this] {
             load_prompts({"a"});
             app->settings().output_format_var.set("jpeg");
             app->settings().transparent_var.set(true);
         },
         "Invalid format/background combination",
         "Transparent background is only supported with PNG or WebP output."},
    };
    for (const StartCheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        open_window();
        dialogs.clear();
        type_into("output_folder_entry", QString::fromStdString(out.path().string()));
        key.reset();
        key = std::make_unique<ScopedEnv>("OPENAI_API_KEY", server.api_key());
        c.setup();
        app->start_generation();
        ASSERT_EQ(dialogs.size(), 1u);
        EXPECT_EQ(dialogs[0].kind, "error");
        EXPECT_EQ(dialogs[0].title, c.title);
        EXPECT_EQ(dialogs[0].text, c.text);
        EXPECT_FALSE(running());
        for (const std::string& line : log_messages()) {
            EXPECT_EQ(line.rfind("Starting", 0), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(RunControlTest, SkippedBlankRowsAreLoggedEvenWhenACheckStopsTheStart) {
    load_prompts({"a", "   ", "b"});
    key.reset();
    key = std::make_unique<ScopedEnv>("OPENAI_API_KEY", "");
    click("generate_button");
    EXPECT_EQ(log_messages().back(), "Skipped 1 blank prompt row(s) before starting the batch.");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Missing OPENAI_API_KEY");
}

TEST_F(RunControlTest, RunnerThatCannotBeBuiltReturnsToIdle) {
    load_prompts({"a", "b"});
    play_batch({}, testing::prompt_items({"old"}));
    app->findChild<QPlainTextEdit*>(QStringLiteral("log_textbox"))->clear();
    app->settings().provider_var.set("comfyui");
    app->settings().local_workflow_path_var.set((out.path() / "missing.json").string());
    app->settings().local_prompt_node_var.set("3");
    click("generate_button");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Could not start batch");
    const auto lines = log_messages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Starting comfyui image batch for 2 prompt(s) using workflow-defined "
                             "(Manual / Custom Workflow | missing.json | png).",
                             0),
              0u);
    EXPECT_EQ(lines[1], "Could not start batch: " + dialogs[0].text);
    EXPECT_FALSE(running());
    EXPECT_EQ(label_text("completed_value_label"), "0");
    EXPECT_TRUE(app->run_state().failed_items().empty());
    EXPECT_FALSE(enabled("retry_button"));
    EXPECT_TRUE(enabled("generate_button"));
}

TEST_F(RunControlTest, ComfyUIVideoBatchLogsJobStatusLines) {
    tk::testing::ComfyUITestServer comfy;
    comfy.set_history_polls_until_done(3);
    load_text("a misty forest");
    click_segment("provider_segmented", "comfyui");
    pick("local_preset_menu", std::string(LOCAL_PRESET_WAN));
    app->settings().local_server_url_var.set(comfy.base_url());
    app->settings().local_workflow_path_var.set(
        tk::testing::comfyui_fixture_path("workflows/wf_video_mp4.json"));
    app->settings().local_prompt_node_var.set("Positive Prompt");
    app->settings().local_prompt_input_var.set("value");
    click("generate_button");
    wait_until_idle();
    EXPECT_TRUE(logged("Batch finished. Successes: 1. Failures: 0."))
        << ::testing::PrintToString(log_messages());
    const auto lines = log_messages();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("Video job ", 0) == 0;
    })) << "ComfyUI video jobs report as Video job";
    EXPECT_EQ(media_files(out.path()).size(), 1u);
}

// The dock's extra servers share a batch with the main one: each gets prompts, the log names
// every server, and the names are those of a one-server run.
TEST_F(RunControlTest, ComfyUIBatchSharedWithAnExtraServerFromTheDock) {
    tk::testing::ComfyUITestServer main_server;
    tk::testing::ComfyUITestServer extra_server;
    load_prompts({"a red fox", "a red fox", "a grey owl", "a grey owl", "a lynx", "a lynx"});
    click_segment("provider_segmented", "comfyui");
    app->settings().local_server_url_var.set(main_server.base_url());
    app->settings().local_workflow_path_var.set(
        tk::testing::comfyui_fixture_path("workflows/wf_image.json"));
    app->settings().local_prompt_node_var.set("Positive Prompt");
    app->settings().local_prompt_input_var.set("value");
    type_into("local_extra_servers_entry",
              QString::fromStdString(" " + extra_server.base_url() + "/ , "));
    click("generate_button");
    wait_until_idle();
    EXPECT_TRUE(logged("Batch finished. Successes: 6. Failures: 0."))
        << ::testing::PrintToString(log_messages());
    EXPECT_TRUE(
        logged("ComfyUI servers: " + main_server.base_url() + ", " + extra_server.base_url()))
        << ::testing::PrintToString(log_messages());
    EXPECT_GT(main_server.count("POST", "/prompt"), 0u);
    EXPECT_GT(extra_server.count("POST", "/prompt"), 0u);
    std::vector<std::string> names;
    for (const auto& file : media_files(out.path())) {
        names.push_back(file.filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a_grey_owl-2.png", "a_grey_owl.png", "a_lynx-2.png",
                                               "a_lynx.png", "a_red_fox-2.png", "a_red_fox.png"}));
}

// One prompt with four results and a new random seed for every item: the preview shows four
// rows with the row's workflow input, the dock's start entry is only for the fixed seed, and the
// run saves four different files, each log line naming its seed. Back on OpenAI the dock and its
// seed are gone.
TEST_F(RunControlTest, FourResultsOfOnePromptWithRandomSeedsAreFourDifferentFiles) {
    tk::testing::ComfyUITestServer comfy;
    TempDir workflows;
    Json workflow = tk::testing::load_comfyui_fixture_workflow("wf_image.json");
    workflow["4"] = {{"class_type", "KSampler"},
                     {"inputs", {{"seed", 1}, {"steps", 20}, {"model", Json::array({"9", 0})}}}};
    const fs::path workflow_path = workflows.path() / "sampler.json";
    tk::testing::write_file(workflow_path, workflow.dump());

    const fs::path csv = workflows.path() / "prompts.csv";
    tk::testing::write_file(csv, "prompt,node:4.steps\na red fox,30\n");
    file_answer = QString::fromStdString(csv.string());
    click("upload_button");
    click_segment("provider_segmented", "comfyui");
    app->settings().local_server_url_var.set(comfy.base_url());
    app->settings().local_workflow_path_var.set(workflow_path.string());
    app->settings().local_prompt_node_var.set("Positive Prompt");
    app->settings().local_prompt_input_var.set("value");
    find<QSpinBox>("results_per_prompt_spin")->setValue(4);
    auto* start = find<QLineEdit>("local_seed_start_entry");
    EXPECT_FALSE(start->isEnabled());
    pick("local_seed_menu", "Fixed + item number");
    EXPECT_TRUE(start->isEnabled());
    pick("local_seed_menu", "Random for every item");
    EXPECT_FALSE(start->isEnabled());

    const auto rows = table_cells();
    ASSERT_EQ(rows.size(), 4u);
    std::vector<std::string> names;
    for (const auto& row : rows) {
        names.push_back(row.at(4));
        ASSERT_EQ(row.size(), 10u);
        EXPECT_EQ(row.at(9), "4.steps=30");
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a_red_fox.png", "a_red_fox-2.png",
                                               "a_red_fox-3.png", "a_red_fox-4.png"}));

    click("generate_button");
    wait_until_idle();
    EXPECT_TRUE(logged("Batch finished. Successes: 4. Failures: 0."))
        << ::testing::PrintToString(log_messages());
    std::set<std::string> contents;
    for (const auto& file : media_files(out.path())) {
        contents.insert(tk::testing::read_file(file));
    }
    EXPECT_EQ(contents.size(), 4u);
    const auto lines = log_messages();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.starts_with("Saved ") &&
                                       l.find(" (seed ") != std::string::npos;
                            }),
              4);
    std::set<Json> seeds;
    for (const Json& body : comfy.queued_bodies()) {
        seeds.insert(body["prompt"]["4"]["inputs"]["seed"]);
        EXPECT_EQ(body["prompt"]["4"]["inputs"]["steps"], 30);
    }
    EXPECT_EQ(seeds.size(), 4u);

    click_segment("provider_segmented", "openai");
    EXPECT_FALSE(start->isVisible());
    EXPECT_FALSE(find<QWidget>("local_seed_menu")->isVisible());
}

// True when `widget` is shown whole: inside each of its ancestors up to the window, so that
// neither a scrolled viewport nor the window's edge cuts it off.
bool shown_whole(const QWidget* widget, const QWidget* window) {
    if (!widget->isVisible()) {
        return false;
    }
    for (const QWidget* ancestor = widget->parentWidget(); ancestor != nullptr;
         ancestor = ancestor->parentWidget()) {
        if (!ancestor->rect().contains(QRect(widget->mapTo(ancestor, QPoint()), widget->size()))) {
            return false;
        }
        if (ancestor == window) {
            break;
        }
    }
    return true;
}

TEST_F(RunControlTest, CountersProgressAndStopStayInViewWhileABatchRuns) {
    tk::testing::ComfyUITestServer comfy;
    comfy.set_job_duration(milliseconds(3000));
    for (const QSize size : {QSize(1500, 940), QSize(1300, 820)}) {
        for (const char* engine : {"openai", "comfyui"}) {
            SCOPED_TRACE(std::string(engine) + " at " + std::to_string(size.width()) + "x" +
                         std::to_string(size.height()));
            open_window();
            app->settings().output_folder_var.set(out.path().string());
            app->resize(size);
            load_text("a\nb\nc");
            click_segment("provider_segmented", engine);
            if (std::string(engine) == "comfyui") {
                app->settings().local_server_url_var.set(comfy.base_url());
                app->settings().local_workflow_path_var.set(
                    tk::testing::comfyui_fixture_path("workflows/wf_video_mp4.json"));
                pick("local_preset_menu", std::string(LOCAL_PRESET_WAN));
                app->settings().local_prompt_node_var.set("Positive Prompt");
                app->settings().local_prompt_input_var.set("value");
            } else {
                for (int i = 0; i < 3; ++i) {
                    server.push_image_reply(OpenAIReply::slow(milliseconds(3000)));
                }
            }
            click("generate_button");
            ASSERT_TRUE(running());
            // Also when the settings were scrolled to their end.
            auto* column = find<QScrollArea>("right_column");
            column->verticalScrollBar()->setValue(column->verticalScrollBar()->maximum());
            QTest::qWait(50);
            ASSERT_EQ(app->size(), size);
            for (const char* name :
                 {"total_value_label", "completed_value_label", "failed_value_label",
                  "current_item_label", "run_timing_label", "progress_bar", "quick_stop_button"}) {
                auto* widget = app->findChild<QWidget*>(QString::fromLatin1(name));
                ASSERT_NE(widget, nullptr) << name;
                EXPECT_TRUE(shown_whole(widget, app.get())) << name;
            }
            EXPECT_TRUE(find<QPushButton>("quick_stop_button")->isEnabled());
            click("quick_stop_button");
            wait_until_idle();
        }
    }
}

// Elapsed time, pace and time left in Run Telemetry, and the progress in the window title,
// from run_started on; the clock is the test's.
TEST_F(RunControlTest, TelemetryShowsThePaceAndTheTitleTheProgress) {
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    app->steady_clock = [&now] { return now; };
    EXPECT_EQ(app->windowTitle(), QStringLiteral("Tessaline Korvanta"));
    EXPECT_EQ(label_text("run_timing_label"), "-");
    const PromptItems items = testing::prompt_items({"a", "b", "c", "d"});
    const auto completed = [&](std::size_t i, EntryStatus status) {
        ItemCompletedEvent event;
        event.entry.status = status;
        event.entry.prompt = items[i]->prompt;
        event.entry.filename = items[i]->prompt + ".png";
        event.item = items[i];
        return event;
    };

    RunStartedEvent started;
    started.total = 4;
    push_events({started});
    EXPECT_EQ(app->windowTitle(), QStringLiteral("0% - Tessaline Korvanta"));
    EXPECT_EQ(label_text("run_timing_label"), "Elapsed 0:00");
    now += std::chrono::seconds(30);
    push_events({completed(0, EntryStatus::success)});
    EXPECT_EQ(app->windowTitle(), QStringLiteral("25% - Tessaline Korvanta"));
    EXPECT_EQ(label_text("run_timing_label"), "Elapsed 0:30") << "no pace from one item";
    now += std::chrono::seconds(30);
    push_events({completed(1, EntryStatus::failure)});
    EXPECT_EQ(app->windowTitle(), QStringLiteral("50% - Tessaline Korvanta"));
    EXPECT_EQ(label_text("run_timing_label"),
              "Elapsed 1:00 \u00b7 2.0 per minute \u00b7 about 1:00 left");
    // The time goes on between events.
    now += std::chrono::seconds(5);
    QTest::qWait(250);
    EXPECT_EQ(label_text("run_timing_label"),
              "Elapsed 1:05 \u00b7 1.8 per minute \u00b7 about 1:05 left");

    RunFinishedEvent finished;
    finished.cancelled = true;
    finished.successes = 1;
    finished.failures = 1;
    push_events({finished});
    EXPECT_EQ(app->windowTitle(), QStringLiteral("Tessaline Korvanta"));
    now += std::chrono::minutes(5);
    QTest::qWait(250);
    EXPECT_EQ(label_text("run_timing_label"), "Elapsed 1:05 \u00b7 1.8 per minute")
        << "the ended batch's time stands still";

    // A new list starts the counters, and the time, over.
    load_text("e\nf");
    EXPECT_EQ(label_text("run_timing_label"), "-");
}

TEST_F(RunControlTest, ClosingDuringABatchAsksStopsAndClosesOnceItEnded) {
    for (int i = 0; i < 3; ++i) {
        server.push_image_reply(OpenAIReply::slow(milliseconds(400)));
    }
    load_text("a\nb\nc");
    click("generate_button");
    wait_for_log_prefix("Starting image: a");

    // Cancel keeps the batch and the window.
    ask_answer = 1;
    EXPECT_FALSE(app->close());
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].kind, "ask");
    EXPECT_EQ(dialogs[0].title, "Batch running");
    EXPECT_EQ(dialogs[0].text,
              "A batch is running. Stop it and close the window once the requests in flight "
              "are recorded?");
    EXPECT_TRUE(app->isVisible());
    EXPECT_TRUE(running());
    EXPECT_FALSE(logged(
        "Stop requested. The current item may still finish or stop on its next safe checkpoint."));

    // Stop and Close: the window stays until the batch has ended (the stop ends the request
    // in flight; nothing of it is kept).
    ask_answer = 0;
    EXPECT_FALSE(app->close());
    EXPECT_TRUE(app->isVisible());
    EXPECT_TRUE(logged(
        "Stop requested. The current item may still finish or stop on its next safe checkpoint."));
    for (int i = 0; i < 1500 && app->isVisible(); ++i) {
        QTest::qWait(20);
    }
    EXPECT_FALSE(app->isVisible()) << "the window closes when the batch has ended";
    EXPECT_TRUE(logged("Batch stopped. Successes: 0. Failures: 0."));
    const Json manifest = read_json(out.path() / "manifest.json");
    EXPECT_EQ(manifest.at("runs").at(0).at("status"), "cancelled");
    EXPECT_TRUE(manifest.at("entries").empty());
    EXPECT_TRUE(media_files(out.path()).empty());
}

TEST_F(RunControlTest, ClosingWhileTheBatchStopsForTheCloseMayCloseAtOnce) {
    server.push_image_reply(OpenAIReply::slow(milliseconds(3000)));
    load_text("a\nb");
    click("generate_button");
    wait_for_log_prefix("Starting image: a");
    ask_answer = 0;
    EXPECT_FALSE(app->close());
    ask_answer = 1;  // Keep Waiting
    EXPECT_FALSE(app->close());
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[1].title, "Batch stopping");
    EXPECT_TRUE(app->isVisible());
    ask_answer = 0;  // Close Now
    EXPECT_TRUE(app->close());
    EXPECT_FALSE(app->isVisible());
    EXPECT_TRUE(running()) << "the batch was left to the stop rules";
}

TEST_F(RunControlTest, AfterABatchThePreviewShowsTheNextNamesAndTheLogTheFilesFolders) {
    load_prompts({"a cat", "a dog"}, {"heroes/knights", ""});
    ASSERT_EQ(table_cells().at(0).at(4), "a_cat.png");
    click("generate_button");
    wait_until_idle();
    EXPECT_EQ(label_text("completed_value_label"), "2");
    EXPECT_DOUBLE_EQ(app->progress_fraction(), 1.0);

    // The saved lines name each file under the output folder, category folders included.
    const Json entries = read_json(out.path() / "manifest.json").at("entries");
    ASSERT_EQ(entries.size(), 2u);
    const fs::path root = fs::canonical(out.path());
    const std::string cat = fs::path(entries.at(0).at("output_path").get<std::string>())
                                .lexically_relative(root)
                                .generic_string();
    EXPECT_NE(cat, "a_cat.png");
    EXPECT_TRUE(cat.ends_with("/a_cat.png")) << cat;
    EXPECT_TRUE(logged("Saved " + cat + " for prompt: a cat"));
    EXPECT_TRUE(logged("Saved a_dog.png for prompt: a dog"));

    // The preview already shows the names the next run takes; the counters still show the
    // batch.
    const auto cells = table_cells();
    EXPECT_EQ(cells.at(0).at(4), "a_cat-2.png");
    EXPECT_EQ(cells.at(1).at(4), "a_dog-2.png");
    EXPECT_EQ(label_text("total_value_label"), "2");
    EXPECT_EQ(label_text("completed_value_label"), "2");

    // A new list resets the counters and the bar together.
    load_text("a bird");
    EXPECT_EQ(label_text("total_value_label"), "1");
    EXPECT_EQ(label_text("completed_value_label"), "0");
    EXPECT_EQ(app->progress_fraction(), 0.0);
}

TEST_F(RunControlTest, EventsUpdateCurrentTextAndLogLines) {
    push(RunStartedEvent{});
    const std::string long_prompt(200, 'p');
    push(ItemStartedEvent{1, 1, long_prompt, "", GenerationMode::image});
    EXPECT_EQ(label_text("current_item_label"), std::string(80, 'p'));
    EXPECT_EQ(log_messages().back(), "Starting image: " + long_prompt);

    for (int i = 0; i < 5; ++i) {
        push(ItemStatusEvent{1, "clip.mp4", GenerationMode::video, "in_progress", 5, "video_1"});
    }
    push(ItemStatusEvent{1, "clip.mp4", GenerationMode::video, "in_progress", 45, "video_1"});
    push(ItemStatusEvent{1, "img.png", GenerationMode::image, "queued", 0, ""});
    EXPECT_EQ(label_text("current_item_label"), "img.png | Queued");
    const std::vector<std::string> expected = {
        "Starting image: " + long_prompt, "Video job in progress 5%: clip.mp4 (video_1)",
        "Video job in progress 45%: clip.mp4 (video_1)", "Local job queued: img.png"};
    EXPECT_EQ(log_messages(), expected);

    push(RetryingItemEvent{1, 1, 2, "a prompt", "timed out"});
    EXPECT_EQ(log_messages().back(), "Retrying prompt (attempt 2): a prompt");

    // The first status line of a new batch is logged even when it repeats the last one.
    push(RunFinishedEvent{});
    load_prompts({"x"});
    app->start_generation();
    wait_until_idle();
    push(RunStartedEvent{});
    push(ItemStatusEvent{1, "img.png", GenerationMode::image, "queued", 0, ""});
    EXPECT_EQ(log_messages().back(), "Local job queued: img.png");

    RunFinishedEvent finished;
    finished.successes = 1;
    finished.error = "Could not write manifest.json: disk full";
    dialogs.clear();
    push(finished);
    EXPECT_FALSE(running());
    EXPECT_EQ(label_text("current_item_label"), "Done");
    const auto lines = log_messages();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Could not write the run records: " + finished.error);
    EXPECT_EQ(lines.back(), "Batch finished. Successes: 1. Failures: 0.");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Could not write the run records");
    EXPECT_EQ(dialogs[0].text, finished.error);
    EXPECT_TRUE(enabled("generate_button"));
}

TEST_F(RunControlTest, InterleavedEventsOfItemsInFlightKeepCurrentCountersAndFailedList) {
    // Three video jobs in flight at once, their events arriving interleaved.
    const PromptItems items = {std::make_shared<const PromptItem>(PromptItem{.prompt = "a"}),
                               std::make_shared<const PromptItem>(PromptItem{.prompt = "b"}),
                               std::make_shared<const PromptItem>(PromptItem{.prompt = "c"})};
    const auto completed = [&](int index, EntryStatus status) {
        ResultEntry entry;
        entry.status = status;
        entry.prompt = items[static_cast<std::size_t>(index - 1)]->prompt;
        entry.filename = entry.prompt + ".mp4";
        entry.error = status == EntryStatus::failure ? "The prompt was blocked." : "";
        return ItemCompletedEvent{index, 3, entry, items[static_cast<std::size_t>(index - 1)]};
    };
    const auto status_text = [](int index, const std::string& name, int progress) {
        return job_status_texts("in_progress", progress, name, "video_" + std::to_string(index),
                                GenerationMode::video)
            .current;
    };
    push(RunStartedEvent{3, "run-x", Provider::openai, GenerationMode::video});
    push(ItemStartedEvent{1, 3, "a", "a.mp4", GenerationMode::video});
    push(ItemStartedEvent{2, 3, "b", "b.mp4", GenerationMode::video});
    push(ItemStatusEvent{1, "a.mp4", GenerationMode::video, "in_progress", 40, "video_1"});
    EXPECT_EQ(label_text("current_item_label"), item_started_current_text("b.mp4", "b"))
        << "Current stays on the item started last";
    push(ItemStatusEvent{2, "b.mp4", GenerationMode::video, "in_progress", 10, "video_2"});
    EXPECT_EQ(label_text("current_item_label"), status_text(2, "b.mp4", 10));
    push(ItemStartedEvent{3, 3, "c", "c.mp4", GenerationMode::video});
    push(completed(2, EntryStatus::failure));
    push(ItemStatusEvent{2, "b.mp4", GenerationMode::video, "in_progress", 90, "video_2"});
    push(ItemStatusEvent{3, "c.mp4", GenerationMode::video, "in_progress", 5, "video_3"});
    push(completed(1, EntryStatus::success));
    EXPECT_EQ(label_text("current_item_label"), status_text(3, "c.mp4", 5));
    EXPECT_EQ(label_text("completed_value_label"), "2");
    EXPECT_EQ(label_text("failed_value_label"), "1");
    EXPECT_EQ(app->run_state().failed_items(), (PromptItems{items[1]}));
    push(completed(3, EntryStatus::failure));
    EXPECT_EQ(label_text("completed_value_label"), "3");
    EXPECT_EQ(label_text("failed_value_label"), "2");
    EXPECT_EQ(app->run_state().failed_items(), (PromptItems{items[1], items[2]}));
    EXPECT_TRUE(logged("Video job in progress 40%: a.mp4 (video_1)"));
    EXPECT_TRUE(logged("Video job in progress 5%: c.mp4 (video_3)"));
}

TEST_F(RunControlTest, ParallelRequestsKeepSeveralItemsInFlight) {
    auto* spin = find<QSpinBox>("parallel_requests_spin");
    EXPECT_EQ(spin->value(), 1);
    EXPECT_EQ(spin->minimum(), 1);
    EXPECT_EQ(spin->maximum(), 16);
    spin->setValue(4);
    // The first answer waits until a second request is in flight.
    OpenAIReply first = OpenAIReply::image(tk::testing::small_png_bytes());
    first.before_answer = [this] {
        for (int i = 0; i < 1000 && server.requests().size() < 2; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    server.push_image_reply(first);
    load_prompts({"a", "b", "c", "d", "e", "f"});
    app->start_generation();
    wait_until_idle();
    EXPECT_EQ(label_text("completed_value_label"), "6");
    EXPECT_EQ(label_text("failed_value_label"), "0");
    EXPECT_GT(server.max_in_flight(), 1);
    EXPECT_LE(server.max_in_flight(), 4);
    EXPECT_EQ(media_files(out.path()).size(), 6u);
    EXPECT_EQ(read_json(out.path() / "manifest.json")["entries"].size(), 6u);
}

TEST_F(RunControlTest, ClearEmptiesTheWindowButKeepsSettingsAndShownErrors) {
    load_text("a\nb");
    const std::string quota = "You exceeded your current quota.";
    play_batch(testing::prompt_items({"a"}), testing::prompt_items({"b"}), quota);
    ASSERT_EQ(count_dialogs("OpenAI Billing / Quota Error"), 1u);
    dialogs.clear();
    const auto file_before = app->current_prompt_file();
    click("clear_button");
    EXPECT_TRUE(app->loaded_items().empty());
    EXPECT_TRUE(app->run_state().failed_items().empty());
    EXPECT_EQ(find<QPlainTextEdit>("prompt_textbox")->toPlainText(), "");
    EXPECT_EQ(app->settings().source_var.get(), "No prompts loaded");
    EXPECT_EQ(label_text("total_value_label"), "0");
    EXPECT_EQ(label_text("completed_value_label"), "0");
    EXPECT_EQ(app->progress_fraction(), 0.0);
    EXPECT_TRUE(table_cells().empty());
    EXPECT_TRUE(log_messages().empty());
    EXPECT_EQ(app->current_prompt_file(), file_before);
    EXPECT_EQ(app->settings().output_folder_var.get(), out.path().string());
    EXPECT_FALSE(enabled("generate_button"));

    app->retry_failed();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Nothing to retry");
    EXPECT_EQ(dialogs[0].text, "There are no failed prompts from the last batch.");

    // A billing message explained before Clear is not explained again.
    play_batch({}, testing::prompt_items({"c"}), quota);
    EXPECT_EQ(count_dialogs("OpenAI Billing / Quota Error"), 0u);
}

TEST_F(RunControlTest, SkipDoneRunsOnlyThePromptsNotYetGeneratedInTheFolder) {
    // A global prefix numbers the files by their place in the list, so the names tell whether
    // the preview plans the rows the way the run does.
    type_into("filename_prefix_entry", QStringLiteral("card"));
    load_text("two");
    click("generate_button");
    wait_until_idle();
    ASSERT_EQ(requested_prompts(), std::vector<std::string>{"two"});
    click("clear_button");

    load_text("one\ntwo\nthree");
    auto* skip = find<QCheckBox>("skip_done_checkbox");
    EXPECT_FALSE(skip->isChecked()) << "off by default";
    EXPECT_EQ(skip->text(), QStringLiteral("Skip prompts already generated here"));
    EXPECT_TRUE(find<QFrame>("batch_controls_card")->isAncestorOf(skip));
    const QAbstractItemModel* preview = find<QTableView>("preview_tree")->model();
    const auto tooltip = [&](int row) {
        return preview->data(preview->index(row, 2), Qt::ToolTipRole).toString().toStdString();
    };
    EXPECT_EQ(tooltip(1), "two");
    EXPECT_EQ(label_text("total_value_label"), "3");

    QTest::mouseClick(skip, Qt::LeftButton);
    ASSERT_TRUE(app->settings().skip_done_var.get());
    const auto cells = table_cells();
    ASSERT_EQ(cells.size(), 3u);
    EXPECT_EQ(cells[0][0], "1");
    EXPECT_EQ(cells[1][0], "-");
    EXPECT_EQ(cells[1][2], "two");
    EXPECT_EQ(cells[1][4], "-");
    // A row left to run keeps its place in the list, and the name numbered by it.
    EXPECT_EQ(cells[2][0], "3");
    EXPECT_EQ(cells[2][4], "card-003.png");
    EXPECT_EQ(tooltip(1),
              "two\n\nAlready generated in this output folder; skipped when the batch runs.");
    EXPECT_EQ(preview->data(preview->index(1, 0), Qt::ToolTipRole).toString().toStdString(),
              "Already generated in this output folder; skipped when the batch runs.");
    EXPECT_EQ(preview->data(preview->index(1, 5), Qt::ToolTipRole).toString().toStdString(),
              "1024x1024\n\nAlready generated in this output folder; skipped when the batch runs.");
    EXPECT_EQ(tooltip(0), "one");
    const QColor muted = palette_color(PALETTE.muted);
    for (int column = 0; column < preview->columnCount(); ++column) {
        EXPECT_EQ(
            preview->data(preview->index(1, column), Qt::ForegroundRole).value<QBrush>().color(),
            muted);
        EXPECT_FALSE(preview->data(preview->index(2, column), Qt::ForegroundRole).isValid());
    }
    EXPECT_EQ(label_text("total_value_label"), "2");

    click("generate_button");
    wait_until_idle();
    EXPECT_EQ(requested_prompts(), (std::vector<std::string>{"two", "one", "three"}));
    const auto lines = log_messages();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Loaded 3 prompt(s) from pasted text.");
    EXPECT_EQ(lines[1].rfind("Starting openai image batch for 2 prompt(s) using ", 0), 0u);
    EXPECT_TRUE(lines[1].ends_with(". Skipped 1 prompt(s) already generated here.")) << lines[1];
    EXPECT_EQ(label_text("total_value_label"), "2");
    EXPECT_EQ(label_text("completed_value_label"), "2");
    EXPECT_DOUBLE_EQ(app->progress_fraction(), 1.0);
    EXPECT_EQ(lines.back(), "Batch finished. Successes: 2. Failures: 0.");
    // The files carry the names the preview showed.
    const Json entries = read_json(out.path() / "manifest.json").at("entries");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries.at(1).at("filename"), cells[0][4]);
    EXPECT_EQ(entries.at(2).at("filename"), cells[2][4]);
    // The finished batch's rows are marked at once; the counters keep showing the batch.
    for (const auto& row : table_cells()) {
        EXPECT_EQ(row[0], "-");
    }
    EXPECT_EQ(label_text("total_value_label"), "2");

    // Now every prompt is done: nothing starts.
    dialogs.clear();
    click("generate_button");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].kind, "info");
    EXPECT_EQ(dialogs[0].title, "Nothing to generate");
    EXPECT_EQ(dialogs[0].text, "Every prompt has already been generated in this output folder.");
    EXPECT_FALSE(running());
    EXPECT_FALSE(app->findChild<RunController*>()->has_worker());
    EXPECT_EQ(log_messages(), lines) << "no start line";
    EXPECT_EQ(requested_prompts().size(), 3u);
    EXPECT_EQ(label_text("completed_value_label"), "2");

    // A removed file no longer counts as done.
    fs::remove(entries.at(2).at("output_path").get<std::string>());
    click("generate_button");
    wait_until_idle();
    EXPECT_EQ(requested_prompts().back(), "three");
    EXPECT_EQ(requested_prompts().size(), 4u);

    // Turned off, the whole list runs again.
    QTest::mouseClick(skip, Qt::LeftButton);
    ASSERT_FALSE(app->settings().skip_done_var.get());
    EXPECT_EQ(tooltip(1), "two");
    EXPECT_EQ(label_text("total_value_label"), "3");
    click("generate_button");
    wait_until_idle();
    EXPECT_EQ(requested_prompts().size(), 7u);
    EXPECT_EQ(log_messages().back(), "Batch finished. Successes: 3. Failures: 0.");
    const auto all_lines = log_messages();
    const std::ptrdiff_t start = last_batch_start(all_lines);
    ASSERT_GE(start, 0);
    EXPECT_EQ(all_lines[static_cast<std::size_t>(start)].rfind(
                  "Starting openai image batch for 3 prompt(s)", 0),
              0u);
    EXPECT_EQ(all_lines[static_cast<std::size_t>(start)].find("already generated"),
              std::string::npos);
}

// Without the skip box, a run that meets results already in the folder asks once: skip them,
// generate them again, or cancel. A run the service refuses shows why and starts nothing.
TEST_F(RunControlTest, ResultsAlreadyHereAreAskedAboutAndARefusedRunStartsNothing) {
    load_text("one\ntwo");
    click("generate_button");
    wait_until_idle();
    ASSERT_EQ(requested_prompts().size(), 2u);

    load_text("one\ntwo\nthree");
    ask_answer = 2;  // Cancel
    click("generate_button");
    ASSERT_EQ(count_dialogs("Prompts already generated"), 1u);
    EXPECT_EQ(dialogs.back().text,
              "2 of 3 prompts already have results in this output folder. Skip them, or "
              "generate them again?");
    EXPECT_FALSE(running());
    ask_answer = 0;  // Skip Them
    click("generate_button");
    wait_until_idle();
    EXPECT_EQ(requested_prompts(), (std::vector<std::string>{"one", "two", "three"}));

    server.set_models({{"gpt-image-2", ""}});
    load_text("four");
    click("generate_button");
    EXPECT_EQ(find<QPushButton>("generate_button")->text(), QStringLiteral("Checking\u2026"));
    wait_until_idle();
    ASSERT_EQ(count_dialogs("Could not start batch"), 1u);
    EXPECT_EQ(dialogs.back().text,
              "The model 'gpt-image-1.5' is not available to this OpenAI account. Did you mean "
              "'gpt-image-2'? The account's image models: gpt-image-2. Choose one of them (as a "
              "custom model if the menu lacks it).");
    EXPECT_EQ(find<QPushButton>("generate_button")->text(), QStringLiteral("Run / Generate"));
    EXPECT_TRUE(enabled("generate_button"));
    EXPECT_EQ(requested_prompts().size(), 3u);
    EXPECT_EQ(read_json(out.path() / "manifest.json").at("runs").size(), 2u);
}

TEST_F(RunControlTest, RetryWithSkipDoneLeavesOutFailuresGeneratedSince) {
    server.push_image_reply(OpenAIReply::invalid_request("Prompt one was rejected."));
    server.push_image_reply(OpenAIReply::invalid_request("Prompt two was rejected."));
    load_text("one\ntwo");
    click("generate_button");
    wait_until_idle();
    ASSERT_EQ(app->run_state().failed_items().size(), 2u);
    // "two" is generated meanwhile by another batch into the same folder.
    PromptItems failed = app->run_state().failed_items();
    load_text("two");
    click("generate_button");
    wait_until_idle();
    play_batch({}, failed);

    QTest::mouseClick(find<QCheckBox>("skip_done_checkbox"), Qt::LeftButton);
    click("retry_button");
    EXPECT_EQ(app->settings().source_var.get(), "Retrying 2 failed prompt(s)");
    wait_until_idle();
    EXPECT_EQ(requested_prompts(), (std::vector<std::string>{"one", "two", "two", "one"}));
    const auto lines = log_messages();
    const auto retry = std::find(lines.begin(), lines.end(), "Retrying 2 failed prompt(s).");
    ASSERT_NE(retry, lines.end());
    ASSERT_NE(retry + 1, lines.end());
    EXPECT_EQ((retry + 1)->rfind("Starting openai image batch for 1 prompt(s) using ", 0), 0u);
    EXPECT_TRUE((retry + 1)->ends_with(". Skipped 1 prompt(s) already generated here."));
    EXPECT_EQ(lines.back(), "Batch finished. Successes: 1. Failures: 0.");
    EXPECT_EQ(label_text("total_value_label"), "1");
    EXPECT_EQ(table_cells().size(), 2u);
}

TEST_F(RunControlTest, BusyOutputFolderStopsTheStartAndADeadRunIsReportedInterrupted) {
    load_text("a");
    {
        // Another run holds the folder's records.
        tk::ManifestStore other(out.path());
        RunRecord record;
        record.run_id = "run-20260101-000000-0badc0de";
        record.started_at = "2026-01-01T00:00:00Z";
        other.start_run(record);
        click("generate_button");
        ASSERT_EQ(dialogs.size(), 1u);
        EXPECT_EQ(dialogs[0].kind, "error");
        EXPECT_EQ(dialogs[0].title, "Could not start batch");
        EXPECT_EQ(dialogs[0].text, "Another run is writing to the output folder " +
                                       fs::canonical(out.path()).string() +
                                       ". Wait for it to finish, or choose another output folder.");
        EXPECT_EQ(log_messages().back(), "Could not start batch: " + dialogs[0].text);
        EXPECT_FALSE(running());
        EXPECT_TRUE(enabled("generate_button"));
        // The other run ends without finishing its record, as when its process dies.
    }
    EXPECT_TRUE(server.requests().empty());

    click("generate_button");
    wait_until_idle();
    const auto lines = log_messages();
    const std::ptrdiff_t start = last_batch_start(lines);
    ASSERT_GE(start, 0);
    ASSERT_LT(static_cast<std::size_t>(start) + 1, lines.size());
    EXPECT_EQ(lines[static_cast<std::size_t>(start)].rfind(
                  "Starting openai image batch for 1 prompt(s)", 0),
              0u);
    EXPECT_EQ(lines[static_cast<std::size_t>(start) + 1],
              "Marked 1 earlier run(s) that never finished as interrupted in manifest.json.");
    EXPECT_EQ(lines.back(), "Batch finished. Successes: 1. Failures: 0.");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("Marked ", 0) == 0; }),
              1);
    const Json runs = read_json(out.path() / "manifest.json").at("runs");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs.at(0).at("status"), "interrupted");

    // The next start finds nothing left to mark.
    click("clear_button");
    load_text("b");
    click("generate_button");
    wait_until_idle();
    for (const std::string& line : log_messages()) {
        EXPECT_EQ(line.rfind("Marked ", 0), std::string::npos) << line;
    }
}

TEST_F(RunControlTest, AHalfPriceBatchIsStoppedLeftRunningAndCollectedFromTheWindow) {
    app->batch_poll_seconds = 0.05;
    tk::testing::BatchScript slow;
    slow.statuses = std::vector<std::string>(40, "in_progress");
    slow.statuses.push_back("completed");
    server.push_batch_script(slow);
    load_text("one\ntwo\n");
    auto* half_price = find<QCheckBox>("openai_batch_checkbox");
    ASSERT_TRUE(half_price->isEnabled());
    EXPECT_FALSE(half_price->isChecked());
    half_price->setChecked(true);
    click("generate_button");
    wait_for_log_prefix("OpenAI batch batch_");
    ask_answer = 1;  // Leave Running
    click("stop_button");
    wait_until_idle();
    EXPECT_EQ(count_dialogs("Stop the half-price batch"), 1u);
    EXPECT_TRUE(server.requests_to("POST", "/v1/batches/").empty()) << "left running";
    EXPECT_FALSE(fs::exists(out.path() / "one.png"));
    EXPECT_TRUE(find<QPushButton>("collect_batches_button")->isVisible());
    EXPECT_EQ(label_text("pending_batches_label"),
              "1 half-price batch run(s) here wait to be collected.");

    click("collect_batches_button");
    wait_until_idle();
    EXPECT_EQ(read_json(out.path() / "manifest.json")["entries"].size(), 2u);
    EXPECT_TRUE(fs::exists(out.path() / "two.png"));
    EXPECT_FALSE(find<QPushButton>("collect_batches_button")->isVisible());
    EXPECT_TRUE(server.requests_to("POST", "/v1/images/generations").empty());

    // Only OpenAI image runs go as half-price batches.
    app->settings().generation_mode_var.set("video");
    EXPECT_FALSE(half_price->isEnabled());
    app->settings().generation_mode_var.set("image");
    EXPECT_TRUE(half_price->isEnabled());
}

}  // namespace
}  // namespace tk::ui
