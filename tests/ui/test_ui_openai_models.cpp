// The OpenAI account's models in the window: read when the window opens with a key and from the
// refresh button beside the model menu, offered after the menu's own entries, and named in the
// notes when the chosen one shuts down.

#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <chrono>

#include "batch_image_generator/generator/planning/option_lists.h"
#include "tests/ui/ui_test_support.h"

namespace tk::ui::testing {
namespace {

using tk::testing::OpenAIReply;

Choices with(Choices list, const Choices& more) {
    list.insert(list.end(), more.begin(), more.end());
    return list;
}

bool logged(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class OpenAIModelsWindowTest : public OpenAIWindowTest {
  protected:
    void wait_for_listing() {
        for (int i = 0; i < 3000 && app->is_listing_openai_models(); ++i) {
            QTest::qWait(10);
        }
        ASSERT_FALSE(app->is_listing_openai_models()) << "the model listing did not finish";
    }
    std::string notes() const { return app->settings().model_hint_var.get(); }
    std::size_t model_reads() const { return server.requests_to("GET", "/v1/models").size(); }
};

// The fixture opens its window before the key is set, as every other window test does: that
// window asks nothing. One opened with the key reads today's list: the current image models
// follow the menu's entries, the shut-down ones are not added, and video gains none.
TEST_F(OpenAIModelsWindowTest, OpeningWithAKeyOffersTheAccountsCurrentModels) {
    EXPECT_EQ(model_reads(), 0u);
    EXPECT_EQ(menu("model_menu")->choices(), IMAGE_MODELS);

    server.set_models(tk::testing::todays_openai_models());
    open_window();
    wait_for_listing();
    EXPECT_EQ(model_reads(), 1u);
    EXPECT_EQ(menu("model_menu")->choices(),
              with(IMAGE_MODELS, {"gpt-image-2", "gpt-image-2-mini"}));
    EXPECT_TRUE(logged(log_messages(),
                       "Read the OpenAI account's models: 2 more model(s) offered "
                       "in the Model menu."));

    // A chosen account model goes to the run as chosen; the menu's own entries stay offered
    // and the notes say when the account shut one of them down.
    pick("model_menu", "gpt-image-2");
    EXPECT_EQ(app->collect_settings().model, "gpt-image-2");
    EXPECT_EQ(notes().find("shut"), std::string::npos) << notes();
    pick("model_menu", "gpt-image-1");
    EXPECT_TRUE(notes().ends_with("\n\n`gpt-image-1` was shut down on 2026-10-23.")) << notes();
    // A custom model is the chosen one.
    type_into("custom_model_entry", "gpt-image-1.5");
    EXPECT_TRUE(notes().ends_with("\n\n`gpt-image-1.5` was shut down on 2026-12-01.")) << notes();
    clear_entry("custom_model_entry");

    click_segment("mode_segmented", "video");
    EXPECT_EQ(menu("model_menu")->choices(), VIDEO_MODELS);
    EXPECT_TRUE(notes().ends_with("\n\n`sora-2` was shut down on 2026-09-24.")) << notes();
    EXPECT_TRUE(dialogs.empty());
}

// The refresh button reads the list again: a new video model is offered in video mode and runs
// under its own name (the run's model rule would replace a video name it does not know); a
// shutdown ahead is named in the notes; the button is hidden under ComfyUI.
TEST_F(OpenAIModelsWindowTest, RefreshReadsTheListAgain) {
    server.set_models({{"gpt-image-2", "2099-03-01"}, {"sora-3", ""}, {"gpt-4o", ""}});
    click("openai_model_refresh_button");
    wait_for_listing();
    EXPECT_EQ(menu("model_menu")->choices(), with(IMAGE_MODELS, {"gpt-image-2"}));
    pick("model_menu", "gpt-image-2");
    EXPECT_TRUE(notes().ends_with("\n\n`gpt-image-2` shuts down on 2099-03-01.")) << notes();

    click_segment("mode_segmented", "video");
    EXPECT_EQ(menu("model_menu")->choices(), with(VIDEO_MODELS, {"sora-3"}));
    pick("model_menu", "sora-3");
    const RunSettings settings = app->collect_settings();
    EXPECT_EQ(settings.model, "sora-3");
    EXPECT_EQ(settings.custom_model, "sora-3");
    EXPECT_EQ(notes().find("Custom model"), std::string::npos) << notes();
    pick("model_menu", "sora-2-pro");
    EXPECT_EQ(app->collect_settings().custom_model, "");

    click_segment("provider_segmented", "comfyui");
    EXPECT_FALSE(find<QWidget>("openai_model_refresh_button")->isVisibleTo(app.get()));
    click_segment("provider_segmented", "openai");
    EXPECT_TRUE(find<QWidget>("openai_model_refresh_button")->isVisibleTo(app.get()));
}

// While the read waits, the refresh button reads Cancel; pressed, it stops the wait, and the
// answer that comes later (here a failure) is dropped unseen.
TEST_F(OpenAIModelsWindowTest, TheBusyRefreshButtonStopsTheWait) {
    OpenAIReply late = OpenAIReply::server_error();
    late.delay = std::chrono::milliseconds(800);
    server.push_models_reply(late);
    const Choices before = menu("model_menu")->choices();
    auto* refresh = find<QPushButton>("openai_model_refresh_button");
    click("openai_model_refresh_button");
    ASSERT_TRUE(app->is_listing_openai_models());
    EXPECT_EQ(refresh->text(), QStringLiteral("Cancel"));
    click("openai_model_refresh_button");
    EXPECT_FALSE(app->is_listing_openai_models());
    EXPECT_EQ(refresh->text(), QStringLiteral("Refresh"));
    EXPECT_EQ(log_messages().back(), "Stopped waiting for the OpenAI account's model list.");
    QTest::qWait(1200);
    EXPECT_TRUE(dialogs.empty());
    EXPECT_EQ(log_messages().back(), "Stopped waiting for the OpenAI account's model list.");
    EXPECT_EQ(menu("model_menu")->choices(), before);
}

// A failed read is reported (dialog and log line) and leaves the menu as it was; so does a
// missing key, without asking anything; a refused key never shows the service's text, which
// quotes part of the key.
TEST_F(OpenAIModelsWindowTest, AFailedRefreshKeepsTheMenuAndSaysWhy) {
    server.set_models({{"gpt-image-2", ""}});
    click("openai_model_refresh_button");
    wait_for_listing();
    const Choices offered = with(IMAGE_MODELS, {"gpt-image-2"});
    ASSERT_EQ(menu("model_menu")->choices(), offered);

    server.push_models_reply(OpenAIReply::server_error());
    click("openai_model_refresh_button");
    wait_for_listing();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Could not load OpenAI models");
    EXPECT_TRUE(logged(log_messages(), "Could not load OpenAI models: " + dialogs[0].text));
    EXPECT_EQ(menu("model_menu")->choices(), offered);

    key.reset();
    key = std::make_unique<ScopedEnv>("OPENAI_API_KEY", "sk-wrong-key-1234567890");
    click("openai_model_refresh_button");
    wait_for_listing();
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[1].text,
              "The OpenAI API did not accept the API key (HTTP 401). Set OPENAI_API_KEY to a "
              "valid key for this account and try again.");

    const std::size_t reads = model_reads();
    key.reset();
    key = std::make_unique<ScopedEnv>("OPENAI_API_KEY", "");
    click("openai_model_refresh_button");
    EXPECT_FALSE(app->is_listing_openai_models());
    ASSERT_EQ(dialogs.size(), 3u);
    EXPECT_EQ(dialogs[2].text,
              "Set OPENAI_API_KEY in your environment to list the account's models.");
    EXPECT_EQ(model_reads(), reads);
    EXPECT_EQ(menu("model_menu")->choices(), offered);
}

}  // namespace
}  // namespace tk::ui::testing
