#pragma once
// Error kinds. Every error's what() is the complete user-facing English message. Kinds that the
// retry rules must tell apart are distinct types.

#include <optional>
#include <stdexcept>
#include <string>

namespace tk {

// Base of every error the engine raises on purpose.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
    // Name of the kind, used when the message is empty.
    virtual const char* kind_name() const noexcept { return "Error"; }
};

// Content that cannot be used: a prompt list that is malformed, text that is not UTF-8, a
// workflow that is not an object, a plan that cannot be built.
class InvalidContentError : public Error {
  public:
    using Error::Error;
    const char* kind_name() const noexcept override { return "InvalidContentError"; }
};

}  // namespace tk
