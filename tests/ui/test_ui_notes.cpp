// The Korva Notes card follows every choice of engine, mode, model and preset.

#include <QFrame>
#include <QLabel>
#include <QLineEdit>

#include "tests/ui/ui_test_support.h"

namespace tk::ui {
namespace {

using testing::WindowTest;

class NotesTest : public WindowTest {
  protected:
    std::string title() { return find<QLabel>("model_hint_title_label")->text().toStdString(); }
    std::string body() { return find<QLabel>("model_hint_label")->text().toStdString(); }
    std::vector<std::string> paragraphs() {
        std::vector<std::string> out;
        const QStringList parts =
            find<QLabel>("model_hint_label")->text().split(QStringLiteral("\n\n"));
        for (const QString& part : parts) {
            out.push_back(part.toStdString());
        }
        return out;
    }
    bool body_starts_with(const std::string& text) { return body().rfind(text, 0) == 0; }
};

TEST_F(NotesTest, StartUpShowsTheImageDefault) {
    EXPECT_EQ(title(), "Image render path");
    EXPECT_TRUE(body_starts_with("Best default for most still-image runs.")) << body();
    EXPECT_EQ(find<QLabel>("model_hint_title_label")->property("role").toString(),
              QStringLiteral("notes_title"));
    EXPECT_EQ(find<QFrame>("model_notes_card")->property("card").toString(),
              QStringLiteral("notes"));
}

TEST_F(NotesTest, ModelMenuAndCustomModelInImageMode) {
    pick("model_menu", "dall-e-3");
    EXPECT_EQ(title(), "Image render path");
    EXPECT_TRUE(body_starts_with("Legacy compatibility mode is active for DALL-E 3.")) << body();
    pick("model_menu", "dall-e-2");
    EXPECT_TRUE(body_starts_with("Legacy compatibility mode is active for DALL-E 2.")) << body();
    pick("model_menu", "gpt-image-1-mini");
    EXPECT_TRUE(body_starts_with("Fast and cheaper image option for batch iteration.")) << body();
    pick("model_menu", "gpt-image-1");
    EXPECT_TRUE(body_starts_with("Balanced modern image model.")) << body();

    // The first keystroke of a custom model switches to the custom texts.
    type_into("custom_model_entry", QStringLiteral("x"));
    EXPECT_TRUE(body_starts_with("Custom model `x` overrides the dropdown.")) << body();
    type_into("custom_model_entry", QStringLiteral("-1"));
    EXPECT_TRUE(body_starts_with("Custom model `x-1` overrides the dropdown.")) << body();
    clear_entry("custom_model_entry");
    EXPECT_TRUE(body_starts_with("Balanced modern image model.")) << body();
}

TEST_F(NotesTest, VideoModels) {
    click_segment("mode_segmented", "video");
    EXPECT_EQ(title(), "Video render path");
    EXPECT_TRUE(body_starts_with("Good default for local text-to-video batches.")) << body();
    pick("model_menu", "sora-2-pro");
    EXPECT_TRUE(body_starts_with("Best fit when you want higher-end video renders.")) << body();
    pick("model_menu", "sora-2-2025-12-08");
    EXPECT_TRUE(body_starts_with("You picked the pinned snapshot `sora-2-2025-12-08`.")) << body();
    pick("model_menu", "sora-2-pro-2025-10-06");
    EXPECT_TRUE(body_starts_with("You picked the pinned snapshot `sora-2-pro-2025-10-06`."))
        << body();
    pick("model_menu", "sora-2");
    EXPECT_TRUE(body_starts_with("Good default for local text-to-video batches.")) << body();
}

TEST_F(NotesTest, ComfyUIManualPresetWithNothingFilledIn) {
    click_segment("provider_segmented", "comfyui");
    EXPECT_EQ(title(), "Local workflow path");
    const std::string first =
        "Manual / Custom Workflow uses an API-format workflow and sends each batch prompt into "
        "`your prompt node`.";
    EXPECT_EQ(paragraphs().front(), first);
    EXPECT_EQ(paragraphs().size(), 7u);
    click_segment("mode_segmented", "video");
    EXPECT_EQ(paragraphs().front(), first);
    EXPECT_EQ(paragraphs().size(), 7u) << "no mismatch paragraph for the manual preset";
    EXPECT_EQ(paragraphs()[2],
              "This preset is aimed at local video workflows. Expected saved format: `mp4`.");
}

TEST_F(NotesTest, ComfyUIVideoPresetInImageMode) {
    pick("local_preset_menu", "Wan 2.1 T2V 1.3B");  // with openai: the mode stays image
    click_segment("provider_segmented", "comfyui");
    ASSERT_EQ(app->settings().generation_mode_var.get(), "image");
    const std::vector<std::string> p = paragraphs();
    ASSERT_EQ(p.size(), 8u);
    EXPECT_EQ(p[2],
              "The selected preset was designed for `video`, but the app is currently set to "
              "`image`. That can still work if your workflow matches, but it is no longer the "
              "recommended pairing.");
    EXPECT_EQ(p[3].rfind("This preset is aimed at local image workflows.", 0), 0u) << p[3];
}

TEST_F(NotesTest, ComfyUIWorkflowNodeAndOverride) {
    click_segment("provider_segmented", "comfyui");
    type_into("local_workflow_entry", QStringLiteral("/home/me/flows/sdxl_api.json"));
    type_into("local_prompt_node_entry", QStringLiteral("6"));
    EXPECT_EQ(paragraphs().front(),
              "Manual / Custom Workflow uses sdxl_api.json and sends each batch prompt into `6`.");
    EXPECT_EQ(paragraphs()[3],
              "No model override is selected, so the workflow's own loader choice will be used.");
    app->settings().local_model_name_var.set("sd_xl_base_1.0.safetensors");
    EXPECT_EQ(paragraphs()[3],
              "Model override is set to `checkpoints / sd_xl_base_1.0.safetensors`.");
    pick("local_model_name_menu", "workflow-defined");
    EXPECT_EQ(paragraphs()[3],
              "No model override is selected, so the workflow's own loader choice will be used.");
}

}  // namespace
}  // namespace tk::ui
