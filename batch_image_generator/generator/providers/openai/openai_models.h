#pragma once
// The models an OpenAI account can use (GET /models), and the check of a run's model against
// them before anything is sent for generation.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch_image_generator/enums.h"
#include "batch_image_generator/generator/providers/openai/openai_client.h"
#include "batch_image_generator/support/json.h"

namespace tk {

// How many days ahead a model's shutdown is worth a warning.
inline constexpr int OPENAI_SHUTDOWN_WARNING_DAYS = 30;

struct OpenAIModel {
    std::string id;
    // The day the service stops serving the model, when the list names one.
    std::optional<std::chrono::sys_days> shutdown_date;
};

// The models of a GET /models answer, in the order listed. Entries without a text id are left
// out; a shutdown_date that is not a YYYY-MM-DD date counts as none.
std::vector<OpenAIModel> read_openai_models(const Json& answer);

// Image models: ids beginning gpt-image, chatgpt-image or dall-e. Video models: ids beginning
// sora.
bool is_openai_image_model(std::string_view id);
bool is_openai_video_model(std::string_view id);

// "YYYY-MM-DD".
std::string date_text(std::chrono::sys_days day);

// Reads the account's list through `client` (GET /models). Throws ProviderError with a readable
// message when the key is refused (the service's own 401 text is not passed on, as it quotes
// part of the key) or the answer holds no model list; the client's other errors unchanged.
std::vector<OpenAIModel> fetch_openai_models(OpenAIClient& client);

// The model menu's choices of one mode: `described` first, then the ids of `account` that are
// of `mode`, not among them and not shut down before `today`, in the listed order.
std::vector<std::string> openai_model_choices(const std::vector<std::string>& described,
                                              const std::vector<OpenAIModel>& account,
                                              GenerationMode mode, std::chrono::sys_days today);

// One line of the model listing: the id, and "  (shuts down YYYY-MM-DD)" or
// "  (shut down YYYY-MM-DD)" when the list names a shutdown date.
std::string openai_model_line(const OpenAIModel& model, std::chrono::sys_days today);

// What the notes say about `model` when the account lists it with a shutdown date: "`{model}`
// shuts down on YYYY-MM-DD." (or "was shut down on" when the day has passed); empty otherwise.
std::string openai_shutdown_note(std::string_view model, const std::vector<OpenAIModel>& account,
                                 std::chrono::sys_days today);

// Checks `model` (as the run will send it) against the account's list before the run: reads
// GET /models once through `client`. Throws StartRefusedError when the key is refused (401),
// the address cannot be reached, or the list can be read and the model is not in it or was
// shut down before `today`; the message names the model and the account's models of `mode`
// (the nearest one when the name looks like a slip). Calls `notice` with a warning when the
// model shuts down within OPENAI_SHUTDOWN_WARNING_DAYS, and with a notice when the server has
// no list (404) or its list cannot be read: the run then goes on unchecked.
void check_openai_model(OpenAIClient& client, std::string_view model, GenerationMode mode,
                        std::chrono::sys_days today,
                        const std::function<void(const std::string&)>& notice);

}  // namespace tk
