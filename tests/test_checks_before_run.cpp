// The checks a run makes against the service before its first request: the OpenAI account's
// models, and a ComfyUI workflow's servers, node classes, nodes, inputs and models. A failed
// check refuses the run (run_finished with `refused`, nothing else) before anything is queued,
// paid or recorded.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "batch_image_generator/generator/run/batch_runner.h"
#include "batch_image_generator/support/json.h"
#include "tests/support/comfyui_test_server.h"
#include "tests/support/loopback_server.h"
#include "tests/support/openai_test_server.h"
#include "tests/support/temp_dir.h"

namespace tk {
namespace {

using namespace std::chrono_literals;
using testing::ComfyUITestServer;
using testing::OpenAIModelEntry;
using testing::OpenAIReply;
using testing::OpenAITestServer;
using testing::TempDir;
namespace fs = std::filesystem;

// 2026-12-17, the day the account's list below was read.
std::chrono::system_clock::time_point today() {
    using namespace std::chrono;
    return sys_days{year{2026} / 12 / 17} + 9h;
}

PromptItems items(std::initializer_list<const char*> prompts) {
    PromptItems out;
    for (const char* prompt : prompts) {
        out.push_back(std::make_shared<const PromptItem>(PromptItem{.prompt = prompt}));
    }
    return out;
}

// Runs the batch and keeps its events.
class CheckedRun {
  public:
    void run(const RunSettings& settings, BatchGeneratorOptions options,
             const PromptItems& prompts) {
        options.utc_clock = today;
        BatchGenerator runner(
            settings,
            [this](Event event) {
                std::lock_guard lock(mutex_);
                events_.push_back(std::move(event));
            },
            std::make_shared<CancelFlag>(), std::move(options));
        runner.run(prompts);
    }
    std::vector<std::string> types() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const Event& e : events_) {
            out.emplace_back(event_type(e));
        }
        return out;
    }
    std::string refused() {
        std::lock_guard lock(mutex_);
        for (const Event& e : events_) {
            if (const auto* f = std::get_if<RunFinishedEvent>(&e)) {
                return f->refused;
            }
        }
        return "(no run_finished)";
    }
    std::vector<std::string> notices() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const Event& e : events_) {
            if (const auto* n = std::get_if<RunNoticeEvent>(&e)) {
                out.push_back(n->message);
            }
        }
        return out;
    }
    int successes() {
        std::lock_guard lock(mutex_);
        for (const Event& e : events_) {
            if (const auto* f = std::get_if<RunFinishedEvent>(&e)) {
                return f->successes;
            }
        }
        return -1;
    }

  private:
    std::mutex mutex_;
    std::vector<Event> events_;
};

class OpenAIModelCheckTest : public ::testing::Test {
  protected:
    BatchGeneratorOptions options(std::string base_url = {}) {
        BatchGeneratorOptions o;
        OpenAIClientOptions openai;
        openai.api_key = server_.api_key();
        openai.base_url = base_url.empty() ? server_.base_url() : base_url;
        openai.timeout = 5s;
        o.openai = openai;
        return o;
    }
    RunSettings settings(std::string model, std::string mode = "image") {
        RunSettings s;
        s.provider = "openai";
        s.generation_mode = std::move(mode);
        s.model = std::move(model);
        s.quality = "medium";
        s.output_format = "png";
        s.video_seconds = "8";
        s.output_folder = (dir_.path() / "out").string();
        return s;
    }
    std::size_t generation_requests() const {
        return server_.requests_to("POST", "/v1/images").size() +
               server_.requests_to("POST", "/v1/videos").size();
    }

    OpenAITestServer server_;
    TempDir dir_;
    CheckedRun run_;
};

// A model the account does not list, or lists as shut down, refuses the run before anything is
// sent, naming the model and the account's models of the mode; the nearest one for a slip.
TEST_F(OpenAIModelCheckTest, AModelTheAccountCannotUseRefusesTheRunBeforeAnythingIsSent) {
    server_.set_models(testing::todays_openai_models());
    struct Case {
        std::string model;
        std::string mode;
        std::string refused;
    };
    const std::vector<Case> cases = {
        {"gpt-image-1.5", "image",
         "The model 'gpt-image-1.5' was shut down on 2026-12-01. The account's image models: "
         "gpt-image-2, gpt-image-2-mini. Choose one of them (as a custom model if the menu lacks "
         "it)."},
        {"gpt-imag-2", "image",
         "The model 'gpt-imag-2' is not available to this OpenAI account. Did you mean "
         "'gpt-image-2'? The account's image models: gpt-image-2, gpt-image-2-mini. Choose one "
         "of them (as a custom model if the menu lacks it)."},
        {"sora-2-pro", "video",
         "The model 'sora-2-pro' is not available to this OpenAI account. The account lists no "
         "video model."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        CheckedRun run;
        run.run(settings(c.model, c.mode), options(), items({"a cat"}));
        EXPECT_EQ(run.refused(), c.refused);
        EXPECT_EQ(run.types(), std::vector<std::string>{"run_finished"});
    }
    EXPECT_EQ(generation_requests(), 0u);
    EXPECT_FALSE(fs::exists(dir_.path() / "out" / "manifest.json"));
    EXPECT_EQ(server_.requests_to("GET", "/v1/models").size(), cases.size());
}

TEST_F(OpenAIModelCheckTest, AListedModelRunsAndAShutdownWithinThirtyDaysIsAWarning) {
    server_.set_models({{"gpt-image-2", ""}, {"gpt-image-2-mini", "2027-01-10"}});
    run_.run(settings("gpt-image-2-mini"), options(), items({"a cat"}));
    EXPECT_EQ(run_.refused(), "");
    EXPECT_EQ(run_.successes(), 1);
    EXPECT_EQ(run_.notices(),
              std::vector<std::string>{"Warning: the model 'gpt-image-2-mini' shuts down on "
                                       "2027-01-10 (in 24 day(s)); move to another model before "
                                       "then."});
    // A custom model is what is checked and sent.
    CheckedRun custom;
    RunSettings s = settings("gpt-image-1.5");
    s.custom_model = "gpt-image-2";
    custom.run(s, options(), items({"a dog"}));
    EXPECT_EQ(custom.successes(), 1) << custom.refused();
}

// What the model list cannot tell: a server without a list (404) and one whose list fails
// run unchecked with one notice; a refused key and an address that cannot be reached stop.
TEST_F(OpenAIModelCheckTest, WhenTheListCannotBeReadTheKeyAndAddressStillDecide) {
    const std::string unreachable =
        "http://127.0.0.1:" + std::to_string(testing::refused_port()) + "/v1";
    struct Case {
        std::string name;
        std::optional<OpenAIReply> models_reply;
        std::string base_url;
        std::string refused;  // empty: the run goes on with `notice`
        std::string notice;
    };
    const std::vector<Case> cases = {
        {"no list",
         OpenAIReply::error(404, "Not found", "invalid_request_error", ""),
         {},
         {},
         "The server at " + server_.base_url() +
             " does not list its models; the model 'gpt-image-2' is not checked."},
        {"list fails",
         OpenAIReply::server_error(),
         {},
         {},
         "Could not read the model list at " + server_.base_url() +
             " (HTTP 500); the model 'gpt-image-2' is not checked."},
        {"key refused",
         OpenAIReply::error(401, "Incorrect API key provided: sk-ab***cd.", "invalid_request_error",
                            "invalid_api_key"),
         {},
         "The OpenAI API did not accept the API key (HTTP 401). Set OPENAI_API_KEY to a valid "
         "key for this account and try again.",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.push_models_reply(*c.models_reply);
        CheckedRun run;
        run.run(settings("gpt-image-2"), options(), items({"a cat"}));
        EXPECT_EQ(run.refused(), c.refused);
        if (c.refused.empty()) {
            EXPECT_EQ(run.notices(), std::vector<std::string>{c.notice});
            EXPECT_EQ(run.successes(), 1);
        }
    }
    CheckedRun away;
    away.run(settings("gpt-image-2"), options(unreachable), items({"a cat"}));
    EXPECT_TRUE(
        away.refused().starts_with("Could not reach the OpenAI API at " + unreachable + ": "))
        << away.refused();
    EXPECT_NE(away.refused().find("OPENAI_BASE_URL"), std::string::npos);
    EXPECT_EQ(server_.requests_to("POST", "/v1/images").size(), 2u);
}

class ComfyUIWorkflowCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_.provider = "comfyui";
        settings_.generation_mode = "image";
        settings_.output_folder = (dir_.path() / "out").string();
        settings_.local_server_url = server_.base_url();
        settings_.local_workflow_path =
            write_workflow(testing::load_comfyui_fixture_workflow("wf_image.json"));
        settings_.local_prompt_node = "Positive Prompt";
        settings_.local_prompt_input = "value";
        settings_.local_output_format = "png";
    }
    std::string write_workflow(const Json& workflow) {
        const fs::path path = dir_.path() / ("wf" + std::to_string(++written_) + ".json");
        testing::write_file(path, workflow.dump());
        return path.string();
    }
    BatchGeneratorOptions options() {
        BatchGeneratorOptions o;
        o.comfyui.poll_interval_seconds = 0.01;
        o.comfyui.request_timeout = 5000ms;
        return o;
    }

    ComfyUITestServer server_;
    TempDir dir_;
    RunSettings settings_;
    int written_ = 0;
};

// Every mistake the server can reveal refuses the run before a prompt is queued, with a
// sentence that names what is wrong and what there is instead.
TEST_F(ComfyUIWorkflowCheckTest, MistakesTheServerCanSeeRefuseTheRunBeforeAnythingIsQueued) {
    Json with_loader = testing::load_comfyui_fixture_workflow("wf_image.json");
    with_loader["4"] = {{"class_type", "CheckpointLoaderSimple"},
                        {"inputs", {{"ckpt_name", "sd_xl_base_1.0.safetensors"}}},
                        {"_meta", {{"title", "Load Checkpoint"}}}};
    Json with_custom = testing::load_comfyui_fixture_workflow("wf_image.json");
    with_custom["5"] = {{"class_type", "ImpactWildcardProcessor"}, {"inputs", Json::object()}};
    server_.set_model_folders(Json::array({"checkpoints", "loras"}));
    server_.set_models("checkpoints",
                       Json::array({"sd_xl_base_1.0.safetensors", "flux1-dev.safetensors"}));
    const std::string down = "http://127.0.0.1:" + std::to_string(testing::refused_port());

    struct Case {
        std::string name;
        std::function<void(RunSettings&)> change;
        std::string refused;  // the whole message, or its start when it ends with "..."
    };
    const std::vector<Case> cases = {
        {"prompt input of another class", [](RunSettings& s) { s.local_prompt_input = "text"; },
         "Node 'Positive Prompt' (PrimitiveString) has no input 'text'; its inputs are: value. "
         "Set the prompt input to one of them."},
        {"node title that does not exist", [](RunSettings& s) { s.local_prompt_node = "Positive"; },
         "The prompt node 'Positive' was not found in the workflow. Its nodes are: 1 \"Empty "
         "Image\" (EmptyImage), 2 \"Save Image\" (SaveImage), 3 \"Positive Prompt\" "
         "(PrimitiveString)."},
        {"model override on a node without that input",
         [](RunSettings& s) {
             s.local_model_name = "model.safetensors";
             s.local_model_node = "Save Image";
             s.local_model_folder = "checkpoints";
             s.local_model_input = "ckpt_name";
         },
         "Node 'Save Image' (SaveImage) has no input 'ckpt_name'; its inputs are: images, "
         "filename_prefix. Set the model input to one of them."},
        {"model that is not installed",
         [this, &with_loader](RunSettings& s) {
             s.local_workflow_path = write_workflow(with_loader);
             s.local_model_name = "sd_xl_bse_1.0.safetensors";
             s.local_model_node = "Load Checkpoint";
             s.local_model_folder = "checkpoints";
             s.local_model_input = "ckpt_name";
         },
         "The model 'sd_xl_bse_1.0.safetensors' is not in the 'checkpoints' folder of the "
         "ComfyUI server at " +
             server_.base_url() +
             ". Did you mean 'sd_xl_base_1.0.safetensors'? It holds: flux1-dev.safetensors, "
             "sd_xl_base_1.0.safetensors."},
        {"node class the server lacks",
         [this, &with_custom](RunSettings& s) {
             s.local_workflow_path = write_workflow(with_custom);
         },
         "Node 5 of the workflow uses the class ImpactWildcardProcessor, which the ComfyUI "
         "server at " +
             server_.base_url() +
             " does not have. Install the custom node that provides it, or use another workflow."},
        {"server that is down", [&down](RunSettings& s) { s.local_server_url = down; },
         "Could not reach ComfyUI at " + down + "..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunSettings s = settings_;
        c.change(s);
        CheckedRun run;
        run.run(s, options(), items({"a fox"}));
        if (c.refused.ends_with("...")) {
            EXPECT_TRUE(run.refused().starts_with(c.refused.substr(0, c.refused.size() - 3)))
                << run.refused();
        } else {
            EXPECT_EQ(run.refused(), c.refused);
        }
        EXPECT_EQ(run.types(), std::vector<std::string>{"run_finished"});
    }
    EXPECT_EQ(server_.count("POST", "/prompt"), 0u);
    EXPECT_FALSE(fs::exists(dir_.path() / "out" / "manifest.json"));
}

// A workflow that passes every check runs; a web-page workflow is refused as it is read.
TEST_F(ComfyUIWorkflowCheckTest, AWorkflowThatPassesRunsAndAWebPageWorkflowIsNamedAsSuch) {
    CheckedRun run;
    run.run(settings_, options(), items({"a fox"}));
    EXPECT_EQ(run.refused(), "");
    EXPECT_EQ(run.successes(), 1);
    EXPECT_EQ(server_.count("GET", "/system_stats"), 1u);

    RunSettings web = settings_;
    web.local_workflow_path =
        write_workflow(Json{{"last_node_id", 3},
                            {"nodes", Json::array({{{"id", 3}, {"type", "PrimitiveString"}}})},
                            {"links", Json::array()},
                            {"version", 0.4}});
    try {
        BatchGenerator runner(
            web, [](Event) {}, std::make_shared<CancelFlag>(), options());
        FAIL() << "a web-page workflow was accepted";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "The ComfyUI workflow " + web.local_workflow_path +
                      " is saved for ComfyUI's web page, not in API format. In ComfyUI, open it "
                      "and use Workflow > Export (API), then choose the exported file.");
    }
}

}  // namespace
}  // namespace tk
