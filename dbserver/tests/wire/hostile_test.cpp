// Hostile peers against the real server binary with access control on: what they can make it
// hold, and that a real client still gets in and the server stays up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <vector>

#include "server_fixture.h"

using namespace dbs_test;

namespace {

std::string le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}

// {"a": {"a": ... {}}}: `levels` documents inside the outer one, as raw bytes.
std::string nested(int levels) {
    std::string d;
    for (int k = levels; k > 0; --k)
        d += le32(5 + 8 * k) +
             std::string(
                 "\x03"
                 "a",
                 2) +
             '\0';
    return d + le32(5) + '\0' + std::string(levels, '\0');
}

// OP_MSG {<name>: 1, x: <raw document>, $db: "zsxq"}.
std::string op_msg_with(const char* name, const std::string& raw_doc) {
    std::string body = std::string("\x10") + name + '\0' + le32(1) + "\x03x" + '\0' + raw_doc +
                       "\x02$db" + '\0' + le32(5) + "zsxq" + '\0';
    std::string doc = le32(static_cast<uint32_t>(4 + body.size() + 1)) + body + '\0';
    std::string msg = le32(0) + '\0' + doc;
    return le32(static_cast<uint32_t>(16 + msg.size())) + le32(1) + le32(0) + le32(2013) + msg;
}

int connect_raw(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{10, 0};  // a server that never answers fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

enum class Answer { reply, closed, nothing };

// What the server does with `bytes`: the reply's document when it answers.
Answer send_and_wait(int fd, const std::string& bytes, std::string* reply = nullptr) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    uint8_t head[16];
    ssize_t n = ::recv(fd, head, sizeof head, MSG_WAITALL);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return Answer::closed;
    if (n != sizeof head) return Answer::nothing;
    uint32_t len = head[0] | head[1] << 8 | head[2] << 16 | uint32_t(head[3]) << 24;
    std::string rest(len - 16, '\0');
    if (::recv(fd, rest.data(), rest.size(), MSG_WAITALL) != (ssize_t)rest.size())
        return Answer::nothing;
    if (reply) *reply = rest.substr(5);  // flagBits, section kind
    return Answer::reply;
}

int32_t code_in(const std::string& reply_doc) {
    bson_t d;
    bson_iter_t it;
    if (!bson_init_static(&d, reinterpret_cast<const uint8_t*>(reply_doc.data()),
                          reply_doc.size()) ||
        !bson_iter_init_find(&it, &d, "code"))
        return 0;
    return bson_iter_as_int64(&it);
}

long rss_kb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

struct MongocInit {
    MongocInit() { mongoc_init(); }
    ~MongocInit() { mongoc_cleanup(); }
};

// One provisioned server for the whole program; each test leaves it as it found it.
class Hostile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static MongocInit once;
        dir = new TempDir();
        password = provision(dir->path);
        port = free_port();
        server = new ServerProcess(dir->path, port, true);
    }
    static void TearDownTestSuite() {
        delete server;
        delete dir;
    }

    // A real client logs in and reads; the error code (0 on success).
    static int driver_command(const char* json, std::string* errmsg = nullptr) {
        mongoc_client_t* c = mongoc_client_new(uri_for(port, "zsxq", password).c_str());
        bson_error_t err;
        bson_t* cmd = bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &err);
        bson_t reply;
        bool ok = mongoc_client_command_simple(c, "zsxq", cmd, nullptr, &reply, &err);
        bson_destroy(&reply);
        bson_destroy(cmd);
        mongoc_client_destroy(c);
        if (errmsg) *errmsg = ok ? "" : err.message;
        return ok ? 0 : static_cast<int>(err.code);
    }

    static TempDir* dir;
    static std::string password;
    static int port;
    static ServerProcess* server;
};

TempDir* Hostile::dir = nullptr;
std::string Hostile::password;
int Hostile::port = 0;
ServerProcess* Hostile::server = nullptr;

TEST_F(Hostile, DeepDocumentsAreRefusedAndTheServerStaysUp) {
    // 160 KB nested 20,000 levels, before any login: too large to be a handshake.
    int fd = connect_raw(port);
    EXPECT_EQ(send_and_wait(fd, op_msg_with("hello", nested(20000))), Answer::closed);
    ::close(fd);
    // Small enough for a handshake but too deep: a clear error, and the connection goes on.
    fd = connect_raw(port);
    std::string reply;
    ASSERT_EQ(send_and_wait(fd, op_msg_with("hello", nested(1500)), &reply), Answer::reply);
    EXPECT_EQ(code_in(reply), 15);
    ASSERT_EQ(send_and_wait(fd, op_msg_with("ping", nested(3)), &reply), Answer::reply);
    EXPECT_EQ(code_in(reply), 0);
    ::close(fd);

    // After login the message size allows it; the nesting still does not.
    mongoc_client_t* c = mongoc_client_new(uri_for(port, "zsxq", password).c_str());
    std::string deep = nested(20000);
    bson_t filter;
    ASSERT_TRUE(
        bson_init_static(&filter, reinterpret_cast<const uint8_t*>(deep.data()), deep.size()));
    bson_t* cmd = BCON_NEW("find", "talk");
    BSON_APPEND_DOCUMENT(cmd, "filter", &filter);
    bson_error_t err;
    EXPECT_FALSE(mongoc_client_command_simple(c, "zsxq", cmd, nullptr, nullptr, &err));
    EXPECT_EQ(err.code, 15u) << err.message;
    bson_destroy(cmd);
    mongoc_client_destroy(c);
    EXPECT_EQ(driver_command(R"({"count": "talk"})"), 0);
}

TEST_F(Hostile, HeaderOnlyGiantsCostNothingBeforeLogin) {
    long before = rss_kb(server->pid());
    ASSERT_GT(before, 0);
    std::vector<int> fds;
    for (int i = 0; i < 5; ++i) {
        int fd = connect_raw(port);
        std::string head = le32(48'000'000) + le32(1) + le32(0) + le32(2013);
        EXPECT_EQ(send_and_wait(fd, head), Answer::closed) << i;
        fds.push_back(fd);
    }
    long after = rss_kb(server->pid());
    EXPECT_LT(after - before, 50 * 1024) << before << " kB before, " << after << " kB after";
    for (int fd : fds) ::close(fd);
    EXPECT_EQ(driver_command(R"({"ping": 1})"), 0);
}

TEST_F(Hostile, IdleConnectionsDoNotLockOutADriver) {
    std::vector<int> idle;
    for (int i = 0; i < 100; ++i) idle.push_back(connect_raw(port));
    std::string errmsg;
    EXPECT_EQ(driver_command(R"({"insert": "idle", "documents": [{"a": 1}]})", &errmsg), 0)
        << errmsg;
    EXPECT_EQ(driver_command(R"({"count": "idle"})", &errmsg), 0) << errmsg;
    for (int fd : idle) ::close(fd);
}

}  // namespace
