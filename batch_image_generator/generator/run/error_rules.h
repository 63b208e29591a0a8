#pragma once
// The user-facing message rules and the retry rules over the engine's error kinds
// (support/errors.h, and the providers' own, which say how they are to be treated:
// providers/service_error.h).

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "batch_image_generator/support/errors.h"

namespace tk {

// The one-line message for any failure, with the well-known account and server conditions
// rewritten into advice. Never throws.
std::string format_error(const std::exception& error);

// True when the message means the OpenAI account cannot generate more (billing or quota).
bool is_account_blocking_error_message(std::string_view message);

// True when a file could not be written for a reason that every later item meets as well: the
// disk or the quota is full, the file system is read-only, writing there is not permitted.
bool is_recurring_write_failure(const std::exception& error);

// True when another attempt may succeed.
bool is_transient_error(const std::exception& error);

// What a rate limit asks for: the pause the service named, if it named one.
struct RateLimit {
    std::optional<std::chrono::milliseconds> retry_after;
};
// The rate limit that `error` is, when it is one.
std::optional<RateLimit> rate_limit_of(const std::exception& error);

}  // namespace tk
