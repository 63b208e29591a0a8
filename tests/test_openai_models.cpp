// The account's models: reading the list, the menu's choices, the listing lines and the notes'
// shutdown sentence.

#include "batch_image_generator/generator/providers/openai/openai_models.h"

#include <gtest/gtest.h>

#include "batch_image_generator/generator/planning/option_lists.h"
#include "batch_image_generator/generator/providers/provider.h"
#include "tests/support/openai_test_server.h"

namespace tk {
namespace {

using namespace std::chrono;
using testing::OpenAIReply;
using testing::OpenAITestServer;

constexpr sys_days TODAY = sys_days{year{2026} / December / 17};

std::vector<OpenAIModel> todays_account() {
    OpenAITestServer server;
    server.set_models(testing::todays_openai_models());
    OpenAIClientOptions options;
    options.api_key = server.api_key();
    options.base_url = server.base_url();
    OpenAIClient client(options);
    return fetch_openai_models(client);
}

// The described entries stay first and are all kept (even one the account has shut down); the
// account's models of the mode follow in its order, without repeats, without the ones past
// their shutdown day; a model that shuts down today is still offered.
TEST(OpenAIModelChoices, DescribedFirstThenTheAccountsUsableModelsOfTheMode) {
    const std::vector<OpenAIModel> account = {
        {"gpt-4o", std::nullopt},           {"gpt-image-2", std::nullopt},
        {"gpt-image-1.5", TODAY - days{1}}, {"chatgpt-image-latest", TODAY},
        {"gpt-image-1", TODAY - days{40}},  {"dall-e-4", TODAY + days{300}},
        {"sora-3", std::nullopt},           {"sora-2", TODAY - days{80}},
    };
    std::vector<std::string> image = IMAGE_MODELS;
    image.insert(image.end(), {"gpt-image-2", "chatgpt-image-latest", "dall-e-4"});
    EXPECT_EQ(openai_model_choices(IMAGE_MODELS, account, GenerationMode::image, TODAY), image);

    std::vector<std::string> video = VIDEO_MODELS;
    video.push_back("sora-3");
    EXPECT_EQ(openai_model_choices(VIDEO_MODELS, account, GenerationMode::video, TODAY), video);
    EXPECT_EQ(openai_model_choices(VIDEO_MODELS, {}, GenerationMode::video, TODAY), VIDEO_MODELS);
}

TEST(OpenAIModelChoices, TodaysListAddsTheCurrentImageModelsAndNoVideoModel) {
    const std::vector<OpenAIModel> account = todays_account();
    std::vector<std::string> image = IMAGE_MODELS;
    image.insert(image.end(), {"gpt-image-2", "gpt-image-2-mini"});
    EXPECT_EQ(openai_model_choices(IMAGE_MODELS, account, GenerationMode::image, TODAY), image);
    EXPECT_EQ(openai_model_choices(VIDEO_MODELS, account, GenerationMode::video, TODAY),
              VIDEO_MODELS);
}

TEST(OpenAIModelTexts, ListingLinesAndShutdownNotes) {
    const OpenAIModel current{"gpt-image-2", std::nullopt};
    const OpenAIModel ending{"gpt-image-1.5", TODAY + days{14}};
    const OpenAIModel ended{"gpt-image-1", TODAY - days{1}};
    const OpenAIModel ends_today{"gpt-image-1-mini", TODAY};
    EXPECT_EQ(openai_model_line(current, TODAY), "gpt-image-2");
    EXPECT_EQ(openai_model_line(ending, TODAY), "gpt-image-1.5  (shuts down 2026-12-31)");
    EXPECT_EQ(openai_model_line(ended, TODAY), "gpt-image-1  (shut down 2026-12-16)");
    EXPECT_EQ(openai_model_line(ends_today, TODAY), "gpt-image-1-mini  (shuts down 2026-12-17)");

    const std::vector<OpenAIModel> account = {current, ending, ended};
    EXPECT_EQ(openai_shutdown_note("gpt-image-1.5", account, TODAY),
              "`gpt-image-1.5` shuts down on 2026-12-31.");
    EXPECT_EQ(openai_shutdown_note("gpt-image-1", account, TODAY),
              "`gpt-image-1` was shut down on 2026-12-16.");
    EXPECT_EQ(openai_shutdown_note("gpt-image-2", account, TODAY), "");
    EXPECT_EQ(openai_shutdown_note("dall-e-3", account, TODAY), "");
}

// A refused key gives a message of our own (the service's text quotes part of the key); an
// answer without a list is an error rather than an empty account; other failures keep their
// kind and status.
TEST(FetchOpenAIModels, RefusedKeyAndUnreadableAnswers) {
    OpenAITestServer server;
    OpenAIClientOptions options;
    options.base_url = server.base_url();
    options.api_key = "sk-wrong-key-1234567890";
    {
        OpenAIClient client(options);
        try {
            fetch_openai_models(client);
            FAIL() << "no error";
        } catch (const ProviderError& e) {
            EXPECT_STREQ(e.what(),
                         "The OpenAI API did not accept the API key (HTTP 401). Set "
                         "OPENAI_API_KEY to a valid key for this account and try again.");
        }
    }
    options.api_key = server.api_key();
    OpenAIClient client(options);
    server.push_models_reply(OpenAIReply::json(Json{{"object", "list"}}));
    try {
        fetch_openai_models(client);
        FAIL() << "no error";
    } catch (const ProviderError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "The answer of " + server.base_url() + "/models holds no model list.");
    }
    server.push_models_reply(OpenAIReply::server_error());
    EXPECT_THROW(fetch_openai_models(client), OpenAIInternalServerError);
    EXPECT_EQ(fetch_openai_models(client).size(), testing::menu_openai_models().size());
}

}  // namespace
}  // namespace tk
