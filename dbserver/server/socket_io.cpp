#include "socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "wire.h"

namespace dbs::net {
namespace {

// Bytes read into the buffer ahead of need at most; a claimed length reserves nothing more.
constexpr std::size_t kChunk = 64 * 1024;

enum class Got { all, closed, timed_out };

Got read_full(int fd, uint8_t* dst, std::size_t n, Deadline deadline) {
    std::size_t got = 0;
    while (got < n) {
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Got::timed_out;
            pollfd p{fd, POLLIN, 0};
            int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
            if (rc < 0 && errno != EINTR) return Got::closed;
            if (rc <= 0) continue;
        }
        ssize_t r = ::recv(fd, dst + got, n - got, 0);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            return Got::closed;
        }
    }
    return Got::all;
}

ReadResult result_of(Got g) {
    return g == Got::timed_out ? ReadResult::timed_out : ReadResult::closed;
}

}  // namespace

ReadResult read_message(int fd, std::size_t max_len, Deadline deadline, std::vector<uint8_t>& buf) {
    buf.resize(wire::kHeaderBytes);
    if (Got g = read_full(fd, buf.data(), wire::kHeaderBytes, deadline); g != Got::all)
        return result_of(g);
    std::optional<wire::Header> h = wire::parse_header(buf.data());
    if (!h) return ReadResult::bad_header;
    const auto len = static_cast<std::size_t>(h->length);
    if (len > max_len) return ReadResult::too_large;
    while (buf.size() < len) {
        std::size_t at = buf.size();
        std::size_t want = std::min(len - at, kChunk);
        buf.resize(at + want);
        if (Got g = read_full(fd, buf.data() + at, want, deadline); g != Got::all)
            return result_of(g);
    }
    return ReadResult::ok;
}

bool write_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t r = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (r > 0) {
            sent += static_cast<std::size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace dbs::net
