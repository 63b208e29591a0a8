// End-to-end tests of tessaline-korvanta-batch: the real executable against the loopback
// OpenAI and ComfyUI test servers.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "batch_image_generator/generator/planning/option_lists.h"
#include "batch_image_generator/generator/records/manifest.h"
#include "batch_image_generator/local_presets.h"
#include "batch_image_generator/parsing.h"
#include "batch_image_generator/support/atomic_file.h"
#include "batch_image_generator/support/json.h"
#include "tests/support/child_process.h"
#include "tests/support/comfyui_test_server.h"
#include "tests/support/openai_test_server.h"

namespace tk {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ProcessResult;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Runs the built command-line program as a child process and judges it from outside: by its exit
// code, its two output streams, the files in the output folder and the requests that reach
// loopback servers living in the test process. A test queues the server's replies first, hands the
// server's address and key to the child through environment overrides, and then either waits for
// the child to end or keeps hold of it to send signals. Afterwards it reads the JSON lines and
// manifest.json back. Request counts grow for as long as a server object lives, so tests with
// several runs compare running totals or a count taken beforehand.
const std::string CLI = TK_CLI_PATH;

// Turns output with one JSON value per line into a list, in order. Empty lines are passed over, so
// the line feed that ends the last line adds no value; "1\n\n2" gives two values. Any other line
// is handed to the parser, so stray text between the values is not silently skipped.
std::vector<Json> json_lines(const std::string& text) {
    std::vector<Json> values;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // On a last line without a line feed `end` is npos, and `end - start` is a count far
        // beyond the text. substr cuts that down to what is left, so the unterminated line is
        // still read before the loop breaks.
        const std::string line = text.substr(start, end - start);
        if (!line.empty()) {
            values.push_back(Json::parse(line));
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return values;
}

// ASCII text as UTF-16 bytes, low byte first (`little_endian`) or high byte first.
std::string utf16(const std::string& ascii, bool little_endian) {
    std::string bytes;
    for (const char c : ascii) {
        // The braces build a string from a list of two characters, so the zero byte is kept as
        // content. 'a' becomes 61 00 with the low byte first and 00 61 otherwise. No byte order
        // mark is added; callers that want one put it in front.
        bytes += little_endian ? std::string{c, '\0'} : std::string{'\0', c};
    }
    return bytes;
}

// A control character other than the line feed: what text from outside must never bring to
// the terminal.
bool has_raw_control(const std::string& text) {
    // The cast to unsigned matters where char is signed: the bytes of UTF-8 text from 0x80 up
    // would otherwise be negative, pass the test for less than 0x20 and make every accented letter
    // a control. Tab and carriage return do count as controls here.
    const bool c0 = std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\n') || byte == 0x7F;
    });
    // The C1 controls (C2 80..C2 9F) and the characters that turn the direction of the text
    // around them: U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069.
    const auto follows = [&text](std::string_view lead, unsigned char low, unsigned char high) {
        // Each occurrence of the lead bytes is tried, not just the first, because an ordinary
        // character may share them with a later forbidden one. The search resumes one byte on and
        // ends when no further lead is found.
        for (auto at = text.find(lead); at != std::string::npos; at = text.find(lead, at + 1)) {
            // A lead at the very end of the text has no following byte; the 0 used instead lies
            // below each range passed in, so it never matches.
            const auto next = at + lead.size() < text.size()
                                  ? static_cast<unsigned char>(text[at + lead.size()])
                                  : 0;
            if (next >= low && next <= high) {
                return true;
            }
        }
        return false;
    };
    // Each call names the leading UTF-8 bytes and the range of the byte after them. U+202E, for
    // example, is E2 80 AE: lead E2 80, and AE lies in AA..AE. U+200D (8D) and U+2028 (A8) fall
    // just outside the two E2 80 ranges, so they do not count as raw controls, which the preview
    // test with its table of characters relies on.
    return c0 || follows("\xC2", 0x80, 0x9F) || follows("\xD8", 0x9C, 0x9C) ||
           follows("\xE2\x80", 0x8E, 0x8F) || follows("\xE2\x80", 0xAA, 0xAE) ||
           follows("\xE2\x81", 0xA6, 0xA9);
}

// GoogleTest builds a new fixture object for each test, so each one starts with a server that has
// seen no request and a temporary folder of its own. Within one test both are shared by all the
// child processes it starts.
class CliTest : public ::testing::Test {
  protected:
    // Environment overrides that point the child at the loopback server. An entry without a value
    // stands for a variable the child must not have, so an organisation or project set in the
    // developer's own shell does not reach the program under test.
    std::map<std::string, std::optional<std::string>> openai_env() const {
        return {{"OPENAI_API_KEY", openai_.api_key()},
                {"OPENAI_BASE_URL", openai_.base_url()},
                {"OPENAI_ORG_ID", std::nullopt},
                {"OPENAI_PROJECT_ID", std::nullopt}};
    }
    // The folder is only named here, not created. Tests that expect a refusal or a preview to
    // leave nothing behind check that it still does not exist, so creating it in the fixture would
    // break them.
    std::filesystem::path out() const { return dir_.path() / "out"; }

    testing::OpenAITestServer openai_;
    TempDir dir_;
};

TEST_F(CliTest, PreviewJsonShowsPerRowOverridesAndGeneratesNothing) {
    const auto csv = dir_.path() / "prompts.csv";
    // The first row fills each column, with a quality in capitals and a background given as "yes";
    // the second leaves all but prompt and category empty and so has to fall back on the options
    // and defaults.
    write_file(csv,
               "prompt,asset_id,category,size,quality,background\r\n"
               "A red dragon,dragon_01,Enemies/Bosses,1536x1024,HIGH,yes\r\n"
               "A slime,,Enemies,,,\r\n");
    const ProcessResult r =
        testing::run_process({CLI, csv.string(), "--preview", "--json", "--output-folder",
                              out().string(), "--filename-prefix", "enemy"},
                             openai_env());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto rows = json_lines(r.out);
    ASSERT_EQ(rows.size(), 2u) << r.out;
    // The order counts as well as the names: `got` is collected in the order the parsed object
    // yields its keys and compared as a list. The order below is not alphabetical, so the
    // comparison also needs Json to keep keys in the order they were written.
    const std::vector<std::string> keys = {
        "row",     "mode",       "prompt",   "category", "filename",      "size",       "seconds",
        "quality", "background", "provider", "model",    "output_format", "output_path"};
    std::vector<std::string> got;
    for (const auto& [key, value] : rows[0].items()) {
        got.push_back(key);
    }
    EXPECT_EQ(got, keys);
    // A row's own asset_id names the file, ahead of --filename-prefix. The second row has none, so
    // it gets the prefix and its place in the list in three digits: enemy-002.png.
    EXPECT_EQ(rows[0]["filename"], "dragon_01.png");
    EXPECT_EQ(rows[0]["size"], "1536x1024");
    EXPECT_EQ(rows[0]["quality"], "high");
    EXPECT_EQ(rows[0]["background"], "transparent");
    EXPECT_EQ(rows[0]["category"], "Enemies/Bosses");
    EXPECT_EQ(rows[1]["filename"], "enemy-002.png");
    EXPECT_EQ(rows[0]["provider"], "openai");
    EXPECT_EQ(rows[0]["model"], "gpt-image-1.5");
    EXPECT_EQ(rows[0]["output_format"], "png");
    // The slash in the category makes nested folders below the output folder, and the path is
    // reported as absolute even if the option was relative.
    EXPECT_EQ(rows[0]["output_path"],
              (std::filesystem::absolute(out()) / "Enemies" / "Bosses" / "dragon_01.png").string());
    EXPECT_FALSE(std::filesystem::exists(out()));
    EXPECT_TRUE(openai_.requests().empty());
}

// Several results per prompt are planned as copies of the row; the values a row and --set
// give the workflow show as a column, the row's own value winning.
TEST_F(CliTest, PreviewShowsEveryResultOfAPromptAndTheWorkflowInputs) {
    const auto csv = dir_.path() / "prompts.csv";
    write_file(csv,
               "prompt,node:KSampler.steps,node:KSampler.sampler_name\r\n"
               "a fox,30,heun\r\n"
               "a hare,,\r\n");
    // Kept without --json so that the same command can be run twice, once for the machine output
    // and once for the table, and both describe the same plan.
    const std::vector<std::string> args = {CLI,
                                           csv.string(),
                                           "--preview",
                                           "--output-folder",
                                           out().string(),
                                           "--provider",
                                           "comfyui",
                                           "--per-prompt",
                                           "2",
                                           "--set",
                                           "KSampler.steps=12",
                                           "--set",
                                           "KSampler.cfg=6.5"};
    std::vector<std::string> json_args = args;
    json_args.emplace_back("--json");
    const ProcessResult r = testing::run_process(json_args, openai_env());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto rows = json_lines(r.out);
    ASSERT_EQ(rows.size(), 4u) << r.out;
    std::vector<std::string> names;
    for (const Json& row : rows) {
        names.push_back(row["filename"].get<std::string>());
    }
    // The copies of a prompt stand next to each other, before the next prompt, and from the second
    // on they carry a number so that they do not collide.
    EXPECT_EQ(names,
              (std::vector<std::string>{"a_fox.png", "a_fox-2.png", "a_hare.png", "a_hare-2.png"}));
    // The first row's own 30 replaces the 12 from --set, cfg comes from --set alone, and
    // sampler_name, which only the row gives, is added after them.
    EXPECT_EQ(rows[0]["inputs"], "KSampler.steps=30; KSampler.cfg=6.5; KSampler.sampler_name=heun");
    // Index 3 is the second copy of the second prompt (two rows with two results each). Its cells
    // are empty, and an empty cell must not blank out the 12 from --set or add an empty sampler
    // name.
    EXPECT_EQ(rows[3]["inputs"], "KSampler.steps=12; KSampler.cfg=6.5");

    const ProcessResult table = testing::run_process(args, openai_env());
    ASSERT_EQ(table.exit_code, 0) << table.err;
    EXPECT_NE(table.out.find("Inputs"), std::string::npos) << table.out;
    // Two prompts with two results each are counted as four requests.
    EXPECT_NE(table.out.find("4 requests."), std::string::npos) << table.out;
}

TEST_F(CliTest, StartCheckFailuresExitWithUsageCode) {
    const auto txt = dir_.path() / "p.txt";
    write_file(txt, "a cat\n");
    // Each case breaks one requirement, so the message shows which check spoke. The environment is
    // part of the case because the first one is about the key and the ComfyUI ones are given no
    // key.
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{CLI, txt.string(), "--output-folder", out().string()},
         {{"OPENAI_API_KEY", std::nullopt}},
         "Missing OPENAI_API_KEY: set it in the environment (export OPENAI_API_KEY=...) before "
         "running; it is never given as an option."},
        {{CLI, txt.string()}, openai_env(), "Missing output folder: pass --output-folder DIR."},
        {{CLI, txt.string(), "--output-folder", out().string(), "--output-format", "jpeg",
          "--transparent-background"},
         openai_env(),
         "Invalid format/background combination: transparent backgrounds need --output-format "
         "png or webp."},
        {{CLI, "--output-folder", out().string()},
         openai_env(),
         "No prompts loaded: give a prompt file, or - to read prompts from standard input."},
        {{CLI, "--provider", "comfyui", txt.string(), "--output-folder", out().string(),
          "--local-workflow-path", "w.json", "--local-model-name", "m.safetensors"},
         {},
         "Missing model node: pass --local-model-node NODE with --local-model-name."},
        {{CLI, "--provider", "comfyui", txt.string(), "--output-folder", out().string()},
         {},
         "Missing workflow: pass --local-workflow-path FILE (a ComfyUI workflow saved in API "
         "format)."},
        // ComfyUI's options without its engine would send the batch to the paid service.
        {{CLI, txt.string(), "--output-folder", out().string(), "--local-workflow-path", "w.json",
          "--local-prompt-node", "6"},
         openai_env(),
         "--local-workflow-path needs --provider comfyui; without it the batch would go to "
         "OpenAI. Add --provider comfyui, or leave out --local-workflow-path."},
        {{CLI, txt.string(), "--output-folder", out().string(), "--extra-server",
          "http://127.0.0.1:8189"},
         openai_env(),
         "--extra-server needs --provider comfyui"},
    };
    for (const auto& c : cases) {
        const ProcessResult r = testing::run_process(c.args, c.env);
        EXPECT_EQ(r.exit_code, 2) << c.message;
        // The message is searched for rather than compared, so usage text around it may change
        // without touching these cases.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // Checked once after the whole loop: had any of the cases sent a request or created the folder
    // before refusing, the trace would still be there.
    EXPECT_TRUE(openai_.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(out()));

    // No output folder is given here either, yet the complaint is about the extension, so an
    // unsupported type is reported even when other required options are absent.
    const ProcessResult bad_file = testing::run_process({CLI, "prompts.md"}, openai_env());
    EXPECT_EQ(bad_file.exit_code, 2);
    EXPECT_NE(bad_file.err.find("Unsupported file type: .md"), std::string::npos) << bad_file.err;
}

TEST_F(CliTest, ValuesOutsideAFixedSetAreRefusedBeforeAnyRequest) {
    const auto txt = dir_.path() / "p.txt";
    write_file(txt, "a cat\n");
    struct Case {
        std::vector<std::string> options;
        std::string message;  // the first line of stderr
    };
    // A suggestion appears only where one accepted value is clearly nearest. "1536x1024" in video
    // mode leads to "1792x1024", while "mov" gets the bare list. Because the whole first line is
    // compared, a suggestion that appears where none is expected fails the case too.
    const std::vector<Case> cases = {
        {{"--provider", "comfy"},
         R"(--provider "comfy" is not accepted; use one of: openai, comfyui. Did you mean "comfyui"?)"},
        {{"--provider", ""}, R"(--provider "" is not accepted; use one of: openai, comfyui.)"},
        {{"--generation-mode", "vidoe"},
         R"(--generation-mode "vidoe" is not accepted; use one of: image, video. Did you mean "video"?)"},
        // 4 and 8 are equally near: no guess.
        {{"--video-seconds", "7"},
         R"(--video-seconds "7" is not accepted; use one of: 4, 8, 12, 16, 20.)"},
        {{"--quality", "Hihg"},
         R"(--quality "Hihg" is not accepted; use one of: low, medium, high. Did you mean "high"?)"},
        {{"--output-format", "jpg"},
         R"(--output-format "jpg" is not accepted; use one of: png, webp, jpeg. Did you mean "jpeg"?)"},
        {{"--generation-mode", "video", "--output-format", "mov"},
         R"(--output-format "mov" is not accepted; use one of: png, webp, jpeg, mp4.)"},
        {{"--local-preset", "sdxl base 1.0"},
         R"(--local-preset "sdxl base 1.0" is not accepted; use one of: "Manual / Custom Workflow", )"
         R"("SDXL Base 1.0", "FLUX.1-schnell", "Chroma-unlocked v50", "Wan 2.1 T2V 1.3B", )"
         R"("HunyuanVideo". Did you mean "SDXL Base 1.0"?)"},
        {{"--local-preset", "wan"},
         R"(--local-preset "wan" is not accepted; use one of: "Manual / Custom Workflow", )"
         R"("SDXL Base 1.0", "FLUX.1-schnell", "Chroma-unlocked v50", "Wan 2.1 T2V 1.3B", )"
         R"("HunyuanVideo". Did you mean "Wan 2.1 T2V 1.3B"?)"},
        // The expected output must fit the mode the engine runs in.
        {{"--provider", "comfyui", "--local-output-format", "mp4"},
         R"(--local-output-format "mp4" is not accepted for ComfyUI images; use one of: png, )"
         R"(webp, jpeg.)"},
        {{"--provider", "comfyui", "--local-preset", "HunyuanVideo", "--local-output-format",
          "jpg"},
         R"(--local-output-format "jpg" is not accepted for ComfyUI video; use one of: mp4, webm, )"
         R"(gif.)"},
        {{"--local-output-format", "mov"},
         R"(--local-output-format "mov" is not accepted; use one of: png, webp, jpeg, mp4, webm, )"
         R"(gif.)"},
        // Sizes are the mode's, like the window's menus.
        {{"--size", "1000x1000"},
         R"(--size "1000x1000" is not accepted in image mode; use one of: 1024x1024, 1536x1024, )"
         R"(1024x1536.)"},
        {{"--generation-mode", "video", "--size", "1536x1024"},
         R"(--size "1536x1024" is not accepted in video mode; use one of: 1280x720, 720x1280, )"
         R"(1792x1024, 1024x1792, 1920x1080, 1080x1920. Did you mean "1792x1024"?)"},
        {{"--max-retries", "-1"}, "--max-retries: Value -1 not in range 0 to 10"},
        {{"--max-retries", "1000000"}, "--max-retries: Value 1000000 not in range 0 to 10"},
        {{"--json"}, "--json requires --preview"},
        // OpenAI has no seed and no workflow.
        {{"--seed", "random"},
         "--seed needs --provider comfyui; OpenAI takes no seed and no workflow inputs. Add "
         "--provider comfyui, or leave out --seed."},
        {{"--set", "KSampler.steps=30"},
         "--set needs --provider comfyui; OpenAI takes no seed and no workflow inputs. Add "
         "--provider comfyui, or leave out --set."},
        {{"--provider", "comfyui", "--seed", "-3"},
         "--seed -3 is none of: workflow, random, or a whole number from 0 on."},
        {{"--provider", "comfyui", "--seed", "lucky"},
         "--seed lucky is none of: workflow, random, or a whole number from 0 on."},
        {{"--provider", "comfyui", "--set", "steps=30"},
         "--set steps=30 is not written as <node>.<input>=<value>, e.g. KSampler.steps=30."},
        {{"--per-prompt", "17"}, "--per-prompt: Value 17 not in range 1 to 16"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {CLI, txt.string(), "--output-folder", out().string()};
        // The options under test are added to a command that is otherwise complete, so nothing but
        // the option itself can be the reason for the refusal.
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProcessResult r = testing::run_process(args, openai_env());
        EXPECT_EQ(r.exit_code, 2) << c.message;
        // The line feed is part of the comparison: the message has to be the entire first line of
        // stderr, not just its beginning.
        EXPECT_TRUE(r.err.starts_with(c.message + "\n")) << r.err;
    }
    EXPECT_TRUE(openai_.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(out()));
}

TEST_F(CliTest, SpellingsTheEngineReadsAreTakenInTheirPlainForm) {
    // Mixes capitals, surrounding blanks and a unit suffix in one command. The values are brought
    // to their plain form before use, so " 1536X1024 " counts as 1536x1024 and "12s" as 12 instead
    // of being refused as unlisted.
    const ProcessResult r = testing::run_process(
        {CLI, "-", "--output-folder", out().string(), "--provider", " OpenAI ", "--generation-mode",
         "IMAGE", "--quality", "HIGH", "--output-format", "WebP", "--video-seconds", "12s",
         "--size", " 1536X1024 ", "--max-retries", "10"},
        openai_env(), "a fox\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Normalising a spelling is not a correction worth telling the user about, so no note may
    // appear.
    EXPECT_EQ(r.err.find("note:"), std::string::npos) << r.err;
    const Json manifest = Json::parse(read_file(out() / "manifest.json"));
    // The recorded settings must hold the plain forms, not what was typed, since the manifest is
    // what later readers of the folder see.
    const Json& settings = manifest["runs"][0]["settings"];
    EXPECT_EQ(settings["provider"], "openai");
    EXPECT_EQ(settings["generation_mode"], "image");
    EXPECT_EQ(settings["quality"], "high");
    EXPECT_EQ(settings["output_format"], "webp");
    EXPECT_EQ(settings["video_seconds"], "12");
    EXPECT_EQ(settings["size"], "1536x1024");
    // 10 is the upper end of the accepted range, so this also shows that the limit itself is
    // allowed.
    EXPECT_EQ(settings["max_retries"], 10);
    // The same plain forms have to reach the service. Checking only the manifest would miss a
    // request built from the text as it was typed.
    const auto sent = openai_.requests_to("POST", "/v1/images/generations");
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].json);
    EXPECT_EQ((*sent[0].json)["quality"], "high");
    EXPECT_EQ((*sent[0].json)["output_format"], "webp");
    EXPECT_EQ((*sent[0].json)["size"], "1536x1024");
    EXPECT_TRUE(std::filesystem::exists(out() / "a_fox.webp"));

    // The same for the video and ComfyUI choices, seen in the preview.
    struct Case {
        std::vector<std::string> options;
        std::string filename;
        std::string seconds;
    };
    // Covers what differs by mode: a leading dot and JPG are read as jpeg, an image has "-" for
    // seconds, and the Wan preset turns a ComfyUI run into video, whose length the workflow
    // decides.
    const std::vector<Case> cases = {
        {{"--generation-mode", "Video", "--video-seconds", " 16 sec", "--output-format", "MP4"},
         "a_fox.mp4",
         "16"},
        {{"--provider", "ComfyUI", "--local-output-format", ".JPG"}, "a_fox.jpeg", "-"},
        {{"--provider", "comfyui", "--local-preset", "Wan 2.1 T2V 1.3B", "--local-output-format",
          "WEBM"},
         "a_fox.webm",
         "workflow-defined"},
    };
    for (const auto& c : cases) {
        // No output folder is passed: a preview can be made without one, unlike a run.
        std::vector<std::string> args = {CLI, "-", "--preview", "--json"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProcessResult preview = testing::run_process(args, openai_env(), "a fox\n");
        ASSERT_EQ(preview.exit_code, 0) << preview.err;
        const auto rows = json_lines(preview.out);
        ASSERT_EQ(rows.size(), 1u) << preview.out;
        EXPECT_EQ(rows[0]["filename"], c.filename);
        EXPECT_EQ(rows[0]["seconds"], c.seconds);
    }
}

TEST(CliHelp, NamesTheEnvironmentAndExitCodesAndPrintsTheVersion) {
    const ProcessResult help = testing::run_process({CLI, "--help"});
    EXPECT_EQ(help.exit_code, 0) << help.err;
    // The leading line feed and two blanks pin each entry to the start of its own line, so a
    // mention of the variable in running text does not satisfy the check.
    for (const char* text :
         {"\n  OPENAI_API_KEY ", "\n  OPENAI_BASE_URL ", "\n  OPENAI_ORG_ID ",
          "\n  OPENAI_PROJECT_ID ", "\nExit codes:\n  0    every item succeeded\n",
          "\n  1    at least one item failed\n", "\n  2    usage error",
          "\n  3    the run records could not be written\n", "\n  130  stopped by the user"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
    }
    const ProcessResult version = testing::run_process({CLI, "--version"});
    EXPECT_EQ(version.exit_code, 0) << version.err;
    // regex_match covers the whole output, so the version has to be one line with three numbers, a
    // closing line feed and nothing else.
    EXPECT_TRUE(std::regex_match(version.out,
                                 std::regex("tessaline-korvanta-batch [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version.out;
}

// The words of a shell command line of --help: blanks separate them, double quotes group them.
std::vector<std::string> shell_words(const std::string& line) {
    // `word` collects the current word and `started` remembers whether there is one, which the
    // text alone cannot tell when the word is empty. Only blanks and double quotes have a meaning
    // here; a backslash or a single quote is taken as an ordinary character, so examples that need
    // more of the shell would be split wrongly.
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    bool started = false;
    for (const char c : line) {
        if (c == '"') {
            quoted = !quoted;
            // A quote starts a word even if nothing follows inside it, so "" yields an empty
            // argument as it would in a shell. The quotes themselves are dropped.
            started = true;
        } else if (c == ' ' && !quoted) {
            // Several blanks in a row add nothing, because after the first one no word is under
            // way. This is what allows the indentation at the start of an example and that of its
            // joined continuation lines.
            if (started) {
                words.push_back(word);
            }
            word.clear();
            started = false;
        } else {
            word += c;
            started = true;
        }
    }
    // The last word has no blank after it and is added here.
    if (started) {
        words.push_back(word);
    }
    return words;
}

// --help lists the accepted values from the lists the options are checked against, and its
// examples run as written from the repository root (here with --preview, into a fresh folder).
TEST(CliHelp, ListsTheAcceptedValuesAndExamplesThatRun) {
    const ProcessResult help = testing::run_process({CLI, "--help"});
    ASSERT_EQ(help.exit_code, 0) << help.err;
    const std::size_t accepted = help.out.find("\nAccepted values:\n");
    const std::size_t examples = help.out.find("\nExamples (from the repository root):\n");
    ASSERT_NE(accepted, std::string::npos) << help.out;
    ASSERT_NE(examples, std::string::npos) << help.out;
    // Only the text between the two headings is searched, so a value that appears just in an
    // example or an option description does not count as listed.
    const std::string values = help.out.substr(accepted, examples - accepted);
    for (const auto* list : {&IMAGE_SIZES, &VIDEO_SIZES, &IMAGE_MODELS, &VIDEO_MODELS}) {
        for (const auto& value : *list) {
            // A value has to be followed by a comma or the end of the line. Without that, a name
            // such as gpt-image-1 would be found inside gpt-image-1.5 even if it were not listed
            // itself.
            EXPECT_TRUE(values.find(" " + value + ",") != std::string::npos ||
                        values.find(" " + value + "\n") != std::string::npos)
                << value << values;
        }
    }
    // Preset labels contain blanks, so the help shows them in double quotes, the way they have to
    // be typed.
    for (const auto& label : LOCAL_PRESET_OPTIONS) {
        EXPECT_NE(values.find("\"" + label + "\""), std::string::npos) << label << values;
    }

    // Each example, its continuation lines joined.
    std::vector<std::string> commands;
    // The one added skips the line feed that the search text began with, so the first getline
    // reads the heading, which is thrown away. The examples end at the first empty line or at the
    // end of the text.
    std::istringstream lines(help.out.substr(examples + 1));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line) && !line.empty()) {
        // A continued line loses its last two characters, the blank and the backslash. The
        // indentation of the following line then separates the words when the two are joined.
        const bool continued = line.ends_with(" \\");
        line = line.substr(0, continued ? line.size() - 2 : line.size());
        if (line.starts_with("  tessaline-korvanta-batch ")) {
            commands.push_back(line);
        } else {
            // A line that does not start with the program's name can only continue the command
            // before it; without one, back() on the empty list would be undefined.
            ASSERT_FALSE(commands.empty()) << line;
            commands.back() += line;
        }
    }
    // Guards against the loop below passing because it found nothing to run, for instance after a
    // change in how the examples are laid out.
    ASSERT_GE(commands.size(), 2u) << help.out;
    for (const auto& command : commands) {
        SCOPED_TRACE(command);
        TempDir dir;
        std::vector<std::string> args = shell_words(command);
        // The example names the program as installed; the test puts the path of the built
        // executable in its place.
        args.front() = CLI;
        for (std::size_t i = 1; i < args.size(); ++i) {
            // The folder of the example is moved below a fresh temporary one, so the result does
            // not depend on what an earlier run left in the repository. The loop starts at 1
            // because it looks back at the word before.
            if (args[i - 1] == "--output-folder") {
                args[i] = (dir.path() / args[i]).string();
            }
        }
        args.push_back("--preview");
        // The prompt and workflow files in the examples are relative to the repository root, so
        // the child has to be started there.
        const ProcessResult r = testing::run_process(args, {}, "", TK_SOURCE_DIR);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // An example should not even draw a warning, hence the empty stderr besides the exit code.
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out, "");
    }
}

TEST_F(CliTest, PromptFileProblemsReadAsSentences) {
    // The folder carries an accepted extension on purpose; otherwise the type check could answer
    // first and the folder message would never be seen.
    std::filesystem::create_directory(dir_.path() / "folder.txt");
    // Three kinds of UTF-16 text: marked with the low byte first (FF FE), marked with the high
    // byte first (FE FF), and without a mark, where only the zero bytes between the letters give
    // it away.
    write_file(dir_.path() / "le.txt", "\xFF\xFE" + utf16("a cat\r\n", true));
    write_file(dir_.path() / "be.csv", "\xFE\xFF" + utf16("prompt\r\na cat\r\n", false));
    write_file(dir_.path() / "unmarked.json", utf16("[\"a cat\"]", true));
    // A file with no bytes and one with only a header are different mistakes and get different
    // messages below.
    write_file(dir_.path() / "empty.csv", "");
    write_file(dir_.path() / "header.csv", "prompt,category\n");
    struct Case {
        std::string input;
        std::string message;
        std::string stdin_text = {};
    };
    // The fields left out take their default, so only the case that reads standard input supplies
    // text for it.
    std::vector<Case> cases = {
        {"missing.txt", "missing.txt does not exist."},
        {"folder.txt", "folder.txt is a folder, not a prompt file."},
        {"le.txt", "le.txt is UTF-16 text. Save it as UTF-8 and load it again."},
        {"be.csv", "be.csv is UTF-16 text. Save it as UTF-8 and load it again."},
        {"unmarked.json", "unmarked.json is UTF-16 text. Save it as UTF-8 and load it again."},
        {"empty.csv", "The prompt file empty.csv is empty."},
        {"header.csv", "No prompts were found in header.csv."},
        {"-", "standard input is UTF-16 text. Send it as UTF-8 and try again.",
         "\xFF\xFE" + utf16("a cat\n", true)},
    };
    if (::geteuid() != 0) {  // the superuser reads every file
        write_file(dir_.path() / "locked.txt", "a cat\n");
        std::filesystem::permissions(dir_.path() / "locked.txt", std::filesystem::perms::none);
        cases.push_back({"locked.txt", "locked.txt could not be read: Permission denied."});
    }
    for (const auto& c : cases) {
        // The child runs inside the folder with the files, so the names it is given, and the names
        // in its messages, are the bare ones.
        const ProcessResult r =
            testing::run_process({CLI, c.input, "--output-folder", out().string()}, openai_env(),
                                 c.stdin_text, dir_.path());
        EXPECT_EQ(r.exit_code, 2) << c.input;
        // Compared as a whole: one sentence, one line, with no exception text or usage help after
        // it.
        EXPECT_EQ(r.err, "Could not load prompts: " + c.message + "\n");
    }
    EXPECT_TRUE(openai_.requests().empty());
}

TEST_F(CliTest, ControlCharactersFromOutsideAreShownEscaped) {
    // The literal is split after \x07 because a hexadecimal escape takes as many hex digits as
    // follow, and the B, a and d of "Bad" are all hex digits. The text mixes terminal sequences, a
    // tab, direction marks and ordinary accented characters that have to come through unchanged.
    const std::string hostile =
        "\x1b[2J\x07"
        "Bad\tprompt \u00e9\u2713 \u202Egnp.exe\u202C \u2067x\u2069\u200F\u061C";
    // The service's error message carries the text into the program, so it reaches both the log
    // line and the recorded error.
    openai_.push_image_reply(testing::OpenAIReply::invalid_request(hostile));
    const ProcessResult run = testing::run_process(
        {CLI, "-", "--output-folder", out().string(), "--json-events"}, openai_env(), "a cat\n");
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_FALSE(has_raw_control(run.err)) << run.err;
    EXPECT_FALSE(has_raw_control(run.out)) << run.out;
    EXPECT_NE(run.err.find("\\x1b[2J\\x07Bad\\tprompt \u00e9\u2713 \\u202egnp.exe\\u202c "
                           "\\u2067x\\u2069\\u200f\\u061c"),
              std::string::npos)
        << run.err;
    // The events (JSON) and the records keep the text as it came.
    const auto events = json_lines(run.out);
    // One prompt gives four events: run started, item started, item completed, run finished. The
    // error is therefore in the entry of index 2.
    ASSERT_EQ(events.size(), 4u) << run.out;
    // Parsing undoes the JSON escapes, so what a program reads from the events is the original
    // text, although the raw line has no control character in it.
    EXPECT_NE(events[2]["entry"]["error"].get<std::string>().find(hostile), std::string::npos);
    const Json manifest = Json::parse(read_file(out() / "manifest.json"));
    EXPECT_NE(manifest["entries"][0]["error"].get<std::string>().find(hostile), std::string::npos);

    // The preview table shows prompt file text the same way.
    const auto csv = dir_.path() / "p.csv";
    // The cells are quoted, so the control characters arrive as part of the value. The bytes C2 9B
    // are U+009B, a C1 control that some terminals act on like ESC [.
    write_file(csv,
               "prompt,category\r\n\"a \x1b[31mred\x1b[0m fox\",\"caf\u00e9\x07\xc2\x9b\"\r\n"
               "\"two\x1b]0;title\x07\",\r\n"
               "\"\u202Agnp.\u202Dexe\u200E\u2066\u2068\",\r\n");
    const ProcessResult table =
        testing::run_process({CLI, csv.string(), "--preview", "--output-folder", out().string()});
    EXPECT_EQ(table.exit_code, 0) << table.err;
    EXPECT_FALSE(has_raw_control(table.out)) << table.out;
    EXPECT_NE(table.out.find("a \\x1b[31mred\\x1b[0m fox"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("caf\u00e9\\x07\\u009b"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("two\\x1b]0;title\\x07"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("\\u202agnp.\\u202dexe\\u200e\\u2066\\u2068"), std::string::npos)
        << table.out;
}

// Machine output escapes, inside its strings, what a terminal acts on or what reverses the text
// around it, and stays the same JSON value; the table also writes out what shows as nothing or
// breaks the line.
TEST_F(CliTest, PreviewOutputEscapesWhatATerminalWouldActOn) {
    struct Case {
        std::string raw;
        std::string in_json;   // as the JSON line writes it
        std::string in_table;  // as the table writes it
    };
    // The rows pair each character with both of its written forms. The last group marks the
    // limits: U+00A0 comes right after the C1 controls and U+200D right before U+200E, so a range
    // that reached one too far would change them.
    const std::vector<Case> cases = {
        {"\x7f", "\\u007f", "\\x7f"},
        {"\xc2\x9b", "\\u009b", "\\u009b"},
        {"\xc2\x85", "\\u0085", "\\u0085"},
        {"\u061c", "\\u061c", "\\u061c"},
        {"\u200e", "\\u200e", "\\u200e"},
        {"\u200f", "\\u200f", "\\u200f"},
        {"\u202a", "\\u202a", "\\u202a"},
        {"\u202e", "\\u202e", "\\u202e"},
        {"\u2066", "\\u2066", "\\u2066"},
        {"\u2069", "\\u2069", "\\u2069"},
        // JSON may carry these as they are.
        {"\u2028", "\u2028", "\\u2028"},
        {"\u2029", "\u2029", "\\u2029"},
        {"\u200b", "\u200b", "\\u200b"},
        {"\ufeff", "\ufeff", "\\ufeff"},
        {"\U000E0041", "\U000E0041", "\\U000e0041"},
        {"\U000E007F", "\U000E007F", "\\U000e007f"},
        // Neighbours that are ordinary text.
        {"\u00a0", "\u00a0", "\u00a0"},
        {"\u200d", "\u200d", "\u200d"},
        {"\U000E0100", "\U000E0100", "\U000E0100"},
    };
    const auto csv = dir_.path() / "p.csv";
    for (const Case& c : cases) {
        // The words on both sides make the search strict: it fails if the character is dropped,
        // doubled or joined by anything else.
        const std::string prompt = "left" + c.raw + "right";
        write_file(csv, "prompt\r\n\"" + prompt + "\"\r\n");
        const ProcessResult json = testing::run_process(
            {CLI, csv.string(), "--preview", "--json", "--output-folder", out().string()});
        ASSERT_EQ(json.exit_code, 0) << json.err;
        EXPECT_FALSE(has_raw_control(json.out)) << json.out;
        // Looks at the output before parsing, since the parsed value is the same whether or not
        // the character was escaped.
        EXPECT_NE(json.out.find("\"left" + c.in_json + "right\""), std::string::npos) << json.out;
        const auto rows = json_lines(json.out);
        ASSERT_EQ(rows.size(), 1u) << json.out;
        // The counterpart of the check above: whatever the escaping, a reader gets back exactly
        // the prompt that was in the file.
        EXPECT_EQ(rows[0]["prompt"], prompt) << json.out;

        const ProcessResult table = testing::run_process(
            {CLI, csv.string(), "--preview", "--output-folder", out().string()});
        ASSERT_EQ(table.exit_code, 0) << table.err;
        EXPECT_NE(table.out.find("left" + c.in_table + "right"), std::string::npos) << table.out;
    }
}

TEST_F(CliTest, RunWritesFilesRecordsAndEventsInOrder) {
    // The replies are given out in the order they are queued, so the first prompt succeeds and the
    // second fails. One failure is enough for exit code 1.
    openai_.push_image_reply(testing::OpenAIReply::image(testing::small_png_bytes(), "revised"));
    openai_.push_image_reply(testing::OpenAIReply::invalid_request("Bad prompt wording"));
    const ProcessResult r = testing::run_process(
        {CLI, "-", "--output-folder", out().string(), "--json-events", "--filename-prefix", "hero"},
        openai_env(), "first prompt\n# comment\nsecond prompt\n");
    EXPECT_EQ(r.exit_code, 1) << r.err;

    const auto events = json_lines(r.out);
    std::vector<std::string> types;
    for (const auto& e : events) {
        types.push_back(e["type"]);
    }
    // Without --parallel-requests the items run one after the other, so started and completed
    // alternate strictly. With several in flight this order would not hold.
    const std::vector<std::string> expected = {"run_started",  "item_started",   "item_completed",
                                               "item_started", "item_completed", "run_finished"};
    EXPECT_EQ(types, expected) << r.out;
    // The lines below use fixed positions, so the test has to stop here if events are missing.
    ASSERT_EQ(events.size(), expected.size());
    EXPECT_EQ(events[0]["total"], 2);
    EXPECT_EQ(events[2]["entry"]["status"], "success");
    EXPECT_EQ(events[2]["entry"]["revised_prompt"], "revised");
    EXPECT_EQ(events[2]["item"]["row_number"], 1);
    EXPECT_EQ(events[2]["item"]["source"], "pasted text");
    EXPECT_EQ(events[4]["entry"]["status"], "failure");
    EXPECT_EQ(events[4]["item"]["row_number"], 3);
    EXPECT_EQ(events[5]["successes"], 1);
    EXPECT_EQ(events[5]["failures"], 1);
    EXPECT_EQ(events[5]["cancelled"], false);

    EXPECT_EQ(read_file(out() / "hero-001.png"), testing::small_png_bytes());
    EXPECT_FALSE(std::filesystem::exists(out() / "hero-002.png"));
    const Json manifest = Json::parse(read_file(out() / "manifest.json"));
    ASSERT_EQ(manifest["entries"].size(), 2u);
    EXPECT_EQ(manifest["runs"][0]["status"], "completed");
    const std::string csv = read_file(out() / "generation_log.csv");
    // Three line feeds are the header and one row for each prompt; a failure is logged as well as
    // a success.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3) << csv;

    // Without a terminal, stderr carries the timestamped Run History lines; the key never.
    EXPECT_NE(
        r.err.find("] Starting openai image batch for 2 prompt(s) using gpt-image-1.5 (png)."),
        std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("] Saved hero-001.png for prompt: first prompt"), std::string::npos);
    EXPECT_NE(r.err.find("] Batch finished. Successes: 1. Failures: 1."), std::string::npos);
    // The key was in the child's environment for the whole run, so both streams are searched for
    // it, not just the log.
    EXPECT_EQ(r.err.find(openai_.api_key()), std::string::npos);
    EXPECT_EQ(r.out.find(openai_.api_key()), std::string::npos);
}

// A Retry-After written as an HTTP date is kept: two days ahead is longer than a batch waits,
// so the item fails naming the wait; a passed date asks for no pause. A value that cannot be
// read is logged, naming the pause kept instead.
TEST_F(CliTest, RetryAfterDatesAreKeptAndUnreadableValuesAreLogged) {
    // Builds the date form that HTTP headers use. It is given in GMT, hence gmtime_r instead of
    // local time, and %a and %b yield the English names in the C locale, in which a program
    // starts.
    const auto http_date = [](std::chrono::system_clock::time_point when) {
        const std::time_t t = std::chrono::system_clock::to_time_t(when);
        std::tm utc{};
        gmtime_r(&t, &utc);
        char text[64];
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
        return std::string(text);
    };
    // Taken once, so both dated cases are measured from the same moment. Their distances of 48
    // hours and one hour leave ample room for the time the child needs to start.
    const auto now = std::chrono::system_clock::now();
    struct Case {
        std::string retry_after;
        int exit_code;
        std::string said;
    };
    const std::vector<Case> cases = {
        {http_date(now + std::chrono::hours(48)), 1, ", longer than the 10 min a batch waits."},
        {http_date(now - std::chrono::hours(1)), 0,
         "Rate limited: waiting 0 ms as the service asks."},
        {"soon", 0,
         "Rate limited: the service's Retry-After value 'soon' could not be read; waiting the "
         "batch's own pause instead (2 s, longer after further rate limits, at most 5 s).\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.retry_after);
        // Each case begins with no folder, so neither the records nor the pictures of the case
        // before can affect its outcome.
        std::filesystem::remove_all(out());
        testing::OpenAIReply limited = testing::OpenAIReply::rate_limited();
        limited.headers = {{"Retry-After", c.retry_after}};
        // Only the first answer is a rate limit; with nothing more queued the server replies with
        // a picture. The run can end with 0 even though --max-retries is 0, so waiting out a rate
        // limit and asking again does not use up a retry.
        openai_.push_image_reply(limited);
        const ProcessResult r = testing::run_process(
            {CLI, "-", "--output-folder", out().string(), "--max-retries", "0"}, openai_env(),
            "a cat\n");
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        // Tests both directions: the line about an unreadable value has to appear for "soon" and
        // must not appear for the two dates.
        EXPECT_EQ(r.err.find("could not be read") != std::string::npos, c.retry_after == "soon")
            << r.err;
    }
}

TEST_F(CliTest, AllSucceededExitsZero) {
    // Nothing is queued on the server, so its ordinary answer, a picture, serves both prompts.
    // Other tests lean on this too when they do not care about the reply.
    const ProcessResult r = testing::run_process({CLI, "-", "--output-folder", out().string()},
                                                 openai_env(), "one\ntwo\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(out() / "one.png"));
    EXPECT_TRUE(std::filesystem::exists(out() / "two.png"));
}

TEST_F(CliTest, AnAccountThatCannotPayEndsTheRunWithExitOne) {
    // The first prompt succeeds, the second meets the exhausted account, and the third must not be
    // sent, as each further request would fail the same way.
    openai_.push_image_reply(testing::OpenAIReply::image(testing::small_png_bytes()));
    openai_.push_image_reply(testing::OpenAIReply::insufficient_quota());
    const ProcessResult r = testing::run_process({CLI, "-", "--output-folder", out().string()},
                                                 openai_env(), "first\nq\nafter\n");
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(openai_.requests().size(), 2u) << "nothing is sent after the quota failure";
    EXPECT_NE(r.err.find("Stopping the batch: the OpenAI account cannot generate more."),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("] Batch stopped."), std::string::npos) << r.err;
    const Json manifest = Json::parse(read_file(out() / "manifest.json"));
    // The run ended early, so it is recorded as cancelled and not completed. It has two entries,
    // the success and the failure; the prompt that was never sent gets none.
    EXPECT_EQ(manifest["runs"][0]["status"], "cancelled");
    EXPECT_EQ(manifest["entries"].size(), 2u);
}

TEST_F(CliTest, ASecondRunIntoTheSameFolderDoesNotStart) {
    // The test process itself plays the running batch: constructing the store takes the folder,
    // and the optional lets it be given up at a chosen point further down.
    std::optional<ManifestStore> running(std::in_place, out());
    const ProcessResult r =
        testing::run_process({CLI, "-", "--output-folder", out().string()}, openai_env(), "one\n");
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("Could not start batch: Another run is writing to the output folder " +
                         std::filesystem::weakly_canonical(out()).string()),
              std::string::npos)
        << r.err;
    // Whatever happens to the lock file's name, the folder stays taken.
    const std::filesystem::path lock_file = out() / std::string(LOCK_FILENAME);
    // First the lock file is deleted, then a foreign file is put under its name. In both rounds
    // the holder still has the folder, so a new process that trusted the name alone would wrongly
    // start.
    for (const bool replaced : {false, true}) {
        std::filesystem::remove(lock_file);
        if (replaced) {
            write_file(dir_.path() / "other", "not a lock");
            // The rename puts a different file under the lock's name in one step, rather than
            // writing into the file the holder opened.
            std::filesystem::rename(dir_.path() / "other", lock_file);
        }
        const ProcessResult again = testing::run_process(
            {CLI, "-", "--output-folder", out().string()}, openai_env(), "one\n");
        EXPECT_EQ(again.exit_code, 2) << again.err;
        EXPECT_NE(again.err.find("Could not start batch: Another run is writing to the output "
                                 "folder "),
                  std::string::npos)
            << again.err;
    }
    EXPECT_TRUE(openai_.requests().empty());
    // The refused runs must not have written records into a folder that belongs to another run.
    EXPECT_FALSE(std::filesystem::exists(out() / "manifest.json"));

    // A run left "running" by a process that died is marked when the next run takes over.
    running->start_run(
        RunRecord{"run-dead", "2026-01-01T00:00:00+00:00", RunStatus::running, {}, 3});
    // Gives up the folder without finishing the run. The next process can then take it, even
    // though the file under the lock's name is still the foreign one.
    running.reset();
    EXPECT_EQ(read_file(lock_file), "not a lock") << "the holder removes only its own file";
    const ProcessResult next =
        testing::run_process({CLI, "-", "--output-folder", out().string()}, openai_env(), "one\n");
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_NE(next.err.find("Marked 1 earlier run(s) that never finished as interrupted"),
              std::string::npos)
        << next.err;
    const Json manifest = Json::parse(read_file(out() / "manifest.json"));
    // The old run stays first in the manifest and only its status changes; the new run is added
    // after it.
    EXPECT_EQ(manifest["runs"][0]["status"], "interrupted");
    EXPECT_EQ(manifest["runs"][1]["status"], "completed");
}

TEST_F(CliTest, SkipDoneRunsOnlyWhatTheFolderDoesNotHold) {
    ProcessResult r = testing::run_process({CLI, "-", "--output-folder", out().string()},
                                           openai_env(), "one\ntwo\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The record of this prompt still says success, but its picture is gone. Skipping has to look
    // at both, otherwise the prompt would be left out and the picture never made again.
    std::filesystem::remove(out() / "two.png");

    const std::string prompts = "one\ntwo\nthree\n";
    r = testing::run_process(
        {CLI, "-", "--output-folder", out().string(), "--skip-done", "--preview", "--json"},
        openai_env(), prompts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto rows = json_lines(r.out);
    ASSERT_EQ(rows.size(), 2u) << r.out;
    EXPECT_EQ(rows[0]["filename"], "two.png");
    EXPECT_EQ(rows[1]["filename"], "three.png");
    // Still the two requests of the first run: the preview decided what is left without asking the
    // service.
    EXPECT_EQ(openai_.requests().size(), 2u);

    r = testing::run_process({CLI, "-", "--output-folder", out().string(), "--skip-done"},
                             openai_env(), prompts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("Starting openai image batch for 2 prompt(s) using gpt-image-1.5 (png). "
                         "Skipped 1 prompt(s) already generated here."),
              std::string::npos)
        << r.err;
    // Two from the first run and two from this one, for the deleted picture and the new prompt.
    EXPECT_EQ(openai_.requests().size(), 4u);
    EXPECT_TRUE(std::filesystem::exists(out() / "two.png"));
    EXPECT_TRUE(std::filesystem::exists(out() / "three.png"));

    // With nothing left to do the run still counts as a success, and the request count stays at
    // four.
    r = testing::run_process({CLI, "-", "--output-folder", out().string(), "--skip-done"},
                             openai_env(), prompts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("Every prompt has already been generated in this output folder."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(openai_.requests().size(), 4u);
}

// Ctrl-C, SIGTERM and SIGHUP each stop the batch: the request under way ends at once, the run
// is recorded as cancelled and the program ends with the stop's code.
TEST_F(CliTest, OneInterruptSignalStopsTheBatchAndTheRequestUnderWay) {
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal_number);
        // Each signal gets its own folder, so the manifest read below has only this run in it. The
        // server is shared, which is why the request count is taken before the child starts.
        const std::filesystem::path folder = dir_.path() / ("out" + std::to_string(signal_number));
        const std::size_t before = openai_.requests().size();
        // An answer that trickles in for minutes.
        testing::OpenAIReply trickle = testing::OpenAIReply::image(std::string(3000, 'x'));
        trickle.drip = 100ms;
        openai_.push_image_reply(trickle);
        ChildProcess child({CLI, "-", "--output-folder", folder.string()}, openai_env(),
                           "slow one\nnever two\n");
        // Waits up to five seconds (250 times 20 ms) for the request to arrive. A signal sent
        // earlier could hit the program before the batch began and would test something else.
        for (int i = 0; i < 250 && openai_.requests().size() == before; ++i) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_EQ(openai_.requests().size(), before + 1);
        const auto sent = std::chrono::steady_clock::now();
        child.send_signal(signal_number);
        const ProcessResult r = child.wait();
        // Well before the answer would come.
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 20s);
        // The code is the same for all three signals, not one that varies with the signal number.
        EXPECT_EQ(r.exit_code, 130) << r.err;
        EXPECT_NE(r.err.find("Stop requested."), std::string::npos) << r.err;
        // An item that was interrupted is neither a success nor a failure. It gets no entry
        // either, so a later run does not take it for done.
        EXPECT_NE(r.err.find("Batch stopped. Successes: 0. Failures: 0."), std::string::npos)
            << r.err;
        EXPECT_EQ(openai_.requests().size(), before + 1);
        EXPECT_FALSE(std::filesystem::exists(folder / "slow_one.png"));
        const Json manifest = Json::parse(read_file(folder / "manifest.json"));
        EXPECT_EQ(manifest["runs"][0]["status"], "cancelled");
        EXPECT_TRUE(manifest["entries"].empty());
    }
}

// A reader that goes away (`| head -c 1`) neither ends the batch nor loses a record: the events
// stop, the batch finishes.
TEST_F(CliTest, AClosedStandardOutputLetsTheBatchFinish) {
    // Three answers of 300 ms each keep the batch busy well after the reader has taken its one
    // byte and gone, so later events have to be written to a closed pipe.
    for (int i = 0; i < 3; ++i) {
        openai_.push_image_reply(testing::OpenAIReply::slow(300ms));
    }
    const std::filesystem::path prompts = dir_.path() / "prompts.txt";
    {
        std::ofstream file(prompts);
        file << "one\ntwo\nthree\n";
    }
    // Bash is named because PIPESTATUS belongs to it. The program's path arrives as $0 and the
    // other two as $1 and $2, which avoids quoting them into the script. The exit code of the
    // pipeline would be that of head, so the program's own is echoed to stderr.
    const ProcessResult r = testing::run_process(
        {"/bin/bash", "-c",
         "\"$0\" \"$1\" --output-folder \"$2\" --json-events | head -c 1 >/dev/null; "
         "echo \"cli exit ${PIPESTATUS[0]}\" >&2",
         CLI, prompts.string(), out().string()},
        openai_env());
    EXPECT_NE(r.err.find("cli exit 0"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Standard output was closed"), std::string::npos) << r.err;
    const Json manifest = Json::parse(read_file(out() / "manifest.json"));
    EXPECT_EQ(manifest["runs"][0]["status"], "completed");
    EXPECT_EQ(manifest["entries"].size(), 3u);
    for (const char* name : {"one.png", "two.png", "three.png"}) {
        EXPECT_EQ(read_file(out() / name), testing::small_png_bytes()) << name;
    }
}

TEST_F(CliTest, CtrlCTwiceExitsAtOnceLeavingWholeFiles) {
    // One request at a time, and several in flight.
    for (const std::string parallel : {"1", "8"}) {
        SCOPED_TRACE("--parallel-requests " + parallel);
        const std::filesystem::path folder = dir_.path() / ("out" + parallel);
        const std::size_t before = openai_.requests().size();
        // One quick answer and one that takes five seconds: at the moment of the signals one item
        // is finished and the other is still waiting.
        openai_.push_image_reply(testing::OpenAIReply::image(testing::small_png_bytes()));
        openai_.push_image_reply(testing::OpenAIReply::slow(5000ms));
        ChildProcess child(
            {CLI, "-", "--output-folder", folder.string(), "--parallel-requests", parallel},
            openai_env(), "first\nslow second\n");
        // Killed once the first image is recorded and the slow request is under way.
        const auto first_recorded = [&] {
            try {
                return Json::parse(read_file(folder / "manifest.json"))["entries"].size() == 1;
            } catch (const std::exception&) {
                return false;
            }
        };
        for (int i = 0; i < 250 && (openai_.requests().size() < before + 2 || !first_recorded());
             ++i) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_EQ(openai_.requests().size(), before + 2);
        const auto sent = std::chrono::steady_clock::now();
        child.send_signal(SIGINT);
        // Two signals of the same number that are pending together are delivered as one. The pause
        // lets the child take the first before the second is sent.
        std::this_thread::sleep_for(100ms);
        child.send_signal(SIGINT);
        const ProcessResult r = child.wait();
        // Three seconds is less than the five the slow answer takes, so the program cannot have
        // waited for it.
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
        EXPECT_EQ(r.exit_code, 130) << r.err;
        // Whatever is on disk is complete: the image answered first (with several in flight,
        // either prompt may have got the quick answer), a manifest that parses, whole CSV rows.
        const Json manifest = Json::parse(read_file(folder / "manifest.json"));
        ASSERT_EQ(manifest["entries"].size(), 1u);
        const std::string saved = manifest["entries"][0]["filename"];
        EXPECT_TRUE(saved == "first.png" || (parallel != "1" && saved == "slow_second.png"))
            << saved;
        EXPECT_EQ(read_file(folder / saved), testing::small_png_bytes());
        // The item that was cut off must not have left a picture under its final name.
        EXPECT_FALSE(std::filesystem::exists(
            folder / (saved == "first.png" ? "slow_second.png" : "first.png")));
        const std::string csv = read_file(folder / "generation_log.csv");
        EXPECT_TRUE(csv.ends_with("\r\n"));
        // One line feed for the header and one for the single finished item.
        EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 2);
    }
}

TEST_F(CliTest, ParallelRequestsAreCheckedLikeTheOtherNumbersAndSentSideBySide) {
    // Two numbers outside the accepted range and a word that is no number. The message has to name
    // the option, so the user knows which of several numbers was meant.
    for (const std::string refused : {"0", "17", "many"}) {
        const ProcessResult r = testing::run_process(
            {CLI, "-", "--output-folder", out().string(), "--parallel-requests", refused},
            openai_env(), "a cat\n");
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.err.find("--parallel-requests"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(openai_.requests().empty());

    // The first answer waits until a second request is in flight.
    testing::OpenAIReply first = testing::OpenAIReply::image(testing::small_png_bytes());
    // Holds the first answer back until the server has seen a second request, for at most ten
    // seconds. This makes the overlap certain instead of a matter of timing; if the program sent
    // one request at a time the wait would run out and the in-flight check below would fail.
    first.before_answer = [this] {
        for (int i = 0; i < 500 && openai_.requests().size() < 2; ++i) {
            std::this_thread::sleep_for(20ms);
        }
    };
    openai_.push_image_reply(first);
    const ProcessResult r = testing::run_process(
        {CLI, "-", "--output-folder", out().string(), "--parallel-requests", "3", "--json-events"},
        openai_env(), "a cat\na cat\na dog\na cat\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_GT(openai_.max_in_flight(), 1);
    // Four prompts with a limit of three: more than one at once shows that they overlap, no more
    // than three that the limit holds.
    EXPECT_LE(openai_.max_in_flight(), 3);
    // Repeated prompts are numbered among themselves in list order, so "a dog" in between does not
    // use up a number. The names are the same whichever answer comes back first.
    for (const char* name : {"a_cat.png", "a_cat-2.png", "a_dog.png", "a_cat-3.png"}) {
        EXPECT_EQ(read_file(out() / name), testing::small_png_bytes()) << name;
    }
    EXPECT_EQ(Json::parse(read_file(out() / "manifest.json"))["entries"].size(), 4u);
}

// Killed at random instants with eight requests in flight: once the next run into the folder
// has read its records, every picture there has its entry and every recorded success its
// picture, so a skip-done rerun pays for nothing twice.
TEST_F(CliTest, KilledWithParallelRequestsLeavesNoPictureWithoutARecord) {
    constexpr int KILLS = 10;
    // The fixed seed gives the same series of delays on each run of the test. The exact point of
    // the kill still varies with how the processes are scheduled.
    std::mt19937 random(2027);
    std::string prompts;
    for (int i = 0; i < 24; ++i) {
        prompts += "prompt number " + std::to_string(i) + "\n";
    }
    const std::filesystem::path manifest_path = out() / "manifest.json";
    for (int round = 0; round < KILLS; ++round) {
        SCOPED_TRACE("kill " + std::to_string(round));
        ChildProcess child(
            {CLI, "-", "--output-folder", out().string(), "--parallel-requests", "8"}, openai_env(),
            prompts);
        // Once requests go out, at a random instant of the run.
        const std::size_t before = openai_.requests().size();
        const auto started = std::chrono::steady_clock::now();
        while (openai_.requests().size() == before &&
               std::chrono::steady_clock::now() - started < 20s) {
            std::this_thread::sleep_for(1ms);
        }
        // Up to a tenth of a second, in steps of a microsecond, so that the kills are spread over
        // sending, writing pictures and writing records.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 100'000));
        child.send_signal(SIGKILL);
        // The child has to be gone before the store opens the folder, since a process that still
        // ran would hold it. Opening and closing the store stands in for the next run and brings
        // the records in line with what the killed one left.
        child.wait();

        { ManifestStore next(out()); }
        std::set<std::filesystem::path> recorded;
        const Json manifest = Json::parse(read_file(manifest_path));
        for (const Json& entry : manifest["entries"]) {
            if (entry["status"] == "success") {
                const std::filesystem::path path = entry["output_path"].get<std::string>();
                // First direction: each recorded success has its picture. The paths are collected
                // for the opposite check in the loop after this one.
                EXPECT_TRUE(std::filesystem::exists(path)) << "recorded but missing: " << path;
                recorded.insert(path);
            }
        }
        for (const auto& file : std::filesystem::recursive_directory_iterator(out())) {
            const std::string name = file.path().filename().string();
            if (file.path().extension() == ".png") {
                // Compared in canonical form, because the temporary folder may be reached through
                // a symbolic link and the same picture would then have two spellings. The folder
                // is not emptied between rounds, so the check also covers what earlier kills left.
                EXPECT_TRUE(recorded.contains(std::filesystem::weakly_canonical(file.path())))
                    << "a picture without a record: " << name;
            }
        }
    }
}

// Half-price batches: a batch that outlives its process is collected by a later one.
TEST_F(CliTest, AHalfPriceBatchKilledAfterTheUploadIsCollectedLater) {
    testing::BatchScript slow;
    // Forty polls at 0.1 seconds keep the batch unfinished for about four seconds, long enough to
    // kill the child while the service is still working on it.
    slow.statuses = std::vector<std::string>(40, "in_progress");
    slow.statuses.insert(slow.statuses.end(), {"finalizing", "completed"});
    openai_.push_batch_script(slow);
    ChildProcess child({CLI, "-", "--output-folder", out().string(), "--openai-batch",
                        "--batch-poll-seconds", "0.1"},
                       openai_env(), "a red fox\na blue whale\na red fox\n");
    // The first status request shows that the batch has been created and that its id has come
    // back, which is the state the test wants to interrupt.
    for (int i = 0; i < 500 && openai_.requests_to("GET", "/v1/batches/").empty(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(openai_.requests_to("POST", "/v1/batches").size(), 1u) << child.err_so_far();
    child.send_signal(SIGKILL);
    EXPECT_EQ(child.wait().signal, SIGKILL);
    EXPECT_FALSE(std::filesystem::exists(out() / "a_red_fox.png"));

    // No prompts are given: everything needed to find the batch and name its pictures has to come
    // from what the killed process left in the folder.
    const ProcessResult r = testing::run_process(
        {CLI, "--collect", "--output-folder", out().string(), "--batch-poll-seconds", "0.1"},
        openai_env());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("Collecting the half-price OpenAI batch run run-"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Batch finished. Successes: 3. Failures: 0."), std::string::npos) << r.err;
    // The third prompt repeats the first, so its picture carries the number 2. That the numbering
    // holds shows the results were matched to the planned items.
    EXPECT_EQ(read_file(out() / "a_red_fox-2.png"), testing::small_png_bytes());
    EXPECT_EQ(openai_.requests_to("POST", "/v1/batches").size(), 1u) << "paid once";
    const Json manifest = Json::parse(read_file(out() / "manifest.json"));
    // Collecting completes the run that was cut off; it does not add a second one to the manifest.
    ASSERT_EQ(manifest["runs"].size(), 1u);
    EXPECT_EQ(manifest["runs"][0]["status"], "completed");
    EXPECT_EQ(manifest["entries"].size(), 3u);
    // Cuts the 12 characters of "/v1/batches/" from the path of the last status request. What
    // remains is the id of the batch, which the entry has to name as its remote job.
    EXPECT_EQ(manifest["entries"][0]["remote_job_id"],
              openai_.requests_to("GET", "/v1/batches/").back().path.substr(12));

    // Having nothing to collect is not an error, so a scheduled call may repeat this without harm.
    const ProcessResult again =
        testing::run_process({CLI, "--collect", "--output-folder", out().string()}, openai_env());
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.err.find("No half-price OpenAI batch of this output folder is waiting"),
              std::string::npos)
        << again.err;
}

TEST_F(CliTest, CtrlCLeavesAHalfPriceBatchRunningAndCancelBatchCollectsWhatFinished) {
    testing::BatchScript slow;
    // Two hundred polls, about 20 seconds at this pace, so the batch does not complete by itself
    // before the test cancels it.
    slow.statuses = std::vector<std::string>(200, "in_progress");
    slow.statuses.push_back("completed");
    openai_.push_batch_script(slow);
    ChildProcess child({CLI, "-", "--output-folder", out().string(), "--openai-batch",
                        "--batch-poll-seconds", "0.1"},
                       openai_env(), "one\ntwo\nthree\nfour\n");
    // Waits for the second status request, so the signal arrives while the program is in its
    // polling loop.
    for (int i = 0; i < 500 && openai_.requests_to("GET", "/v1/batches/").size() < 2; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    child.send_signal(SIGINT);
    const ProcessResult stopped = child.wait();
    EXPECT_EQ(stopped.exit_code, 130) << stopped.err;
    EXPECT_NE(stopped.err.find("keeps running at the service"), std::string::npos) << stopped.err;
    EXPECT_NE(stopped.err.find("run: tessaline-korvanta-batch --collect --output-folder"),
              std::string::npos)
        << stopped.err;
    // With the closing slash this covers requests about an existing batch, such as a cancellation;
    // the creation is posted to the path without it. The first stop must not cancel anything.
    EXPECT_TRUE(openai_.requests_to("POST", "/v1/batches/").empty()) << "not cancelled";

    const ProcessResult r = testing::run_process(
        {CLI, "--cancel-batch", "--output-folder", out().string(), "--batch-poll-seconds", "0.1"},
        openai_env());
    // Cancelling keeps what was already made: two of the four results are fetched and two count as
    // failures, which is why the code is 1 and not 0.
    EXPECT_EQ(r.exit_code, 1) << r.err;
    ASSERT_EQ(openai_.requests_to("POST", "/v1/batches/").size(), 1u);
    EXPECT_NE(r.err.find("Batch finished. Successes: 2. Failures: 2."), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::exists(out() / "one.png"));
    EXPECT_FALSE(std::filesystem::exists(out() / "four.png"));
}

TEST_F(CliTest, HalfPriceBatchesAreRefusedForVideoAndComfyUIBeforeAnythingIsSent) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--generation-mode", "video"},
         "Half-price batches take image requests only: OpenAI's Batch API has no video "
         "endpoint. Leave out --openai-batch to make clips."},
        {{"--provider", "comfyui"}, "--openai-batch needs the openai engine"},
    };
    for (const auto& [extra, refusal] : cases) {
        // The command is complete apart from the one addition, so the refusal is due to the
        // combination with --openai-batch.
        std::vector<std::string> argv = {CLI, "-", "--output-folder", out().string(),
                                         "--openai-batch"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const ProcessResult r = testing::run_process(argv, openai_env(), "a wave\n");
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
    }
    // Collecting works from the output folder alone, so a prompt file beside it is refused instead
    // of being quietly ignored.
    const ProcessResult prompts = testing::run_process(
        {CLI, "x.txt", "--collect", "--output-folder", out().string()}, openai_env());
    EXPECT_EQ(prompts.exit_code, 2);
    EXPECT_NE(prompts.err.find("--collect takes no prompt files"), std::string::npos);
    EXPECT_TRUE(openai_.requests().empty());
}

TEST(CliComfyUI, RunsAWorkflowAndListsModels) {
    testing::ComfyUITestServer comfy;
    TempDir dir;
    const auto workflow = dir.path() / "wf_image.json";
    write_file(workflow, testing::load_comfyui_fixture_workflow("wf_image.json").dump(2));
    const auto out = dir.path() / "out";
    const ProcessResult r = testing::run_process(
        {CLI, "-", "--provider", "comfyui", "--local-server-url", comfy.base_url(),
         "--local-workflow-path", workflow.string(), "--local-prompt-node", "Positive Prompt",
         "--local-prompt-input", "value", "--output-folder", out.string(), "--json-events"},
        {{"OPENAI_API_KEY", std::nullopt}}, "a lighthouse at dusk\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto events = json_lines(r.out);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "run_finished");
    EXPECT_EQ(events.back()["successes"], 1);
    EXPECT_NE(r.err.find("Local job submitted 5%"), std::string::npos) << r.err;
    const auto queued = comfy.queued_bodies();
    ASSERT_EQ(queued.size(), 1u);
    // The node was given by name; the queued graph has the prompt in node 3, in the input chosen
    // with --local-prompt-input.
    EXPECT_EQ(queued[0]["prompt"]["3"]["inputs"]["value"], "a lighthouse at dusk");
    EXPECT_TRUE(std::filesystem::exists(out / "a_lighthouse_at_dusk.png")) << r.err;

    const ProcessResult folders =
        testing::run_process({CLI, "--list-models", "--local-server-url", comfy.base_url()});
    EXPECT_EQ(folders.exit_code, 0) << folders.err;
    EXPECT_NE(folders.out.find("checkpoints\n"), std::string::npos) << folders.out;

    // The server lists the names in the other order, so the output below shows that they are
    // sorted. The escape character sorts before the letter p and is printed as \x1b, since a model
    // name comes from outside just like an error message.
    comfy.set_models("checkpoints", Json::array({"plain.safetensors", "\x1b[2Jodd.safetensors"}));
    const ProcessResult models = testing::run_process(
        {CLI, "--list-models", "checkpoints", "--local-server-url", comfy.base_url()});
    EXPECT_EQ(models.exit_code, 0) << models.err;
    EXPECT_EQ(models.out, "\\x1b[2Jodd.safetensors\nplain.safetensors\n");

    // Port 1 on the loopback address is expected to have no listener, so the connection is refused
    // at once and the test does not wait for a timeout.
    const ProcessResult unreachable = testing::run_process(
        {CLI, "--list-models", "checkpoints", "--local-server-url", "http://127.0.0.1:1"});
    EXPECT_EQ(unreachable.exit_code, 2);
    EXPECT_NE(unreachable.err.find("Could not reach ComfyUI at http://127.0.0.1:1."),
              std::string::npos)
        << unreachable.err;

    // The path points to a file that was never written, so the failure belongs to the start of the
    // batch and gives the usage code rather than the one for failed items.
    const ProcessResult missing_workflow =
        testing::run_process({CLI, "-", "--provider", "comfyui", "--local-workflow-path",
                              (dir.path() / "missing.json").string(), "--local-prompt-node", "6",
                              "--output-folder", out.string()},
                             {}, "x\n");
    EXPECT_EQ(missing_workflow.exit_code, 2);
    EXPECT_NE(missing_workflow.err.find("Could not start batch: "), std::string::npos)
        << missing_workflow.err;
}

TEST(CliComfyUI, ExtraServersShareTheBatch) {
    testing::ComfyUITestServer main_server;
    testing::ComfyUITestServer extra;
    TempDir dir;
    const auto workflow = dir.path() / "wf_image.json";
    write_file(workflow, testing::load_comfyui_fixture_workflow("wf_image.json").dump(2));
    const auto out = dir.path() / "out";
    const std::vector<std::string> base = {CLI,
                                           "-",
                                           "--provider",
                                           "comfyui",
                                           "--local-server-url",
                                           main_server.base_url(),
                                           "--local-workflow-path",
                                           workflow.string(),
                                           "--local-prompt-node",
                                           "Positive Prompt",
                                           "--local-prompt-input",
                                           "value",
                                           "--output-folder",
                                           out.string()};
    // Copies the common command before adding to it, so the options of one run do not leak into
    // the next.
    const auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = base;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };

    // An address of nothing but blanks is refused outright instead of being dropped, and the main
    // server must not have been given any prompt by then.
    const ProcessResult blank = testing::run_process(with({"--extra-server", "  "}), {}, "a\n");
    EXPECT_EQ(blank.exit_code, 2) << blank.err;
    EXPECT_NE(blank.err.find("Missing server URL"), std::string::npos) << blank.err;
    EXPECT_EQ(main_server.count("POST", "/prompt"), 0u);

    // Each --extra-server takes one address; one that cannot be reached is set aside.
    main_server.set_job_duration(200ms);
    extra.set_job_duration(200ms);
    const ProcessResult r = testing::run_process(
        with({"--extra-server", extra.base_url() + "/", "--extra-server", "http://127.0.0.1:1"}),
        {}, "a\nb\nc\nd\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("ComfyUI servers: " + main_server.base_url() + ", " + extra.base_url() +
                         ", http://127.0.0.1:1"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("ComfyUI server http://127.0.0.1:1 cannot be reached; it is set aside "
                         "for the rest of this run."),
              std::string::npos)
        << r.err;
    EXPECT_GT(main_server.count("POST", "/prompt"), 0u);
    EXPECT_GT(extra.count("POST", "/prompt"), 0u);
    const Json manifest = Json::parse(read_file(out / "manifest.json"));
    EXPECT_EQ(manifest["entries"].size(), 4u);
}

// Killed while one prompt runs on the server and the next waits in its queue: whatever is on
// disk is whole (each picture as the server made it, a manifest.json that parses, whole CSV
// rows), and the next run into the folder goes on from there.
TEST(CliComfyUI, KilledMidBatchWithAPromptQueuedAheadLeavesOnlyWholeFiles) {
    testing::ComfyUITestServer comfy;
    comfy.set_job_duration(150ms);
    TempDir dir;
    const auto workflow = dir.path() / "wf_image.json";
    write_file(workflow, testing::load_comfyui_fixture_workflow("wf_image.json").dump(2));
    const auto out = dir.path() / "out";
    // Polled while the child is writing, so a manifest that is absent or cannot be read counts as
    // having no entries yet.
    const auto entries = [&] {
        try {
            return Json::parse(read_file(out / "manifest.json"))["entries"];
        } catch (const std::exception&) {
            return Json::array();
        }
    };
    // The loopback server's pictures are the PNG signature, a job id between bars and a file name.
    // The whole content has to match, and the name with its .png ending comes last, so a picture
    // that was cut short is noticed.
    const std::regex whole_picture("\x89PNG\r\n\x1a\n\\|[-0-9a-f]+\\|[^|]+\\.png");
    // Both rounds use the same folder and server, and the second counts the entries of the first
    // as well: it is killed once there are five in all.
    for (const std::size_t kill_after : {2u, 5u}) {
        SCOPED_TRACE("killed after " + std::to_string(kill_after) + " entries");
        ChildProcess child(
            {CLI, "-", "--provider", "comfyui", "--local-server-url", comfy.base_url(),
             "--local-workflow-path", workflow.string(), "--local-prompt-node", "Positive Prompt",
             "--local-prompt-input", "value", "--output-folder", out.string()},
            {}, "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\n");
        // Waits up to five seconds for both conditions: enough entries, and two prompts at the
        // server, so that the kill falls while a job is running with another behind it.
        for (int i = 0;
             i < 500 && (entries().size() < kill_after || comfy.queued_prompt_ids().size() < 2);
             ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(comfy.queued_prompt_ids().size(), 2u) << "one running, one queued ahead";
        child.send_signal(SIGKILL);
        const ProcessResult r = child.wait();
        EXPECT_EQ(r.signal, SIGKILL) << r.err;

        const Json recorded = Json::parse(read_file(out / "manifest.json"))["entries"];
        ASSERT_GE(recorded.size(), kill_after);
        for (const Json& entry : recorded) {
            ASSERT_EQ(entry["status"], "success") << entry.dump();
            const std::string bytes = read_file(entry["output_path"].get<std::string>());
            // The id inside the picture has to be that of the entry, which shows that the file
            // belongs to this job and not to a neighbour in the queue.
            EXPECT_NE(bytes.find("|" + entry["remote_job_id"].get<std::string>() + "|"),
                      std::string::npos)
                << entry.dump();
        }
        std::size_t pictures = 0;
        for (const auto& file : std::filesystem::recursive_directory_iterator(out)) {
            const std::string name = file.path().filename().string();
            // Temporary files of an interrupted write may remain and are passed over together with
            // the records and the lock file. Anything else in the folder has to be a whole
            // picture.
            if (name == "manifest.json" || name == "generation_log.csv" || name == LOCK_FILENAME ||
                is_any_atomic_temp_name(name)) {
                continue;
            }
            ++pictures;
            EXPECT_TRUE(std::regex_match(read_file(file.path()), whole_picture)) << name;
        }
        // A picture may have been saved in the instant between its write and its record.
        EXPECT_GE(pictures, recorded.size());
        EXPECT_LE(pictures, recorded.size() + 1);
        const std::string csv = read_file(out / "generation_log.csv");
        EXPECT_TRUE(csv.ends_with("\r\n"));
        // The header line is taken off, leaving the number of items logged.
        const auto rows = static_cast<std::size_t>(std::count(csv.begin(), csv.end(), '\n')) - 1;
        // The manifest may be one entry ahead of the log but never behind it. With five entries
        // the log may have four or five rows.
        EXPECT_LE(rows, recorded.size());
        EXPECT_GE(rows + 1, recorded.size());
    }
}

// The preview ends with a line that says what a run would do.
TEST_F(CliTest, PreviewSaysWhatTheRunWouldDo) {
    const ProcessResult r = testing::run_process(
        {CLI, "-", "--preview", "--output-folder", out().string(), "--output-format", "webp"},
        openai_env(), "one\ntwo\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The line feeds at both ends make this a complete line of its own, so the folder and the
    // number of requests have nothing after them.
    EXPECT_NE(r.out.find("\nOpenAI image batch: model gpt-image-1.5, output webp, folder " +
                         std::filesystem::absolute(out()).string() + ", 2 requests.\n"),
              std::string::npos)
        << r.out;
}

// --list-models with the OpenAI engine (the default when neither --provider, a FOLDER nor
// --local-server-url says ComfyUI) prints the account's image models, then its video models,
// with their shutdown dates; other models are left out.
TEST_F(CliTest, ListModelsPrintsTheOpenAIAccountsModelsWithShutdownDates) {
    // Gives the server a list with more than image and video models, so the exact comparison below
    // also shows that the others are left out.
    openai_.set_models(testing::todays_openai_models());
    const std::string expected =
        "gpt-image-2\n"
        "gpt-image-2-mini\n"
        "gpt-image-1.5  (shut down 2026-12-01)\n"
        "gpt-image-1-mini  (shut down 2026-12-01)\n"
        "chatgpt-image-latest  (shut down 2026-12-01)\n"
        "gpt-image-1  (shut down 2026-10-23)\n"
        "sora-2  (shut down 2026-09-24)\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{CLI, "--list-models"},
          std::vector<std::string>{CLI, "--list-models", "--provider", "openai"}}) {
        const ProcessResult r = testing::run_process(args, openai_env());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // Compared as a whole, because the order matters too: image models come before video
        // models, and those without a shutdown date stand first.
        EXPECT_EQ(r.out, expected);
    }
    // One request for the list per call, from two calls.
    EXPECT_EQ(openai_.requests_to("GET", "/v1/models").size(), 2u);

    struct Refusal {
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        std::string error;
    };
    // The wrong key is sent to the loopback server, which answers with 401, whereas the absent key
    // is noticed without an answer. The two have to lead to different advice.
    auto wrong_key = openai_env();
    wrong_key["OPENAI_API_KEY"] = "sk-wrong-key-1234567890";
    auto no_key = openai_env();
    no_key["OPENAI_API_KEY"] = std::nullopt;
    const std::vector<Refusal> refusals = {
        {{CLI, "--list-models", "checkpoints", "--provider", "openai"},
         openai_env(),
         "--list-models checkpoints names a ComfyUI model folder, but the engine is OpenAI. Give "
         "--provider comfyui, or leave out the folder to list the OpenAI account's models.\n"},
        {{CLI, "--list-models", "--provider", "openai", "--local-server-url", "http://127.0.0.1:1"},
         openai_env(),
         "--local-server-url needs --provider comfyui; without it the batch would go to OpenAI. "
         "Add --provider comfyui, or leave out --local-server-url.\n"},
        {{CLI, "--list-models"},
         wrong_key,
         "Could not list OpenAI models: The OpenAI API did not accept the API key (HTTP 401). Set "
         "OPENAI_API_KEY to a valid key for this account and try again.\n"},
        {{CLI, "--list-models"},
         no_key,
         "Could not list OpenAI models: The OpenAI API key is missing. Set the OPENAI_API_KEY "
         "environment variable to your API key.\n"},
    };
    for (const Refusal& refusal : refusals) {
        const ProcessResult r = testing::run_process(refusal.args, refusal.env);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_EQ(r.err, refusal.error);
        // The error goes to stderr only, so a script that reads model names from standard output
        // gets none instead of a sentence.
        EXPECT_EQ(r.out, "");
    }
}

// --check asks the service everything a run would ask before its first request and prints the
// preview; nothing is queued or paid, and the exit code says whether the run could start.
TEST_F(CliTest, CheckAsksTheServiceAndSpendsNothing) {
    openai_.set_models(testing::todays_openai_models());
    const auto txt = dir_.path() / "p.txt";
    write_file(txt, "a cat\na dog\n");
    const std::vector<std::string> base = {CLI, txt.string(), "--output-folder", out().string()};

    // The default model has a shutdown date in the server's list. The refusal names the models of
    // the same kind that remain, so the user can pick one without a second call.
    ProcessResult r = testing::run_process(
        [&] {
            auto args = base;
            args.push_back("--check");
            return args;
        }(),
        openai_env());
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("Could not start batch: The model 'gpt-image-1.5' was shut down on "
                         "2026-12-01. The account's image models: gpt-image-2, gpt-image-2-mini."),
              std::string::npos)
        << r.err;

    r = testing::run_process(
        [&] {
            auto args = base;
            args.insert(args.end(), {"--check", "--custom-model", "gpt-image-2"});
            return args;
        }(),
        openai_env());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("OpenAI image batch: model gpt-image-2, output png"), std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("Every check passed; nothing was queued or paid."), std::string::npos)
        << r.err;

    // A slip in --model is refused by the same check, with the nearest listed name.
    r = testing::run_process(
        [&] {
            // This time without --check: an ordinary run asks for the same list before it starts,
            // so a misspelt model is caught before anything is paid.
            auto args = base;
            args.insert(args.end(), {"--model", "gpt-imag-2"});
            return args;
        }(),
        openai_env());
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("The model 'gpt-imag-2' is not available to this OpenAI account. Did "
                         "you mean 'gpt-image-2'?"),
              std::string::npos)
        << r.err;

    // The server keeps requests for the model list apart from the others: this list is empty
    // although the next line counts three of them, one for each of the three calls.
    EXPECT_TRUE(openai_.requests().empty());
    EXPECT_EQ(openai_.requests_to("GET", "/v1/models").size(), 3u);
    EXPECT_FALSE(std::filesystem::exists(out() / "manifest.json"));
}

// A run that meets results already in the folder says so; with --skip-done the prompts left
// keep their place in the list, so their names are those of one run of the whole list.
TEST_F(CliTest, ResultsAlreadyHereAreNamedAndSkipDoneKeepsEachPromptsPlace) {
    const auto first = dir_.path() / "first.txt";
    const auto all = dir_.path() / "all.txt";
    write_file(first, "p1\np2\np3\n");
    write_file(all, "p1\np2\np3\np4\np5\n");
    const std::vector<std::string> options = {"--output-folder", out().string(),
                                              "--filename-prefix", "sprite"};
    // Puts the prompt file first, then the options that all the runs share, then those of this
    // one, so the runs differ only in the list and the extra options.
    const auto args = [&](const std::filesystem::path& file, std::vector<std::string> more) {
        std::vector<std::string> out_args = {CLI, file.string()};
        out_args.insert(out_args.end(), options.begin(), options.end());
        out_args.insert(out_args.end(), more.begin(), more.end());
        return out_args;
    };
    ProcessResult r = testing::run_process(args(first, {}), openai_env());
    ASSERT_EQ(r.exit_code, 0) << r.err;

    r = testing::run_process(args(all, {"--skip-done", "--preview", "--json"}), openai_env());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto rows = json_lines(r.out);
    ASSERT_EQ(rows.size(), 2u) << r.out;
    // The prompts left out still count: the first remaining one is row 4 and is named sprite-004.
    // Numbering only what is left would start again at 001 and clash with the pictures already
    // there.
    EXPECT_EQ(rows[0]["row"], "4");
    EXPECT_EQ(rows[0]["filename"], "sprite-004.png");
    EXPECT_EQ(rows[1]["filename"], "sprite-005.png");

    // Without --skip-done a run would make all five again, so the check tells the user how many
    // already have results and which option avoids it.
    r = testing::run_process(args(all, {"--check"}), openai_env());
    EXPECT_NE(r.err.find("3 of 5 prompts already have results here; --skip-done leaves them out."),
              std::string::npos)
        << r.err;

    r = testing::run_process(args(all, {"--skip-done"}), openai_env());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(out())) {
        if (entry.path().extension() == ".png") {
            names.push_back(entry.path().filename().string());
        }
    }
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    // Five names without a gap or a suffixed copy, the same as one run of the whole list would
    // have given.
    EXPECT_EQ(names, (std::vector<std::string>{"sprite-001.png", "sprite-002.png", "sprite-003.png",
                                               "sprite-004.png", "sprite-005.png"}));
    EXPECT_NE(r.err.find("Output folder: " + std::filesystem::absolute(out()).string()),
              std::string::npos)
        << r.err;
}

// The README's ComfyUI command: each shipped example workflow with the preset it is titled for,
// and a model override, queued as a whole batch against the loopback server.
TEST(CliComfyUI, TheShippedExampleWorkflowsRunWithTheirPresets) {
    // The node ids say where each value should end up in the graph. The command uses the nodes'
    // names instead, so the test also covers finding a node by name.
    struct Case {
        const char* workflow;
        const char* preset;
        const char* prompt_node;
        const char* negative_node;
        const char* model_node;
        const char* model_input;
        const char* model_folder;
        const char* saved;
    };
    const Case cases[] = {
        {"sdxl_text_to_image_api.json", "SDXL Base 1.0", "6", "7", "4", "ckpt_name", "checkpoints",
         "a_lighthouse_at_dusk.png"},
        {"wan_text_to_video_api.json", "Wan 2.1 T2V 1.3B", "6", "7", "37", "unet_name",
         "diffusion_models", "a_lighthouse_at_dusk.mp4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.workflow);
        testing::ComfyUITestServer comfy;
        // The override model is installed: the check before the run asks the preset's folder.
        comfy.set_models(c.model_folder, Json::array({"mine.safetensors"}));
        TempDir dir;
        const auto out = dir.path() / "out";
        const auto workflow = std::filesystem::path(TK_SOURCE_DIR) / "examples" / c.workflow;
        // The key is unset and the workflow is read straight from the examples folder, so the
        // shipped file itself is tested and not a copy that could drift from it.
        const ProcessResult r =
            testing::run_process({CLI,
                                  "-",
                                  "--provider",
                                  "comfyui",
                                  "--local-server-url",
                                  comfy.base_url(),
                                  "--local-preset",
                                  c.preset,
                                  "--local-workflow-path",
                                  workflow.string(),
                                  "--local-prompt-node",
                                  "Positive Prompt",
                                  "--local-negative-prompt",
                                  "blurry",
                                  "--local-negative-prompt-node",
                                  "Negative Prompt",
                                  "--local-model-node",
                                  "Model Loader",
                                  "--local-model-name",
                                  "mine.safetensors",
                                  "--output-folder",
                                  out.string()},
                                 {{"OPENAI_API_KEY", std::nullopt}}, "a lighthouse at dusk\n");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const auto queued = comfy.queued_bodies();
        ASSERT_EQ(queued.size(), 1u);
        const Json& graph = queued[0]["prompt"];
        EXPECT_EQ(graph[c.prompt_node]["inputs"]["text"], "a lighthouse at dusk");
        EXPECT_EQ(graph[c.negative_node]["inputs"]["text"], "blurry");
        EXPECT_EQ(graph[c.model_node]["inputs"][c.model_input], "mine.safetensors");
        const Json saved = Json::parse(read_file(workflow));
        // An override written under a wrong input name would leave the original file name in place
        // and add an input beside it. The equal count, together with the value checked above,
        // rules that out.
        EXPECT_EQ(graph[c.model_node]["inputs"].size(), saved[c.model_node]["inputs"].size())
            << "the override replaced the loader's file and added no input";
        EXPECT_TRUE(std::filesystem::exists(out / c.saved)) << r.err;
    }
}

// The shipped prompt lists are made as they are written: every size, length, quality and
// background a row gives is the one planned in the mode the list is for, not replaced by a
// default of another mode.
TEST(CliExamples, EveryValueOfTheShippedPromptListsIsPlannedAsWritten) {
    struct Case {
        const char* file;
        const char* mode;
    };
    // The mode belongs to the list: planned in the other mode, the sizes of a list would not be
    // accepted and its seconds would mean nothing.
    for (const Case& c : {Case{"prompts.csv", "image"}, Case{"prompts.jsonl.json", "image"},
                          Case{"video_prompts.csv", "video"}}) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        const auto file = std::filesystem::path(TK_SOURCE_DIR) / "examples" / c.file;
        const ProcessResult r =
            testing::run_process({CLI, file.string(), "--generation-mode", c.mode, "--preview",
                                  "--json", "--output-folder", (dir.path() / "out").string()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // A value that was replaced by a default would be announced here, so stderr has to be
        // empty.
        EXPECT_EQ(r.err, "");
        // The same file is parsed inside the test process as well. That gives the values as they
        // are written, to set against those the program planned.
        const PromptItems items = parse_prompt_file(file);
        const auto rows = json_lines(r.out);
        // One result per prompt, so rows and items can be compared by position.
        ASSERT_EQ(rows.size(), items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            const PromptItem& item = *items[i];
            const Json& row = rows[i];
            EXPECT_EQ(row["mode"], c.mode);
            for (const auto& [value, planned] :
                 {std::pair{item.size, row["size"]}, std::pair{item.seconds, row["seconds"]},
                  std::pair{item.quality, row["quality"]},
                  std::pair{item.background, row["background"]}}) {
                // An empty cell is left to the defaults and has nothing to compare. A filled one
                // has to come back letter for letter, so the shipped lists must use the plain
                // spelling: "HIGH" would be planned as "high" and fail here.
                if (!value.empty()) {
                    EXPECT_EQ(planned, value) << "row " << item.row_number;
                }
            }
        }
    }
}

}  // namespace
}  // namespace tk
