#include <QTemporaryDir>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>

#include "core/log.h"
#include "core/ports.h"
#include "core/subprocess.h"
#include "eventually.h"
#include "store/dbms.h"
#include "store_fixture.h"
#include "virtual_clock.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

class DbmsLog {
public:
    DbmsLog() : _sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(_out)) {
        _sink->set_pattern("%l %v");
        get_logger("dbms")->sinks().push_back(_sink);
    }
    ~DbmsLog() { std::erase(get_logger("dbms")->sinks(), _sink); }
    std::string text() const { return _out.str(); }
    bool has(const std::string& line) const {
        return text().find(line + "\n") != std::string::npos;
    }

private:
    std::ostringstream _out;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> _sink;
};

fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body) {
    const fs::path path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> command_line(long long pid) {
    const std::string raw = read_text("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    std::string cur;
    for (char c : raw) {
        if (c == '\0') {
            args.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return args;
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

class DbmsTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_TRUE(_tmp.isValid());
        _dir = _tmp.path().toStdString();
    }
    // The manager for this suite's port with a given program.
    std::unique_ptr<MongoManager> manager(const fs::path& program, const fs::path& dbpath,
                                          const fs::path& logpath) {
        return std::make_unique<MongoManager>(dbpath, logpath, "127.0.0.1", config().db_port,
                                              program);
    }
    QTemporaryDir _tmp;
    fs::path _dir;
};

// The suite's own server is not wanted here: the manager starts the servers itself.
class ManagerTest : public DbmsTest {
protected:
    static void SetUpTestSuite() {
        StoreTest::SetUpTestSuite();
        // The client first: a pool destroyed after its server has gone spends the driver's
        // 30 s server selection on ending its sessions.
        close_client();
        if (_server) _server->stop();
    }
};

TEST_F(ManagerTest, PortAlreadyTaken) {
    const int fd = loopback_listener(config().db_port, 4);
    ASSERT_GE(fd, 0);

    DbmsLog log;
    auto m = manager(write_script(_dir, "never-run", "touch \"$0.ran\"\n"), _dir / "db",
                     _dir / "log/db.log");
    try {
        m->start();
        ADD_FAILURE() << "start succeeded on a taken port";
    } catch (const DatabaseError& e) {
        EXPECT_STREQ(e.what(), "数据库端口已被占用");
    }
    close(fd);
    EXPECT_TRUE(log.has("error 数据库端口已被其他程序占用，无法启动服务器"));
    EXPECT_FALSE(m->holds_process());
    EXPECT_FALSE(fs::exists(_dir / "never-run.ran"));
}

TEST_F(ManagerTest, ServerThatExitsAtOnceGivesItsErrorText) {
    const fs::path db = _dir / "deep/new/db", logpath = _dir / "other/logs/db.log";
    auto m = manager(write_script(_dir, "fails",
                                  "echo 'some output' \n"
                                  "echo \"exception in initAndListen: bad dbpath\" >&2\n"
                                  "exit 100\n"),
                     db, logpath);
    DbmsLog log;
    const auto t0 = Clock::now();
    try {
        m->start();
        ADD_FAILURE() << "start succeeded";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "数据库启动超时: exception in initAndListen: bad dbpath\n");
    }
    // Reported as soon as the server has ended, not after a fixed wait.
    EXPECT_LT(seconds_since(t0), 4.0);
    EXPECT_TRUE(log.has("info 正在启动数据库"));
    EXPECT_TRUE(fs::is_directory(db));
    EXPECT_TRUE(fs::is_directory(logpath.parent_path()));
    // The failed process stays held until stop(), which then finds it ended.
    EXPECT_TRUE(m->holds_process());
    m->stop();
    EXPECT_TRUE(log.has("info 数据库已停止"));
    EXPECT_FALSE(m->holds_process());
}

TEST_F(ManagerTest, ServerThatNeverAnswersIsStoppedLater) {
    auto m =
        manager(write_script(_dir, "silent", "exec sleep 120\n"), _dir / "db", _dir / "db.log");
    DbmsLog log;
    VirtualClock clock;
    m->set_clock(clock.hooks());
    const auto t0 = clock.now();
    try {
        m->start();
        ADD_FAILURE() << "start succeeded";
    } catch (const DatabaseError& e) {
        EXPECT_STREQ(e.what(), "数据库启动超时: ");
    }
    // 15 s of probes, and no more than one pause beyond.
    EXPECT_GE(clock.now() - t0, std::chrono::seconds(15));
    EXPECT_LE(clock.now() - t0, std::chrono::milliseconds(15020));
    const auto pid = m->process_id();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kill(static_cast<pid_t>(pid), 0), 0);  // still running

    m->stop();
    EXPECT_TRUE(log.has("info 数据库已停止"));
    EXPECT_FALSE(log.has("warning 数据库未能正常终止，正在强制关闭"));
    EXPECT_FALSE(m->holds_process());

    m->stop();  // a second stop only warns, and a third (quitting stops more than once) is silent
    m->stop();
    const std::string text = log.text();
    const std::string warning = "warning 数据库未在运行\n";
    const size_t first = text.find(warning);
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << text;
}

TEST_F(ManagerTest, ServerIgnoringTerminateIsKilled) {
    auto m = manager(write_script(_dir, "stubborn", "trap '' TERM\nwhile :; do sleep 0.1; done\n"),
                     _dir / "db", _dir / "db.log");
    EXPECT_THROW(m->start(), DatabaseError);
    DbmsLog log;
    const auto t0 = Clock::now();
    m->stop();
    EXPECT_GE(seconds_since(t0), 4.5);
    EXPECT_TRUE(log.has("warning 数据库未能正常终止，正在强制关闭"));
    EXPECT_TRUE(log.has("info 数据库已停止"));
    EXPECT_FALSE(m->holds_process());
}

TEST_F(ManagerTest, MissingProgramIsNotADatabaseError) {
    auto m = manager(_dir / "no-such-mongod", _dir / "db", _dir / "db.log");
    try {
        m->start();
        ADD_FAILURE() << "start succeeded";
    } catch (const DatabaseError&) {
        ADD_FAILURE() << "a launch failure became a DatabaseError";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
    EXPECT_FALSE(m->holds_process());
}

TEST_F(ManagerTest, RealServerLifecycle) {
    const fs::path db = config().db_dir(), logpath = _dir / "a/db.log";
    auto m = manager(BundledDbServer::mongod_path(), db, logpath);
    DbmsLog log;
    const auto t0 = Clock::now();
    ASSERT_NO_THROW(m->start());
    // Ready once the server answers: no fixed wait before the first probe.
    EXPECT_LT(seconds_since(t0), 4.0);
    EXPECT_EQ(
        command_line(m->process_id()),
        (std::vector<std::string>{BundledDbServer::mongod_path().string(), "--dbpath", db.string(),
                                  "--logpath", logpath.string(), "--bind_ip", "127.0.0.1", "--port",
                                  std::to_string(config().db_port), "--auth", "--logappend"}));
    close_client();
    init_client();
    EXPECT_NO_THROW(ensure_indexes());  // again: nothing changes
    EXPECT_EQ(count_talk(""), 0);

    // A second start while this server runs: the port is taken by it.
    try {
        m->start();
        ADD_FAILURE() << "second start succeeded";
    } catch (const DatabaseError& e) {
        EXPECT_STREQ(e.what(), "数据库端口已被占用");
    }

    m->stop();
    EXPECT_FALSE(loopback_port_open(config().db_port));
    const std::string first_log = read_text(logpath);
    ASSERT_FALSE(first_log.empty());

    // Moved: the next launch uses the new paths, the old ones are left alone.
    const fs::path moved = _dir / "moved/mongo", moved_log = _dir / "moved/log/db.log";
    ASSERT_EQ(BundledDbServer::provision(moved), "");
    m->update_environment(moved, moved_log);
    ASSERT_NO_THROW(m->start());
    const auto args = command_line(m->process_id());
    ASSERT_EQ(args.size(), 11u);
    EXPECT_EQ(args[2], moved.string());
    EXPECT_EQ(args[4], moved_log.string());
    EXPECT_TRUE(fs::exists(moved_log));
    EXPECT_EQ(read_text(logpath), first_log);
    EXPECT_EQ(count_talk(""), 0);  // the client reconnects by itself
    m->stop();

    // The log is appended to across starts.
    m->update_environment(db, logpath);
    ASSERT_NO_THROW(m->start());
    m->stop();
    const std::string second_log = read_text(logpath);
    EXPECT_GT(second_log.size(), first_log.size());
    EXPECT_EQ(second_log.substr(0, first_log.size()), first_log);
}

TEST_F(ManagerTest, ServerKilledFromOutside) {
    auto m = manager(BundledDbServer::mongod_path(), config().db_dir(), _dir / "db.log");
    ASSERT_NO_THROW(m->start());
    const auto pid = static_cast<pid_t>(m->process_id());
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    // Ended, and left for the manager to reap.
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(info.si_code, CLD_KILLED);
    DbmsLog log;
    EXPECT_NO_THROW(m->stop());
    EXPECT_TRUE(log.has("info 数据库已停止"));
    EXPECT_FALSE(m->holds_process());
}

TEST_F(ManagerTest, UnprovisionedDatabaseIsAnOperationError) {
    auto m = manager(BundledDbServer::mongod_path(), _dir / "empty", _dir / "db.log");
    try {
        m->start();
        ADD_FAILURE() << "start succeeded without the database user";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("数据库操作错误: ", 0), 0u) << e.what();
    }
    m->stop();
}

TEST_F(ManagerTest, ChattyServerNeverBlocksOnItsPipes) {
    // Megabytes to both pipes before the server starts, then more every 50 ms for ever; the
    // counter file (replaced whole, so a read never sees it empty) shows whether the writer is
    // still moving.
    const fs::path counter = _dir / "counter";
    const std::string body =
        "head -c 1000000 /dev/zero | tr '\\0' o\n"
        "head -c 1000000 /dev/zero | tr '\\0' e >&2\n"
        "( i=0; while :; do head -c 65536 /dev/zero || exit; head -c 65536 /dev/zero >&2 || exit; "
        "i=$((i+1)); "
        "echo $i > '" +
        counter.string() + ".tmp' && mv -f '" + counter.string() + ".tmp' '" + counter.string() +
        "'; sleep 0.05; done ) &\n" + "exec '" + BundledDbServer::mongod_path().string() +
        "' \"$@\"\n";
    auto m = manager(write_script(_dir, "chatty", body), config().db_dir(), _dir / "db.log");
    ASSERT_NO_THROW(m->start());
    // Each round writes a pipe's whole capacity to both: twenty more rounds pass only while
    // both pipes are being read. (A busy machine may run the writer slowly, never not at all.)
    const auto rounds = [&] {
        const std::string text = read_text(counter);
        return text.empty() ? 0 : std::stoi(text);
    };
    const int before = rounds();
    int after = before;
    eventually(
        [&] {
            after = rounds();
            return after > before + 20;
        },
        std::chrono::seconds(120), std::chrono::milliseconds(100));
    EXPECT_GT(after, before + 20);
    EXPECT_EQ(count_talk(""), 0);
    m->stop();
}

namespace {

// Running and not a zombie (a leftover's new parent may be slow to reap it).
bool alive(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

enum class Owner { DeadRun, NoOwner, LiveRun };

// A server on `dbpath` that no process of this test is the parent of, as a program that died
// leaves it: a short-lived process starts it in a session of its own and ends. `owner` says
// which run its environment names. Returns its pid.
pid_t leave_server(Owner owner, const fs::path& dbpath, const fs::path& logpath, int port) {
    const std::string mongod = BundledDbServer::mongod_path().string();
    const std::string port_text = std::to_string(port);
    const std::string live = owner_environment_entry();  // this test process
    int report[2];
    if (::pipe(report) != 0) return -1;
    const pid_t middle = ::fork();
    if (middle == 0) {
        ::unsetenv("QUILLBROOK_OWNER");
        if (owner == Owner::DeadRun) {
            static std::string mine = owner_environment_entry();  // this middle process
            ::putenv(mine.data());
        } else if (owner == Owner::LiveRun) {
            static std::string theirs = live;
            ::putenv(theirs.data());
        }
        const pid_t server = ::fork();
        if (server == 0) {
            ::setsid();
            ::execl(mongod.c_str(), mongod.c_str(), "--dbpath", dbpath.c_str(), "--logpath",
                    logpath.c_str(), "--bind_ip", "127.0.0.1", "--port", port_text.c_str(),
                    "--auth", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        (void)!::write(report[1], &server, sizeof server);
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t server = -1;
    (void)!::read(report[0], &server, sizeof server);
    ::close(report[0]);
    ::waitpid(middle, nullptr, 0);
    return server;
}

}  // namespace

TEST_F(ManagerTest, AServerLeftByADeadRunIsStoppedAndTheStartGoesOn) {
    struct Case {
        const char* name;
        Owner owner;
        bool stopped;
    };
    const std::vector<Case> cases{
        {"left by a run that has died", Owner::DeadRun, true},
        {"started by someone else", Owner::NoOwner, false},
        {"belonging to a run that is still alive", Owner::LiveRun, false},
    };
    const fs::path db = config().db_dir();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t left = leave_server(c.owner, db, _dir / "left.log", config().db_port);
        ASSERT_GT(left, 0);
        const auto up = [&] { return loopback_port_open(config().db_port) || !alive(left); };
        eventually(up, std::chrono::seconds(30), std::chrono::milliseconds(20));
        ASSERT_TRUE(loopback_port_open(config().db_port));

        auto m = manager(BundledDbServer::mongod_path(), db, _dir / "db.log");
        DbmsLog log;
        if (c.stopped) {
            EXPECT_NO_THROW(m->start());
            EXPECT_FALSE(alive(left));
            EXPECT_TRUE(m->holds_process());
            EXPECT_TRUE(log.has("warning 发现上次运行遗留的数据库进程 " + std::to_string(left) +
                                "，正在停止"))
                << log.text();
            EXPECT_EQ(count_talk(""), 0);
            m->stop();
        } else {
            try {
                m->start();
                ADD_FAILURE() << "started beside a server that is not a leftover";
            } catch (const DatabaseError& e) {
                EXPECT_STREQ(e.what(), "数据库端口已被占用");
            }
            EXPECT_TRUE(alive(left));
            EXPECT_EQ(log.text().find("遗留"), std::string::npos) << log.text();
            ::kill(left, SIGTERM);
            // The port closes before the server has let go of the data folder; the next case
            // starts a server on the same folder, so wait for the process itself to end.
            eventually([&] { return !alive(left) && !loopback_port_open(config().db_port); },
                       std::chrono::seconds(30), std::chrono::milliseconds(20));
        }
        EXPECT_FALSE(loopback_port_open(config().db_port));
    }
}
