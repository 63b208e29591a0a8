#include "batch_image_generator/generator/planning/planning.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "batch_image_generator/support/errors.h"
#include "batch_image_generator/support/text.h"

#include "tests/support/temp_dir.h"

namespace tk {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// Runs the scope with `dir` as the working folder.
class WorkingFolder {
  public:
    explicit WorkingFolder(const fs::path& dir) : saved_(fs::current_path()) {
        fs::current_path(dir);
    }
    ~WorkingFolder() { fs::current_path(saved_); }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

  private:
    fs::path saved_;
};

void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

RunSettings image_settings(const std::string& output_folder = "out") {
    RunSettings s{"openai",     "image", "gpt-image-1.5", "", "1024x1024", "medium",
                  "png",        "8",     false,           "", "",          "",
                  output_folder};
    return s;
}

// An item viewing `prompt`, which must outlive it.
PromptItem item_with(std::string_view prompt) {
    PromptItem item;
    item.prompt = prompt;
    return item;
}

// Items owning copies of the given ones.
template <typename... Items>
PromptItems items_of(const Items&... items) {
    return PromptItems{std::make_shared<const PromptItem>(items)...};
}
PromptItems items_of(const std::vector<PromptItem>& values) {
    PromptItems out;
    for (const PromptItem& value : values) {
        out.push_back(std::make_shared<const PromptItem>(value));
    }
    return out;
}

// Runs `action` and returns the message of the InvalidContentError it throws, or "" if none.
template <typename Action>
std::string invalid_content_message(Action&& action) {
    try {
        action();
    } catch (const InvalidContentError& error) {
        return error.what();
    }
    return "";
}

TEST(GenerationPlan, FullPlanForEachProviderAndMode) {
    TempDir dir;
    const fs::path root = dir.path();
    PromptItem item;
    item.prompt = "  a cat  ";
    item.category = "Pets/Cats";
    item.asset_id = "Cat 01";

    RunSettings settings = image_settings(root.string());
    settings.prompt_prefix = "Studio photo,";
    settings.prompt_suffix = "8k";
    settings.local_preset = "  SDXL Base 1.0 ";
    settings.local_model_folder = " checkpoints ";
    settings.local_model_name = " sdxl.safetensors ";
    settings.local_output_format = ".JPG";
    const std::string cats = (root / "Pets" / "Cats").string();

    struct Case {
        std::string provider;
        std::string mode;
        Json expected;
    };
    const std::vector<Case> cases = {
        {"openai", "image",
         Json{{"provider", "openai"},
              {"generation_mode", "image"},
              {"prompt", "a cat"},
              {"final_prompt", "Studio photo, a cat 8k"},
              {"filename", "Cat_01.png"},
              {"output_path", cats + "/Cat_01.png"},
              {"category", "Pets/Cats"},
              {"background", "opaque"},
              {"size", "1024x1024"},
              {"seconds", ""},
              {"quality", "medium"},
              {"model", "gpt-image-1.5"},
              {"output_format", "png"},
              {"local_preset", ""}}},
        {" OpenAI ", " VIDEO ",
         Json{{"provider", "openai"},
              {"generation_mode", "video"},
              {"prompt", "a cat"},
              {"final_prompt", "Studio photo, a cat 8k"},
              {"filename", "Cat_01.mp4"},
              {"output_path", cats + "/Cat_01.mp4"},
              {"category", "Pets/Cats"},
              {"background", ""},
              {"size", "1280x720"},
              {"seconds", "8"},
              {"quality", ""},
              {"model", "sora-2"},
              {"output_format", "mp4"},
              {"local_preset", ""}}},
        {"comfyui", "image",
         Json{{"provider", "comfyui"},
              {"generation_mode", "image"},
              {"prompt", "a cat"},
              {"final_prompt", "Studio photo, a cat 8k"},
              {"filename", "Cat_01.jpeg"},
              {"output_path", cats + "/Cat_01.jpeg"},
              {"category", "Pets/Cats"},
              {"background", "workflow-defined"},
              {"size", "workflow-defined"},
              {"seconds", ""},
              {"quality", "workflow-defined"},
              {"model", "checkpoints:sdxl.safetensors"},
              {"output_format", "jpeg"},
              {"local_preset", "SDXL Base 1.0"}}},
        {"ComfyUI", "video",
         Json{{"provider", "comfyui"},
              {"generation_mode", "video"},
              {"prompt", "a cat"},
              {"final_prompt", "Studio photo, a cat 8k"},
              {"filename", "Cat_01.mp4"},
              {"output_path", cats + "/Cat_01.mp4"},
              {"category", "Pets/Cats"},
              {"background", "workflow-defined"},
              {"size", "workflow-defined"},
              {"seconds", "workflow-defined"},
              {"quality", "workflow-defined"},
              {"model", "checkpoints:sdxl.safetensors"},
              {"output_format", "mp4"},
              {"local_preset", "SDXL Base 1.0"}}},
    };
    for (const auto& c : cases) {
        settings.provider = c.provider;
        settings.generation_mode = c.mode;
        // In video mode the image model of the settings is not a video model.
        settings.model = c.mode == "image" ? "gpt-image-1.5" : "sora-2-pro-x";
        UsedPaths used;
        const GenerationPlan plan = build_generation_plan(item, 3, settings, root, used);
        // dump() compares the key order as well.
        EXPECT_EQ(plan.to_json().dump(), c.expected.dump()) << c.provider << "/" << c.mode;
        EXPECT_EQ(plan.output_path, root / "Pets" / "Cats" / plan.filename);
        EXPECT_TRUE(used.empty()) << "planning never inserts into the used paths";
    }
}

TEST(GenerationPlan, LegacyDallEModelsForceTheirValues) {
    struct Case {
        std::string model;
        std::string item_background;
        std::string size;
        std::string quality;
        std::string format;
        std::string background_out, size_out, quality_out, format_out;
    };
    const std::vector<Case> cases = {
        {" DALL-E-3 ", "transparent", "auto", "high", "jpeg", "opaque", "1024x1024", "hd", "png"},
        {"dall-e-3", "", "1536x1024", "low", "webp", "opaque", "1536x1024", "standard", "png"},
        {"dall-e-2", "auto", "1536x1024", "high", "jpeg", "opaque", "1536x1024", "standard", "png"},
        {"dall-e-2", "", "auto", "auto", "webp", "opaque", "1024x1024", "standard", "png"},
        {"gpt-image-1", "transparent", "auto", "high", "webp", "transparent", "auto", "high",
         "webp"},
    };
    for (const auto& c : cases) {
        RunSettings settings = image_settings();
        settings.model = c.model;
        settings.size = c.size;
        settings.quality = c.quality;
        settings.output_format = c.format;
        PromptItem item = item_with("a cat");
        item.background = c.item_background;
        const GenerationPlan plan = build_generation_plan(item, 1, settings, "out");
        EXPECT_EQ(plan.background, c.background_out) << c.model;
        EXPECT_EQ(plan.size, c.size_out) << c.model;
        EXPECT_EQ(plan.quality, c.quality_out) << c.model;
        EXPECT_EQ(plan.output_format, c.format_out) << c.model;
        EXPECT_EQ(plan.filename, "a_cat." + c.format_out) << c.model;
    }
}

TEST(GenerationPlan, ItemValuesOverrideSettingsAndInvalidOnesFallToTheDefault) {
    struct Case {
        std::string name;
        std::string mode;
        std::string item_size, settings_size;
        std::string item_quality, settings_quality;
        std::string item_seconds, settings_seconds;
        std::string size_out, quality_out, seconds_out;
    };
    const std::vector<Case> cases = {
        {"invalid item size beats setting", "image", "999x999", "1536x1024", "", "high", "", "",
         "1024x1024", "high", ""},
        {"empty item size takes setting", "image", "", "1536x1024", "", "high", "", "", "1536x1024",
         "high", ""},
        {"item size wins", "image", "1024x1536", "1536x1024", "", "", "", "", "1024x1536", "medium",
         ""},
        {"empty everything gives defaults", "image", "", "", "", "", "", "", "1024x1024", "medium",
         ""},
        {"item quality wins", "image", "", "", "low", "high", "", "", "1024x1024", "low", ""},
        {"invalid item quality gives medium", "image", "", "", "ultra", "high", "", "", "1024x1024",
         "medium", ""},
        {"invalid setting size gives default", "image", "", "huge", "", "", "", "", "1024x1024",
         "medium", ""},
        {"video item seconds wins", "video", "", "", "", "", "12", "8", "1280x720", "", "12"},
        {"video both seconds empty", "video", "", "", "", "", "", "", "1280x720", "", "8"},
        {"video settings seconds", "video", "", "", "", "", "", "16", "1280x720", "", "16"},
        {"video invalid item seconds", "video", "", "", "", "", "abc", "16", "1280x720", "", "8"},
        {"video item size wins", "video", "1920x1080", "720x1280", "", "", "", "", "1920x1080", "",
         "8"},
        {"video invalid item size", "video", "1024x1024", "720x1280", "", "", "", "", "1280x720",
         "", "8"},
        {"video settings size", "video", "", "720x1280", "high", "high", "", "", "720x1280", "",
         "8"},
    };
    for (const auto& c : cases) {
        RunSettings settings = image_settings();
        settings.generation_mode = c.mode;
        settings.size = c.settings_size;
        settings.quality = c.settings_quality;
        settings.video_seconds = c.settings_seconds;
        PromptItem item = item_with("a cat");
        item.size = c.item_size;
        item.quality = c.item_quality;
        item.seconds = c.item_seconds;
        const GenerationPlan plan = build_generation_plan(item, 1, settings, "out");
        EXPECT_EQ(plan.size, c.size_out) << c.name;
        EXPECT_EQ(plan.quality, c.quality_out) << c.name;
        EXPECT_EQ(plan.seconds, c.seconds_out) << c.name;
        if (c.mode == "video") {
            EXPECT_EQ(plan.output_format, "mp4") << c.name;
            EXPECT_EQ(plan.background, "") << c.name;
        }
    }
}

TEST(GenerationPlan, ModelFollowsModeAndCustomModel) {
    struct Case {
        std::string provider, mode, model, custom_model, expected;
    };
    const std::vector<Case> cases = {
        {"openai", "image", "GPT-Image-1", "", "gpt-image-1"},
        {"openai", "image", "", "", "gpt-image-1.5"},
        {"openai", "image", "gpt-image-1", "  My-Model ", "My-Model"},
        {"openai", "video", "sora-3", "", "sora-2"},
        {"openai", "video", "sora-2-pro", "", "sora-2-pro"},
        {"openai", "video", "sora-2", " My-Model ", "My-Model"},
        {"comfyui", "image", "gpt-image-1", "My-Model", "workflow-defined"},
    };
    for (const auto& c : cases) {
        RunSettings settings = image_settings();
        settings.provider = c.provider;
        settings.generation_mode = c.mode;
        settings.model = c.model;
        settings.custom_model = c.custom_model;
        EXPECT_EQ(build_generation_plan(item_with("a cat"), 1, settings, "out").model, c.expected)
            << c.mode << " " << c.model << " / " << c.custom_model;
    }
}

TEST(GenerationPlan, ComfyUIDescribesTheModelAndFormat) {
    struct Case {
        std::string mode, folder, name, local_format;
        std::string model_out, format_out, seconds_out;
    };
    const std::vector<Case> cases = {
        {"image", "", "sdxl.safetensors", "", "workflow:sdxl.safetensors", "png", ""},
        {"image", "  ", " sdxl.safetensors ", "webp", "workflow:sdxl.safetensors", "webp", ""},
        {"image", "checkpoints", "sdxl.safetensors", "gif", "checkpoints:sdxl.safetensors", "png",
         ""},
        {"image", "checkpoints", "  ", "jpg", "workflow-defined", "jpeg", ""},
        {"video", "diffusion_models", "wan.safetensors", "webm", "diffusion_models:wan.safetensors",
         "webm", "workflow-defined"},
        {"video", "", "", "png", "workflow-defined", "mp4", "workflow-defined"},
        {"clip", "", "", "", "workflow-defined", "png", ""},
    };
    for (const auto& c : cases) {
        RunSettings settings = image_settings();
        settings.provider = "comfyui";
        settings.generation_mode = c.mode;
        settings.local_model_folder = c.folder;
        settings.local_model_name = c.name;
        settings.local_output_format = c.local_format;
        settings.transparent_background = true;
        settings.output_format = "jpeg";  // not read for comfyui
        const GenerationPlan plan = build_generation_plan(item_with("a cat"), 1, settings, "out");
        EXPECT_EQ(plan.model, c.model_out) << c.mode << " " << c.folder << " " << c.name;
        EXPECT_EQ(plan.output_format, c.format_out) << c.local_format;
        EXPECT_EQ(plan.seconds, c.seconds_out) << c.mode;
        EXPECT_EQ(plan.background, "workflow-defined");
        EXPECT_EQ(plan.filename, "a_cat." + c.format_out);
    }
}

TEST(ResolveBackground, ItemThenSettingThenHintsThenOpaque) {
    struct Case {
        std::string name;
        std::string item_background;
        bool transparent_setting;
        std::string final_prompt;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"item opaque beats setting and hint", "opaque", true, "a transparent background",
         "opaque"},
        {"item auto stays auto", "auto", true, "clear background", "auto"},
        {"item transparent", "transparent", false, "plain", "transparent"},
        {"item value not exact falls through", "Transparent", false, "plain", "opaque"},
        {"item value with blanks falls through", " opaque ", true, "plain", "transparent"},
        {"setting", "", true, "plain", "transparent"},
        {"hint any case", "", false, "A cat, Transparent Background", "transparent"},
        {"alpha hint", "", false, "alpha background please", "transparent"},
        {"removed hint", "", false, "BACKGROUND REMOVED", "transparent"},
        {"clear hint", "", false, "on a clear background", "transparent"},
        {"near miss", "", false, "transparent, background", "opaque"},
        {"nothing", "", false, "a cat", "opaque"},
        {"hint after a plain background", "", false, "background art, clear background",
         "transparent"},
        {"removed needs one blank", "", false, "background  removed", "opaque"},
        {"words run together", "", false, "transparentbackground", "opaque"},
        {"hint at the very start", "", false, "Alpha Background", "transparent"},
        {"hint in non-ASCII text", "", false, "Caf\xC3\xA9 \xC3\x84rger, TRANSPARENT BACKGROUND",
         "transparent"},
        {"non-ASCII text without hint", "", false, "\xC3\x84RGER BACKGROUND", "opaque"},
    };
    for (const auto& c : cases) {
        RunSettings settings = image_settings();
        settings.transparent_background = c.transparent_setting;
        PromptItem item = item_with("x");
        item.background = c.item_background;
        EXPECT_EQ(resolve_background(item, settings, c.final_prompt), c.expected) << c.name;
    }
}

TEST(GenerationPlan, HintsInPrefixOrSuffixApplyToEveryItem) {
    RunSettings settings = image_settings();
    settings.prompt_suffix = "on a Clear Background";
    EXPECT_EQ(build_generation_plan(item_with("a cat"), 1, settings, "out").background,
              "transparent");
    EXPECT_EQ(build_generation_plan(item_with("a dog"), 2, settings, "out").background,
              "transparent");
}

TEST(GenerationPlan, FailsWithTheExactMessages) {
    struct Case {
        std::string name;
        std::string prompt;
        std::string item_background;
        bool transparent_setting;
        std::string model;
        std::string format;
        std::string provider;
        std::string expected;
    };
    const std::string blank = "Blank prompt rows are skipped. Add prompt text or remove the row.";
    const std::string jpeg = "Transparent background is only supported with PNG or WebP output.";
    const std::vector<Case> cases = {
        {"empty prompt", "", "", false, "gpt-image-1", "png", "openai", blank},
        {"blank prompt", " \t\u3000 ", "", false, "gpt-image-1", "png", "openai", blank},
        {"blank prompt comfyui", "  ", "", false, "gpt-image-1", "png", "comfyui", blank},
        {"item transparent jpeg", "a cat", "transparent", false, "gpt-image-1", "jpeg", "openai",
         jpeg},
        {"hint jpeg", "a cat, Transparent Background", "", false, "gpt-image-1", "JPEG", "openai",
         jpeg},
        {"setting jpeg", "a cat", "", true, "gpt-image-1", "jpeg", "openai", jpeg},
        {"dall-e-3 never fails", "a cat", "transparent", true, "dall-e-3", "jpeg", "openai", ""},
        {"dall-e-2 never fails", "a cat", "transparent", true, "dall-e-2", "jpeg", "openai", ""},
        {"webp transparent plans", "a cat", "transparent", false, "gpt-image-1", "webp", "openai",
         ""},
        {"item opaque with jpeg plans", "a transparent background", "opaque", true, "gpt-image-1",
         "jpeg", "openai", ""},
        {"comfyui ignores transparency", "a cat", "transparent", true, "gpt-image-1", "jpeg",
         "comfyui", ""},
    };
    TempDir dir;
    for (const auto& c : cases) {
        RunSettings settings = image_settings();
        settings.provider = c.provider;
        settings.model = c.model;
        settings.output_format = c.format;
        settings.transparent_background = c.transparent_setting;
        PromptItem item = item_with(c.prompt);
        item.background = c.item_background;
        EXPECT_EQ(invalid_content_message(
                      [&] { build_generation_plan(item, 1, settings, dir.path() / "out"); }),
                  c.expected)
            << c.name;
    }
}

TEST(ApplyPromptWrappers, JoinsTheNonEmptyTrimmedParts) {
    struct Case {
        std::string prompt, prefix, suffix, expected;
    };
    const std::vector<Case> cases = {
        {"a cat", "Studio photo,", "8k", "Studio photo, a cat 8k"},
        {"a cat", "", "8k", "a cat 8k"},
        {"a cat", "   ", "", "a cat"},
        {"  a   cat  ", " pre  fix ", " suf ", "pre  fix a   cat suf"},
        {"", "prefix", "suffix", "prefix suffix"},
        {"", "", "", ""},
        {"\u00a0a cat\u2003", "\tStudio\n", "", "Studio a cat"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(apply_prompt_wrappers(c.prompt, c.prefix, c.suffix), c.expected)
            << "'" << c.prefix << "' '" << c.prompt << "' '" << c.suffix << "'";
    }
}

TEST(GenerationPlan, OutputPathsStayInsideTheOutputFolder) {
    TempDir dir;
    const fs::path root = dir.path() / "out";
    const std::vector<std::string> hostile = {"..",
                                              "../../etc",
                                              "/etc/passwd",
                                              "C:\\Windows",
                                              "\\\\host\\share",
                                              "a/../../b",
                                              std::string("x\0y", 3),
                                              "\x1b[31m"};
    UsedPaths used;
    for (const auto& text : hostile) {
        PromptItem item = item_with("a cat");
        item.category = text;
        item.asset_id = text;
        RunSettings settings = image_settings();
        settings.filename_prefix = text;
        const GenerationPlan plan = build_generation_plan(item, 1, settings, root, used);
        used.insert(plan.output_path);
        const fs::path relative = plan.output_path.lexically_normal().lexically_relative(root);
        EXPECT_FALSE(relative.empty());
        EXPECT_NE(relative.begin()->string(), "..") << plan.output_path;
        EXPECT_EQ(plan.output_path.string().rfind(root.string(), 0), 0u) << plan.output_path;
        EXPECT_EQ(plan.category, text) << "the plan keeps the category as loaded";
    }
}

TEST(GenerationPlan, NestedCategoriesAndCollisionsOnDisk) {
    TempDir dir;
    const fs::path root = dir.path();
    touch(root / "Weapons" / "Swords" / "Sword.png");
    touch(root / "Weapons" / "Swords" / "sword-2.png");

    RunSettings settings = image_settings(root.string());
    PromptItem a = item_with("a sword");
    a.asset_id = "sword";
    a.category = "Weapons/Swords";
    PromptItem b = a;
    b.category = "weapons\\ swords";  // another folder on a case-sensitive file system
    PromptItem c = a;
    c.category = "Weapons\\Swords";

    UsedPaths used;
    const GenerationPlan plan_a = build_generation_plan(a, 1, settings, root, used);
    used.insert(plan_a.output_path);
    const GenerationPlan plan_b = build_generation_plan(b, 2, settings, root, used);
    used.insert(plan_b.output_path);
    const GenerationPlan plan_c = build_generation_plan(c, 3, settings, root, used);

    // On disk: Sword.png and sword-2.png. sword.png is free exactly when the file system tells
    // letter case apart.
    const bool case_sensitive = !fs::exists(root / "Weapons" / "Swords" / "sword.png");
    const fs::path swords = root / "Weapons" / "Swords";
    EXPECT_EQ(plan_a.output_path, swords / (case_sensitive ? "sword.png" : "sword-3.png"));
    // The lower-case folder text of b matches a's planned path ignoring case.
    EXPECT_EQ(plan_b.output_path,
              root / "weapons" / "swords" / (case_sensitive ? "sword-2.png" : "sword-4.png"));
    EXPECT_EQ(plan_c.output_path, swords / (case_sensitive ? "sword-3.png" : "sword-5.png"));
    EXPECT_EQ(plan_c.category, "Weapons\\Swords");
}

// How a run uses one UsedPaths: plan, insert, write (maybe at a moved extension), record.
TEST(GenerationPlan, RunSequenceSeesItsOwnWritesThroughTheUsedPaths) {
    TempDir dir;
    const fs::path root = dir.path();
    RunSettings settings = image_settings(root.string());
    settings.provider = "comfyui";
    settings.local_output_format = "png";
    UsedPaths used;

    const GenerationPlan first = build_generation_plan(item_with("cat"), 1, settings, root, used);
    used.insert(first.output_path);
    EXPECT_EQ(first.filename, "cat.png");
    // The server produced WebP: the runner writes cat.webp and records it.
    const fs::path written = align_output_path_to_format(first.output_path, "webp");
    EXPECT_EQ(written, root / "cat.webp");
    touch(written);
    used.record_written(written);

    settings.local_output_format = "webp";
    const GenerationPlan second = build_generation_plan(item_with("cat"), 2, settings, root, used);
    EXPECT_EQ(second.filename, "cat-2.webp");
    used.insert(second.output_path);
    // A failed item keeps its name reserved although nothing was written.
    const GenerationPlan third = build_generation_plan(item_with("cat"), 3, settings, root, used);
    EXPECT_EQ(third.filename, "cat-3.webp");
}

TEST(PreviewRows, RowsShowThePlansWithDashesForEmptyValues) {
    TempDir dir;
    RunSettings settings = image_settings((dir.path() / "out").string());
    PromptItem a = item_with("  a cat  ");
    a.category = "Pets";
    PromptItem b = item_with("a cat");
    b.background = "auto";
    const auto rows = build_preview_rows(items_of(a, b), settings);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].to_json().dump(), Json({{"row", "1"},
                                              {"mode", "image"},
                                              {"prompt", "  a cat  "},
                                              {"category", "Pets"},
                                              {"filename", "a_cat.png"},
                                              {"size", "1024x1024"},
                                              {"seconds", "-"},
                                              {"quality", "medium"},
                                              {"background", "opaque"}})
                                            .dump());
    EXPECT_EQ(rows[1].row, "2");
    EXPECT_EQ(rows[1].category, "-");
    EXPECT_EQ(rows[1].filename, "a_cat.png");  // another folder than the first
    EXPECT_EQ(rows[1].background, "auto");
    EXPECT_FALSE(fs::exists(dir.path() / "out")) << "the preview writes nothing";

    settings.generation_mode = "video";
    const auto video = build_preview_rows(items_of(b), settings);
    EXPECT_EQ(video[0].mode, "video");
    EXPECT_EQ(video[0].size, "1280x720");
    EXPECT_EQ(video[0].seconds, "8");
    EXPECT_EQ(video[0].quality, "-");
    EXPECT_EQ(video[0].background, "-");
    EXPECT_EQ(video[0].filename, "a_cat.mp4");

    settings.provider = "comfyui";
    settings.generation_mode = "image";
    const auto comfy = build_preview_rows(items_of(b), settings);
    EXPECT_EQ(comfy[0].seconds, "-");
    EXPECT_EQ(comfy[0].size, "workflow-defined");
    settings.generation_mode = "video";
    EXPECT_EQ(build_preview_rows(items_of(b), settings)[0].seconds, "workflow-defined");
}

TEST(PreviewRows, SameBaseNamesGetCountersAgainstTheDisk) {
    TempDir dir;
    const fs::path root = dir.path();
    touch(root / "Hero_Pack-002.png");
    touch(root / "x.png");
    RunSettings settings = image_settings(root.string());
    settings.filename_prefix = "Hero Pack";
    PromptItem x = item_with("p");
    x.asset_id = "x";
    PromptItem upper_x = item_with("p");
    upper_x.asset_id = "X";
    const auto rows = build_preview_rows(
        items_of(item_with("one"), item_with("two"), x, x, upper_x, item_with("three")), settings);
    std::vector<std::string> names;
    for (const auto& row : rows) {
        names.push_back(row.filename);
    }
    // The used set holds x-2.png and x-3.png but not x.png, so X.png is free exactly when the
    // file system tells letter case apart; otherwise the counter passes both planned names.
    const std::string upper = fs::exists(root / "X.png") ? "X-4.png" : "X.png";
    EXPECT_EQ(names, (std::vector<std::string>{"Hero_Pack-001.png", "Hero_Pack-002-2.png",
                                               "x-2.png", "x-3.png", upper, "Hero_Pack-006.png"}));
}

TEST(PreviewRows, UsedSetIgnoresLetterCaseWithinOnePreview) {
    TempDir dir;
    RunSettings settings = image_settings(dir.path().string());
    PromptItem upper = item_with("p");
    upper.asset_id = "Sword";
    PromptItem lower = item_with("p");
    lower.asset_id = "sword";
    const auto rows = build_preview_rows(items_of(upper, lower), settings);
    EXPECT_EQ(rows[0].filename, "Sword.png");
    EXPECT_EQ(rows[1].filename, "sword-2.png");
}

TEST(PreviewRows, WithoutOutputFolderPlansAgainstTheWorkingFolder) {
    TempDir dir;
    touch(dir.path() / "a_cat.png");
    WorkingFolder working(dir.path());
    const auto rows =
        build_preview_rows(items_of(item_with("a cat"), item_with("a cat")), image_settings(""));
    EXPECT_EQ(rows[0].filename, "a_cat-2.png");
    EXPECT_EQ(rows[1].filename, "a_cat-3.png");
}

// The preview row of a plan, as the preview table shows it.
PreviewRow row_of_plan(const PromptItem& item, int index, const GenerationPlan& plan) {
    const auto dash = [](std::string_view value) {
        return value.empty() ? std::string("-") : std::string(value);
    };
    return PreviewRow{std::to_string(index),
                      std::string(to_text(plan.generation_mode)),
                      std::string(item.prompt),
                      dash(item.category),
                      plan.filename,
                      plan.size,
                      dash(plan.seconds),
                      dash(plan.quality),
                      dash(plan.background)};
}

// The preview plans every item with its own used set as a run does: its rows must be the rows
// of build_generation_plan's plans made one after another, whatever mix of item values,
// categories, collisions and settings comes along.
TEST(PreviewRows, EqualTheRowsOfTheRunPlansItemAfterItem) {
    TempDir dir;
    const fs::path root = dir.path() / "out";
    touch(root / "a_cat.png");
    touch(root / "Weapons" / "Swords" / "Sword.png");
    touch(root / "Weapons" / "Swords" / "sword-2.png");
    touch(root / "hero-003.png");
    touch(root / "Pets" / "a_cat.mp4");
    fs::create_directories(root / "item-014.png");  // a folder takes a name as a file does

    const auto item = [](std::string prompt, std::string category = "") {
        return PromptItem{.prompt = std::move(prompt), .category = std::move(category)};
    };
    std::vector<PromptItem> list = {item("a cat"),
                                    item("a cat", "Pets"),
                                    item("A Cat", "pets"),
                                    item("a cat", "Pets/"),
                                    item("sword", "Weapons/Swords"),
                                    item("sword", "weapons\\swords"),
                                    item("a dog"),
                                    item("a dog"),
                                    item("  spaced   out  "),
                                    item("Caf\xC3\xA9 au lait", "Caf\xC3\xA9"),
                                    item("background art"),
                                    item("on a Clear Background"),
                                    item("x", "  "),
                                    item("?!"),
                                    item("a cat", "../x")};
    list[4].asset_id = "Sword";
    list[5].asset_id = "sword";
    list[6].size = "1536x1024";
    list[6].quality = "high";
    list[7].size = "999x999";
    list[7].background = "auto";
    list[8].quality = "low";
    list[8].seconds = "12";
    list[8].size = "720x1280";
    list[9].background = "opaque";
    list[10].filename_prefix = "hero";
    list[11].background = "bogus";
    list[12].asset_id = "  ";
    const PromptItems items = items_of(list);

    struct Variant {
        std::string name;
        RunSettings settings;
    };
    std::vector<Variant> variants;
    const auto add = [&](std::string name, const std::function<void(RunSettings&)>& change) {
        RunSettings settings = image_settings(root.string());
        change(settings);
        variants.push_back({std::move(name), std::move(settings)});
    };
    add("image defaults", [](RunSettings&) {});
    add("global prefix, wrappers", [](RunSettings& s) {
        s.filename_prefix = "Hero";
        s.prompt_prefix = "Transparent";  // with a prompt "background art": a hint across the join
        s.prompt_suffix = " studio ";
    });
    add("transparent setting, webp, high", [](RunSettings& s) {
        s.transparent_background = true;
        s.output_format = "webp";
        s.quality = "high";
        s.size = "1024x1536";
    });
    add("dall-e-3 with jpeg", [](RunSettings& s) {
        s.model = "dall-e-3";
        s.output_format = "jpeg";
        s.transparent_background = true;
    });
    add("dall-e-2", [](RunSettings& s) { s.custom_model = "DALL-E-2"; });
    add("folder with a trailing separator",
        [&](RunSettings& s) { s.output_folder = root.string() + "/"; });
    add("video", [](RunSettings& s) {
        s.generation_mode = "video";
        s.video_seconds = "4";
        s.size = "";
    });
    add("comfyui image", [](RunSettings& s) {
        s.provider = "comfyui";
        s.local_output_format = "WEBP";
        s.local_preset = " Manual ";
    });
    add("comfyui video", [](RunSettings& s) {
        s.provider = "ComfyUI";
        s.generation_mode = "video";
        s.local_model_name = "wan.safetensors";
    });

    for (const Variant& variant : variants) {
        const fs::path folder = path_from_utf8(variant.settings.output_folder);
        UsedPaths used;
        std::vector<std::string> expected;
        int index = 0;
        for (const PromptItemPtr& entry : items) {
            ++index;
            const GenerationPlan plan =
                build_generation_plan(*entry, index, variant.settings, folder, used);
            used.insert(plan.output_path);
            expected.push_back(row_of_plan(*entry, index, plan).to_json().dump());
        }
        std::vector<std::string> actual;
        const std::vector<PreviewRow> rows = build_preview_rows(items, variant.settings);
        for (const PreviewRow& row : rows) {
            actual.push_back(row.to_json().dump());
        }
        EXPECT_EQ(actual, expected) << variant.name;

        // From one plan of the whole list: with nothing left out the same rows; with every
        // third item left out, those keep their values without a position or a file, and the
        // others are named as a run of them alone names them, under their positions.
        const PreviewPlans plans(items, variant.settings);
        std::vector<std::string> from_plans;
        for (const PreviewRow& row : plans.rows({})) {
            from_plans.push_back(row.to_json().dump());
        }
        EXPECT_EQ(from_plans, expected) << variant.name;
        std::vector<bool> left_out(items.size());
        PromptItems remaining;
        std::vector<int> positions;
        for (std::size_t i = 0; i < items.size(); ++i) {
            left_out[i] = i % 3 == 1;
            if (!left_out[i]) {
                remaining.push_back(items[i]);
                positions.push_back(static_cast<int>(i) + 1);
            }
        }
        const std::vector<PreviewRow> run_rows =
            build_preview_rows(remaining, variant.settings, positions);
        auto next_run_row = run_rows.begin();
        const std::vector<PreviewRow> marked = plans.rows(left_out);
        ASSERT_EQ(marked.size(), items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            PreviewRow want = left_out[i] ? rows[i] : *next_run_row++;
            if (left_out[i]) {
                want.row = "-";
                want.filename = "-";
                want.output_path.clear();
            }
            EXPECT_EQ(marked[i].to_json().dump(), want.to_json().dump()) << variant.name << i;
            EXPECT_EQ(marked[i].output_path, want.output_path) << variant.name << i;
        }
    }
}

TEST(PreviewRows, WithoutOutputFolderEqualsTheRunPlansInTheWorkingFolder) {
    TempDir dir;
    touch(dir.path() / "Hero-002.png");
    touch(dir.path() / "pets" / "hero-004.png");
    WorkingFolder working(dir.path());
    RunSettings settings = image_settings("");
    settings.filename_prefix = "Hero";
    PromptItem pet = item_with("a cat");
    pet.category = "pets";
    const PromptItems items = items_of(item_with("a cat"), item_with("a cat"), pet, pet);
    const auto rows = build_preview_rows(items, settings);
    UsedPaths used;
    ASSERT_EQ(rows.size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const int index = static_cast<int>(i) + 1;
        const GenerationPlan plan = build_generation_plan(*items[i], index, settings, ".", used);
        used.insert(plan.output_path);
        EXPECT_EQ(rows[i].to_json().dump(), row_of_plan(*items[i], index, plan).to_json().dump());
    }
    EXPECT_EQ(rows[1].filename, "Hero-002-2.png");
}

TEST(PreviewRows, AnyFailingPlanFailsTheWholePreview) {
    const RunSettings settings = image_settings("out");
    EXPECT_EQ(invalid_content_message([&] {
                  build_preview_rows(items_of(item_with("a cat"), item_with("   ")), settings);
              }),
              "Blank prompt rows are skipped. Add prompt text or remove the row.");
    PromptItem transparent = item_with("a cat");
    transparent.background = "transparent";
    RunSettings jpeg = settings;
    jpeg.output_format = "jpeg";
    EXPECT_EQ(invalid_content_message(
                  [&] { build_preview_rows(items_of(item_with("a dog"), transparent), jpeg); }),
              "Transparent background is only supported with PNG or WebP output.");
    EXPECT_EQ(invalid_content_message([&] { PreviewPlans(items_of(transparent), jpeg); }),
              "Transparent background is only supported with PNG or WebP output.");
    EXPECT_TRUE(build_preview_rows({}, settings).empty());
}

// The naming rule at its plainest: base.ext, then base-2.ext, base-3.ext, ..., the first path
// whose full text is neither planned (ignoring letter case) nor an entry on disk, the disk asked
// for every candidate.
class PlainNames {
  public:
    fs::path unique(const fs::path& directory, const std::string& base, const std::string& format) {
        fs::path candidate = directory / (base + "." + format);
        for (int counter = 2; taken(candidate); ++counter) {
            candidate = directory / (base + "-" + std::to_string(counter) + "." + format);
        }
        return candidate;
    }
    void insert(const fs::path& path) { used_.insert(to_lower(path.string())); }

  private:
    bool taken(const fs::path& path) const {
        std::error_code ec;
        const fs::file_type type = fs::symlink_status(path, ec).type();
        return used_.contains(to_lower(path.string())) ||
               (type != fs::file_type::not_found && type != fs::file_type::none);
    }
    std::set<std::string> used_;
};

std::string ascii_upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Random batches full of repeated names against the plain rule: previews before and after a
// run, and the run itself, which reserves names out of order, writes files (some at another
// extension) and records them, with some folders that cannot be listed.
TEST(PlannedNames, EqualThePlainRuleOnRandomBatches) {
    const std::vector<std::string> prompts = {"a cat", "A Cat", "a cat!", "sword", "?!"};
    const std::vector<std::string> asset_ids = {"", "", "", "", "x", "X", "cat", "a_cat-2"};
    const std::vector<std::string> categories = {
        "", "", "Pets", "pets", "Pets/", "Weapons\\Swords", "weapons/swords"};
    const std::vector<std::string> item_prefixes = {"", "", "", "", "", "hero", "Hero"};
    const std::vector<std::string> formats = {"png", "webp"};
    // Names on disk before the batch, in several letter cases; some become folders.
    const std::vector<std::string> existing = {
        "a_cat.png", "A_CAT.png",  "a_cat-2.png",  "a_cat-4.PNG",  "x.png",      "X-2.png",
        "x-3.webp",  "hero.png",   "Hero-2.png",   "hero-003.png", "cat-2.png",  "sword-3.png",
        "Sword.png", "a_cat.webp", "item-005.png", "hero-2.webp",  "cat-2-2.png"};
    // The "pets" folders (not "Pets") cannot be listed in half of the runs.
    const auto list_but_pets = [](const fs::path& directory) {
        return directory.filename() == "pets" ? std::nullopt : UsedPaths::list_from_disk(directory);
    };

    std::mt19937 random(20240611);
    const auto pick = [&](const std::vector<std::string>& list) -> const std::string& {
        return list[std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(random)];
    };
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        const fs::path root = dir.path() / "out";
        for (int i = 0; i < 10; ++i) {
            const fs::path folder = build_category_directory(root, pick(categories));
            const fs::path entry = folder / pick(existing);
            if (fs::exists(entry)) {
                continue;
            }
            if (random() % 5 == 0) {
                fs::create_directories(entry);
            } else {
                touch(entry);
            }
        }
        std::vector<PromptItem> values;
        for (int i = 0; i < 60; ++i) {
            values.push_back({.prompt = pick(prompts),
                              .asset_id = pick(asset_ids),
                              .category = pick(categories),
                              .filename_prefix = pick(item_prefixes)});
        }
        const PromptItems items = items_of(values);
        RunSettings settings = image_settings(root.string());
        settings.filename_prefix = round % 3 == 0 ? "hero" : "";
        settings.output_format = pick(formats);

        const auto expect_preview = [&](const char* when) {
            const std::vector<PreviewRow> rows = build_preview_rows(items, settings);
            ASSERT_EQ(rows.size(), items.size());
            PlainNames plain;
            for (std::size_t i = 0; i < items.size(); ++i) {
                const PromptItem& item = *items[i];
                const int index = static_cast<int>(i) + 1;
                const fs::path expected =
                    plain.unique(build_category_directory(root, item.category),
                                 build_base_filename(item, index, settings.filename_prefix),
                                 settings.output_format);
                plain.insert(expected);
                ASSERT_EQ(rows[i].filename, expected.filename().string())
                    << "preview " << when << ", row " << index;
            }
        };
        expect_preview("before the run");

        UsedPaths used = round % 2 == 0 ? UsedPaths() : UsedPaths(list_but_pets);
        PlainNames plain;
        const auto reserve = [&](const fs::path& path) {
            used.insert(path);
            plain.insert(path);
        };
        RunSettings item_settings = settings;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const PromptItem& item = *items[i];
            const int index = static_cast<int>(i) + 1;
            // The format changes from item to item, so that files written at a moved extension
            // meet later plans.
            item_settings.output_format = pick(formats);
            const GenerationPlan plan =
                build_generation_plan(item, index, item_settings, root, used);
            const fs::path directory = build_category_directory(root, item.category);
            const std::string base = build_base_filename(item, index, settings.filename_prefix);
            ASSERT_EQ(plan.output_path, plain.unique(directory, base, plan.output_format))
                << "run item " << index;
            switch (random() % 5) {
                case 0:  // failed: the name stays reserved, nothing is written
                    reserve(plan.output_path);
                    break;
                case 1:
                    reserve(plan.output_path);
                    touch(plan.output_path);
                    used.record_written(plan.output_path);
                    break;
                case 2: {  // the media came in the other format
                    reserve(plan.output_path);
                    const fs::path moved = align_output_path_to_format(
                        plan.output_path, plan.output_format == "png" ? "webp" : "png");
                    touch(moved);
                    used.record_written(moved);
                    break;
                }
                case 3:  // a name further on reserved first, in other letter case
                    reserve(directory /
                            (ascii_upper(base) + "-" + std::to_string(2 + random() % 4) + "." +
                             plan.output_format));
                    reserve(plan.output_path);
                    break;
                default:  // planned but never reserved
                    break;
            }
        }
        expect_preview("after the run");
    }
}

}  // namespace
}  // namespace tk
