#pragma once
// The base of the engine's error kinds and the kinds that every layer meets. Every error's what()
// is the complete English message; kinds that the retry rules must tell apart are distinct
// types. The kinds of one layer live with it: the providers' beside each provider, the
// records' in records/manifest.h.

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

// Declares an error kind `Name` derived from `Base`, with its constructors.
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
// A media file or record that could not be written. Carries the system's error number (errno)
// when the failure came from the system, 0 otherwise.
class FileWriteError : public Error {
  public:
    explicit FileWriteError(const std::string& message, int error_number = 0)
        : Error(message), error_number(error_number) {}
    const char* kind_name() const noexcept override { return "FileWriteError"; }
    int error_number;
};

}  // namespace tk
