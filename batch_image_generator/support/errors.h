#pragma once
// Error kinds. Every error's what() is the complete English message. Kinds that the retry rules
// must tell apart are distinct types.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace tk {

// Base of every error the engine raises on purpose.
class Error : public std::runtime_error {
  public:
    using StatusCode = std::variant<std::monostate, int, std::string>;

    explicit Error(const std::string& message, StatusCode status_code = {})
        : std::runtime_error(message), status_code_(std::move(status_code)) {}

    // Name of the kind, used when the message is empty.
    virtual const char* kind_name() const noexcept { return "Error"; }
    // The HTTP status the error carries, if any (an int for every service status error).
    const StatusCode& status_code_value() const noexcept { return status_code_; }

  private:
    StatusCode status_code_;
};

#define TK_ERROR_KIND(Name, Base)                                         \
    class Name : public Base {                                            \
      public:                                                             \
        using Base::Base;                                                 \
        const char* kind_name() const noexcept override { return #Name; } \
    }

// Content that cannot be used: a malformed prompt list, bytes that are not UTF-8, a workflow
// that is not an object, a plan that cannot be built.
TK_ERROR_KIND(InvalidContentError, Error);
// A stop requested by the user, carried up to the run loop.
TK_ERROR_KIND(CancellationRequested, Error);
// A provider failure with a message of its own (empty result, failed job, missing output).
TK_ERROR_KIND(ProviderError, Error);
// A media file or record that could not be written.
TK_ERROR_KIND(FileWriteError, Error);
// The CSV log row of an entry could not be appended; the entry is in manifest.json.
TK_ERROR_KIND(CsvLogWriteError, FileWriteError);
// Another run holds the lock of the output folder's records.
TK_ERROR_KIND(OutputFolderBusyError, Error);

// OpenAI client: the service could not be reached (transient).
TK_ERROR_KIND(OpenAIConnectionError, Error);
// OpenAI client: the request timed out; counts as a connection failure (transient).
TK_ERROR_KIND(OpenAITimeoutError, OpenAIConnectionError);
// OpenAI client: an HTTP error status; carries the integer status code.
class OpenAIStatusError : public Error {
  public:
    OpenAIStatusError(const std::string& message, int status_code)
        : Error(message, status_code), status_code(status_code) {}
    const char* kind_name() const noexcept override { return "OpenAIStatusError"; }
    int status_code;
};
// HTTP 429 (transient). Carries the pause the service asked for in its answer's headers, when
// it named one (see openai_retry_after).
class OpenAIRateLimitError : public OpenAIStatusError {
  public:
    OpenAIRateLimitError(const std::string& message, int status_code,
                         std::optional<std::chrono::milliseconds> retry_after = std::nullopt)
        : OpenAIStatusError(message, status_code), retry_after(retry_after) {}
    const char* kind_name() const noexcept override { return "OpenAIRateLimitError"; }
    std::optional<std::chrono::milliseconds> retry_after;
};
// HTTP 500 and above (transient).
TK_ERROR_KIND(OpenAIInternalServerError, OpenAIStatusError);

// ComfyUI access failures: plain errors with a message and no status code (never retried).
TK_ERROR_KIND(ComfyUIError, Error);
// ComfyUI: an answer not read within its time limit.
TK_ERROR_KIND(ComfyUITimeoutError, ComfyUIError);
// ComfyUI: no connection to the server could be made (refused, unresolved, timed out).
TK_ERROR_KIND(ComfyUIUnreachableError, ComfyUIError);

#undef TK_ERROR_KIND

}  // namespace tk
