#pragma once
// The texts of the window's notes card: what the current engine, mode, model or local preset
// means for a run. Pure functions of the settings.

#include <string>

#include "batch_image_generator/models.h"

namespace tk {

struct ModelGuidance {
    std::string title;
    // Paragraphs separated by one blank line; no line break at either end.
    std::string body;
};

// Builds the notes from a settings snapshot. Every text is read trimmed; the engine and mode
// are also lower-cased. A model override of "" or "workflow-defined" means none.
ModelGuidance build_model_guidance(const RunSettings& settings);

}  // namespace tk
