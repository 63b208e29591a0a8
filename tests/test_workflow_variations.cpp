// Variations of one ComfyUI workflow across a batch: the seed of every item (as in the
// workflow, random, or a start plus the item number), several results per prompt, and the
// workflow inputs set per row (node:<node>.<input> columns) or for the whole batch. Runs go
// through the batch runner against the loopback ComfyUI server, which caches an unchanged
// graph as the real one does.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "batch_image_generator/generator/planning/workflow_values.h"
#include "batch_image_generator/generator/run/batch_runner.h"
#include "batch_image_generator/parsing.h"
#include "batch_image_generator/support/json.h"
#include "tests/support/comfyui_test_server.h"
#include "tests/support/temp_dir.h"

namespace tk {
namespace {

using namespace std::chrono_literals;
using testing::ComfyUITestServer;
using testing::TempDir;
namespace fs = std::filesystem;

// wf_image.json with a KSampler (seed) and a RandomNoise (noise_seed) beside its nodes, and a
// KSampler whose seed comes from another node (a link, never written).
Json sampler_workflow() {
    Json workflow = testing::load_comfyui_fixture_workflow("wf_image.json");
    workflow["4"] = {{"class_type", "KSampler"},
                     {"inputs",
                      {{"seed", 5},
                       {"steps", 20},
                       {"cfg", 8.0},
                       {"sampler_name", "euler"},
                       {"scheduler", "normal"},
                       {"denoise", 1.0},
                       {"model", Json::array({"9", 0})},
                       {"positive", Json::array({"9", 1})},
                       {"negative", Json::array({"9", 2})},
                       {"latent_image", Json::array({"9", 3})}}},
                     {"_meta", {{"title", "KSampler"}}}};
    workflow["5"] = {{"class_type", "RandomNoise"},
                     {"inputs", {{"noise_seed", 5}}},
                     {"_meta", {{"title", "Noise"}}}};
    workflow["6"] = {{"class_type", "KSampler"},
                     {"inputs", {{"seed", Json::array({"5", 0})}, {"steps", 20}}},
                     {"_meta", {{"title", "Linked Sampler"}}}};
    return workflow;
}

struct RunResult {
    std::vector<Event> events;
    std::string refused() const {
        for (const Event& e : events) {
            if (const auto* f = std::get_if<RunFinishedEvent>(&e)) {
                return f->refused;
            }
        }
        return "(no run_finished)";
    }
    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        for (const Event& e : events) {
            if (const auto* c = std::get_if<ItemCompletedEvent>(&e)) {
                out.push_back(c->entry.error.empty() ? c->entry.filename : c->entry.error);
            }
        }
        return out;
    }
};

class WorkflowVariationsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_.provider = "comfyui";
        settings_.generation_mode = "image";
        settings_.output_folder = (dir_.path() / "out").string();
        settings_.local_server_url = server_.base_url();
        settings_.local_workflow_path = write_workflow(sampler_workflow());
        settings_.local_prompt_node = "Positive Prompt";
        settings_.local_prompt_input = "value";
        settings_.local_output_format = "png";
    }
    std::string write_workflow(const Json& workflow) {
        const fs::path path = dir_.path() / ("wf" + std::to_string(++written_) + ".json");
        testing::write_file(path, workflow.dump());
        return path.string();
    }
    RunResult run(const RunSettings& settings, const PromptItems& items) {
        BatchGeneratorOptions options;
        options.comfyui.poll_interval_seconds = 0.01;
        options.comfyui.request_timeout = 5000ms;
        options.comfyui.queue_ahead = false;
        RunResult result;
        std::mutex mutex;
        BatchGenerator runner(
            settings,
            [&](Event event) {
                std::lock_guard lock(mutex);
                result.events.push_back(std::move(event));
            },
            std::make_shared<CancelFlag>(), options);
        runner.run(items);
        return result;
    }
    Json entries() const {
        return Json::parse(testing::read_file(dir_.path() / "out" / "manifest.json"))["entries"];
    }
    // The prompts queued since `from`, in order.
    std::vector<Json> queued(std::size_t from = 0) const {
        std::vector<Json> prompts;
        const std::vector<Json> bodies = server_.queued_bodies();
        for (std::size_t i = from; i < bodies.size(); ++i) {
            prompts.push_back(bodies[i]["prompt"]);
        }
        return prompts;
    }
    static PromptItemPtr item(std::string prompt, int row = 1,
                              std::vector<std::pair<std::string, std::string>> inputs = {}) {
        return std::make_shared<const PromptItem>(PromptItem{.prompt = std::move(prompt),
                                                             .source = "prompts.csv",
                                                             .row_number = row,
                                                             .workflow_inputs = std::move(inputs)});
    }

    ComfyUITestServer server_;
    TempDir dir_;
    RunSettings settings_;
    int written_ = 0;
};

// One prompt, four results: each seed choice decides what every item sends, what its entry
// and log line record, and whether the four files differ. As in the workflow, the server's
// cache gives the same file four times and the entries keep their form without "seed".
TEST_F(WorkflowVariationsTest, EverySeedChoiceSendsRecordsAndVariesTheFilesAsItSays) {
    struct Case {
        std::string seed;
        std::function<void(const std::vector<std::int64_t>&)> seeds_sent;
        bool recorded;
        std::size_t different_files;
    };
    const std::vector<Case> cases = {
        {"",
         [](const std::vector<std::int64_t>& seeds) {
             EXPECT_EQ(seeds, (std::vector<std::int64_t>{5, 5, 5, 5}));
         },
         false, 1},
        {"random",
         [](const std::vector<std::int64_t>& seeds) {
             EXPECT_EQ(std::set<std::int64_t>(seeds.begin(), seeds.end()).size(), 4u);
             for (const std::int64_t seed : seeds) {
                 EXPECT_GE(seed, 0);
                 EXPECT_LE(seed, MAX_RANDOM_SEED);
             }
         },
         true, 4},
        {"100",
         [](const std::vector<std::int64_t>& seeds) {
             EXPECT_EQ(seeds, (std::vector<std::int64_t>{100, 101, 102, 103}));
         },
         true, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("seed '" + c.seed + "'");
        const std::size_t before = server_.queued_bodies().size();
        const std::size_t entries_before =
            fs::exists(dir_.path() / "out" / "manifest.json") ? entries().size() : 0;
        RunSettings s = settings_;
        s.seed = c.seed;
        const RunResult result = run(s, repeat_items({item("a fox")}, 4));
        ASSERT_EQ(result.refused(), "");

        std::vector<std::int64_t> seeds;
        for (const Json& prompt : queued(before)) {
            // Every literal seed input gets the item's seed; a linked one stays a link.
            EXPECT_EQ(prompt["4"]["inputs"]["seed"], prompt["5"]["inputs"]["noise_seed"]);
            EXPECT_EQ(prompt["6"]["inputs"]["seed"], Json::array({"5", 0}));
            seeds.push_back(prompt["4"]["inputs"]["seed"].get<std::int64_t>());
        }
        ASSERT_EQ(seeds.size(), 4u);
        c.seeds_sent(seeds);

        const Json recorded = entries();
        ASSERT_EQ(recorded.size(), entries_before + 4);
        std::set<std::string> files;
        std::set<std::string> names;
        for (std::size_t i = 0; i < 4; ++i) {
            const Json& entry = recorded[entries_before + i];
            ASSERT_EQ(entry["status"], "success") << entry.dump();
            EXPECT_EQ(entry.contains("seed"), c.recorded);
            if (c.recorded) {
                EXPECT_EQ(entry["seed"], seeds[i]);
                // The seed follows the settings as the last key.
                EXPECT_EQ(std::prev(entry.end()).key(), "seed");
            }
            EXPECT_FALSE(entry.contains("inputs"));
            files.insert(testing::read_file(entry["output_path"].get<std::string>()));
            names.insert(entry["filename"].get<std::string>());
        }
        EXPECT_EQ(files.size(), c.different_files);
        // Planned like four copies of the row: the collision rule numbers them.
        EXPECT_EQ(names.size(), 4u);
    }
}

// The seed reaches the item's log line, and a seed choice needs a seed input on a node whose
// class has one: a workflow without any (or with only linked seeds) is refused before the run.
TEST_F(WorkflowVariationsTest, TheSeedIsLoggedAndAWorkflowWithoutSeedInputsIsRefused) {
    RunSettings fixed = settings_;
    fixed.seed = "42";
    const RunResult result = run(fixed, {item("a fox")});
    ASSERT_EQ(result.refused(), "");
    const ItemCompletedEvent* completed = nullptr;
    for (const Event& e : result.events) {
        if (const auto* c = std::get_if<ItemCompletedEvent>(&e)) {
            completed = c;
        }
    }
    ASSERT_NE(completed, nullptr);
    EXPECT_EQ(completed->entry.seed, 42);

    Json linked_only = sampler_workflow();
    linked_only.erase("4");
    linked_only.erase("5");
    for (const Json& workflow :
         {testing::load_comfyui_fixture_workflow("wf_image.json"), linked_only}) {
        RunSettings s = settings_;
        s.local_workflow_path = write_workflow(workflow);
        s.seed = "random";
        const std::size_t before = server_.count("POST", "/prompt");
        const RunResult refused = run(s, {item("a fox")});
        EXPECT_TRUE(refused.refused().starts_with(
            "A seed other than the workflow's needs a sampler or noise node with a 'seed' or "
            "'noise_seed' input that holds a number (KSampler, KSamplerAdvanced, RandomNoise, "
            "SamplerCustom and the like), and the workflow has none. Its nodes are: 1 \"Empty "
            "Image\" (EmptyImage)"))
            << refused.refused();
        EXPECT_EQ(server_.count("POST", "/prompt"), before);
    }
}

// Values set per row and for the whole batch are sent with the kind the text reads as, a
// row's value wins, an empty cell sets nothing, and the entry records what was set.
TEST_F(WorkflowVariationsTest, RowAndBatchInputsAreSentTypedAndRecorded) {
    RunSettings s = settings_;
    s.workflow_inputs = {"KSampler.steps=12", "4.denoise=0.5", "Empty Image.width=128"};
    const RunResult result = run(s, {item("a fox", 2,
                                          {{"KSampler.steps", "30"},
                                           {"KSampler.cfg", "7.5"},
                                           {"KSampler.sampler_name", "heun"},
                                           {"Empty Image.height", "96.0"},
                                           {"Positive Prompt.value", ""}}),
                                     item("a hare", 3, {{"KSampler.steps", ""}})});
    ASSERT_EQ(result.refused(), "");
    const std::vector<Json> prompts = queued();
    ASSERT_EQ(prompts.size(), 2u);
    const Json& first = prompts[0];
    EXPECT_EQ(first["4"]["inputs"]["steps"], Json(30));
    EXPECT_TRUE(first["4"]["inputs"]["steps"].is_number_integer());
    EXPECT_EQ(first["4"]["inputs"]["cfg"], Json(7.5));
    EXPECT_EQ(first["4"]["inputs"]["sampler_name"], Json("heun"));
    EXPECT_EQ(first["4"]["inputs"]["denoise"], Json(0.5));
    EXPECT_TRUE(first["1"]["inputs"]["height"].is_number_integer());
    EXPECT_EQ(first["1"]["inputs"]["width"], Json(128));
    EXPECT_EQ(first["3"]["inputs"]["value"], Json("a fox"));
    // An empty cell: the batch's value.
    EXPECT_EQ(prompts[1]["4"]["inputs"]["steps"], Json(12));

    const Json recorded = entries();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0]["inputs"], Json::parse(R"({"KSampler.steps": 30, "4.denoise": 0.5,
        "Empty Image.width": 128, "KSampler.cfg": 7.5, "KSampler.sampler_name": "heun",
        "Empty Image.height": 96})"));
    EXPECT_FALSE(recorded[0].contains("seed"));
}

// Every input the server can see is wrong refuses the run before anything is queued, naming
// the row (or the batch) and what the input takes.
TEST_F(WorkflowVariationsTest, InputsTheServerCannotTakeRefuseTheRunNamingTheRow) {
    struct Case {
        std::string name;
        std::vector<std::string> batch;
        std::vector<std::pair<std::string, std::string>> row;
        std::string refused;
    };
    const std::vector<Case> cases = {
        {"node that does not exist",
         {},
         {{"Sampler.steps", "30"}},
         "The workflow input 'Sampler.steps' of row 4 of prompts.csv names a node the workflow "
         "does not have. Its nodes are: 1 \"Empty Image\" (EmptyImage), 2 \"Save Image\" "
         "(SaveImage), 3 \"Positive Prompt\" (PrimitiveString), 4 \"KSampler\" (KSampler), 5 "
         "\"Noise\" (RandomNoise), 6 \"Linked Sampler\" (KSampler)."},
        {"input of another class",
         {},
         {{"Empty Image.steps", "30"}},
         "The workflow input 'Empty Image.steps' of row 4 of prompts.csv: node 'Empty Image' "
         "(EmptyImage) has no input 'steps'; its inputs are: width, height, batch_size, color."},
        {"number for a choice",
         {},
         {{"KSampler.scheduler", "3"}},
         "The workflow input 'KSampler.scheduler' of row 4 of prompts.csv is 3, but KSampler "
         "wants one of: simple, sgm_uniform, karras, exponential, ddim_uniform, beta, normal, "
         "linear_quadratic, kl_optimal."},
        {"choice it does not list",
         {},
         {{"KSampler.scheduler", "Karras"}},
         "The workflow input 'KSampler.scheduler' of row 4 of prompts.csv is 'Karras', but "
         "KSampler wants one of: simple, sgm_uniform, karras, exponential, ddim_uniform, beta, "
         "normal, linear_quadratic, kl_optimal."},
        {"fraction for a whole number",
         {},
         {{"KSampler.steps", "20.5"}},
         "The workflow input 'KSampler.steps' of row 4 of prompts.csv is 20.5, but KSampler "
         "wants a whole number."},
        {"text for a number, set for the batch",
         {"KSampler.cfg=high"},
         {},
         "The workflow input 'KSampler.cfg' of the whole batch is 'high', but KSampler wants a "
         "number."},
        {"batch value without an input",
         {"KSampler=30"},
         {},
         "The workflow input 'KSampler=30' is not written as <node>.<input>=<value>."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunSettings s = settings_;
        s.workflow_inputs = c.batch;
        const RunResult result = run(s, {item("a fox", 2), item("a hare", 4, c.row)});
        EXPECT_EQ(result.refused(), c.refused);
    }
    EXPECT_EQ(server_.count("POST", "/prompt"), 0u);
    EXPECT_FALSE(fs::exists(dir_.path() / "out" / "manifest.json"));
}

// The text of a cell becomes the JSON value sent.
TEST(WorkflowInputValue, ReadsBooleansAndNumbersAndKeepsOtherText) {
    const std::vector<std::pair<std::string, Json>> cases = {
        {"30", Json(30)},       {"-2", Json(-2)},         {"7.5", Json(7.5)},
        {"8.0", Json(8)},       {"1e3", Json(1000)},      {"true", Json(true)},
        {"False", Json(false)}, {"euler", Json("euler")}, {"12 steps", Json("12 steps")},
        {"0x10", Json("0x10")}, {"nan", Json("nan")},     {" 42 ", Json(42)},
    };
    for (const auto& [text, value] : cases) {
        const Json sent = workflow_input_value(text);
        EXPECT_EQ(sent, value) << text;
        EXPECT_EQ(sent.is_number_integer(), value.is_number_integer()) << text;
    }
}

// node:<node>.<input> columns and keys reach the item in column order, with the node and
// input as written; the other columns are read as before.
TEST(WorkflowInputColumns, CsvJsonAndJsonLinesRowsCarryTheirInputs) {
    TempDir dir;
    const fs::path csv = dir.path() / "p.csv";
    testing::write_file(csv,
                        "prompt, Node:KSampler.steps ,node:Canvas v1.2.width,category\n"
                        "a fox,30,,animals\n"
                        "a hare\n");
    const PromptItems from_csv = parse_prompt_file(csv);
    ASSERT_EQ(from_csv.size(), 2u);
    EXPECT_EQ(from_csv[0]->workflow_inputs,
              (std::vector<std::pair<std::string, std::string>>{{"KSampler.steps", "30"},
                                                                {"Canvas v1.2.width", ""}}));
    EXPECT_EQ(from_csv[0]->category, "animals");
    EXPECT_TRUE(from_csv[1]->workflow_inputs.empty());
    EXPECT_EQ(split_workflow_input_key("Canvas v1.2.width")->node, "Canvas v1.2");

    const fs::path json = dir.path() / "p.json";
    testing::write_file(json, R"([{"prompt": "a fox", "node:KSampler.cfg": 7.5,
                                   "node:KSampler.add_noise": true}])");
    const PromptItems from_json = parse_prompt_file(json);
    ASSERT_EQ(from_json.size(), 1u);
    EXPECT_EQ(from_json[0]->workflow_inputs,
              (std::vector<std::pair<std::string, std::string>>{{"KSampler.cfg", "7.5"},
                                                                {"KSampler.add_noise", "True"}}));
    EXPECT_EQ(workflow_input_value(from_json[0]->workflow_inputs[1].second), Json(true));

    const PromptItemPtr line =
        parse_json_entry(Json::parse(R"({"prompt": "a hare", "node:4.steps": 8})"), "p.jsonl", 3);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->workflow_inputs,
              (std::vector<std::pair<std::string, std::string>>{{"4.steps", "8"}}));
}

// A key given by several columns (or members) keeps the place of its first one and takes the
// value of its last one that the row has; the batch's --set comes first, a row's value
// replacing it in place. Every column of a very wide header is read.
TEST(WorkflowInputColumns, RepeatedKeysKeepTheirFirstPlaceAndTheirLastValue) {
    using Inputs = std::vector<std::pair<std::string, std::string>>;
    TempDir dir;
    const fs::path csv = dir.path() / "p.csv";
    testing::write_file(csv,
                        "prompt,node:A.x,node:B.y,NODE: A.x ,node:C.z\n"
                        "full,1,2,3,4\n"
                        "short,1,2\n"
                        "shorter,1\n");
    const PromptItems items = parse_prompt_file(csv);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0]->workflow_inputs, (Inputs{{"A.x", "3"}, {"B.y", "2"}, {"C.z", "4"}}));
    EXPECT_EQ(items[1]->workflow_inputs, (Inputs{{"A.x", "1"}, {"B.y", "2"}}));
    EXPECT_EQ(items[2]->workflow_inputs, (Inputs{{"A.x", "1"}}));

    const PromptItemPtr object = parse_json_entry(
        Json::parse(R"({"prompt": "p", "node:A.x": 1, "node:B.y": 2, "Node:A.x": 3})"), "p.json",
        1);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->workflow_inputs, (Inputs{{"A.x", "3"}, {"B.y", "2"}}));

    RunSettings settings;
    settings.workflow_inputs = {"B.y=20", "D.w=5", "B.y=21"};
    EXPECT_EQ(planned_workflow_inputs(*items[0], settings).dump(),
              R"({"B.y":2,"D.w":5,"A.x":3,"C.z":4})");

    constexpr int WIDE = 100000;
    std::string header = "prompt";
    std::string row = "wide";
    for (int i = 0; i < WIDE; ++i) {
        header += ",node:N" + std::to_string(i % (WIDE / 2)) + ".steps";
        row += "," + std::to_string(i);
    }
    const fs::path wide = dir.path() / "wide.csv";
    testing::write_file(wide, header + "\n" + row + "\n");
    const PromptItems wide_items = parse_prompt_file(wide);
    ASSERT_EQ(wide_items.size(), 1u);
    const Inputs& inputs = wide_items[0]->workflow_inputs;
    ASSERT_EQ(inputs.size(), static_cast<std::size_t>(WIDE / 2));
    EXPECT_EQ(inputs.front(), (std::pair<std::string, std::string>{"N0.steps", "50000"}));
    EXPECT_EQ(inputs.back(), (std::pair<std::string, std::string>{"N49999.steps", "99999"}));
    const Json planned = planned_workflow_inputs(*wide_items[0], RunSettings{});
    ASSERT_EQ(planned.size(), static_cast<std::size_t>(WIDE / 2));
    EXPECT_EQ(planned["N12345.steps"], 62345);
}

}  // namespace
}  // namespace tk
