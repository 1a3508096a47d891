#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session.h"

namespace dbs {

// Listens on the given addresses and serves each connection on its own thread.
class Server {
public:
    Server(Backend& backend, Logger* log, bool auth);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds every address of the comma-separated list. Throws std::system_error.
    void bind(const std::string& bind_ip, int port);
    // The port actually bound (useful with port 0).
    int port() const { return _port; }

    // Accepts until stop(); then lets in-flight requests finish and closes every connection.
    void run();
    // Safe from any thread; also before run(), which then returns at once.
    void stop();

private:
    struct Connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void serve(Connection* conn, int32_t id, bool loopback);
    void reap(bool all);

    ServerState _state;
    std::vector<int> _listeners;
    int _port = 0;
    int _wake[2] = {-1, -1};
    std::atomic<bool> _stopping{false};
    std::mutex _conn_mutex;
    std::list<std::unique_ptr<Connection>> _connections;
    int32_t _next_id = 1;
};

}  // namespace dbs
