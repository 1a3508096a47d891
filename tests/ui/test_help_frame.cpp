/*
 * Checks the help page: its logo, agreement text and buttons, the sending of the log tail, and the
 * link to the manual. A small HTTP service on the loopback interface takes the place of the log
 * server, records what arrives and replies as each test tells it to. The fixture points the
 * configuration at that service before it creates the page. A test then writes a log file, presses
 * the send button through send_log() and compares the box shown with the request received. The
 * reading of the last lines is also tested directly, on plain files.
 */
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "capture_sockets.h"
#include "core/config.h"
#include "temp_home.h"
#include "ui/frame/help_frame.h"
#include "ui_support.h"

namespace fs = std::filesystem;

namespace {

// Replaces any earlier content. The temporary stream is closed at the end of the statement, so the
// data can be read as soon as this returns.
void write_file(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

// Both ends are included: numbered_lines(1, 3) gives three lines. The number in each line shows
// exactly where a tail was cut.
std::string numbered_lines(int first, int last) {
    std::string text;
    for (int i = first; i <= last; ++i)
        text += "2024-05-01 10:11:12,345 - INFO   - 第" + std::to_string(i) + "行\n";
    return text;
}

TEST(LastLines, FromTheEndOfTheFileEachWithItsBreak) {
    QTemporaryDir tmp;
    const fs::path file = fs::path(tmp.path().toStdString()) / "app.log";
    const std::string long_line(150000, 'x');  // longer than one block read from the end
    struct Case {
        std::string content;
        std::size_t count;
        std::string expected;
    };
    // A final break ends the last line and does not start another, so 2 lines of "a\nb\nc\n" are
    // "b\nc\n". Without that break the "c" still counts as a line. Empty lines count as well. Of
    // 1500 lines the last 1000 begin at 1500 - 1000 + 1 = 501.
    const std::vector<Case> cases{
        {"", 1000, ""},
        {"a", 1000, "a"},
        {"a\n", 1000, "a\n"},
        {"a\nb\nc\n", 1000, "a\nb\nc\n"},
        {"a\nb\nc\n", 2, "b\nc\n"},
        {"a\nb\nc", 2, "b\nc"},
        {"a\nb\nc", 3, "a\nb\nc"},
        {"\n\n\n", 2, "\n\n"},
        {"a\n" + long_line + "\n" + long_line + "\nz\n", 2, long_line + "\nz\n"},
        {long_line + "\n" + long_line, 1, long_line},
        {numbered_lines(1, 1500), 1000, numbered_lines(501, 1500)},
    };
    for (const Case& c : cases) {
        write_file(file, c.content);
        // Only the first 20 bytes go into the failure message, as some contents are over 300000
        // bytes long.
        EXPECT_EQ(read_last_lines(file, c.count), c.expected)
            << c.content.substr(0, 20) << " / " << c.count;
    }
    // A missing file is an error, unlike an empty one, which gives empty text.
    EXPECT_THROW(read_last_lines(fs::path(tmp.path().toStdString()) / "missing.log", 10),
                 fs::filesystem_error);
}

// A log service on 127.0.0.1 that keeps every request body and answers as told.
class LogService {
public:
    LogService()
        : _server([this](int fd, const std::string& head) {
              const std::string body = read_body(fd, head);
              std::string status, reply;
              {
                  // Shared with the test's thread, hence the lock, which is released before the
                  // reply is sent. The body is stored first, so it is already in bodies() when the
                  // page reports the outcome.
                  std::lock_guard lock(_mutex);
                  _bodies.push_back(body);
                  status = _status;
                  reply = _reply;
              }
              // The length is counted in bytes, as HTTP needs it, so replies with Chinese text are
              // not cut short.
              capture_send_all(fd, "HTTP/1.1 " + status + "\r\nContent-Type: application/json" +
                                       "\r\nContent-Length: " + std::to_string(reply.size()) +
                                       "\r\nConnection: close\r\n\r\n" + reply);
          }) {}

    std::string url() const { return _server.url(""); }
    // Holds for later requests until changed again. status is the code with its reason, such as
    // "500 Internal Server Error", because it is put straight after "HTTP/1.1 ".
    void answer(std::string status, std::string reply) {
        std::lock_guard lock(_mutex);
        _status = std::move(status);
        _reply = std::move(reply);
    }
    std::vector<std::string> bodies() const {
        std::lock_guard lock(_mutex);
        return _bodies;
    }
    std::vector<std::string> heads() const { return _server.requests(); }

private:
    // request is what has been received so far, which may already include part of the body. The
    // rest is read from the socket until the announced length is there.
    static std::string read_body(int fd, std::string request) {
        const size_t end = request.find("\r\n\r\n");
        if (end == std::string::npos) return {};
        std::string lower = request.substr(0, end);
        // Header names may come in any case. The cast is needed because tolower is undefined for
        // negative char values.
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const size_t at = lower.find("content-length:");
        // 15 is the length of "content-length:". stoul skips the blank after it and stops at the
        // line break. Without the header the length is taken as 0.
        const size_t length = at == std::string::npos ? 0 : std::stoul(lower.substr(at + 15));
        char buffer[65536];
        // The 4 covers the blank line's "\r\n\r\n". With end at 100 and a length of 20, reading
        // goes on until 124 bytes are there. Five seconds of silence or a closed connection end it
        // early with a partial body.
        while (request.size() < end + 4 + length) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<size_t>(n));
        }
        return request.substr(end + 4);
    }

    // Guards the bodies and the prepared answer. It is mutable so that const readers can lock it.
    mutable std::mutex _mutex;
    std::vector<std::string> _bodies;
    std::string _status = "200 OK";
    std::string _reply = R"({"code":0})";
    LoopbackServer _server;  // last: its threads stop before the rest goes
};

class HelpFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before the page is created, so the page never sees a configuration without the
        // test service.
        make_config(_service.url());
        _main.setObjectName(QStringLiteral("main"));
        _main.setGeometry(100, 100, 800, 600);
        _main.show();
        _frame = new HelpFrame(&_main);
        _frame->show();
    }

    // Can be called again while the page exists. The test with the unreachable service relies on
    // the page using the new address when it sends.
    void make_config(const std::string& log_service) {
        _home.make_config({.app_dir = QB_APP_DIR, .log_service_url = log_service});
    }

    // Presses "发送日志" and returns the box that reports the outcome.
    SeenBox send_log() {
        // Created before the click, so that it is ready when the box opens. If no box came, an
        // empty SeenBox is returned and the caller's comparisons fail without reading past the end
        // of the list.
        BoxAnswerer answerer;
        _frame->findChild<QPushButton*>(QStringLiteral("send_log"))->click();
        EXPECT_TRUE(answerer.wait_for(1));
        return answerer.seen().empty() ? SeenBox{} : answerer.seen()[0];
    }

    // Members are destroyed in reverse order: the window with its page goes first, then the
    // service, then the temporary home.
    TempHome _home;
    LogService _service;
    QWidget _main;
    HelpFrame* _frame = nullptr;
};

TEST_F(HelpFrameTest, LogoAgreementAndButtons) {
    auto* logo = _frame->findChild<QLabel*>(QStringLiteral("logo"));
    ASSERT_NE(logo, nullptr);
    ASSERT_FALSE(logo->pixmap().isNull());
    EXPECT_EQ(logo->pixmap().size(), QSize(130, 130));

    auto* terms = _frame->findChild<QTextEdit*>(QStringLiteral("terms_text"));
    ASSERT_NE(terms, nullptr);
    EXPECT_TRUE(terms->isReadOnly());
    EXPECT_EQ(terms->size(), QSize(400, 200));
    const QString text = terms->toPlainText();
    EXPECT_TRUE(text.startsWith(QStringLiteral("\n软件使用协议\n\n")));
    const QStringList titles{QStringLiteral("许可授权"), QStringLiteral("使用限制"),
                             QStringLiteral("免责声明"), QStringLiteral("知识产权"),
                             QStringLiteral("法律责任"), QStringLiteral("更新与修改"),
                             QStringLiteral("争议解决")};
    // Each heading is searched for from the previous one, which proves their order. A miss gives
    // -1 and fails, while max keeps the last good position for the titles that follow.
    qsizetype at = 0;
    for (int i = 0; i < titles.size(); ++i) {
        const QString heading = QStringLiteral("\n\n# %1. %2\n\n").arg(i + 1).arg(titles[i]);
        const qsizetype found = text.indexOf(heading, at);
        EXPECT_GT(found, at) << heading.toStdString();
        at = std::max(at, found);
    }
    // Catches an extra heading, which the search above would not notice.
    EXPECT_EQ(text.count(QStringLiteral("\n# ")), 7);
    // The text is longer than the box: it scrolls.
    QCoreApplication::processEvents();
    EXPECT_GT(terms->verticalScrollBar()->maximum(), 0);

    for (const auto& [name, label] :
         {std::pair{"open_manual", "打开入门手册"}, std::pair{"send_log", "发送日志"}}) {
        auto* button = _frame->findChild<QPushButton*>(QString::fromLatin1(name));
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text(), QString::fromUtf8(label));
        EXPECT_EQ(button->width(), 100);
        EXPECT_FALSE(button->accessibleName().isEmpty());
    }
}

TEST_F(HelpFrameTest, SendsTheLogTailAsProductAndContent) {
    const std::string log = numbered_lines(1, 3);
    write_file(config().log_file(), log);
    for (int round = 1; round <= 2; ++round) {  // no guard: each press sends once more
        const SeenBox box = send_log();
        EXPECT_EQ(box.title, QStringLiteral("提示"));
        EXPECT_EQ(box.message, QStringLiteral("日志发送成功"));
        EXPECT_EQ(box.owner, QStringLiteral("main"));
        ASSERT_EQ(_service.bodies().size(), static_cast<size_t>(round));
    }
    const std::string body = _service.bodies()[0];
    // Looks at the raw text because nlohmann::json sorts keys when parsing, which would hide that
    // product was sent first.
    EXPECT_TRUE(body.starts_with(R"({"product":)")) << body;
    const auto json = nlohmann::json::parse(body);
    EXPECT_EQ(json.size(), 2u);
    EXPECT_EQ(json["product"], "墨舟");
    EXPECT_EQ(json["content"], log);
    const std::string head = _service.heads()[0];
    // The blank at the end makes sure the path stops there.
    EXPECT_TRUE(head.starts_with("POST /api/log/ ")) << head;
}

TEST_F(HelpFrameTest, ALongLogSendsExactlyItsLastThousandLines) {
    write_file(config().log_file(), numbered_lines(1, 1500));
    EXPECT_EQ(send_log().message, QStringLiteral("日志发送成功"));
    ASSERT_EQ(_service.bodies().size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(_service.bodies()[0])["content"], numbered_lines(501, 1500));
}

TEST_F(HelpFrameTest, FailuresOfTheServiceAreShownWithTheirReason) {
    write_file(config().log_file(), numbered_lines(1, 2));
    struct Case {
        const char* name;
        std::string status;
        std::string reply;
        const char* reason_part;
    };
    // A reply with status 200 is still a failure when its body is not JSON, and an empty body
    // counts as not JSON.
    const std::vector<Case> cases{
        {"error status", "500 Internal Server Error", R"({"code":1})", "500"},
        {"not JSON", "200 OK", "<html>维护中</html>", "JSON"},
        {"empty reply", "200 OK", "", "JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _service.answer(c.status, c.reply);
        const SeenBox box = send_log();
        EXPECT_EQ(box.title, QStringLiteral("错误"));
        EXPECT_TRUE(box.message.startsWith(QStringLiteral("发送日志失败: ")))
            << box.message.toStdString();
        EXPECT_TRUE(box.message.contains(QString::fromLatin1(c.reason_part)))
            << box.message.toStdString();
    }
    // One request for each press: a failed send is not repeated by itself.
    EXPECT_EQ(_service.bodies().size(), cases.size());
}

TEST_F(HelpFrameTest, AnUnreachableServiceIsAFailure) {
    make_config("http://127.0.0.1:" + std::to_string(capture_refused_port()));
    write_file(config().log_file(), numbered_lines(1, 2));
    const SeenBox box = send_log();
    EXPECT_EQ(box.title, QStringLiteral("错误"));
    EXPECT_TRUE(box.message.startsWith(QStringLiteral("发送日志失败: ")))
        << box.message.toStdString();
    // Something must follow the prefix. Its wording is left open here.
    EXPECT_GT(box.message.size(), QStringLiteral("发送日志失败: ").size());
}

TEST_F(HelpFrameTest, AMissingLogFileSendsNothing) {
    // remove() only returns false when the file is not there, so this works whether or not a log
    // exists yet.
    fs::remove(config().log_file());
    const SeenBox box = send_log();
    EXPECT_EQ(box.title, QStringLiteral("错误"));
    EXPECT_EQ(box.message, QStringLiteral("日志文件不存在"));
    // The missing file has to be noticed before any connection is made.
    EXPECT_TRUE(_service.heads().empty());
}

TEST_F(HelpFrameTest, TheManualOpensTheLocalGuideInTheBrowser) {
    // Must exist before the click, so that it receives the address the page opens.
    FakeOpener opener;
    _frame->findChild<QPushButton*>(QStringLiteral("open_manual"))->click();
    ASSERT_TRUE(opener.wait_for(1));
    EXPECT_EQ(opener.opened(), QStringList{QString::fromStdString(config().quick_start_page())});
}

}  // namespace
