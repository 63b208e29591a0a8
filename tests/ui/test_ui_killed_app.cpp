// The desktop program killed mid-batch (the test harness's build of it, whose start-up hooks set
// the output folder and press Generate): it runs against a slow loopback OpenAI service,
// gets SIGKILL at different moments (while waiting for an answer, right after a save), and after
// every kill each file in the output folder must be whole: every picture byte-identical to what
// the service sent, manifest.json valid JSON naming only whole files, generation_log.csv made of
// complete rows. Later runs in the same folder must go on from what the killed ones left.

#include <signal.h>

#include <QBuffer>
#include <QImage>
#include <QRandomGenerator>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "batch_image_generator/generator/records/manifest.h"
#include "batch_image_generator/support/atomic_file.h"
#include "batch_image_generator/support/json.h"
#include "tests/support/child_process.h"
#include "tests/support/comfyui_test_server.h"
#include "tests/support/openai_test_server.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tk::testing::ChildProcess;
using tk::testing::ComfyUITestServer;
using tk::testing::OpenAITestServer;
using tk::testing::TempDir;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A real PNG of about 1.5 MB (noise does not compress), so that saving it takes a moment.
std::string noisy_png() {
    QImage image(640, 640, QImage::Format_RGBA8888);
    QRandomGenerator random(7);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            line[x] = random.generate();
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// Entries of manifest.json (which must be valid JSON when it exists).
tk::Json manifest_entries(const fs::path& out) {
    const fs::path path = out / "manifest.json";
    if (!fs::exists(path)) {
        return tk::Json::array();
    }
    const tk::Json manifest = tk::Json::parse(read_file(path));
    return manifest.at("entries");
}

std::size_t successes(const tk::Json& entries) {
    std::size_t count = 0;
    for (const tk::Json& entry : entries) {
        if (entry.value("status", "") == "success") {
            ++count;
        }
    }
    return count;
}

// True for the hidden temporary file of an interrupted or running whole-file write
// (".<target>.<16 hex digits>.tk-tmp").
bool is_temp_file(const std::string& name) {
    constexpr std::size_t TEMP_NAME_EXTRA = 25;
    return name.size() > TEMP_NAME_EXTRA &&
           tk::is_atomic_temp_name(name, name.substr(1, name.size() - TEMP_NAME_EXTRA));
}

// Run with each number of parallel requests.
class KilledAppTest : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        // The program looks for its default prompt file beside itself: give it a folder of its
        // own holding a copy of the executable and 40 prompts.
        app_dir = temp.path() / "app";
        out_dir = temp.path() / "out";
        fs::create_directories(app_dir);
        fs::create_directories(out_dir);
        exe = app_dir / "tessaline-korvanta-harness";
        fs::copy_file(TK_HARNESS_PATH, exe);
        std::ofstream prompts(app_dir / "prompts_to_generate.txt", std::ios::binary);
        for (int i = 1; i <= 40; ++i) {
            prompts << "a lantern in the fog, study " << i << "\n";
        }
        png = noisy_png();
        server.set_default_image(png);
        server.set_default_image_delay(120ms);
    }

    // Starts the program with out/ as its output folder and Generate pressed at once.
    std::unique_ptr<ChildProcess> start_app() {
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{exe.string()},
            std::map<std::string, std::optional<std::string>>{
                {"QT_QPA_PLATFORM", "offscreen"},
                {"TESSALINE_AUTOSTART", "1"},
                // The next run meets the results of the killed one: generate again.
                {"TESSALINE_ASK_ANSWER", "1"},
                {"TESSALINE_PARALLEL_REQUESTS", std::to_string(GetParam())},
                {"TESSALINE_OUTPUT_FOLDER", out_dir.string()},
                {"OPENAI_API_KEY", server.api_key()},
                {"OPENAI_BASE_URL", server.base_url()},
                {"OPENAI_ORG_ID", std::nullopt},
                {"OPENAI_PROJECT_ID", std::nullopt},
                {"TESSALINE_SCREENSHOT", std::nullopt}},
            std::string{}, temp.path());
    }

    // Waits until the manifest records `count` successes in total.
    // Entries are appended in place, so a read that races an append can catch it half-way;
    // the file must read whole again at once, never stay unreadable.
    void wait_for_successes(std::size_t count, ChildProcess& app) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::optional<std::chrono::steady_clock::time_point> unreadable_since;
        while (std::chrono::steady_clock::now() < deadline) {
            try {
                const std::size_t saved = successes(manifest_entries(out_dir));
                unreadable_since.reset();
                if (saved >= count) {
                    return;
                }
            } catch (const std::exception& error) {
                const auto now = std::chrono::steady_clock::now();
                if (!unreadable_since) {
                    unreadable_since = now;
                } else if (now - *unreadable_since > 2s) {
                    FAIL() << "manifest.json stays unreadable while the batch runs: "
                           << error.what();
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        FAIL() << "the batch never reached " << count << " saved pictures; program said:\n"
               << app.err_so_far();
    }

    // Waits until a file is being written below out/: a temporary file of a whole-file write
    // exists, or a picture under its real name does not have its full size yet.
    bool wait_for_a_write_in_progress() {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code error;
            for (fs::recursive_directory_iterator it(out_dir, error), end; !error && it != end;
                 it.increment(error)) {
                const std::string name = it->path().filename().string();
                if (is_temp_file(name) ||
                    (it->path().extension() == ".png" && it->file_size(error) != png.size())) {
                    return true;
                }
            }
        }
        return false;
    }

    // Every file below out/ is whole.
    void expect_everything_whole() {
        const tk::Json entries = manifest_entries(out_dir);
        std::size_t recorded = 0;
        for (const tk::Json& entry : entries) {
            if (entry.value("status", "") == "success") {
                ++recorded;
                const fs::path path = entry.at("output_path").get<std::string>();
                EXPECT_TRUE(fs::exists(path.is_absolute() ? path : out_dir / path))
                    << "recorded but missing: " << path;
            }
        }
        std::size_t pictures = 0;
        for (const fs::directory_entry& file : fs::recursive_directory_iterator(out_dir)) {
            const std::string name = file.path().filename().string();
            // The lock file of the records stays behind a killed run; the next run takes the
            // lock over.
            if (!file.is_regular_file() || name == "manifest.json" ||
                name == "generation_log.csv" || name == tk::LOCK_FILENAME) {
                continue;
            }
            // A write cut off by the kill leaves only its hidden temporary file, never a partial
            // file under a real name.
            if (is_temp_file(name)) {
                continue;
            }
            ++pictures;
            EXPECT_EQ(file.path().extension(), ".png") << file.path();
            EXPECT_TRUE(read_file(file.path()) == png) << "cut-off picture: " << file.path();
        }
        // Every recorded success is on disk; at most one whole picture per request in flight was
        // saved in the instant between its write and its record.
        EXPECT_GE(pictures, recorded);
        EXPECT_LE(pictures, recorded + static_cast<std::size_t>(GetParam()));

        // The log holds whole rows only: the header and at most one row per manifest entry (a
        // kill between the manifest save and the log append loses that one row).
        const std::string log = read_file(out_dir / "generation_log.csv");
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.substr(log.size() - 2), "\r\n") << "log ends in a cut-off row";
        std::size_t rows = 0;
        for (std::size_t at = 0; (at = log.find("\r\n", at)) != std::string::npos; at += 2) {
            ++rows;
        }
        EXPECT_LE(rows, entries.size() + 1);
        EXPECT_GE(rows, 2U);
    }

    TempDir temp;
    fs::path app_dir;
    fs::path out_dir;
    fs::path exe;
    std::string png;
    OpenAITestServer server;
};

TEST_P(KilledAppTest, EveryFileIsWholeAfterKillsAtDifferentMoments) {
    // Killed right as a picture was recorded, while waiting for the service, and (-1) in the
    // middle of writing a file.
    const std::vector<std::chrono::milliseconds> after_save = {0ms, 60ms, -1ms, -1ms, -1ms};
    std::size_t saved = 0;
    int mid_write_kills = 0;
    for (const std::chrono::milliseconds pause : after_save) {
        SCOPED_TRACE("kill moment " + std::to_string(pause.count()));
        const std::unique_ptr<ChildProcess> app = start_app();
        wait_for_successes(saved + 2, *app);
        if (pause.count() >= 0) {
            std::this_thread::sleep_for(pause);
        } else if (wait_for_a_write_in_progress()) {
            ++mid_write_kills;
        }
        app->send_signal(SIGKILL);
        const tk::testing::ProcessResult result = app->wait(30s);
        EXPECT_EQ(result.signal, SIGKILL) << result.err;
        expect_everything_whole();
        saved = successes(manifest_entries(out_dir));
    }
    EXPECT_GE(saved, 2 * after_save.size());
    EXPECT_GT(mid_write_kills, 0) << "no kill landed in the middle of a write";
}

INSTANTIATE_TEST_SUITE_P(ParallelRequests, KilledAppTest, ::testing::Values(1, 8));

// A ComfyUI batch with the next prompt queued ahead on the server, killed while one prompt runs
// and the next waits: whatever is on disk is whole (each picture as the server made it, a
// manifest.json that parses, whole CSV rows), and the next run into the folder goes on.
TEST(KilledComfyUIAppTest, KilledWithAPromptQueuedAheadLeavesOnlyWholeFiles) {
    TempDir temp;
    const fs::path app_dir = temp.path() / "app";
    const fs::path out_dir = temp.path() / "out";
    fs::create_directories(app_dir);
    const fs::path exe = app_dir / "tessaline-korvanta-harness";
    fs::copy_file(TK_HARNESS_PATH, exe);
    {
        std::ofstream prompts(app_dir / "prompts_to_generate.txt", std::ios::binary);
        for (int i = 1; i <= 12; ++i) {
            prompts << "a lantern in the fog, study " << i << "\n";
        }
        std::ofstream(temp.path() / "wf_image.json", std::ios::binary)
            << tk::testing::load_comfyui_fixture_workflow("wf_image.json").dump(2);
    }
    ComfyUITestServer comfy;
    comfy.set_job_duration(150ms);
    // The test server's pictures: the PNG signature, then the prompt id and the file name.
    const std::regex whole_picture("\x89PNG\r\n\x1a\n\\|[-0-9a-f]+\\|[^|]+\\.png");
    const auto entries = [&] {
        try {
            return manifest_entries(out_dir);
        } catch (const std::exception&) {
            return tk::Json::array();  // between two whole versions: asked again
        }
    };
    for (const std::size_t kill_after : {2U, 5U}) {
        SCOPED_TRACE("killed after " + std::to_string(kill_after) + " entries");
        ChildProcess app({exe.string()},
                         {{"QT_QPA_PLATFORM", "offscreen"},
                          {"TESSALINE_AUTOSTART", "1"},
                          // The next run meets the results of the killed one: generate again.
                          {"TESSALINE_ASK_ANSWER", "1"},
                          {"TESSALINE_OUTPUT_FOLDER", out_dir.string()},
                          {"TESSALINE_COMFYUI_URL", comfy.base_url()},
                          {"TESSALINE_COMFYUI_WORKFLOW", (temp.path() / "wf_image.json").string()},
                          {"TESSALINE_COMFYUI_PROMPT_NODE", "Positive Prompt"},
                          {"TESSALINE_COMFYUI_PROMPT_INPUT", "value"},
                          {"OPENAI_API_KEY", std::nullopt},
                          {"TESSALINE_SCREENSHOT", std::nullopt}},
                         std::string{}, temp.path());
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline &&
               (entries().size() < kill_after || comfy.queued_prompt_ids().size() < 2)) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(comfy.queued_prompt_ids().size(), 2U)
            << "one running, one queued ahead; program said:\n"
            << app.err_so_far();
        app.send_signal(SIGKILL);
        const tk::testing::ProcessResult result = app.wait(30s);
        EXPECT_EQ(result.signal, SIGKILL) << result.err;

        const tk::Json recorded = manifest_entries(out_dir);
        ASSERT_GE(recorded.size(), kill_after);
        for (const tk::Json& entry : recorded) {
            ASSERT_EQ(entry.value("status", ""), "success") << entry.dump();
            const std::string bytes = read_file(entry.at("output_path").get<std::string>());
            EXPECT_NE(bytes.find("|" + entry.at("remote_job_id").get<std::string>() + "|"),
                      std::string::npos)
                << entry.dump();
        }
        std::size_t pictures = 0;
        for (const fs::directory_entry& file : fs::recursive_directory_iterator(out_dir)) {
            const std::string name = file.path().filename().string();
            if (!file.is_regular_file() || name == "manifest.json" ||
                name == "generation_log.csv" || name == tk::LOCK_FILENAME || is_temp_file(name)) {
                continue;
            }
            ++pictures;
            EXPECT_TRUE(std::regex_match(read_file(file.path()), whole_picture)) << name;
        }
        // A picture may have been saved in the instant between its write and its record.
        EXPECT_GE(pictures, recorded.size());
        EXPECT_LE(pictures, recorded.size() + 1);
        const std::string log = read_file(out_dir / "generation_log.csv");
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.substr(log.size() - 2), "\r\n") << "log ends in a cut-off row";
        const auto rows = static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')) - 1;
        EXPECT_LE(rows, recorded.size());
        EXPECT_GE(rows + 1, recorded.size());
    }
}

}  // namespace
