#include "batch_image_generator/generator/providers/comfyui/comfyui_ws.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "batch_image_generator/generator/providers/comfyui/comfyui_http.h"
#include "batch_image_generator/support/http.h"
#include "batch_image_generator/support/json.h"
#include "batch_image_generator/support/json_text.h"

namespace tk {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds CANCEL_CHECK_STEP{100};

// Where the websocket of a base address lives.
struct WebSocketAddress {
    std::string host;         // without brackets
    std::string port;         // digits
    std::string host_header;  // host[:port] as in the base address
    std::string target;       // path prefix + "/ws?clientId=..."
    std::string url;          // ws://host_header/target, for messages
    std::string problem;      // why there is none, when not empty
};

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        char ch = text[i];
        if (ch >= 'A' && ch <= 'Z') {
            ch = static_cast<char>(ch - 'A' + 'a');
        }
        if (ch != prefix[i]) {
            return false;
        }
    }
    return true;
}

WebSocketAddress websocket_address(std::string_view server_url, std::string_view client_id) {
    const std::string base = normalize_local_server_url(server_url);
    WebSocketAddress address;
    constexpr std::string_view SCHEME = "http://";
    if (!starts_with_ascii_ci(base, SCHEME)) {
        address.url = base + "/ws";
        address.problem = "only plain http:// addresses have one";
        return address;
    }
    const std::string_view rest = std::string_view(base).substr(SCHEME.size());
    const size_t slash = rest.find('/');
    address.host_header = std::string(rest.substr(0, slash));
    const std::string prefix =
        slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
    std::string_view authority = address.host_header;
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        address.host = std::string(authority.substr(
            1, close == std::string_view::npos ? std::string_view::npos : close - 1));
        authority.remove_prefix(close == std::string_view::npos ? authority.size() : close + 1);
    } else {
        const size_t colon = authority.find(':');
        address.host = std::string(authority.substr(0, colon));
        authority.remove_prefix(colon == std::string_view::npos ? authority.size() : colon);
    }
    address.port = authority.starts_with(':') ? std::string(authority.substr(1)) : "80";
    address.target = prefix + "/ws?clientId=" + percent_encode(client_id);
    address.url = "ws://" + address.host_header + prefix + "/ws";
    if (address.host.empty() || address.port.empty()) {
        address.problem = "the address names no host";
    }
    return address;
}

// "2 seconds", "0.5 seconds", "1 second".
std::string seconds_phrase(double seconds) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", seconds);
    return std::string(buffer) + (seconds == 1.0 ? " second" : " seconds");
}

}  // namespace

struct ComfyUIEventStream::Impl {
    enum class Phase { connecting, open, failed, closed };

    asio::io_context io;
    tcp::resolver resolver{io};
    websocket::stream<beast::tcp_stream> ws{io};
    beast::flat_buffer buffer;
    std::thread reader;

    WebSocketAddress address;
    std::chrono::milliseconds connect_timeout;

    mutable std::mutex mutex;
    std::condition_variable changed;
    Phase phase = Phase::connecting;
    bool closing = false;
    std::string reason;  // why it failed or closed
    bool notice_given = false;
    // News of the watched prompts only.
    std::map<std::string, News> news;
    std::string executing_prompt;  // the prompt that runs now, for progress without an id

    void end(Phase why, const beast::error_code& error) {
        std::lock_guard lock(mutex);
        if (phase == Phase::failed || phase == Phase::closed) {
            return;
        }
        phase = why;
        reason = error.message();
        changed.notify_all();
    }

    void start() {
        resolver.async_resolve(
            address.host, address.port,
            [this](const beast::error_code& error, const tcp::resolver::results_type& results) {
                if (error) {
                    end(Phase::failed, error);
                    return;
                }
                beast::get_lowest_layer(ws).expires_after(connect_timeout);
                beast::get_lowest_layer(ws).async_connect(
                    results, [this](const beast::error_code& error, const tcp::endpoint&) {
                        if (error) {
                            end(Phase::failed, error);
                            return;
                        }
                        beast::get_lowest_layer(ws).expires_never();
                        websocket::stream_base::timeout timeouts{};
                        timeouts.handshake_timeout = connect_timeout;
                        timeouts.idle_timeout = websocket::stream_base::none();
                        timeouts.keep_alive_pings = false;
                        ws.set_option(timeouts);
                        ws.set_option(
                            websocket::stream_base::decorator([](websocket::request_type& request) {
                                request.set(beast::http::field::user_agent,
                                            "TessalineKorvanta/0.1");
                            }));
                        ws.async_handshake(address.host_header, address.target,
                                           [this](const beast::error_code& error) {
                                               if (error) {
                                                   end(Phase::failed, error);
                                                   return;
                                               }
                                               {
                                                   std::lock_guard lock(mutex);
                                                   phase = Phase::open;
                                                   changed.notify_all();
                                               }
                                               read();
                                           });
                    });
            });
        reader = std::thread([this] { io.run(); });
    }

    void read() {
        ws.async_read(buffer, [this](const beast::error_code& error, std::size_t) {
            if (error) {
                end(Phase::closed, error);
                return;
            }
            if (ws.got_text()) {
                handle(beast::buffers_to_string(buffer.data()));
            }
            buffer.consume(buffer.size());
            read();
        });
    }

    // One text message; anything that is not news about a prompt is passed over.
    void handle(const std::string& text) {
        const Json message = Json::parse(text, nullptr, false);
        if (!message.is_object()) {
            return;
        }
        const auto data = message.find("data");
        if (data == message.end() || !data->is_object()) {
            return;
        }
        const std::string type = json_string_member(message, "type");
        std::string prompt_id = json_string_member(*data, "prompt_id");
        std::lock_guard lock(mutex);
        const auto watched = [this](const std::string& id) -> News* {
            const auto it = news.find(id);
            return it == news.end() ? nullptr : &it->second;
        };
        if (type == "execution_start" && !prompt_id.empty()) {
            executing_prompt = prompt_id;
        } else if (type == "executing") {
            const auto node = data->find("node");
            if (node != data->end() && node->is_null()) {
                News* ours = watched(prompt_id);
                if (ours == nullptr) {
                    return;
                }
                ours->finished = true;
            } else if (!prompt_id.empty()) {
                executing_prompt = prompt_id;
            }
        } else if (type == "execution_success" || type == "execution_error" ||
                   type == "execution_interrupted") {
            News* ours = watched(prompt_id);
            if (ours == nullptr) {
                return;
            }
            ours->finished = true;
        } else if (type == "progress") {
            if (prompt_id.empty()) {
                prompt_id = executing_prompt;
            }
            News* ours = watched(prompt_id);
            const auto value = data->find("value");
            const auto max = data->find("max");
            if (ours == nullptr || value == data->end() || max == data->end() ||
                !value->is_number() || !max->is_number() || !(max->get<double>() > 0)) {
                return;
            }
            if (ours->progress.size() >= MAX_KEPT_PROGRESS) {
                ours->progress.erase(ours->progress.begin());
            }
            ours->progress.emplace_back(value->get<double>(), max->get<double>());
        } else {
            return;
        }
        changed.notify_all();
    }
};

ComfyUIEventStream::ComfyUIEventStream(std::string_view server_url, std::string_view client_id,
                                       std::chrono::milliseconds connect_timeout)
    : impl_(std::make_unique<Impl>()) {
    impl_->address = websocket_address(server_url, client_id);
    impl_->connect_timeout = connect_timeout;
    if (!impl_->address.problem.empty()) {
        impl_->phase = Impl::Phase::failed;
        impl_->reason = impl_->address.problem;
        return;
    }
    impl_->start();
}

ComfyUIEventStream::~ComfyUIEventStream() {
    if (!impl_->reader.joinable()) {
        return;
    }
    {
        std::lock_guard lock(impl_->mutex);
        impl_->closing = true;
    }
    // Pending operations are abandoned; the socket closes with the stream, without a closing
    // handshake, which the server takes as a client that went away.
    impl_->io.stop();
    impl_->reader.join();
}

bool ComfyUIEventStream::wait_open(const std::function<void()>& check_cancel) {
    std::unique_lock lock(impl_->mutex);
    while (impl_->phase == Impl::Phase::connecting) {
        check_cancel();
        impl_->changed.wait_for(lock, CANCEL_CHECK_STEP);
    }
    return impl_->phase == Impl::Phase::open;
}

bool ComfyUIEventStream::is_open() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->phase == Impl::Phase::open;
}

ComfyUIEventStream::News ComfyUIEventStream::wait(const std::string& prompt_id,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  const std::function<void()>& check_cancel) {
    std::unique_lock lock(impl_->mutex);
    while (true) {
        const auto it = impl_->news.find(prompt_id);
        if (it != impl_->news.end() && (it->second.finished || !it->second.progress.empty())) {
            News found = std::move(it->second);
            it->second = News();
            return found;
        }
        const auto now = Clock::now();
        if (impl_->phase != Impl::Phase::open || now >= deadline) {
            return {};
        }
        check_cancel();
        impl_->changed.wait_until(lock, std::min(deadline, now + CANCEL_CHECK_STEP));
    }
}

void ComfyUIEventStream::watch(const std::string& prompt_id) {
    std::lock_guard lock(impl_->mutex);
    impl_->news.try_emplace(prompt_id);
}

void ComfyUIEventStream::forget(const std::string& prompt_id) {
    std::lock_guard lock(impl_->mutex);
    impl_->news.erase(prompt_id);
}

std::optional<std::string> ComfyUIEventStream::take_fallback_notice(double poll_interval_seconds) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->notice_given || impl_->closing) {
        return std::nullopt;
    }
    const std::string every = "checking the history every " + seconds_phrase(poll_interval_seconds);
    if (impl_->phase == Impl::Phase::failed) {
        impl_->notice_given = true;
        return "ComfyUI's websocket at " + impl_->address.url + " is not available (" +
               impl_->reason + "); " + every + " instead.";
    }
    if (impl_->phase == Impl::Phase::closed) {
        impl_->notice_given = true;
        return "ComfyUI's websocket at " + impl_->address.url + " closed (" + impl_->reason +
               "); " + every + " for the rest of the run.";
    }
    return std::nullopt;
}

}  // namespace tk
