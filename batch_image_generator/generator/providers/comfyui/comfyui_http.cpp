#include "batch_image_generator/generator/providers/comfyui/comfyui_http.h"

#include <algorithm>

#include "batch_image_generator/generator/planning/settings_rules.h"
#include "batch_image_generator/support/errors.h"
#include "batch_image_generator/support/http.h"
#include "batch_image_generator/support/json_reader.h"
#include "batch_image_generator/support/text.h"

namespace tk {
namespace {

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& ch : out) {
        if (ch >= 'a' && ch <= 'z') {
            ch = static_cast<char>(ch - 'a' + 'A');
        }
    }
    return out;
}

std::vector<std::string> names_from_listing(const Json& answer) {
    std::vector<std::string> names;
    for (const Json& element : answer) {
        std::string name = element.is_string()
                               ? element.get<std::string>()
                               : element.dump(-1, ' ', false, Json::error_handler_t::replace);
        if (!trim(name).empty()) {
            names.push_back(std::move(name));
        }
    }
    // Byte order of UTF-8 text is code point order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

std::string normalize_local_server_url(std::string_view value) {
    std::string url = trim(value);
    if (url.empty()) {
        url = COMFYUI_DEFAULT_URL;
    }
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

std::vector<std::string> parse_server_list(std::string_view text) {
    std::vector<std::string> servers;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view piece = text.substr(0, comma);
        if (!trim(piece).empty()) {
            servers.push_back(normalize_local_server_url(piece));
        }
        if (comma == std::string_view::npos) {
            return servers;
        }
        text.remove_prefix(comma + 1);
    }
}

std::string comfyui_request_bytes_from_url(std::string_view server_url, std::string_view method,
                                           std::string_view path, const Json* payload,
                                           std::chrono::milliseconds timeout,
                                           std::uint64_t max_answer_bytes,
                                           const std::function<bool()>& stop_requested) {
    const std::string base = normalize_local_server_url(server_url);
    HttpRequest request;
    request.method = ascii_upper(method);
    request.url = base + std::string(path);
    request.timeout = timeout;
    // A server that trickles its answer is not waited for without end either.
    request.total_timeout = timeout;
    request.max_body_bytes = max_answer_bytes;
    request.stop_requested = stop_requested;
    if (payload != nullptr) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = payload->dump(-1, ' ', true, Json::error_handler_t::replace);
        request.has_body = true;
    }

    HttpResponse response;
    try {
        response = http_send(request);
    } catch (const HttpTransportError& error) {
        using Kind = HttpTransportError::Kind;
        const std::string path_text(path);
        switch (error.kind) {
            case Kind::unreachable:
            case Kind::connect_timeout:
                throw ComfyUIUnreachableError(
                    "Could not reach ComfyUI at " + base +
                    ". Make sure the local server is running and the URL is "
                    "correct.");
            case Kind::read_timeout:
                throw ComfyUITimeoutError("ComfyUI did not answer the request for " + path_text +
                                          " within " + seconds_text(timeout) + " seconds.");
            case Kind::dropped:
                throw ComfyUIConnectionLostError(
                    "ComfyUI closed the connection before the whole answer for " + path_text +
                    " arrived: " + error.what());
            case Kind::too_large:
                throw ComfyUIError("ComfyUI's answer for " + path_text + " is larger than " +
                                   byte_size_text(max_answer_bytes) + "; it was not read.");
            case Kind::other:
                break;
        }
        throw ComfyUIError("ComfyUI request for " + path_text + " failed: " + error.what());
    }

    if (response.status >= 200 && response.status <= 299) {
        return std::move(response.body);
    }
    std::string detail = trim(repair_utf8(response.body));
    if (detail.empty()) {
        detail = response.reason;
    }
    if (response.status >= 500) {
        throw ComfyUIServerError("ComfyUI request failed (" + std::to_string(response.status) +
                                     ") for " + std::string(path) + ": " + detail,
                                 static_cast<int>(response.status));
    }
    throw ComfyUIError("ComfyUI request failed (" + std::to_string(response.status) + ") for " +
                       std::string(path) + ": " + detail);
}

std::string comfyui_request_bytes(const RunSettings& settings, std::string_view method,
                                  std::string_view path, const Json* payload,
                                  std::chrono::milliseconds timeout, std::uint64_t max_answer_bytes,
                                  const std::function<bool()>& stop_requested) {
    return comfyui_request_bytes_from_url(settings.local_server_url, method, path, payload, timeout,
                                          max_answer_bytes, stop_requested);
}

Json comfyui_request_json_from_url(std::string_view server_url, std::string_view method,
                                   std::string_view path, const Json* payload,
                                   std::chrono::milliseconds timeout,
                                   std::uint64_t max_answer_bytes,
                                   const std::function<bool()>& stop_requested) {
    const std::string body = comfyui_request_bytes_from_url(
        server_url, method, path, payload, timeout, max_answer_bytes, stop_requested);
    if (!is_valid_utf8(body)) {
        throw ComfyUIError("ComfyUI returned text that is not UTF-8 for " + std::string(path) +
                           ": " + describe_utf8_error(body));
    }
    try {
        return Json::parse(body);
    } catch (const Json::parse_error& error) {
        throw ComfyUIError("ComfyUI returned invalid JSON for " + std::string(path) + ": " +
                           json_error_text(error.what()));
    }
}

Json comfyui_request_json(const RunSettings& settings, std::string_view method,
                          std::string_view path, const Json* payload,
                          std::chrono::milliseconds timeout, std::uint64_t max_answer_bytes,
                          const std::function<bool()>& stop_requested) {
    Json answer = comfyui_request_json_from_url(settings.local_server_url, method, path, payload,
                                                timeout, max_answer_bytes, stop_requested);
    if (!answer.is_object()) {
        throw ComfyUIError("ComfyUI returned an unexpected payload for " + std::string(path) + ".");
    }
    return answer;
}

std::vector<std::string> list_comfyui_model_folders(std::string_view server_url,
                                                    std::chrono::milliseconds timeout) {
    const Json answer =
        comfyui_request_json_from_url(server_url, "GET", "/models", nullptr, timeout);
    if (!answer.is_array()) {
        throw ComfyUIError("ComfyUI returned an unexpected response for /models.");
    }
    std::vector<std::string> folders = names_from_listing(answer);
    if (folders.empty()) {
        throw ComfyUIError("ComfyUI did not report any model folders.");
    }
    return folders;
}

std::vector<std::string> list_comfyui_models(std::string_view server_url, std::string_view folder,
                                             std::chrono::milliseconds timeout) {
    const std::string name = trim(folder);
    if (name.empty()) {
        throw ComfyUIError("Choose a ComfyUI model folder first.");
    }
    const Json answer = comfyui_request_json_from_url(
        server_url, "GET", "/models/" + percent_encode(name), nullptr, timeout);
    if (!answer.is_array()) {
        throw ComfyUIError("ComfyUI returned an unexpected response for /models/" + name + ".");
    }
    return names_from_listing(answer);
}

}  // namespace tk
