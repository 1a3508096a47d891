// The commands as processes of their own on a workspace of their own: alone they start and
// stop the archive's server themselves; beside a window they use the window's, or hand the
// update to it; a window opened meanwhile waits for them; two updates never run at once.
#include <gtest/gtest.h>

#include <QProcessEnvironment>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_fixture.h"
#include "cli_process.h"
#include "core/config.h"
#include "dbserver_fixture.h"
#include "eventually.h"
#include "harness_process.h"
#include "private_bus.h"
#include "store/repository.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace cli_test;
using app_test::AppDirs;
using app_test::read_text;

// The search goes on one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A session bus of the test's own with the stand-in notification service on it, and the
// environment that points a command at it.
struct Desktop {
    // The order of the members matters: the service and the environment both read the bus's
    // address while they are initialised, so the bus comes first. On destruction the service goes
    // before the bus it is connected to.
    PrivateBus bus;
    NotificationStandin service{QStringLiteral(QB_NOTIFICATION_STANDIN), bus.address()};
    QProcessEnvironment environment = [this] {
        QProcessEnvironment e = quiet_environment();
        e.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
        return e;
    }();
    bool ready() const { return !bus.address().isEmpty() && service.ready(); }
};

// The tests share one home, port and log, so what one leaves there is seen by the next. That is
// why a test looks only at the log written since it began, and why the daily update's test removes
// its settings and record again.
class CliRunsTest : public ::testing::Test {
protected:
    // A provisioned workspace with two saved groups ("甲" used last, then "乙") and a few
    // topics of the first; its server stopped again, as every command starts its own.
    static void SetUpTestSuite() {
        // Each step of the set-up reports its trouble as a text, empty on success. The first one
        // that is not empty ends the set-up, and SetUp then fails every test with it.
        _skip_reason = BundledDbServer::unavailable_reason();
        if (!_skip_reason.empty()) return;
        _dirs = std::make_unique<AppDirs>();
        _port = free_loopback_port();
        Config& c = new_config({.home_dir = _dirs->home, .app_dir = _dirs->app, .db_port = _port});
        _skip_reason = BundledDbServer::provision(c.db_dir());
        if (!_skip_reason.empty()) return;
        BundledDbServer server;
        _skip_reason = server.start(c.db_dir(), c.db_log_file(), _port);
        if (!_skip_reason.empty()) return;
        init_client();
        ensure_indexes();
        PlanetLink second = PlanetLink::create("乙", c.web_base_url() + "group/" + kSecond);
        // Sixty seconds in the past puts this link behind the other although it is added first.
        // Tests rely on that order, both for the output of groups and for which group takes the
        // first item of --capture.
        second.last_used = QDateTime::currentDateTimeUtc().addSecs(-60);
        add_planet_link(second);
        add_planet_link(PlanetLink::create("甲", c.web_base_url() + "group/" + kFirst));
        std::vector<json> topics;
        // Gives three talks with ids ending in 1 to 3, dated 1 to 3 May 2024; the counts of 3 in
        // the tests below come from here.
        for (int i = 0; i < 3; ++i)
            topics.push_back(
                {{"topic_id", 5566000000000001LL + i},
                 {"group", {{"group_id", std::stoll(kFirst)}, {"name", "甲"}}},
                 {"type", "talk"},
                 {"talk",
                  {{"owner", {{"user_id", 1}, {"name", "作者"}}},
                   {"text", "正文 " + std::to_string(i)},
                   {"images", json::array()}}},
                 {"create_time", "2024-05-0" + std::to_string(i + 1) + "T10:00:00.000+0800"}});
        bulk_save_topics(topics);
        // The client is closed before the server stops, so that no connection of this process is
        // open when the database goes away.
        close_client();
        server.stop();
    }
    static void TearDownTestSuite() { _dirs.reset(); }

    void SetUp() override {
        // Fails where another suite might skip: a machine that cannot run the database server does
        // not pass these tests silently.
        if (!_skip_reason.empty()) GTEST_FAIL() << _skip_reason;
        // The log carries over from test to test, so its present length marks where this test's
        // part starts.
        _log_before = read_text(_dirs->app_log()).size();
    }

    static Where where() { return {_dirs->home, _dirs->app, _port}; }
    // The log written since this test began.
    std::string log() const { return read_text(_dirs->app_log()).substr(_log_before); }

    // Kept as text because arguments, links and expected output need it so; the seeded topics
    // convert it to a number.
    static constexpr const char* kFirst = "51122188845421";
    static constexpr const char* kSecond = "51122188845422";
    static inline std::string _skip_reason;
    static inline std::unique_ptr<AppDirs> _dirs;
    static inline int _port = 0;
    std::size_t _log_before = 0;
};

TEST_F(CliRunsTest, AnUpdateSaysWhatEachGroupBroughtAndEndsWithItsCode) {
    struct Case {
        std::vector<std::string> args;
        const char* capture;
        int exit_code;
        std::vector<std::string> lines;  // on standard output, in order
    };
    // An item such as 3/1 means 3 new and 1 changed topics, handed out in the order of the groups.
    // The summary counts only groups that brought something: 3/1,0/0 gives one group. With --group
    // only that group is updated, so it takes the first item. The codes are 0 for success, 2 for
    // an expired login and 1 for other failures.
    const std::vector<Case> cases{
        {{"update"},
         "3/1,0/0",
         0,
         {"甲: 新增3条, 更新1条, 用时1秒", "乙: 新增0条, 更新0条, 用时1秒",
          "1个星球新增3条, 更新1条"}},
        // No group can be read once the login has gone: the run ends there.
        {{"update"},
         "login,2/0",
         2,
         {"甲: 登录已失效, 请打开墨舟登录一次", "登录已失效, 请打开墨舟登录一次"}},
        {{"update", "--group", kSecond}, "fail", 1, {"乙: 更新失败: 页面打不开: 乙"}},
        {{"update", "--group", "999"}, "0/0", 1, {"更新失败: 没有保存 ID 为 999 的星球链接"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capture);
        // Taken anew for each case, or a line logged by an earlier case could satisfy this one.
        const std::size_t log_start = read_text(_dirs->app_log()).size();
        const CliResult result = run_cli(where(), c.args, {"--capture", c.capture});
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        std::size_t at = 0;
        for (const std::string& line : c.lines) {
            const std::size_t found = result.out.find(line + "\n", at);
            EXPECT_NE(found, std::string::npos) << line << " in\n" << result.out;
            // The next line is searched for after this one, which matters for the expired login:
            // its second line is also the tail of its first and would otherwise be found there
            // again. A missing line leaves the position as it was, so the remaining ones are still
            // checked.
            at = found == std::string::npos ? at : found + line.size();
            // The same lines in the program's log.
            EXPECT_NE(read_text(_dirs->app_log()).find(line, log_start), std::string::npos) << line;
        }
    }
    // A limit of zero minutes is refused as an argument, with a code different from those of an
    // update that ran.
    EXPECT_EQ(run_cli(where(), {"update", "--max-minutes", "0"}).exit_code, 64);
}

TEST_F(CliRunsTest, AnInterruptedExportLeavesNothingBehind) {
    QTemporaryDir tmp;
    const fs::path out = fs::path(tmp.path().toStdString()) / "out";
    // What the export of a killed run left: cleared by the next export into the same folder.
    const pid_t ended = ::fork();
    // The child leaves through _exit so that it runs none of the exit handlers and flushes none of
    // the buffers copied from the test. Once it has been waited for, its id is that of a process
    // that has ended, as the stale folder's name requires.
    if (ended == 0) ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    const fs::path stale = out / (".quillbrook-export-" + std::to_string(ended) + "-abcdef");
    fs::create_directories(stale / "2024-05");
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the command starts.
    std::ofstream(stale / "2024-05" / "2024-05.md") << "half";
    CliProcess command(where(), {"export", "--group", kFirst, "--out", out.string()}, {"--pause"});
    ASSERT_TRUE(command.wait_for_err("HARNESS READY")) << command.err();
    // The signal is sent while the command is held in the harness's pause, with the archive ready
    // and nothing exported. The line that follows ends the pause and lets the command go on to act
    // on the interruption.
    command.signal(SIGINT);
    command.send_line();
    const CliResult result = command.finish();
    // With SIGINT being 2 this is 130. It is a normal exit with that code; a process ended by the
    // signal itself would be reported as -1.
    EXPECT_EQ(result.exit_code, 128 + SIGINT) << result.err;
    EXPECT_NE(result.err.find("导出已中断, 未留下任何文件"), std::string::npos) << result.err;
    // An empty folder shows two things at once: the stale folder was cleared and the interrupted
    // run left none of its own.
    EXPECT_TRUE(fs::is_empty(out)) << (fs::exists(stale) ? "the stale folder stayed" : "");
    EXPECT_TRUE(result.out.empty());

    // Uninterrupted, the same command leaves one folder with the three topics.
    const CliResult done =
        run_cli(where(), {"export", "--group", kFirst, "--out", out.string(), "--format", "md"});
    // Fatal, since the checks below open the exported folder.
    ASSERT_EQ(done.exit_code, 0) << done.err;
    ASSERT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::directory_iterator(out)->path()),
                            fs::directory_iterator()),
              3);
}

TEST_F(CliRunsTest, AKilledCommandLeavesNothingRunningAndTheNextOneWorks) {
    CliProcess command(where(), {"groups"}, {"--pause"});
    ASSERT_TRUE(command.wait_for_err("HARNESS READY")) << command.err();
    // SIGKILL cannot be caught, so the command gets no chance to stop its server or tidy up by
    // itself.
    command.signal(SIGKILL);
    // A process ended by a signal has no exit code of its own, and finish() gives -1 for it.
    EXPECT_EQ(command.finish().exit_code, -1);
    // Its server went with it; the next command starts its own and reads the links.
    const CliResult next = run_cli(where(), {"groups"});
    EXPECT_EQ(next.exit_code, 0) << next.err;
    // One line for each group with id, name and link parted by tabs, the last used group first.
    // The text is compared whole, so any further output would fail.
    EXPECT_EQ(next.out, std::string(kFirst) + "\t甲\t" + config().web_base_url() + "group/" +
                            kFirst + "\n" + kSecond + "\t乙\t" + config().web_base_url() +
                            "group/" + kSecond + "\n");
}

TEST_F(CliRunsTest, AWindowOpenedDuringACommandWaitsForItAndSaysSo) {
    CliProcess command(where(), {"stats"}, {"--pause"});
    ASSERT_TRUE(command.wait_for_err("HARNESS READY")) << command.err();
    // Started only after the command has reported the archive ready, so the window surely finds it
    // in use.
    app_test::Harness window(*_dirs, _port, {QStringLiteral("--quit-when-shown")});
    const auto notice = window.wait_for(
        QStringLiteral("SPLASH"),
        QStringLiteral("命令 quillbrook stats 正在运行，结束后将打开窗口，请稍候..."));
    EXPECT_TRUE(notice.has_value());
    // The command is released only after the wait for the notice; released earlier, it could end
    // before the window had anything to wait for.
    command.send_line();
    const CliResult stats = command.finish();
    EXPECT_EQ(stats.exit_code, 0) << stats.err;
    EXPECT_NE(stats.out.find("帖子: 3\n"), std::string::npos) << stats.out;
    const app_test::Outcome shown = window.finish();
    EXPECT_EQ(shown.exit_code, 0);
    EXPECT_EQ(shown.windows.size(), 1u);
    EXPECT_TRUE(shown.boxes.empty());
}

TEST_F(CliRunsTest, ACommandBesideTheWindowUsesItsDatabaseUntilDone) {
    app_test::Harness window(*_dirs, _port, {QStringLiteral("--quit-on-input")});
    ASSERT_TRUE(window.wait_for(QStringLiteral("WINDOW")).has_value());
    // The pause keeps the window's database on loan until the test has asked the window to close.
    CliProcess search(where(), {"search", "正文", "--json"}, {"--pause"});
    ASSERT_TRUE(search.wait_for_err("HARNESS READY")) << search.err();
    // The window is closed while the command still uses its database: it waits.
    window.send_line();
    search.send_line();
    const CliResult found = search.finish();
    ASSERT_EQ(found.exit_code, 0) << found.err;
    EXPECT_EQ(json::parse(found.out)["count"], 3);
    EXPECT_EQ(window.finish().exit_code, 0);

    const std::string written = log();
    const std::size_t lent = written.find("命令 search 使用本窗口的数据库");
    const std::size_t ended = written.find("命令 search 结束, 退出码 0");
    // Searched from the command's end onwards, so a stop logged earlier does not count. If the end
    // was not found, this finds nothing either and the check on it fails.
    const std::size_t stopped = written.find("数据库已停止", ended);
    EXPECT_NE(lent, std::string::npos) << written;
    EXPECT_LT(lent, ended) << written;
    EXPECT_NE(stopped, std::string::npos) << "the window stopped its server after the command";
    // A second start in the log would mean that the command had run a server of its own beside the
    // window's.
    EXPECT_EQ(count_of(written, "正在启动数据库"), 1u) << "only the window started one";
}

TEST_F(CliRunsTest, AnUpdateBesideTheWindowRunsInTheWindowAndIsNotified) {
    Desktop desktop;
    ASSERT_TRUE(desktop.ready());
    NotificationStandin& service = desktop.service;
    const QProcessEnvironment& environment = desktop.environment;
    // The window's harness is given no environment here, so it takes the private bus from the
    // test's own. The variable is set just for the start and removed at once, before other
    // processes are started.
    qputenv("DBUS_SESSION_BUS_ADDRESS", desktop.bus.address().toUtf8());
    app_test::Harness window(*_dirs, _port,
                             {QStringLiteral("--quit-on-input"), QStringLiteral("--capture"),
                              QStringLiteral("4/2,1/0")});
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(window.wait_for(QStringLiteral("WINDOW")).has_value());

    // The command gets no --capture, as the window does the capturing with its own items; the
    // figures expected below are therefore the window's: 4+1 new and 2+0 changed.
    const CliResult update = run_cli(where(), {"update"}, {}, environment);
    EXPECT_EQ(update.exit_code, 0) << update.err;
    EXPECT_NE(update.err.find("更新在窗口中进行"), std::string::npos) << update.err;
    EXPECT_EQ(update.out,
              "甲: 新增4条, 更新2条, 用时1秒\n乙: 新增1条, 更新0条, 用时1秒\n"
              "2个星球新增5条, 更新2条\n");
    const auto notice = service.next_call();
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ((*notice)[QStringLiteral("summary")].toString(),
              QStringLiteral("墨舟: 2个星球新增5条, 更新2条"));
    window.send_line();
    EXPECT_EQ(window.finish().exit_code, 0);
    const std::string written = log();
    EXPECT_NE(written.find("命令行请求在窗口中更新星球"), std::string::npos) << written;
    EXPECT_NE(written.find("甲: 新增4条, 更新2条"), std::string::npos) << written;
    EXPECT_EQ(count_of(written, "正在启动数据库"), 1u);
}

TEST_F(CliRunsTest, TwoUpdatesNeverRunAtOnce) {
    CliProcess first(where(), {"update"}, {"--pause", "--capture", "1/0,0/0"});
    ASSERT_TRUE(first.wait_for_err("HARNESS READY")) << first.err();
    CliProcess second(where(), {"update"}, {"--capture", "0/0,2/0"});
    // The first update is released only after the second has reported that it waits. Otherwise the
    // first might be over before the second began, and the two would never have met.
    EXPECT_TRUE(second.wait_for_err("另一个更新正在进行, 等待其结束...")) << second.err();
    first.send_line();
    const CliResult one = first.finish();
    const CliResult two = second.finish();
    EXPECT_EQ(one.exit_code, 0) << one.err;
    EXPECT_EQ(two.exit_code, 0) << two.err;
    // Two new topics for this group come from the second command's own items, so it did an update
    // itself after waiting.
    EXPECT_NE(two.out.find("乙: 新增2条"), std::string::npos) << two.out;
    const std::string written = log();
    const std::size_t first_end = written.find("更新结束: 1个星球新增1条");
    // The inner search finds the first start; going on one character later, the outer one finds
    // the second, which has to lie behind the first update's end.
    const std::size_t second_start = written.find("开始更新", written.find("开始更新") + 1);
    ASSERT_NE(first_end, std::string::npos) << written;
    EXPECT_GT(second_start, first_end) << written;
}

TEST_F(CliRunsTest, AScheduledUpdateIsRecordedAndItsNoticeOpensTheWindow) {
    Desktop desktop;
    ASSERT_TRUE(desktop.ready());
    NotificationStandin& service = desktop.service;
    // Started without waiting for its end, because the command stays alive after its notice until
    // the click that the test sends further down.
    CliProcess update(where(), {"update", "--scheduled"}, {"--capture", "3/1,2/0"},
                      desktop.environment);
    const auto notice = service.next_call();
    ASSERT_TRUE(notice.has_value()) << update.err();
    EXPECT_EQ((*notice)[QStringLiteral("summary")].toString(),
              QStringLiteral("墨舟: 2个星球新增5条, 更新1条"));
    EXPECT_EQ((*notice)[QStringLiteral("app_name")].toString(), QStringLiteral("墨舟"));
    // In desktop notifications the action named default is the one invoked by a click on the
    // notice itself.
    EXPECT_TRUE((*notice)[QStringLiteral("actions")].toArray().contains(QStringLiteral("default")));
    // Recorded for the settings page before the wait for a click.
    const json record = json::parse(read_text(_dirs->home / ".quillbrook" / "last_update.json"));
    // Read while the command is still waiting, so the record must have been written before the
    // click.
    EXPECT_EQ(record["scheduled"], true);
    EXPECT_EQ(record["summary"], "2个星球新增5条, 更新1条");
    EXPECT_EQ(record["groups"].size(), 2u);

    // The click carries the id from the received call, so it answers this very notice.
    service.click(static_cast<uint>((*notice)[QStringLiteral("id")].toInteger()));
    const CliResult result = update.finish();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The harness prints the page in place of opening a window, so this line shows that the click
    // was handled and which page it led to.
    EXPECT_NE(result.out.find("HARNESS OPEN search\n"), std::string::npos) << result.out;
}

TEST_F(CliRunsTest, TheWindowRunsTheDailyUpdateWhereSystemdCannot) {
    // Due since midnight, and no timer of the user's systemd: the window runs it when it opens.
    const fs::path settings = _dirs->home / ".quillbrook" / "setting.json";
    const fs::path record = _dirs->home / ".quillbrook" / "last_update.json";
    // With an old record removed, the file's existence below can only come from this window's run.
    fs::remove(record);
    app_test::write_text(settings, R"({"daily_update": true, "daily_update_time": "00:00"})");
    // A destructor does the tidying so that it also happens when a fatal assertion leaves the test
    // early. It is declared before the window, so the window's harness is destroyed first and the
    // files are removed after it.
    struct Cleanup {
        fs::path settings, record;
        ~Cleanup() {
            fs::remove(settings);
            fs::remove(record);
        }
    } cleanup{settings, record};

    app_test::Harness window(
        *_dirs, _port,
        {QStringLiteral("--quit-on-input"), QStringLiteral("--capture"), QStringLiteral("2/1,0/0"),
         QStringLiteral("--page"), QStringLiteral("search")});
    const auto shown = window.wait_for(QStringLiteral("WINDOW"));
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->value(4), QStringLiteral("search")) << "opened on the page asked for";
    // The update runs beside the shown window, so its record appears at some later moment and has
    // to be waited for.
    EXPECT_TRUE(eventually([&] { return fs::exists(record); }));
    // A second start asking for a page shows it in the running window, which stays the one.
    app_test::Harness second(*_dirs, _port, {QStringLiteral("--page"), QStringLiteral("stats")});
    // The second process ends by itself without a window of its own; the log of the first shows
    // the page it asked for.
    const app_test::Outcome asked = second.finish();
    EXPECT_EQ(asked.exit_code, 0);
    EXPECT_TRUE(asked.windows.empty());
    EXPECT_NE(log().find("显示页面 stats"), std::string::npos) << log();
    window.send_line();
    EXPECT_EQ(window.finish().exit_code, 0);
    // Read after the window has ended, when nothing is writing the record any more. It is marked
    // as scheduled although the window ran it, and only the first group, with 2/1, is counted in
    // the summary.
    const json run = json::parse(read_text(record));
    EXPECT_EQ(run["scheduled"], true);
    EXPECT_EQ(run["summary"], "1个星球新增2条, 更新1条");
    EXPECT_NE(log().find("开始每天自动更新"), std::string::npos) << log();
}

}  // namespace
