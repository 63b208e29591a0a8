#pragma once
// A cpp-httplib server on 127.0.0.1 with a free port, running on its own thread for the
// lifetime of the object. Tests register routes on `server` before calling start().

#include <httplib.h>

#include <string>
#include <thread>

namespace tk::testing {

class LoopbackServer {
  public:
    LoopbackServer() = default;
    ~LoopbackServer() { stop(); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Binds a free port and starts serving; returns once the server accepts connections.
    void start();
    void stop();

    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string base_url() const;

    httplib::Server server;

  private:
    std::thread thread_;
    int port_ = 0;
};

// A port on 127.0.0.1 that refuses connections (bound once, then closed).
int refused_port();

}  // namespace tk::testing
