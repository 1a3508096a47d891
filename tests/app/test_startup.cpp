#include <QProcess>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app_fixture.h"

namespace {

using namespace app_test;

// What one run of the start-up harness reported.
struct Outcome {
    int exit_code = -1;
    bool finished = false;
    std::vector<QStringList> boxes;    // owner, owner visible, title, message
    std::vector<QStringList> windows;  // title, visible, milliseconds since start
};

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string reason = BundledDbServer::unavailable_reason();
        ASSERT_TRUE(reason.empty()) << reason;
        port = BundledDbServer::free_port();
    }

    Outcome run(bool quit_when_shown = true) { return run(dirs, quit_when_shown); }

    Outcome run(const AppDirs& where, bool quit_when_shown = true) {
        QProcess process;
        process.setProgram(QStringLiteral(QB_APP_HARNESS));
        QStringList args{QStringLiteral("--home"),    QString::fromStdString(where.home.string()),
                         QStringLiteral("--app-dir"), QString::fromStdString(where.app.string()),
                         QStringLiteral("--db-port"), QString::number(port)};
        if (quit_when_shown) args << QStringLiteral("--quit-when-shown");
        process.setArguments(args);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start();
        Outcome r;
        r.finished = process.waitForFinished(180000);
        if (!r.finished) {
            process.kill();
            process.waitForFinished();
        }
        r.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        for (const QString& line :
             QString::fromUtf8(process.readAllStandardOutput()).split(u'\n')) {
            QStringList fields = line.split(u'\t');
            const QString kind = fields.takeFirst();
            for (QString& f : fields) f.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
            if (kind == QStringLiteral("BOX")) r.boxes.push_back(fields);
            if (kind == QStringLiteral("WINDOW")) r.windows.push_back(fields);
        }
        return r;
    }

    AppDirs dirs;
    int port = 0;
};

TEST_F(StartupTest, AFirstStartOnAnEmptyHomeCreatesWorkspaceAndDatabaseAndOpensTheWindow) {
    const Outcome first = run();
    ASSERT_TRUE(first.finished);
    EXPECT_EQ(first.exit_code, 0);
    EXPECT_TRUE(first.boxes.empty());
    ASSERT_EQ(first.windows.size(), 1u);
    EXPECT_EQ(first.windows[0][0], QStringLiteral("墨舟"));
    EXPECT_EQ(first.windows[0][1], QStringLiteral("1"));
    RecordProperty("window_after_ms", first.windows[0][2].toStdString());

    const fs::path credential = dirs.db_dir() / "zsxq.credential";
    ASSERT_TRUE(fs::exists(credential));
    struct stat info {};
    ASSERT_EQ(::stat(credential.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string password = read_text(credential);
    while (!password.empty() && std::isspace(static_cast<unsigned char>(password.back())))
        password.pop_back();
    ASSERT_EQ(password.size(), 16u);

    const std::string log = read_text(dirs.app_log());
    for (const char* line : {"正在初始化数据库", "正在启动数据库", "数据库已停止"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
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
    EXPECT_EQ(read_text(dirs.app_log()).find("正在初始化数据库", log.size()), std::string::npos);
}

TEST_F(StartupTest, ATakenPortShowsTheFatalBoxOverAnInvisibleWindowAndEnds) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);

    const Outcome r = run();
    ::close(listener);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.windows.empty());
    ASSERT_EQ(r.boxes.size(), 1u);
    EXPECT_EQ(r.boxes[0],
              (QStringList{QStringLiteral("HiddenApp"), QStringLiteral("0"), QStringLiteral("错误"),
                           QStringLiteral("数据库错误: 数据库端口已被占用, "
                                          "请重启电脑或关闭mongod进程后重试。")}));
    const std::string log = read_text(dirs.app_log());
    EXPECT_NE(log.find("ERROR  - 数据库端口已被其他程序占用，无法启动服务器"), std::string::npos);
    EXPECT_NE(log.find("DatabaseError: 数据库端口已被占用"), std::string::npos);
}

TEST_F(StartupTest, DataWhoseCredentialIsGoneIsReportedAndKept) {
    write_text(dirs.db_dir() / "archive.sqlite", "the user's data");
    const Outcome r = run();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.windows.empty());
    ASSERT_EQ(r.boxes.size(), 1u);
    EXPECT_EQ(r.boxes[0][0], QStringLiteral("HiddenApp"));
    EXPECT_TRUE(r.boxes[0][3].startsWith(QStringLiteral("数据库错误: 数据库目录 ")));
    EXPECT_TRUE(r.boxes[0][3].contains(QStringLiteral("缺少凭据文件 zsxq.credential")));
    EXPECT_EQ(read_text(dirs.db_dir() / "archive.sqlite"), "the user's data");
    EXPECT_FALSE(fs::exists(dirs.db_dir() / "zsxq.credential"));
}

TEST_F(StartupTest, AnInterruptedFirstStartIsFinishedWithItsPassword) {
    ASSERT_EQ(run().exit_code, 0);
    const fs::path credential = dirs.db_dir() / "zsxq.credential";
    const std::string password = read_text(credential);
    // As if the first start had ended after creating the user, before keeping the password.
    fs::rename(credential, dirs.db_dir() / "zsxq.credential.tmp");
    const Outcome r = run();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.boxes.empty());
    EXPECT_EQ(r.windows.size(), 1u);
    EXPECT_EQ(read_text(credential), password);
}

TEST_F(StartupTest, AMissingServerProgramEndsWithNothingButTheLog) {
    ASSERT_EQ(run().exit_code, 0);  // provisioned while the server was there
    fs::remove(dirs.app / "bin" / "mongod");
    const Outcome r = run();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.boxes.empty());
    EXPECT_TRUE(r.windows.empty());
    const std::string log = read_text(dirs.app_log());
    EXPECT_NE(log.find("ERROR  - 启动失败\nstd::system_error"), std::string::npos);
}

TEST_F(StartupTest, MigrationMovesTheOldSettingsFileAndDeletesTheOldLogs) {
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
    const std::string old_text = "{\n  \"time_login_wait\": 7\n}";
    const std::string new_text = "{\n  \"time_login_wait\": 9\n}";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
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
