/*
 * Carries newline-terminated messages between two runs over a Unix stream socket and tracks the
 * runs that borrow this run's archive. InstanceLink owns a descriptor and buffers partial lines;
 * ArchiveLender keeps one link per borrower, keyed by descriptor, and takes its end of file as the
 * archive's return. A socket notifier sees that end while the event loop runs, the poll loop in
 * wait_until_returned() while it blocks; both finish in _drop().
 */
#include "ui/instance_link.h"

#include <QSocketNotifier>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace fs = std::filesystem;

// Splits at the first space only: "line a b" gives "line" and "a b", and "held" gives "held" and
// an empty rest.
std::pair<std::string, std::string> instance_line::split(const std::string& line) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) return {line, {}};
    return {line.substr(0, space), line.substr(space + 1)};
}

InstanceLink::~InstanceLink() { close(); }

InstanceLink::InstanceLink(InstanceLink&& other) noexcept
    : _fd(other._fd), _buffer(std::move(other._buffer)), _eof(other._eof) {
    // The source must forget the descriptor, or its destructor would close the one now owned here.
    other._fd = -1;
}

InstanceLink& InstanceLink::operator=(InstanceLink&& other) noexcept {
    if (this != &other) {
        close();
        _fd = other._fd;
        _buffer = std::move(other._buffer);
        _eof = other._eof;
        other._fd = -1;
    }
    return *this;
}

// Only the descriptor goes; lines already buffered can still be read afterwards.
void InstanceLink::close() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
}

InstanceLink InstanceLink::connect_to(const fs::path& dir) {
    const std::string path = (dir / "instance.sock").string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path has to hold the terminating zero as well, so a path exactly as long as the array is
    // refused too.
    if (path.size() >= sizeof address.sun_path) return InstanceLink();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return InstanceLink();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return InstanceLink();
    }
    return InstanceLink(fd);
}

bool InstanceLink::send(const std::string& line) {
    if (_fd < 0) return false;
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        // A stream socket may take only part of the text, so the loop goes on from done.
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
        // end the process.
        const ssize_t n = ::send(_fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> InstanceLink::read_line(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The buffer is searched before the socket, so lines that arrived together come out one
        // per call, even after the peer has closed or with a timeout of 0.
        const std::size_t end = _buffer.find('\n');
        if (end != std::string::npos) {
            std::string line = _buffer.substr(0, end);
            _buffer.erase(0, end + 1);
            return line;
        }
        if (_fd < 0 || _eof) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return std::nullopt;
        pollfd pfd{_fd, POLLIN, 0};
        const int n = ::poll(&pfd, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        char chunk[4096];
        const ssize_t got = ::read(_fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        // The next pass returns nothing, as the buffer holds no complete line; text left without
        // its line break is not handed out.
        if (got <= 0) {
            _eof = true;
            continue;
        }
        _buffer.append(chunk, static_cast<std::size_t>(got));
    }
}

ArchiveLender::ArchiveLender(QObject* parent) : QObject(parent) {}

ArchiveLender::~ArchiveLender() {
    // Deletes the notifiers while their descriptors are still open; the links close those when the
    // map is destroyed after this body.
    for (auto& [fd, lease] : _leases) delete lease.notifier;
}

void ArchiveLender::lend(InstanceLink link, const std::string& command) {
    if (!link.send(instance_line::kHeld)) return;
    // Read before the move below, which leaves link with -1.
    const int fd = link.fd();
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    _leases.emplace(fd, Lease{std::move(link), command, notifier});
    // The other run writes nothing more: anything readable is its end.
    connect(notifier, &QSocketNotifier::activated, this, [this, fd] {
        char chunk[256];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) _drop(fd);
    });
}

std::size_t ArchiveLender::count(const std::string& command) const {
    std::size_t n = 0;
    for (const auto& [fd, lease] : _leases)
        if (lease.command == command) ++n;
    return n;
}

void ArchiveLender::_drop(int fd) {
    const auto it = _leases.find(fd);
    if (it == _leases.end()) return;
    // The notifier is disabled before the erase closes its descriptor, and deleted later because
    // this may run inside its own activated signal.
    it->second.notifier->setEnabled(false);
    it->second.notifier->deleteLater();
    _leases.erase(it);
}

bool ArchiveLender::wait_until_returned(std::chrono::milliseconds limit,
                                        const std::function<void()>& waiting) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool told = false;
    while (!_leases.empty()) {
        if (!told && waiting) waiting();
        told = true;
        std::vector<pollfd> fds;
        // Rebuilt on each pass, since _drop() removes leases between polls.
        for (const auto& [fd, lease] : _leases) fds.push_back({fd, POLLIN, 0});
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return false;
        const int n =
            ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 1000)));
        if (n < 0 && errno != EINTR) return false;
        // Walks the copied list rather than _leases, so _drop() can erase entries during the loop.
        for (const pollfd& p : fds) {
            if (p.revents == 0) continue;
            char chunk[256];
            const ssize_t got = ::recv(p.fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) _drop(p.fd);
        }
    }
    return true;
}
