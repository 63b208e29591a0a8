#pragma once
// Generation plans (what one item will generate and where it is saved) and preview rows.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch_image_generator/enums.h"
#include "batch_image_generator/generator/planning/naming.h"
#include "batch_image_generator/models.h"
#include "batch_image_generator/support/json.h"

namespace tk {

inline constexpr std::string_view BLANK_PROMPT_MESSAGE =
    "Blank prompt rows are skipped. Add prompt text or remove the row.";
inline constexpr std::string_view TRANSPARENT_JPEG_MESSAGE =
    "Transparent background is only supported with PNG or WebP output.";
// Marks a value that the ComfyUI workflow decides.
inline constexpr std::string_view WORKFLOW_DEFINED = "workflow-defined";

// Everything later stages read about one item. Fields in the order of its JSON form.
struct GenerationPlan {
    Provider provider = Provider::openai;
    GenerationMode generation_mode = GenerationMode::image;
    std::string prompt;        // the item's prompt, trimmed
    std::string final_prompt;  // with the run's prompt prefix and suffix
    std::string filename;      // last component of output_path
    std::filesystem::path output_path;
    std::string category;  // as loaded, unsanitized
    std::string background;
    std::string size;
    std::string seconds;
    std::string quality;
    std::string model;
    std::string output_format;  // without a point
    std::string local_preset;
    // ComfyUI: the seed written into the workflow's seed inputs (none: the workflow's own), and
    // the inputs set for the item ("<node>.<input>" to the value sent). Set by the runner.
    std::optional<std::int64_t> seed = {};
    Json inputs = Json::object();

    // The fourteen keys in field order, then "seed" and "inputs" when set; output_path as
    // UTF-8 text.
    Json to_json() const;
};

// One row of the preview table; every value is text.
struct PreviewRow {
    std::string row;
    std::string mode;
    std::string prompt;
    std::string category;
    std::string filename;
    std::string size;
    std::string seconds;
    std::string quality;
    std::string background;
    // Beside the table's columns (not in to_json): the engine, the model as sent, the output
    // format and the full planned path (UTF-8).
    std::string provider = {};
    std::string model = {};
    std::string output_format = {};
    std::string output_path = {};
    // The workflow inputs the item sets, "<node>.<input>=<value>" joined by "; " (empty when
    // none); a column of the window's and the command line's tables when some row sets any.
    std::string inputs = {};

    // The nine columns, then "inputs" when set.
    Json to_json() const;
};

// Plans one item (index is its 1-based position) under `output_folder`. Reads `used_paths`
// (and lets it take its folder listings) but never inserts; the caller inserts
// plan.output_path. Throws InvalidContentError with BLANK_PROMPT_MESSAGE or
// TRANSPARENT_JPEG_MESSAGE.
GenerationPlan build_generation_plan(const PromptItem& item, int index, const RunSettings& settings,
                                     const std::filesystem::path& output_folder,
                                     UsedPaths& used_paths);
// The same with an empty used set; the disk is asked directly.
GenerationPlan build_generation_plan(const PromptItem& item, int index, const RunSettings& settings,
                                     const std::filesystem::path& output_folder);

// Plans the items of one run, in order, under one output folder: one planner is kept for the
// whole run, so planning many items repeats no work. Every plan is the one build_generation_plan
// (or build_fallback_plan) gives with the same `used_paths`; nothing is inserted there.
class RunPlanner {
  public:
    RunPlanner(RunSettings settings, std::filesystem::path output_folder);
    ~RunPlanner();
    RunPlanner(const RunPlanner&) = delete;
    RunPlanner& operator=(const RunPlanner&) = delete;

    GenerationPlan plan(const PromptItem& item, int index, UsedPaths& used_paths);
    GenerationPlan fallback(const PromptItem& item, int index, UsedPaths& used_paths);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The plan recorded for an item that build_generation_plan refuses (a blank prompt, a
// transparent background with JPEG output): the settings' values as they stand, without the
// defaults and compatibility rules of planning, so that it never refuses. Provider and mode are
// normalized; prompt and final prompt are the item's trimmed prompt (no prefix or suffix); the
// background is empty. ComfyUI: size, quality and, in video mode, seconds WORKFLOW_DEFINED, the
// model as a plan names it, normalize_local_output_format. OpenAI video: size, seconds and
// quality unchanged, the model normalized for video, "mp4". OpenAI image: size and quality
// unchanged, the model normalized for images, normalize_output_format. The output path is made
// unique as in planning; `used_paths` is read but never inserted into.
GenerationPlan build_fallback_plan(const PromptItem& item, int index, const RunSettings& settings,
                                   const std::filesystem::path& output_folder,
                                   UsedPaths& used_paths);

// The plan values of every item (all but output_path and filename), without a look at any
// folder; an item that cannot be planned has none.
std::vector<std::optional<GenerationPlan>> plan_values(const PromptItems& items,
                                                       const RunSettings& settings);

// Non-empty trimmed texts in the order prefix, prompt, suffix, joined by one blank.
std::string apply_prompt_wrappers(std::string_view prompt, std::string_view prefix,
                                  std::string_view suffix);

// "auto", "opaque" or "transparent": the item's own valid background, else the transparent
// setting, else a transparency hint in the final prompt, else "opaque".
std::string resolve_background(const PromptItem& item, const RunSettings& settings,
                               std::string_view final_prompt);

// One row per item in order, planned against settings.output_folder (or ".") with a used set of
// its own. Writes nothing. The first planning failure is thrown and no rows are returned.
// Items must not be null.
// `name_positions`, when given, holds each item's 1-based position in the whole list: it is
// the row's number and numbers the name, as BatchGenerator::run does.
std::vector<PreviewRow> build_preview_rows(const PromptItems& items, const RunSettings& settings,
                                           const std::vector<int>& name_positions = {});

// The rows of build_preview_rows one at a time, without keeping them (a list of millions of
// prompts): `row` is called with each in order, and the row it is given is reused for the
// next. A planning failure is thrown when it is met, after the rows before it.
void for_each_preview_row(const PromptItems& items, const RunSettings& settings,
                          const std::vector<int>& name_positions,
                          const std::function<void(const PreviewRow&)>& row);

// The preview in two steps, as a run that leaves some items out (skip what is done) plans it:
// every item's plan values once, then the rows. The items left out keep their values with "-"
// as row and file name; the others are named under their 1-based position in the whole list,
// with a used set of their own, as BatchGenerator::run names them. Without items left out the
// rows are build_preview_rows's.
class PreviewPlans {
  public:
    // Plans the values of every item against settings.output_folder (or "."); the first item
    // that cannot be planned throws as build_preview_rows does. Items must not be null.
    PreviewPlans(const PromptItems& items, RunSettings settings);
    ~PreviewPlans();
    PreviewPlans(const PreviewPlans&) = delete;
    PreviewPlans& operator=(const PreviewPlans&) = delete;

    // Every item's plan values (without output_path and filename), in item order; each is set.
    const std::vector<std::optional<GenerationPlan>>& values() const;
    // One row per item in order; `left_out` marks items by index (missing marks are false).
    // Looks at the disk as build_preview_rows does; writes nothing.
    std::vector<PreviewRow> rows(const std::vector<bool>& left_out) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tk
