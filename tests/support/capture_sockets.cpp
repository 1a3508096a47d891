/*
 * Runs a small TCP server for tests. One acceptor thread polls the listening socket and starts a
 * worker per connection, which reads the request head, records it, runs the handler and closes the
 * socket. `_mutex` guards the recorded heads and the worker list.
 */
#include "capture_sockets.h"

#include "core/ports.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>

namespace {

std::string read_head(int fd) {
    std::string head;
    char buf[4096];
    // Reads until the blank line that ends the head, so bytes of a body may follow it. Two seconds
    // of silence, a closed peer or an error end the loop early, and the partial text is returned.
    while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, size_t(n));
    }
    return head;
}

}  // namespace

LoopbackServer::LoopbackServer(Handler handler) : _handler(std::move(handler)) {
    _listen_fd = loopback_listener();
    if (_listen_fd < 0) throw std::runtime_error("cannot listen on 127.0.0.1");
    _port = bound_port(_listen_fd);
    _acceptor = std::thread([this] { _accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
    _stop = true;
    // The acceptor goes first: once it has ended, no worker can be added. Its 50 ms poll bounds
    // how long it takes to notice `_stop`.
    _acceptor.join();
    ::close(_listen_fd);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(_mutex);
        // Workers take `_mutex` to record their head, so joining them while holding it could
        // deadlock.
        workers.swap(_workers);
    }
    for (auto& w : workers) w.join();
}

std::string LoopbackServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(_port) + path;
}

std::vector<std::string> LoopbackServer::requests() const {
    std::lock_guard lock(_mutex);
    return _requests;
}

void LoopbackServer::_accept_loop() {
    while (!_stop) {
        pollfd p{_listen_fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(_mutex);
        _workers.emplace_back([this, fd] {
            const std::string head = read_head(fd);
            {
                std::lock_guard inner(_mutex);
                // Recorded before the handler runs, so a client that has its reply finds its
                // request listed.
                _requests.push_back(head);
            }
            _handler(fd, head);
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        });
    }
}

int capture_refused_port() { return free_loopback_port(); }

bool capture_send_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished
        // peer into an error return instead of a SIGPIPE that would end the test program.
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}
