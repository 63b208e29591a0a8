#pragma once
// The fixed value sets the engine works with: the provider, the generation mode, a result
// entry's status and a run record's status. Each value has one text form, the one that
// manifest.json, generation_log.csv, the events and the command line use: to_text gives it and
// the parse function reads it back, exactly (no trimming, no case folding). Free-form settings
// go through normalize_provider and normalize_generation_mode (settings_rules.h) instead.

#include <iosfwd>
#include <optional>
#include <string_view>

namespace tk {

enum class Provider { openai, comfyui };

enum class GenerationMode { image, video };

// The outcome of one item, as its result entry records it.
enum class EntryStatus { success, failure };

// A run record's state: running from its start; completed or cancelled when it ends; interrupted
// when its process died first or the records could not be kept.
enum class RunStatus { running, completed, cancelled, interrupted };

std::string_view to_text(Provider value);
std::string_view to_text(GenerationMode value);
std::string_view to_text(EntryStatus value);
std::string_view to_text(RunStatus value);

// The value whose text form is exactly `text`; nothing for any other text.
std::optional<Provider> parse_provider(std::string_view text);
std::optional<GenerationMode> parse_generation_mode(std::string_view text);
std::optional<EntryStatus> parse_entry_status(std::string_view text);
std::optional<RunStatus> parse_run_status(std::string_view text);

// The text form, so that values print readably (test failures included).
std::ostream& operator<<(std::ostream& out, Provider value);
std::ostream& operator<<(std::ostream& out, GenerationMode value);
std::ostream& operator<<(std::ostream& out, EntryStatus value);
std::ostream& operator<<(std::ostream& out, RunStatus value);

}  // namespace tk
