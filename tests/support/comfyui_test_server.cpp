#include "tests/support/comfyui_test_server.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "batch_image_generator/support/json_text.h"
#include "tests/support/http_ws_server.h"

namespace tk::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view JSON_TYPE = "application/json; charset=utf-8";
constexpr std::string_view SERVER_HEADER = "Python/3.11 aiohttp/3.8.4";

std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read fixture " + path);
    }
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& ch : out) {
        if (ch >= 'A' && ch <= 'Z') {
            ch = static_cast<char>(ch - 'A' + 'a');
        }
    }
    return out;
}

// A float as Python writes the ones the fake service sends (progress values, small fractions):
// the shortest digits that read back the same, with ".0" on whole numbers. Where Python picks
// plain or exponent form for very large or very small numbers is not copied; no fixture holds
// such a number.
std::string python_float_text(double value) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    std::string text(buffer, end);
    if (text.find_first_of(".en") == std::string::npos) {
        text += ".0";  // no point, no exponent, not inf or nan
    }
    return text;
}

// The text Python's json.dumps gives (what aiohttp's json_response sends): ", " and ": "
// separators, non-ASCII escaped, floats in repr form.
void append_python_json(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                out += first ? "" : ", ";
                first = false;
                out += Json(key).dump(-1, ' ', true, Json::error_handler_t::replace);
                out += ": ";
                append_python_json(out, member);
            }
            out += '}';
            return;
        }
        case Json::value_t::array: {
            out += '[';
            for (size_t i = 0; i < value.size(); ++i) {
                out += i == 0 ? "" : ", ";
                append_python_json(out, value[i]);
            }
            out += ']';
            return;
        }
        case Json::value_t::number_float:
            out += python_float_text(value.get<double>());
            return;
        default:
            out += value.dump(-1, ' ', true, Json::error_handler_t::replace);
            return;
    }
}

std::string python_json(const Json& value) {
    std::string out;
    append_python_json(out, value);
    return out;
}

std::string random_uuid() {
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    std::lock_guard lock(mutex);
    std::uniform_int_distribution<int> digit(0, 15);
    std::string id;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) {
            id += '-';
        }
        int value = digit(engine);
        if (i == 12) {
            value = 4;
        } else if (i == 16) {
            value = 8 + (value & 3);
        }
        id += "0123456789abcdef"[value];
    }
    return id;
}

// How one simulated save node reports its file.
struct SaveNodeKind {
    std::string_view class_type;
    std::string_view output_key;
    bool animated;
};

constexpr SaveNodeKind SAVE_NODES[] = {
    {"SaveImage", "images", false},      {"SaveAnimatedWEBP", "images", true},
    {"SaveAnimatedPNG", "images", true}, {"SaveWEBM", "images", true},
    {"SaveVideo", "images", true},       {"VHS_VideoCombine", "gifs", false},
    {"SaveAudio", "audio", false},
};

const SaveNodeKind* save_node_kind(const Json& node) {
    if (!node.is_object()) {
        return nullptr;
    }
    const auto it = node.find("class_type");
    if (it == node.end() || !it->is_string()) {
        return nullptr;
    }
    const std::string class_type = it->get<std::string>();
    for (const SaveNodeKind& kind : SAVE_NODES) {
        if (kind.class_type == class_type) {
            return &kind;
        }
    }
    return nullptr;
}

std::string input_text(const Json& node, const char* name, std::string fallback) {
    const auto inputs = node.find("inputs");
    if (inputs == node.end() || !inputs->is_object()) {
        return fallback;
    }
    const auto value = inputs->find(name);
    return value != inputs->end() && value->is_string() ? value->get<std::string>() : fallback;
}

std::string extension_of(std::string_view filename) {
    const size_t dot = filename.rfind('.');
    return dot == std::string_view::npos ? std::string() : to_lower_ascii(filename.substr(dot + 1));
}

std::string content_type_for(std::string_view filename) {
    const std::string ext = extension_of(filename);
    if (ext == "png")
        return "image/png";
    if (ext == "webp")
        return "image/webp";
    if (ext == "gif")
        return "image/gif";
    if (ext == "jpg" || ext == "jpeg")
        return "image/jpeg";
    if (ext == "webm")
        return "video/webm";
    if (ext == "mp4")
        return "video/mp4";
    if (ext == "flac")
        return "audio/flac";
    return "application/octet-stream";
}

// Leading bytes of a file of that kind, so downloads look like media.
std::string magic_for(std::string_view filename) {
    const std::string ext = extension_of(filename);
    if (ext == "png")
        return std::string("\x89PNG\r\n\x1a\n", 8);
    if (ext == "webp")
        return std::string("RIFF\x00\x00\x00\x00WEBP", 12);
    if (ext == "gif")
        return "GIF89a";
    if (ext == "webm")
        return std::string("\x1a\x45\xdf\xa3", 4);
    if (ext == "mp4")
        return std::string(
            "\x00\x00\x00\x18"
            "ftypmp42",
            12);
    if (ext == "flac")
        return "fLaC";
    return {};
}

// Normalizes a /view subfolder the way a path join below the output folder would; nullopt when
// it leaves that folder.
std::optional<std::string> normalize_subfolder(std::string_view subfolder) {
    if (subfolder.starts_with('/')) {
        return std::nullopt;
    }
    std::vector<std::string> parts;
    std::stringstream stream{std::string(subfolder)};
    std::string part;
    while (std::getline(stream, part, '/')) {
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            if (parts.empty()) {
                return std::nullopt;
            }
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const auto& p : parts) {
        out += (out.empty() ? "" : "/") + p;
    }
    return out;
}

std::string file_key(std::string_view type, std::string_view subfolder, std::string_view name) {
    return std::string(type) + "\n" + normalize_subfolder(subfolder).value_or("") + "\n" +
           std::string(name);
}

// Replaces every "prompt_id" member of the message data with `prompt_id`.
void retag_messages(Json& status, const std::string& prompt_id) {
    if (!status.contains("messages")) {
        return;
    }
    for (Json& message : status["messages"]) {
        if (message.is_array() && message.size() > 1 && message[1].is_object() &&
            message[1].contains("prompt_id")) {
            message[1]["prompt_id"] = prompt_id;
        }
    }
}

void apply_captured(ServedResponse& res, const CapturedResponse& captured) {
    res.status = captured.status;
    std::string content_type = captured.header("Content-Type");
    for (const auto& [name, value] : captured.headers) {
        const std::string lower = to_lower_ascii(name);
        if (lower == "content-length" || lower == "content-type" || lower == "date" ||
            lower == "connection") {
            continue;
        }
        res.set_header(name, value);
    }
    res.set_content(captured.body,
                    content_type.empty() ? "application/octet-stream" : content_type);
}

}  // namespace

std::string CapturedResponse::header(std::string_view name) const {
    const std::string wanted = to_lower_ascii(name);
    for (const auto& [key, value] : headers) {
        if (to_lower_ascii(key) == wanted) {
            return value;
        }
    }
    return {};
}

std::string comfyui_fixture_path(std::string_view relative) {
    return std::string(TK_FIXTURES_DIR) + "/comfyui/" + std::string(relative);
}

CapturedResponse load_comfyui_capture(std::string_view name) {
    const std::string text =
        read_whole_file(comfyui_fixture_path("responses/" + std::string(name)));
    const size_t start = text.find("HTTP/1.1 ");
    if (start == std::string::npos) {
        throw std::runtime_error("no status line in capture " + std::string(name));
    }
    CapturedResponse captured;
    size_t pos = start;
    auto next_line = [&]() {
        const size_t end = text.find('\n', pos);
        std::string line =
            text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        return line;
    };
    const std::string status_line = next_line();
    captured.status = std::stoi(status_line.substr(9, 3));
    for (std::string line = next_line(); !line.empty(); line = next_line()) {
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            captured.headers.emplace_back(line.substr(0, colon), value);
        }
    }
    std::string body = text.substr(pos);
    const std::string length = captured.header("Content-Length");
    if (!length.empty() && std::stoul(length) <= body.size()) {
        body.resize(std::stoul(length));
    }
    captured.body = std::move(body);
    return captured;
}

const Json& comfyui_object_info() {
    // The captured GET /object_info of a real server, with the one custom node class the
    // simulation knows (VideoHelperSuite's VHS_VideoCombine, as that package describes it).
    static const Json info = [] {
        Json all =
            Json::parse(read_whole_file(comfyui_fixture_path("responses/object_info_all.json")));
        all["VHS_VideoCombine"] = {
            {"input",
             {{"required",
               {{"images", Json::array({"IMAGE"})},
                {"frame_rate", Json::array({"FLOAT", {{"default", 8}, {"min", 1}, {"step", 1}}})},
                {"loop_count", Json::array({"INT", {{"default", 0}, {"min", 0}, {"max", 100}}})},
                {"filename_prefix", Json::array({"STRING", {{"default", "AnimateDiff"}}})},
                {"format",
                 Json::array({Json::array({"image/gif", "image/webp", "video/h264-mp4"})})},
                {"pingpong", Json::array({"BOOLEAN", {{"default", false}}})},
                {"save_output", Json::array({"BOOLEAN", {{"default", true}}})}}},
              {"optional", {{"audio", Json::array({"AUDIO"})}}}}},
            {"output", Json::array({"VHS_FILENAMES"})},
            {"output_is_list", Json::array({false})},
            {"output_name", Json::array({"Filenames"})},
            {"name", "VHS_VideoCombine"},
            {"display_name", "Video Combine"},
            {"description", ""},
            {"python_module", "custom_nodes.ComfyUI-VideoHelperSuite"},
            {"category", "Video Helper Suite"},
            {"output_node", true}};
        return all;
    }();
    return info;
}

Json load_comfyui_fixture_workflow(std::string_view name) {
    return Json::parse(read_whole_file(comfyui_fixture_path("workflows/" + std::string(name))));
}

struct ComfyUITestServer::State {
    struct Job {
        std::string id;
        int number = 0;
        Json prompt;
        std::string client_id;
        std::vector<std::string> output_nodes;
        Clock::time_point queued;
        std::chrono::milliseconds duration{0};
        std::optional<Clock::time_point> forced_end;
        int polls_until_done = 0;  // > 0: finishes at that history request instead
        Json outputs;
        bool simulated = false;                    // outputs of the simulated save nodes
        std::optional<Json> failure_status;        // status of a failed run
        std::optional<Clock::time_point> started;  // when it began to run
        // Files its save nodes write: key -> bytes.
        std::vector<std::pair<std::string, std::string>> files;
        bool done = false;
        Clock::time_point finished_at{};
        Json entry;
    };
    struct Override {
        std::string method;
        std::string path;
        CapturedResponse response;
        int times;
    };

    HttpWsServer server;
    mutable std::mutex mutex;

    // Behaviour.
    std::chrono::milliseconds job_duration{0};
    int polls_until_done = 0;
    std::optional<std::string> next_prompt_id;
    std::deque<Json> next_outputs;  // for the next prompts, in queue order
    std::optional<Json> next_failure_outputs;
    std::vector<Override> overrides;
    std::vector<std::pair<std::string, std::chrono::milliseconds>> delays;
    std::vector<std::pair<std::string, std::chrono::milliseconds>> drips;
    std::vector<std::string> drop_prefixes;
    bool finish_when_queue_read = false;
    Clock::time_point held_until{};  // no prompt starts before
    bool next_interrupted = false;
    bool websocket_enabled = true;
    bool websocket_progress = true;
    bool websocket_final_executing = true;
    int websocket_drop_after = -1;
    int websocket_drops = 0;
    std::vector<std::string> websocket_sent;
    // Prompts queued or deleted here, with the number left in the queue after each.
    struct QueueUpdate {
        Clock::time_point at;
        int remaining = 0;
    };
    std::vector<QueueUpdate> queue_updates;
    Json model_folders;
    std::map<std::string, Json> models;

    // Server state.
    std::vector<Job> jobs;
    int next_number = 0;
    std::map<std::string, int> counters;
    std::map<std::string, std::string> files;
    std::vector<Request> log;

    // Captured shapes.
    Json history_template;
    Json runtime_failure_status;
    Json interrupted_status;

    State() {
        const Json done = Json::parse(load_comfyui_capture("05_history_done.txt").body);
        history_template = done.begin().value();
        // The runtime failure capture is a summary: "HISTORY <entry json>" on one line.
        const std::string summary =
            read_whole_file(comfyui_fixture_path("responses/resp_runtime_error.txt"));
        const size_t start = summary.find("HISTORY ");
        const size_t end = summary.find('\n', start);
        const Json failed = Json::parse(summary.substr(start + 8, end - start - 8));
        runtime_failure_status = failed["status"];
        interrupted_status = runtime_failure_status;
        for (Json& message : interrupted_status["messages"]) {
            if (message[0] == "execution_error") {
                const Json error = message[1];
                message[0] = "execution_interrupted";
                message[1] = Json{{"prompt_id", error["prompt_id"]},
                                  {"node_id", error["node_id"]},
                                  {"node_type", error["node_type"]},
                                  {"executed", error["executed"]},
                                  {"timestamp", error["timestamp"]}};
            }
        }
        model_folders = Json::parse(load_comfyui_capture("07_models.txt").body);
    }

    // Finishes every job whose time has come, in queue order; returns the running job's index.
    // Jobs run one after another: each starts when it was queued or when the one before it
    // finished, whichever is later.
    std::optional<size_t> advance(Clock::time_point now) {
        constexpr Clock::time_point NEVER = Clock::time_point::max();
        Clock::time_point previous_end{};
        std::optional<size_t> running;
        for (size_t i = 0; i < jobs.size(); ++i) {
            Job& job = jobs[i];
            if (job.done) {
                previous_end = job.finished_at;
                continue;
            }
            const Clock::time_point start = std::max({job.queued, previous_end, held_until});
            Clock::time_point end = NEVER;
            if (start != NEVER && job.polls_until_done == 0) {
                end = start + job.duration;
            }
            if (job.forced_end && *job.forced_end < end) {
                end = std::max(start, *job.forced_end);
            }
            previous_end = end;
            if (start != NEVER && now >= start && !job.started) {
                job.started = start;
            }
            if (now >= end) {
                finish(job, end);
            } else if (!running && now >= start) {
                running = i;
            }
        }
        return running;
    }

    void finish(Job& job, Clock::time_point at) {
        if (!job.started) {
            job.started = at;
        }
        job.done = true;
        job.finished_at = at;
        for (const auto& [key, bytes] : job.files) {
            files[key] = bytes;
        }
        Json entry = history_template;
        entry["prompt"] = Json::array(
            {job.number, job.id, job.prompt, Json{{"client_id", job.client_id}}, job.output_nodes});
        entry["outputs"] = job.outputs;
        Json meta = Json::object();
        if (job.failure_status) {
            entry["status"] = *job.failure_status;
        } else {
            for (const auto& [node, output] : job.outputs.items()) {
                meta[node] = Json{{"node_id", node},
                                  {"display_node", node},
                                  {"parent_node", nullptr},
                                  {"real_node_id", node}};
            }
        }
        retag_messages(entry["status"], job.id);
        entry["meta"] = meta;
        job.entry = std::move(entry);
    }

    Json queue_item(const Job& job) const {
        return Json::array(
            {job.number, job.id, job.prompt, Json{{"client_id", job.client_id}}, job.output_nodes});
    }

    // The files and output records of the simulated save nodes of `prompt`.
    void simulate_outputs(Job& job) {
        job.outputs = Json::object();
        for (const auto& [node_id, node] : job.prompt.items()) {
            const SaveNodeKind* kind = save_node_kind(node);
            if (kind == nullptr) {
                continue;
            }
            const std::string prefix = input_text(node, "filename_prefix", "ComfyUI");
            const size_t slash = prefix.rfind('/');
            const std::string subfolder = slash == std::string::npos ? "" : prefix.substr(0, slash);
            const std::string base = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
            const int counter = ++counters[subfolder + "/" + base];
            char number[16];
            std::snprintf(number, sizeof number, "%05d", counter);
            Json record = Json::object();
            if (kind->class_type == "VHS_VideoCombine") {
                const std::string format = input_text(node, "format", "image/gif");
                const std::string ext = format == "image/gif"                      ? "gif"
                                        : format.find("webm") != std::string::npos ? "webm"
                                                                                   : "mp4";
                record = {{"filename", base + "_" + number + "." + ext},
                          {"subfolder", subfolder},
                          {"type", "output"},
                          {"format", format},
                          {"frame_rate", 8.0}};
            } else {
                std::string ext = "png";
                if (kind->class_type == "SaveAnimatedWEBP")
                    ext = "webp";
                if (kind->class_type == "SaveWEBM")
                    ext = "webm";
                if (kind->class_type == "SaveAudio")
                    ext = "flac";
                if (kind->class_type == "SaveVideo") {
                    ext = input_text(node, "format", "auto") == "webm" ? "webm" : "mp4";
                }
                record = {{"filename", base + "_" + number + "_." + ext},
                          {"subfolder", subfolder},
                          {"type", "output"}};
            }
            Json output = Json::object();
            output[std::string(kind->output_key)] = Json::array({record});
            if (kind->animated) {
                output["animated"] = Json::array({true});
            }
            job.outputs[node_id] = output;
        }
    }

    // ---- websocket ----

    // What one websocket connection has told its client so far.
    struct WebSocketSeen {
        struct JobSeen {
            bool started = false;
            int progress = 0;
            bool finished = false;
        };
        std::map<std::string, JobSeen> jobs;
        // Queue changes before the connection are summed up by its first "status" message.
        Clock::time_point connected{};
        std::size_t queue_updates = 0;  // entries of `queue_updates` told
    };
    static constexpr int PROGRESS_STEPS = 4;

    static Json message(std::string_view type, Json data) {
        return Json{{"type", std::string(type)}, {"data", std::move(data)}};
    }
    static std::int64_t timestamp_ms() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    int queue_remaining() const {
        return static_cast<int>(
            std::count_if(jobs.begin(), jobs.end(), [](const Job& job) { return !job.done; }));
    }
    // Prompts queued or running at `at`, as the server counted them then.
    int queue_remaining_at(Clock::time_point at) const {
        return static_cast<int>(std::count_if(jobs.begin(), jobs.end(), [at](const Job& job) {
            return job.queued <= at && !(job.done && job.finished_at <= at);
        }));
    }
    static Json status_message(int remaining) {
        return message("status", {{"status", {{"exec_info", {{"queue_remaining", remaining}}}}}});
    }
    // The real server tells every client of every change of its queue (a prompt queued or
    // deleted here, a prompt taken to run or finished in the jobs' own times).
    void queue_updated(Clock::time_point at) { queue_updates.push_back({at, queue_remaining()}); }

    // The nodes a run executes: the save nodes and what they take input from, inputs first.
    static std::vector<std::string> executed_nodes(const Job& job) {
        std::vector<std::string> order;
        std::function<void(const std::string&)> visit = [&](const std::string& id) {
            if (std::find(order.begin(), order.end(), id) != order.end() ||
                !job.prompt.contains(id)) {
                return;
            }
            const Json& node = job.prompt[id];
            if (node.is_object() && node.contains("inputs") && node["inputs"].is_object()) {
                for (const auto& [name, value] : node["inputs"].items()) {
                    if (value.is_array() && value.size() == 2 && value[0].is_string()) {
                        visit(value[0].get<std::string>());
                    }
                }
            }
            order.push_back(id);
        };
        for (const std::string& id : job.output_nodes) {
            visit(id);
        }
        return order;
    }

    // The progress_state message with `count` nodes of `nodes` listed, the last one running
    // unless `all_finished`.
    static Json progress_state(const Job& job, const std::vector<std::string>& nodes, size_t count,
                               bool all_finished) {
        Json states = Json::object();
        for (size_t i = 0; i < count && i < nodes.size(); ++i) {
            const bool running = !all_finished && i + 1 == count;
            states[nodes[i]] = Json{{"value", running ? 0.0 : 1.0},
                                    {"max", 1.0},
                                    {"state", running ? "running" : "finished"},
                                    {"node_id", nodes[i]},
                                    {"prompt_id", job.id},
                                    {"display_node_id", nodes[i]},
                                    {"parent_node_id", nullptr},
                                    {"real_node_id", nodes[i]}};
        }
        return message("progress_state", {{"prompt_id", job.id}, {"nodes", states}});
    }

    // The messages a client with `client_id` gets for what happened since `seen`, in the
    // order the real server sends them: by the time each thing happened, whenever this is
    // asked. "status" goes to every client; a prompt's own messages only to the client that
    // queued it.
    std::vector<Json> websocket_news(const std::string& client_id, WebSocketSeen& seen,
                                     Clock::time_point now) {
        advance(now);
        struct Timed {
            Clock::time_point at;
            Json message;
        };
        std::vector<Timed> timed;
        auto add = [&timed](Clock::time_point at, Json m) { timed.push_back({at, std::move(m)}); };
        for (; seen.queue_updates < queue_updates.size(); ++seen.queue_updates) {
            const QueueUpdate& update = queue_updates[seen.queue_updates];
            add(update.at, status_message(update.remaining));
        }
        for (const Job& job : jobs) {
            if (!job.started) {
                continue;
            }
            const bool own = job.client_id == client_id;
            WebSocketSeen::JobSeen& told = seen.jobs[job.id];
            const std::vector<std::string> nodes = executed_nodes(job);
            const std::string first = nodes.empty() ? std::string() : nodes.front();
            const Clock::time_point started = *job.started;
            if (!told.started) {
                told.started = true;
                if (started >= seen.connected) {
                    add(started, status_message(queue_remaining_at(started)));
                }
                if (own) {
                    add(started, message("execution_start",
                                         {{"prompt_id", job.id}, {"timestamp", timestamp_ms()}}));
                    add(started, message("execution_cached", {{"nodes", Json::array()},
                                                              {"prompt_id", job.id},
                                                              {"timestamp", timestamp_ms()}}));
                    add(started, progress_state(job, nodes, 1, false));
                    add(started,
                        message("executing",
                                {{"node", first}, {"display_node", first}, {"prompt_id", job.id}}));
                }
            }
            if (own && websocket_progress) {
                int target = PROGRESS_STEPS;
                if (!job.done) {
                    target = 0;
                    if (job.duration.count() > 0 && job.polls_until_done == 0) {
                        target = static_cast<int>(PROGRESS_STEPS * (now - started) / job.duration);
                    }
                    target = std::clamp(target, 0, PROGRESS_STEPS - 1);
                }
                while (told.progress < target) {
                    ++told.progress;
                    Clock::time_point at = started + job.duration * told.progress / PROGRESS_STEPS;
                    at = std::min(at, job.done ? job.finished_at : now);
                    add(at, message("progress", {{"value", told.progress},
                                                 {"max", PROGRESS_STEPS},
                                                 {"prompt_id", job.id},
                                                 {"node", first}}));
                }
            }
            if (!job.done || told.finished) {
                continue;
            }
            told.finished = true;
            const Clock::time_point end = job.finished_at;
            if (own) {
                for (size_t i = 1; i < nodes.size(); ++i) {
                    add(end, progress_state(job, nodes, i, true));
                    add(end, progress_state(job, nodes, i + 1, false));
                    add(end, message("executing", {{"node", nodes[i]},
                                                   {"display_node", nodes[i]},
                                                   {"prompt_id", job.id}}));
                    if (job.outputs.is_object() && job.outputs.contains(nodes[i])) {
                        add(end, message("executed", {{"node", nodes[i]},
                                                      {"display_node", nodes[i]},
                                                      {"output", job.outputs[nodes[i]]},
                                                      {"prompt_id", job.id}}));
                    }
                }
                add(end, progress_state(job, nodes, nodes.size(), true));
                bool reported = false;
                if (job.failure_status) {
                    for (const Json& entry : (*job.failure_status)["messages"]) {
                        if (entry[0] == "execution_error" || entry[0] == "execution_interrupted") {
                            Json data = entry[1];
                            data["prompt_id"] = job.id;
                            add(end, message(entry[0].get<std::string>(), data));
                            reported = true;
                        }
                    }
                }
                if (!reported) {
                    add(end, message("execution_success",
                                     {{"prompt_id", job.id}, {"timestamp", timestamp_ms()}}));
                }
            }
            if (end >= seen.connected) {
                add(end, status_message(queue_remaining_at(end)));
            }
            if (own && websocket_final_executing) {
                add(end, message("executing", {{"node", nullptr}, {"prompt_id", job.id}}));
            }
        }
        // In time order; what happened at one instant keeps the order it was added in (queue
        // changes first, then the jobs in queue order).
        std::stable_sort(timed.begin(), timed.end(),
                         [](const Timed& a, const Timed& b) { return a.at < b.at; });
        std::vector<Json> out;
        out.reserve(timed.size());
        for (Timed& t : timed) {
            out.push_back(std::move(t.message));
        }
        return out;
    }

    // Files for every record with a filename in `outputs`.
    void add_files(Job& job) {
        for (const Job& earlier : jobs) {
            if (earlier.simulated && job.simulated && earlier.outputs == job.outputs) {
                return;  // a cached run: the files are those of the earlier one
            }
        }
        for (const auto& [node, output] : job.outputs.items()) {
            if (!output.is_object()) {
                continue;
            }
            for (const auto& [key, records] : output.items()) {
                if (!records.is_array()) {
                    continue;
                }
                for (const Json& record : records) {
                    if (!record.is_object() || !record.contains("filename") ||
                        !record["filename"].is_string()) {
                        continue;
                    }
                    const std::string name = record["filename"].get<std::string>();
                    const std::string sub = record.value("subfolder", std::string());
                    const std::string type = record.value("type", std::string("output"));
                    job.files.emplace_back(file_key(type, sub, name),
                                           magic_for(name) + "|" + job.id + "|" + name);
                }
            }
        }
    }
};

ComfyUITestServer::ComfyUITestServer() : state_(std::make_unique<State>()) {
    State& s = *state_;
    HttpWsServer& server = s.server;

    // Every route: record, refuse foreign origins, apply overrides, delays and cut bodies.
    auto route = [&s](std::string method,
                      std::function<void(const ServedRequest&, ServedResponse&)> handler) {
        return [&s, method, handler](const ServedRequest& req, ServedResponse& res) {
            std::chrono::milliseconds delay{0};
            std::chrono::milliseconds drip{0};
            bool drop = false;
            std::optional<CapturedResponse> overridden;
            {
                std::lock_guard lock(s.mutex);
                Request logged{method, req.target, req.path, {}, {}, req.body, Clock::now()};
                for (const auto& [k, v] : req.params) {
                    logged.params[k] = v;
                }
                for (const auto& [k, v] : req.headers) {
                    logged.headers.emplace(k, v);
                }
                s.log.push_back(std::move(logged));
                for (const auto& [prefix, d] : s.delays) {
                    if (req.path.starts_with(prefix)) {
                        delay = d;
                    }
                }
                for (const auto& [prefix, d] : s.drips) {
                    if (req.path.starts_with(prefix)) {
                        drip = d;
                    }
                }
                for (const auto& prefix : s.drop_prefixes) {
                    drop = drop || req.path.starts_with(prefix);
                }
                for (auto& o : s.overrides) {
                    if (o.times != 0 && o.method == method && o.path == req.path) {
                        overridden = o.response;
                        if (o.times > 0) {
                            --o.times;
                        }
                        break;
                    }
                }
            }
            if (delay.count() > 0) {
                std::this_thread::sleep_for(delay);
            }
            res.set_header("Server", std::string(SERVER_HEADER));
            // The real server refuses loopback requests whose Origin is not its own host.
            if (req.has_header("Origin")) {
                std::string origin = req.get_header_value("Origin");
                const size_t scheme = origin.find("://");
                if (scheme != std::string::npos) {
                    origin = origin.substr(scheme + 3);
                }
                if (origin != req.get_header_value("Host")) {
                    res.status = 403;
                    res.set_content("", "application/octet-stream");
                    return;
                }
            }
            if (overridden) {
                apply_captured(res, *overridden);
            } else {
                handler(req, res);
            }
            res.cut_body_half = drop;
            res.drip = drip;
        };
    };

    auto json_answer = [](ServedResponse& res, int status, const Json& body) {
        res.status = status;
        res.set_content(python_json(body), std::string(JSON_TYPE));
    };
    auto empty_answer = [](ServedResponse& res, int status) {
        res.status = status;
        res.set_content("", "application/octet-stream");
    };

    server.route("POST", R"((/api)?/prompt)",
                 route("POST", [&s, json_answer](const ServedRequest& req, ServedResponse& res) {
                     Json body;
                     try {
                         body = Json::parse(req.body);
                     } catch (const Json::parse_error&) {
                         apply_captured(res, load_comfyui_capture("resp_err_invalid_json.txt"));
                         return;
                     }
                     if (!body.is_object() || !body.contains("prompt")) {
                         apply_captured(res, load_comfyui_capture("14_err_no_prompt_key.txt"));
                         return;
                     }
                     std::lock_guard lock(s.mutex);
                     State::Job job;
                     job.prompt = body["prompt"];
                     if (job.prompt.is_object()) {
                         for (const auto& [node_id, node] : job.prompt.items()) {
                             if (save_node_kind(node) != nullptr) {
                                 job.output_nodes.push_back(node_id);
                             }
                         }
                     }
                     if (job.output_nodes.empty()) {
                         apply_captured(res, load_comfyui_capture("13_err_no_outputs.txt"));
                         return;
                     }
                     if (s.next_prompt_id) {
                         job.id = *s.next_prompt_id;
                         s.next_prompt_id.reset();
                     } else if (body.contains("prompt_id") && body["prompt_id"].is_string()) {
                         job.id = body["prompt_id"].get<std::string>();
                     } else {
                         job.id = random_uuid();
                     }
                     job.number = s.next_number++;
                     job.client_id = body.value("client_id", std::string());
                     job.queued = Clock::now();
                     job.duration = s.job_duration;
                     job.polls_until_done = s.polls_until_done;
                     if (s.next_failure_outputs) {
                         job.outputs = *s.next_failure_outputs;
                         job.failure_status = s.runtime_failure_status;
                         s.next_failure_outputs.reset();
                     } else if (s.next_interrupted) {
                         job.outputs = Json::object();
                         job.failure_status = s.interrupted_status;
                         s.next_interrupted = false;
                     } else if (!s.next_outputs.empty()) {
                         job.outputs = std::move(s.next_outputs.front());
                         s.next_outputs.pop_front();
                     } else {
                         // Like the real server's cache: a graph equal to the one run before
                         // it runs no node again and lists the files that one saved.
                         const auto last = std::find_if(
                             s.jobs.rbegin(), s.jobs.rend(),
                             [](const State::Job& earlier) { return earlier.simulated; });
                         if (last != s.jobs.rend() && last->prompt == job.prompt) {
                             job.outputs = last->outputs;
                         } else {
                             s.simulate_outputs(job);
                         }
                         job.simulated = true;
                     }
                     s.add_files(job);
                     json_answer(res, 200,
                                 Json{{"prompt_id", job.id},
                                      {"number", job.number},
                                      {"node_errors", Json::object()}});
                     const Clock::time_point queued = job.queued;
                     s.jobs.push_back(std::move(job));
                     s.queue_updated(queued);
                 }));

    server.route("GET", R"((/api)?/history/(.+))",
                 route("GET", [&s, json_answer](const ServedRequest& req, ServedResponse& res) {
                     const std::string id = req.matches[2];
                     std::lock_guard lock(s.mutex);
                     for (auto& job : s.jobs) {
                         if (!job.done && job.id == id && job.polls_until_done > 0 &&
                             --job.polls_until_done == 0) {
                             s.finish(job, Clock::now());
                         }
                     }
                     s.advance(Clock::now());
                     Json answer = Json::object();
                     for (const auto& job : s.jobs) {
                         if (job.done && job.id == id) {
                             answer[id] = job.entry;
                         }
                     }
                     json_answer(res, 200, answer);
                 }));

    server.route(
        "GET", R"((/api)?/queue)",
        route("GET", [&s, json_answer](const ServedRequest&, ServedResponse& res) {
            std::lock_guard lock(s.mutex);
            const auto now = Clock::now();
            if (s.finish_when_queue_read) {
                for (auto& job : s.jobs) {
                    job.forced_end = now;
                }
            }
            const std::optional<size_t> running = s.advance(now);
            Json answer = {{"queue_running", Json::array()}, {"queue_pending", Json::array()}};
            for (size_t i = 0; i < s.jobs.size(); ++i) {
                if (s.jobs[i].done) {
                    continue;
                }
                answer[running == i ? "queue_running" : "queue_pending"].push_back(
                    s.queue_item(s.jobs[i]));
            }
            json_answer(res, 200, answer);
        }));

    server.route("GET", R"((/api)?/view)",
                 route("GET", [&s, empty_answer](const ServedRequest& req, ServedResponse& res) {
                     if (!req.has_param("filename")) {
                         empty_answer(res, 404);
                         return;
                     }
                     std::string filename = req.get_param_value("filename");
                     if (filename.empty() || filename.front() == '/' ||
                         filename.find("..") != std::string::npos) {
                         empty_answer(res, 400);
                         return;
                     }
                     const std::string type =
                         req.has_param("type") ? req.get_param_value("type") : "output";
                     if (type != "output" && type != "input" && type != "temp") {
                         empty_answer(res, 400);
                         return;
                     }
                     std::string subfolder;
                     if (req.has_param("subfolder")) {
                         const auto normal = normalize_subfolder(req.get_param_value("subfolder"));
                         if (!normal) {
                             empty_answer(res, 403);
                             return;
                         }
                         subfolder = *normal;
                     }
                     const size_t slash = filename.rfind('/');
                     if (slash != std::string::npos) {
                         filename = filename.substr(slash + 1);
                     }
                     std::lock_guard lock(s.mutex);
                     s.advance(Clock::now());
                     const auto it = s.files.find(file_key(type, subfolder, filename));
                     if (it == s.files.end()) {
                         empty_answer(res, 404);
                         return;
                     }
                     res.set_header("Content-Disposition", "filename=\"" + filename + "\"");
                     res.set_header("Accept-Ranges", "bytes");
                     res.set_content(it->second, content_type_for(filename));
                 }));

    server.route("GET", R"((/api)?/system_stats)",
                 route("GET", [json_answer](const ServedRequest&, ServedResponse& res) {
                     json_answer(
                         res, 200,
                         {{"system",
                           {{"os", "posix"},
                            {"ram_total", 25207296000LL},
                            {"ram_free", 21474836480LL},
                            {"comfyui_version", "0.3.64"},
                            {"required_frontend_version", "1.27.10"},
                            {"python_version", "3.11.7 (main, Nov 20 2026, 10:12:41) [GCC 12.2.0]"},
                            {"pytorch_version", "2.8.0+cpu"},
                            {"embedded_python", false},
                            {"argv", Json::array({"main.py", "--cpu", "--listen", "127.0.0.1"})}}},
                          {"devices", Json::array({{{"name", "cpu"},
                                                    {"type", "cpu"},
                                                    {"index", nullptr},
                                                    {"vram_total", 25207296000LL},
                                                    {"vram_free", 21474836480LL},
                                                    {"torch_vram_total", 25207296000LL},
                                                    {"torch_vram_free", 21474836480LL}}})}});
                 }));

    // Every node class, or one ({} for a class the server does not have).
    server.route("GET", R"((/api)?/object_info)",
                 route("GET", [json_answer](const ServedRequest&, ServedResponse& res) {
                     json_answer(res, 200, comfyui_object_info());
                 }));
    server.route("GET", R"((/api)?/object_info/(.+))",
                 route("GET", [json_answer](const ServedRequest& req, ServedResponse& res) {
                     const std::string type = req.matches[2];
                     const Json& all = comfyui_object_info();
                     Json out = Json::object();
                     if (const auto found = all.find(type); found != all.end()) {
                         out[type] = *found;
                     }
                     json_answer(res, 200, out);
                 }));

    server.route("GET", R"((/api)?/models)",
                 route("GET", [&s, json_answer](const ServedRequest&, ServedResponse& res) {
                     std::lock_guard lock(s.mutex);
                     json_answer(res, 200, s.model_folders);
                 }));

    server.route("GET", R"((/api)?/models/(.+))",
                 route("GET", [&s, json_answer](const ServedRequest& req, ServedResponse& res) {
                     const std::string folder = req.matches[2];
                     std::lock_guard lock(s.mutex);
                     bool known = s.models.contains(folder);
                     if (s.model_folders.is_array()) {
                         for (const Json& name : s.model_folders) {
                             known =
                                 known || (name.is_string() && name.get<std::string>() == folder);
                         }
                     }
                     if (!known) {
                         apply_captured(res, load_comfyui_capture("09_models_unknown_folder.txt"));
                         return;
                     }
                     const auto it = s.models.find(folder);
                     json_answer(res, 200, it == s.models.end() ? Json::array() : it->second);
                 }));

    // Removes pending prompts by id ("delete") or all of them ("clear"); a running prompt goes
    // on. Answers 200 with an empty body.
    server.route("POST", R"((/api)?/queue)",
                 route("POST", [&s, empty_answer](const ServedRequest& req, ServedResponse& res) {
                     const Json body = Json::parse(req.body, nullptr, false);
                     std::lock_guard lock(s.mutex);
                     const std::optional<size_t> running = s.advance(Clock::now());
                     std::set<std::string> doomed;
                     bool clear = false;
                     if (body.is_object()) {
                         clear = body.contains("clear") && body["clear"] == true;
                         if (body.contains("delete") && body["delete"].is_array()) {
                             for (const Json& id : body["delete"]) {
                                 if (id.is_string()) {
                                     doomed.insert(id.get<std::string>());
                                 }
                             }
                         }
                     }
                     std::vector<State::Job> kept;
                     for (size_t i = 0; i < s.jobs.size(); ++i) {
                         State::Job& job = s.jobs[i];
                         const bool pending = !job.done && running != i;
                         if (!pending || (!clear && !doomed.contains(job.id))) {
                             kept.push_back(std::move(job));
                         }
                     }
                     const bool removed = kept.size() != s.jobs.size();
                     s.jobs = std::move(kept);
                     if (removed) {
                         s.queue_updated(Clock::now());
                     }
                     empty_answer(res, 200);
                 }));

    // The websocket: a "status" message with the client's "sid" first, then the messages of
    // the prompts that this client queued, and a "status" whenever the queue changes.
    server.websocket(
        R"((/api)?/ws)",
        [&s](const ServedRequest& req) {
            std::lock_guard lock(s.mutex);
            if (!s.websocket_enabled) {
                return false;  // served by the routes: 404
            }
            s.log.push_back(Request{"GET", req.target, req.path, {}, {}, req.body, Clock::now()});
            for (const auto& [k, v] : req.params) {
                s.log.back().params[k] = v;
            }
            return true;
        },
        [&s](const ServedRequest& req, WebSocketPeer& peer) {
            const std::string client_id = req.get_param_value("clientId");
            State::WebSocketSeen seen;
            int sent = 0;
            auto send = [&](const Json& m) {
                std::string text = python_json(m);
                {
                    std::lock_guard lock(s.mutex);
                    if (s.websocket_drop_after >= 0 && sent >= s.websocket_drop_after) {
                        ++s.websocket_drops;
                        peer.drop();
                        return false;
                    }
                }
                ++sent;
                return peer.send_text(text);
            };
            Json hello;
            {
                std::lock_guard lock(s.mutex);
                const Clock::time_point now = Clock::now();
                s.advance(now);
                seen.connected = now;
                seen.queue_updates = s.queue_updates.size();
                hello = State::status_message(s.queue_remaining());
                hello["data"]["sid"] = client_id;
                s.websocket_sent.push_back(python_json(hello));
            }
            if (!send(hello)) {
                return;
            }
            while (!peer.finished()) {
                std::vector<Json> news;
                {
                    std::lock_guard lock(s.mutex);
                    news = s.websocket_news(client_id, seen, Clock::now());
                    for (const Json& m : news) {
                        s.websocket_sent.push_back(python_json(m));
                    }
                }
                for (const Json& m : news) {
                    if (!send(m)) {
                        return;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });

    // aiohttp's answer for a route it does not have.
    auto not_found = [](const ServedRequest&, ServedResponse& res) {
        res.status = 404;
        res.set_content("404: Not Found", "text/plain; charset=utf-8");
    };
    server.route("GET", ".*", route("GET", not_found));
    server.route("POST", ".*", route("POST", not_found));

    s.server.start();
}

ComfyUITestServer::~ComfyUITestServer() {
    state_->server.stop();
}

std::string ComfyUITestServer::base_url() const {
    return state_->server.base_url();
}

void ComfyUITestServer::set_job_duration(std::chrono::milliseconds duration) {
    std::lock_guard lock(state_->mutex);
    state_->job_duration = duration;
}

void ComfyUITestServer::set_history_polls_until_done(int polls) {
    std::lock_guard lock(state_->mutex);
    state_->polls_until_done = polls;
}

void ComfyUITestServer::set_next_prompt_id(std::string prompt_id) {
    std::lock_guard lock(state_->mutex);
    state_->next_prompt_id = std::move(prompt_id);
}

void ComfyUITestServer::set_next_outputs(Json outputs) {
    std::lock_guard lock(state_->mutex);
    state_->next_outputs.push_back(std::move(outputs));
}

void ComfyUITestServer::fail_next_prompt_at_runtime(Json outputs) {
    std::lock_guard lock(state_->mutex);
    state_->next_failure_outputs = std::move(outputs);
}

void ComfyUITestServer::override_route(std::string method, std::string path,
                                       CapturedResponse response, int times) {
    std::lock_guard lock(state_->mutex);
    state_->overrides.push_back({std::move(method), std::move(path), std::move(response), times});
}

void ComfyUITestServer::set_delay(std::string path_prefix, std::chrono::milliseconds delay) {
    std::lock_guard lock(state_->mutex);
    state_->delays.emplace_back(std::move(path_prefix), delay);
}

void ComfyUITestServer::set_drip(std::string path_prefix, std::chrono::milliseconds interval) {
    std::lock_guard lock(state_->mutex);
    state_->drips.emplace_back(std::move(path_prefix), interval);
}

void ComfyUITestServer::set_drop_mid_body(std::string path_prefix) {
    std::lock_guard lock(state_->mutex);
    state_->drop_prefixes.push_back(std::move(path_prefix));
}

void ComfyUITestServer::forget_prompts() {
    std::lock_guard lock(state_->mutex);
    state_->jobs.clear();
}

void ComfyUITestServer::set_finish_when_queue_read(bool enabled) {
    std::lock_guard lock(state_->mutex);
    state_->finish_when_queue_read = enabled;
}

void ComfyUITestServer::hold_prompts() {
    std::lock_guard lock(state_->mutex);
    state_->held_until = Clock::time_point::max();
}

void ComfyUITestServer::release_prompts() {
    std::lock_guard lock(state_->mutex);
    state_->held_until = Clock::now();
}

void ComfyUITestServer::interrupt_next_prompt() {
    std::lock_guard lock(state_->mutex);
    state_->next_interrupted = true;
}

void ComfyUITestServer::set_websocket_enabled(bool enabled) {
    std::lock_guard lock(state_->mutex);
    state_->websocket_enabled = enabled;
}

void ComfyUITestServer::set_websocket_progress(bool enabled) {
    std::lock_guard lock(state_->mutex);
    state_->websocket_progress = enabled;
}

void ComfyUITestServer::set_websocket_final_executing(bool enabled) {
    std::lock_guard lock(state_->mutex);
    state_->websocket_final_executing = enabled;
}

void ComfyUITestServer::drop_websocket_after(int messages) {
    std::lock_guard lock(state_->mutex);
    state_->websocket_drop_after = messages;
}

int ComfyUITestServer::websocket_drops() const {
    std::lock_guard lock(state_->mutex);
    return state_->websocket_drops;
}

std::vector<std::string> ComfyUITestServer::websocket_messages() const {
    std::lock_guard lock(state_->mutex);
    return state_->websocket_sent;
}

std::vector<std::string> ComfyUITestServer::queued_prompt_ids() const {
    std::lock_guard lock(state_->mutex);
    state_->advance(Clock::now());
    std::vector<std::string> ids;
    for (const auto& job : state_->jobs) {
        if (!job.done) {
            ids.push_back(job.id);
        }
    }
    return ids;
}

void ComfyUITestServer::set_model_folders(Json folders) {
    std::lock_guard lock(state_->mutex);
    state_->model_folders = std::move(folders);
}

void ComfyUITestServer::set_models(std::string folder, Json files) {
    std::lock_guard lock(state_->mutex);
    state_->models[std::move(folder)] = std::move(files);
}

std::vector<ComfyUITestServer::Request> ComfyUITestServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->log;
}

std::size_t ComfyUITestServer::count(std::string_view method, std::string_view path_prefix) const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(std::count_if(
        state_->log.begin(), state_->log.end(),
        [&](const Request& r) { return r.method == method && r.path.starts_with(path_prefix); }));
}

std::vector<Json> ComfyUITestServer::queued_bodies() const {
    std::lock_guard lock(state_->mutex);
    std::vector<Json> bodies;
    for (const auto& r : state_->log) {
        if (r.method == "POST" && (r.path == "/prompt" || r.path == "/api/prompt")) {
            try {
                bodies.push_back(Json::parse(r.body));
            } catch (const Json::parse_error&) {
            }
        }
    }
    return bodies;
}

std::string ComfyUITestServer::file_bytes(std::string_view subfolder,
                                          std::string_view filename) const {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->files.find(file_key("output", subfolder, filename));
    return it == state_->files.end() ? std::string() : it->second;
}

}  // namespace tk::testing
