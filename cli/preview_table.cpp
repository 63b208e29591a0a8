#include "cli/preview_table.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "batch_image_generator/generator/planning/settings_rules.h"
#include "batch_image_generator/support/files.h"
#include "batch_image_generator/support/json_text.h"
#include "batch_image_generator/support/text.h"
#include "cli/terminal_text.h"

namespace tk::cli {
namespace {

// The column "Inputs" follows when some row sets workflow inputs.
const std::vector<std::string> HEADINGS = {"Row",  "Mode",    "Prompt",  "Category",  "Filename",
                                           "Size", "Seconds", "Quality", "Background"};
// Long prompts are shortened in the text table so that one row stays one line.
constexpr size_t PROMPT_WIDTH = 60;

size_t display_width(const std::string& text) {
    return to_code_points(text).size();
}

std::string shorten(const std::string& text, size_t width) {
    const std::u32string cps = to_code_points(text);
    if (cps.size() <= width) {
        return text;
    }
    std::string out;
    for (size_t i = 0; i + 1 < width; ++i) {
        append_utf8(out, cps[i]);
    }
    append_utf8(out, U'\u2026');
    return out;
}

// The cells of a row as the table shows them: the nine columns, then Inputs ("-" for none);
// control characters escaped, line breaks in the prompt made blanks, the prompt shortened.
std::vector<std::string> cells(const PreviewRow& row) {
    std::vector<std::string> line = {
        row.row,  row.mode,    row.prompt,  row.category,   row.filename,
        row.size, row.seconds, row.quality, row.background, row.inputs.empty() ? "-" : row.inputs};
    // Line breaks inside a prompt would break the table's rows.
    for (char& ch : line[2]) {
        if (ch == '\n' || ch == '\r' || ch == '\t') {
            ch = ' ';
        }
    }
    for (std::string& cell : line) {
        cell = terminal_text(cell);
    }
    line[2] = shorten(line[2], PROMPT_WIDTH);
    return line;
}

}  // namespace

void print_preview_table(std::ostream& out, const PreviewRowSource& rows) {
    // Two passes over the rows, the first for the widths of the columns, so that no row is
    // kept: a list may hold millions.
    std::vector<std::string> headings = HEADINGS;
    headings.emplace_back("Inputs");
    std::vector<size_t> widths(headings.size());
    for (size_t c = 0; c < headings.size(); ++c) {
        widths[c] = display_width(headings[c]);
    }
    bool with_inputs = false;
    rows([&](const PreviewRow& row) {
        with_inputs = with_inputs || !row.inputs.empty();
        const std::vector<std::string> line = cells(row);
        for (size_t c = 0; c < line.size(); ++c) {
            widths[c] = std::max(widths[c], display_width(line[c]));
        }
    });
    // The column "Inputs" follows when some row sets workflow inputs.
    const size_t columns = with_inputs ? headings.size() : headings.size() - 1;
    const auto print_line = [&](const std::vector<std::string>& values) {
        std::string text;
        for (size_t c = 0; c < columns; ++c) {
            const std::string& value = values[c];
            text += value;
            if (c + 1 < columns) {
                text.append(widths[c] - display_width(value) + 2, ' ');
            }
        }
        while (!text.empty() && text.back() == ' ') {
            text.pop_back();
        }
        out << text << '\n';
    };
    print_line(headings);
    rows([&](const PreviewRow& row) { print_line(cells(row)); });
}

void print_preview_table(std::ostream& out, const std::vector<PreviewRow>& rows) {
    print_preview_table(out, [&rows](const std::function<void(const PreviewRow&)>& row) {
        for (const PreviewRow& each : rows) {
            row(each);
        }
    });
}

void print_preview_json(std::ostream& out, const std::vector<PreviewRow>& rows) {
    for (const auto& row : rows) {
        Json line = row.to_json();
        line["provider"] = row.provider;
        line["model"] = row.model;
        line["output_format"] = row.output_format;
        std::error_code error;
        const std::filesystem::path full =
            std::filesystem::absolute(path_from_utf8(row.output_path), error);
        line["output_path"] = error ? row.output_path : path_to_utf8(full.lexically_normal());
        out << terminal_json(line) << '\n';
    }
}

std::string preview_summary(const RunSettings& settings, std::size_t requests) {
    const bool comfyui = normalize_provider(settings.provider) == Provider::comfyui;
    const GenerationMode mode = normalize_generation_mode(settings.generation_mode);
    std::string model;
    std::string format;
    if (comfyui) {
        model = trim(settings.local_model_name).empty() ? "as in the workflow"
                                                        : trim(settings.local_model_name);
        format = normalize_local_output_format(settings.local_output_format, mode);
    } else {
        model = normalize_model_for_mode(settings.model, mode, settings.custom_model);
        format = normalize_output_format(settings.output_format, mode);
    }
    const std::string folder =
        trim(settings.output_folder).empty() ? "." : trim(settings.output_folder);
    std::error_code error;
    const std::filesystem::path full = std::filesystem::absolute(path_from_utf8(folder), error);
    return terminal_text(std::string(comfyui ? "ComfyUI" : "OpenAI") + " " +
                         std::string(to_text(mode)) + " batch: model " + model + ", output " +
                         format + ", folder " +
                         (error ? folder : path_to_utf8(full.lexically_normal())) + ", " +
                         std::to_string(requests) + (requests == 1 ? " request." : " requests."));
}

}  // namespace tk::cli
