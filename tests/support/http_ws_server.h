#pragma once
// A Boost.Beast server on 127.0.0.1 with a free port that serves plain HTTP routes and
// websocket routes on the same port, one thread per connection, for the lifetime of the object.
// Register routes before calling start().

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tk::testing {

struct ServedRequest {
    std::string method;
    std::string target;                                        // path and query exactly as sent
    std::string path;                                          // percent-decoded path
    std::multimap<std::string, std::string> params;            // decoded query ("+" is a blank)
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    std::string body;
    std::vector<std::string> matches;  // the route pattern's match of `path`: whole, then groups

    bool has_header(std::string_view name) const;  // any letter case
    std::string get_header_value(std::string_view name) const;
    bool has_param(std::string_view key) const;
    std::string get_param_value(std::string_view key) const;
};

struct ServedResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Sends the headers and half of the body (at least one byte), then closes the connection.
    bool cut_body_half = false;
    // When not zero, the body is sent one byte at a time, this long apart (a trickling answer
    // that is never idle for long), until it is whole or the client goes away.
    std::chrono::milliseconds drip{0};

    void set_header(std::string name, std::string value);
    std::string get_header_value(std::string_view name) const;
    void set_content(std::string content, std::string content_type);
};

// One accepted websocket connection, used by its route's handler on the connection's thread.
class WebSocketPeer {
  public:
    virtual ~WebSocketPeer() = default;
    // Sends one text message; false once the connection is gone. The first one completes the
    // handshake.
    virtual bool send_text(std::string_view text) = 0;
    // Closes the connection at once, without a closing handshake (as a crashed server would).
    virtual void drop() = 0;
    // True when the client has closed its side, or the server is stopping.
    virtual bool finished() = 0;
};

class HttpWsServer {
  public:
    using HttpHandler = std::function<void(const ServedRequest&, ServedResponse&)>;
    // Decides whether an upgrade request is accepted; when it is not, the request is served
    // by the HTTP routes.
    using WebSocketAccept = std::function<bool(const ServedRequest&)>;
    // Serves the connection; the connection closes when it returns.
    using WebSocketHandler = std::function<void(const ServedRequest&, WebSocketPeer&)>;

    HttpWsServer();
    ~HttpWsServer();
    HttpWsServer(const HttpWsServer&) = delete;
    HttpWsServer& operator=(const HttpWsServer&) = delete;

    // `pattern` is an ECMAScript regular expression that must match the whole decoded path;
    // the first route that matches serves the request.
    void route(std::string method, std::string pattern, HttpHandler handler);
    void websocket(std::string pattern, WebSocketAccept accept, WebSocketHandler handler);

    // Binds a free port and starts accepting.
    void start();
    // Closes every connection and waits for their threads.
    void stop();

    int port() const;
    // "http://127.0.0.1:<port>"
    std::string base_url() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tk::testing
