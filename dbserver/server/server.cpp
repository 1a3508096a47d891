#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <sstream>
#include <system_error>

#include "socket_io.h"
#include "wire.h"

namespace dbs {
namespace {

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool is_loopback(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
    }
    if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) return true;
        return IN6_IS_ADDR_V4MAPPED(&a->sin6_addr) && a->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

// The address without the port: what one client machine has in common across connections.
std::string host_of(const sockaddr_storage& addr) {
    char host[INET6_ADDRSTRLEN] = "?";
    if (addr.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, host,
                  sizeof host);
    else if (addr.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, host,
                  sizeof host);
    return host;
}

// True once the peer has closed or reset; bytes it sent ahead do not count.
bool peer_gone(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

std::string describe(const sockaddr_storage& addr) {
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        port = ntohs(a->sin6_port);
    }
    return std::string(host) + ":" + std::to_string(port);
}

}  // namespace

Server::Server(Backend& backend, Logger* log, bool auth, ServerLimits limits)
    : _state(backend, log, auth), _limits(limits) {
    if (::pipe2(_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    if (::pipe2(_stopped, O_CLOEXEC | O_NONBLOCK) != 0) {
        int err = errno;
        ::close(_wake[0]);
        ::close(_wake[1]);
        throw std::system_error(err, std::generic_category(), "pipe");
    }
}

Server::~Server() {
    stop();
    reap(true);
    for (int fd : _listeners) ::close(fd);
    ::close(_wake[0]);
    ::close(_wake[1]);
    ::close(_stopped[0]);
    ::close(_stopped[1]);
}

void Server::bind(const std::string& bind_ip, int port) {
    std::stringstream list(bind_ip);
    std::string host;
    while (std::getline(list, host, ',')) {
        if (host.empty()) continue;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE;
        addrinfo* res = nullptr;
        std::string service = std::to_string(_port != 0 ? _port : port);
        int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
        if (rc != 0)
            throw std::system_error(EINVAL, std::generic_category(),
                                    "cannot resolve " + host + ": " + gai_strerror(rc));
        std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, ::freeaddrinfo);
        int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (res->ai_family == AF_INET6)
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
            int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category(),
                                    "cannot listen on " + host + ":" + service);
        }
        sockaddr_storage addr{};
        socklen_t alen = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen);
        _port = addr.ss_family == AF_INET
                    ? ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port)
                    : ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
        _listeners.push_back(fd);
        if (_state.log) _state.log->info("NETWORK", "listening on " + describe(addr));
    }
    if (_listeners.empty())
        throw std::system_error(EINVAL, std::generic_category(), "no address to listen on");
}

void Server::stop() {
    _stopping.store(true);
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(_wake[1], &c, 1);
    n = ::write(_stopped[1], &c, 1);
}

void Server::run() {
    std::vector<pollfd> fds;
    fds.push_back({_wake[0], POLLIN, 0});
    for (int fd : _listeners) fds.push_back({fd, POLLIN, 0});
    if (_state.log) _state.log->info("NETWORK", "waiting for connections");
    while (!_stopping.load()) {
        int rc = ::poll(fds.data(), fds.size(), 1000);
        if (rc < 0 && errno != EINTR) break;
        reap(false);
        if (rc <= 0 || _stopping.load()) continue;
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            sockaddr_storage peer{};
            socklen_t plen = sizeof peer;
            int fd = ::accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
            if (fd < 0) {
                // Out of descriptors: back off instead of spinning on a listener that stays ready.
                if (errno == EMFILE || errno == ENFILE || errno == ENOMEM)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            std::lock_guard lock(_conn_mutex);
            if (!make_room()) {
                ::close(fd);
                if (_state.log) _state.log->warn("NETWORK", "too many connections, refused one");
                continue;
            }
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            timeval tv{30, 0};  // a client that stops reading cannot hold a thread forever
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            int32_t id = _next_id++;
            if (_state.log)
                _state.log->info("NETWORK", "connection accepted from " + describe(peer) + " #" +
                                                std::to_string(id));
            auto conn = std::make_unique<Connection>();
            conn->fd = fd;
            conn->trusted = !_state.auth;
            conn->last_active = now_ns();
            Connection* raw = conn.get();
            try {
                raw->thread =
                    std::thread(&Server::serve, this, raw, id, is_loopback(peer), host_of(peer));
            } catch (const std::system_error& e) {
                ::close(fd);
                if (_state.log)
                    _state.log->error("NETWORK",
                                      std::string("no thread for a connection: ") + e.what());
                continue;
            }
            _connections.push_back(std::move(conn));
        }
    }

    // Stop reading new requests; a request being served gets a moment to finish and answer,
    // then whatever still runs is interrupted, so that the server ends within a second.
    for (int fd : _listeners) ::close(fd);
    _listeners.clear();
    {
        std::lock_guard lock(_conn_mutex);
        for (auto& c : _connections) ::shutdown(c->fd, SHUT_RD);
    }
    auto wait_for_connections = [this](std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            reap(false);
            std::lock_guard lock(_conn_mutex);
            if (_connections.empty()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    wait_for_connections(std::chrono::milliseconds(300));
    _state.backend.interrupt_all();
    wait_for_connections(std::chrono::milliseconds(500));
    {
        std::lock_guard lock(_conn_mutex);
        for (auto& c : _connections) ::shutdown(c->fd, SHUT_RDWR);
    }
    reap(true);
}

void Server::reap(bool all) {
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard lock(_conn_mutex);
        for (auto it = _connections.begin(); it != _connections.end();) {
            if (all || (*it)->done.load()) {
                finished.push_back(std::move(*it));
                it = _connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : finished) {
        if (c->thread.joinable()) c->thread.join();
        ::close(c->fd);
    }
}

bool Server::make_room() {
    std::size_t live = 0;
    Connection* idlest = nullptr;
    for (auto& c : _connections) {
        if (c->done.load() || c->evicted.load()) continue;
        ++live;
        if (!c->trusted.load() && (!idlest || c->last_active.load() < idlest->last_active.load()))
            idlest = c.get();
    }
    if (live < _limits.max_connections) return true;
    if (!idlest) return false;
    idlest->evicted = true;
    ::shutdown(idlest->fd, SHUT_RDWR);  // its thread sees the end and leaves
    if (_state.log)
        _state.log->warn("NETWORK", "too many connections, dropped one that had not logged in");
    return true;
}

bool Server::wait_until(Connection* conn, std::chrono::steady_clock::time_point until) {
    while (!_stopping.load()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        pollfd p[2] = {{conn->fd, POLLRDHUP, 0}, {_stopped[0], POLLIN, 0}};
        int rc = ::poll(p, 2, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
        if (rc < 0 && errno != EINTR) return false;
        if (rc > 0 && (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) return false;
    }
    return false;
}

bool Server::delay_failed_login(Connection* conn, const std::string& address, int failures) {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    auto doubled = [this](int n) {
        milliseconds d = _limits.login_delay;
        for (int i = 1; i < n && d < _limits.login_delay_max; ++i) d *= 2;
        return std::min(d, _limits.login_delay_max);
    };
    steady_clock::time_point until = now;
    if (failures > 1) until = now + doubled(failures - 1);
    {
        std::lock_guard lock(_login_mutex);
        if (_logins.size() > 10'000) {
            for (auto it = _logins.begin(); it != _logins.end();)
                it = now - it->second.last > _limits.login_memory ? _logins.erase(it) : ++it;
        }
        LoginRecord& r = _logins[address];
        if (now - r.last > _limits.login_memory) r.failures = 0;
        r.last = now;
        if (++r.failures > _limits.login_free_failures) {
            // One answer at a time from this address, each gap longer than the one before.
            until = std::max(until, r.next_answer);
            r.next_answer = until + doubled(r.failures - _limits.login_free_failures);
        }
    }
    return wait_until(conn, until);
}

void Server::serve(Connection* conn, int32_t id, bool loopback, std::string address) {
    Session session(_state, id, loopback);
    // During a stop every socket is shut for reading; that is not a client leaving.
    session.set_client_probe([this, conn] { return !_stopping.load() && peer_gone(conn->fd); });
    std::vector<uint8_t> buf;
    std::string why = "end of connection";
    while (true) {
        const bool trusted = !_state.auth || session.authenticated();
        conn->trusted = trusted;
        std::size_t max_len = trusted ? static_cast<std::size_t>(wire::kMaxMessageBytes)
                                      : _limits.pre_auth_max_message;
        net::Deadline deadline;
        if (!trusted) deadline = std::chrono::steady_clock::now() + _limits.pre_auth_idle;
        net::ReadResult got;
        try {
            got = net::read_message(conn->fd, max_len, deadline, buf);
        } catch (const std::bad_alloc&) {
            why = "out of memory";
            break;
        }
        if (got != net::ReadResult::ok) {
            if (got == net::ReadResult::bad_header) why = "invalid message header";
            if (got == net::ReadResult::too_large) why = "message too large before authentication";
            if (got == net::ReadResult::timed_out) why = "silent before authentication";
            if (conn->evicted.load()) why = "dropped to make room";
            break;
        }
        conn->last_active = now_ns();
        Session::Outcome out = session.handle_message(buf.data(), buf.size());
        if (out.action == Session::Action::close) {
            why = "malformed message";
            break;
        }
        if (session.take_login_failure() &&
            !delay_failed_login(conn, address, session.failed_logins())) {
            why = _stopping.load() ? "server stopping" : "left during a failed login";
            break;
        }
        if (out.action == Session::Action::reply && !net::write_all(conn->fd, out.bytes)) break;
        if (buf.capacity() > (1u << 20)) std::vector<uint8_t>().swap(buf);
    }
    ::shutdown(conn->fd, SHUT_RDWR);
    _state.backend.connection_closed(static_cast<uint64_t>(id));
    if (_state.log) _state.log->info("NETWORK", why + " #" + std::to_string(id));
    conn->done.store(true);
}

}  // namespace dbs
