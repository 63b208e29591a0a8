// The start-up hooks (TESSALINE_* variables) are read by the test harness only. The environment
// that makes the harness press Generate, take a screenshot and quit leaves the shipped program
// as a user starts it: no picture, no batch, the window still open.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/openai_test_server.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tk::testing::ChildProcess;
using tk::testing::OpenAITestServer;
using tk::testing::TempDir;

// A folder of its own for one program: the executable, a prompt file beside it and an output
// folder. The hooks point at this folder's screenshot and output folder.
struct ProgramFolder {
    ProgramFolder(const fs::path& root, const char* executable) : dir(root) {
        fs::create_directories(dir / "out");
        exe = dir / fs::path(executable).filename();
        fs::copy_file(executable, exe);
        std::ofstream(dir / "prompts_to_generate.txt", std::ios::binary)
            << "a lantern in the fog\na bronze compass\n";
    }

    fs::path screenshot() const { return dir / "shot.png"; }
    fs::path out() const { return dir / "out"; }

    std::map<std::string, std::optional<std::string>> hooks(const OpenAITestServer& server) const {
        return {{"QT_QPA_PLATFORM", "offscreen"},
                {"TESSALINE_SCREENSHOT", screenshot().string()},
                {"TESSALINE_SCREENSHOT_DELAY_MS", "0"},
                {"TESSALINE_AUTOSTART", "1"},
                {"TESSALINE_OUTPUT_FOLDER", out().string()},
                {"OPENAI_API_KEY", server.api_key()},
                {"OPENAI_BASE_URL", server.base_url()},
                {"OPENAI_ORG_ID", std::nullopt},
                {"OPENAI_PROJECT_ID", std::nullopt}};
    }

    fs::path dir;
    fs::path exe;
};

TEST(StartHooksTest, TheShippedProgramIgnoresTheHooksThatDriveTheHarness) {
    TempDir temp;
    // One service for each program.
    OpenAITestServer harness_server;
    OpenAITestServer shipped_server;

    // The harness applies the hooks: it presses Generate, saves the screenshot at once and
    // quits by itself. How long that takes here bounds the wait for the shipped program.
    const ProgramFolder harness(temp.path() / "harness", TK_HARNESS_PATH);
    const auto started = std::chrono::steady_clock::now();
    ChildProcess harness_run({harness.exe.string()}, harness.hooks(harness_server), std::string{},
                             harness.dir);
    const tk::testing::ProcessResult harness_result = harness_run.wait(120s);
    const auto hooks_took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    ASSERT_EQ(harness_result.exit_code, 0) << harness_result.err;
    ASSERT_TRUE(fs::exists(harness.screenshot())) << harness_result.err;

    // The shipped program under the same hooks: three times as long (at least 2 s) later it
    // still runs, and it has taken no picture and started no batch.
    const ProgramFolder shipped(temp.path() / "shipped", TK_APP_PATH);
    ChildProcess shipped_run({shipped.exe.string()}, shipped.hooks(shipped_server), std::string{},
                             shipped.dir);
    const tk::testing::ProcessResult shipped_result =
        shipped_run.wait(std::max<std::chrono::milliseconds>(3 * hooks_took, 2s));
    EXPECT_EQ(shipped_result.signal, SIGKILL)
        << "the shipped program ended by itself with " << shipped_result.exit_code << "\n"
        << shipped_result.err;
    EXPECT_FALSE(fs::exists(shipped.screenshot()));
    EXPECT_TRUE(fs::is_empty(shipped.out()));
    EXPECT_TRUE(shipped_server.requests().empty());
}

// The window opens at its start size of 1500x940 on a desktop screen, and whole, at most the
// screen's available area less the frame's allowance, on a small one (1920x1200 at 150 %
// scaling is 1280x800).
TEST(StartHooksTest, TheWindowOpensWholeOnASmallScreen) {
    struct Case {
        int screen_width, screen_height;
        int width, height;
    };
    for (const Case c : {Case{1920, 1200, 1500, 940}, Case{1280, 800, 1264, 760}}) {
        SCOPED_TRACE(std::to_string(c.screen_width) + "x" + std::to_string(c.screen_height));
        TempDir temp;
        OpenAITestServer server;
        const ProgramFolder harness(temp.path() / "harness", TK_HARNESS_PATH);
        const fs::path screens = temp.path() / "screens.json";
        std::ofstream(screens) << R"({"screens": [{"name": "s", "x": 0, "y": 0, "width": )"
                               << c.screen_width << R"(, "height": )" << c.screen_height << "}]}";
        auto env = harness.hooks(server);
        env["QT_QPA_PLATFORM"] = "offscreen:configfile=" + screens.string();
        env["TESSALINE_AUTOSTART"] = std::nullopt;
        ChildProcess run({harness.exe.string()}, env, std::string{}, harness.dir);
        const tk::testing::ProcessResult result = run.wait(120s);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        // The picture is the window's area: its PNG header holds the width and height.
        std::ifstream png(harness.screenshot(), std::ios::binary);
        unsigned char header[24] = {};
        ASSERT_TRUE(png.read(reinterpret_cast<char*>(header), sizeof header));
        const auto be32 = [&](int at) {
            return (header[at] << 24) | (header[at + 1] << 16) | (header[at + 2] << 8) |
                   header[at + 3];
        };
        EXPECT_EQ(be32(16), c.width);
        EXPECT_EQ(be32(20), c.height);
    }
}

}  // namespace
