#include "batch_image_generator/generator/providers/openai/openai_batch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "batch_image_generator/generator/planning/planning.h"
#include "batch_image_generator/generator/providers/openai/openai_errors.h"
#include "tests/support/openai_test_server.h"

namespace tk {
namespace {

using testing::BatchScript;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::OpenAIReply;
using testing::OpenAITestServer;

Json image_body(const std::string& prompt) {
    GenerationPlan plan;
    plan.model = "gpt-image-1";
    plan.final_prompt = prompt;
    plan.size = "1024x1024";
    plan.quality = "low";
    plan.background = "auto";
    plan.output_format = "webp";
    return openai_image_request_body(plan, 80);
}

class OpenAIBatchTest : public ::testing::Test {
  protected:
    OpenAIClient make_client() {
        OpenAIClientOptions options;
        options.api_key = server.api_key();
        options.base_url = server.base_url();
        return OpenAIClient(options);
    }
    std::vector<std::string> lines(const std::vector<std::string>& prompts) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < prompts.size(); ++i) {
            out.push_back(openai_batch_request_line("run-x-" + std::to_string(i + 1),
                                                    image_body(prompts[i])));
        }
        return out;
    }
    // Looks at the batch until it has ended; the statuses seen, in order.
    std::vector<std::string> follow(OpenAIClient& client, OpenAIBatchState& state) {
        std::vector<std::string> seen{state.status};
        for (int look = 0; look < 20 && !state.ended(); ++look) {
            state = read_openai_batch_state(client.retrieve_batch(state.id));
            seen.push_back(state.status);
        }
        return seen;
    }
    std::vector<OpenAIBatchResult> results(OpenAIClient& client, const std::string& file_id) {
        std::vector<OpenAIBatchResult> out;
        read_openai_results_file(client, file_id, [&out](std::string_view line) {
            out.push_back(read_openai_batch_result(line).value());
        });
        return out;
    }
    OpenAITestServer server;
};

TEST(OpenAIBatchRequestLine, CarriesTheDirectRequestBodyUnderItsCustomId) {
    const Json body = image_body("a red fox");
    const std::string line = openai_batch_request_line("run-1-7", body);
    ASSERT_TRUE(line.ends_with("\n"));
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    const Json parsed = Json::parse(line);
    EXPECT_EQ(parsed["custom_id"], "run-1-7");
    EXPECT_EQ(parsed["method"], "POST");
    EXPECT_EQ(parsed["url"], "/v1/images/generations");
    EXPECT_EQ(parsed["body"], body);
    EXPECT_EQ(parsed["body"]["output_compression"], 80);
}

TEST(SplitOpenAIBatches, KeepsEveryBatchWithinTheRequestAndByteLimits) {
    struct Case {
        std::vector<std::uint64_t> sizes;
        std::size_t max_requests;
        std::uint64_t max_bytes;
        std::vector<std::size_t> parts;
    };
    const std::vector<Case> cases = {
        {{}, 3, 100, {}},
        {{10, 10, 10}, 3, 100, {3}},
        {{10, 10, 10, 10, 10, 10, 10}, 3, 100, {3, 3, 1}},
        {{40, 40, 40, 40}, 10, 100, {2, 2}},
        {{50, 50, 1}, 10, 100, {2, 1}},
        // A line over the byte limit goes alone; the service names why it refuses it.
        {{10, 500, 10}, 10, 100, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(split_openai_batches(c.sizes, c.max_requests, c.max_bytes), c.parts);
    }
    EXPECT_EQ(split_openai_batches(std::vector<std::uint64_t>(120001, 10)),
              (std::vector<std::size_t>{50000, 50000, 20001}));
}

TEST(JsonLinesSplitterTest, HandsOverWholeLinesHoweverThePiecesAreCut) {
    const std::string text = "{\"a\":1}\r\n\n  \n{\"b\":22}\n{\"c\":3}";
    for (std::size_t cut = 1; cut <= text.size(); ++cut) {
        std::vector<std::string> seen;
        JsonLinesSplitter splitter([&seen](std::string_view line) { seen.emplace_back(line); });
        for (std::size_t at = 0; at < text.size(); at += cut) {
            splitter.feed(std::string_view(text).substr(at, cut));
        }
        splitter.finish();
        EXPECT_THAT(seen, ElementsAre("{\"a\":1}", "{\"b\":22}", "{\"c\":3}"))
            << "pieces of " << cut;
    }
}

TEST(ReadOpenAIBatchResult, TellsResponsesFromErrorsInTheServicesWords) {
    const auto ok = read_openai_batch_result(
        R"({"id":"batch_req_1","custom_id":"r-1","response":{"status_code":200,"request_id":"x",)"
        R"("body":{"data":[{"b64_json":"aGk="}]}},"error":null})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->custom_id, "r-1");
    EXPECT_EQ(ok->status_code, 200);
    EXPECT_EQ(ok->error, "");
    EXPECT_EQ(read_openai_image_answer(ok->body).bytes, "hi");

    const auto refused = read_openai_batch_result(
        R"({"custom_id":"r-2","response":{"status_code":429,"body":{"error":{"message":)"
        R"("You exceeded your current quota, please check your plan and billing details.",)"
        R"("type":"insufficient_quota","code":"insufficient_quota"}}},"error":null})");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status_code, 429);
    EXPECT_EQ(refused->error,
              "OpenAI API error: HTTP 429 for the batched image request: [insufficient_quota] You "
              "exceeded your current quota, please check your plan and billing details.");

    const auto expired = read_openai_batch_result(
        R"({"custom_id":"r-3","response":null,"error":{"code":"batch_expired","message":)"
        R"("This request could not be executed before the completion window expired."}})");
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->status_code, 0);
    EXPECT_EQ(expired->error,
              "[batch_expired] This request could not be executed before the completion window "
              "expired.");

    EXPECT_FALSE(read_openai_batch_result("not json"));
    EXPECT_FALSE(read_openai_batch_result(R"({"response":null})"));
}

TEST_F(OpenAIBatchTest, ABatchIsUploadedCreatedFollowedAndItsResultsReadLineByLine) {
    server.set_batch_line_reply("forbidden",
                                OpenAIReply::invalid_request("Your request was rejected as a "
                                                             "result of our safety system."));
    OpenAIClient client = make_client();
    OpenAIBatchState state =
        submit_openai_batch(client, lines({"a fox", "a forbidden fox", "an owl"}), "run-x-1.jsonl",
                            Json{{"tk_run_id", "run-x"}});
    EXPECT_THAT(follow(client, state),
                ElementsAre("validating", "in_progress", "finalizing", "completed"));
    EXPECT_EQ(state.total, 3);
    EXPECT_EQ(state.completed, 2);
    EXPECT_EQ(state.failed, 1);

    const auto uploads = server.requests_to("POST", "/v1/files");
    ASSERT_EQ(uploads.size(), 1u);
    std::map<std::string, std::string> parts(uploads[0].form.begin(), uploads[0].form.end());
    EXPECT_EQ(parts["purpose"], "batch");
    EXPECT_TRUE(uploads[0].form_had_file);
    const std::vector<std::string> sent = lines({"a fox", "a forbidden fox", "an owl"});
    EXPECT_EQ(parts["file"], sent[0] + sent[1] + sent[2]);
    const auto created = server.requests_to("POST", "/v1/batches");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].json->at("endpoint"), "/v1/images/generations");
    EXPECT_EQ(created[0].json->at("completion_window"), "24h");
    EXPECT_EQ(created[0].json->at("metadata"), (Json{{"tk_run_id", "run-x"}}));

    const auto output = results(client, state.output_file_id);
    ASSERT_EQ(output.size(), 2u);
    EXPECT_EQ(output[0].custom_id, "run-x-1");
    EXPECT_EQ(output[1].custom_id, "run-x-3");
    EXPECT_EQ(read_openai_image_answer(output[1].body).bytes, testing::small_png_bytes());
    const auto errors = results(client, state.error_file_id);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].custom_id, "run-x-2");
    EXPECT_EQ(errors[0].status_code, 400);
    EXPECT_THAT(errors[0].error, HasSubstr("HTTP 400 for the batched image request: "
                                           "[invalid_request_error] Your request was rejected"));
}

TEST_F(OpenAIBatchTest, AnExpiredBatchReturnsWhatFinishedAndAnErrorLineForTheRest) {
    BatchScript script;
    script.statuses = {"in_progress", "expired"};
    script.finished = 1;
    server.push_batch_script(script);
    OpenAIClient client = make_client();
    OpenAIBatchState state =
        submit_openai_batch(client, lines({"one", "two", "three"}), "b.jsonl", nullptr);
    EXPECT_THAT(follow(client, state), ElementsAre("validating", "in_progress", "expired"));
    const auto output = results(client, state.output_file_id);
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(output[0].custom_id, "run-x-1");
    const auto errors = results(client, state.error_file_id);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1].custom_id, "run-x-3");
    EXPECT_THAT(errors[1].error, HasSubstr("[batch_expired]"));
}

TEST_F(OpenAIBatchTest, ACancelledBatchKeepsWhatFinishedAndAnEndedOneCannotBeCancelled) {
    OpenAIClient client = make_client();
    OpenAIBatchState state =
        submit_openai_batch(client, lines({"one", "two", "three", "four"}), "b.jsonl", nullptr);
    state = read_openai_batch_state(client.retrieve_batch(state.id));
    ASSERT_EQ(state.status, "in_progress");
    EXPECT_EQ(read_openai_batch_state(client.cancel_batch(state.id)).status, "cancelling");
    EXPECT_THAT(follow(client, state), ElementsAre("in_progress", "cancelled"));
    EXPECT_EQ(results(client, state.output_file_id).size(), 2u);
    const auto errors = results(client, state.error_file_id);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_THAT(errors[0].error, HasSubstr("[batch_cancelled]"));
    try {
        client.cancel_batch(state.id);
        FAIL() << "an ended batch was cancelled";
    } catch (const OpenAIStatusError& e) {
        EXPECT_EQ(e.status_code, 409);
        EXPECT_THAT(e.what(), HasSubstr("Cannot cancel a batch with status 'cancelled'"));
    }
}

TEST_F(OpenAIBatchTest, ARequestFileTheServiceRefusesFailsTheBatchWithItsReasons) {
    OpenAIClient client = make_client();
    std::vector<std::string> bad = lines({"one"});
    bad.push_back(R"({"custom_id":"z","method":"POST","url":"/v1/videos","body":{}})"
                  "\n");
    OpenAIBatchState state = submit_openai_batch(client, bad, "b.jsonl", nullptr);
    EXPECT_THAT(follow(client, state), ElementsAre("validating", "failed"));
    EXPECT_EQ(state.errors,
              "[invalid_request] The url provided for this request does not match the batch "
              "endpoint. (line 2)");
    EXPECT_EQ(state.output_file_id, "");
}

TEST_F(OpenAIBatchTest, ABatchIsFoundAgainByItsMetadataAndUnknownIdsAreTheServicesErrors) {
    OpenAIClient client = make_client();
    submit_openai_batch(client, lines({"one"}), "a.jsonl", Json{{"tk_part", "run-a/1"}});
    const OpenAIBatchState second =
        submit_openai_batch(client, lines({"two"}), "b.jsonl", Json{{"tk_part", "run-b/1"}});
    const auto found = find_openai_batch(client, "tk_part", "run-b/1");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, second.id);
    EXPECT_FALSE(find_openai_batch(client, "tk_part", "run-c/1"));
    try {
        client.retrieve_batch("batch_unknown");
        FAIL() << "an unknown batch was found";
    } catch (const OpenAIStatusError& e) {
        EXPECT_EQ(e.status_code, 404);
        EXPECT_THAT(e.what(), HasSubstr("No such Batch object: batch_unknown"));
    }
}

}  // namespace
}  // namespace tk
