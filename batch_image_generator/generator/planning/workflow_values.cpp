#include "batch_image_generator/generator/planning/workflow_values.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "batch_image_generator/support/text.h"

namespace tk {

std::optional<SeedChoice> parse_seed_choice(std::string_view text) {
    const std::string value = trim_lower(text);
    if (value.empty() || value == "workflow") {
        return SeedChoice{};
    }
    if (value == "random") {
        return SeedChoice{SeedMode::random, 0};
    }
    std::int64_t start = 0;
    const char* end = value.data() + value.size();
    const auto [ptr, error] = std::from_chars(value.data(), end, start);
    if (error != std::errc() || ptr != end || start < 0) {
        return std::nullopt;
    }
    return SeedChoice{SeedMode::fixed, start};
}

SeedSource::SeedSource(SeedChoice choice) : choice_(choice), random_(std::random_device{}()) {}

std::optional<std::int64_t> SeedSource::seed_for(int position) {
    switch (choice_.mode) {
        case SeedMode::workflow:
            return std::nullopt;
        case SeedMode::random:
            return std::uniform_int_distribution<std::int64_t>(0, MAX_RANDOM_SEED)(random_);
        case SeedMode::fixed:
            break;
    }
    const std::int64_t step = std::max(position, 1) - 1;
    return choice_.start > std::numeric_limits<std::int64_t>::max() - step ? choice_.start
                                                                           : choice_.start + step;
}

std::optional<WorkflowInputKey> split_workflow_input_key(std::string_view key) {
    const std::size_t dot = key.rfind('.');
    if (dot == std::string_view::npos) {
        return std::nullopt;
    }
    WorkflowInputKey split{trim(key.substr(0, dot)), trim(key.substr(dot + 1))};
    if (split.node.empty() || split.input.empty()) {
        return std::nullopt;
    }
    return split;
}

std::optional<WorkflowInputSetting> parse_workflow_input_setting(std::string_view text) {
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) {
        return std::nullopt;
    }
    const auto key = split_workflow_input_key(text.substr(0, equals));
    if (!key) {
        return std::nullopt;
    }
    return WorkflowInputSetting{*key, trim(text.substr(equals + 1))};
}

Json workflow_input_value(std::string_view text) {
    const std::string lowered = trim_lower(text);
    if (lowered == "true" || lowered == "false") {
        return lowered == "true";
    }
    const std::string value = trim(text);
    if (value.empty()) {
        return std::string(text);
    }
    const char* end = value.data() + value.size();
    std::int64_t whole = 0;
    if (const auto [ptr, error] = std::from_chars(value.data(), end, whole);
        error == std::errc() && ptr == end) {
        return whole;
    }
    double number = 0;
    if (const auto [ptr, error] = std::from_chars(value.data(), end, number);
        error == std::errc() && ptr == end && std::isfinite(number)) {
        if (number == std::floor(number) && std::fabs(number) < 9.0e15) {
            return static_cast<std::int64_t>(number);
        }
        return number;
    }
    return std::string(text);
}

Json planned_workflow_inputs(const PromptItem& item, const RunSettings& settings) {
    // Each key where it is first set, with the value set last. Json's object finds a key by
    // walking its members, which grows with the square of a row's node: columns (a row may have
    // 100,000), so the keys are found here and the object is filled once they are known.
    std::vector<std::pair<std::string, Json>> members;
    std::unordered_map<std::string, std::size_t> position;
    const auto put = [&](const WorkflowInputKey& key, std::string_view value) {
        if (trim(value).empty()) {
            return;
        }
        std::string name = key.node + "." + key.input;
        const auto [at, added] = position.try_emplace(name, members.size());
        if (added) {
            members.emplace_back(std::move(name), workflow_input_value(value));
        } else {
            members[at->second].second = workflow_input_value(value);
        }
    };
    for (const std::string& setting : settings.workflow_inputs) {
        if (const auto parsed = parse_workflow_input_setting(setting)) {
            put(parsed->key, parsed->value);
        }
    }
    for (const auto& [key, value] : item.workflow_inputs) {
        if (const auto split = split_workflow_input_key(key)) {
            put(*split, value);
        }
    }
    Json inputs = Json::object();
    Json::object_t& object = inputs.get_ref<Json::object_t&>();
    object.reserve(members.size());
    for (auto& [name, value] : members) {
        // The names are distinct: appended without the object's own walk for an equal key.
        object.Container::emplace_back(std::move(name), std::move(value));
    }
    return inputs;
}

std::string describe_workflow_inputs(const Json& inputs) {
    std::string text;
    for (const auto& [key, value] : inputs.items()) {
        text += (text.empty() ? "" : "; ") + key + "=" +
                (value.is_string() ? value.get<std::string>() : value.dump());
    }
    return text;
}

PromptItems repeat_items(const PromptItems& items, int count) {
    PromptItems repeated;
    repeated.reserve(items.size() * static_cast<std::size_t>(std::max(count, 1)));
    for (const PromptItemPtr& item : items) {
        for (int i = 0; i < std::max(count, 1); ++i) {
            repeated.push_back(item);
        }
    }
    return repeated;
}

}  // namespace tk
