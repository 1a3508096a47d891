#include <QLineEdit>
#include <QProcess>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cstdlib>

#include "app_fixture.h"
#include "core/config.h"
#include "export/export.h"
#include "external_deployment.h"
#include "jobs/relocation.h"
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

    AppOptions options_for(int db_port) const {
        AppOptions options;
        options.config.home_dir = dirs.home;
        options.config.app_dir = dirs.app;
        options.config.web_base_url = web;
        options.config.api_url = api;
        options.config.db_port = db_port;
        options.extra_browser_args = {"--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"};
        if (!std::getenv("DISPLAY")) options.extra_browser_args.push_back("--headless=new");
        return options;
    }

    // Adds the group link, opens it, waits for one finished round, stops the browser.
    void capture_one_round(App& app, std::int64_t& stored) {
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
    }

    static QPushButton* button(QWidget& in, const char* name) {
        return in.findChild<QPushButton*>(QString::fromLatin1(name));
    }

    AppDirs dirs;
    QProcess webapp;
    std::string web, api;
};

TEST_F(EndToEnd, AddALinkCaptureOneRoundStopAndQuit) {
    AppOptions options = options_for(free_loopback_port());
    bool window = false;
    std::int64_t stored = 0;
    options.on_window = [&](App& app) {
        window = true;
        capture_one_round(app, stored);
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

// The same work on an archive in a deployment of the user's own: capture, search, export and a
// workspace move, which leaves the deployment running where it is.
TEST_F(EndToEnd, CaptureSearchExportAndMoveOnAnExternalArchive) {
    QTemporaryDir root;
    ExternalDeployment deployment;
    ASSERT_EQ(deployment.start(root.path().toStdString()), "");
    const long long deployment_pid = deployment.server.pid();
    {
        ConfigOptions o;
        o.home_dir = dirs.home;
        o.app_dir = dirs.app;
        Config c(o);
        c.load_setting();
        c.set_external_archive(deployment.uri());
        c.save_setting();
    }
    AppOptions options = options_for(free_loopback_port());
    const fs::path moved = dirs.home / "elsewhere";
    std::int64_t stored = 0, found = 0, after_move = 0;
    std::vector<TaskMessage> messages;
    ExportPaths exported;
    options.on_window = [&](App& app) {
        capture_one_round(app, stored);
        if (stored > 0) {
            auto talks = search_talk("", 0, 1, kGroup).to_vector();
            found = count_talk("", kGroup) + count_qa("", kGroup);
            if (!talks.empty()) exported = export_talk(config().export_dir(), talks[0]);
            TaskQueue queue;
            migrate_workspace(moved, queue, default_relocation_steps());
            while (auto m = queue.get_nowait()) messages.push_back(*m);
            after_move = count_talk("", kGroup) + count_qa("", kGroup);
        }
        app.close();
    };

    EXPECT_EQ(run_app(options), 0);
    EXPECT_GE(stored, 5);
    EXPECT_EQ(found, stored);
    for (const fs::path& file : {exported.markdown, exported.docx, exported.pdf}) {
        EXPECT_TRUE(file.string().rfind(dirs.workspace().string(), 0) == 0) << file;
        EXPECT_GT(fs::exists(moved / fs::relative(file, dirs.workspace()))
                      ? fs::file_size(moved / fs::relative(file, dirs.workspace()))
                      : 0,
                  0u)
            << file;
    }
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().kind, TaskKind::success) << messages.back().text;
    EXPECT_EQ(after_move, stored);
    // The deployment kept running, untouched; no bundled server ever had a database here.
    EXPECT_EQ(deployment.server.pid(), deployment_pid);
    EXPECT_TRUE(loopback_port_open(deployment.server.port()));
    EXPECT_TRUE(fs::is_directory(deployment.dbpath));
    EXPECT_FALSE(fs::exists(moved / "data" / "mongo"));
    const std::string log = read_text(moved / "log" / "app.log");
    EXPECT_NE(log.find("已连接外部数据库 " + deployment.hosts()), std::string::npos);
    EXPECT_EQ(log.find("正在启动数据库"), std::string::npos);
    EXPECT_EQ(log.find(ExternalDeployment::kPassword), std::string::npos);
    EXPECT_EQ(log.find(uri_encode(ExternalDeployment::kPassword)), std::string::npos);
}

}  // namespace
