#include "batch_image_generator/generator/run/error_rules.h"

#include <array>
#include <cerrno>
#include <string>
#include <typeinfo>

#include "batch_image_generator/generator/providers/service_error.h"
#include "batch_image_generator/support/text.h"

#if defined(__GNUG__)
#include <cxxabi.h>

#include <cstdlib>
#endif

namespace tk {
namespace {

constexpr std::string_view BILLING_MESSAGE =
    "OpenAI billing hard limit reached. Your API account cannot generate more assets until you "
    "add credits or raise the allowed spend in the OpenAI billing dashboard.";
constexpr std::string_view QUOTA_MESSAGE =
    "OpenAI API quota exceeded. Check your billing, credits, and usage limits in the OpenAI "
    "dashboard, then retry.";
constexpr std::string_view COMFYUI_UNREACHABLE_MESSAGE =
    "Could not reach your local ComfyUI server. Start ComfyUI, confirm the API is available, "
    "and verify the server URL in the app.";

struct Rewrite {
    std::array<std::string_view, 2> triggers;
    std::string_view message;
};

// Checked in order; the first row with a trigger in the lower-cased message wins.
constexpr std::array<Rewrite, 3> REWRITES{{
    {{"billing_hard_limit_reached", "billing hard limit has been reached"}, BILLING_MESSAGE},
    {{"insufficient_quota", "exceeded your current quota"}, QUOTA_MESSAGE},
    {{"could not reach comfyui", ""}, COMFYUI_UNREACHABLE_MESSAGE},
}};

constexpr std::array<std::string_view, 5> ACCOUNT_BLOCKING_PATTERNS{
    "billing hard limit", "billing_hard_limit_reached", "insufficient_quota",
    "exceeded your current quota", "plan and billing details"};

// The name of an error's kind, without namespaces: "ProviderError", "runtime_error".
std::string kind_name_of(const std::exception& error) {
    if (const auto* own = dynamic_cast<const Error*>(&error)) {
        return own->kind_name();
    }
    std::string name = typeid(error).name();
#if defined(__GNUG__)
    int status = 0;
    char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status == 0 && demangled != nullptr) {
        name = demangled;
    }
    std::free(demangled);
#endif
    const size_t template_start = name.find('<');
    const size_t last_scope = name.rfind("::", template_start);
    if (last_scope != std::string::npos) {
        name.erase(0, last_scope + 2);
    }
    return name.empty() ? "Error" : name;
}

bool contains(std::string_view text, std::string_view pattern) {
    return !pattern.empty() && text.find(pattern) != std::string_view::npos;
}

bool is_transient_status(int status_code) {
    return status_code == 408 || status_code == 409 || status_code == 429 || status_code >= 500;
}

}  // namespace

std::string format_error(const std::exception& error) {
    try {
        std::string message = trim(error.what());
        if (message.empty()) {
            message = kind_name_of(error);
        }
        for (char& c : message) {
            if (c == '\n') {
                c = ' ';
            }
        }
        const std::string lowered = to_lower(message);
        for (const Rewrite& rewrite : REWRITES) {
            for (std::string_view trigger : rewrite.triggers) {
                if (contains(lowered, trigger)) {
                    return std::string(rewrite.message);
                }
            }
        }
        return message;
    } catch (...) {
        // Only an allocation failure can end up here.
        return "Error";
    }
}

bool is_account_blocking_error_message(std::string_view message) {
    try {
        const std::string lowered = to_lower(message);
        for (std::string_view pattern : ACCOUNT_BLOCKING_PATTERNS) {
            if (contains(lowered, pattern)) {
                return true;
            }
        }
        return contains(lowered, to_lower(QUOTA_MESSAGE));
    } catch (...) {
        return false;
    }
}

bool is_recurring_write_failure(const std::exception& error) {
    const auto* write = dynamic_cast<const FileWriteError*>(&error);
    if (write == nullptr) {
        return false;
    }
    switch (write->error_number) {
        case ENOSPC:
        case EROFS:
        case EACCES:
        case EPERM:
#ifdef EDQUOT
        case EDQUOT:
#endif
            return true;
        default:
            return false;
    }
}

bool is_transient_error(const std::exception& error) {
    if (const auto* service = dynamic_cast<const ServiceError*>(&error)) {
        switch (service->failure_kind()) {
            case FailureKind::transient:
            case FailureKind::rate_limit:
                return true;
            case FailureKind::final:
                return false;
            case FailureKind::by_status:
                break;
        }
    }
    if (const auto* own = dynamic_cast<const Error*>(&error)) {
        if (const int* code = std::get_if<int>(&own->status_code_value())) {
            return is_transient_status(*code);
        }
    }
    return false;
}

std::optional<RateLimit> rate_limit_of(const std::exception& error) {
    const auto* service = dynamic_cast<const ServiceError*>(&error);
    if (service == nullptr || service->failure_kind() != FailureKind::rate_limit) {
        return std::nullopt;
    }
    return RateLimit{service->retry_after};
}

}  // namespace tk
