#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A loopback TCP server on a free port for HTTP client tests. Each accepted connection is
// handed, with the request head read so far, to `handler` on its own thread.
class LoopbackServer {
public:
    // handler(fd, request_head): write the reply (or nothing) to fd; the server closes fd after.
    using Handler = std::function<void(int fd, const std::string& request)>;

    explicit LoopbackServer(Handler handler);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return _port; }
    std::string url(const std::string& path = "/") const;
    // Tells handlers that wait to give up (they poll stopping()).
    bool stopping() const { return _stop.load(); }
    // The request heads received, in order of arrival.
    std::vector<std::string> requests() const;

private:
    void _accept_loop();

    Handler _handler;
    int _listen_fd = -1;
    int _port = 0;
    std::atomic<bool> _stop{false};
    std::thread _acceptor;
    mutable std::mutex _mutex;
    std::vector<std::thread> _workers;
    std::vector<std::string> _requests;
};

// A loopback port on which nothing listens (connections are refused).
int capture_refused_port();

// Writes all of `data` to fd; false when the peer has gone.
bool capture_send_all(int fd, const std::string& data);
