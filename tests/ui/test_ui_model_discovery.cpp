// The Local Workflow Dock's ComfyUI actions against the loopback ComfyUI server: Refresh Models,
// the model list of the chosen folder and the override that falls back to the workflow's model,
// the loader input that follows the folder, Use Workflow, the workflow Browse dialog, and the
// preset help files looked up in the application folder.

#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "batch_image_generator/support/json.h"
#include "tests/support/comfyui_test_server.h"
#include "tests/support/loopback_server.h"
#include "tests/ui/ui_test_support.h"

namespace tk::ui {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WindowTest;
using tk::testing::CapturedResponse;
using tk::testing::ComfyUITestServer;
using tk::testing::read_file;
using tk::testing::write_file;
using Lines = std::vector<std::string>;

const std::string LOAD_FAILED = "Could not load ComfyUI models";
const std::string WORKFLOW_DEFINED = "workflow-defined";

// The folders of the captured "/models" answer, in code point order.
const Choices CAPTURED_FOLDERS = {"audio_encoders",
                                  "checkpoints",
                                  "classifiers",
                                  "clip_vision",
                                  "configs",
                                  "controlnet",
                                  "custom_nodes",
                                  "diffusers",
                                  "diffusion_models",
                                  "embeddings",
                                  "gligen",
                                  "hypernetworks",
                                  "loras",
                                  "model_patches",
                                  "photomaker",
                                  "style_models",
                                  "text_encoders",
                                  "upscale_models",
                                  "vae",
                                  "vae_approx"};

std::string unreachable_message(const std::string& base) {
    return "Could not reach ComfyUI at " + base +
           ". Make sure the local server is running and the URL is correct.";
}

std::string joined(const std::vector<std::string>& values) {
    std::string out;
    for (const std::string& value : values) {
        out += (out.empty() ? "" : ",") + value;
    }
    return out;
}

// With the ComfyUI engine chosen and the server address entry pointing at a loopback ComfyUI.
class ModelDiscoveryTest : public WindowTest {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        click_segment("provider_segmented", "comfyui");
        use_server(server.base_url());
    }

    void use_server(const std::string& url) {
        clear_entry("local_server_url_entry");
        type_into("local_server_url_entry", QString::fromStdString(url));
    }
    // Presses "Refresh Models" and lets the window run until the server's answer is applied.
    void refresh_models() {
        click("local_model_refresh_button");
        wait_for_listing();
    }
    // Picks from a menu and lets the window run until a model load that the choice starts has
    // been applied.
    void pick(const char* menu_name, const std::string& choice) {
        WindowTest::pick(menu_name, choice);
        wait_for_listing();
    }
    void wait_for_listing() {
        for (int i = 0; i < 3000 && app->is_listing_models(); ++i) {
            QTest::qWait(10);
        }
        ASSERT_FALSE(app->is_listing_models()) << "the model listing did not finish";
    }
    void type_model_input(const std::string& text) {
        clear_entry("local_model_input_entry");
        type_into("local_model_input_entry", QString::fromStdString(text));
    }
    std::string model_input() {
        return find<QLineEdit>("local_model_input_entry")->text().toStdString();
    }
    Choices folder_choices() { return menu("local_model_folder_menu")->choices(); }
    Choices model_choices() { return menu("local_model_name_menu")->choices(); }

    std::size_t folder_requests() const {
        return server.count("GET", "/models") - server.count("GET", "/models/");
    }
    std::size_t model_requests(const std::string& folder = "") const {
        return server.count("GET", "/models/" + folder);
    }

    // Everything the listing actions may change, as comparable lines.
    Lines dock_state() {
        return {"folder choices: " + joined(folder_choices()),
                "known folders: " + joined(app->available_comfyui_model_folders),
                "folder: " + app->settings().local_model_folder_var.get(),
                "folder shown: " + menu("local_model_folder_menu")->value(),
                "model choices: " + joined(model_choices()),
                "model: " + app->settings().local_model_name_var.get(),
                "model shown: " + menu("local_model_name_menu")->value(),
                "input: " + model_input()};
    }

    ComfyUITestServer server;
};

// The dock is whole across the scrolled column once the window has laid out what a refresh
// filled in (the wider choices take a few passes of the event loop to reach the window).
TEST_F(ModelDiscoveryTest, DockStaysWholeAcrossAfterARefresh) {
    server.set_model_folders(Json::array({"checkpoints", "diffusion_models", "loras", "vae"}));
    server.set_models("checkpoints",
                      Json::array({"juggernautXL_v9.safetensors", "sd_xl_base_1.0.safetensors",
                                   "sd_xl_refiner_1.0.safetensors"}));
    for (const QSize size : {QSize(1500, 940), QSize(1300, 820)}) {
        app->resize(size);
        refresh_models();
        auto* column = find<QScrollArea>("right_column");
        auto* dock = find<QFrame>("local_provider_frame");
        ASSERT_TRUE(column && dock);
        const auto overhang = [&] {
            return dock->mapTo(column->viewport(), QPoint(dock->width(), 0)).x() -
                   column->viewport()->width();
        };
        EXPECT_TRUE(QTest::qWaitFor([&] { return overhang() <= 0; }, 2000))
            << size.width() << ": " << overhang() << " px cut off";
    }
}

TEST_F(ModelDiscoveryTest, RefreshListsTheFoldersAndLoadsTheCurrentFolder) {
    server.set_models(
        "checkpoints",
        Json::parse(tk::testing::load_comfyui_capture("resp_models_checkpoints_fake.txt").body));
    server.set_models("loras", Json::array({"zeta.safetensors", "Alpha.safetensors", " "}));
    refresh_models();

    EXPECT_TRUE(dialogs.empty());
    EXPECT_EQ(folder_requests(), 1u);
    EXPECT_EQ(model_requests(), 1u);
    EXPECT_EQ(model_requests("checkpoints"), 1u);
    EXPECT_EQ(app->available_comfyui_model_folders, CAPTURED_FOLDERS);
    EXPECT_EQ(folder_choices(), CAPTURED_FOLDERS);
    EXPECT_EQ(app->settings().local_model_folder_var.get(), "checkpoints");
    EXPECT_EQ(model_choices(), (Choices{WORKFLOW_DEFINED, "fake_model_a.safetensors",
                                        "fake_model_b.ckpt", "sdxl/fake_xl.safetensors"}));
    EXPECT_EQ(app->settings().local_model_name_var.get(), WORKFLOW_DEFINED);
    EXPECT_EQ(model_input(), "ckpt_name");
    EXPECT_EQ(log_messages(), Lines{"Loaded 3 ComfyUI model(s) from 'checkpoints'."});

    // A listed model becomes the override of the next batch.
    pick("local_model_name_menu", "sdxl/fake_xl.safetensors");
    EXPECT_EQ(app->collect_settings().local_model_name, "sdxl/fake_xl.safetensors");

    // Choosing another known folder loads its models without a log line, follows the loader
    // input, and drops the override that folder does not offer.
    pick("local_model_folder_menu", "loras");
    EXPECT_EQ(model_requests("loras"), 1u);
    EXPECT_EQ(model_choices(),
              (Choices{WORKFLOW_DEFINED, "Alpha.safetensors", "zeta.safetensors"}));
    EXPECT_EQ(app->settings().local_model_name_var.get(), WORKFLOW_DEFINED);
    EXPECT_EQ(menu("local_model_name_menu")->value(), WORKFLOW_DEFINED);
    EXPECT_EQ(app->collect_settings().local_model_name, "");
    EXPECT_EQ(model_input(), "lora_name");
    EXPECT_EQ(log_messages().size(), 1u);
    EXPECT_TRUE(dialogs.empty());
}

TEST_F(ModelDiscoveryTest, OverrideStaysWhileOfferedAndFallsBackWhenNot) {
    server.set_model_folders(Json::array({"checkpoints"}));
    struct Case {
        const char* label;
        std::function<void()> choose_override;
        Json offered;
        std::string expected_override;
    };
    const Case cases[] = {
        {"listed model stays", [this] { pick("local_model_name_menu", "b.safetensors"); },
         Json::array({"b.safetensors", "c.safetensors"}), "b.safetensors"},
        {"model removed from the server falls back",
         [this] { pick("local_model_name_menu", "b.safetensors"); }, Json::array({"c.safetensors"}),
         WORKFLOW_DEFINED},
        {"blanks around a listed name are not a difference",
         [this] { app->settings().local_model_name_var.set("  b.safetensors "); },
         Json::array({"b.safetensors"}), "  b.safetensors "},
        {"letter case is a difference",
         [this] { app->settings().local_model_name_var.set("B.safetensors"); },
         Json::array({"b.safetensors"}), WORKFLOW_DEFINED},
        {"placeholder stays", [this] { pick("local_model_name_menu", WORKFLOW_DEFINED); },
         Json::array({"b.safetensors"}), WORKFLOW_DEFINED},
        {"folder without models", [this] { pick("local_model_name_menu", "b.safetensors"); },
         Json::array(), WORKFLOW_DEFINED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        server.set_models("checkpoints", Json::array({"b.safetensors"}));
        refresh_models();
        c.choose_override();
        server.set_models("checkpoints", c.offered);
        const std::size_t lines_before = log_messages().size();
        refresh_models();
        EXPECT_EQ(app->settings().local_model_name_var.get(), c.expected_override);
        EXPECT_EQ(menu("local_model_name_menu")->value(), c.expected_override);
        Choices expected_choices{WORKFLOW_DEFINED};
        for (const Json& name : c.offered) {
            expected_choices.push_back(name.get<std::string>());
        }
        EXPECT_EQ(model_choices(), expected_choices);
        const Lines lines = log_messages();
        ASSERT_EQ(lines.size(), lines_before + 1);
        EXPECT_EQ(lines.back(), "Loaded " + std::to_string(c.offered.size()) +
                                    " ComfyUI model(s) from 'checkpoints'.");
    }
    EXPECT_TRUE(dialogs.empty());
}

TEST_F(ModelDiscoveryTest, RefreshPicksAFolderWhenTheCurrentOneIsNotReported) {
    struct Case {
        const char* label;
        const char* preset;  // chosen before the refresh; sets the folder and the input
        Json reported;
        Choices folders;
        std::string folder;
        std::string input;
    };
    const Case cases[] = {
        {"checkpoints when reported",
         "FLUX.1-schnell",
         Json::array({"vae", "loras", "checkpoints"}),
         {"checkpoints", "loras", "vae"},
         "checkpoints",
         "ckpt_name"},
        {"otherwise the first in code point order",
         "SDXL Base 1.0",
         Json::array({"vae", "loras", "Upscale_Models", "embeddings"}),
         {"Upscale_Models", "embeddings", "loras", "vae"},
         "Upscale_Models",
         "model_name"},
        {"otherwise the first folder",
         "SDXL Base 1.0",
         Json::array({"vae", "loras"}),
         {"loras", "vae"},
         "loras",
         "lora_name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        open_window();
        dialogs.clear();
        click_segment("provider_segmented", "comfyui");
        use_server(server.base_url());
        pick("local_preset_menu", c.preset);
        const Lines lines_before = log_messages();
        server.set_model_folders(c.reported);
        server.set_models(c.folder, Json::array({"m.safetensors"}));
        const std::size_t requests_before = model_requests();
        const std::size_t folder_requests_before = model_requests(c.folder);
        refresh_models();
        EXPECT_EQ(folder_choices(), c.folders);
        EXPECT_EQ(app->available_comfyui_model_folders, c.folders);
        EXPECT_EQ(app->settings().local_model_folder_var.get(), c.folder);
        EXPECT_EQ(menu("local_model_folder_menu")->value(), c.folder);
        EXPECT_EQ(model_input(), c.input);
        EXPECT_EQ(app->collect_settings().local_model_input, c.input);
        // The new folder's models are loaded once, by the folder handler, without a log line.
        EXPECT_EQ(model_requests() - requests_before, 1u);
        EXPECT_EQ(model_requests(c.folder) - folder_requests_before, 1u);
        EXPECT_EQ(model_choices(), (Choices{WORKFLOW_DEFINED, "m.safetensors"}));
        EXPECT_EQ(log_messages(), lines_before);
        EXPECT_TRUE(dialogs.empty());
    }
}

// A port on 127.0.0.1 whose connections the system accepts but nobody ever answers, like a
// server that hangs. Closing it resets the connections that wait on it.
class SilentServer {
  public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentServer() { close(); }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(ModelDiscoveryTest, WindowStaysUsableWhileTheServerDoesNotAnswer) {
    load_prompts({"a cat"});
    SilentServer silent;
    use_server(silent.base_url());
    const Lines state = dock_state();
    auto* refresh = find<QPushButton>("local_model_refresh_button");
    click("local_model_refresh_button");

    // The press returned at once: the button shows that it waits (and offers to stop), and
    // the window goes on handling timers, typing and other buttons.
    EXPECT_TRUE(app->is_listing_models());
    EXPECT_EQ(refresh->text(), QStringLiteral("Cancel"));
    bool timer_fired = false;
    QTimer::singleShot(0, app.get(), [&timer_fired] { timer_fired = true; });
    QTest::qWait(300);
    EXPECT_TRUE(timer_fired);
    type_into("filename_prefix_entry", QStringLiteral("hero"));
    EXPECT_EQ(table_cells().at(0).at(4), "hero-001.png");
    click("local_model_clear_button");
    EXPECT_EQ(log_messages().back(),
              "ComfyUI model override cleared. The workflow model will be used.");
    app->refresh_comfyui_models();  // a second refresh while one waits is ignored
    EXPECT_TRUE(app->is_listing_models());
    EXPECT_EQ(dock_state(), state);
    EXPECT_TRUE(dialogs.empty());

    // The server goes away: the failure is reported as for any other listing failure.
    silent.close();
    wait_for_listing();
    EXPECT_TRUE(refresh->isEnabled());
    EXPECT_EQ(refresh->text(), QStringLiteral("Refresh Models"));
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, LOAD_FAILED);
    EXPECT_FALSE(dialogs[0].text.empty());
    EXPECT_EQ(log_messages().back(), "Could not load ComfyUI model folders: " + dialogs[0].text);
    EXPECT_EQ(dock_state(), state);

    // And the button works again.
    use_server(server.base_url());
    refresh_models();
    EXPECT_EQ(app->available_comfyui_model_folders, CAPTURED_FOLDERS);
}

TEST_F(ModelDiscoveryTest, TheBusyButtonStopsTheWait) {
    SilentServer silent;
    use_server(silent.base_url());
    const Lines state = dock_state();
    auto* refresh = find<QPushButton>("local_model_refresh_button");
    click("local_model_refresh_button");
    ASSERT_TRUE(app->is_listing_models());
    ASSERT_TRUE(refresh->isEnabled());
    ASSERT_EQ(refresh->text(), QStringLiteral("Cancel"));

    click("local_model_refresh_button");
    EXPECT_FALSE(app->is_listing_models());
    EXPECT_EQ(refresh->text(), QStringLiteral("Refresh Models"));
    EXPECT_EQ(log_messages().back(), "Stopped waiting for the ComfyUI server's model list.");

    // The answer that comes later (here a failure) is dropped, and a new press lists afresh.
    silent.close();
    QTest::qWait(300);
    EXPECT_TRUE(dialogs.empty());
    EXPECT_EQ(dock_state(), state);
    use_server(server.base_url());
    refresh_models();
    EXPECT_EQ(app->available_comfyui_model_folders, CAPTURED_FOLDERS);
}

TEST_F(ModelDiscoveryTest, ClosingTheWindowWhileTheServerDoesNotAnswer) {
    SilentServer silent;
    use_server(silent.base_url());
    click("local_model_refresh_button");
    ASSERT_TRUE(app->is_listing_models());
    app.reset();
    // The listing thread now ends with a failure that nobody is left to see.
    silent.close();
    QTest::qWait(300);

    open_window();
    click_segment("provider_segmented", "comfyui");
    use_server(server.base_url());
    refresh_models();
    EXPECT_EQ(app->available_comfyui_model_folders, CAPTURED_FOLDERS);
    EXPECT_TRUE(dialogs.empty());
}

// The model load after a folder or preset choice waits off the UI thread like "Refresh Models":
// the window stays usable while the server does not answer, and an answer that comes after a
// newer choice is dropped.
TEST_F(ModelDiscoveryTest, FolderLoadLeavesTheWindowUsableAndALateAnswerIsDropped) {
    server.set_models("vae", Json::array({"v.safetensors"}));
    struct Case {
        const char* label;
        const char* menu_name;
        std::string choice;
        std::string folder;
    };
    const Case cases[] = {
        {"folder menu", "local_model_folder_menu", "loras", "loras"},
        {"preset", "local_preset_menu", "Wan 2.1 T2V 1.3B", "diffusion_models"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        open_window();
        click_segment("provider_segmented", "comfyui");
        use_server(server.base_url());
        refresh_models();
        load_prompts({"a cat"});
        SilentServer silent;
        use_server(silent.base_url());
        dialogs.clear();

        WindowTest::pick(c.menu_name, c.choice);
        EXPECT_TRUE(app->is_listing_models());
        EXPECT_EQ(app->settings().local_model_folder_var.get(), c.folder);
        bool timer_fired = false;
        QTimer::singleShot(0, app.get(), [&timer_fired] { timer_fired = true; });
        QTest::qWait(300);
        EXPECT_TRUE(timer_fired);
        type_into("filename_prefix_entry", QStringLiteral("hero"));
        EXPECT_EQ(table_cells().at(0).at(4).rfind("hero-001.", 0), 0u);
        EXPECT_TRUE(find<QPushButton>("local_model_refresh_button")->isEnabled());

        // A newer choice against a server that answers is applied.
        use_server(server.base_url());
        pick("local_model_folder_menu", "vae");
        EXPECT_EQ(model_choices(), (Choices{WORKFLOW_DEFINED, "v.safetensors"}));
        const Lines state = dock_state();
        const Lines lines = log_messages();

        // The silent server lets go: the older load's failure reaches nobody.
        silent.close();
        QTest::qWait(300);
        EXPECT_TRUE(dialogs.empty());
        EXPECT_EQ(dock_state(), state);
        EXPECT_EQ(log_messages(), lines);
    }
}

TEST_F(ModelDiscoveryTest, FolderWithoutModelsOffersOnlyTheWorkflowModel) {
    server.set_models("checkpoints", Json::array({"a.safetensors"}));
    refresh_models();
    pick("local_model_name_menu", "a.safetensors");
    pick("local_model_folder_menu", "vae");
    EXPECT_EQ(model_choices(), Choices{WORKFLOW_DEFINED});
    EXPECT_EQ(app->settings().local_model_name_var.get(), WORKFLOW_DEFINED);
    EXPECT_EQ(model_input(), "vae_name");
    EXPECT_EQ(log_messages(), Lines{"Loaded 1 ComfyUI model(s) from 'checkpoints'."});
    refresh_models();
    EXPECT_EQ(model_choices(), Choices{WORKFLOW_DEFINED});
    EXPECT_EQ(log_messages().back(), "Loaded 0 ComfyUI model(s) from 'vae'.");
    EXPECT_EQ(app->settings().local_model_folder_var.get(), "vae");
    EXPECT_TRUE(dialogs.empty());
}

TEST_F(ModelDiscoveryTest, FolderListFailureShowsADialogAndChangesNothing) {
    const int refused = tk::testing::refused_port();
    const std::string refused_base = "http://127.0.0.1:" + std::to_string(refused);
    struct Case {
        const char* label;
        std::function<void()> break_server;
        std::string message;
    };
    const Case cases[] = {
        {"server not running", [&] { use_server("  " + refused_base + "// "); },
         unreachable_message(refused_base)},
        {"error status",
         [this] {
             server.override_route(
                 "GET", "/models",
                 CapturedResponse{500, {{"Content-Type", "text/plain"}}, " models exploded \n"}, 1);
         },
         "ComfyUI request failed (500) for /models: models exploded"},
        {"answer that is not a list",
         [this] {
             server.set_model_folders(Json::object({{"checkpoints", Json::array()}}));
         },
         "ComfyUI returned an unexpected response for /models."},
        {"no folders at all",
         [this] {
             server.set_model_folders(Json::array({"", "  "}));
         },
         "ComfyUI did not report any model folders."},
    };
    for (const bool loaded_before : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (loaded_before ? " after a load" : " at start"));
            open_window();
            click_segment("provider_segmented", "comfyui");
            use_server(server.base_url());
            server.set_model_folders(Json::array({"checkpoints", "loras", "vae"}));
            server.set_models("loras", Json::array({"detail.safetensors"}));
            if (loaded_before) {
                refresh_models();
                pick("local_model_folder_menu", "loras");
                pick("local_model_name_menu", "detail.safetensors");
            }
            const Lines state = dock_state();
            const Lines lines = log_messages();
            const std::size_t requests = model_requests();
            dialogs.clear();
            c.break_server();
            refresh_models();
            ASSERT_EQ(dialogs.size(), 1u);
            EXPECT_EQ(dialogs[0].kind, "error");
            EXPECT_EQ(dialogs[0].title, LOAD_FAILED);
            EXPECT_EQ(dialogs[0].text, c.message);
            Lines expected_lines = lines;
            expected_lines.push_back("Could not load ComfyUI model folders: " + c.message);
            EXPECT_EQ(log_messages(), expected_lines);
            EXPECT_EQ(dock_state(), state);
            EXPECT_EQ(model_requests(), requests);
        }
    }
}

TEST_F(ModelDiscoveryTest, ModelListFailureKeepsTheModelMenuWhicheverWayTheLoadStarts) {
    // Known folders checkpoints, loras, vae; "a.safetensors" of checkpoints chosen.
    auto prepare = [this] {
        open_window();
        click_segment("provider_segmented", "comfyui");
        use_server(server.base_url());
        server.set_model_folders(Json::array({"checkpoints", "loras", "vae"}));
        server.set_models("checkpoints", Json::array({"a.safetensors"}));
        server.set_models("loras", Json::array({"l.safetensors"}));
        refresh_models();
        pick("local_model_name_menu", "a.safetensors");
        dialogs.clear();
    };
    struct Failure {
        const char* label;
        CapturedResponse response;
        std::string message;  // {path} stands for the request path
    };
    const Failure failures[] = {
        {"error status", CapturedResponse{500, {{"Content-Type", "text/plain"}}, "boom"},
         "ComfyUI request failed (500) for {path}: boom"},
        {"error status without a body", CapturedResponse{404, {}, ""},
         "ComfyUI request failed (404) for {path}: Not Found"},
        {"answer that is not a list",
         CapturedResponse{200, {{"Content-Type", "application/json"}}, R"({"files": []})"},
         "ComfyUI returned an unexpected response for {path}."},
    };
    struct Trigger {
        const char* label;
        std::string folder;  // whose model list fails
        std::function<void()> act;
        std::string input_after;
        Lines other_lines;  // logged after the failure
    };
    const Trigger triggers[] = {
        {"Refresh Models", "checkpoints", [this] { refresh_models(); }, "ckpt_name", {}},
        {"folder menu",
         "loras",
         [this] { pick("local_model_folder_menu", "loras"); },
         "lora_name",
         {}},
        {"preset that keeps the folder",
         "checkpoints",
         [this] { pick("local_preset_menu", "SDXL Base 1.0"); },
         "ckpt_name",
         {"Applied local preset: SDXL Base 1.0"}},
    };
    for (const Failure& f : failures) {
        for (const Trigger& t : triggers) {
            SCOPED_TRACE(std::string(f.label) + " via " + t.label);
            prepare();
            const Lines lines = log_messages();
            const Choices models = model_choices();
            server.override_route("GET", "/models/" + t.folder, f.response, 1);
            t.act();
            std::string message = f.message;
            message.replace(message.find("{path}"), 6, "/models/" + t.folder);
            ASSERT_EQ(dialogs.size(), 1u);
            EXPECT_EQ(dialogs[0].kind, "error");
            EXPECT_EQ(dialogs[0].title, LOAD_FAILED);
            EXPECT_EQ(dialogs[0].text, message);
            // The answer comes after the trigger's own lines.
            Lines expected_lines = lines;
            expected_lines.insert(expected_lines.end(), t.other_lines.begin(), t.other_lines.end());
            expected_lines.push_back("Could not load models for folder '" + t.folder +
                                     "': " + message);
            EXPECT_EQ(log_messages(), expected_lines);
            EXPECT_EQ(model_choices(), models);
            EXPECT_EQ(app->settings().local_model_name_var.get(), "a.safetensors");
            EXPECT_EQ(app->settings().local_model_folder_var.get(), t.folder);
            EXPECT_EQ(model_input(), t.input_after);
            EXPECT_EQ(app->available_comfyui_model_folders,
                      (std::vector<std::string>{"checkpoints", "loras", "vae"}));
        }
    }
}

TEST_F(ModelDiscoveryTest, RefreshAfterAFolderSwitchFailureIsReportedOnce) {
    // The current folder is not reported, so Refresh switches to checkpoints, whose list fails:
    // the folder handler reports it; no second load follows.
    pick("local_preset_menu", "FLUX.1-schnell");
    server.set_model_folders(Json::array({"checkpoints", "vae"}));
    server.override_route("GET", "/models/checkpoints",
                          CapturedResponse{503, {{"Content-Type", "text/plain"}}, "warming up"});
    const Lines before = log_messages();
    refresh_models();
    const std::string message = "ComfyUI request failed (503) for /models/checkpoints: warming up";
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, LOAD_FAILED);
    EXPECT_EQ(dialogs[0].text, message);
    Lines expected = before;
    expected.push_back("Could not load models for folder 'checkpoints': " + message);
    EXPECT_EQ(log_messages(), expected);
    EXPECT_EQ(model_requests(), 1u);
    EXPECT_EQ(app->available_comfyui_model_folders,
              (std::vector<std::string>{"checkpoints", "vae"}));
    EXPECT_EQ(app->settings().local_model_folder_var.get(), "checkpoints");
    EXPECT_EQ(model_input(), "ckpt_name");
    EXPECT_EQ(model_choices(), Choices{WORKFLOW_DEFINED});
}

TEST_F(ModelDiscoveryTest, FolderChangeProposesTheLoaderInputForTheFolder) {
    // Every folder of the table is reported by the server, so each is picked from the menu.
    server.set_model_folders(
        Json::array({"checkpoints", "loras", "LoRAs", "vae", "controlnet", "clip_vision",
                     "style_models", "upscale_models", "embeddings", "diffusion_models",
                     "diffusion_models_unet", "text_encoders"}));
    refresh_models();
    struct Case {
        std::string folder;
        std::string input_before;
        std::string input_after;
    };
    const Case cases[] = {
        {"loras", "ckpt_name", "lora_name"},
        {"loras", "", "lora_name"},
        {"loras", "   ", "lora_name"},
        {"loras", " ckpt_name ", "lora_name"},
        {"loras", "my_loader_input", "my_loader_input"},
        {"loras", "Ckpt_Name", "Ckpt_Name"},
        {"LoRAs", "model_name", "lora_name"},
        {"checkpoints", "lora_name", "ckpt_name"},
        {"vae", "ckpt_name", "vae_name"},
        {"controlnet", "ckpt_name", "control_net_name"},
        {"clip_vision", "ckpt_name", "clip_name"},
        {"style_models", "ckpt_name", "style_model_name"},
        {"upscale_models", "ckpt_name", "model_name"},
        {"embeddings", "ckpt_name", "embedding"},
        {"diffusion_models", "ckpt_name", "model_name"},
        {"diffusion_models_unet", "ckpt_name", "unet_name"},
        {"text_encoders", "ckpt_name", "model_name"},
        {"text_encoders", "clip", "clip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + " with input '" + c.input_before + "'");
        type_model_input(c.input_before);
        const std::size_t requests = model_requests(c.folder);
        pick("local_model_folder_menu", c.folder);
        EXPECT_EQ(model_input(), c.input_after);
        EXPECT_EQ(app->collect_settings().local_model_input, c.input_after);
        EXPECT_EQ(model_requests(c.folder), requests + 1) << "a known folder reloads its models";
    }
    // Each of the nine loader input names counts as proposed, not typed, and is replaced.
    for (const char* known : {"ckpt_name", "lora_name", "vae_name", "control_net_name", "clip_name",
                              "style_model_name", "model_name", "embedding", "unet_name"}) {
        SCOPED_TRACE(known);
        type_model_input(known);
        pick("local_model_folder_menu", "embeddings");
        EXPECT_EQ(model_input(), "embedding");
        pick("local_model_folder_menu", "loras");
        EXPECT_EQ(model_input(), "lora_name");
    }
    // A blank folder changes nothing and asks nothing.
    type_model_input("embedding");
    const std::size_t requests = model_requests();
    app->settings().local_model_folder_var.set("  ");
    EXPECT_EQ(model_input(), "embedding");
    EXPECT_EQ(model_requests(), requests);
    EXPECT_EQ(log_messages().size(), 1u) << "only the refresh line";
    EXPECT_TRUE(dialogs.empty());
}

TEST_F(ModelDiscoveryTest, NoServerRequestWithoutAReportedFolderOrWithTheOpenAIEngine) {
    // Before the first refresh no folder is known: presets and folder writes ask nothing.
    pick("local_preset_menu", "FLUX.1-schnell");
    app->settings().local_model_folder_var.set("checkpoints");
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_EQ(folder_choices(), Choices{"checkpoints"});
    EXPECT_EQ(model_choices(), Choices{WORKFLOW_DEFINED});

    server.set_models("diffusion_models", Json::array({"flux1-schnell.safetensors"}));
    refresh_models();
    pick("local_model_folder_menu", "diffusion_models");
    pick("local_model_name_menu", "flux1-schnell.safetensors");
    const std::size_t after_refresh = server.requests().size();
    const Lines state = dock_state();

    // A folder the server did not report asks nothing, even with the ComfyUI engine.
    app->settings().local_model_folder_var.set("not_reported");
    EXPECT_EQ(server.requests().size(), after_refresh);
    app->settings().local_model_folder_var.set("diffusion_models");
    wait_for_listing();
    EXPECT_EQ(server.requests().size(), after_refresh + 1);

    // The lists survive a new server address and the engine switch.
    use_server("http://127.0.0.1:" + std::to_string(tk::testing::refused_port()));
    click_segment("provider_segmented", "openai");
    EXPECT_EQ(dock_state(), state);
    app->settings().local_server_url_var.set(server.base_url());
    const std::size_t before_openai = server.requests().size();

    struct Case {
        const char* label;
        std::function<void()> act;
        std::string folder;
        std::string input;
    };
    const Case cases[] = {
        {"preset with a reported folder",
         [this] { app->settings().local_preset_var.set("SDXL Base 1.0"); }, "checkpoints",
         "ckpt_name"},
        {"folder write", [this] { app->settings().local_model_folder_var.set("loras"); }, "loras",
         "lora_name"},
        {"preset back to diffusion models",
         [this] { app->settings().local_preset_var.set("Wan 2.1 T2V 1.3B"); }, "diffusion_models",
         "unet_name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.act();
        EXPECT_EQ(app->settings().local_model_folder_var.get(), c.folder);
        EXPECT_EQ(model_input(), c.input);
    }
    EXPECT_EQ(server.requests().size(), before_openai);
    EXPECT_TRUE(dialogs.empty());
    EXPECT_EQ(app->available_comfyui_model_folders, CAPTURED_FOLDERS);
    EXPECT_EQ(app->settings().local_model_name_var.get(), "flux1-schnell.safetensors");

    // The engine test ignores blanks and letter case.
    app->settings().provider_var.set(" ComfyUI ");
    app->settings().local_model_folder_var.set("diffusion_models");
    wait_for_listing();
    EXPECT_EQ(server.requests().size(), before_openai + 1);
    EXPECT_EQ(dock_state(), state);
}

TEST_F(ModelDiscoveryTest, PresetChoiceReloadsAReportedFolderAndReportsAServerThatIsDown) {
    server.set_models("checkpoints", Json::array({"sdxl.safetensors"}));
    server.set_models("diffusion_models", Json::array({"wan.safetensors"}));
    refresh_models();
    pick("local_model_name_menu", "sdxl.safetensors");

    // Same folder: still reloaded, no "Loaded" line.
    pick("local_preset_menu", "SDXL Base 1.0");
    EXPECT_EQ(model_requests("checkpoints"), 2u);
    EXPECT_EQ(app->settings().local_model_name_var.get(), "sdxl.safetensors");
    EXPECT_EQ(log_messages(), (Lines{"Loaded 1 ComfyUI model(s) from 'checkpoints'.",
                                     "Applied local preset: SDXL Base 1.0"}));

    pick("local_preset_menu", "Wan 2.1 T2V 1.3B");
    EXPECT_EQ(model_requests("diffusion_models"), 1u);
    EXPECT_EQ(model_choices(), (Choices{WORKFLOW_DEFINED, "wan.safetensors"}));
    EXPECT_EQ(app->settings().local_model_name_var.get(), WORKFLOW_DEFINED);
    EXPECT_EQ(log_messages().back(), "Applied local preset: Wan 2.1 T2V 1.3B");
    EXPECT_TRUE(dialogs.empty());

    const std::string down = "http://127.0.0.1:" + std::to_string(tk::testing::refused_port());
    use_server(down);
    pick("local_preset_menu", "HunyuanVideo");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, LOAD_FAILED);
    EXPECT_EQ(dialogs[0].text, unreachable_message(down));
    const Lines lines = log_messages();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Applied local preset: HunyuanVideo");
    EXPECT_EQ(lines.back(),
              "Could not load models for folder 'diffusion_models': " + unreachable_message(down));
    EXPECT_EQ(model_choices(), (Choices{WORKFLOW_DEFINED, "wan.safetensors"}));
}

TEST_F(ModelDiscoveryTest, UseWorkflowClearsTheOverride) {
    server.set_models("checkpoints", Json::array({"a.safetensors"}));
    refresh_models();
    const std::size_t requests = server.requests().size();
    struct Case {
        const char* label;
        std::function<void()> set_override;
    };
    const Case cases[] = {
        {"override chosen", [this] { pick("local_model_name_menu", "a.safetensors"); }},
        {"no override", [this] { pick("local_model_name_menu", WORKFLOW_DEFINED); }},
        {"override no longer listed",
         [this] { app->settings().local_model_name_var.set("gone.ckpt"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.set_override();
        const std::size_t lines = log_messages().size();
        click("local_model_clear_button");
        EXPECT_EQ(app->settings().local_model_name_var.get(), WORKFLOW_DEFINED);
        EXPECT_EQ(menu("local_model_name_menu")->value(), WORKFLOW_DEFINED);
        EXPECT_EQ(app->collect_settings().local_model_name, "");
        const Lines after = log_messages();
        ASSERT_EQ(after.size(), lines + 1);
        EXPECT_EQ(after.back(), "ComfyUI model override cleared. The workflow model will be used.");
    }
    EXPECT_EQ(model_choices(), (Choices{WORKFLOW_DEFINED, "a.safetensors"}));
    EXPECT_EQ(server.requests().size(), requests);
    EXPECT_TRUE(dialogs.empty());
}

TEST_F(ModelDiscoveryTest, WorkflowBrowseSetsThePathAsChosenOrNothingWhenCancelled) {
    type_into("local_workflow_entry", QStringLiteral("flows/current.json"));
    file_answer.clear();
    click("local_workflow_browse_button");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].kind, "file");
    EXPECT_EQ(dialogs[0].title, "Choose a ComfyUI API workflow file");
    EXPECT_EQ(dialogs[0].text, "JSON files (*.json);;All files (*.*)");
    EXPECT_EQ(app->settings().local_workflow_path_var.get(), "flows/current.json");
    EXPECT_EQ(find<QLineEdit>("local_workflow_entry")->text(),
              QStringLiteral("flows/current.json"));
    EXPECT_TRUE(log_messages().empty());

    // The chosen file is neither read nor checked here.
    const std::string chosen = (app_root->path() / "missing dir" / "wörkflow API.json").string();
    file_answer = QString::fromStdString(chosen);
    click("local_workflow_browse_button");
    EXPECT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(app->settings().local_workflow_path_var.get(), chosen);
    EXPECT_EQ(find<QLineEdit>("local_workflow_entry")->text().toStdString(), chosen);
    EXPECT_EQ(app->collect_settings().local_workflow_path, chosen);
    EXPECT_EQ(log_messages(), Lines{"ComfyUI workflow set to: " + chosen});
    EXPECT_EQ(server.requests().size(), 0u);
}

// ---- preset help ----

// Records every path the system opener is asked to open.
class PresetHelpTest : public ModelDiscoveryTest {
  protected:
    void SetUp() override {
        ModelDiscoveryTest::SetUp();
        testing::write_script(bin.path() / "xdg-open",
                              "printf '%s\\n' \"$1\" >> '" + record().string() + "'");
        path_env = std::make_unique<ScopedEnv>("PATH", bin.path().string());
    }
    void TearDown() override {
        path_env.reset();
        ModelDiscoveryTest::TearDown();
    }
    fs::path record() const { return bin.path() / "opened.txt"; }
    // Waits until the opener has recorded `count` paths.
    Lines opened(std::size_t count) {
        Lines paths;
        for (int i = 0; i < 500; ++i) {
            paths.clear();
            std::istringstream in(read_file(record()));
            for (std::string line; std::getline(in, line);) {
                paths.push_back(line);
            }
            if (paths.size() >= count) {
                break;
            }
            QTest::qWait(10);
        }
        return paths;
    }

    TempDir bin;
    std::unique_ptr<ScopedEnv> path_env;
};

TEST_F(PresetHelpTest, LookupOrderInTheApplicationFolder) {
    struct Case {
        const char* preset;
        std::vector<std::string> files;    // created in the application folder
        std::vector<std::string> folders;  // created as folders
        std::string opened;                // empty: nothing found
    };
    const Case cases[] = {
        {"Manual / Custom Workflow", {"README.md", "README.txt"}, {}, "README.md"},
        {"Manual / Custom Workflow", {"README.txt"}, {}, "README.txt"},
        {"Manual / Custom Workflow", {"SDXL_WORKFLOW_RECIPE.md", "readme.markdown"}, {}, ""},
        {"Manual / Custom Workflow", {}, {}, ""},
        {"SDXL Base 1.0",
         {"SDXL_WORKFLOW_RECIPE.md", "README.md", "README.txt"},
         {},
         "SDXL_WORKFLOW_RECIPE.md"},
        {"SDXL Base 1.0", {"README.md", "README.txt", "FLUX_WORKFLOW_RECIPE.md"}, {}, "README.md"},
        {"FLUX.1-schnell", {"README.txt", "SDXL_WORKFLOW_RECIPE.md"}, {}, "README.txt"},
        {"Chroma-unlocked v50", {"CHROMA_WORKFLOW_RECIPE.md"}, {}, "CHROMA_WORKFLOW_RECIPE.md"},
        {"Wan 2.1 T2V 1.3B", {"SDXL_WORKFLOW_RECIPE.md"}, {}, ""},
        {"HunyuanVideo",
         {"README.md"},
         {"HUNYUANVIDEO_WORKFLOW_RECIPE.md"},
         "HUNYUANVIDEO_WORKFLOW_RECIPE.md"},
    };
    std::size_t opened_count = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.preset) + " -> " + (c.opened.empty() ? "nothing" : c.opened));
        for (const std::string& name : c.files) {
            write_file(app_root->path() / name, "help\n");
        }
        for (const std::string& name : c.folders) {
            fs::create_directories(app_root->path() / name);
        }
        pick("local_preset_menu", c.preset);
        dialogs.clear();
        const Lines lines = log_messages();
        click("local_preset_help_button");
        Lines expected_lines = lines;
        if (c.opened.empty()) {
            ASSERT_EQ(dialogs.size(), 1u);
            EXPECT_EQ(dialogs[0].kind, "info");
            EXPECT_EQ(dialogs[0].title, "Preset help not found");
            EXPECT_EQ(dialogs[0].text,
                      "No local help file was found for this preset in the app folder.");
        } else {
            EXPECT_TRUE(dialogs.empty());
            ++opened_count;
            const Lines paths = opened(opened_count);
            ASSERT_EQ(paths.size(), opened_count);
            EXPECT_EQ(paths.back(), fs::weakly_canonical(app_root->path() / c.opened).string());
            expected_lines.push_back("Opened preset help: " + c.opened);
        }
        EXPECT_EQ(log_messages(), expected_lines);
        for (const auto& names : {c.files, c.folders}) {
            for (const std::string& name : names) {
                fs::remove_all(app_root->path() / name);
            }
        }
    }
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(PresetHelpTest, ShippedHelpFilesCoverEveryPreset) {
    // The files that the build copies beside the executable.
    for (const auto& entry : fs::directory_iterator(fs::path(TK_SOURCE_DIR) / "app" / "help")) {
        fs::copy_file(entry.path(), app_root->path() / entry.path().filename());
    }
    std::size_t count = 0;
    for (const std::string& label : LOCAL_PRESET_OPTIONS) {
        SCOPED_TRACE(label);
        pick("local_preset_menu", label);
        click("local_preset_help_button");
        const std::string name = get_local_preset(label).help_filename;
        EXPECT_EQ(log_messages().back(), "Opened preset help: " + name);
        const Lines paths = opened(++count);
        ASSERT_EQ(paths.size(), count);
        EXPECT_EQ(paths.back(), fs::weakly_canonical(app_root->path() / name).string());
    }
    EXPECT_TRUE(dialogs.empty());
}

TEST_F(PresetHelpTest, OpenerThatIsMissingOrFailsIsReported) {
    write_file(app_root->path() / "README.md", "help\n");
    struct Case {
        const char* label;
        std::function<void()> break_opener;
        std::string message;
    };
    const Case cases[] = {
        {"opener that cannot be started",
         [this] {
             write_file(bin.path() / "xdg-open", "#!/nonexistent/interpreter\n");
             fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
         },
         "execv: No such file or directory"},
        {"no opener program", [this] { fs::remove(bin.path() / "xdg-open"); },
         "Could not find a system opener for this platform. Open the file or folder manually."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.break_opener();
        dialogs.clear();
        const Lines lines = log_messages();
        click("local_preset_help_button");
        ASSERT_EQ(dialogs.size(), 1u);
        EXPECT_EQ(dialogs[0].kind, "error");
        EXPECT_EQ(dialogs[0].title, "Could not open preset help");
        EXPECT_EQ(dialogs[0].text, c.message);
        Lines expected = lines;
        expected.push_back("Could not open preset help: " + c.message);
        EXPECT_EQ(log_messages(), expected);
    }
    EXPECT_FALSE(fs::exists(record()));
}

}  // namespace
}  // namespace tk::ui
