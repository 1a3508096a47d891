/*
 * Lets one process per directory hold a file lock and answer later ones over a Unix socket. The
 * holder calls try_lock() and then listen(), which does nothing without a lock descriptor. The
 * notifier then runs _serve() on the event loop, taking one line per connection, offered first to
 * the request handler. ask_to_show() is the other end of that exchange, and release() undoes both
 * halves.
 */
#include "ui/single_instance.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr char kShow[] = "show\n";
constexpr char kShown[] = "shown\n";
constexpr char kBusy[] = "busy\n";

// False when the path does not fit an address (the request is then never made).
bool socket_address(const fs::path& dir, sockaddr_un& address) {
    const std::string path = (dir / "instance.sock").string();
    address = {};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit too: with a 108-byte sun_path, 107 characters is the longest
    // path accepted.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Reads one short line, waiting at most `timeout_ms` in all.
std::string read_line(int fd, int timeout_ms) {
    std::string line;
    // One fixed deadline covers all reads: if the first piece takes 200 of 500 ms, the next poll
    // waits at most 300. On timeout the partial line is returned without its break, which is how
    // callers recognise it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (line.find('\n') == std::string::npos && line.size() < 64) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) break;
        pollfd pfd{fd, POLLIN, 0};
        const int n = ::poll(&pfd, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        char buffer[64];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        line.append(buffer, static_cast<std::size_t>(got));
    }
    return line;
}

void write_all(int fd, const char* text) {
    std::size_t done = 0, size = std::strlen(text);
    while (done < size) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the process.
        const ssize_t n = ::send(fd, text + done, size - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

SingleInstance::SingleInstance(fs::path dir) : _dir(std::move(dir)) {}

SingleInstance::~SingleInstance() { release(); }

bool SingleInstance::try_lock() {
    // A second open of the file would conflict with our own flock, so a repeated call must stop
    // here.
    if (locked()) return true;
    std::error_code ec;
    fs::create_directories(_dir, ec);
    // O_CLOEXEC keeps the descriptor out of programs started from here, which would otherwise hold
    // the lock after this process ends.
    const int fd = ::open((_dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        _unlockable = true;
        return true;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    _lock_fd = fd;
    return true;
}

void SingleInstance::listen(std::function<bool()> show_window) {
    _show_window = std::move(show_window);
    if (_lock_fd < 0 || _listen_fd >= 0) return;
    sockaddr_un address;
    if (!socket_address(_dir, address)) return;
    // Left by a holder that was killed; only the holder of the lock ever binds it.
    ::unlink(address.sun_path);
    // Non-blocking, so that accept4 in _serve() fails once the queue is empty and the loop returns
    // to the event loop.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0) {
        ::close(fd);
        return;
    }
    _listen_fd = fd;
    _notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, [this] { _serve(); });
}

void SingleInstance::_serve() {
    for (;;) {
        const int client = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        const std::string line = read_line(client, 500);
        // A handler that returns true now owns the descriptor, so it is not closed here.
        if (_on_request && line.ends_with('\n') &&
            _on_request(line.substr(0, line.size() - 1), client))
            continue;
        if (line == kShow) write_all(client, _show_window && _show_window() ? kShown : kBusy);
        ::close(client);
    }
}

bool SingleInstance::ask_to_show(int timeout_ms, std::string* answer) const {
    sockaddr_un address;
    if (!socket_address(_dir, address)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool shown = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        write_all(fd, kShow);
        const std::string line = read_line(fd, timeout_ms);
        shown = line == kShown;
        if (answer) *answer = line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
    }
    ::close(fd);
    return shown;
}

void SingleInstance::release() {
    delete _notifier;
    _notifier = nullptr;
    if (_listen_fd >= 0) {
        // The socket file goes while the lock is still held; later, this could delete the next
        // holder's socket.
        sockaddr_un address;
        if (socket_address(_dir, address)) ::unlink(address.sun_path);
        ::close(_listen_fd);
        _listen_fd = -1;
    }
    if (_lock_fd >= 0) {
        ::close(_lock_fd);
        _lock_fd = -1;
    }
    _unlockable = false;
}
