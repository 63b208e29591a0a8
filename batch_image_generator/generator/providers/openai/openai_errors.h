#pragma once
// The OpenAI client's error kinds, as the retry rules tell them apart.

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "batch_image_generator/generator/providers/service_error.h"

namespace tk {

// The service could not be reached (transient).
class OpenAIConnectionError : public ServiceError {
  public:
    using ServiceError::ServiceError;
    const char* kind_name() const noexcept override { return "OpenAIConnectionError"; }
    FailureKind failure_kind() const noexcept override { return FailureKind::transient; }
};
// The request timed out; counts as a connection failure (transient).
TK_ERROR_KIND(OpenAITimeoutError, OpenAIConnectionError);
// An HTTP error status; carries the integer status code (transient or not by its status).
class OpenAIStatusError : public ServiceError {
  public:
    OpenAIStatusError(const std::string& message, int status_code)
        : ServiceError(message, status_code), status_code(status_code) {}
    const char* kind_name() const noexcept override { return "OpenAIStatusError"; }
    int status_code;
};
// HTTP 429. Carries the pause the service asked for in its answer's headers, when it named one
// (see openai_retry_after), and a Retry-After value that could not be read.
class OpenAIRateLimitError : public OpenAIStatusError {
  public:
    OpenAIRateLimitError(const std::string& message, int status_code,
                         std::optional<std::chrono::milliseconds> pause = std::nullopt,
                         std::string unread_retry_after = {})
        : OpenAIStatusError(message, status_code),
          unread_retry_after(std::move(unread_retry_after)) {
        retry_after = pause;
    }
    const char* kind_name() const noexcept override { return "OpenAIRateLimitError"; }
    FailureKind failure_kind() const noexcept override { return FailureKind::rate_limit; }
    // The Retry-After value as sent when it is neither seconds nor an HTTP date; else empty.
    std::string unread_retry_after;
};
// HTTP 500 and above (transient).
class OpenAIInternalServerError : public OpenAIStatusError {
  public:
    using OpenAIStatusError::OpenAIStatusError;
    const char* kind_name() const noexcept override { return "OpenAIInternalServerError"; }
    FailureKind failure_kind() const noexcept override { return FailureKind::transient; }
};

}  // namespace tk
