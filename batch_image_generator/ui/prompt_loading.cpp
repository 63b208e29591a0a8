// The Prompt Queue card's actions: load from the text box, upload a file, open and reload the
// default prompt file, and the default prompt file itself.

#include <QString>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

#include "batch_image_generator/generator/planning/naming.h"
#include "batch_image_generator/parsing.h"
#include "batch_image_generator/support/atomic_file.h"
#include "batch_image_generator/support/errors.h"
#include "batch_image_generator/support/text.h"
#include "batch_image_generator/ui/main_window.h"
#include "batch_image_generator/ui/prompt_queue_card.h"

namespace tk::ui {
namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
constexpr const char* LINE_END = "\r\n";
#else
constexpr const char* LINE_END = "\n";
#endif

constexpr const char* PROMPT_TEMPLATE_LINES[] = {
    "# Put one prompt per line.",
    "# Save this file, then click Reload Current File in the app.",
    "# Switch Type to video if you want MP4 clips instead of images.",
    "# Tessaline Korvanta can target OpenAI or your own local ComfyUI workflows.",
    "# If you want your structured JSON list, use Upload File and choose "
    "velstrand_asset_prompts.json.",
};

std::string count_text(std::size_t count) {
    return std::to_string(count) + " prompt(s)";
}

bool has_txt_extension(const fs::path& path) {
    return to_lower(path_to_utf8(path.extension())) == ".txt";
}

// The whole file as bytes, or nothing when it cannot be read.
std::optional<std::string> read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return std::move(bytes).str();
}

// Why a file could not be read, in words.
std::string read_failure_reason(const std::exception& error) {
    if (const auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&error)) {
        return fs_error->code().message();
    }
    return error.what();
}

}  // namespace

void BatchImageGeneratorApp::load_items(PromptItems items) {
    loaded_items_ = std::move(items);
    _reset_progress_counts();
    refresh_preview();
    _update_action_buttons();
}

void BatchImageGeneratorApp::load_from_text() {
    const std::string text = trim(prompt_queue_->prompt_text().toStdString());
    PromptItems items;
    try {
        items = parse_text_prompts(text);
    } catch (const InvalidContentError& error) {
        dialogs.show_error(QStringLiteral("No prompts found"),
                           QString::fromStdString(error.what()));
        return;
    }
    loaded_items_ = std::move(items);
    prompt_queue_->mark_loaded();
    current_prompt_file_.reset();
    window_settings_.source_var.set("Loaded " + count_text(loaded_items_.size()) +
                                    " from text box");
    _reset_progress_counts();
    refresh_preview();
    log("Loaded " + count_text(loaded_items_.size()) + " from pasted text.");
    _update_action_buttons();
}

void BatchImageGeneratorApp::load_from_file() {
    const QString chosen = dialogs.choose_file(
        QStringLiteral("Choose a prompt file"),
        QStringLiteral("Prompt files (*.txt *.csv *.json *.jsonl);;Text files (*.txt);;CSV files "
                       "(*.csv);;JSON files (*.json *.jsonl)"));
    if (chosen.isEmpty()) {
        return;
    }
    _load_from_file_path(path_from_utf8(chosen.toStdString()), true);
}

void BatchImageGeneratorApp::_load_from_file_path(const fs::path& path, bool log_action,
                                                  bool reloading) {
    const std::string name = path_to_utf8(path.filename());
    const std::string shown_path = path_to_utf8(path);
    PromptItems items;
    try {
        items = parse_prompt_file(path);
    } catch (const InvalidContentError& error) {
        // The empty-or-invalid state: nothing loaded, the failed items and counters kept.
        loaded_items_.clear();
        run_state_.set_loaded_count(0);
        current_prompt_file_ = path;
        window_settings_.source_var.set(name + " is empty or invalid");
        std::error_code exists_error;
        if (has_txt_extension(path) && fs::exists(path, exists_error)) {
            const std::optional<std::string> bytes = read_whole_file(path);
            // Text that is not UTF-8 cannot be shown: the box is emptied instead.
            prompt_queue_->set_prompt_text(
                bytes && is_valid_utf8(*bytes) ? QString::fromStdString(*bytes) : QString());
        }
        refresh_preview();
        _update_action_buttons();
        if (log_action) {
            log("Could not load prompt file " + shown_path + ": " + error.what());
        }
        return;
    } catch (const std::exception& error) {
        // The file could not be read at all: everything stays as it was.
        const std::string reason = read_failure_reason(error);
        if (log_action) {
            dialogs.show_error(QStringLiteral("Could not load prompt file"),
                               QString::fromStdString(shown_path + ": " + reason));
        }
        log("Could not load prompt file " + shown_path + ": " + reason);
        return;
    }

    loaded_items_ = std::move(items);
    current_prompt_file_ = path;
    if (has_txt_extension(path)) {
        if (const std::optional<std::string> bytes = read_whole_file(path)) {
            prompt_queue_->set_prompt_text(QString::fromStdString(*bytes));
        }
    }
    // The box (kept as it is for a CSV or JSON list) is not run in place of the file.
    prompt_queue_->mark_loaded();
    window_settings_.source_var.set("Loaded " + count_text(loaded_items_.size()) + " from " + name);
    _reset_progress_counts();
    refresh_preview();
    _update_action_buttons();
    if (log_action) {
        log(std::string(reloading ? "Reloaded " : "Loaded ") + count_text(loaded_items_.size()) +
            " from file: " + shown_path);
    }
}

void BatchImageGeneratorApp::_ensure_prompt_template() {
    const fs::path path = paths().prompt_template_path();
    std::error_code error;
    if (fs::symlink_status(path, error).type() != fs::file_type::not_found && !error) {
        prompt_template_error_.clear();
        return;
    }
    std::string content;
    for (const char* line : PROMPT_TEMPLATE_LINES) {
        content += line;
        content += LINE_END;
    }
    try {
        write_file_atomically(path, content);
        prompt_template_error_.clear();
    } catch (const std::exception& failure) {
        prompt_template_error_ =
            std::string("The default prompt file could not be created: ") + failure.what();
    }
}

bool BatchImageGeneratorApp::_prompt_template_ready_or_report(const char* dialog_title) {
    _ensure_prompt_template();
    if (prompt_template_error_.empty()) {
        return true;
    }
    dialogs.show_error(QString::fromLatin1(dialog_title),
                       QString::fromStdString(prompt_template_error_));
    log(std::string(dialog_title) + ": " + prompt_template_error_);
    return false;
}

void BatchImageGeneratorApp::_load_prompt_template_if_available() {
    current_prompt_file_ = paths().prompt_template_path();
    if (!prompt_template_error_.empty()) {
        // The window opens without prompts; one line says why.
        log(prompt_template_error_);
        return;
    }
    _load_from_file_path(*current_prompt_file_, false);
}

void BatchImageGeneratorApp::open_prompt_template() {
    if (!_prompt_template_ready_or_report("Could not open prompt file")) {
        return;
    }
    const fs::path path = paths().prompt_template_path();
    try {
        open_path_in_system_app(path);
    } catch (const std::exception& error) {
        dialogs.show_error(QStringLiteral("Could not open prompt file"),
                           QString::fromStdString(error.what()));
        log(std::string("Could not open prompt file: ") + error.what());
        return;
    }
    log("Opened prompt file: " + path_to_utf8(path));
}

void BatchImageGeneratorApp::reload_current_prompt_file() {
    const fs::path target = current_prompt_file_.value_or(paths().prompt_template_path());
    if (target == paths().prompt_template_path()) {
        if (!_prompt_template_ready_or_report("Could not reload prompt file")) {
            return;
        }
    } else {
        _ensure_prompt_template();
    }
    _load_from_file_path(target, true, true);
}

}  // namespace tk::ui
