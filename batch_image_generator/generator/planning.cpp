/*
 * Turns prompt items and run settings into generation plans: the final prompt, model, size,
 * quality, format and output path for one image or video. Settings are normalized once into a
 * PlanContext, then each item is laid over it, with separate rules for comfyui, video and image
 * runs. The path is chosen after the other values have been settled, because it needs the output
 * format. Single plans and the preview share this route, so both apply the same rules. The preview
 * also collects the paths it has given out, which makes item order matter for the names.
 */
#include "batch_image_generator/generator/planning.h"

#include <array>

#include "batch_image_generator/generator/errors.h"
#include "batch_image_generator/generator/settings_rules.h"
#include "batch_image_generator/support/text.h"

namespace tk {
namespace fs = std::filesystem;

namespace {

// The setting, or the fallback when the setting is empty (tested without trimming).
std::string_view or_fallback(std::string_view setting, std::string_view fallback) {
    return setting.empty() ? fallback : setting;
}

std::string or_dash(const std::string& value) {
    return value.empty() ? std::string("-") : value;
}

// The model label for comfyui runs, in the form folder:name. Both parts are trimmed first, so a
// blank folder with the name "x" gives "workflow:x". A blank name gives WORKFLOW_DEFINED, and the
// folder is then ignored.
std::string comfyui_model_description(const RunSettings& settings) {
    const std::string name = trim(settings.local_model_name);
    if (name.empty()) {
        return std::string(WORKFLOW_DEFINED);
    }
    std::string folder = trim(settings.local_model_folder);
    if (folder.empty()) {
        folder = "workflow";
    }
    return folder + ":" + name;
}

// Everything of a plan that depends on the settings alone, worked out once per preview (or per
// call of build_generation_plan). Each value is the first non-empty of the item's own value and
// the setting (then the fallback), normalized: an item value, when present, is normalized in
// place of the setting's.
struct PlanContext {
    // Held by reference, so a context must not outlive the settings it was built from.
    const RunSettings& settings;
    // Members are initialized in declaration order: provider and mode must stay above the two
    // flags, which read them, and all of them are ready before the constructor body runs.
    std::string provider = normalize_provider(settings.provider);
    std::string mode = normalize_generation_mode(settings.generation_mode);
    bool comfyui = provider == "comfyui";
    bool video = mode == "video";
    std::string prompt_prefix = trim(settings.prompt_prefix);
    std::string prompt_suffix = trim(settings.prompt_suffix);
    std::string model;
    // Values used when the item leaves the matching field empty.
    std::string size;
    std::string quality;
    std::string seconds;
    std::string output_format;
    std::string local_preset;

    // The comfyui test comes first, so a comfyui video run takes that branch and not the video
    // one. Fields a branch doesn't set stay empty: size, quality and seconds for comfyui, quality
    // and local_preset for video.
    explicit PlanContext(const RunSettings& run_settings) : settings(run_settings) {
        if (comfyui) {
            model = comfyui_model_description(settings);
            output_format = normalize_local_output_format(settings.local_output_format, mode);
            local_preset = trim(settings.local_preset);
        } else if (video) {
            model = normalize_model_for_mode(settings.model, "video", settings.custom_model);
            // An empty size setting becomes 1280x720 here but 1024x1024 for images. A setting of
            // only spaces is not empty, so it goes to the normalizer instead of the fallback.
            size = normalize_video_size(or_fallback(settings.size, "1280x720"));
            seconds = normalize_video_seconds(or_fallback(settings.video_seconds, "8"));
            output_format = "mp4";
        } else {
            model = normalize_model_for_mode(settings.model, "image", settings.custom_model);
            size = normalize_image_size(or_fallback(settings.size, "1024x1024"));
            quality = normalize_image_quality(or_fallback(settings.quality, "medium"));
            output_format = normalize_output_format(settings.output_format, "image");
        }
    }
};

// The plan of one item without its output path.
GenerationPlan plan_without_path(const PromptItem& item, const PlanContext& context) {
    GenerationPlan plan;
    plan.provider = context.provider;
    plan.generation_mode = context.mode;
    plan.prompt = trim(item.prompt);
    // Checked before the prefix and suffix are added; otherwise a blank prompt with a prefix would
    // yield a non-empty final prompt and pass.
    if (plan.prompt.empty()) {
        throw InvalidContentError(std::string(BLANK_PROMPT_MESSAGE));
    }
    plan.final_prompt =
        apply_prompt_wrappers(plan.prompt, context.prompt_prefix, context.prompt_suffix);
    plan.category = item.category;
    plan.model = context.model;

    if (context.comfyui) {
        // For comfyui the item's own size, seconds, quality and background are not read; the
        // marker stands in their place. Seconds stays empty for images.
        plan.background = WORKFLOW_DEFINED;
        plan.size = WORKFLOW_DEFINED;
        plan.seconds = context.video ? std::string(WORKFLOW_DEFINED) : std::string();
        plan.quality = WORKFLOW_DEFINED;
        plan.output_format = context.output_format;
        plan.local_preset = context.local_preset;
    } else if (context.video) {
        // Only the item's own value needs normalizing here, as the context value already went
        // through the same normalizer.
        plan.size = item.size.empty() ? context.size : normalize_video_size(item.size);
        plan.seconds =
            item.seconds.empty() ? context.seconds : normalize_video_seconds(item.seconds);
        plan.output_format = context.output_format;
    } else {
        // Worked out per item, since it can depend on the wording of the final prompt.
        const std::string background =
            resolve_background(item, context.settings, plan.final_prompt);
        const std::string size = item.size.empty() ? context.size : normalize_image_size(item.size);
        const std::string quality =
            item.quality.empty() ? context.quality : normalize_image_quality(item.quality);
        ImageCompatibility compatible = apply_image_model_compatibility(
            plan.model, background, size, quality, context.output_format);
        // Tests the values returned by the compatibility step, not the requested ones, because
        // those are what end up in the plan.
        if (compatible.background == "transparent" && compatible.output_format == "jpeg") {
            throw InvalidContentError(std::string(TRANSPARENT_JPEG_MESSAGE));
        }
        plan.background = std::move(compatible.background);
        plan.size = std::move(compatible.size);
        plan.quality = std::move(compatible.quality);
        plan.output_format = std::move(compatible.output_format);
    }
    return plan;
}

// Plans one item; the output path is made last, so a failing plan reserves no name.
template <typename UniquePath>
GenerationPlan plan_item(const PromptItem& item, int index, const PlanContext& context,
                         const fs::path& output_folder, UniquePath&& unique_path) {
    GenerationPlan plan = plan_without_path(item, context);
    const std::string base_name =
        build_base_filename(item, index, context.settings.filename_prefix);
    if (item.category.empty()) {
        plan.output_path = unique_path(output_folder, base_name, plan.output_format);
    } else {
        const fs::path directory = build_category_directory(output_folder, item.category);
        plan.output_path = unique_path(directory, base_name, plan.output_format);
    }
    // Taken from the finished path, so it shows the name as actually chosen, not the bare base
    // name.
    plan.filename = path_to_utf8(plan.output_path.filename());
    return plan;
}

// The set is passed by reference to the path maker. The preview loop inserts the returned path
// itself.
GenerationPlan plan_with_used_paths(const PromptItem& item, int index, const PlanContext& context,
                                    const fs::path& output_folder, UsedPaths& used_paths) {
    return plan_item(
        item, index, context, output_folder,
        [&](const fs::path& directory, const std::string& base_name, const std::string& format) {
            return make_unique_output_path(directory, base_name, format, used_paths);
        });
}

}  // namespace

// Every key is written, even when its value is empty: an image plan outside comfyui has "seconds"
// and "local_preset" as empty strings.
Json GenerationPlan::to_json() const {
    Json json = Json::object();
    json["provider"] = provider;
    json["generation_mode"] = generation_mode;
    json["prompt"] = prompt;
    json["final_prompt"] = final_prompt;
    json["filename"] = filename;
    json["output_path"] = path_to_utf8(output_path);
    json["category"] = category;
    json["background"] = background;
    json["size"] = size;
    json["seconds"] = seconds;
    json["quality"] = quality;
    json["model"] = model;
    json["output_format"] = output_format;
    json["local_preset"] = local_preset;
    return json;
}

Json PreviewRow::to_json() const {
    Json json = Json::object();
    json["row"] = row;
    json["mode"] = mode;
    json["prompt"] = prompt;
    json["category"] = category;
    json["filename"] = filename;
    json["size"] = size;
    json["seconds"] = seconds;
    json["quality"] = quality;
    json["background"] = background;
    return json;
}

GenerationPlan build_generation_plan(const PromptItem& item, int index, const RunSettings& settings,
                                     const fs::path& output_folder, UsedPaths& used_paths) {
    // The temporary context lives until the end of this full expression, long enough for the call.
    // It is rebuilt on each call, which is why the preview keeps one context for all its rows.
    return plan_with_used_paths(item, index, PlanContext(settings), output_folder, used_paths);
}

// Same plan as the overload above, but the path maker gets no set of used paths, so paths planned
// earlier are not passed on to it.
GenerationPlan build_generation_plan(const PromptItem& item, int index, const RunSettings& settings,
                                     const fs::path& output_folder) {
    return plan_item(
        item, index, PlanContext(settings), output_folder,
        [](const fs::path& directory, const std::string& base_name, const std::string& format) {
            return make_unique_output_path(directory, base_name, format);
        });
}

// Joins the non-blank parts with single spaces, each trimmed first: prefix "Photo of", prompt " a
// cat " and a blank suffix give "Photo of a cat". All parts blank gives an empty string.
std::string apply_prompt_wrappers(std::string_view prompt, std::string_view prefix,
                                  std::string_view suffix) {
    std::string result;
    for (const std::string_view part : {prefix, prompt, suffix}) {
        const std::string trimmed = trim(part);
        if (trimmed.empty()) {
            continue;
        }
        if (!result.empty()) {
            result.push_back(' ');
        }
        result += trimmed;
    }
    return result;
}

// The first match wins: a background on the item that is listed in VALID_BACKGROUNDS, then the
// transparent setting, then a hint in the prompt, then "opaque". An item value not in that list is
// passed over without an error.
std::string resolve_background(const PromptItem& item, const RunSettings& settings,
                               std::string_view final_prompt) {
    if (VALID_BACKGROUNDS.count(item.background) != 0) {
        return item.background;
    }
    if (settings.transparent_background) {
        return "transparent";
    }
    static constexpr std::array<std::string_view, 4> HINTS = {
        "transparent background", "alpha background", "background removed", "clear background"};
    // The hints are lower case, so the prompt is lowered to match: "Logo, Transparent Background"
    // counts. As the final prompt is searched, a hint in the prefix or suffix applies too.
    const std::string lowered = to_lower(final_prompt);
    for (const std::string_view hint : HINTS) {
        if (lowered.find(hint) != std::string::npos) {
            return "transparent";
        }
    }
    return "opaque";
}

// Plans the items in order and turns each plan into a display row. An exception from one item,
// such as a blank prompt, ends the whole preview and no rows are returned. Item pointers are
// dereferenced unchecked, so they must not be null.
std::vector<PreviewRow> build_preview_rows(const PromptItems& items, const RunSettings& settings) {
    const fs::path root =
        settings.output_folder.empty() ? fs::path(".") : path_from_utf8(settings.output_folder);
    const PlanContext context(settings);
    UsedPaths used_paths;
    std::vector<PreviewRow> rows;
    rows.reserve(items.size());
    int index = 0;
    for (const PromptItemPtr& item : items) {
        // Raised before use, so numbering starts at 1 for both the file name and the row.
        ++index;
        GenerationPlan plan = plan_with_used_paths(*item, index, context, root, used_paths);
        // Must happen before the next item is planned, so that its path is chosen with this one
        // known. It also has to precede the moves below, which take the plan apart.
        used_paths.insert(plan.output_path);
        PreviewRow row;
        row.row = std::to_string(index);
        row.mode = std::move(plan.generation_mode);
        // Shows the prompt as entered, without trimming, prefix or suffix.
        row.prompt = item->prompt;
        row.category = item->category.empty() ? std::string("-") : item->category;
        row.filename = std::move(plan.filename);
        row.size = std::move(plan.size);
        // Video plans outside comfyui leave quality and background empty, and image plans leave
        // seconds empty; those cells show "-".
        row.seconds = or_dash(plan.seconds);
        row.quality = or_dash(plan.quality);
        row.background = or_dash(plan.background);
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace tk
