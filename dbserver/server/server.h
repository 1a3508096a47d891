#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "session.h"

namespace dbs {

// What one peer may cost the server. Before a connection has logged in (with access control
// on) it may only send what a handshake and a SCRAM login need, and must keep talking.
struct ServerLimits {
    std::size_t max_connections = 1000;
    std::size_t pre_auth_max_message = 16 * 1024;
    // Drivers' monitors send a hello every 10 seconds on sockets that never log in.
    std::chrono::milliseconds pre_auth_idle = std::chrono::seconds(30);
    // Failed logins are answered later and later: on one connection the delay doubles from
    // `login_delay` after the first failure; from one address, past the first
    // `login_free_failures`, failures are answered one at a time with a growing gap between
    // them. Both delays stop at `login_delay_max`. Only the failing connection waits.
    std::chrono::milliseconds login_delay = std::chrono::milliseconds(100);
    std::chrono::milliseconds login_delay_max = std::chrono::seconds(2);
    int login_free_failures = 10;
    // An address that has not failed for this long starts afresh.
    std::chrono::milliseconds login_memory = std::chrono::minutes(1);
};

// Listens on the given addresses and serves each connection on its own thread.
class Server {
public:
    Server(Backend& backend, Logger* log, bool auth, ServerLimits limits = {});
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
        std::atomic<bool> trusted{false};  // logged in, or access control off
        std::atomic<bool> evicted{false};
        std::atomic<int64_t> last_active{0};  // steady clock, nanoseconds
    };
    void serve(Connection* conn, int32_t id, bool loopback, std::string address);
    // Holds back the answer to a failed login; false when the peer left or the server stops.
    bool delay_failed_login(Connection* conn, const std::string& address, int failures);
    // Waits on the connection's own thread; false when the peer left or the server stops.
    bool wait_until(Connection* conn, std::chrono::steady_clock::time_point until);
    void reap(bool all);
    // With every place taken, drops the connection that has waited longest without logging
    // in; false when every connection is a logged-in one. _conn_mutex held.
    bool make_room();

    ServerState _state;
    ServerLimits _limits;
    std::vector<int> _listeners;
    int _port = 0;
    int _wake[2] = {-1, -1};
    int _stopped[2] = {-1, -1};  // readable once stop() ran; never drained
    std::atomic<bool> _stopping{false};
    std::mutex _conn_mutex;
    std::list<std::unique_ptr<Connection>> _connections;
    int32_t _next_id = 1;

    struct LoginRecord {
        int failures = 0;
        std::chrono::steady_clock::time_point last{}, next_answer{};
    };
    std::mutex _login_mutex;
    std::unordered_map<std::string, LoginRecord> _logins;  // by client address
};

}  // namespace dbs
