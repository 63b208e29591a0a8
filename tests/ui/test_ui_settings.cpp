// The settings cards: defaults, texts, how the controls follow engine, mode and preset, the
// single refresh that each user action's chain of writes ends in, and the settings snapshot.

#include <QAbstractItemModel>
#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>

#include <functional>

#include "batch_image_generator/ui/segmented_switch.h"
#include "tests/ui/ui_test_support.h"

namespace tk::ui {
namespace {

using testing::WindowTest;

const Choices IMAGE_QUALITY_CHOICES = {"low", "medium", "high"};
const Choices WORKFLOW = {"workflow-defined"};

class SettingsTest : public WindowTest {
  protected:
    QLabel* label(const char* name) { return find<QLabel>(name); }
    QLineEdit* entry(const char* name) { return find<QLineEdit>(name); }
    QCheckBox* transparent() { return find<QCheckBox>("transparent_checkbox"); }
    QFrame* dock() { return find<QFrame>("local_provider_frame"); }
    bool dock_shown() { return !dock()->isHidden() && dock()->isVisibleTo(app.get()); }
};

TEST_F(SettingsTest, StartUpState) {
    EXPECT_FALSE(dock_shown());
    EXPECT_EQ(app->settings().settings_hint_var.get(),
              "OpenAI korva controls live here. Switch to ComfyUI above if you want local "
              "workflow-driven runs.");
    EXPECT_EQ(label("settings_hint_label")->text().toStdString(),
              app->settings().settings_hint_var.get());
    struct {
        const char* menu;
        std::string value;
        Choices choices;
        bool enabled;
    } menus[] = {
        {"model_menu", "gpt-image-1.5", IMAGE_MODELS, true},
        {"size_menu", "1024x1024", IMAGE_SIZES, true},
        {"video_seconds_menu", "8", VIDEO_SECONDS, false},
        {"quality_menu", "medium", IMAGE_QUALITY_CHOICES, true},
        {"output_format_menu", "png", IMAGE_FORMATS, true},
        {"local_preset_menu", "Manual / Custom Workflow", LOCAL_PRESET_OPTIONS, true},
        {"local_output_format_menu", "png", COMFYUI_IMAGE_OUTPUTS, true},
        {"local_model_folder_menu", "checkpoints", {"checkpoints"}, true},
        {"local_model_name_menu", "workflow-defined", {"workflow-defined"}, true},
    };
    for (const auto& m : menus) {
        OptionMenu* option = menu(m.menu);
        ASSERT_NE(option, nullptr);
        EXPECT_EQ(option->value(), m.value) << m.menu;
        EXPECT_EQ(option->choices(), m.choices) << m.menu;
        EXPECT_EQ(option->isEnabled(), m.enabled) << m.menu;
    }
    EXPECT_EQ(label("model_label")->text(), QStringLiteral("Model"));
    EXPECT_EQ(label("custom_model_label")->text(), QStringLiteral("Custom Model (optional)"));
    EXPECT_EQ(label("size_label")->text(), QStringLiteral("Size"));
    EXPECT_EQ(label("video_seconds_label")->text(), QStringLiteral("Duration (video only)"));
    EXPECT_EQ(label("quality_label")->text(), QStringLiteral("Quality"));
    EXPECT_EQ(label("output_format_label")->text(), QStringLiteral("Format"));
    EXPECT_EQ(label("transparent_label")->text(), QStringLiteral("Transparent"));
    EXPECT_TRUE(transparent()->isEnabled());
    EXPECT_FALSE(transparent()->isChecked());
    EXPECT_EQ(transparent()->text(), QStringLiteral("Use transparent background when possible"));
    EXPECT_EQ(entry("local_server_url_entry")->text(), QStringLiteral("http://127.0.0.1:8188"));
    EXPECT_EQ(entry("local_prompt_input_entry")->text(), QStringLiteral("text"));
    EXPECT_EQ(entry("local_model_input_entry")->text(), QStringLiteral("ckpt_name"));
    EXPECT_EQ(entry("local_negative_prompt_input_entry")->text(), QStringLiteral("text"));
    // Nothing was logged at start-up, in particular no "Applied local preset" line.
    EXPECT_TRUE(log_messages().empty());
}

TEST_F(SettingsTest, EntryPlaceholders) {
    const std::pair<const char*, const char*> placeholders[] = {
        {"custom_model_entry", "leave blank to use the dropdown"},
        {"filename_prefix_entry", "enemy"},
        {"prompt_prefix_entry", "pixel art game asset, isolated"},
        {"prompt_suffix_entry", "clean silhouette, consistent style"},
        {"local_server_url_entry", ""},
        {"local_workflow_entry", "Save a ComfyUI workflow in API format and select it here"},
        {"local_model_node_entry", "node id or title, like 4 or Checkpoint Loader"},
        {"local_model_input_entry", "ckpt_name"},
        {"local_prompt_node_entry", "node id or title, like 6 or Positive Prompt"},
        {"local_prompt_input_entry", "text"},
        {"local_negative_prompt_entry", "blurry, low detail, text, watermark"},
        {"local_negative_prompt_node_entry", "node id or title for the negative prompt"},
        {"local_negative_prompt_input_entry", "text"},
    };
    for (const auto& [name, placeholder] : placeholders) {
        QLineEdit* e = entry(name);
        ASSERT_NE(e, nullptr) << name;
        EXPECT_EQ(e->placeholderText().toStdString(), placeholder) << name;
    }
}

TEST_F(SettingsTest, DockButtons) {
    click_segment("provider_segmented", "comfyui");
    QApplication::processEvents();
    const struct {
        const char* name;
        const char* text;
        const char* kind;
        int width;
    } buttons[] = {
        {"local_preset_help_button", "Preset Help", "soft", 120},
        {"local_workflow_browse_button", "Browse", "secondary", 96},
        {"local_model_refresh_button", "Refresh Models", "soft", 120},
        {"local_model_clear_button", "Use Workflow", "soft", 120},
    };
    for (const auto& b : buttons) {
        auto* button = find<QPushButton>(b.name);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text().toStdString(), b.text);
        EXPECT_EQ(button->property("kind").toString().toStdString(), b.kind) << b.name;
        // The width is a minimum: a label that needs more room widens the button.
        EXPECT_GE(button->width(), b.width) << b.name;
        EXPECT_GE(button->width(), button->sizeHint().width()) << b.name;
    }
}

TEST_F(SettingsTest, ComfyUIEngineLocksTheWorkflowControls) {
    transparent()->click();
    ASSERT_TRUE(app->settings().transparent_var.get());
    click_segment("provider_segmented", "comfyui");

    EXPECT_TRUE(dock_shown());
    for (const char* name : {"model_menu", "size_menu", "quality_menu"}) {
        EXPECT_EQ(menu(name)->value(), "workflow-defined") << name;
        EXPECT_EQ(menu(name)->choices(), WORKFLOW) << name;
        EXPECT_FALSE(menu(name)->isEnabled()) << name;
    }
    EXPECT_EQ(menu("output_format_menu")->value(), "png");
    EXPECT_EQ(menu("output_format_menu")->choices(), Choices{"png"});
    EXPECT_FALSE(menu("output_format_menu")->isEnabled());
    EXPECT_FALSE(transparent()->isChecked());
    EXPECT_FALSE(transparent()->isEnabled());
    EXPECT_FALSE(app->settings().transparent_var.get());
    EXPECT_FALSE(menu("video_seconds_menu")->isEnabled());
    EXPECT_EQ(menu("video_seconds_menu")->choices(), VIDEO_SECONDS);

    EXPECT_EQ(label("model_label")->text(), QStringLiteral("Workflow Model"));
    EXPECT_EQ(label("custom_model_label")->text(), QStringLiteral("Custom Model (OpenAI only)"));
    EXPECT_EQ(label("size_label")->text(), QStringLiteral("Size (workflow)"));
    EXPECT_EQ(label("video_seconds_label")->text(), QStringLiteral("Duration (workflow)"));
    EXPECT_EQ(label("quality_label")->text(), QStringLiteral("Quality (workflow)"));
    EXPECT_EQ(label("transparent_label")->text(), QStringLiteral("Transparent (workflow)"));
    EXPECT_EQ(app->settings().settings_hint_var.get(),
              "Workflow-tuned controls live below. Use the Local Workflow Dock first so the app "
              "knows your server, workflow, preset, and prompt node.");
    for (const char* name : {"local_preset_menu", "local_output_format_menu",
                             "local_model_folder_menu", "local_model_name_menu"}) {
        EXPECT_TRUE(menu(name)->isEnabled()) << name;
    }
    EXPECT_TRUE(find<QPushButton>("local_preset_help_button")->isEnabled());
    // The mode stays as it was; both segments remain offered.
    EXPECT_EQ(app->settings().generation_mode_var.get(), "image");
    EXPECT_NE(find<SegmentedSwitch>("mode_segmented")->segment("video"), nullptr);
}

TEST_F(SettingsTest, BackOnOpenAIImageModeAfterComfyUI) {
    pick("quality_menu", "high");
    click_segment("provider_segmented", "comfyui");
    click_segment("provider_segmented", "openai");

    EXPECT_FALSE(dock_shown());
    EXPECT_EQ(menu("model_menu")->choices(), IMAGE_MODELS);
    EXPECT_EQ(menu("model_menu")->value(), "gpt-image-1.5");
    EXPECT_TRUE(menu("model_menu")->isEnabled());
    EXPECT_EQ(menu("size_menu")->value(), "1024x1024");
    EXPECT_EQ(menu("quality_menu")->choices(), IMAGE_QUALITY_CHOICES);
    EXPECT_EQ(menu("quality_menu")->value(), "medium");
    EXPECT_EQ(menu("output_format_menu")->value(), "png");
    EXPECT_TRUE(menu("output_format_menu")->isEnabled());
    EXPECT_TRUE(transparent()->isEnabled());
    EXPECT_EQ(label("model_label")->text(), QStringLiteral("Model"));
    EXPECT_EQ(label("transparent_label")->text(), QStringLiteral("Transparent"));
}

TEST_F(SettingsTest, CustomModelSurvivesTheComfyUIEngine) {
    type_into("custom_model_entry", QStringLiteral("  my-model "));
    click_segment("provider_segmented", "comfyui");
    EXPECT_FALSE(entry("custom_model_entry")->isEnabled());
    EXPECT_EQ(entry("custom_model_entry")->text(), QStringLiteral("  my-model "));
    EXPECT_EQ(app->collect_settings().custom_model, "my-model");
    EXPECT_EQ(app->collect_settings().model, "workflow-defined");

    click_segment("provider_segmented", "openai");
    EXPECT_TRUE(entry("custom_model_entry")->isEnabled());
    EXPECT_EQ(app->collect_settings().custom_model, "my-model");
    EXPECT_EQ(app->settings().model_hint_var.get().rfind(
                  "Custom model `my-model` overrides the dropdown.", 0),
              0u);
}

TEST_F(SettingsTest, OpenAIVideoMode) {
    transparent()->click();
    pick("model_menu", "gpt-image-1");
    click_segment("mode_segmented", "video");

    EXPECT_EQ(menu("model_menu")->choices(), VIDEO_MODELS);
    EXPECT_EQ(menu("model_menu")->value(), "sora-2");
    EXPECT_EQ(menu("size_menu")->choices(), VIDEO_SIZES);
    EXPECT_EQ(menu("size_menu")->value(), "1280x720");
    EXPECT_TRUE(menu("video_seconds_menu")->isEnabled());
    EXPECT_FALSE(menu("quality_menu")->isEnabled());
    EXPECT_EQ(menu("quality_menu")->choices(), IMAGE_QUALITY_CHOICES);
    EXPECT_EQ(menu("quality_menu")->value(), "medium");
    EXPECT_EQ(menu("output_format_menu")->choices(), Choices{"mp4"});
    EXPECT_EQ(menu("output_format_menu")->value(), "mp4");
    EXPECT_FALSE(menu("output_format_menu")->isEnabled());
    EXPECT_FALSE(transparent()->isChecked());
    EXPECT_FALSE(transparent()->isEnabled());
    EXPECT_EQ(label("size_label")->text(), QStringLiteral("Size"));
    EXPECT_EQ(label("video_seconds_label")->text(), QStringLiteral("Duration (sec)"));
    EXPECT_EQ(label("quality_label")->text(), QStringLiteral("Quality (image only)"));
    EXPECT_EQ(label("transparent_label")->text(), QStringLiteral("Transparent (image only)"));

    // Video values already valid are kept when the mode is applied again.
    pick("model_menu", "sora-2-pro");
    pick("size_menu", "1920x1080");
    pick("video_seconds_menu", "12");
    click_segment("mode_segmented", "video");
    EXPECT_EQ(app->settings().model_var.get(), "sora-2-pro");
    EXPECT_EQ(app->settings().size_var.get(), "1920x1080");
    EXPECT_EQ(app->settings().video_seconds_var.get(), "12");

    // Back to image: video values are replaced by the image defaults; the duration stays.
    click_segment("mode_segmented", "image");
    EXPECT_EQ(app->settings().model_var.get(), "gpt-image-1.5");
    EXPECT_EQ(app->settings().size_var.get(), "1024x1024");
    EXPECT_EQ(app->settings().output_format_var.get(), "png");
    EXPECT_EQ(app->settings().video_seconds_var.get(), "12");
    EXPECT_FALSE(menu("video_seconds_menu")->isEnabled());
}

TEST_F(SettingsTest, WanPresetWithOpenAIKeepsTheMode) {
    pick("local_preset_menu", "Wan 2.1 T2V 1.3B");
    EXPECT_EQ(app->settings().generation_mode_var.get(), "image");
    EXPECT_EQ(menu("local_output_format_menu")->value(), "mp4");
    EXPECT_EQ(app->settings().local_model_folder_var.get(), "diffusion_models");
    EXPECT_EQ(menu("local_model_folder_menu")->value(), "diffusion_models");
    EXPECT_EQ(app->settings().local_model_input_var.get(), "unet_name");
    EXPECT_EQ(entry("local_model_input_entry")->text(), QStringLiteral("unet_name"));
    EXPECT_EQ(log_messages(), std::vector<std::string>{"Applied local preset: Wan 2.1 T2V 1.3B"});
    // Nothing of the Korva Settings card changed.
    EXPECT_EQ(app->settings().model_var.get(), "gpt-image-1.5");
    EXPECT_EQ(app->settings().output_format_var.get(), "png");
}

TEST_F(SettingsTest, WanPresetWithComfyUISwitchesToVideo) {
    click_segment("provider_segmented", "comfyui");
    pick("local_preset_menu", "Wan 2.1 T2V 1.3B");
    EXPECT_EQ(app->settings().generation_mode_var.get(), "video");
    EXPECT_TRUE(find<SegmentedSwitch>("mode_segmented")->segment("video")->isChecked());
    EXPECT_EQ(menu("local_output_format_menu")->choices(), (Choices{"mp4", "webm", "gif"}));
    EXPECT_EQ(menu("local_output_format_menu")->value(), "mp4");
    EXPECT_EQ(log_messages(), std::vector<std::string>{"Applied local preset: Wan 2.1 T2V 1.3B"});
}

TEST_F(SettingsTest, ManualPresetWithComfyUISwitchesToImageSilently) {
    click_segment("provider_segmented", "comfyui");
    pick("local_preset_menu", "HunyuanVideo");
    ASSERT_EQ(app->settings().generation_mode_var.get(), "video");
    pick("local_preset_menu", "Manual / Custom Workflow");
    EXPECT_EQ(app->settings().generation_mode_var.get(), "image");
    EXPECT_EQ(menu("local_output_format_menu")->value(), "png");
    EXPECT_EQ(app->settings().local_model_folder_var.get(), "checkpoints");
    EXPECT_EQ(app->settings().local_model_input_var.get(), "ckpt_name");
    EXPECT_EQ(log_messages(), std::vector<std::string>{"Applied local preset: HunyuanVideo"});
}

TEST_F(SettingsTest, PresetFillsOnlyBlankInputNames) {
    click_segment("provider_segmented", "comfyui");
    clear_entry("local_prompt_input_entry");
    type_into("local_prompt_input_entry", QStringLiteral("positive"));
    clear_entry("local_negative_prompt_input_entry");
    type_into("local_negative_prompt_input_entry", QStringLiteral("  "));
    pick("local_preset_menu", "SDXL Base 1.0");
    EXPECT_EQ(app->settings().local_prompt_input_var.get(), "positive");
    EXPECT_EQ(app->settings().local_negative_prompt_input_var.get(), "text");
    EXPECT_EQ(entry("local_negative_prompt_input_entry")->text(), QStringLiteral("text"));
}

TEST_F(SettingsTest, PresetLeavesTheOtherDockValuesAlone) {
    click_segment("provider_segmented", "comfyui");
    type_into("local_workflow_entry", QStringLiteral("flows/api.json"));
    type_into("local_prompt_node_entry", QStringLiteral("6"));
    type_into("local_model_node_entry", QStringLiteral("4"));
    type_into("local_negative_prompt_entry", QStringLiteral("blurry"));
    type_into("local_negative_prompt_node_entry", QStringLiteral("7"));
    app->settings().local_model_name_var.set("sdxl.safetensors");
    pick("local_preset_menu", "FLUX.1-schnell");
    EXPECT_EQ(app->settings().local_server_url_var.get(), "http://127.0.0.1:8188");
    EXPECT_EQ(app->settings().local_workflow_path_var.get(), "flows/api.json");
    EXPECT_EQ(app->settings().local_prompt_node_var.get(), "6");
    EXPECT_EQ(app->settings().local_model_node_var.get(), "4");
    EXPECT_EQ(app->settings().local_negative_prompt_var.get(), "blurry");
    EXPECT_EQ(app->settings().local_negative_prompt_node_var.get(), "7");
    EXPECT_EQ(app->settings().local_model_name_var.get(), "sdxl.safetensors");
}

TEST_F(SettingsTest, ComfyUIModeSwitchReplacesUnlistedExpectedOutput) {
    click_segment("provider_segmented", "comfyui");
    pick("local_output_format_menu", "webp");
    click_segment("mode_segmented", "video");
    EXPECT_EQ(app->settings().local_output_format_var.get(), "mp4");
    EXPECT_EQ(menu("local_output_format_menu")->choices(), COMFYUI_VIDEO_OUTPUTS);
    pick("local_output_format_menu", "gif");
    click_segment("mode_segmented", "image");
    EXPECT_EQ(app->settings().local_output_format_var.get(), "png");
    EXPECT_EQ(menu("local_output_format_menu")->choices(), COMFYUI_IMAGE_OUTPUTS);
    // A listed value stays.
    pick("local_output_format_menu", "jpeg");
    click_segment("mode_segmented", "image");
    EXPECT_EQ(app->settings().local_output_format_var.get(), "jpeg");
}

TEST_F(SettingsTest, KnownFolderListGetsThePresetFolderInFront) {
    click_segment("provider_segmented", "comfyui");
    app->available_comfyui_model_folders = {"checkpoints", "loras", "vae"};
    pick("local_preset_menu", "FLUX.1-schnell");
    EXPECT_EQ(menu("local_model_folder_menu")->choices(),
              (Choices{"diffusion_models", "checkpoints", "loras", "vae"}));
    EXPECT_EQ(app->available_comfyui_model_folders,
              (std::vector<std::string>{"checkpoints", "loras", "vae"}));
    // A folder the list has keeps the list as it is.
    pick("local_preset_menu", "SDXL Base 1.0");
    EXPECT_EQ(menu("local_model_folder_menu")->choices(), (Choices{"checkpoints", "loras", "vae"}));
}

TEST_F(SettingsTest, WithoutAFolderListThePresetLeavesTheFolderChoices) {
    pick("local_preset_menu", "FLUX.1-schnell");
    EXPECT_EQ(menu("local_model_folder_menu")->choices(), Choices{"checkpoints"});
    EXPECT_EQ(menu("local_model_folder_menu")->value(), "diffusion_models");
}

TEST_F(SettingsTest, UnknownPresetLabelBehavesAsManual) {
    click_segment("provider_segmented", "comfyui");
    click_segment("mode_segmented", "video");
    app->settings().local_preset_var.set("not a preset");
    EXPECT_EQ(app->settings().generation_mode_var.get(), "image");
    EXPECT_EQ(app->settings().local_model_folder_var.get(), "checkpoints");
    EXPECT_TRUE(log_messages().empty());
}

TEST_F(SettingsTest, CollectSettingsTrimsAndMapsTheOverridePlaceholder) {
    type_into("filename_prefix_entry", QStringLiteral("  enemy "));
    type_into("prompt_prefix_entry", QStringLiteral(" Studio photo, "));
    type_into("prompt_suffix_entry", QStringLiteral(" 8k "));
    type_into("output_folder_entry", QStringLiteral(" out/dir "));
    transparent()->click();
    RunSettings s = app->collect_settings();
    EXPECT_EQ(s.provider, "openai");
    EXPECT_EQ(s.generation_mode, "image");
    EXPECT_EQ(s.model, "gpt-image-1.5");
    EXPECT_EQ(s.size, "1024x1024");
    EXPECT_EQ(s.quality, "medium");
    EXPECT_EQ(s.output_format, "png");
    EXPECT_EQ(s.video_seconds, "8");
    EXPECT_TRUE(s.transparent_background);
    EXPECT_EQ(s.filename_prefix, "enemy");
    EXPECT_EQ(s.prompt_prefix, "Studio photo,");
    EXPECT_EQ(s.prompt_suffix, "8k");
    EXPECT_EQ(s.output_folder, "out/dir");
    EXPECT_EQ(s.local_preset, "Manual / Custom Workflow");
    EXPECT_EQ(s.local_server_url, "http://127.0.0.1:8188");
    EXPECT_EQ(s.local_output_format, "png");
    EXPECT_EQ(s.local_model_folder, "checkpoints");
    EXPECT_EQ(s.local_model_name, "");
    EXPECT_EQ(s.local_model_input, "ckpt_name");
    EXPECT_EQ(s.local_prompt_input, "text");
    EXPECT_EQ(s.local_negative_prompt_input, "text");
    EXPECT_EQ(s.max_retries, 2);
    EXPECT_EQ(s.output_compression, 90);

    app->settings().local_model_name_var.set("  sdxl.safetensors  ");
    EXPECT_EQ(app->collect_settings().local_model_name, "sdxl.safetensors");
    app->settings().local_model_name_var.set(" workflow-defined ");
    EXPECT_EQ(app->collect_settings().local_model_name, "");
    app->settings().provider_var.set(" ComfyUI ");
    EXPECT_EQ(app->collect_settings().provider, "ComfyUI");
    EXPECT_TRUE(dock_shown());

    // The snapshot is a copy.
    const RunSettings snapshot = app->collect_settings();
    type_into("filename_prefix_entry", QStringLiteral("x"));
    EXPECT_EQ(snapshot.filename_prefix, "enemy");
}

// ---- cascades: how many refreshes one user action runs ----

class CascadeTest : public SettingsTest {
  protected:
    void SetUp() override {
        SettingsTest::SetUp();
        model_ = find<QTableView>("preview_tree")->model();
        app->settings().model_hint_var.add_handler([this] { ++notes_rewrites; });
    }
    // Starts counting from here.
    void start_counting() {
        spy_ = std::make_unique<QSignalSpy>(model_, &QAbstractItemModel::modelReset);
        notes_rewrites = 0;
    }
    int preview_rebuilds() const { return static_cast<int>(spy_->count()); }

    int notes_rewrites = 0;
    QAbstractItemModel* model_ = nullptr;

  private:
    std::unique_ptr<QSignalSpy> spy_;
};

// Whatever chain of writes one user action sets off, the preview is rebuilt and the notes are
// rewritten once, from the final values.
TEST_F(CascadeTest, EachUserActionRebuildsThePreviewOnce) {
    load_prompts({"a cat", "a dog"});
    struct Case {
        const char* label;
        std::function<void()> before;  // not counted
        std::function<void()> act;
        std::function<void()> check;  // the final state the single rebuild must show
    };
    const Case cases[] = {
        {"engine to comfyui in image mode", [] {},
         [this] { click_segment("provider_segmented", "comfyui"); },
         [this] {
             EXPECT_EQ(app->settings().generation_mode_var.get(), "image");
             EXPECT_EQ(table_cells()[0][5], "workflow-defined");
         }},
        {"engine to comfyui with an unlisted expected output",
         [this] { app->settings().local_output_format_var.set("webm"); },
         [this] { click_segment("provider_segmented", "comfyui"); },
         [this] { EXPECT_EQ(app->settings().local_output_format_var.get(), "png"); }},
        {"engine back to openai", [this] { click_segment("provider_segmented", "comfyui"); },
         [this] { click_segment("provider_segmented", "openai"); },
         [this] { EXPECT_EQ(table_cells()[0][5], "1024x1024"); }},
        {"mode to video with openai", [] {}, [this] { click_segment("mode_segmented", "video"); },
         [this] { EXPECT_EQ(table_cells()[0][4], "a_cat.mp4"); }},
        {"video preset with openai", [] {},
         [this] { pick("local_preset_menu", "Wan 2.1 T2V 1.3B"); },
         [this] { EXPECT_EQ(app->settings().local_model_input_var.get(), "unet_name"); }},
        {"video preset with comfyui", [this] { click_segment("provider_segmented", "comfyui"); },
         [this] { pick("local_preset_menu", "Wan 2.1 T2V 1.3B"); },
         [this] {
             EXPECT_EQ(app->settings().generation_mode_var.get(), "video");
             EXPECT_EQ(table_cells()[0][4], "a_cat.mp4");
         }},
        {"model folder whose handler writes the model input",
         [this] { click_segment("provider_segmented", "comfyui"); },
         [this] { pick("local_model_folder_menu", "checkpoints"); },
         [this] { EXPECT_EQ(app->settings().local_model_input_var.get(), "ckpt_name"); }},
        {"one keystroke", [] {},
         [this] { type_into("filename_prefix_entry", QStringLiteral("e")); },
         [this] { EXPECT_EQ(table_cells()[0][4], "e-001.png"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        open_window();
        load_prompts({"a cat", "a dog"});
        model_ = find<QTableView>("preview_tree")->model();
        app->settings().model_hint_var.add_handler([this] { ++notes_rewrites; });
        c.before();
        start_counting();
        c.act();
        EXPECT_EQ(preview_rebuilds(), 1);
        EXPECT_EQ(notes_rewrites, 1);
        c.check();
    }
}

TEST_F(CascadeTest, VideoPresetWithComfyUIAndAKnownFolderList) {
    click_segment("provider_segmented", "comfyui");
    app->available_comfyui_model_folders = {"checkpoints", "diffusion_models"};
    start_counting();
    pick("local_preset_menu", "Wan 2.1 T2V 1.3B");
    // The folder is known, so its handler asks the (here unreachable) server for its models off
    // the UI thread; the failure is reported after the preset's line and rebuilds nothing.
    for (int i = 0; i < 3000 && app->is_listing_models(); ++i) {
        QTest::qWait(10);
    }
    ASSERT_FALSE(app->is_listing_models());
    EXPECT_EQ(preview_rebuilds(), 1);
    EXPECT_EQ(notes_rewrites, 1);
    const auto lines = log_messages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Applied local preset: Wan 2.1 T2V 1.3B");
    EXPECT_TRUE(lines[1].starts_with("Could not load models for folder 'diffusion_models': "))
        << lines[1];
}

TEST_F(CascadeTest, EveryKeystrokeIsOneRefresh) {
    start_counting();
    type_into("filename_prefix_entry", QStringLiteral("abc"));
    EXPECT_EQ(preview_rebuilds(), 3);
    EXPECT_EQ(notes_rewrites, 3);
    EXPECT_EQ(app->settings().filename_prefix_var.get(), "abc");
}

TEST_F(CascadeTest, PickingTheSameValueAgainStillRefreshes) {
    start_counting();
    pick("quality_menu", "medium");
    transparent()->click();
    EXPECT_EQ(preview_rebuilds(), 2);
    EXPECT_EQ(notes_rewrites, 2);
}

}  // namespace
}  // namespace tk::ui
