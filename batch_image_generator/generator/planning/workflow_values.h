#pragma once
// Values a ComfyUI run writes into the workflow besides the prompt and the model: the seed of
// every item and the inputs set per row (`node:<node>.<input>` columns) or for the whole batch.

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "batch_image_generator/models.h"
#include "batch_image_generator/support/json.h"

namespace tk {

// The prefix of a prompt column or key that sets a workflow input ("node:KSampler.steps").
inline constexpr std::string_view WORKFLOW_INPUT_PREFIX = "node:";
// The input names that hold a seed on the sampler and noise nodes (KSampler, RandomNoise, ...).
inline constexpr std::string_view SEED_INPUT = "seed";
inline constexpr std::string_view NOISE_SEED_INPUT = "noise_seed";
// The largest seed a random choice gives (53 bits: exact in every JSON reader).
inline constexpr std::int64_t MAX_RANDOM_SEED = (std::int64_t{1} << 53) - 1;

enum class SeedMode { workflow, random, fixed };

struct SeedChoice {
    SeedMode mode = SeedMode::workflow;
    std::int64_t start = 0;  // the first item's seed when fixed
};

// "" and "workflow" (any case), "random", or a whole number from 0 on; nullopt otherwise.
std::optional<SeedChoice> parse_seed_choice(std::string_view text);

// Gives every item of a run its seed: none as in the workflow, a new random one, or the start
// plus the item's position less one (position 1 gets the start).
class SeedSource {
  public:
    explicit SeedSource(SeedChoice choice);
    std::optional<std::int64_t> seed_for(int position);

  private:
    SeedChoice choice_;
    std::mt19937_64 random_;
};

// "<node>.<input>" split at its last point, both parts trimmed; nullopt when either is empty.
struct WorkflowInputKey {
    std::string node;
    std::string input;
};
std::optional<WorkflowInputKey> split_workflow_input_key(std::string_view key);

// "<node>.<input>=<value>" (a --set value) split at its first "="; nullopt when the key is not
// a node and an input or there is no "=".
struct WorkflowInputSetting {
    WorkflowInputKey key;
    std::string value;
};
std::optional<WorkflowInputSetting> parse_workflow_input_setting(std::string_view text);

// The JSON value sent for a written value: true and false (any case) as booleans, a text that
// reads as a number as a number (an integer when it has no fraction), any other text as text.
Json workflow_input_value(std::string_view text);

// The inputs an item sets, "<node>.<input>" to the value to send, in order: the settings'
// values first, then the row's own, a row's value replacing the setting's for the same input.
// Empty values and keys that are not "<node>.<input>" set nothing.
Json planned_workflow_inputs(const PromptItem& item, const RunSettings& settings);

// "KSampler.steps=30; Canvas.width=768": the inputs of planned_workflow_inputs as text.
std::string describe_workflow_inputs(const Json& inputs);

// `items` with every item repeated `count` times in a row (1 leaves them as they are).
PromptItems repeat_items(const PromptItems& items, int count);
// Bounds of the "results per prompt" setting.
inline constexpr int MIN_RESULTS_PER_PROMPT = 1;
inline constexpr int MAX_RESULTS_PER_PROMPT = 16;

}  // namespace tk
