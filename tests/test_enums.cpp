#include "batch_image_generator/enums.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tk {
namespace {

// Every value with the text the records hold for it, and texts that name no value.
template <typename Enum>
struct TextTable {
    std::optional<Enum> (*parse)(std::string_view);
    std::vector<std::pair<Enum, std::string_view>> values;
    std::vector<std::string_view> rejected;
};

template <typename Enum>
void expect_round_trip(const TextTable<Enum>& table) {
    for (const auto& [value, text] : table.values) {
        EXPECT_EQ(to_text(value), text);
        EXPECT_EQ(table.parse(text), value) << text;
    }
    for (const std::string_view text : table.rejected) {
        EXPECT_EQ(table.parse(text), std::nullopt) << "'" << text << "'";
    }
}

TEST(Enums, TextFormsRoundTripAndOtherTextsAreRejected) {
    expect_round_trip(
        TextTable<Provider>{parse_provider,
                            {{Provider::openai, "openai"}, {Provider::comfyui, "comfyui"}},
                            {"", "OpenAI", " openai", "comfyui ", "ComfyUI", "local", "image"}});
    expect_round_trip(TextTable<GenerationMode>{
        parse_generation_mode,
        {{GenerationMode::image, "image"}, {GenerationMode::video, "video"}},
        {"", "Image", "video\n", "VIDEO", "clip", "openai"}});
    expect_round_trip(TextTable<EntryStatus>{
        parse_entry_status,
        {{EntryStatus::success, "success"}, {EntryStatus::failure, "failure"}},
        {"", "Success", "SUCCESS", "failed", "skipped", "completed"}});
    expect_round_trip(TextTable<RunStatus>{
        parse_run_status,
        {{RunStatus::running, "running"},
         {RunStatus::completed, "completed"},
         {RunStatus::cancelled, "cancelled"},
         {RunStatus::interrupted, "interrupted"}},
        {"", "Running", " running", "canceled", "finished", "failure", "success"}});
}

}  // namespace
}  // namespace tk
