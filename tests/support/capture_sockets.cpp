#include "capture_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>

namespace {

int bind_loopback(int* port_out) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port_out = ntohs(addr.sin_port);
    return fd;
}

std::string read_head(int fd) {
    std::string head;
    char buf[4096];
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
    _listen_fd = bind_loopback(&_port);
    if (::listen(_listen_fd, 16) != 0) throw std::runtime_error("listen failed");
    _acceptor = std::thread([this] { _accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
    _stop = true;
    _acceptor.join();
    ::close(_listen_fd);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(_mutex);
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
                _requests.push_back(head);
            }
            _handler(fd, head);
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        });
    }
}

int capture_refused_port() {
    int port = 0;
    const int fd = bind_loopback(&port);
    ::close(fd);
    return port;
}

bool capture_send_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}
