// The connection layer in-process: how much a peer may make the server hold, and for how long.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "server.h"
#include "socket_io.h"
#include "wire.h"

using namespace dbs;

namespace {

std::string le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}

std::string header(uint32_t length) { return le32(length) + le32(1) + le32(0) + le32(2013); }

struct SocketPair {
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SocketPair() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    void send(const std::string& s) {
        ASSERT_EQ(::send(fd[1], s.data(), s.size(), 0), (ssize_t)s.size());
    }
    void close_writer() {
        ::close(fd[1]);
        fd[1] = -1;
    }
    int fd[2] = {-1, -1};
};

TEST(ReadMessage, BufferFollowsTheBytesNotTheClaim) {
    SocketPair p;
    std::vector<uint8_t> buf;
    std::thread writer([&] {
        p.send(header(48'000'000) + std::string(200 * 1024, 'x'));
        p.close_writer();
    });
    EXPECT_EQ(net::read_message(p.fd[0], 48'000'000, std::nullopt, buf), net::ReadResult::closed);
    writer.join();
    EXPECT_LT(buf.capacity(), 1024u * 1024u);
}

TEST(ReadMessage, LimitsAndDeadline) {
    {
        SocketPair p;
        std::vector<uint8_t> buf;
        p.send(header(40 * 1024));  // no body follows: refused on the header alone
        EXPECT_EQ(net::read_message(p.fd[0], 16 * 1024, std::nullopt, buf),
                  net::ReadResult::too_large);
    }
    {
        SocketPair p;
        std::vector<uint8_t> buf;
        p.send(header(8));
        EXPECT_EQ(net::read_message(p.fd[0], 16 * 1024, std::nullopt, buf),
                  net::ReadResult::bad_header);
    }
    {
        SocketPair p;
        std::vector<uint8_t> buf;
        p.send(header(100) + "partial");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        EXPECT_EQ(net::read_message(p.fd[0], 16 * 1024, deadline, buf), net::ReadResult::timed_out);
    }
    {
        SocketPair p;
        std::vector<uint8_t> buf;
        std::string whole = header(16 + 150'000) + std::string(150'000, 'y');
        std::thread writer([&] { p.send(whole); });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        EXPECT_EQ(net::read_message(p.fd[0], 1 << 20, deadline, buf), net::ReadResult::ok);
        writer.join();
        EXPECT_EQ(std::string(buf.begin(), buf.end()), whole);
    }
}

class NullBackend : public Backend {
public:
    void run_command(const std::string&, const bson_t&, bson_t*, const OpContext&) override {}
    std::optional<UserRecord> find_user(const std::string&, const std::string&) const override {
        return std::nullopt;
    }
    void create_user(const UserRecord&) override {}
    bool has_any_user() const override { return true; }
};

// A server with small limits on a loopback port, run on its own thread.
class SmallServer : public ::testing::Test {
protected:
    void start(ServerLimits limits) {
        server = std::make_unique<Server>(backend, nullptr, true, limits);
        server->bind("127.0.0.1", 0);
        runner = std::thread([this] { server->run(); });
    }
    void TearDown() override {
        if (server) server->stop();
        if (runner.joinable()) runner.join();
    }
    int connect_raw(int timeout_s = 10) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(server->port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        timeval tv{timeout_s, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return fd;
    }
    // Sends a hello; true when a reply comes back.
    static bool hello(int fd) {
        bson_t* cmd = BCON_NEW("hello", BCON_INT32(1), "$db", "admin");
        std::string body = le32(0) + std::string(1, '\0') +
                           std::string(reinterpret_cast<const char*>(bson_get_data(cmd)), cmd->len);
        bson_destroy(cmd);
        std::string msg = header(static_cast<uint32_t>(16 + body.size())) + body;
        if (::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != (ssize_t)msg.size()) return false;
        // The whole reply, so that nothing is left to read but the end of the connection.
        uint8_t head[16];
        if (::recv(fd, head, sizeof head, MSG_WAITALL) != sizeof head) return false;
        uint32_t len = head[0] | head[1] << 8 | head[2] << 16 | uint32_t(head[3]) << 24;
        std::string rest(len - 16, '\0');
        return ::recv(fd, rest.data(), rest.size(), MSG_WAITALL) == (ssize_t)rest.size();
    }
    // Sends a command; the reply's "code" (0 when it has none), -1 when no reply came.
    static int command(int fd, bson_t* cmd, std::string* payload = nullptr) {
        std::string body = le32(0) + std::string(1, '\0') +
                           std::string(reinterpret_cast<const char*>(bson_get_data(cmd)), cmd->len);
        bson_destroy(cmd);
        std::string msg = header(static_cast<uint32_t>(16 + body.size())) + body;
        if (::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != (ssize_t)msg.size()) return -1;
        uint8_t head[16];
        if (::recv(fd, head, sizeof head, MSG_WAITALL) != sizeof head) return -1;
        uint32_t len = head[0] | head[1] << 8 | head[2] << 16 | uint32_t(head[3]) << 24;
        std::string rest(len - 16, '\0');
        if (::recv(fd, rest.data(), rest.size(), MSG_WAITALL) != (ssize_t)rest.size()) return -1;
        bson_t reply;
        bson_iter_t it;
        if (!bson_init_static(&reply, reinterpret_cast<const uint8_t*>(rest.data()) + 5,
                              rest.size() - 5))
            return -1;
        if (payload && bson_iter_init_find(&it, &reply, "payload") && BSON_ITER_HOLDS_BINARY(&it)) {
            bson_subtype_t sub;
            uint32_t n = 0;
            const uint8_t* data = nullptr;
            bson_iter_binary(&it, &sub, &n, &data);
            payload->assign(reinterpret_cast<const char*>(data), n);
        }
        return bson_iter_init_find(&it, &reply, "code") ? static_cast<int>(bson_iter_as_int64(&it))
                                                        : 0;
    }
    // A login that cannot succeed: its first step, then a made-up proof; the final code.
    static int failed_login(int fd) {
        std::string first = "n,,n=nobody,r=clientnonce0123456789";
        std::string server_first;
        int code = command(
            fd,
            BCON_NEW("saslStart", BCON_INT32(1), "mechanism", "SCRAM-SHA-256", "payload",
                     BCON_BIN(BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>(first.data()),
                              static_cast<uint32_t>(first.size())),
                     "options", "{", "skipEmptyExchange", BCON_BOOL(true), "}", "$db", "zsxq"),
            &server_first);
        if (code != 0) return code;
        std::string proof = "c=biws,r=" + server_first.substr(2, server_first.find(',') - 2) +
                            ",p=cHJvb2Zwcm9vZnByb29mcHJvb2Zwcm9vZnByb29mcHI=";
        return command(
            fd,
            BCON_NEW("saslContinue", BCON_INT32(1), "conversationId", BCON_INT32(1), "payload",
                     BCON_BIN(BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>(proof.data()),
                              static_cast<uint32_t>(proof.size())),
                     "$db", "zsxq"));
    }
    // Blocks until the server closes the socket (or the socket's receive timeout passes).
    static bool closed_by_server(int fd) {
        char buf[64];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    NullBackend backend;
    std::unique_ptr<Server> server;
    std::thread runner;
};

TEST_F(SmallServer, SilentPeerIsClosedBeforeLogin) {
    start({.max_connections = 100,
           .pre_auth_max_message = 16 * 1024,
           .pre_auth_idle = std::chrono::milliseconds(200)});
    int fd = connect_raw();
    EXPECT_TRUE(closed_by_server(fd));
    ::close(fd);
    int talker = connect_raw();
    EXPECT_TRUE(hello(talker));
    ::close(talker);
}

TEST_F(SmallServer, IdleConnectionsDoNotLockOutANewClient) {
    start({.max_connections = 8,
           .pre_auth_max_message = 16 * 1024,
           .pre_auth_idle = std::chrono::minutes(10)});
    std::vector<int> idle;
    for (int i = 0; i < 8; ++i) {
        idle.push_back(connect_raw());
        ASSERT_TRUE(hello(idle.back()));  // each is being served before the next comes
    }
    int fresh = connect_raw();
    EXPECT_TRUE(hello(fresh));
    // The one that had waited longest made room.
    EXPECT_TRUE(closed_by_server(idle[0]));
    for (int fd : idle) ::close(fd);
    ::close(fresh);
}

TEST_F(SmallServer, FailedLoginsOfOneConnectionWaitWithoutHoldingOthers) {
    start({.login_delay = std::chrono::seconds(3),
           .login_delay_max = std::chrono::seconds(3),
           .login_free_failures = 100});
    int fd = connect_raw(30);
    EXPECT_EQ(failed_login(fd), 18);  // the first failure is answered at once
    // The second is held: meanwhile another client is served.
    std::atomic<int> second{0};
    const auto sent = std::chrono::steady_clock::now();
    std::thread held([&] { second = failed_login(fd); });
    int other = connect_raw();
    EXPECT_TRUE(hello(other));
    EXPECT_EQ(second.load(), 0);
    held.join();
    EXPECT_EQ(second.load(), 18);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(2900));
    ::close(other);
    ::close(fd);
}

TEST_F(SmallServer, FailedLoginsFromOneAddressAreAnsweredOneAtATime) {
    start({.login_delay = std::chrono::milliseconds(60),
           .login_delay_max = std::chrono::seconds(1),
           .login_free_failures = 2});
    // A fresh connection for each attempt: only the address ties them together. Past the two
    // free failures the gaps are 60, 120, 240 and 480 ms.
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 7; ++i) {
        int fd = connect_raw();
        EXPECT_EQ(failed_login(fd), 18);
        ::close(fd);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(900));
}

TEST_F(SmallServer, StopIsNotHeldByAFailedLoginsWait) {
    start({.login_delay = std::chrono::minutes(5),
           .login_delay_max = std::chrono::minutes(5),
           .login_free_failures = 100});
    int fd = connect_raw(30);
    EXPECT_EQ(failed_login(fd), 18);
    std::thread held([&] { failed_login(fd); });
    // Waits until the second failure is being held, i.e. the server has read it.
    std::this_thread::yield();
    const auto stopping = std::chrono::steady_clock::now();
    server->stop();
    runner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
    held.join();
    ::close(fd);
}

}  // namespace
