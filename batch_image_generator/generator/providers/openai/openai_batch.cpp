/*
 * Turns image requests into batches for OpenAI's Batch API and turns the results file back into
 * values. On the way out, request lines are written to a temporary file, uploaded, and named by
 * file id when the batch is created. On the way back, downloaded pieces pass through a splitter
 * that joins them into lines, and each line can then be read into a result. Nothing is kept here
 * between calls: a batch is found again by its id or by a metadata value the caller chose.
 */
#include "batch_image_generator/generator/providers/openai/openai_batch.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "batch_image_generator/support/json_reader.h"
#include "batch_image_generator/support/json_text.h"

namespace tk {
namespace {

// Only whole numbers count: a missing member, a string or 3.0 all give 0, so an odd answer never
// stops a look at a batch.
long long count_member(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end()) {
        return 0;
    }
    if (it->is_number_integer() || it->is_number_unsigned()) {
        return it->get<long long>();
    }
    return 0;
}

// "[code] message" of an {"code", "message"} object, or its JSON text.
std::string code_and_message(const Json& error) {
    if (!error.is_object()) {
        return json_plain_text(error);
    }
    const std::string code = json_member_text(error, "code");
    const std::string message = json_member_text(error, "message");
    // Without a message the whole object is kept as text, so a lone code or any other member still
    // reaches the reader.
    if (message.empty()) {
        return error.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    return code.empty() ? message : "[" + code + "] " + message;
}

// The temporary request file of one batch, removed with the object.
class RequestFile {
  public:
    explicit RequestFile(const std::vector<std::string>& lines) {
        std::error_code error;
        const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
        char name[] = "tk-batch-XXXXXX";
        const std::string pattern = (folder / name).string();
        // mkstemp writes the chosen name over the X's, so it needs a writable buffer that ends in
        // a null byte.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        const int fd = ::mkstemp(buffer.data());
        if (fd < 0) {
            throw FileWriteError("Could not create a temporary file for the batch's requests.");
        }
        path_ = buffer.data();
        std::FILE* file = ::fdopen(fd, "wb");
        bool ok = file != nullptr;
        for (const std::string& line : lines) {
            ok = ok && std::fwrite(line.data(), 1, line.size(), file) == line.size();
        }
        // fclose comes before `ok` in the condition so that the file is closed even after a short
        // write. Its own result counts too, because buffered bytes may fail to reach the disk only
        // at this point.
        ok = file != nullptr && std::fclose(file) == 0 && ok;
        if (!ok) {
            throw FileWriteError("Could not write the batch's requests to " + path_.string() + ".");
        }
    }
    ~RequestFile() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    // A copy would remove the same path a second time, possibly while the other object still needs
    // the file.
    RequestFile(const RequestFile&) = delete;
    RequestFile& operator=(const RequestFile&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace

std::string openai_batch_request_line(std::string_view custom_id, const Json& body) {
    Json line = Json::object();
    line["custom_id"] = custom_id;
    line["method"] = "POST";
    line["url"] = OPENAI_BATCH_ENDPOINT;
    line["body"] = body;
    // A dump with indent -1 stays on one line, and line feeds inside a prompt are escaped, so the
    // final one is the only real line end. Invalid UTF-8 is replaced instead of making the dump
    // throw.
    return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Fills each batch greedily and never reorders, so the counts add up to the number of lines. With
// limits of 2 requests and 100 bytes, sizes 60, 50, 30, 150 give 1, 2, 1: 60 + 50 is too big, 50 +
// 30 fits, and 150 goes alone.
std::vector<std::size_t> split_openai_batches(const std::vector<std::uint64_t>& line_bytes,
                                              std::size_t max_requests, std::uint64_t max_bytes) {
    std::vector<std::size_t> parts;
    std::size_t count = 0;
    std::uint64_t bytes = 0;
    for (const std::uint64_t size : line_bytes) {
        // The test for a non-empty batch keeps an oversized first line from producing a batch of
        // zero lines.
        if (count > 0 && (count + 1 > max_requests || bytes + size > max_bytes)) {
            parts.push_back(count);
            count = 0;
            bytes = 0;
        }
        ++count;
        bytes += size;
    }
    if (count > 0) {
        parts.push_back(count);
    }
    return parts;
}

// An answer that is not an object gives a state with an empty id, which submit_openai_batch()
// turns into an error.
OpenAIBatchState read_openai_batch_state(const Json& batch) {
    OpenAIBatchState state;
    if (!batch.is_object()) {
        return state;
    }
    state.id = json_member_text(batch, "id");
    state.status = json_member_text(batch, "status");
    state.output_file_id = json_member_text(batch, "output_file_id");
    state.error_file_id = json_member_text(batch, "error_file_id");
    if (const auto counts = batch.find("request_counts");
        counts != batch.end() && counts->is_object()) {
        state.total = count_member(*counts, "total");
        state.completed = count_member(*counts, "completed");
        state.failed = count_member(*counts, "failed");
    }
    if (const auto errors = batch.find("errors"); errors != batch.end() && errors->is_object()) {
        if (const auto data = errors->find("data"); data != errors->end() && data->is_array()) {
            for (const Json& error : *data) {
                std::string text = code_and_message(error);
                if (error.is_object() && error.contains("line") &&
                    error["line"].is_number_integer()) {
                    text += " (line " + std::to_string(error["line"].get<long long>()) + ")";
                }
                state.errors += (state.errors.empty() ? "" : "; ") + text;
            }
        }
    }
    return state;
}

OpenAIBatchState submit_openai_batch(OpenAIClient& client, const std::vector<std::string>& lines,
                                     std::string_view filename, const Json& metadata) {
    // Must live until the upload has returned, since the client is given the path and not the
    // content.
    const RequestFile file(lines);
    const Json uploaded = client.upload_file(file.path(), filename, "batch");
    const std::string file_id = json_member_text(uploaded, "id");
    if (file_id.empty()) {
        throw ProviderError(
            "The OpenAI API's answer to the file upload did not include a file id.");
    }
    Json fields = Json::object();
    fields["input_file_id"] = file_id;
    fields["endpoint"] = OPENAI_BATCH_ENDPOINT;
    fields["completion_window"] = "24h";
    // Null metadata leaves the member out of the request altogether.
    if (!metadata.is_null()) {
        fields["metadata"] = metadata;
    }
    OpenAIBatchState state = read_openai_batch_state(client.create_batch(fields));
    if (state.id.empty()) {
        throw ProviderError(
            "The OpenAI API's answer to the batch creation did not include a "
            "batch id.");
    }
    return state;
}

// Returns the first match in the order the service lists its batches, so "newest" rests on that
// order. A match beyond the last page asked for is not found.
std::optional<OpenAIBatchState> find_openai_batch(OpenAIClient& client, std::string_view key,
                                                  std::string_view value, int pages) {
    std::string after;
    for (int page = 0; page < pages; ++page) {
        const Json list = client.list_batches(100, after);
        const auto data = list.find("data");
        if (data == list.end() || !data->is_array()) {
            return std::nullopt;
        }
        for (const Json& batch : *data) {
            const auto metadata = batch.find("metadata");
            if (metadata != batch.end() && metadata->is_object() &&
                json_member_text(*metadata, key) == value) {
                return read_openai_batch_state(batch);
            }
        }
        const auto more = list.find("has_more");
        after = json_member_text(list, "last_id");
        // An empty cursor has to stop the search, because list_batches() would leave it out and
        // fetch the first page again.
        if (more == list.end() || !more->is_boolean() || !more->get<bool>() || after.empty()) {
            break;
        }
    }
    return std::nullopt;
}

std::optional<OpenAIBatchResult> read_openai_batch_result(std::string_view line) {
    Json parsed;
    if (!read_json_value(line, parsed) || !parsed.is_object()) {
        return std::nullopt;
    }
    OpenAIBatchResult result;
    result.custom_id = json_member_text(parsed, "custom_id");
    if (result.custom_id.empty()) {
        return std::nullopt;
    }
    const auto response = parsed.find("response");
    if (response != parsed.end() && response->is_object()) {
        const auto status = response->find("status_code");
        if (status != response->end() && status->is_number_integer()) {
            result.status_code = status->get<int>();
        }
        // The body is moved, not copied, as it may hold a whole base64 image; the later look at
        // "error" reads another member.
        if (const auto body = response->find("body"); body != response->end()) {
            result.body = std::move(*body);
        }
    }
    const auto error = parsed.find("error");
    // An error on the line itself wins over any response: the status code is set back to 0, even
    // if the response said 200.
    if (error != parsed.end() && !error->is_null()) {
        result.status_code = 0;
        result.error = code_and_message(*error);
    } else if (result.status_code != 200) {
        // A body that is already a string is used as it is; dumping it would add quotes and
        // escapes, and JSON inside it could no longer be read as an error object.
        const std::string body_text =
            result.body.is_string()
                ? result.body.get<std::string>()
                : result.body.dump(-1, ' ', false, Json::error_handler_t::replace);
        result.error = "OpenAI API error: HTTP " + std::to_string(result.status_code) +
                       " for the batched image request: " + describe_openai_error_body(body_text);
    }
    return result;
}

JsonLinesSplitter::JsonLinesSplitter(std::function<void(std::string_view line)> on_line)
    : on_line_(std::move(on_line)) {}

// Pieces may break anywhere: "ab" then "c\nd" hands over "abc" and holds "d". A line that lies
// wholly inside one piece is not copied. The view given to `on_line_` points into the piece or
// into `partial_`, so it holds only during that call.
void JsonLinesSplitter::feed(std::string_view piece) {
    for (std::size_t end = piece.find('\n'); end != std::string_view::npos;
         end = piece.find('\n')) {
        std::string_view line = piece.substr(0, end);
        piece.remove_prefix(end + 1);
        if (!partial_.empty()) {
            partial_.append(line);
            line = partial_;
        }
        // Checked after the joining, so a carriage return that ended the piece before is removed
        // as well.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.find_first_not_of(" \t") != std::string_view::npos) {
            on_line_(line);
        }
        // Cleared only after the call, as `line` may still point into this buffer.
        partial_.clear();
    }
    partial_.append(piece);
}

void JsonLinesSplitter::finish() {
    if (partial_.find_first_not_of(" \t\r") != std::string::npos) {
        // Moved out first, so a second finish() has nothing left to hand over.
        const std::string line = std::move(partial_);
        partial_.clear();
        on_line_(line);
    }
    partial_.clear();
}

void read_openai_results_file(OpenAIClient& client, std::string_view file_id,
                              const std::function<void(std::string_view line)>& on_line) {
    JsonLinesSplitter lines(on_line);
    client.download_file_content(file_id, [&lines](std::string_view piece) { lines.feed(piece); });
    // Reached only when the download succeeded; after an exception, a line that was cut off is not
    // handed over as if it were whole.
    lines.finish();
}

}  // namespace tk
