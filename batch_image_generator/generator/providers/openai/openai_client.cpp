/*
 * Talks to OpenAI's HTTP API for images, videos, uploaded files and batches. Each client call
 * starts from make_request(), which adds the address, the key and the limits, and passes through
 * send(), which turns transport failures and statuses outside 200 to 299 into typed exceptions;
 * answers expected as JSON are then parsed. The constructor checks and completes the options, and
 * the later code relies on that. Free functions around the client build request bodies, read
 * answers, work out retry pauses and run the loop that creates a video, polls it and downloads it.
 */
#include "batch_image_generator/generator/providers/openai/openai_client.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "batch_image_generator/generator/planning/planning.h"
#include "batch_image_generator/support/base64.h"
#include "batch_image_generator/support/errors.h"
#include "batch_image_generator/support/http_date.h"
#include "batch_image_generator/support/json_reader.h"
#include "batch_image_generator/support/json_text.h"
#include "batch_image_generator/support/text.h"

namespace tk {
namespace {

// Longest excerpt of a non-JSON error body kept in an error text.
constexpr std::size_t BODY_EXCERPT_LIMIT = 300;
// Keys shorter than this are not searched for in error texts (they would match ordinary words).
constexpr std::size_t MIN_REDACTED_KEY_LENGTH = 8;

// An unset variable and one that holds only blanks look the same to the callers: both give an
// empty string.
std::string env_value(const char* name) {
    const char* value = std::getenv(name);
    return value ? trim(value) : std::string();
}

bool has_control_character(std::string_view text) {
    for (const char ch : text) {
        // Without the cast, bytes of UTF-8 characters would be negative where char is signed, and
        // would pass for control characters.
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x20 || b == 0x7F) {
            return true;
        }
    }
    return false;
}

// At most `limit` bytes, cut at a character boundary, with "..." when cut.
std::string excerpt(std::string_view text, std::size_t limit) {
    std::string clean = repair_utf8(trim(text));
    if (clean.size() <= limit) {
        return clean;
    }
    std::size_t cut = limit;
    // Bytes of the form 10xxxxxx continue a character. If a two-byte character fills positions 299
    // and 300 and the limit is 300, the cut moves back to 299 and the character is dropped whole.
    // The three dots come on top of the limit.
    while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    clean.resize(cut);
    return clean + "...";
}

// The pointer leads into `object`, so it must not outlive it or be used after the object changes.
// Null stands both for a missing key and for a value that is not an object.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Python-like truth of a JSON value: null, false, 0, "", [] and {} are false.
bool is_truthy(const Json& value) {
    if (value.is_null()) {
        return false;
    }
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_number_integer() || value.is_number_unsigned()) {
        return value.get<long long>() != 0;
    }
    if (value.is_number_float()) {
        return value.get<double>() != 0.0;
    }
    if (value.is_string()) {
        return !value.get_ref<const std::string&>().empty();
    }
    // Only arrays and objects get this far, and for them emptiness decides.
    return !value.empty();
}

// "[code] message" from the service's {"error": {...}} body, or an excerpt of the body.
std::string describe_error_body_text(std::string_view body) {
    if (Json parsed; read_json_value(body, parsed)) {
        const Json* error = member(parsed, "error");
        if (error && error->is_object()) {
            std::string code = json_member_text(*error, "code");
            // The type stands in for a missing code, so {"type": "invalid_request_error",
            // "message": "Bad size"} reads "[invalid_request_error] Bad size".
            if (code.empty()) {
                code = json_member_text(*error, "type");
            }
            const std::string message = json_member_text(*error, "message");
            if (message.empty()) {
                return excerpt(error->dump(-1, ' ', false, Json::error_handler_t::replace),
                               BODY_EXCERPT_LIMIT);
            }
            return code.empty() ? message : "[" + code + "] " + message;
        }
        if (error && error->is_string()) {
            return json_plain_text(*error);
        }
    }
    // Reached for a body that is not JSON, and for JSON whose "error" is missing or is neither an
    // object nor a string.
    return excerpt(body, BODY_EXCERPT_LIMIT);
}

// A plain non-negative decimal number ("1500", "0.25") filling all of `text`, after blanks are
// trimmed.
std::optional<double> plain_number(std::string_view text) {
    text = trim_view(text);
    double value = 0;
    // The fixed format stops at an exponent, so "1e3" leaves "e3" unread and is refused by the end
    // check. "inf" and "nan" do parse, which is why the value must also be finite.
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(value) || value < 0) {
        return std::nullopt;
    }
    return value;
}

// The Retry-After value of `response` when it is read (no usable retry-after-ms comes first) and
// is neither a number of seconds nor an HTTP date, at most 100 bytes of it; empty otherwise.
std::string unread_retry_after(const HttpResponse& response) {
    const std::string header = response.header("retry-after");
    const std::string_view value = trim_view(header);
    // Follows the precedence of openai_retry_after(): "soon" is returned as unread, while "30", a
    // date, or any value next to a usable retry-after-ms gives an empty text.
    if (value.empty() || plain_number(value) || parse_http_date(value) ||
        plain_number(response.header("retry-after-ms"))) {
        return {};
    }
    // The cut at 100 bytes can split a character, so the repair has to come after it.
    return repair_utf8(value.substr(0, 100));
}

// A duration in the form the service writes its reset times: numbers with units, largest first
// ("6m0s", "1s", "20ms", "1h2m3.5s"; units h, m, s, ms, us, ns). In milliseconds.
std::optional<double> duration_text_ms(std::string_view text) {
    text = trim_view(text);
    if (text.empty()) {
        return std::nullopt;
    }
    double total = 0;
    while (!text.empty()) {
        std::size_t digits = 0;
        while (digits < text.size() &&
               (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.')) {
            ++digits;
        }
        // An empty run of digits is refused here, which rules out "ms" and "-1s" and also makes
        // every round consume at least one character, so the loop ends.
        const std::optional<double> number = plain_number(text.substr(0, digits));
        if (!number) {
            return std::nullopt;
        }
        text.remove_prefix(digits);
        std::size_t letters = 0;
        while (letters < text.size() && std::isalpha(static_cast<unsigned char>(text[letters]))) {
            ++letters;
        }
        // All letters are taken together, so "20ms" is not read as 20 minutes. A number without a
        // unit, such as "15", matches no branch and is refused. As a full example, "1h2m3.5s" adds
        // 3600000, 120000 and 3500 to 3723500 ms.
        const std::string_view unit = text.substr(0, letters);
        text.remove_prefix(letters);
        if (unit == "h") {
            total += *number * 3600000;
        } else if (unit == "m") {
            total += *number * 60000;
        } else if (unit == "s") {
            total += *number * 1000;
        } else if (unit == "ms") {
            total += *number;
        } else if (unit == "us") {
            total += *number / 1000;
        } else if (unit == "ns") {
            total += *number / 1000000;
        } else {
            return std::nullopt;
        }
    }
    return total;
}

// These values go into header lines and the URL, where a line break would end the line early. The
// error names the variable but not its value, so a key does not appear in the text.
void check_option(std::string_view value, std::string_view variable) {
    if (has_control_character(value)) {
        throw Error(std::string(variable) + " contains a line break or another control character.");
    }
}

// Value of a decimal digit code point (any script), or -1.
int digit_value(char32_t c) {
    if (c < 0x80) {
        return c >= '0' && c <= '9' ? static_cast<int>(c - '0') : -1;
    }
    // The category test lets through decimal digits of other scripts, such as Arabic-Indic ones,
    // and nothing else.
    return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER
               ? u_charDigitValue(static_cast<UChar32>(c))
               : -1;
}

}  // namespace

// Gives the batch code the same wording for errors that send() uses for direct requests.
std::string describe_openai_error_body(std::string_view body) {
    return describe_error_body_text(body);
}

OpenAIClientOptions openai_options_from_environment() {
    OpenAIClientOptions options;
    options.api_key = env_value("OPENAI_API_KEY");
    // An empty variable leaves the default address of the options in place.
    if (std::string base = env_value("OPENAI_BASE_URL"); !base.empty()) {
        options.base_url = std::move(base);
    }
    options.organization = env_value("OPENAI_ORG_ID");
    options.project = env_value("OPENAI_PROJECT_ID");
    return options;
}

OpenAIClient::OpenAIClient(OpenAIClientOptions options) : options_(std::move(options)) {
    if (trim(options_.api_key).empty()) {
        throw Error(
            "The OpenAI API key is missing. Set the OPENAI_API_KEY environment variable to your "
            "API key.");
    }
    check_option(options_.api_key, "OPENAI_API_KEY");
    check_option(options_.organization, "OPENAI_ORG_ID");
    check_option(options_.project, "OPENAI_PROJECT_ID");
    check_option(options_.base_url, "OPENAI_BASE_URL");
    while (!options_.base_url.empty() && options_.base_url.back() == '/') {
        options_.base_url.pop_back();
    }
    const std::string lower = to_lower(options_.base_url);
    if (!lower.starts_with("https://") && !lower.starts_with("http://")) {
        throw Error("OPENAI_BASE_URL must start with https:// or http:// (got \"" +
                    excerpt(options_.base_url, 100) + "\").");
    }
    // Zero means "use the default" for the time and size options, and a negative timeout does too.
    // make_request() copies these values without checking them again.
    if (options_.timeout.count() <= 0) {
        options_.timeout = OPENAI_REQUEST_TIMEOUT;
    }
    if (options_.max_answer_bytes == 0) {
        options_.max_answer_bytes = OPENAI_MAX_ANSWER_BYTES;
    }
    if (options_.max_video_bytes == 0) {
        options_.max_video_bytes = OPENAI_MAX_VIDEO_BYTES;
    }
}

// `path` is appended as it is, so callers must encode any id they put into it. The total time
// starts out equal to the wait for data; calls that move large files set it to zero afterwards.
HttpRequest OpenAIClient::make_request(std::string_view method, std::string_view path) const {
    HttpRequest request;
    request.method = std::string(method);
    request.url = options_.base_url + std::string(path);
    request.timeout = options_.timeout;
    request.total_timeout = options_.timeout;
    request.max_body_bytes = options_.max_answer_bytes;
    request.stop_requested = options_.stop_requested;
    request.headers.emplace_back("Authorization", "Bearer " + options_.api_key);
    if (!options_.organization.empty()) {
        request.headers.emplace_back("OpenAI-Organization", options_.organization);
    }
    if (!options_.project.empty()) {
        request.headers.emplace_back("OpenAI-Project", options_.project);
    }
    return request;
}

// Returns only for statuses 200 to 299. Exceptions of http_send() other than HttpTransportError
// pass through unchanged, and callers can tell timeouts, connection failures, rate limits and
// server errors apart by type.
HttpResponse OpenAIClient::send(HttpRequest request, std::string_view what) {
    // Every text below may quote the service or the transport; neither may echo the key.
    const auto redact = [this](std::string text) {
        const std::string& key = options_.api_key;
        if (key.size() >= MIN_REDACTED_KEY_LENGTH) {
            for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos)) {
                text.replace(pos, key.size(), "[redacted]");
            }
        }
        return text;
    };
    HttpResponse response;
    try {
        response = http_send(request);
    } catch (const HttpTransportError& e) {
        using Kind = HttpTransportError::Kind;
        const std::string detail = repair_utf8(e.what());
        switch (e.kind) {
            case Kind::connect_timeout:
            case Kind::read_timeout:
                throw OpenAITimeoutError(
                    redact("Request timed out: the OpenAI API did not answer " + std::string(what) +
                           " within " + seconds_text(options_.timeout) + " seconds."));
            case Kind::unreachable:
                throw OpenAIConnectionError(
                    redact("Connection error: could not reach the OpenAI "
                           "API at " +
                           options_.base_url + " (" + detail + ")."));
            case Kind::dropped:
                throw OpenAIConnectionError(
                    redact("Connection error: the connection to the OpenAI "
                           "API broke during " +
                           std::string(what) + " (" + detail + ")."));
            case Kind::too_large:
                // Not a connection failure: the same request would get the same answer.
                throw ProviderError("The OpenAI API's answer to " + std::string(what) +
                                    " is larger than " + byte_size_text(request.max_body_bytes) +
                                    "; it was not read.");
            // Leaves the switch for the general connection error below it.
            case Kind::other:
                break;
        }
        throw OpenAIConnectionError(
            redact("Connection error: " + std::string(what) + " failed (" + detail + ")."));
    }
    // Done before the status is judged, so a refused request also updates the count. An absent or
    // unreadable header makes no call, rather than reporting zero.
    if (options_.on_remaining_requests) {
        if (const auto remaining =
                plain_number(response.header("x-ratelimit-remaining-requests"))) {
            options_.on_remaining_requests(static_cast<long long>(*remaining));
        }
    }
    if (response.status >= 200 && response.status < 300) {
        return response;
    }
    const int status = static_cast<int>(response.status);
    // Builds a text such as "OpenAI API error: HTTP 400 Bad Request for the file upload: [code]
    // message", leaving out the reason or the detail when there is none.
    std::string message = "OpenAI API error: HTTP " + std::to_string(status);
    if (!response.reason.empty()) {
        message += " " + repair_utf8(response.reason);
    }
    message += " for " + std::string(what);
    if (const std::string detail = describe_error_body_text(response.body); !detail.empty()) {
        message += ": " + detail;
    } else {
        message += ".";
    }
    // Redacted as a whole once it is complete, so that the reason and the quoted body are both
    // covered.
    message = redact(std::move(message));
    // Tested ahead of the general error so that the pause the service asked for travels with the
    // exception, along with any Retry-After text that could not be read.
    if (status == 429) {
        throw OpenAIRateLimitError(message, status, openai_retry_after(response),
                                   unread_retry_after(response));
    }
    if (status >= 500) {
        throw OpenAIInternalServerError(message, status);
    }
    throw OpenAIStatusError(message, status);
}

// Adds the Accept header itself, so calls that expect other content, or that collect the body in a
// sink, use send() directly.
Json OpenAIClient::send_for_json(HttpRequest request, std::string_view what) {
    request.headers.emplace_back("Accept", "application/json");
    const HttpResponse response = send(std::move(request), what);
    return parse_answer(response.body, what);
}

Json OpenAIClient::parse_answer(std::string_view body, std::string_view what) {
    Json parsed;
    // A successful status does not prove the body is JSON. The error quotes only its beginning, up
    // to BODY_EXCERPT_LIMIT bytes.
    if (!read_json_value(body, parsed)) {
        throw ProviderError("The OpenAI API answered " + std::string(what) +
                            " with a body that is not JSON: " + excerpt(body, BODY_EXCERPT_LIMIT));
    }
    return parsed;
}

// With `before_reading`, the answer goes to a temporary file first, and the callback learns its
// size before it is loaded into memory in one piece. If the callback throws, that loading does not
// happen.
Json OpenAIClient::generate_image(const Json& fields,
                                  const std::function<void(std::uint64_t bytes)>& before_reading) {
    constexpr std::string_view WHAT = "the image generation request";
    HttpRequest request = make_request("POST", "/images/generations");
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = fields.dump(-1, ' ', false, Json::error_handler_t::replace);
    request.has_body = true;
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> spill(
        before_reading ? std::tmpfile() : nullptr, &std::fclose);
    // Taken without a callback, and also when no temporary file could be created; in that second
    // case the callback is not called at all.
    if (!spill) {
        return send_for_json(std::move(request), WHAT);
    }
    request.headers.emplace_back("Accept", "application/json");
    // Unbuffered, so that a write the file cannot take fails at once: what it cannot take (a
    // full disk, a file size limit) is kept in memory instead.
    std::setvbuf(spill.get(), nullptr, _IONBF, 0);
    std::uint64_t spilled = 0;
    std::string kept;
    request.body_sink = [&](std::string_view piece) {
        // Once any byte is kept in memory, later pieces go there too, so the file always holds the
        // beginning of the answer. If the file takes 600 bytes of a 1000-byte piece, 400 are kept,
        // and the file followed by `kept` gives the right order.
        if (kept.empty()) {
            const std::size_t written = std::fwrite(piece.data(), 1, piece.size(), spill.get());
            spilled += written;
            piece.remove_prefix(written);
        }
        kept.append(piece);
    };
    // The sink refers to local variables, which live past this call. A failed request throws here,
    // before the callback runs.
    send(std::move(request), WHAT);
    before_reading(spilled + kept.size());
    std::string body(static_cast<std::size_t>(spilled), '\0');
    // A stream that was written must be repositioned before it is read, and reading has to start
    // at the first byte.
    std::rewind(spill.get());
    if (std::fread(body.data(), 1, body.size(), spill.get()) != body.size()) {
        throw ProviderError("Could not read the OpenAI API's answer back from a temporary file.");
    }
    body += kept;
    return parse_answer(body, WHAT);
}

Json OpenAIClient::create_video(const std::vector<HttpFormField>& fields) {
    HttpRequest request = make_request("POST", "/videos");
    request.form = fields;
    return send_for_json(std::move(request), "the video creation request");
}

Json OpenAIClient::list_models() {
    return send_for_json(make_request("GET", "/models"), "the model list request");
}

Json OpenAIClient::retrieve_video(std::string_view video_id) {
    // Encoding keeps an id that holds a slash or a question mark within one path segment.
    HttpRequest request = make_request("GET", "/videos/" + percent_encode(video_id));
    return send_for_json(std::move(request), "the video status request");
}

// Collects the whole clip in memory, under the same size limit as the overload that streams it.
std::string OpenAIClient::download_video_content(std::string_view video_id) {
    std::string bytes;
    download_video_content(video_id, [&bytes](std::string_view piece) { bytes.append(piece); });
    return bytes;
}

void OpenAIClient::download_video_content(std::string_view video_id, const HttpBodySink& clip) {
    HttpRequest request = make_request("GET", "/videos/" + percent_encode(video_id) + "/content");
    request.headers.emplace_back("Accept", "application/binary");
    // A long clip legitimately takes long: only the waits for data are limited.
    request.total_timeout = std::chrono::milliseconds{0};
    // Clips have a limit of their own in place of the one for ordinary answers.
    request.max_body_bytes = options_.max_video_bytes;
    request.body_sink = clip;
    send(std::move(request), "the video download");
}

Json openai_image_request_body(const GenerationPlan& plan, int output_compression) {
    Json fields = Json::object();
    fields["model"] = plan.model;
    fields["prompt"] = plan.final_prompt;
    fields["size"] = plan.size;
    fields["quality"] = plan.quality;
    fields["background"] = plan.background;
    fields["output_format"] = plan.output_format;
    // A plan for any other format, such as png, gets a body without this member, and the value
    // passed in is ignored.
    if (plan.output_format == "jpeg" || plan.output_format == "webp") {
        fields["output_compression"] = output_compression;
    }
    return fields;
}

Json OpenAIClient::upload_file(const std::filesystem::path& path, std::string_view filename,
                               std::string_view purpose) {
    HttpRequest request = make_request("POST", "/files");
    // A request file of up to 200 MB legitimately takes long: only the waits are limited.
    request.total_timeout = std::chrono::milliseconds{0};
    request.form.push_back({"purpose", std::string(purpose)});
    // The content is named by its path on disk and the value stays empty; `filename` is the name
    // sent along, so it can differ from that of a temporary file.
    request.form.push_back({"file", {}, path.string(), std::string(filename)});
    return send_for_json(std::move(request), "the file upload");
}

void OpenAIClient::download_file_content(std::string_view file_id, const HttpBodySink& content) {
    HttpRequest request = make_request("GET", "/files/" + percent_encode(file_id) + "/content");
    request.headers.emplace_back("Accept", "application/binary");
    request.total_timeout = std::chrono::milliseconds{0};
    // Replaces the answer limit set by make_request(), since a results file can hold thousands of
    // images. The pieces go to `content` instead of into one string.
    request.max_body_bytes = 0;
    request.body_sink = content;
    send(std::move(request), "the results file download");
}

Json OpenAIClient::create_batch(const Json& fields) {
    HttpRequest request = make_request("POST", "/batches");
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = fields.dump(-1, ' ', false, Json::error_handler_t::replace);
    request.has_body = true;
    return send_for_json(std::move(request), "the batch creation request");
}

Json OpenAIClient::retrieve_batch(std::string_view batch_id) {
    return send_for_json(make_request("GET", "/batches/" + percent_encode(batch_id)),
                         "the batch status request");
}

Json OpenAIClient::cancel_batch(std::string_view batch_id) {
    HttpRequest request = make_request("POST", "/batches/" + percent_encode(batch_id) + "/cancel");
    // Marks this POST as having a body although the body is empty.
    request.has_body = true;
    return send_for_json(std::move(request), "the batch cancel request");
}

Json OpenAIClient::list_batches(int limit, std::string_view after) {
    std::string path = "/batches?limit=" + std::to_string(limit);
    // An empty cursor asks for the first page; otherwise the path reads like
    // "/batches?limit=100&after=batch_7", which continues after that batch.
    if (!after.empty()) {
        path += "&after=" + percent_encode(after);
    }
    return send_for_json(make_request("GET", path), "the batch list request");
}

OpenAIImageResult read_openai_image_answer(const Json& answer) {
    const Json* data = member(answer, "data");
    if (!data || !data->is_array() || data->empty()) {
        throw ProviderError("The API response did not include image data.");
    }
    // Only the first image is read; further elements of the array are ignored.
    const Json& first = data->front();
    const Json* b64_value = member(first, "b64_json");
    // A string is viewed in place to avoid copying a large image. Any other value needs its text
    // held in `b64_text`, which must live as long as the view.
    const std::string b64_text =
        b64_value && !b64_value->is_string() ? json_plain_text(*b64_value) : std::string();
    const std::string_view b64 = b64_value && b64_value->is_string()
                                     ? std::string_view(b64_value->get_ref<const std::string&>())
                                     : std::string_view(b64_text);
    if (b64.empty()) {
        throw ProviderError("The API response did not include base64 image content.");
    }
    OpenAIImageResult result;
    try {
        // Translated so that callers see undecodable content as an error of the answer and need
        // not know about the decoder.
        result.bytes = base64_decode(b64);
    } catch (const Base64Error& e) {
        throw InvalidContentError(
            std::string("The API response held base64 image content that cannot be decoded: ") +
            e.what());
    }
    result.revised_prompt = json_member_text(first, "revised_prompt");
    return result;
}

OpenAIImageResult generate_openai_image(
    OpenAIClient& client, const GenerationPlan& plan, int output_compression,
    const std::function<void(std::uint64_t bytes)>& before_reading) {
    return read_openai_image_answer(
        client.generate_image(openai_image_request_body(plan, output_compression), before_reading));
}

// Creates the job, then reports, checks and waits in turn until its status is "completed" or
// "failed". The loop sets no time limit of its own; otherwise only an exception ends it, such as a
// requested stop or a failed status request. Returns the job's id once the clip has gone to
// `clip`.
std::string generate_openai_video(OpenAIClient& client, const GenerationPlan& plan,
                                  JobContext& context, const HttpBodySink& clip,
                                  double poll_interval_seconds) {
    Json job = client.create_video({
        {"model", plan.model},
        {"prompt", plan.final_prompt},
        {"size", plan.size},
        {"seconds", plan.seconds},
    });
    const std::string video_id = json_member_text(job, "id");
    if (video_id.empty()) {
        throw ProviderError("The API response did not include a video job id.");
    }
    // Starts empty, which differs from every pair, so the first state is always reported. After
    // that "queued" 0, "queued" 0, "in_progress" 40 gives two events, not three.
    std::optional<std::pair<std::string, int>> last_reported;
    while (true) {
        context.check_cancel();
        const std::string status = trim_lower(json_member_text(job, "status"));
        const Json* progress_value = member(job, "progress");
        const int progress = progress_value ? normalize_progress(*progress_value) : 0;
        std::pair<std::string, int> current{status, progress};
        if (last_reported != current) {
            // A job without a status is shown as "queued", but the loop goes on with the empty
            // text and simply polls again. The "completed" event goes out before the download
            // starts.
            context.emit_status(GenerationMode::video, status.empty() ? "queued" : status, progress,
                                video_id);
            last_reported = std::move(current);
        }
        if (status == "completed") {
            client.download_video_content(video_id, clip);
            return video_id;
        }
        if (status == "failed") {
            throw ProviderError(extract_video_error(job));
        }
        context.sleep_with_cancel(poll_interval_seconds);
        // Replaces the whole job, so `progress_value` from this round must not be used past this
        // point.
        job = client.retrieve_video(video_id);
    }
}

// Brings whatever the service sends into 0 to 100: numbers are clamped, null and booleans give 0,
// and anything else is searched for digits.
int normalize_progress(const Json& value) {
    if (value.is_boolean() || value.is_null()) {
        return 0;
    }
    // Must come before the signed test, which is also true for unsigned values: one above the
    // signed range would turn negative there and give 0 instead of 100.
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>() > 100 ? 100
                                                : static_cast<int>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        return n < 0 ? 0 : (n > 100 ? 100 : static_cast<int>(n));
    }
    if (value.is_number_float()) {
        const double n = std::trunc(value.get<double>());
        // Clamped before the conversion, because turning a double outside the range of int into an
        // int is undefined. 99.9 has become 99 by now.
        return n < 0 ? 0 : (n > 100 ? 100 : static_cast<int>(n));
    }
    long long number = 0;
    bool any = false;
    // Characters that are not digits are skipped, so "45%" gives 45 and "abc" gives 0. Returning
    // as soon as the number passes 100 also keeps a long run of digits from overflowing.
    for (const char32_t c : to_code_points(json_plain_text(value))) {
        const int digit = digit_value(c);
        if (digit < 0) {
            continue;
        }
        any = true;
        number = number * 10 + digit;
        if (number > 100) {
            return 100;
        }
    }
    return any ? static_cast<int>(number) : 0;
}

// Prefers the error's own text or message, then the error as JSON, then a sentence with the
// status. An "error" of null, "" or {} counts as absent, so a failed job still gets a readable
// text.
std::string extract_video_error(const Json& job) {
    const Json* error = member(job, "error");
    if (error && is_truthy(*error)) {
        if (error->is_string()) {
            return error->get<std::string>();
        }
        if (error->is_object()) {
            const Json* message = member(*error, "message");
            if (message && is_truthy(*message)) {
                return json_plain_text(*message);
            }
        }
        return error->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    std::string status = json_member_text(job, "status");
    if (status.empty()) {
        status = "failed";
    }
    return "Video generation failed with status '" + status + "'.";
}

// Takes the first usable source: retry-after-ms, retry-after in seconds, retry-after as a date
// measured from `now`, then the reset time of the request limit. A value that cannot be read falls
// through to the next one. For example, retry-after "2" gives 2000 ms, and a reset time of "1m30s"
// alone gives 90000 ms.
std::optional<std::chrono::milliseconds> openai_retry_after(
    const HttpResponse& response, std::chrono::system_clock::time_point now) {
    std::optional<double> ms;
    if (const auto value = plain_number(response.header("retry-after-ms"))) {
        ms = *value;
    } else if (const auto seconds = plain_number(response.header("retry-after"))) {
        ms = *seconds * 1000;
    } else if (const auto until = retry_after_date_pause(response.header("retry-after"), now)) {
        ms = static_cast<double>(until->count());
    } else {
        ms = duration_text_ms(response.header("x-ratelimit-reset-requests"));
    }
    if (!ms) {
        return std::nullopt;
    }
    // Kept far inside the range of the clocks' durations.
    *ms = std::min(*ms, 1e12);
    // Rounded up so that the pause is never shorter than asked: 0.5 ms becomes 1 ms, not 0.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(*ms)));
}

}  // namespace tk
