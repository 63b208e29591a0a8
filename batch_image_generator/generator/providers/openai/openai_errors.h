#pragma once
// The OpenAI client's error kinds, as the retry rules tell them apart.

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "batch_image_generator/support/errors.h"

namespace tk {

// The service could not be reached (transient).
TK_ERROR_KIND(OpenAIConnectionError, Error);
// The request timed out; counts as a connection failure (transient).
TK_ERROR_KIND(OpenAITimeoutError, OpenAIConnectionError);
// An HTTP error status; carries the integer status code.
class OpenAIStatusError : public Error {
  public:
    OpenAIStatusError(const std::string& message, int status_code)
        : Error(message, status_code), status_code(status_code) {}
    const char* kind_name() const noexcept override { return "OpenAIStatusError"; }
    int status_code;
};
// HTTP 429 (transient). Carries the pause the service asked for in its answer's headers, when
// it named one (see openai_retry_after), and a Retry-After value that could not be read.
class OpenAIRateLimitError : public OpenAIStatusError {
  public:
    OpenAIRateLimitError(const std::string& message, int status_code,
                         std::optional<std::chrono::milliseconds> retry_after = std::nullopt,
                         std::string unread_retry_after = {})
        : OpenAIStatusError(message, status_code),
          retry_after(retry_after),
          unread_retry_after(std::move(unread_retry_after)) {}
    const char* kind_name() const noexcept override { return "OpenAIRateLimitError"; }
    std::optional<std::chrono::milliseconds> retry_after;
    // The Retry-After value as sent when it is neither seconds nor an HTTP date; else empty.
    std::string unread_retry_after;
};
// HTTP 500 and above (transient).
TK_ERROR_KIND(OpenAIInternalServerError, OpenAIStatusError);

}  // namespace tk
