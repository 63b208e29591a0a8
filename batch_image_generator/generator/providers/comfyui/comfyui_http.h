#pragma once
// HTTP access to the local ComfyUI server and its model lists. Every request goes through
// comfyui_request_bytes_from_url; failures arrive as ComfyUIError (ComfyUITimeoutError for an
// answer that did not arrive in time) whose message tells the user what went wrong.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "batch_image_generator/generator/providers/comfyui/comfyui_errors.h"
#include "batch_image_generator/models.h"
#include "batch_image_generator/support/json.h"

namespace tk {

// Limit for connecting, and for the whole of each request from connecting to the last byte.
inline constexpr std::chrono::milliseconds COMFYUI_REQUEST_TIMEOUT{120000};
// Largest answer body read, counted after content decoding: JSON answers and /view downloads.
inline constexpr std::uint64_t COMFYUI_MAX_ANSWER_BYTES = 256ULL << 20;

// Trimmed, COMFYUI_DEFAULT_URL when blank, every trailing "/" removed.
std::string normalize_local_server_url(std::string_view value);

// A comma-separated list of server addresses, each normalized as above; blank pieces are
// skipped, so an empty text gives no server.
std::vector<std::string> parse_server_list(std::string_view text);

// Sends `method` (upper-cased) to the normalized base address followed by `path` and returns
// the body of a 2xx answer. A non-null `payload` is sent as ASCII-escaped JSON with
// Content-Type application/json; without one no body and no content type are sent.
// Fails with:
//   "ComfyUI request failed ({status}) for {path}: {detail}" for an error status;
//   ComfyUIUnreachableError "Could not reach ComfyUI at {base}. Make sure ..." when no
//   connection could be made;
//   ComfyUITimeoutError when the whole answer did not arrive within `timeout`;
//   ComfyUIConnectionLostError naming the path when the connection broke while the answer was
//   read (the server went away);
//   ComfyUIServerError for a status of 500 and above;
//   CancellationRequested once `stop_requested` answers true (asked about once a second at
//   least while the request runs);
//   "ComfyUI's answer for {path} is larger than {limit}; it was not read." when the body,
//   decoded, is longer than `max_answer_bytes` (reading stops there).
std::string comfyui_request_bytes_from_url(
    std::string_view server_url, std::string_view method, std::string_view path,
    const Json* payload = nullptr, std::chrono::milliseconds timeout = COMFYUI_REQUEST_TIMEOUT,
    std::uint64_t max_answer_bytes = COMFYUI_MAX_ANSWER_BYTES,
    const std::function<bool()>& stop_requested = {});

// The same against the settings' local_server_url.
std::string comfyui_request_bytes(const RunSettings& settings, std::string_view method,
                                  std::string_view path, const Json* payload = nullptr,
                                  std::chrono::milliseconds timeout = COMFYUI_REQUEST_TIMEOUT,
                                  std::uint64_t max_answer_bytes = COMFYUI_MAX_ANSWER_BYTES,
                                  const std::function<bool()>& stop_requested = {});

// The answer parsed as JSON (any value, member order kept). Fails with
// "ComfyUI returned invalid JSON for {path}: {reason}" when it does not parse, and with a
// message of its own when the body is not UTF-8.
Json comfyui_request_json_from_url(std::string_view server_url, std::string_view method,
                                   std::string_view path, const Json* payload = nullptr,
                                   std::chrono::milliseconds timeout = COMFYUI_REQUEST_TIMEOUT,
                                   std::uint64_t max_answer_bytes = COMFYUI_MAX_ANSWER_BYTES,
                                   const std::function<bool()>& stop_requested = {});

// The JSON answer against the settings' address, which must be an object; otherwise fails with
// "ComfyUI returned an unexpected payload for {path}."
Json comfyui_request_json(const RunSettings& settings, std::string_view method,
                          std::string_view path, const Json* payload = nullptr,
                          std::chrono::milliseconds timeout = COMFYUI_REQUEST_TIMEOUT,
                          std::uint64_t max_answer_bytes = COMFYUI_MAX_ANSWER_BYTES,
                          const std::function<bool()>& stop_requested = {});

// Names from GET /models: blank ones dropped, the others kept as sent, sorted by code point.
// Fails when the answer is not an array or when no folder remains.
std::vector<std::string> list_comfyui_model_folders(
    std::string_view server_url, std::chrono::milliseconds timeout = COMFYUI_REQUEST_TIMEOUT);

// Names from GET /models/{percent-encoded trimmed folder}, filtered and sorted the same way; an
// empty list is returned as such. A blank folder fails without sending anything.
std::vector<std::string> list_comfyui_models(
    std::string_view server_url, std::string_view folder,
    std::chrono::milliseconds timeout = COMFYUI_REQUEST_TIMEOUT);

}  // namespace tk
