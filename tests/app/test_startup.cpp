/*
 * Starts the whole application as a child process and judges it from outside: by its exit code,
 * the windows, boxes and splash texts it reports, the files it leaves and its log. A run goes
 * through a Harness built from a set of directories and a port, and its finish() gives back an
 * Outcome. Tests that call run() repeatedly reuse the same directories, so a later start meets
 * what an earlier one left. Tests about timing, a second launch or a kill drive the Harness
 * directly, because they must act while the program is still running. They lean on helpers that
 * ping the database server and read /proc.
 */
#include <QProcess>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "core/ports.h"
#include "eventually.h"
#include "harness_process.h"

namespace {

using namespace app_test;

// googletest builds a new fixture object for each test, so directories and port are not shared
// between tests, while successive run() calls inside one test see the same workspace.
class StartupTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so without a usable server the tests
    // stop with the reason instead of failing later on missing windows.
    void SetUp() override {
        const std::string reason = BundledDbServer::unavailable_reason();
        ASSERT_TRUE(reason.empty()) << reason;
        port = free_loopback_port();
    }

    Outcome run(bool quit_when_shown = true) { return run(dirs, quit_when_shown); }

    // Blocks until finish() returns, so the program's run is over when the caller looks at files
    // or logs. The prefix holds the words of a command that is to run the program, as
    // read_only_prefix() makes them; it is empty for a plain launch.
    Outcome run(const AppDirs& where, bool quit_when_shown = true, const QStringList& prefix = {}) {
        QStringList options;
        if (quit_when_shown) options << QStringLiteral("--quit-when-shown");
        Harness harness(where, port, options, prefix);
        return harness.finish();
    }

    AppDirs dirs;
    int port = 0;
};

TEST_F(StartupTest, AFirstStartOnAnEmptyHomeCreatesWorkspaceAndDatabaseAndOpensTheWindow) {
    const Outcome first = run();
    ASSERT_TRUE(first.finished);
    EXPECT_EQ(first.exit_code, 0);
    EXPECT_TRUE(first.boxes.empty());
    // Fatal because the next lines index the first row, which would be out of bounds if no window
    // had been reported.
    ASSERT_EQ(first.windows.size(), 1u);
    EXPECT_EQ(first.windows[0][0], QStringLiteral("墨舟"));
    EXPECT_EQ(first.windows[0][1], QStringLiteral("1"));
    RecordProperty("window_after_ms", first.windows[0][2].toStdString());

    const fs::path credential = dirs.db_dir() / "zsxq.credential";
    ASSERT_TRUE(fs::exists(credential));
    struct stat info {};
    ASSERT_EQ(::stat(credential.c_str(), &info), 0);
    // The mask drops the file type bits: a regular file with mode 0100600 gives 0600 and passes,
    // while 0100644 gives 0644 and fails.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string password = read_text(credential);
    // Trailing white space has to go before the length check and the log searches, which are about
    // the password alone. The cast is needed because std::isspace is undefined for negative char
    // values.
    while (!password.empty() && std::isspace(static_cast<unsigned char>(password.back())))
        password.pop_back();
    ASSERT_EQ(password.size(), 16u);

    const std::string log = read_text(dirs.app_log());
    for (const char* line : {"正在初始化数据库", "正在启动数据库", "数据库已停止"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // The password may appear neither in the program's log nor, on the next line, in the server's.
    EXPECT_EQ(log.find(password), std::string::npos);
    EXPECT_EQ(read_text(dirs.workspace() / "log" / "db.log").find(password), std::string::npos);
    // The settings directory exists; nothing is written into it until the user saves.
    EXPECT_TRUE(fs::is_directory(dirs.home / ".quillbrook"));
    EXPECT_FALSE(fs::exists(dirs.home / ".quillbrook" / "setting.json"));

    // The next start uses the same user and password.
    const Outcome second = run();
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.windows.size(), 1u);
    EXPECT_TRUE(second.boxes.empty());
    EXPECT_EQ(read_text(credential).substr(0, 16), password);
    // Searching from the first log's length looks at what the second start appended. From position
    // 0 the first start's own initialising line would match and fail the check.
    EXPECT_EQ(read_text(dirs.app_log()).find("正在初始化数据库", log.size()), std::string::npos);
}

TEST_F(StartupTest, ATakenPortShowsTheFatalBoxOverAnInvisibleWindowAndEnds) {
    // The listener has to stay open until run() returns; closed earlier, it would free the port
    // and the program could start normally.
    const int listener = loopback_listener(port, 8);
    ASSERT_GE(listener, 0);

    const Outcome r = run();
    ::close(listener);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.windows.empty());
    ASSERT_EQ(r.boxes.size(), 1u);
    // The whole row is compared: the window the box belongs to, that window's visibility flag, the
    // title and the message. "0" is the invisible window here; a box over the main window carries
    // "1".
    EXPECT_EQ(r.boxes[0],
              (QStringList{QStringLiteral("HiddenApp"), QStringLiteral("0"), QStringLiteral("错误"),
                           QStringLiteral("数据库错误: 数据库端口已被占用, "
                                          "请重启电脑或关闭mongod进程后重试。")}));
    const std::string log = read_text(dirs.app_log());
    EXPECT_NE(log.find("ERROR  - 数据库端口已被其他程序占用，无法启动服务器"), std::string::npos);
    EXPECT_NE(log.find("DatabaseError: 数据库端口已被占用"), std::string::npos);
}

TEST_F(StartupTest, DataWhoseCredentialIsGoneIsReportedAndKept) {
    // A file in the database directory with no credential beside it is what sets this start apart
    // from one on an empty home, which would be provisioned.
    write_text(dirs.db_dir() / "archive.sqlite", "the user's data");
    const Outcome r = run();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.windows.empty());
    ASSERT_EQ(r.boxes.size(), 1u);
    EXPECT_EQ(r.boxes[0][0], QStringLiteral("HiddenApp"));
    EXPECT_TRUE(r.boxes[0][3].startsWith(QStringLiteral("数据库错误: 数据库目录 ")));
    EXPECT_TRUE(r.boxes[0][3].contains(QStringLiteral("缺少凭据文件 zsxq.credential")));
    // Refusing has to leave the directory as it was found: the file intact and, on the next line,
    // no new credential beside it.
    EXPECT_EQ(read_text(dirs.db_dir() / "archive.sqlite"), "the user's data");
    EXPECT_FALSE(fs::exists(dirs.db_dir() / "zsxq.credential"));
}

TEST_F(StartupTest, AnInterruptedFirstStartIsFinishedWithItsPassword) {
    // A complete first start supplies a real credential and a database that knows its password;
    // the rename below then takes only the file name back to the interrupted state.
    ASSERT_EQ(run().exit_code, 0);
    const fs::path credential = dirs.db_dir() / "zsxq.credential";
    const std::string password = read_text(credential);
    // As if the first start had ended after creating the user, before keeping the password.
    fs::rename(credential, dirs.db_dir() / "zsxq.credential.tmp");
    const Outcome r = run();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.boxes.empty());
    EXPECT_EQ(r.windows.size(), 1u);
    // Equal text shows that the password in the .tmp file was taken over. A newly generated one
    // would differ.
    EXPECT_EQ(read_text(credential), password);
}

TEST_F(StartupTest, AMissingServerProgramIsShownInABox) {
    ASSERT_EQ(run().exit_code, 0);  // provisioned while the server was there
    fs::remove(dirs.app / "bin" / "mongod");
    const Outcome r = run();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.windows.empty());
    ASSERT_EQ(r.boxes.size(), 1u);
    EXPECT_EQ(r.boxes[0][0], QStringLiteral("HiddenApp"));
    EXPECT_EQ(r.boxes[0][2], QStringLiteral("错误"));
    EXPECT_EQ(r.boxes[0][3], QStringLiteral("启动失败: 无法启动 ") +
                                 QString::fromStdString((dirs.app / "bin" / "mongod").string()) +
                                 QStringLiteral(": 文件或目录不存在"));
    const std::string log = read_text(dirs.app_log());
    // The line break is part of the search text, so the exception's type has to open the line
    // directly after the logged message.
    EXPECT_NE(log.find("ERROR  - 启动失败\nstd::system_error"), std::string::npos);
}

TEST_F(StartupTest, TheSplashSaysSoWhileTheKeywordIndexIsMade) {
    // A first start makes the index on an empty archive; a later one checks it on its data.
    for (const char* which : {"first start", "later start"}) {
        SCOPED_TRACE(which);
        // Both passes use the fixture's directories, so the second meets the database that the
        // first created.
        const Outcome r = run();
        ASSERT_EQ(r.exit_code, 0);
        ASSERT_EQ(r.windows.size(), 1u);
        std::vector<QString> texts;
        for (const QStringList& s : r.splashes) {
            texts.push_back(s.value(0));
            // Both values are times, and no splash may be reported later than the main window.
            // QStringList::value() yields an empty string for a missing column instead of reading
            // out of range.
            EXPECT_LE(s.value(1).toLongLong(), r.windows[0].value(3).toLongLong());
        }
        // Then back to the start's own text while the pages are built.
        EXPECT_EQ(texts, (std::vector<QString>{QStringLiteral("正在启动..."),
                                               QStringLiteral("正在建立关键词索引..."),
                                               QStringLiteral("正在启动...")}));
    }
}

TEST_F(StartupTest, MigrationMovesTheOldSettingsFileAndDeletesTheOldLogs) {
    // The flags say which files exist before the start; the checks after it are chosen from the
    // same flags.
    struct Case {
        const char* name;
        bool old_settings;
        bool new_settings;
        bool old_logs;
    };
    const std::vector<Case> cases{
        {"older file and old logs", true, false, true},
        {"both settings files", true, true, false},
        {"nothing to migrate", false, false, false},
    };
    // The two texts differ in their number, 7 against 9, so reading a file back tells which of
    // them ended up there.
    const std::string old_text = "{\n  \"time_login_wait\": 7\n}";
    const std::string new_text = "{\n  \"time_login_wait\": 9\n}";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets directories of its own, so files left by one cannot pass for the result
        // of the next. The port can be shared because the runs follow one another.
        AppDirs home;
        const fs::path old_file = home.home / ".quillbrook.json";
        const fs::path new_file = home.home / ".quillbrook" / "setting.json";
        if (c.old_settings) write_text(old_file, old_text);
        if (c.new_settings) write_text(new_file, new_text);
        if (c.old_logs) {
            write_text(home.workspace() / ".log", "old");
            write_text(home.workspace() / ".db.log", "old");
        }
        const Outcome r = run(home);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.windows.size(), 1u);
        EXPECT_TRUE(fs::is_directory(home.home / ".quillbrook"));
        // The old file moves only when there is no new one to overwrite, and its text has to
        // arrive byte for byte.
        if (c.old_settings && !c.new_settings) {
            EXPECT_FALSE(fs::exists(old_file));
            EXPECT_EQ(read_text(new_file), old_text);
        }
        if (c.new_settings) {
            EXPECT_EQ(read_text(new_file), new_text);
            EXPECT_EQ(read_text(old_file), old_text);  // never read, never moved
        }
        EXPECT_FALSE(fs::exists(home.workspace() / ".log"));
        EXPECT_FALSE(fs::exists(home.workspace() / ".db.log"));
    }
}

}  // namespace

namespace {

// One "ping" to the server on 127.0.0.1:port as a driver sends it (OP_MSG); true when an
// OP_MSG reply comes back.
bool ping(int port) {
    // Close-on-exec matters because the pinging thread runs while the harness launches the
    // program, which could otherwise inherit this socket.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A server that accepts the connection but does not answer would block recv() for good; after
    // one second the attempt counts as unanswered and the caller can try again.
    timeval timeout{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool answered = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // {ping: 1, $db: "admin"}
        const unsigned char body[] = {30, 0, 0, 0,   0x10, 'p', 'i', 'n', 'g', 0,
                                      1,  0, 0, 0,   2,    '$', 'd', 'b', 0,   6,
                                      0,  0, 0, 'a', 'd',  'm', 'i', 'n', 0,   0};
        // Room for the 16-byte header, four bytes of flags and one byte of section kind, the last
        // two left zero. With the 30-byte document the message comes to 51 bytes.
        std::string message(16 + 4 + 1, '\0');
        message += std::string(reinterpret_cast<const char*>(body), sizeof body);
        // Total length, request id 1, no request being answered, and the OP_MSG code. It is filled
        // in last because the length is known only once the document is appended.
        const std::uint32_t header[4] = {static_cast<std::uint32_t>(message.size()), 1, 0, 2013};
        std::memcpy(message.data(), header, sizeof header);
        std::uint32_t reply[4] = {};
        // MSG_NOSIGNAL turns a connection closed by the server into an error instead of a SIGPIPE
        // that would end the test program. MSG_WAITALL asks for the full 16-byte header, whose
        // third field has to repeat request id 1; the rest of the reply is left unread.
        answered = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) ==
                       static_cast<ssize_t>(message.size()) &&
                   ::recv(fd, reply, sizeof reply, MSG_WAITALL) == sizeof reply &&
                   reply[3] == 2013 && reply[2] == 1;
    }
    ::close(fd);
    return answered;
}

// The process that holds a flock on `file`, from the kernel's list; -1 when none does.
long lock_holder(const fs::path& file) {
    struct stat info {};
    // A file that does not exist yet gives the same -1 as one nobody holds, so callers can poll
    // before the server has created it.
    if (::stat(file.c_str(), &info) != 0) return -1;
    std::istringstream locks(read_text("/proc/locks"));
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, id;
        fields >> number >> kind;
        // The kernel marks a process still waiting for a lock with "->" in this place; it does not
        // hold the lock.
        if (kind == "->") continue;
        fields >> mode >> access >> pid >> id;
        unsigned dev_major = 0, dev_minor = 0;
        unsigned long long inode = 0;
        // The id is device major and minor in hexadecimal, then the inode in decimal: "08:01:5678"
        // reads as 8, 1 and 5678. All three have to match, since inode numbers repeat across file
        // systems.
        if (std::sscanf(id.c_str(), "%x:%x:%llu", &dev_major, &dev_minor, &inode) == 3 &&
            dev_major == major(info.st_dev) && dev_minor == minor(info.st_dev) &&
            inode == info.st_ino)
            return std::stol(pid);
    }
    return -1;
}

// Processes whose environment names `owner` as the run that started them, zombies aside.
std::vector<long> started_by(long owner) {
    std::vector<long> found;
    // The closing colon keeps one number from matching the start of a longer one: owner 12 looks
    // for "=12:", which "=123:" does not contain.
    const std::string mark = "QUILLBROOK_OWNER=" + std::to_string(owner) + ":";
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string environment = read_text(entry.path() / "environ");
        const std::string stat = read_text(entry.path() / "stat");
        // The command name stands in parentheses and may itself contain spaces or ")", so the last
        // ")" is the reliable mark. The state letter is two characters on: in "7 (a) b) S 1" that
        // is the S. A text too short to hold one is passed over.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z')
            continue;
        if (environment.find(mark) != std::string::npos) found.push_back(std::stol(name));
    }
    return found;
}

// A command that runs what follows it with `target` mounted read-only, in a mount namespace
// of its own; empty when this machine does not allow that.
QStringList read_only_prefix(const fs::path& target) {
    // The shell takes the target as $0 and the command that follows as "$@", so neither needs
    // quoting into the script. A user who is not root also needs -r, which maps them to root in a
    // new user namespace where the mount is permitted.
    const QStringList prefix{QStringLiteral("unshare"),
                             ::geteuid() == 0 ? QStringLiteral("-m") : QStringLiteral("-rm"),
                             QStringLiteral("sh"),
                             QStringLiteral("-c"),
                             QStringLiteral("mount --bind -o ro \"$0\" \"$0\" && exec \"$@\""),
                             QString::fromStdString(target.string())};
    QProcess probe;
    // Tries the real prefix with a command that succeeds only if it cannot create a file in the
    // target. A refused mount and a mount that is still writable therefore both end with a
    // non-zero code.
    probe.start(prefix.front(), prefix.mid(1) << QStringLiteral("sh") << QStringLiteral("-c")
                                              << QStringLiteral("! touch \"$0/.probe\"")
                                              << QString::fromStdString(target.string()));
    // waitForFinished() also returns false when the program could not be started, for instance
    // where unshare is not installed.
    if (!probe.waitForFinished(30000) || probe.exitStatus() != QProcess::NormalExit ||
        probe.exitCode() != 0)
        return {};
    return prefix;
}

}  // namespace

TEST_F(StartupTest, TheWindowFollowsTheServersFirstAnswerWithoutAFixedWait) {
    ASSERT_EQ(run().exit_code, 0);  // a provisioned workspace
    // From the launch on, the test pings the server itself to see when it first answers.
    std::atomic<bool> done{false};
    std::atomic<qint64> first_answer{-1};
    // Pinging begins before the launch so that the first answer is not missed; the 2 ms pause
    // keeps the measured time close to the real one.
    std::thread pinger([&] {
        while (!done) {
            if (ping(port)) {
                first_answer = monotonic_ms();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    Harness harness(dirs, port, {QStringLiteral("--quit-when-shown")});
    const auto window = harness.wait_for(QStringLiteral("WINDOW"));
    const Outcome r = harness.finish();
    // The flag ends the thread even if the server never answered. The join has to come before the
    // first ASSERT, because leaving the test with a joinable std::thread would terminate the whole
    // test program.
    done = true;
    pinger.join();
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.boxes.empty());
    ASSERT_GT(first_answer.load(), 0) << "the server never answered";
    const qint64 shown = window->value(3).toLongLong();
    // Times are taken from the launch, so an answer after 900 ms and a window after 1600 ms leave
    // 700 ms between them, within the limit below.
    const qint64 to_answer = first_answer - harness.launched_ms;
    const qint64 to_window = shown - harness.launched_ms;
    RecordProperty("launch_to_first_answer_ms", std::to_string(to_answer));
    RecordProperty("launch_to_window_ms", std::to_string(to_window));
    std::printf("launch to first answer %lld ms, to the main window %lld ms\n",
                static_cast<long long>(to_answer), static_cast<long long>(to_window));
    // What follows the first answer is the index check and building the pages; a fixed wait
    // on the way (5 s until now) shows up here whatever the machine's speed.
    EXPECT_LT(shown - first_answer, 1500) << "window " << to_window << " ms, answer " << to_answer;
}

TEST_F(StartupTest, ASecondLaunchShowsTheRunningWindowOrWaitsUntilTheFirstHasEnded) {
    ASSERT_EQ(run().exit_code, 0);  // a provisioned workspace
    // A server that is slow to stop keeps the first run shutting down until the test lets go.
    const fs::path hold = dirs.root / "hold";
    write_text(hold, "");
    // Removing the entry first makes the script a new file; if a link stood here, writing through
    // it would overwrite the real server.
    fs::remove(dirs.app / "bin" / "mongod");
    // The script runs the real server in the background and waits for it, because a shell stuck on
    // a foreground command would put off its trap. On TERM it polls until the hold file is gone,
    // then passes the signal on and waits for the server to end.
    write_text(dirs.app / "bin" / "mongod",
               "#!/bin/sh\n\"" + BundledDbServer::mongod_path().string() +
                   "\" \"$@\" &\nserver=$!\n"
                   "trap 'while [ -e \"" +
                   hold.string() +
                   "\" ]; do sleep 0.05; done; kill -TERM $server; wait $server; exit 0' TERM\n"
                   "wait $server\n");
    fs::permissions(dirs.app / "bin" / "mongod", fs::perms::owner_all);

    // This run stays open until send_line(), which gives the second launch a live window to find.
    Harness first(dirs, port, {QStringLiteral("--quit-on-input")});
    ASSERT_TRUE(first.wait_for(QStringLiteral("WINDOW")).has_value());

    // While it runs: the second start brings that window forward and ends, opening nothing.
    const Outcome second = run();
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_TRUE(second.windows.empty());
    EXPECT_TRUE(second.boxes.empty());

    // While it shuts down: the third waits, says so, and starts once the first has ended.
    first.send_line();
    Harness third(dirs, port, {QStringLiteral("--quit-when-shown")});
    const auto notice = third.wait_for(QStringLiteral("SPLASH"),
                                       QStringLiteral("上一次打开的墨舟正在退出，请稍候..."));
    // The hold may go only after the wait for the notice, or the first run could end before the
    // third had anything to wait for. It has to go before first.finish(), which would otherwise
    // wait for a server that is being held back.
    fs::remove(hold);
    const Outcome first_end = first.finish();
    const Outcome third_end = third.finish();
    EXPECT_TRUE(notice.has_value());
    EXPECT_EQ(first_end.exit_code, 0);
    EXPECT_TRUE(first_end.boxes.empty());
    EXPECT_EQ(third_end.exit_code, 0);
    EXPECT_EQ(third_end.windows.size(), 1u);
    EXPECT_TRUE(third_end.boxes.empty());

    // One log, in order: the first showed its window for the second, stopped its server, and
    // only then did the third start one.
    const std::string log = read_text(dirs.app_log());
    const std::size_t shown = log.find("已切换到正在运行的窗口");
    ASSERT_NE(shown, std::string::npos) << log;
    const std::size_t stopped = log.find("数据库已停止", shown);
    ASSERT_NE(stopped, std::string::npos) << log;
    // Equal positions mean that no server start lies between the two events. With the window shown
    // at 900, the stop at 1400 and the next start at 1600, both searches give 1600; a start at
    // 1200 would make them differ. The next check is needed because two failed searches are equal
    // too.
    EXPECT_EQ(log.find("正在启动数据库", shown), log.find("正在启动数据库", stopped)) << log;
    EXPECT_NE(log.find("正在启动数据库", stopped), std::string::npos) << log;
    EXPECT_EQ(log.find("数据库端口已被"), std::string::npos) << log;
}

TEST_F(StartupTest, AKillDuringProvisioningLeavesNothingRunningAndTheNextStartSucceeds) {
    // The kill must land while the provisioning's server runs, which is short: a run that
    // finished provisioning first is tried again with a new home.
    for (int attempt = 0; attempt < 5; ++attempt) {
        AppDirs home;
        const fs::path lock = home.db_dir() / "mongod.lock";
        const fs::path credential = home.db_dir() / "zsxq.credential";
        Harness harness(home, port, {QStringLiteral("--quit-on-input")});
        eventually([&] { return lock_holder(lock) >= 0 || fs::exists(credential); },
                   std::chrono::seconds(120));
        // The credential exists once provisioning is over, so this attempt came too late; the run
        // is ended normally and another home is tried.
        if (fs::exists(credential)) {
            harness.send_line();
            harness.finish();
            continue;
        }
        ASSERT_GE(lock_holder(lock), 0) << "provisioning never started";
        // The number is kept because started_by() needs it after the process is gone.
        const long killed = harness.pid();
        // SIGKILL cannot be caught, so the program gets no chance to stop its server itself.
        ASSERT_EQ(::kill(static_cast<pid_t>(killed), SIGKILL), 0);
        harness.finish();

        // Everything the killed run started ends with it: nothing holds the data directory.
        eventually([&] { return lock_holder(lock) < 0 && started_by(killed).empty(); },
                   std::chrono::seconds(20), std::chrono::milliseconds(20));
        // Checked again after the polling, so that a timeout shows up as a failure that names what
        // was left.
        EXPECT_EQ(lock_holder(lock), -1);
        EXPECT_TRUE(started_by(killed).empty());

        const Outcome next = run(home);
        EXPECT_EQ(next.exit_code, 0);
        EXPECT_EQ(next.windows.size(), 1u);
        EXPECT_TRUE(next.boxes.empty());
        EXPECT_TRUE(fs::exists(credential));
        return;
    }
    FAIL() << "every provisioning ended before the kill could land";
}

TEST_F(StartupTest, StartUpFailuresAreShownInABox) {
    ASSERT_EQ(run().exit_code, 0);  // a provisioned workspace
    const QString log_file = QString::fromStdString(dirs.app_log().string());
    struct Case {
        const char* name;
        fs::path read_only;  // mounted read-only for the run
        std::string workspace_setting;
        QString expected;  // the box's message
    };
    const std::vector<Case> cases{
        {"a read-only workspace", dirs.workspace(), "",
         QStringLiteral("启动失败: 无法打开日志文件 ") + log_file +
             QStringLiteral(": 文件系统是只读的")},
        {"a read-only log folder", dirs.workspace() / "log", "",
         QStringLiteral("启动失败: 无法打开日志文件 ") + log_file +
             QStringLiteral(": 文件系统是只读的")},
        {"a NUL byte in the workspace path",
         {},
         dirs.workspace().string() + "\\u0000x",
         QStringLiteral("启动失败: 设置文件 ") +
             QString::fromStdString((dirs.home / ".quillbrook" / "setting.json").string()) +
             QStringLiteral(" 中的工作目录 \"") +
             QString::fromStdString(dirs.workspace().string()) +
             QStringLiteral("\\u0000x\" 含有空字符(NUL)，无法使用，请修改或删除该设置文件")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path settings = dirs.home / ".quillbrook" / "setting.json";
        // Clears what an earlier case or run wrote, so a case without a workspace setting starts
        // without a settings file.
        fs::remove(settings);
        if (!c.workspace_setting.empty())
            write_text(settings, "{\"workspace\": \"" + c.workspace_setting + "\"}");
        QStringList prefix;
        if (!c.read_only.empty()) {
            prefix = read_only_prefix(c.read_only);
            if (prefix.isEmpty()) {
                // Counts as a failure rather than a skip, but the remaining cases still run.
                ADD_FAILURE() << "cannot mount " << c.read_only << " read-only here";
                continue;
            }
        }
        const std::string log_before = read_text(dirs.app_log());
        const Outcome r = run(dirs, true, prefix);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.windows.empty());
        ASSERT_EQ(r.boxes.size(), 1u);
        EXPECT_EQ(r.boxes[0][0], QStringLiteral("HiddenApp"));
        EXPECT_EQ(r.boxes[0][2], QStringLiteral("错误"));
        EXPECT_EQ(r.boxes[0][3], c.expected);
        // A start that fails this early must not have added anything to the existing log.
        EXPECT_EQ(read_text(dirs.app_log()), log_before);
    }
    fs::remove(dirs.home / ".quillbrook" / "setting.json");
    EXPECT_EQ(run().exit_code, 0);  // nothing was spoilt
}

TEST_F(StartupTest, ASettingsFileThatCannotBeReadStartsWithDefaultsAndSaysSoOnce) {
    const fs::path settings = dirs.home / ".quillbrook" / "setting.json";
    struct Case {
        const char* name;
        std::function<void()> make;
        QString reason;
    };
    const std::vector<Case> cases{
        {"not JSON", [&] { write_text(settings, "{\"time_login_wait\": 7,"); },
         QStringLiteral(" 不是有效的 JSON 对象")},
        {"a folder in its place", [&] { fs::create_directories(settings / "inner"); },
         QStringLiteral(" 无法读取(不是普通文件)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all() rather than remove(), because one case leaves a folder with content in the
        // file's place.
        fs::remove_all(settings);
        c.make();
        const std::string before = fs::is_regular_file(settings) ? read_text(settings) : "";
        const Outcome r = run();
        EXPECT_EQ(r.exit_code, 0);
        ASSERT_EQ(r.windows.size(), 1u);
        // Exactly one box, alongside one window: the problem is reported once and does not stop
        // the start.
        ASSERT_EQ(r.boxes.size(), 1u);
        EXPECT_NE(r.boxes[0][0], QStringLiteral("HiddenApp"));
        EXPECT_EQ(r.boxes[0][1], QStringLiteral("1"));  // over the main window
        EXPECT_EQ(r.boxes[0][2], QStringLiteral("提示"));
        // The path and the reason have to follow one another directly at the start of the message,
        // which ties the reason to this file.
        EXPECT_TRUE(r.boxes[0][3].startsWith(QStringLiteral("设置文件 ") +
                                             QString::fromStdString(settings.string()) + c.reason))
            << r.boxes[0][3].toStdString();
        EXPECT_TRUE(r.boxes[0][3].contains(QStringLiteral("默认设置")));
        // Left as it was.
        if (fs::is_regular_file(settings))
            EXPECT_EQ(read_text(settings), before);
        else
            EXPECT_TRUE(fs::is_directory(settings / "inner"));
    }
}
