// What a client can make the real server binary spend: its log, its time, its cursors.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "log.h"
#include "scram.h"
#include "server_fixture.h"

#pragma GCC diagnostic ignored "-Wignored-attributes"  // bson_t's alignment attribute

using namespace dbs_test;

namespace {

using Clock = std::chrono::steady_clock;

struct MongocInit {
    MongocInit() { mongoc_init(); }
    ~MongocInit() { mongoc_cleanup(); }
} mongoc_once;

std::string le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}

std::string op_msg(const bson_t* cmd) {
    std::string body = le32(0) + std::string(1, '\0') +
                       std::string(reinterpret_cast<const char*>(bson_get_data(cmd)), cmd->len);
    return le32(static_cast<uint32_t>(16 + body.size())) + le32(7) + le32(0) + le32(2013) + body;
}

int connect_raw(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{120, 0};  // a server that never answers fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

struct Reply {
    bson_t* doc = nullptr;
    ~Reply() {
        if (doc) bson_destroy(doc);
    }
    int code() const {
        bson_iter_t it;
        return doc && bson_iter_init_find(&it, doc, "code") ? bson_iter_as_int64(&it) : 0;
    }
    double ok() const {
        bson_iter_t it;
        return doc && bson_iter_init_find(&it, doc, "ok") ? bson_iter_as_double(&it) : -1;
    }
    std::string payload() const {
        bson_iter_t it;
        if (!doc || !bson_iter_init_find(&it, doc, "payload") || !BSON_ITER_HOLDS_BINARY(&it))
            return {};
        bson_subtype_t sub;
        uint32_t len = 0;
        const uint8_t* data = nullptr;
        bson_iter_binary(&it, &sub, &len, &data);
        return std::string(reinterpret_cast<const char*>(data), len);
    }
    int64_t cursor_id() const {
        bson_iter_t it, found;
        return doc && bson_iter_init(&it, doc) &&
                       bson_iter_find_descendant(&it, "cursor.id", &found)
                   ? bson_iter_as_int64(&found)
                   : 0;
    }
};

bool send_cmd(int fd, const bson_t* cmd) {
    std::string msg = op_msg(cmd);
    return ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == (ssize_t)msg.size();
}

// The next reply on `fd`; an empty one when the connection ends first.
std::unique_ptr<Reply> receive(int fd) {
    auto r = std::make_unique<Reply>();
    uint8_t head[16];
    if (::recv(fd, head, sizeof head, MSG_WAITALL) != sizeof head) return r;
    uint32_t len = head[0] | head[1] << 8 | head[2] << 16 | uint32_t(head[3]) << 24;
    std::string rest(len - 16, '\0');
    if (::recv(fd, rest.data(), rest.size(), MSG_WAITALL) != (ssize_t)rest.size()) return r;
    r->doc = bson_new_from_data(reinterpret_cast<const uint8_t*>(rest.data()) + 5, rest.size() - 5);
    return r;
}

std::unique_ptr<Reply> call(int fd, bson_t* cmd) {
    bool sent = send_cmd(fd, cmd);
    bson_destroy(cmd);
    return sent ? receive(fd) : std::make_unique<Reply>();
}

// One login attempt with a proof that cannot be right; the code it ended with.
int failed_login(int fd, const std::string& user) {
    std::string first = "n,,n=" + user + ",r=clientnonce0123456789";
    auto start = call(
        fd, BCON_NEW("saslStart", BCON_INT32(1), "mechanism", "SCRAM-SHA-256", "payload",
                     BCON_BIN(BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>(first.data()),
                              static_cast<uint32_t>(first.size())),
                     "options", "{", "skipEmptyExchange", BCON_BOOL(true), "}", "$db", "zsxq"));
    if (start->ok() != 1.0) return start->code();
    std::string server_first = start->payload();
    std::string nonce = server_first.substr(2, server_first.find(',') - 2);
    std::string final_msg =
        "c=biws,r=" + nonce + ",p=" + dbs::scram::base64_encode(std::string(32, 'p'));
    auto cont = call(
        fd,
        BCON_NEW("saslContinue", BCON_INT32(1), "conversationId", BCON_INT32(1), "payload",
                 BCON_BIN(BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>(final_msg.data()),
                          static_cast<uint32_t>(final_msg.size())),
                 "$db", "zsxq"));
    return cont->code();
}

// CPU time the process has used, in milliseconds.
long cpu_ms(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

// Waits until the server has burnt `ms` more CPU than `since`: a query is running.
bool busy_for(pid_t pid, long since, long ms) {
    auto end = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < end) {
        if (cpu_ms(pid) - since >= ms) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool wait_for_log(const fs::path& log, const std::string& text, int seconds) {
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (read_text(log).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A server without access control holding a collection whose every document costs the
// regular expression below a few milliseconds: a query over it runs for many seconds.
class SlowQuery : public ::testing::Test {
protected:
    static constexpr const char* kSlowFilter = R"({"s": {"$regex": "^(a|a)*[bc]"}})";

    void SetUp() override {
        port = free_port();
        server = std::make_unique<ServerProcess>(dir.path, port, false);
        mongoc_client_t* c = mongoc_client_new(uri_for(port, "", "").c_str());
        mongoc_collection_t* coll = mongoc_client_get_collection(c, "zsxq", "slow");
        std::vector<const bson_t*> docs;
        for (int i = 0; i < 4000; ++i)
            docs.push_back(
                BCON_NEW("k", BCON_INT32(i), "s", BCON_UTF8(std::string(17, 'a').c_str())));
        bson_error_t err;
        ASSERT_TRUE(
            mongoc_collection_insert_many(coll, docs.data(), docs.size(), nullptr, nullptr, &err))
            << err.message;
        for (const bson_t* d : docs) bson_destroy(const_cast<bson_t*>(d));
        mongoc_collection_destroy(coll);
        mongoc_client_destroy(c);
    }
    bson_t* slow_find() const {
        bson_error_t err;
        bson_t* filter =
            bson_new_from_json(reinterpret_cast<const uint8_t*>(kSlowFilter), -1, &err);
        bson_t* cmd = BCON_NEW("find", "slow", "$db", "zsxq");
        BSON_APPEND_DOCUMENT(cmd, "filter", filter);
        bson_destroy(filter);
        return cmd;
    }

    TempDir dir;
    int port = 0;
    std::unique_ptr<ServerProcess> server;
};

TEST_F(SlowQuery, MaxTimeMSIsAnsweredWithItsError) {
    int fd = connect_raw(port);
    bson_t* cmd = slow_find();
    BSON_APPEND_INT32(cmd, "maxTimeMS", 300);
    auto r = call(fd, cmd);
    ASSERT_NE(r->doc, nullptr);
    EXPECT_EQ(r->code(), 50);
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, r->doc, "codeName"));
    EXPECT_STREQ(bson_iter_utf8(&it, nullptr), "MaxTimeMSExpired");
    ASSERT_TRUE(bson_iter_init_find(&it, r->doc, "errmsg"));
    EXPECT_STREQ(bson_iter_utf8(&it, nullptr), "operation exceeded time limit");
    // The same connection goes on serving.
    auto ping = call(fd, BCON_NEW("ping", BCON_INT32(1), "$db", "admin"));
    EXPECT_EQ(ping->ok(), 1.0);
    bson_t* bad = slow_find();
    BSON_APPEND_INT32(bad, "maxTimeMS", -5);
    EXPECT_EQ(call(fd, bad)->code(), 2);
    ::close(fd);
}

TEST_F(SlowQuery, QueryOfAClientThatLeftStops) {
    long before = cpu_ms(server->pid());
    int fd = connect_raw(port);
    bson_t* cmd = slow_find();
    ASSERT_TRUE(send_cmd(fd, cmd));
    bson_destroy(cmd);
    ASSERT_TRUE(busy_for(server->pid(), before, 300));
    ::close(fd);
    EXPECT_TRUE(wait_for_log(server->log_path(), "find stopped: the client disconnected", 60))
        << read_text(server->log_path());
    // And the server is free for others.
    int other = connect_raw(port);
    auto ping = call(other, BCON_NEW("ping", BCON_INT32(1), "$db", "admin"));
    EXPECT_EQ(ping->ok(), 1.0);
    ::close(other);
}

TEST_F(SlowQuery, StopDuringALongQueryEndsWithinASecond) {
    long before = cpu_ms(server->pid());
    int fd = connect_raw(port);
    bson_t* cmd = slow_find();
    ASSERT_TRUE(send_cmd(fd, cmd));
    bson_destroy(cmd);
    ASSERT_TRUE(busy_for(server->pid(), before, 300));
    int elapsed = 0;
    EXPECT_EQ(server->terminate(10000, &elapsed), 0);
    EXPECT_LT(elapsed, 1000);
    // The client hears why, rather than nothing.
    auto r = receive(fd);
    if (r->doc) {
        EXPECT_EQ(r->code(), 11600);
    }
    ::close(fd);
    EXPECT_NE(read_text(server->log_path()).find("now exiting"), std::string::npos);
}

TEST(ServerLog, FailedLoginFloodStaysSmallAndOnItsOwnLines) {
    TempDir d;
    int port = free_port();
    ServerProcess s(d.path, port, true);
    // A long name with a line break that would start a forged line.
    const std::string forged = "2026-01-01T00:00:00.000Z I CONTROL  forged";
    const std::string user = "ab\n" + forged + std::string(10000, 'y');
    const auto size_before = fs::file_size(s.log_path());
    const int kConnections = 4, kAttempts = 4;
    std::vector<std::thread> flood;
    std::atomic<int> failures{0};
    auto began = Clock::now();
    for (int c = 0; c < kConnections; ++c) {
        flood.emplace_back([&] {
            int fd = connect_raw(port);
            for (int i = 0; i < kAttempts; ++i)
                if (failed_login(fd, user) == 18) ++failures;
            ::close(fd);
        });
    }
    for (auto& t : flood) t.join();
    const auto took = Clock::now() - began;
    EXPECT_EQ(failures.load(), kConnections * kAttempts);
    const auto grown = fs::file_size(s.log_path()) - size_before;
    // A few short lines per attempt, however long the name.
    EXPECT_LT(grown, static_cast<uintmax_t>(kConnections * kAttempts * 600)) << grown;
    std::istringstream lines(read_text(s.log_path()));
    std::string line;
    while (std::getline(lines, line)) EXPECT_NE(line.rfind(forged, 0), 0u) << line;
    // Repeated failures from one place are slowed down: far from thousands a second.
    EXPECT_GE(took, std::chrono::seconds(2));
}

TEST(ServerLog, UnknownUserFailsWhereAWrongPasswordFails) {
    TempDir d;
    int port = free_port();
    ServerProcess s(d.path, port, true);
    int fd = connect_raw(port);
    std::string first = "n,,n=nobody,r=clientnonce0123456789";
    auto start = call(
        fd, BCON_NEW("saslStart", BCON_INT32(1), "mechanism", "SCRAM-SHA-256", "payload",
                     BCON_BIN(BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>(first.data()),
                              static_cast<uint32_t>(first.size())),
                     "$db", "zsxq"));
    // The first step goes through with a salt and the usual iteration count ...
    ASSERT_EQ(start->ok(), 1.0);
    EXPECT_NE(start->payload().find(",i=15000"), std::string::npos) << start->payload();
    ::close(fd);
    // ... and the proof fails, as a wrong password's would.
    fd = connect_raw(port);
    EXPECT_EQ(failed_login(fd, "nobody"), 18);
    ::close(fd);
}

TEST(ServerCursors, BoundHoldsAcrossConnectionsAndPlainCursorsDieWithTheirs) {
    TempDir d;
    int port = free_port();
    ServerProcess s(d.path, port, false);
    {
        int fd = connect_raw(port);
        auto r = call(fd, BCON_NEW("insert", "c", "documents", "[", "{", "k", BCON_INT32(1), "}",
                                   "{", "k", BCON_INT32(2), "}", "]", "$db", "zsxq"));
        ASSERT_EQ(r->ok(), 1.0);
        ::close(fd);
    }
    // A cursor opened outside a session is gone once its connection is.
    int fd = connect_raw(port);
    auto hello = call(fd, BCON_NEW("hello", BCON_INT32(1), "$db", "admin"));
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, hello->doc, "connectionId"));
    const std::string end_line = "end of connection #" + std::to_string(bson_iter_as_int64(&it));
    auto plain = call(fd, BCON_NEW("find", "c", "batchSize", BCON_INT32(0), "$db", "zsxq"));
    const int64_t id = plain->cursor_id();
    ASSERT_NE(id, 0);
    ::close(fd);
    ASSERT_TRUE(wait_for_log(s.log_path(), end_line + "\n", 60));
    int other = connect_raw(port);
    auto more = call(other, BCON_NEW("getMore", BCON_INT64(id), "collection", "c", "$db", "zsxq"));
    EXPECT_EQ(more->code(), 43);
    ::close(other);

    // Cursors in a session, 100 per connection (the most one connection may hold), over more
    // connections than the server allows cursors for.
    uint8_t uuid[16] = {1, 2, 3};
    int opened = 0, refused = 0, refused_code = 0;
    std::vector<int> fds;
    for (int conn = 0; conn < 12; ++conn) {
        int c = connect_raw(port);
        fds.push_back(c);
        for (int i = 0; i < 100; ++i) {
            auto r = call(c, BCON_NEW("find", "c", "batchSize", BCON_INT32(0), "lsid", "{", "id",
                                      BCON_BIN(BSON_SUBTYPE_UUID, uuid, 16), "}", "$db", "zsxq"));
            if (r->cursor_id() != 0) {
                ++opened;
            } else {
                ++refused;
                refused_code = r->code();
            }
        }
    }
    EXPECT_EQ(opened, 1000);
    EXPECT_EQ(refused, 200);
    EXPECT_EQ(refused_code, 96);
    for (int c : fds) ::close(c);
}

TEST(LogFile, RotatesAtItsLimitAndKeepsOneOlderFile) {
    TempDir d;
    fs::path path = d.path / "db.log";
    {
        dbs::Logger log;
        log.open(path, true, 4096);
        for (int i = 0; i < 1000; ++i)
            log.info("TEST", "line " + std::to_string(i) + " " + std::string(60, 'x'));
    }
    EXPECT_LE(fs::file_size(path), 4096u);
    EXPECT_LE(fs::file_size(d.path / "db.log.1"), 4096u);
    EXPECT_NE(read_text(path).find("line 999 "), std::string::npos);
    EXPECT_FALSE(fs::exists(d.path / "db.log.2"));
    // Opening a full file to append starts a fresh one.
    fs::rename(d.path / "db.log.1", path);
    {
        dbs::Logger log;
        log.open(path, true, 2048);
        log.info("TEST", "after");
    }
    EXPECT_LT(fs::file_size(path), 2048u);
}

TEST(LogFile, ClientTextIsOneShortLine) {
    struct Case {
        std::string in;
        std::size_t max;
        std::string out;
    } cases[] = {{"plain", 64, "plain"},
                 {"a\nb\rc\\d", 64, "a\\x0ab\\x0dc\\x5cd"},
                 {std::string(100, 'u'), 10, std::string(10, 'u') + "...(90 more bytes)"}};
    for (const Case& c : cases) EXPECT_EQ(dbs::printable(c.in, c.max), c.out) << c.in;
}

}  // namespace
