#include "batch_image_generator/generator/providers/openai/openai_models.h"

#include <algorithm>
#include <cstdio>

#include "batch_image_generator/generator/providers/provider.h"
#include "batch_image_generator/support/text.h"

namespace tk {
namespace {

std::optional<std::chrono::sys_days> parse_date(const Json& value) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    const std::string text = value.get<std::string>();
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
    char tail = 0;
    if (text.size() != 10 ||
        std::sscanf(text.c_str(), "%4d-%2u-%2u%c", &year, &month, &day, &tail) != 3) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month},
                                           std::chrono::day{day}};
    if (!date.ok()) {
        return std::nullopt;
    }
    return std::chrono::sys_days{date};
}

}  // namespace

std::vector<OpenAIModel> read_openai_models(const Json& answer) {
    std::vector<OpenAIModel> models;
    const auto data = answer.is_object() ? answer.find("data") : answer.end();
    if (!answer.is_object() || data == answer.end() || !data->is_array()) {
        return models;
    }
    for (const Json& entry : *data) {
        if (!entry.is_object()) {
            continue;
        }
        const auto id = entry.find("id");
        if (id == entry.end() || !id->is_string() || id->get<std::string>().empty()) {
            continue;
        }
        OpenAIModel model;
        model.id = id->get<std::string>();
        if (const auto shutdown = entry.find("shutdown_date"); shutdown != entry.end()) {
            model.shutdown_date = parse_date(*shutdown);
        }
        models.push_back(std::move(model));
    }
    return models;
}

bool is_openai_image_model(std::string_view id) {
    return id.starts_with("gpt-image") || id.starts_with("chatgpt-image") ||
           id.starts_with("dall-e");
}

bool is_openai_video_model(std::string_view id) {
    return id.starts_with("sora");
}

std::string date_text(std::chrono::sys_days day) {
    const std::chrono::year_month_day date{day};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return buf;
}

std::vector<OpenAIModel> fetch_openai_models(OpenAIClient& client) {
    Json answer;
    try {
        answer = client.list_models();
    } catch (const OpenAIStatusError& e) {
        if (e.status_code == 401) {
            throw ProviderError(
                "The OpenAI API did not accept the API key (HTTP 401). Set OPENAI_API_KEY to a "
                "valid key for this account and try again.");
        }
        throw;
    }
    const auto data = answer.is_object() ? answer.find("data") : answer.end();
    if (!answer.is_object() || data == answer.end() || !data->is_array()) {
        throw ProviderError("The answer of " + client.options().base_url +
                            "/models holds no model list.");
    }
    return read_openai_models(answer);
}

std::vector<std::string> openai_model_choices(const std::vector<std::string>& described,
                                              const std::vector<OpenAIModel>& account,
                                              GenerationMode mode, std::chrono::sys_days today) {
    std::vector<std::string> choices = described;
    for (const OpenAIModel& model : account) {
        const bool of_mode = mode == GenerationMode::video ? is_openai_video_model(model.id)
                                                           : is_openai_image_model(model.id);
        const bool shut_down = model.shutdown_date && *model.shutdown_date < today;
        if (of_mode && !shut_down &&
            std::find(choices.begin(), choices.end(), model.id) == choices.end()) {
            choices.push_back(model.id);
        }
    }
    return choices;
}

std::string openai_model_line(const OpenAIModel& model, std::chrono::sys_days today) {
    if (!model.shutdown_date) {
        return model.id;
    }
    return model.id + (*model.shutdown_date < today ? "  (shut down " : "  (shuts down ") +
           date_text(*model.shutdown_date) + ")";
}

std::string openai_shutdown_note(std::string_view model, const std::vector<OpenAIModel>& account,
                                 std::chrono::sys_days today) {
    for (const OpenAIModel& entry : account) {
        if (entry.id == model && entry.shutdown_date) {
            return "`" + entry.id +
                   (*entry.shutdown_date < today ? "` was shut down on " : "` shuts down on ") +
                   date_text(*entry.shutdown_date) + ".";
        }
    }
    return {};
}

void check_openai_model(OpenAIClient& client, std::string_view model, GenerationMode mode,
                        std::chrono::sys_days today,
                        const std::function<void(const std::string&)>& notice) {
    const std::string& base = client.options().base_url;
    const auto say = [&notice](const std::string& text) {
        if (notice) {
            notice(text);
        }
    };
    const std::string unchecked = "; the model " + single_quoted(model) + " is not checked.";
    Json answer;
    try {
        answer = client.list_models();
    } catch (const OpenAIStatusError& e) {
        if (e.status_code == 401) {
            throw StartRefusedError(
                "The OpenAI API did not accept the API key (HTTP 401). Set OPENAI_API_KEY to a "
                "valid key for this account and try again.");
        }
        if (e.status_code == 404) {
            say("The server at " + base + " does not list its models" + unchecked);
        } else {
            say("Could not read the model list at " + base + " (HTTP " +
                std::to_string(e.status_code) + ")" + unchecked);
        }
        return;
    } catch (const OpenAIConnectionError& e) {
        throw StartRefusedError("Could not reach the OpenAI API at " + base + ": " + e.what() +
                                " Check the network connection and OPENAI_BASE_URL.");
    } catch (const ProviderError&) {
        say("The model list at " + base + " could not be read" + unchecked);
        return;
    }
    const auto data = answer.is_object() ? answer.find("data") : answer.end();
    if (!answer.is_object() || data == answer.end() || !data->is_array()) {
        say("The model list at " + base + " could not be read" + unchecked);
        return;
    }

    const bool video = mode == GenerationMode::video;
    const std::vector<OpenAIModel> models = read_openai_models(answer);
    std::vector<std::string> usable;  // the account's models of this mode, not shut down
    const OpenAIModel* chosen = nullptr;
    for (const OpenAIModel& entry : models) {
        if (entry.id == model) {
            chosen = &entry;
        }
        const bool of_mode =
            video ? is_openai_video_model(entry.id) : is_openai_image_model(entry.id);
        if (of_mode && (!entry.shutdown_date || *entry.shutdown_date >= today)) {
            usable.push_back(entry.id);
        }
    }
    const auto account_models = [&usable, video] {
        if (usable.empty()) {
            return std::string(video ? " The account lists no video model."
                                     : " The account lists no image model.");
        }
        return std::string(video ? " The account's video models: "
                                 : " The account's image models: ") +
               comma_joined(usable) +
               ". Choose one of them (as a custom model if the menu lacks it).";
    };
    if (chosen == nullptr) {
        std::string message =
            "The model " + single_quoted(model) + " is not available to this OpenAI account.";
        if (const auto nearest = nearest_choice(model, usable)) {
            message += " Did you mean " + single_quoted(*nearest) + "?";
        }
        throw StartRefusedError(message + account_models());
    }
    if (chosen->shutdown_date && *chosen->shutdown_date < today) {
        throw StartRefusedError("The model " + single_quoted(model) + " was shut down on " +
                                date_text(*chosen->shutdown_date) + "." + account_models());
    }
    if (chosen->shutdown_date &&
        *chosen->shutdown_date - today <= std::chrono::days{OPENAI_SHUTDOWN_WARNING_DAYS}) {
        const auto days = (*chosen->shutdown_date - today).count();
        say("Warning: the model " + single_quoted(model) + " shuts down on " +
            date_text(*chosen->shutdown_date) + " (" +
            (days == 0 ? std::string("today") : "in " + std::to_string(days) + " day(s)") +
            "); move to another model before then.");
    }
}

}  // namespace tk
