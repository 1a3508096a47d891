/*
 * Runs the HTTP client against loopback servers whose handlers answer, refuse, stall or hang up on
 * purpose. A test starts a server with a lambda as handler, calls http_get or http_post at its
 * URL, then compares the result, the request text the server recorded or the time taken. Failures
 * pass through kind_of, which turns the exception into an enum value, so tables of cases can hold
 * their expected outcome as data. Handlers that must hold a connection open wait on the server's
 * stopping state, with a limit longer than the client's timeout.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "capture/httpclient.h"
#include "capture_sockets.h"
#include "core/config.h"
#include "core/ports.h"
#include "eventually.h"
#include "temp_home.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

enum class Kind { Ok, Base, ReadTimeout, Connection };

// Gives the kinds as text so that a failed comparison prints exception names instead of enum
// numbers.
const char* name(Kind k) {
    switch (k) {
        case Kind::Ok:
            return "ok";
        case Kind::Base:
            return "HttpRequestException";
        case Kind::ReadTimeout:
            return "HttpReadTimeout";
        case Kind::Connection:
            return "HttpConnectionError";
    }
    return "?";
}

// The most derived kind of the failure, so a 404 reported as a timeout is caught.
template <class F>
Kind kind_of(F&& call) {
    // The first matching handler wins, so the derived types must stay ahead of
    // HttpRequestException; with the base first, a timeout would come back as Base. Exceptions of
    // other types pass through to the test.
    try {
        call();
        return Kind::Ok;
    } catch (const HttpReadTimeout&) {
        return Kind::ReadTimeout;
    } catch (const HttpConnectionError&) {
        return Kind::Connection;
    } catch (const HttpRequestException&) {
        return Kind::Base;
    }
}

// The length comes from the body's size, so bodies with zero bytes work. The blank line follows
// `extra` directly, so each header in it must bring its own "\r\n".
void reply(int fd, const std::string& status, const std::string& body,
           const std::string& extra = "") {
    capture_send_all(fd, "HTTP/1.1 " + status +
                             "\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n" + extra + "\r\n" + body);
}

void wait_until_stopped(const LoopbackServer& server, std::chrono::milliseconds most) {
    eventually([&] { return server.stopping(); }, most, 20ms);
}

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The Referer and origin values expected in the header test come from this base URL.
        home.make_config(
            {.app_dir = home.path() / "app", .web_base_url = "https://wx.example.test/"});
    }
    TempHome home;
};

}  // namespace

TEST_F(HttpClientTest, SendsFixedHeadersInOrder) {
    LoopbackServer server([](int fd, const std::string&) { reply(fd, "200 OK", "ok"); });
    EXPECT_EQ(http_get(server.url("/img.jpg"), 2s), "ok");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& head = requests[0];
    const std::vector<std::string> lines = {
        "sec-ch-ua: \"Chromium\";v=\"127\", \"Not)A;Brand\";v=\"99\"\r\n",
        "Referer: https://wx.example.test/\r\n",
        "origin: https://wx.example.test/\r\n",
        "sec-ch-ua-mobile: ?0\r\n",
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/127.0.0.0 Safari/537.36\r\n",
        "sec-ch-ua-platform: \"Linux\"\r\n",
    };
    // Each search starts behind the previous match, so a header that is present but too early
    // counts as missing.
    size_t at = 0;
    for (const auto& line : lines) {
        const size_t found = head.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << head;
        at = found + line.size();
    }
    // Curl's own User-Agent must not be sent as well.
    EXPECT_EQ(head.find("User-Agent"), head.rfind("User-Agent"));
}

TEST(HttpHeaders, UserAgentPerSystem) {
    // The platform is an argument, so all three variants can be tested on one system.
    EXPECT_NE(user_agent(Platform::MacOS).find("Macintosh; Intel Mac OS X 10_15_7"),
              std::string_view::npos);
    EXPECT_NE(user_agent(Platform::Windows).find("Windows NT 10.0; Win64; x64"),
              std::string_view::npos);
    EXPECT_NE(user_agent(Platform::Linux).find("X11; Linux x86_64"), std::string_view::npos);
    EXPECT_EQ(platform_name(Platform::MacOS), "macOS");
    EXPECT_EQ(platform_name(Platform::Windows), "Windows");
    EXPECT_EQ(platform_name(Platform::Linux), "Linux");
}

TEST_F(HttpClientTest, FailureKindsAreToldApart) {
    struct Case {
        const char* what;
        // A null handler stands for a server that accepts and never replies.
        LoopbackServer::Handler handler;
        Kind expected;
    };
    // The explicit length keeps the zero byte and the one after it; without it the string would
    // end after 8 bytes.
    const std::string binary("\x89PNG\r\n\x1a\n\0\xff", 10);
    std::vector<Case> cases = {
        {"200 with binary body", [&](int fd, const std::string&) { reply(fd, "200 OK", binary); },
         Kind::Ok},
        {"404", [](int fd, const std::string&) { reply(fd, "404 Not Found", "nope"); }, Kind::Base},
        {"500", [](int fd, const std::string&) { reply(fd, "500 Oops", "x"); }, Kind::Base},
        {"accepts and stays silent", nullptr, Kind::ReadTimeout},
        {"head then body stalls",
         [](int fd, const std::string&) {
             // Promises 100 bytes and sends 3. The wrapper below then holds the socket open, so
             // the client sees a stall and not a cut-off body.
             capture_send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
         },
         Kind::ReadTimeout},
        {"closes without a reply", [](int, const std::string&) {}, Kind::Connection},
        {"slow but steady, each gap under the timeout",
         [](int fd, const std::string&) {
             capture_send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n");
             // Six gaps of 450 ms take about 2.7 s, well over the 1 s timeout, while no single gap
             // reaches it.
             for (int i = 0; i < 6; ++i) {
                 std::this_thread::sleep_for(450ms);
                 if (!capture_send_all(fd, "x")) return;
             }
         },
         Kind::Ok},
    };
    for (auto& c : cases) {
        // The handler needs the server it belongs to, which does not exist until the constructor
        // returns. The pointer is set before the first request, so the handler never sees it null.
        LoopbackServer* self = nullptr;
        auto handler = c.handler;
        LoopbackServer server([&, handler](int fd, const std::string& req) {
            if (handler) {
                handler(fd, req);
            } else {
                wait_until_stopped(*self, 10s);
            }
            // Keep the connection open while the client waits, for the stalling cases.
            if (c.expected == Kind::ReadTimeout) wait_until_stopped(*self, 10s);
        });
        self = &server;
        std::string body;
        const auto start = Clock::now();
        const Kind got = kind_of([&] { body = http_get(server.url("/x"), 1s); });
        const auto took = Clock::now() - start;
        EXPECT_STREQ(name(got), name(c.expected)) << c.what;
        // The label's "200" prefix tells the two successful cases apart, so renaming a case can
        // change which body is checked.
        if (c.expected == Kind::Ok && c.handler && std::string(c.what).starts_with("200")) {
            EXPECT_EQ(body, binary);
        }
        if (c.expected == Kind::ReadTimeout) {
            // The lower bound allows 100 ms of slack on the 1 s timeout; the upper one shows that
            // the client gave up itself, long before the handler's 10 s limit.
            EXPECT_GE(took, 900ms) << c.what;
            EXPECT_LT(took, 3s) << c.what;
        }
        if (c.expected == Kind::Ok && !std::string(c.what).starts_with("200")) {
            EXPECT_EQ(body, "xxxxxx");
            EXPECT_GT(took, 2s) << "the transfer outlasted the timeout and still succeeded";
        }
    }
    EXPECT_STREQ(name(kind_of([] {
                     http_get("http://127.0.0.1:" + std::to_string(capture_refused_port()) + "/",
                              1s);
                 })),
                 name(Kind::Connection));
}

TEST_F(HttpClientTest, SilentServerTimesOutAfterTheConfiguredFiveSeconds) {
    LoopbackServer* self = nullptr;
    LoopbackServer server([&](int, const std::string&) { wait_until_stopped(*self, 15s); });
    self = &server;
    const auto start = Clock::now();
    // No timeout is passed, so this measures the default. The handler's 15 s limit lies beyond the
    // 7 s bound and cannot end the wait first.
    EXPECT_THROW(http_get(server.url("/slow.jpg")), HttpReadTimeout);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 7s);
}

// A listener whose backlog is full drops further SYNs: the connect itself times out.
TEST_F(HttpClientTest, ConnectTimeoutIsAConnectionError) {
    const int lfd = loopback_listener(0, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(bound_port(lfd)));
    std::vector<int> fillers;
    bool blocked = false;
    for (int i = 0; i < 8 && !blocked; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        // Kept open until the end, since closing a filler could free its place in the queue.
        fillers.push_back(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
        pollfd p{fd, POLLOUT, 0};
        // A poll result of 0 means the connect was still pending after 300 ms, the sign that the
        // backlog is full.
        blocked = ::poll(&p, 1, 300) == 0;
    }
    if (blocked) {
        const auto start = Clock::now();
        EXPECT_STREQ(name(kind_of([&] {
                         http_get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/",
                                  1s);
                     })),
                     name(Kind::Connection));
        EXPECT_LT(Clock::now() - start, 3s);
    }
    // Must come before the skip, which returns from the test.
    for (int fd : fillers) ::close(fd);
    ::close(lfd);
    if (!blocked) GTEST_SKIP() << "the kernel did not hold back connections";
}

TEST_F(HttpClientTest, FollowsRedirects) {
    LoopbackServer* self = nullptr;
    LoopbackServer server([&](int fd, const std::string& req) {
        if (req.starts_with("GET /old")) {
            // The target is an absolute URL on the same server, so the second request reaches the
            // other branch.
            reply(fd, "302 Found", "", "Location: " + self->url("/new") + "\r\n");
        } else {
            reply(fd, "200 OK", "moved body");
        }
    });
    self = &server;
    EXPECT_EQ(http_get(server.url("/old"), 2s), "moved body");
}

TEST_F(HttpClientTest, PostSendsJsonAndParsesTheReply) {
    struct Case {
        std::string status;
        std::string body;
        Kind expected;
    };
    // A 200 whose body is empty or not JSON is still a failure, and the 502 fails although its
    // body parses.
    const Case cases[] = {
        {"200 OK", R"({"ok":true,"n":12345678901234567})", Kind::Ok},
        {"200 OK", "<html>not json</html>", Kind::Base},
        {"200 OK", "", Kind::Base},
        {"502 Bad Gateway", R"({"ok":false})", Kind::Base},
    };
    for (const auto& c : cases) {
        LoopbackServer server([&](int fd, const std::string&) { reply(fd, c.status, c.body); });
        nlohmann::json result;
        const Kind got = kind_of([&] {
            result = http_post(server.url("/log"), {{"product", "墨舟"}, {"content", "日志"}}, 2s);
        });
        EXPECT_STREQ(name(got), name(c.expected)) << c.status << " " << c.body;
        if (got == Kind::Ok) {
            // The number is above 2^53 and odd, so a detour through a double would change it.
            EXPECT_EQ(result["n"].get<std::int64_t>(), 12345678901234567);
        }
        // Exactly one request, also in the failing cases: a POST is not repeated.
        ASSERT_EQ(server.requests().size(), 1u);
        const std::string received = server.requests()[0];
        EXPECT_TRUE(received.starts_with("POST /log ")) << received;
        EXPECT_NE(received.find("Content-Type: application/json"), std::string::npos);
        // Curl can add "Expect: 100-continue" to a POST and then pause for an interim reply, which
        // this handler does not send.
        EXPECT_EQ(received.find("Expect:"), std::string::npos);
    }
}
