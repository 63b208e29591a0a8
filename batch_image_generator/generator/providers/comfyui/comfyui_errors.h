#pragma once
// The ComfyUI client's error kinds: plain errors with a message and no status code (never
// retried).

#include "batch_image_generator/support/errors.h"

namespace tk {

// A ComfyUI access failure.
TK_ERROR_KIND(ComfyUIError, Error);
// An answer not read within its time limit.
TK_ERROR_KIND(ComfyUITimeoutError, ComfyUIError);
// No connection to the server could be made (refused, unresolved, timed out).
TK_ERROR_KIND(ComfyUIUnreachableError, ComfyUIError);

}  // namespace tk
