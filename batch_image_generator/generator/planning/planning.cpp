/*
 * Turns prompt items and run settings into generation plans, and plans into the rows of a preview.
 * PlanContext normalizes the settings once, Planner fills the values of a plan item by item, and
 * the output path comes last because it needs the plan's output format. Plans for a run get their
 * path from make_unique_output_path, while previews only reserve a name in a UsedPaths set of
 * their own. The order of items therefore matters wherever names are shared. build_fallback_plan
 * goes round the Planner and takes most values straight from the settings.
 */
#include "batch_image_generator/generator/planning/planning.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

#include "batch_image_generator/generator/planning/settings_rules.h"
#include "batch_image_generator/generator/planning/workflow_values.h"
#include "batch_image_generator/support/errors.h"
#include "batch_image_generator/support/files.h"
#include "batch_image_generator/support/text.h"

namespace tk {
namespace fs = std::filesystem;

namespace {

// The setting, or the fallback when the setting is empty (tested without trimming).
std::string_view or_fallback(std::string_view setting, std::string_view fallback) {
    // The result is a view into one of the two arguments, so it has to be used while that text is
    // still alive and unchanged.
    return setting.empty() ? fallback : setting;
}

void assign_or_dash(std::string& out, std::string_view value) {
    if (value.empty()) {
        out.assign("-");
    } else {
        out.assign(value);
    }
}

// With the folder "loras" and the name "a.bin" this gives "loras:a.bin"; with a blank folder it
// gives "workflow:a.bin". A blank name gives WORKFLOW_DEFINED whatever the folder holds.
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

// apply_prompt_wrappers into `out` (its buffer is reused).
void wrap_prompt(std::string& out, std::string_view prompt, std::string_view prefix,
                 std::string_view suffix) {
    // The buffer may still hold the final prompt of the item before. For the same reason none of
    // the three parts may be a view into `out`.
    out.clear();
    // The prefix " oil painting ", the prompt "cat" and a blank suffix give "oil painting cat".
    for (const std::string_view part : {prefix, prompt, suffix}) {
        const std::string_view trimmed = trim_view(part);
        if (trimmed.empty()) {
            continue;
        }
        // The space goes in only when something is already there, so a skipped blank part leaves
        // neither a leading nor a double space.
        if (!out.empty()) {
            out.push_back(' ');
        }
        out.append(trimmed);
    }
}

// True when the lower-cased text holds one of the transparency hints "transparent background",
// "alpha background", "background removed" or "clear background". Each hint holds the word
// "background", so every place of that word is looked at with the words around it. `lowered` is
// a reusable buffer.
bool has_transparency_hint(std::string_view text, std::string& lowered) {
    static constexpr std::string_view WORD = "background";
    static constexpr std::array<std::string_view, 3> WORDS_BEFORE = {"transparent ", "alpha ",
                                                                     "clear "};
    static constexpr std::string_view WORDS_AFTER = " removed";
    // This must run before the view is taken, since filling the buffer can move its storage.
    to_lower_into(lowered, text);
    const std::string_view view = lowered;
    // Searching on from at + 1 lets a later "background" count when the first has no hint beside
    // it, as in "busy background, alpha background".
    for (std::size_t at = view.find(WORD); at != std::string_view::npos;
         at = view.find(WORD, at + 1)) {
        const std::string_view before = view.substr(0, at);
        // In "alpha background" the word is found at 6 and the text before it is "alpha ", which
        // matches. Only the neighbouring characters are compared, with no test for word
        // boundaries, so "semitransparent background" matches too. The substr cannot throw,
        // because the word was found and its end is at most the length of the text.
        if (view.substr(at + WORD.size()).starts_with(WORDS_AFTER) ||
            std::any_of(WORDS_BEFORE.begin(), WORDS_BEFORE.end(),
                        [&](std::string_view word) { return before.ends_with(word); })) {
            return true;
        }
    }
    return false;
}

// resolve_background as a view of a constant text (or of the item's own valid background).
std::string_view background_of(const PromptItem& item, const RunSettings& settings,
                               std::string_view final_prompt, std::string& lowered) {
    // A valid background on the item wins over both the setting and the hints. One that is not in
    // the set is ignored rather than rejected, and the choice falls through to the settings.
    const auto valid = VALID_BACKGROUNDS.find(item.background);
    if (valid != VALID_BACKGROUNDS.end()) {
        return *valid;
    }
    // The hints are looked for in the wrapped prompt, so a hint in the prefix or suffix affects
    // each item that has no valid background of its own.
    if (settings.transparent_background || has_transparency_hint(final_prompt, lowered)) {
        return "transparent";
    }
    return "opaque";
}

// Everything of a plan that depends on the settings alone, worked out once per preview (or per
// call of build_generation_plan). Each value is the first non-empty of the item's own value and
// the setting (then the fallback), normalized: an item value, when present, is normalized in
// place of the setting's.
struct PlanContext {
    // Held by reference, so the settings must outlive the context and the Planner that owns it.
    const RunSettings& settings;
    Provider provider = normalize_provider(settings.provider);
    GenerationMode mode = normalize_generation_mode(settings.generation_mode);
    // Members are initialized in the order they are declared, so `provider` and `mode` have to
    // stay above the two flags worked out from them.
    bool comfyui = provider == Provider::comfyui;
    bool video = mode == GenerationMode::video;
    std::string prompt_prefix = trim(settings.prompt_prefix);
    std::string prompt_suffix = trim(settings.prompt_suffix);
    BaseFilenames base_names{settings.filename_prefix};
    std::string model;
    // Values used when the item leaves the matching field empty.
    std::string size;
    std::string quality;
    std::string seconds;
    std::string output_format;
    std::string local_preset;

    explicit PlanContext(const RunSettings& run_settings) : settings(run_settings) {
        // The provider is tested before the mode, so a comfyui video run takes this branch. Size,
        // quality and seconds stay empty here, and fill_without_path does not read them for
        // comfyui.
        if (comfyui) {
            model = comfyui_model_description(settings);
            output_format = normalize_local_output_format(settings.local_output_format, mode);
            local_preset = trim(settings.local_preset);
        } else if (video) {
            model = normalize_model_for_mode(settings.model, GenerationMode::video,
                                             settings.custom_model);
            size = normalize_video_size(or_fallback(settings.size, "1280x720"));
            seconds = normalize_video_seconds(or_fallback(settings.video_seconds, "8"));
            // The output format setting is not consulted for this kind of video, and `quality`
            // stays empty because video plans clear it.
            output_format = "mp4";
        } else {
            model = normalize_model_for_mode(settings.model, GenerationMode::image,
                                             settings.custom_model);
            size = normalize_image_size(or_fallback(settings.size, "1024x1024"));
            quality = normalize_image_quality(or_fallback(settings.quality, "medium"));
            output_format = normalize_output_format(settings.output_format, GenerationMode::image);
        }
    }
};

// Plans the items of one batch under one root. Besides the context it keeps reusable buffers
// and remembers results of pure functions (the model compatibility rule, category folders), so
// that planning many items repeats no work; every answer is the one a fresh call would give.
class Planner {
  public:
    // The root is kept as the planner's own path, but the settings are only referred to. A caller
    // must keep them alive and at the same address for as long as the planner is used.
    Planner(const RunSettings& settings, fs::path root)
        : context_(settings), root_(std::move(root)) {}

    // Fills every field of `plan` except output_path and filename (left as they are), reusing
    // the buffers of its texts. Throws InvalidContentError as build_generation_plan does.
    void fill_without_path(const PromptItem& item, GenerationPlan& plan) {
        const std::string_view prompt = trim_view(item.prompt);
        // Tested before the first write, so a blank prompt leaves the plan untouched. The
        // transparent JPEG error further down comes after several fields have been replaced.
        if (prompt.empty()) {
            throw InvalidContentError(std::string(BLANK_PROMPT_MESSAGE));
        }
        plan.provider = context_.provider;
        plan.generation_mode = context_.mode;
        plan.prompt.assign(prompt);
        // This has to come before the background is chosen, because background_of scans the
        // wrapped text.
        wrap_prompt(plan.final_prompt, prompt, context_.prompt_prefix, context_.prompt_suffix);
        plan.category.assign(item.category);
        plan.model.assign(context_.model);

        if (context_.comfyui) {
            plan.background.assign(WORKFLOW_DEFINED);
            plan.size.assign(WORKFLOW_DEFINED);
            if (context_.video) {
                plan.seconds.assign(WORKFLOW_DEFINED);
            } else {
                // Cleared rather than skipped, since the caller may pass a plan that already holds
                // texts. The other branches clear their unused fields for the same reason.
                plan.seconds.clear();
            }
            plan.quality.assign(WORKFLOW_DEFINED);
            plan.output_format.assign(context_.output_format);
            plan.local_preset.assign(context_.local_preset);
        } else if (context_.video) {
            plan.background.clear();
            // An item's own size goes through the same normalizer as the setting did, so both end
            // up in the same form. The setting's result is reused without normalizing it again.
            if (item.size.empty()) {
                plan.size.assign(context_.size);
            } else {
                plan.size = normalize_video_size(item.size);
            }
            if (item.seconds.empty()) {
                plan.seconds.assign(context_.seconds);
            } else {
                plan.seconds = normalize_video_seconds(item.seconds);
            }
            plan.quality.clear();
            plan.output_format.assign(context_.output_format);
            plan.local_preset.clear();
        } else {
            const std::string_view background =
                background_of(item, context_.settings, plan.final_prompt, lowered_);
            // Storing the item's normalized size in a member lets the reference bind to lasting
            // storage in both cases, without copying the context's text. It holds until the next
            // item with its own size is planned.
            const std::string& size =
                item.size.empty() ? context_.size : (item_size_ = normalize_image_size(item.size));
            const std::string& quality =
                item.quality.empty() ? context_.quality
                                     : (item_quality_ = normalize_image_quality(item.quality));
            // The result refers to the remembered entry, so its texts are copied into the plan
            // before another call can replace it.
            const ImageCompatibility& compatible = compatibility(background, size, quality);
            // The test looks at the values the model rule returned, not at those asked for,
            // because the rule has a say in both the background and the format.
            if (compatible.background == "transparent" && compatible.output_format == "jpeg") {
                throw InvalidContentError(std::string(TRANSPARENT_JPEG_MESSAGE));
            }
            plan.background.assign(compatible.background);
            plan.size.assign(compatible.size);
            plan.seconds.clear();
            plan.quality.assign(compatible.quality);
            plan.output_format.assign(compatible.output_format);
            plan.local_preset.clear();
        }
    }

    // build_category_directory of the root and the category.
    const fs::path& category_directory(std::string_view category) {
        // An item without a category goes straight into the root and takes no entry in the map.
        if (category.empty()) {
            return root_;
        }
        const auto found = category_directories_.find(category);
        if (found != category_directories_.end()) {
            return found->second;
        }
        // References to the elements of an unordered_map survive rehashing, so a directory
        // returned earlier stays valid while further categories are added. Entries cannot go
        // stale, because the root is fixed for the planner's life.
        return category_directories_
            .emplace(std::string(category), build_category_directory(root_, category))
            .first->second;
    }

    // build_base_filename of the item, its index and the settings' filename prefix.
    std::string base_name(const PromptItem& item, int index) const {
        return context_.base_names(item, index);
    }

  private:
    // apply_image_model_compatibility with the context's model and output format.
    const ImageCompatibility& compatibility(std::string_view background, const std::string& size,
                                            const std::string& quality) {
        // Remembers only the latest answer, which pays off when neighbouring items share their
        // values. Model and output format are not part of the key because they are fixed in the
        // context. The flag is needed because three empty inputs would otherwise match the initial
        // empty key before any answer exists.
        if (!has_compatible_ || compatible_background_ != background || compatible_size_ != size ||
            compatible_quality_ != quality) {
            compatible_ = apply_image_model_compatibility(context_.model, background, size, quality,
                                                          context_.output_format);
            // The key is stored after the call, so if the rule throws, the old key and the old
            // answer still belong together.
            compatible_background_.assign(background);
            compatible_size_.assign(size);
            compatible_quality_.assign(quality);
            has_compatible_ = true;
        }
        return compatible_;
    }

    const PlanContext context_;
    const fs::path root_;
    // Scratch storage for the lower-cased prompt; its content means nothing between calls. Since
    // the planner writes to such members while planning, calls on one planner must not overlap.
    std::string lowered_;
    std::string item_size_;
    std::string item_quality_;
    bool has_compatible_ = false;
    std::string compatible_background_;
    std::string compatible_size_;
    std::string compatible_quality_;
    ImageCompatibility compatible_;
    // Looked up by a view of the category text, without making a string.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    // Finding by view needs both the transparent hash and the transparent std::equal_to<>; without
    // either of them, find would ask for a std::string key.
    std::unordered_map<std::string, fs::path, TextHash, std::equal_to<>> category_directories_;
};

// Plans one item with `planner`; the output path is made last, so a failing plan reserves no
// name.
template <typename UniquePath>
GenerationPlan plan_item(Planner& planner, const PromptItem& item, int index,
                         UniquePath&& unique_path) {
    GenerationPlan plan;
    // Throws before the path step when the item is invalid, and also sets the output format that
    // the path is built from.
    planner.fill_without_path(item, plan);
    plan.output_path = unique_path(planner.category_directory(item.category),
                                   planner.base_name(item, index), plan.output_format);
    // Read back from the finished path, so it includes whatever was done to make the name unique.
    plan.filename = path_to_utf8(plan.output_path.filename());
    return plan;
}

}  // namespace

// Empty texts are written as empty strings, while `seed` and `inputs` appear only when they hold
// something. A reader must therefore allow for those two keys being absent.
Json GenerationPlan::to_json() const {
    Json json = Json::object();
    json["provider"] = to_text(provider);
    json["generation_mode"] = to_text(generation_mode);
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
    if (seed) {
        json["seed"] = *seed;
    }
    if (!inputs.empty()) {
        json["inputs"] = inputs;
    }
    return json;
}

// Carries fewer fields than the row itself: provider, model, output format and output path are
// left out, and `inputs` is written only when it is not empty.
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
    if (!inputs.empty()) {
        json["inputs"] = inputs;
    }
    return json;
}

// Normalizes the settings anew on each call; RunPlanner does that once for a whole run. The caller
// passes the same `used_paths` for all items whose names must differ.
GenerationPlan build_generation_plan(const PromptItem& item, int index, const RunSettings& settings,
                                     const fs::path& output_folder, UsedPaths& used_paths) {
    Planner planner(settings, output_folder);
    return plan_item(
        planner, item, index,
        [&](const fs::path& directory, const std::string& base_name, const std::string& format) {
            return make_unique_output_path(directory, base_name, format, used_paths);
        });
}

// Works without a record of names given out, so nothing here ties the path of one call to that of
// another.
GenerationPlan build_generation_plan(const PromptItem& item, int index, const RunSettings& settings,
                                     const fs::path& output_folder) {
    Planner planner(settings, output_folder);
    return plan_item(
        planner, item, index,
        [](const fs::path& directory, const std::string& base_name, const std::string& format) {
            return make_unique_output_path(directory, base_name, format);
        });
}

std::vector<std::optional<GenerationPlan>> plan_values(const PromptItems& items,
                                                       const RunSettings& settings) {
    // The root can be empty because only values are planned and no directory is asked for.
    Planner planner(settings, fs::path());
    // The result keeps the positions of the items. With three items of which the second has a
    // blank prompt, entries 0 and 2 hold plans and entry 1 is empty.
    std::vector<std::optional<GenerationPlan>> plans(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        try {
            // A new plan for each item, because it is moved into the result. Only a completely
            // filled plan gets there; a half-filled one is dropped with the exception.
            GenerationPlan plan;
            planner.fill_without_path(*items[i], plan);
            plans[i] = std::move(plan);
        } catch (const std::exception&) {
            // An item that cannot be planned is never covered.
        }
    }
    return plans;
}

// The members must stay in this order: the planner is built last, from the two above it. Being
// held through a pointer, the settings also keep the address that the planner refers to.
struct RunPlanner::Impl {
    Impl(RunSettings run_settings, fs::path folder)
        : settings(std::move(run_settings)),
          output_folder(std::move(folder)),
          planner(settings, output_folder) {}
    const RunSettings settings;  // the planner refers to it
    // The planner has its own copy of this path; this one serves the fallback plans.
    const fs::path output_folder;
    Planner planner;
};

RunPlanner::RunPlanner(RunSettings settings, fs::path output_folder)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(output_folder))) {}

// Defined here, where Impl is a complete type, as std::unique_ptr needs that to delete it.
RunPlanner::~RunPlanner() = default;

// Keeps the planner from call to call, so category folders and the latest compatibility answer
// carry over between items. An invalid item throws with `used_paths` untouched, which leaves its
// name free for a later call to fallback.
GenerationPlan RunPlanner::plan(const PromptItem& item, int index, UsedPaths& used_paths) {
    return plan_item(
        impl_->planner, item, index,
        [&](const fs::path& directory, const std::string& base_name, const std::string& format) {
            return make_unique_output_path(directory, base_name, format, used_paths);
        });
}

GenerationPlan RunPlanner::fallback(const PromptItem& item, int index, UsedPaths& used_paths) {
    return build_fallback_plan(item, index, impl_->settings, impl_->output_folder, used_paths);
}

// Gives a plan even for an item that fill_without_path rejects: there is no blank prompt test and
// no transparent JPEG test. The item's own size, quality, seconds and background are not looked
// at, and the plan's background is not set.
GenerationPlan build_fallback_plan(const PromptItem& item, int index, const RunSettings& settings,
                                   const fs::path& output_folder, UsedPaths& used_paths) {
    GenerationPlan plan;
    plan.provider = normalize_provider(settings.provider);
    const GenerationMode mode = normalize_generation_mode(settings.generation_mode);
    plan.prompt = trim(item.prompt);
    // The prefix and suffix are left off here, unlike in a regular plan.
    plan.final_prompt = plan.prompt;
    plan.category = item.category;
    plan.local_preset = trim(settings.local_preset);
    if (plan.provider == Provider::comfyui) {
        plan.generation_mode = mode;
        plan.size = WORKFLOW_DEFINED;
        plan.seconds =
            mode == GenerationMode::video ? std::string(WORKFLOW_DEFINED) : std::string();
        plan.quality = WORKFLOW_DEFINED;
        plan.model = comfyui_model_description(settings);
        plan.output_format = normalize_local_output_format(settings.local_output_format, mode);
    } else if (mode == GenerationMode::video) {
        plan.generation_mode = GenerationMode::video;
        // Size, seconds and quality are taken as they stand in the settings, with no normalizing
        // and no default. An empty size stays empty here, where a regular video plan would start
        // from "1280x720".
        plan.size = settings.size;
        plan.seconds = settings.video_seconds;
        plan.quality = settings.quality;
        plan.model =
            normalize_model_for_mode(settings.model, GenerationMode::video, settings.custom_model);
        plan.output_format = "mp4";
    } else {
        plan.generation_mode = GenerationMode::image;
        plan.size = settings.size;
        plan.quality = settings.quality;
        plan.model =
            normalize_model_for_mode(settings.model, GenerationMode::image, settings.custom_model);
        plan.output_format = normalize_output_format(settings.output_format, GenerationMode::image);
    }
    // Reserves a name in the same set as the regular plans, so a fallback plan takes part in the
    // uniqueness of the run.
    plan.output_path = make_unique_output_path(
        build_category_directory(output_folder, item.category),
        build_base_filename(item, index, settings.filename_prefix), plan.output_format, used_paths);
    plan.filename = path_to_utf8(plan.output_path.filename());
    return plan;
}

std::string apply_prompt_wrappers(std::string_view prompt, std::string_view prefix,
                                  std::string_view suffix) {
    std::string result;
    wrap_prompt(result, prompt, prefix, suffix);
    return result;
}

// Expects the prompt with its prefix and suffix already applied; given the bare prompt, hints in
// the wrappers are missed.
std::string resolve_background(const PromptItem& item, const RunSettings& settings,
                               std::string_view final_prompt) {
    std::string lowered;
    return std::string(background_of(item, settings, final_prompt, lowered));
}

namespace {

// An empty output folder stands for the current directory.
fs::path preview_root(const RunSettings& settings) {
    return settings.output_folder.empty() ? fs::path(".") : path_from_utf8(settings.output_folder);
}

// The row of an item planned as `plan` (without its path) under `index`; `filename` empty
// leaves the row without a position or a new file ("-" for both).
void fill_preview_row(PreviewRow& row, Planner& planner, const RunSettings& settings,
                      const PromptItem& item, const GenerationPlan& plan, int index,
                      std::string filename) {
    const bool named = !filename.empty();
    row.row = named ? std::to_string(index) : std::string("-");
    row.mode.assign(to_text(plan.generation_mode));
    // Shows the item's prompt as it was entered, untrimmed and without the prefix and suffix,
    // rather than the text in the plan.
    row.prompt.assign(item.prompt);
    assign_or_dash(row.category, item.category);
    row.size.assign(plan.size);
    assign_or_dash(row.seconds, plan.seconds);
    assign_or_dash(row.quality, plan.quality);
    assign_or_dash(row.background, plan.background);
    row.provider.assign(to_text(plan.provider));
    row.model.assign(plan.model);
    row.output_format.assign(plan.output_format);
    if (named) {
        // The path has to be built before the next statement moves the file name away.
        row.output_path =
            path_to_utf8(planner.category_directory(item.category) / path_from_utf8(filename));
        row.filename = std::move(filename);
    } else {
        row.filename = "-";
        row.output_path.clear();
    }
    // The provider is the same for all rows of one planner. A reused row therefore has its inputs
    // either replaced each time or not set at all, and cannot show those of another item.
    if (plan.provider == Provider::comfyui) {
        row.inputs = describe_workflow_inputs(planned_workflow_inputs(item, settings));
    }
}

}  // namespace

// An item that cannot be planned ends the whole preview, since the exception is not caught here.
std::vector<PreviewRow> build_preview_rows(const PromptItems& items, const RunSettings& settings,
                                           const std::vector<int>& name_positions) {
    Planner planner(settings, preview_root(settings));
    UsedPaths used_paths;
    std::vector<PreviewRow> rows;
    rows.reserve(items.size());
    GenerationPlan plan;  // one for every item, so that its texts keep their buffers
    for (std::size_t position = 0; position < items.size(); ++position) {
        const PromptItem* item = items[position].get();
        // Positions past the end of `name_positions` fall back to counting from 1. With {5, 9} and
        // three items the indexes are 5, 9 and 3.
        const int index = position < name_positions.size() ? name_positions[position]
                                                           : static_cast<int>(position) + 1;
        planner.fill_without_path(*item, plan);
        // Plan the output path and insert it into the used set in one step.
        std::string filename =
            used_paths.reserve_unique_name(planner.category_directory(item->category),
                                           planner.base_name(*item, index), plan.output_format);
        fill_preview_row(rows.emplace_back(), planner, settings, *item, plan, index,
                         std::move(filename));
    }
    return rows;
}

// Gives the same rows as build_preview_rows but holds only one at a time. If an item cannot be
// planned, the rows before it have already been handed over when the exception leaves.
void for_each_preview_row(const PromptItems& items, const RunSettings& settings,
                          const std::vector<int>& name_positions,
                          const std::function<void(const PreviewRow&)>& row) {
    Planner planner(settings, preview_root(settings));
    UsedPaths used_paths;
    GenerationPlan plan;
    PreviewRow current;
    for (std::size_t position = 0; position < items.size(); ++position) {
        const PromptItem* item = items[position].get();
        const int index = position < name_positions.size() ? name_positions[position]
                                                           : static_cast<int>(position) + 1;
        planner.fill_without_path(*item, plan);
        std::string filename =
            used_paths.reserve_unique_name(planner.category_directory(item->category),
                                           planner.base_name(*item, index), plan.output_format);
        fill_preview_row(current, planner, settings, *item, plan, index, std::move(filename));
        // The row is overwritten for the next item, so a callback that wants to keep it must copy
        // it.
        row(current);
    }
}

struct PreviewPlans::Impl {
    Impl(const PromptItems& preview_items, RunSettings run_settings)
        : items(preview_items),
          settings(std::move(run_settings)),
          planner(settings, preview_root(settings)) {}
    // A copy of the list whose elements are shared pointers, so the items stay alive with this
    // object without being copied.
    PromptItems items;
    const RunSettings settings;  // the planner refers to it
    Planner planner;
    std::vector<std::optional<GenerationPlan>> values;
};

// An invalid item makes the constructor throw, so an object that exists has a plan for each of its
// items. rows() relies on this when it dereferences the optionals without a test.
PreviewPlans::PreviewPlans(const PromptItems& items, RunSettings settings)
    : impl_(std::make_unique<Impl>(items, std::move(settings))) {
    impl_->values.reserve(items.size());
    for (const std::shared_ptr<const PromptItem>& item : items) {
        // Adds an empty optional, creates the plan inside it and fills it in place, which avoids
        // moving a finished plan.
        impl_->planner.fill_without_path(*item, impl_->values.emplace_back().emplace());
    }
}

PreviewPlans::~PreviewPlans() = default;

const std::vector<std::optional<GenerationPlan>>& PreviewPlans::values() const {
    return impl_->values;
}

// Although const, this updates the planner's folder map through the pointer, so two calls on the
// same object must not run at once.
std::vector<PreviewRow> PreviewPlans::rows(const std::vector<bool>& left_out) const {
    Planner& planner = impl_->planner;
    // A new set for each call, so names are worked out afresh and an item left out now does not
    // hold on to the name it had before.
    UsedPaths used_paths;
    std::vector<PreviewRow> rows(impl_->items.size());
    for (std::size_t i = 0; i < impl_->items.size(); ++i) {
        const PromptItem& item = *impl_->items[i];
        const GenerationPlan& plan = *impl_->values[i];
        // The index follows the place in the full list, so leaving out an item does not renumber
        // the others: with {false, true, false} the rows show 1, "-" and 3.
        const int index = static_cast<int>(i) + 1;
        std::string filename;
        // Entries missing from a shorter `left_out` count as not left out, so an empty vector
        // names all items. For one that is left out, the file name stays empty, which is how
        // fill_preview_row knows to write the dashes.
        if (i >= left_out.size() || !left_out[i]) {
            filename =
                used_paths.reserve_unique_name(planner.category_directory(item.category),
                                               planner.base_name(item, index), plan.output_format);
        }
        fill_preview_row(rows[i], planner, impl_->settings, item, plan, index, std::move(filename));
    }
    return rows;
}

}  // namespace tk
