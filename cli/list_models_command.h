#pragma once
// --list-models: the models an engine offers, one per line on stdout.

#include <string>

namespace tk::cli {

// Prints the model folders (folder empty) or the models of one folder, one per line.
int list_comfyui_models_command(const std::string& server_url, const std::string& folder);

// Prints the OpenAI account's image models, then its video models, one per line in the listed
// order, each with its shutdown date when the list names one. The key and address come from the
// environment as for a run.
int list_openai_models_command();

}  // namespace tk::cli
