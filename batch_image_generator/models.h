#pragma once
// The two plain records passed between every stage: one prompt row and the settings of a run.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "batch_image_generator/support/json.h"

namespace tk {

// One prompt row to generate. Never modified after it was made; shared through PromptItemPtr.
//
// The text fields are views into text kept by whatever made the item: the items of one parse
// (parsing.h) or of make_prompt_item live in one shared block together with their text, and a
// PromptItemPtr keeps that block alive. So that no view outlives its text an item cannot be
// copied; it is passed by reference or shared through PromptItemPtr. An item filled in by hand
// (in a test, say) must view text that outlives it, such as string literals.
struct PromptItem {
    std::string_view prompt = {};
    std::string_view asset_id = {};
    std::string_view category = {};
    std::string_view filename_prefix = {};
    std::string_view background = {};
    std::string_view size = {};
    std::string_view quality = {};
    std::string_view seconds = {};
    std::string_view source = {};
    int row_number = 0;

    // Movable, not copyable (see above); keeps the record an aggregate.
    struct NotCopyable {
        NotCopyable() = default;
        NotCopyable(NotCopyable&&) = default;
        NotCopyable& operator=(NotCopyable&&) = default;
    };
    [[no_unique_address]] NotCopyable not_copyable = {};

    // All fields in declaration order, values unchanged.
    Json as_dict() const;
};

// The values of one item as owned text, for making an item by hand (make_prompt_item).
struct PromptItemValues {
    std::string prompt = {};
    std::string asset_id = {};
    std::string category = {};
    std::string filename_prefix = {};
    std::string background = {};
    std::string size = {};
    std::string quality = {};
    std::string seconds = {};
    std::string source = {};
    int row_number = 0;
};

using PromptItemPtr = std::shared_ptr<const PromptItem>;
using PromptItems = std::vector<PromptItemPtr>;

// An item holding exactly `values` (nothing trimmed or normalised), owning its text.
PromptItemPtr make_prompt_item(PromptItemValues values);

// Every setting of one batch run, as taken from the window (or the command line) at start.
struct RunSettings {
    std::string provider;
    std::string generation_mode;
    std::string model;
    std::string custom_model;
    std::string size;
    std::string quality;
    std::string output_format;
    std::string video_seconds;
    bool transparent_background = false;
    std::string filename_prefix;
    std::string prompt_prefix;
    std::string prompt_suffix;
    std::string output_folder;
    std::string local_preset{};
    std::string local_server_url{};
    std::string local_workflow_path{};
    std::string local_output_format{};
    std::string local_prompt_node{};
    std::string local_prompt_input{};
    std::string local_model_folder{};
    std::string local_model_name{};
    std::string local_model_node{};
    std::string local_model_input{};
    std::string local_negative_prompt{};
    std::string local_negative_prompt_node{};
    std::string local_negative_prompt_input{};
    int max_retries = 2;
    int output_compression = 90;

    // All fields in declaration order, values unchanged; stored as a run record's `settings`.
    Json as_dict() const;
};

}  // namespace tk
