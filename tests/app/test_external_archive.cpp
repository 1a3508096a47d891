#include <QProcess>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "core/config.h"
#include "external_deployment.h"
#include "store/repository.h"

namespace {

using namespace app_test;

// One stand-in deployment for the whole program; each test has its own home and workspace.
class ExternalArchiveTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        _reason = BundledDbServer::unavailable_reason();
        if (!_reason.empty()) return;
        _root = std::make_unique<QTemporaryDir>();
        _deployment = std::make_unique<ExternalDeployment>();
        _reason = _deployment->start(_root->path().toStdString());
    }
    static void TearDownTestSuite() {
        _deployment.reset();
        _root.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(_reason.empty()) << _reason;
        port = free_loopback_port();
    }

    // The settings file and password file that the settings page writes for `uri`.
    void point_at(const AppDirs& where, const std::string& uri) {
        ConfigOptions o;
        o.home_dir = where.home;
        o.app_dir = where.app;
        Config c(o);
        fs::create_directories(c.setting_dir());
        c.set_external_archive(uri);
        c.save_setting();
    }

    struct Outcome {
        int exit_code = -1;
        std::vector<QStringList> boxes, windows, settings;
        std::string output;
    };

    Outcome run_harness(const AppDirs& where) {
        QProcess process;
        process.setProgram(QStringLiteral(QB_APP_HARNESS));
        process.setArguments({QStringLiteral("--home"), QString::fromStdString(where.home.string()),
                              QStringLiteral("--app-dir"),
                              QString::fromStdString(where.app.string()),
                              QStringLiteral("--db-port"), QString::number(port),
                              QStringLiteral("--quit-when-shown")});
        process.start();
        Outcome r;
        if (!process.waitForFinished(180000)) {
            process.kill();
            process.waitForFinished();
        }
        r.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        const QByteArray out = process.readAllStandardOutput();
        r.output = out.toStdString() + process.readAllStandardError().toStdString();
        for (const QString& line : QString::fromUtf8(out).split(u'\n')) {
            QStringList fields = line.split(u'\t');
            const QString kind = fields.takeFirst();
            if (kind == QStringLiteral("BOX")) r.boxes.push_back(fields);
            if (kind == QStringLiteral("WINDOW")) r.windows.push_back(fields);
            if (kind == QStringLiteral("SETTINGS")) r.settings.push_back(fields);
        }
        return r;
    }

    struct Tool {
        int exit_code = -1;
        std::string output;
    };
    // The tool of this build told where the application directory is, or, with `installed`,
    // a copy of it in the application directory's bin/ that finds it on its own.
    Tool move(const AppDirs& where, const char* direction, bool installed = false) {
        QProcess process;
        const fs::path built = fs::path(QB_APP_DIR) / "bin" / "qb-move-archive";
        QStringList arguments{QString::fromLatin1(direction), QStringLiteral("--home"),
                              QString::fromStdString(where.home.string()),
                              QStringLiteral("--db-port"), QString::number(port)};
        if (installed) {
            const fs::path copy = where.app / "bin" / "qb-move-archive";
            fs::copy_file(built, copy, fs::copy_options::overwrite_existing);
            process.setProgram(QString::fromStdString(copy.string()));
            process.setWorkingDirectory(QString::fromStdString((where.app / "bin").string()));
        } else {
            process.setProgram(QString::fromStdString(built.string()));
            arguments << QStringLiteral("--app-dir") << QString::fromStdString(where.app.string());
        }
        process.setArguments(arguments);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start();
        Tool t;
        if (!process.waitForFinished(600000)) {
            process.kill();
            process.waitForFinished();
        }
        t.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        t.output = process.readAll().toStdString();
        return t;
    }

    // Every file of the home, settings and logs included: none may hold the password.
    static void expect_password_nowhere(const AppDirs& where, const std::string& password) {
        for (const auto& entry : fs::recursive_directory_iterator(where.home)) {
            if (!entry.is_regular_file() || entry.path().filename() == "archive.secret") continue;
            if (entry.path().string().find("/data/") != std::string::npos) continue;
            const std::string text = read_text(entry.path());
            EXPECT_EQ(text.find(password), std::string::npos) << entry.path();
            EXPECT_EQ(text.find(uri_encode(password)), std::string::npos) << entry.path();
        }
    }

    static std::string clean_uri() {
        return "mongodb://archivist@" + _deployment->hosts() +
               "/?authSource=admin&retryWrites=true&connectTimeoutMS=4000&appname=qb-test";
    }

    static inline std::string _reason;
    static inline std::unique_ptr<QTemporaryDir> _root;
    static inline std::unique_ptr<ExternalDeployment> _deployment;
    AppDirs dirs;
    int port = 0;
};

TEST_F(ExternalArchiveTest, StartUpUsesTheDeploymentAndLaunchesNoServer) {
    point_at(dirs, _deployment->uri());
    const Outcome r = run_harness(dirs);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(r.boxes.empty()) << r.output;
    ASSERT_EQ(r.windows.size(), 1u) << r.output;
    // Nothing provisioned or started in the workspace, and the deployment is still up.
    EXPECT_FALSE(fs::exists(dirs.db_dir()));
    EXPECT_FALSE(fs::exists(dirs.workspace() / "log" / "db.log"));
    EXPECT_TRUE(loopback_port_open(_deployment->server.port()));
    const std::string log = read_text(dirs.app_log());
    EXPECT_NE(log.find("已连接外部数据库 " + _deployment->hosts()), std::string::npos) << log;
    EXPECT_EQ(log.find("正在启动数据库"), std::string::npos) << log;

    const std::string settings = read_text(dirs.home / ".quillbrook" / "setting.json");
    EXPECT_NE(settings.find("\"archive_uri\": \"" + clean_uri() + "\""), std::string::npos)
        << settings;
    expect_password_nowhere(dirs, ExternalDeployment::kPassword);
}

TEST_F(ExternalArchiveTest, AnUnreachableHostOrARefusedLoginHasItsOwnBoxThenTheSettings) {
    const int silent = free_loopback_port();
    const std::string wrong = "Wrong:Pa55word";
    struct Case {
        const char* name;
        std::string uri;
        std::string hosts;
        QString says;
    };
    const std::vector<Case> cases{
        {"refused login", _deployment->uri(wrong), _deployment->hosts(),
         QStringLiteral(" 拒绝登录")},
        {"unreachable host",
         "mongodb://archivist:" + uri_encode(wrong) + "@127.0.0.1:" + std::to_string(silent) +
             "/?authSource=admin",
         "127.0.0.1:" + std::to_string(silent), QStringLiteral(" 没有响应")},
        {"string the driver refuses",
         "mongodb://archivist:" + uri_encode(wrong) + "@127.0.0.1:" + std::to_string(silent) +
             "/?tls=maybe",
         "127.0.0.1:" + std::to_string(silent), QStringLiteral(" 的连接地址无效")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppDirs home;
        point_at(home, c.uri);
        const auto started = std::chrono::steady_clock::now();
        const Outcome r = run_harness(home);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count();
        std::printf("%s: %lld s to the box\n", c.name, static_cast<long long>(seconds));
        EXPECT_EQ(r.exit_code, 1) << r.output;
        EXPECT_TRUE(r.windows.empty());
        ASSERT_EQ(r.boxes.size(), 1u) << r.output;
        EXPECT_EQ(r.boxes[0][2], QStringLiteral("错误"));
        const QString message = r.boxes[0][3];
        EXPECT_TRUE(message.startsWith(QStringLiteral("外部数据库错误: 外部数据库 ") +
                                       QString::fromStdString(c.hosts) + c.says))
            << message.toStdString();
        EXPECT_FALSE(message.contains(QStringLiteral("端口已被占用")));
        EXPECT_FALSE(message.contains(QString::fromStdString(wrong)));
        // The settings page opens so that the address can be mended.
        ASSERT_EQ(r.settings.size(), 1u) << r.output;
        EXPECT_EQ(r.settings[0][0], QStringLiteral("墨舟 - 设置"));
        EXPECT_EQ(r.settings[0][1], QStringLiteral("1"));
        EXPECT_EQ(r.settings[0][2], QString::fromStdString(c.hosts));
        expect_password_nowhere(home, wrong);
    }
}

// 10,000 topics in a bundled archive go to the deployment and come back into another
// workspace; a second run adds nothing and the sources keep everything.
TEST_F(ExternalArchiveTest, TheMoveCommandCopiesBothWaysOnceAndChecksTheCounts) {
    constexpr int kTopics = 10000;
    constexpr std::int64_t kGroup = 77000123;
    // The bundled archive of the first workspace, seeded in bulk.
    ASSERT_EQ(BundledDbServer::provision(dirs.db_dir()), "");
    {
        BundledDbServer seed;
        ASSERT_EQ(seed.start(dirs.db_dir(), dirs.workspace() / "log" / "seed.log", port), "");
        ConfigOptions o;
        o.home_dir = dirs.home;
        o.app_dir = dirs.app;
        o.db_port = port;
        Config c(o);
        init_client(c.bundled_db_uri(), false);
        ensure_indexes();
        for (int first = 0; first < kTopics; first += 2000) {
            std::vector<nlohmann::json> batch;
            for (int i = first; i < first + 2000; ++i)
                batch.push_back({{"topic_id", 9100000000LL + i},
                                 {"group", {{"group_id", kGroup}}},
                                 {"type", i % 10 == 0 ? "q&a" : "talk"},
                                 {"talk", {{"text", "话题 " + std::to_string(i)}}},
                                 {"create_time", "2024-05-01T18:30:00.000+0800"}});
            ASSERT_EQ(bulk_save_topics(batch).second, 0);
        }
        close_client();
    }
    point_at(dirs, _deployment->uri());

    auto counts = [](const std::string& uri, bool external) {
        init_client(uri, external);
        const auto n = std::make_pair(count_talk("", kGroup), count_qa("", kGroup));
        close_client();
        return n;
    };
    const auto expected =
        std::make_pair<std::int64_t, std::int64_t>(kTopics * 9 / 10, kTopics / 10);

    const Tool out = move(dirs, "--to-external");
    ASSERT_EQ(out.exit_code, 0) << out.output;
    EXPECT_NE(out.output.find("共新增 10000 条文档"), std::string::npos) << out.output;
    EXPECT_EQ(counts(_deployment->uri(), true), expected);
    const Tool again = move(dirs, "--to-external");
    ASSERT_EQ(again.exit_code, 0) << again.output;
    EXPECT_NE(again.output.find("共新增 0 条文档"), std::string::npos) << again.output;
    EXPECT_EQ(counts(_deployment->uri(), true), expected);

    // Back into a workspace that has no archive yet: it is provisioned, then filled.
    AppDirs other;
    point_at(other, _deployment->uri());
    const Tool back = move(other, "--to-bundled");
    ASSERT_EQ(back.exit_code, 0) << back.output;
    EXPECT_NE(back.output.find("共新增 10000 条文档"), std::string::npos) << back.output;
    const Tool back_again = move(other, "--to-bundled");
    ASSERT_EQ(back_again.exit_code, 0) << back_again.output;
    EXPECT_NE(back_again.output.find("共新增 0 条文档"), std::string::npos) << back_again.output;

    // Both bundled archives hold everything (nothing deleted from the first).
    for (const AppDirs* where : {&dirs, &other}) {
        BundledDbServer check;
        ASSERT_EQ(check.start(where->db_dir(), where->workspace() / "log" / "check.log", port), "");
        ConfigOptions o;
        o.home_dir = where->home;
        o.app_dir = where->app;
        o.db_port = port;
        Config c(o);
        c.load_setting();
        EXPECT_EQ(counts(c.bundled_db_uri(), false), expected);
    }
    expect_password_nowhere(dirs, ExternalDeployment::kPassword);
    expect_password_nowhere(other, ExternalDeployment::kPassword);
}

// Run from the application directory's bin/ without --app-dir, as the README says: it finds
// the server and the provisioning helper beside itself.
TEST_F(ExternalArchiveTest, TheMoveCommandRunsFromItsInstalledFolder) {
    point_at(dirs, _deployment->uri());
    const Tool t = move(dirs, "--to-bundled", true);
    EXPECT_EQ(t.exit_code, 0) << t.output;
    EXPECT_EQ(t.output.find("无法启动"), std::string::npos) << t.output;
    EXPECT_NE(t.output.find("数量核对无误"), std::string::npos) << t.output;
    // The workspace's own archive was provisioned and started from the installed folder.
    EXPECT_TRUE(fs::exists(dirs.db_dir() / "zsxq.credential"));
}

TEST_F(ExternalArchiveTest, TheMoveCommandRefusesWithoutAnExternalArchive) {
    const Tool t = move(dirs, "--to-external");
    EXPECT_EQ(t.exit_code, 1);
    EXPECT_NE(t.output.find("尚未设置外部数据库"), std::string::npos) << t.output;
}

}  // namespace
