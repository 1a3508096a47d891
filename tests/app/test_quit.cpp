// Quitting in the middle of a capture, from outside, as a user does it: the real program in a
// process of its own, with its database server, the real browser and the fake web app.
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "app_fixture.h"
#include "core/config.h"
#include "store/repository.h"

namespace {

using namespace app_test;

bool process_alive(long long pid) {
    if (pid <= 0 || ::kill(pid_t(pid), 0) != 0) return false;
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// Topics stored for the first time, by the log's save lines.
long long newly_saved(const std::string& log) {
    static const std::regex line("成功保存了(\\d+)条数据, 其中有(\\d+)条重复");
    long long total = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it)
        total += std::stoll((*it)[1]) - std::stoll((*it)[2]);
    return total;
}

TEST(Quit, ClosingTheWindowDuringARoundEndsEverythingAndKeepsTheRound) {
    if (!fs::exists("/usr/bin/chromium") || !fs::exists("/usr/bin/chromedriver"))
        GTEST_SKIP() << "chromium and chromedriver are not installed";
    const std::string reason = BundledDbServer::unavailable_reason();
    ASSERT_TRUE(reason.empty()) << reason;
    AppDirs dirs;
    QTemporaryDir tmp;
    QTemporaryDir runtime;
    ASSERT_TRUE(tmp.isValid());

    QProcess webapp;
    webapp.setProgram(QStringLiteral("/usr/bin/python3"));
    webapp.setArguments({QStringLiteral(QB_SOURCE_DIR "/tests/fixtures/fake_webapp.py")});
    webapp.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    webapp.start();
    ASSERT_TRUE(webapp.waitForStarted(5000));
    ASSERT_TRUE(webapp.waitForReadyRead(10000));
    const QStringList ready = QString::fromUtf8(webapp.readLine()).trimmed().split(u' ');
    ASSERT_EQ(ready.size(), 3);
    const std::string web = "http://127.0.0.1:" + ready[1].toStdString() + "/";
    const std::string api = "http://127.0.0.1:" + ready[2].toStdString() + "/";
    // Every image takes seconds: a round lasts far longer than a user waits for a window.
    {
        QProcess control;
        control.start(QStringLiteral("/usr/bin/python3"),
                      {QStringLiteral("-c"),
                       QString::fromStdString("import urllib.request; urllib.request.urlopen('" +
                                              api + "_control?image_delay=2').read()")});
        ASSERT_TRUE(control.waitForFinished(10000));
        ASSERT_EQ(control.exitCode(), 0);
    }

    fs::create_directories(dirs.workspace() / "chrome-linux64");
    fs::create_symlink("/usr/bin/chromium", dirs.workspace() / "chrome-linux64" / "chrome");
    write_text(dirs.home / ".quillbrook" / "setting.json",
               "{\n  \"time_login_wait\": 1,\n  \"time_wait_scratch\": 1\n}");
    const int port = free_loopback_port();

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), tmp.path());
    // Qt makes its runtime folder in the temporary folder when none is set; that one is not
    // the browser's to remove.
    if (!env.contains(QStringLiteral("XDG_RUNTIME_DIR")))
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    program.setProcessEnvironment(env);
    program.setProgram(QStringLiteral(QB_QUIT_HARNESS));
    QStringList args{QStringLiteral("--home"),
                     QString::fromStdString(dirs.home.string()),
                     QStringLiteral("--app-dir"),
                     QString::fromStdString(dirs.app.string()),
                     QStringLiteral("--db-port"),
                     QString::number(port),
                     QStringLiteral("--web"),
                     QString::fromStdString(web),
                     QStringLiteral("--api"),
                     QString::fromStdString(api),
                     QStringLiteral("--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1")};
    if (!std::getenv("DISPLAY")) args << QStringLiteral("--headless=new");
    program.setArguments(args);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start();
    ASSERT_TRUE(program.waitForStarted(10000));
    const bool finished = program.waitForFinished(300000);
    if (!finished) {
        program.kill();
        program.waitForFinished();
    }
    ASSERT_TRUE(finished) << "the program did not end";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);

    std::map<QString, QStringList> said;
    for (const QString& line : QString::fromUtf8(program.readAllStandardOutput()).split(u'\n')) {
        QStringList fields = line.split(u'\t');
        const QString kind = fields.takeFirst();
        said[kind] = fields;
    }
    const std::string log = read_text(dirs.app_log());
    ASSERT_EQ(said[QStringLiteral("CLOSED")].size(), 5) << log;
    const QStringList closed = said[QStringLiteral("CLOSED")];
    EXPECT_LT(closed[0].toInt(), 1000) << "closing took " << closed[0].toStdString() << " ms";
    EXPECT_EQ(closed[1], QStringLiteral("0")) << "the window was still shown";
    ASSERT_EQ(said[QStringLiteral("LOOP")].size(), 1);
    EXPECT_LT(said[QStringLiteral("LOOP")][0].toInt(), 1000) << "the window froze";
    EXPECT_EQ(said[QStringLiteral("EXIT")], QStringList{QStringLiteral("0")});

    // Its children ended with it, each by its own normal end.
    for (int i = 2; i < 5; ++i) {
        EXPECT_GT(closed[i].toLongLong(), 0) << i;
        EXPECT_FALSE(process_alive(closed[i].toLongLong())) << closed[i].toStdString();
    }
    for (const char* line : {"等待退出浏览器", "退出浏览器", "数据库已停止"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(log.find("后台线程未能及时结束"), std::string::npos);
    const auto prefs = nlohmann::json::parse(
        read_text(dirs.workspace() / "data" / "cache" / "Default" / "Preferences"), nullptr, false);
    ASSERT_TRUE(prefs.is_object());
    EXPECT_EQ(prefs["profile"].value("exit_type", ""), "Normal");
    for (const auto& e : fs::directory_iterator(tmp.path().toStdString()))
        ADD_FAILURE() << "left in the temporary folder: " << e.path().filename();

    // Every topic the round received is in the archive.
    const long long saved = newly_saved(log);
    EXPECT_GE(saved, 5) << log;
    ConfigOptions o;
    o.home_dir = dirs.home;
    o.app_dir = dirs.app;
    o.db_port = port;
    Config& c = new_config(o);
    BundledDbServer db;
    ASSERT_EQ(db.start(c.db_dir(), dirs.root / "db-after.log", port), "");
    init_client();
    EXPECT_EQ(count_talk("", 51122255) + count_qa("", 51122255), saved);
    close_client();
    db.stop();

    webapp.closeWriteChannel();
    if (!webapp.waitForFinished(5000)) webapp.kill();
}

}  // namespace
