#pragma once
// The base of every provider's error kinds. Each kind answers how the attempts of an item are to
// treat it, so that the runner's retry rules never look at a provider's own types.

#include <chrono>
#include <optional>

#include "batch_image_generator/support/errors.h"

namespace tk {

// What another attempt after a failure may come to.
enum class FailureKind {
    // Judged by the HTTP status the error carries (see is_transient_error); none: final.
    by_status,
    // Another attempt may succeed: the service could not be reached, or failed on its side.
    transient,
    // The service asks for time (HTTP 429), not for anything to change; see retry_after.
    rate_limit,
    // Another attempt at the same service would fail alike.
    final,
};

class ServiceError : public Error {
  public:
    using Error::Error;
    const char* kind_name() const noexcept override { return "ServiceError"; }
    virtual FailureKind failure_kind() const noexcept { return FailureKind::by_status; }

    // For a rate limit: the pause the service asked for in its answer, when it named one.
    std::optional<std::chrono::milliseconds> retry_after;
};

}  // namespace tk
