/*
 * Converts four enums to and from text through one constexpr table each, where an enumerator's
 * numeric value is its index. Writing indexes the table and parsing searches it, so both
 * directions share one spelling; the stream operators go through to_text.
 */
#include "batch_image_generator/enums.h"

#include <array>
#include <cstddef>
#include <ostream>

namespace tk {
namespace {

// Text forms in the order of the enumerators.
constexpr std::array<std::string_view, 2> PROVIDER_TEXTS = {"openai", "comfyui"};
constexpr std::array<std::string_view, 2> GENERATION_MODE_TEXTS = {"image", "video"};
constexpr std::array<std::string_view, 2> ENTRY_STATUS_TEXTS = {"success", "failure"};
// A new RunStatus needs its text at the matching position, or to_text throws or returns a
// neighbour's text.
constexpr std::array<std::string_view, 4> RUN_STATUS_TEXTS = {"running", "completed", "cancelled",
                                                              "interrupted"};

template <typename Enum, std::size_t N>
std::string_view text_of(const std::array<std::string_view, N>& texts, Enum value) {
    // The bounds check in at() makes a value outside the enumerators, such as 2 cast to Provider,
    // throw std::out_of_range instead of reading past the table.
    return texts.at(static_cast<std::size_t>(value));
}

// Enum comes first because the arguments cannot deduce it: callers name it, and N follows from the
// table.
template <typename Enum, std::size_t N>
std::optional<Enum> value_of(const std::array<std::string_view, N>& texts, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (texts[i] == text) {
            // The cast relies on enumerators counting from 0 without gaps: "cancelled" matches at
            // i = 2, which is RunStatus::cancelled.
            return static_cast<Enum>(i);
        }
    }
    return std::nullopt;
}

}  // namespace

std::string_view to_text(Provider value) {
    return text_of(PROVIDER_TEXTS, value);
}

std::string_view to_text(GenerationMode value) {
    return text_of(GENERATION_MODE_TEXTS, value);
}

std::string_view to_text(EntryStatus value) {
    return text_of(ENTRY_STATUS_TEXTS, value);
}

std::string_view to_text(RunStatus value) {
    return text_of(RUN_STATUS_TEXTS, value);
}

std::optional<Provider> parse_provider(std::string_view text) {
    return value_of<Provider>(PROVIDER_TEXTS, text);
}

std::optional<GenerationMode> parse_generation_mode(std::string_view text) {
    return value_of<GenerationMode>(GENERATION_MODE_TEXTS, text);
}

std::optional<EntryStatus> parse_entry_status(std::string_view text) {
    return value_of<EntryStatus>(ENTRY_STATUS_TEXTS, text);
}

std::optional<RunStatus> parse_run_status(std::string_view text) {
    return value_of<RunStatus>(RUN_STATUS_TEXTS, text);
}

std::ostream& operator<<(std::ostream& out, Provider value) {
    return out << to_text(value);
}

std::ostream& operator<<(std::ostream& out, GenerationMode value) {
    return out << to_text(value);
}

std::ostream& operator<<(std::ostream& out, EntryStatus value) {
    return out << to_text(value);
}

std::ostream& operator<<(std::ostream& out, RunStatus value) {
    return out << to_text(value);
}

}  // namespace tk
