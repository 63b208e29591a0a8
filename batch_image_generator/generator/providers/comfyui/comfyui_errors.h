#pragma once
// The ComfyUI client's error kinds: plain errors with a message and no status code (never
// retried).

#include <string>

#include "batch_image_generator/generator/providers/service_error.h"

namespace tk {

// A ComfyUI access failure; never retried on the same server.
class ComfyUIError : public ServiceError {
  public:
    using ServiceError::ServiceError;
    const char* kind_name() const noexcept override { return "ComfyUIError"; }
    FailureKind failure_kind() const noexcept override { return FailureKind::final; }
};
// An answer not read within its time limit.
TK_ERROR_KIND(ComfyUITimeoutError, ComfyUIError);
// No connection to the server could be made (refused, unresolved, timed out).
TK_ERROR_KIND(ComfyUIUnreachableError, ComfyUIError);
// The connection broke while an answer was read (the server was stopped or restarted): the
// server cannot be reached as far as this item is concerned.
TK_ERROR_KIND(ComfyUIConnectionLostError, ComfyUIUnreachableError);
// An answer with a status of 500 or above. The status is kept apart from Error's status code,
// which the retry rules read: a ComfyUI failure is not retried on the same server.
class ComfyUIServerError : public ComfyUIError {
  public:
    ComfyUIServerError(const std::string& message, int http_status)
        : ComfyUIError(message), http_status(http_status) {}
    const char* kind_name() const noexcept override { return "ComfyUIServerError"; }
    int http_status;
};

}  // namespace tk
