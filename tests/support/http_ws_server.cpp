#include "tests/support/http_ws_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <list>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tk::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& ch : out) {
        if (ch >= 'A' && ch <= 'Z') {
            ch = static_cast<char>(ch - 'A' + 'a');
        }
    }
    return out;
}

int hex_value(char ch) {
    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    }
    if (ch >= 'a' && ch <= 'f') {
        return ch - 'a' + 10;
    }
    if (ch >= 'A' && ch <= 'F') {
        return ch - 'A' + 10;
    }
    return -1;
}

std::string percent_decode(std::string_view text, bool plus_is_blank) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else if (ch == '+' && plus_is_blank) {
            out += ' ';
        } else {
            out += ch;
        }
    }
    return out;
}

std::multimap<std::string, std::string> parse_query(std::string_view query) {
    std::multimap<std::string, std::string> params;
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos) {
            end = query.size();
        }
        const std::string_view pair = query.substr(start, end - start);
        if (!pair.empty()) {
            const size_t eq = pair.find('=');
            const std::string_view key = pair.substr(0, eq);
            const std::string_view value =
                eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
            params.emplace(percent_decode(key, true), percent_decode(value, true));
        }
        start = end + 1;
    }
    return params;
}

}  // namespace

bool ServedRequest::has_header(std::string_view name) const {
    const std::string wanted = lower_ascii(name);
    for (const auto& [key, value] : headers) {
        if (lower_ascii(key) == wanted) {
            return true;
        }
    }
    return false;
}

std::string ServedRequest::get_header_value(std::string_view name) const {
    const std::string wanted = lower_ascii(name);
    for (const auto& [key, value] : headers) {
        if (lower_ascii(key) == wanted) {
            return value;
        }
    }
    return {};
}

bool ServedRequest::has_param(std::string_view key) const {
    return params.find(std::string(key)) != params.end();
}

std::string ServedRequest::get_param_value(std::string_view key) const {
    const auto it = params.find(std::string(key));
    return it == params.end() ? std::string() : it->second;
}

void ServedResponse::set_header(std::string name, std::string value) {
    const std::string wanted = lower_ascii(name);
    for (auto& [key, existing] : headers) {
        if (lower_ascii(key) == wanted) {
            existing = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

std::string ServedResponse::get_header_value(std::string_view name) const {
    const std::string wanted = lower_ascii(name);
    for (const auto& [key, value] : headers) {
        if (lower_ascii(key) == wanted) {
            return value;
        }
    }
    return {};
}

void ServedResponse::set_content(std::string content, std::string content_type) {
    body = std::move(content);
    set_header("Content-Type", std::move(content_type));
}

struct HttpWsServer::State {
    struct Route {
        std::string method;
        std::regex pattern;
        HttpHandler handler;
    };
    struct WebSocketRoute {
        std::regex pattern;
        WebSocketAccept accept;
        WebSocketHandler handler;
    };
    struct Connection {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    std::vector<Route> routes;
    std::vector<WebSocketRoute> websocket_routes;

    asio::io_context io;
    tcp::acceptor acceptor{io};
    int port = 0;
    std::thread accept_thread;
    std::atomic<bool> stopping{false};

    std::mutex mutex;
    std::list<Connection> connections;
    std::set<int> open_sockets;  // native handles of the connections, for stop()

    void accept_loop() {
        while (!stopping) {
            beast::error_code ec;
            tcp::socket socket(io);
            acceptor.accept(socket, ec);
            if (ec) {
                if (stopping) {
                    return;
                }
                continue;
            }
            std::lock_guard lock(mutex);
            // Threads of closed connections are joined here, so they do not pile up.
            for (auto it = connections.begin(); it != connections.end();) {
                if (it->done) {
                    it->thread.join();
                    it = connections.erase(it);
                } else {
                    ++it;
                }
            }
            if (stopping) {
                return;
            }
            open_sockets.insert(socket.native_handle());
            Connection& connection = connections.emplace_back();
            connection.thread = std::thread([this, &connection, s = std::move(socket)]() mutable {
                serve(std::move(s));
                connection.done = true;
            });
        }
    }

    void forget_socket(int handle) {
        std::lock_guard lock(mutex);
        open_sockets.erase(handle);
    }

    ServedRequest to_served(const http::request<http::string_body>& message) const {
        ServedRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        const size_t question = request.target.find('?');
        request.path = percent_decode(std::string_view(request.target).substr(0, question), false);
        if (question != std::string::npos) {
            request.params = parse_query(std::string_view(request.target).substr(question + 1));
        }
        for (const auto& field : message) {
            request.headers.emplace_back(std::string(field.name_string()),
                                         std::string(field.value()));
        }
        request.body = message.body();
        return request;
    }

    static bool match(const std::regex& pattern, ServedRequest& request) {
        std::smatch found;
        if (!std::regex_match(request.path, found, pattern)) {
            return false;
        }
        request.matches.clear();
        for (const auto& group : found) {
            request.matches.push_back(group.str());
        }
        return true;
    }

    // Serves HTTP requests on one connection until it closes, or hands it to a websocket route.
    void serve(tcp::socket socket) {
        const int handle = socket.native_handle();
        beast::flat_buffer buffer;
        while (!stopping) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(256u << 20);
            beast::error_code ec;
            http::read(socket, buffer, parser, ec);
            if (ec) {
                break;
            }
            const http::request<http::string_body>& message = parser.get();
            ServedRequest request = to_served(message);

            if (websocket::is_upgrade(message)) {
                for (const WebSocketRoute& route : websocket_routes) {
                    if (match(route.pattern, request) && route.accept(request)) {
                        serve_websocket(std::move(socket), message, request, route.handler);
                        return;
                    }
                }
            }

            ServedResponse response;
            response.status = 404;
            for (const Route& route : routes) {
                if (route.method == request.method && match(route.pattern, request)) {
                    response.status = 200;
                    route.handler(request, response);
                    break;
                }
            }
            http::response<http::string_body> answer;
            answer.version(11);
            answer.result(static_cast<unsigned>(response.status));
            for (const auto& [name, value] : response.headers) {
                answer.insert(name, value);
            }
            answer.body() = response.body;
            answer.keep_alive(message.keep_alive() && !response.cut_body_half);
            answer.prepare_payload();
            if (response.cut_body_half) {
                std::ostringstream text;
                text << answer;
                const std::string whole = text.str();
                const size_t header_end = whole.find("\r\n\r\n") + 4;
                const size_t half = std::max<size_t>(1, response.body.size() / 2);
                asio::write(socket, asio::buffer(whole.data(), header_end + half), ec);
                break;
            }
            if (response.drip.count() > 0) {
                std::ostringstream text;
                text << answer;
                const std::string whole = text.str();
                const size_t header_end = whole.find("\r\n\r\n") + 4;
                asio::write(socket, asio::buffer(whole.data(), header_end), ec);
                for (size_t at = header_end; !ec && !stopping && at < whole.size(); ++at) {
                    std::this_thread::sleep_for(response.drip);
                    asio::write(socket, asio::buffer(whole.data() + at, 1), ec);
                }
                if (ec || stopping || !answer.keep_alive()) {
                    break;
                }
                continue;
            }
            http::write(socket, answer, ec);
            if (ec || !answer.keep_alive()) {
                break;
            }
        }
        forget_socket(handle);
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
    }

    // Answers the upgrade request with its first message, so that what the handler computes
    // before sending it is settled before the client can go on.
    class Peer : public WebSocketPeer {
      public:
        Peer(websocket::stream<tcp::socket>& ws, const http::request<http::string_body>& upgrade,
             const std::atomic<bool>& stopping)
            : ws_(ws), upgrade_(upgrade), stopping_(stopping) {}
        bool send_text(std::string_view text) override {
            if (dropped_) {
                return false;
            }
            beast::error_code ec;
            if (!accepted_) {
                ws_.accept(upgrade_, ec);
                if (ec) {
                    return false;
                }
                accepted_ = true;
            }
            ws_.text(true);
            ws_.write(asio::buffer(text.data(), text.size()), ec);
            return !ec;
        }
        void drop() override {
            dropped_ = true;
            ::shutdown(ws_.next_layer().native_handle(), SHUT_RDWR);
        }
        bool finished() override {
            if (dropped_ || stopping_) {
                return true;
            }
            pollfd watch{ws_.next_layer().native_handle(), POLLRDHUP, 0};
            return ::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR));
        }

      private:
        websocket::stream<tcp::socket>& ws_;
        const http::request<http::string_body>& upgrade_;
        const std::atomic<bool>& stopping_;
        bool accepted_ = false;
        bool dropped_ = false;
    };

    void serve_websocket(tcp::socket socket, const http::request<http::string_body>& message,
                         const ServedRequest& request, const WebSocketHandler& handler) {
        const int handle = socket.native_handle();
        websocket::stream<tcp::socket> ws(std::move(socket));
        Peer peer(ws, message, stopping);
        handler(request, peer);
        // Forgotten before the socket closes, so its number cannot stand for a newer one.
        forget_socket(handle);
        ::shutdown(handle, SHUT_RDWR);
    }
};

HttpWsServer::HttpWsServer() : state_(std::make_unique<State>()) {}

HttpWsServer::~HttpWsServer() {
    stop();
}

void HttpWsServer::route(std::string method, std::string pattern, HttpHandler handler) {
    state_->routes.push_back({std::move(method), std::regex(pattern), std::move(handler)});
}

void HttpWsServer::websocket(std::string pattern, WebSocketAccept accept,
                             WebSocketHandler handler) {
    state_->websocket_routes.push_back(
        {std::regex(pattern), std::move(accept), std::move(handler)});
}

void HttpWsServer::start() {
    State& s = *state_;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    s.acceptor.open(endpoint.protocol());
    s.acceptor.set_option(asio::socket_base::reuse_address(true));
    s.acceptor.bind(endpoint);
    s.acceptor.listen();
    s.port = s.acceptor.local_endpoint().port();
    s.accept_thread = std::thread([&s] { s.accept_loop(); });
}

void HttpWsServer::stop() {
    State& s = *state_;
    if (!s.accept_thread.joinable()) {
        return;
    }
    s.stopping = true;
    // Wakes the blocking accept().
    ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
    s.accept_thread.join();
    {
        std::lock_guard lock(s.mutex);
        for (const int handle : s.open_sockets) {
            ::shutdown(handle, SHUT_RDWR);
        }
    }
    for (auto& connection : s.connections) {
        connection.thread.join();
    }
    s.connections.clear();
    beast::error_code ignored;
    s.acceptor.close(ignored);
}

int HttpWsServer::port() const {
    return state_->port;
}

std::string HttpWsServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(state_->port);
}

}  // namespace tk::testing
