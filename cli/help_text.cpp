#include "cli/help_text.h"

#include <algorithm>
#include <sstream>
#include <string_view>
#include <vector>

#include "batch_image_generator/generator/planning/option_lists.h"
#include "batch_image_generator/generator/providers/openai/openai_client.h"
#include "batch_image_generator/local_presets.h"
#include "cli/exit_codes.h"

namespace tk::cli {
namespace {

constexpr std::size_t WIDTH = 80;
constexpr std::string_view INDENT = "                   ";  // under the first value of a row

// One row: `head` padded to the indent, then `label` and the values separated by commas,
// wrapped at WIDTH under the first value. When a value has blanks, every value is quoted, as the
// refusal of a value not accepted lists them.
std::string value_row(std::string_view head, std::string_view label,
                      const std::vector<std::string>& values) {
    std::string text = std::string(head);
    text.resize(INDENT.size(), ' ');
    std::string line = text + std::string(label);
    text.clear();
    const bool quote = std::any_of(values.begin(), values.end(), [](const std::string& value) {
        return value.find(' ') != std::string::npos;
    });
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::string value = values[i];
        if (quote) {
            value = "\"" + value + "\"";
        }
        value += i + 1 < values.size() ? "," : "";
        const bool first_on_line = line.size() <= INDENT.size() + label.size();
        if (!first_on_line && line.size() + 1 + value.size() > WIDTH) {
            text += line + "\n";
            line = std::string(INDENT) + std::string(label.size(), ' ') + value;
        } else {
            line += (first_on_line ? "" : " ") + value;
        }
    }
    return text + line + "\n";
}

}  // namespace

std::string accepted_values_help() {
    return "Accepted values:\n" + value_row("  --size", "images: ", IMAGE_SIZES) +
           value_row("", "video:  ", VIDEO_SIZES) +
           value_row("  --model", "images: ", IMAGE_MODELS) +
           value_row("", "video:  ", VIDEO_MODELS) + std::string(INDENT) +
           "(any other model name: --custom-model)\n" +
           value_row("  --local-preset", "", LOCAL_PRESET_OPTIONS);
}

std::string examples_help() {
    return "Examples (from the repository root):\n"
           "  tessaline-korvanta-batch examples/prompts.csv --output-folder out --quality high\n"
           "  tessaline-korvanta-batch examples/prompts.csv --output-folder out --openai-batch\n"
           "  tessaline-korvanta-batch examples/video_prompts.csv --generation-mode video \\\n"
           "      --output-folder clips\n"
           "  tessaline-korvanta-batch examples/prompts.csv --provider comfyui \\\n"
           "      --local-preset \"SDXL Base 1.0\" \\\n"
           "      --local-workflow-path examples/sdxl_text_to_image_api.json \\\n"
           "      --local-prompt-node \"Positive Prompt\" --output-folder out\n";
}

std::string help_footer() {
    std::ostringstream text;
    text << accepted_values_help() << "\n"
         << examples_help() << "\n"
         << "Environment:\n"
            "  OPENAI_API_KEY     the OpenAI API key (needed by the openai engine; never given as\n"
            "                     an option)\n"
            "  OPENAI_BASE_URL    another OpenAI-compatible address (default "
         << OPENAI_DEFAULT_BASE_URL
         << ")\n"
            "  OPENAI_ORG_ID      OpenAI organization sent with every request (optional)\n"
            "  OPENAI_PROJECT_ID  OpenAI project sent with every request (optional)\n"
            "\n"
            "Exit codes:\n"
         << "  " << EXIT_OK << "    every item succeeded\n"
         << "  " << EXIT_ITEMS_FAILED << "    at least one item failed\n"
         << "  " << EXIT_USAGE
         << "    usage error: an unknown option or refused value, prompts that cannot be\n"
            "       loaded, a failed start check\n"
         << "  " << EXIT_RECORDS << "    the run records could not be written\n"
         << "  " << EXIT_STOPPED
         << "  stopped by the user (Ctrl-C, SIGTERM or SIGHUP; a second one quits at once\n"
            "       with 128 + the signal's number)";
    return text.str();
}

}  // namespace tk::cli
