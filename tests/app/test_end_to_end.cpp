#include <QLineEdit>
#include <QProcess>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cstdlib>

#include "app_fixture.h"
#include "store/repository.h"
#include "ui/app.h"
#include "ui/frame/download_frame.h"
#include "ui/frame/planet_links_frame.h"
#include "ui/startup.h"
#include "ui_support.h"

namespace {

using namespace app_test;

constexpr std::int64_t kGroup = 51122255;  // what the fake web app serves

// The real program in this process: its own database server and the real browser on the fake
// web app, driven through the main window as a user would.
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/chromium") || !fs::exists("/usr/bin/chromedriver"))
            GTEST_SKIP() << "chromium and chromedriver are not installed";
        const std::string reason = BundledDbServer::unavailable_reason();
        ASSERT_TRUE(reason.empty()) << reason;
        webapp.setProgram(QStringLiteral("/usr/bin/python3"));
        webapp.setArguments({QStringLiteral(QB_SOURCE_DIR "/tests/fixtures/fake_webapp.py")});
        webapp.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        webapp.start();
        ASSERT_TRUE(webapp.waitForStarted(5000));
        ASSERT_TRUE(webapp.waitForReadyRead(10000));
        const QStringList ready = QString::fromUtf8(webapp.readLine()).trimmed().split(u' ');
        ASSERT_EQ(ready.size(), 3);
        web = "http://127.0.0.1:" + ready[1].toStdString() + "/";
        api = "http://127.0.0.1:" + ready[2].toStdString() + "/";

        // What the install step and the user left: the browser in the workspace, short waits.
        fs::create_directories(dirs.workspace() / "chrome-linux64");
        fs::create_symlink("/usr/bin/chromium", dirs.workspace() / "chrome-linux64" / "chrome");
        write_text(dirs.home / ".quillbrook" / "setting.json",
                   "{\n  \"time_login_wait\": 1,\n  \"time_wait_scratch\": 1\n}");
    }

    void TearDown() override {
        if (webapp.state() != QProcess::NotRunning) {
            webapp.closeWriteChannel();
            if (!webapp.waitForFinished(5000)) webapp.kill();
            webapp.waitForFinished(2000);
        }
    }

    static QPushButton* button(QWidget& in, const char* name) {
        return in.findChild<QPushButton*>(QString::fromLatin1(name));
    }

    AppDirs dirs;
    QProcess webapp;
    std::string web, api;
};

TEST_F(EndToEnd, AddALinkCaptureOneRoundStopAndQuit) {
    AppOptions options;
    options.config.home_dir = dirs.home;
    options.config.app_dir = dirs.app;
    options.config.web_base_url = web;
    options.config.api_url = api;
    options.config.db_port = BundledDbServer::free_port();
    options.extra_browser_args = {"--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"};
    if (!std::getenv("DISPLAY")) options.extra_browser_args.push_back("--headless=new");

    bool window = false;
    std::int64_t stored = 0;
    auto drive = [&](App& app) {
        DownloadFrame& page = *app.download_frame;
        auto view = [&] { return page.log_box()->toPlainText(); };

        button(app, "add_planet")->click();
        AddLinkWindow* dialog = page.links_bar()->addlink_window();
        ASSERT_NE(dialog, nullptr);
        dialog->name_entry->setText(QStringLiteral("测试星球"));
        dialog->link_entry->setText(QString::fromStdString(web + "group/51122255"));
        button(*dialog, "add")->click();
        ASSERT_TRUE(wait_until([&] { return page.links_bar()->addlink_window() == nullptr; }));
        ASSERT_EQ(page.links_bar()->shown_text(), QStringLiteral("测试星球"));

        button(app, "open_planet")->click();
        EXPECT_TRUE(wait_until(
            [&] { return view().contains(QStringLiteral(" - INFO  - 本轮数据处理完毕\n")); },
            120000))
            << view().toStdString();
        stored = count_talk("", kGroup) + count_qa("", kGroup);

        button(app, "stop_download")->click();
        EXPECT_TRUE(wait_until(
            [&] {
                return !page.spider.session_active() &&
                       view().contains(QStringLiteral(" - INFO  - 退出浏览器\n"));
            },
            120000))
            << view().toStdString();
        EXPECT_EQ(page.spider.browser(), nullptr);
    };
    options.on_window = [&](App& app) {
        window = true;
        drive(app);
        app.close();  // also when a step above failed, so the program ends
    };

    const int status = run_app(options);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(window);
    // The first topic list of the group page holds five topics.
    EXPECT_GE(stored, 5);

    const std::string log = read_text(dirs.app_log());
    for (const std::string& line : std::vector<std::string>{
             "正在启动数据库", "打开链接: " + web + "group/51122255", "开启新一轮数据下载",
             "本轮数据处理完毕", "等待退出浏览器", "退出浏览器", "数据库已停止"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

}  // namespace
