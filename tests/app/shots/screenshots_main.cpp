// Saves a PNG of the main window on each page, and of the windows a page opens, with a seeded
// archive: qb_screenshots OUTPUT_DIR. scripts/screenshots.sh runs it under Xvfb.
//
// Each shot is one entry of shots(): a name and a function that brings the application into
// the state to show and returns the window to capture (the main window, a dialog, ...).
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_fixture.h"
#include "core/config.h"
#include "core/log.h"
#include "eventually.h"
#include "store/repository.h"
#include "ui/app.h"
#include "ui/frame/download_frame.h"
#include "ui/frame/planet_links_frame.h"
#include "ui/frame/stats_frame.h"
#include "ui/startup.h"

namespace {

using namespace app_test;

constexpr std::int64_t kGroup = 51122255;

struct Shot {
    std::string name;
    std::function<QWidget*(App&)> prepare;
};

// Lets layouts, timers (the log view's 100 ms drain) and repaints settle.
void settle(int ms = 300) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

QWidget* page(App& app, const char* name) {
    app.select_frame_by_name(name);
    return &app;
}

std::vector<Shot> shots() {
    return {
        {"download",
         [](App& app) -> QWidget* {
             auto engine = get_logger("spider");
             engine->info("开始启动浏览器");
             engine->info("打开链接: https://wx.zsxq.com/group/51122255");
             engine->info("等待15秒进行登陆认证");
             engine->info("开启新一轮数据下载");
             engine->info("本轮数据处理完毕");
             engine->info("暂停3秒");
             return page(app, "download");
         }},
        {"download-add-link",
         [](App& app) -> QWidget* {
             page(app, "download");
             PlanetLinksFrame* bar = app.download_frame->links_bar();
             bar->_open_addlink_window();
             return bar->addlink_window();
         }},
        {"search", [](App& app) { return page(app, "search"); }},
        {"export", [](App& app) { return page(app, "export"); }},
        {"stats",
         [](App& app) -> QWidget* {
             page(app, "stats");
             StatsFrame* stats = app.stats_frame;
             stats->_planet_menu->setCurrentIndex(
                 stats->_planet_menu->findText(QStringLiteral("读书星球")));
             eventually_with_events([stats] { return !stats->busy(); });
             return &app;
         }},
        {"setting", [](App& app) { return page(app, "setting"); }},
        {"help", [](App& app) { return page(app, "help"); }},
    };
}

nlohmann::json talk(std::int64_t id, const std::string& text, const std::string& time) {
    return {{"topic_id", id},
            {"group", {{"group_id", kGroup}, {"name", "读书星球"}}},
            {"type", "talk"},
            {"talk", {{"owner", {{"user_id", 7001}, {"name", "星主"}}}, {"text", text}}},
            {"likes_count", 3},
            {"comments_count", 1},
            {"show_comments", {{{"owner", {{"name", "读者"}}}, {"text", "谢谢分享"}}}},
            {"create_time", time}};
}

// An archive as a user has it after a few captures: two saved links and some topics.
std::string seed(const AppDirs& dirs, int port) {
    ConfigOptions options;
    options.home_dir = dirs.home;
    options.app_dir = dirs.app;
    options.db_port = port;
    Config& c = new_config(options);
    std::string failed = BundledDbServer::provision(c.db_dir());
    if (!failed.empty()) return failed;
    BundledDbServer server;
    failed = server.start(c.db_dir(), c.db_log_file(), port);
    if (!failed.empty()) return failed;
    init_client();
    ensure_indexes();
    PlanetLink other = PlanetLink::create("投资笔记", c.web_base_url() + "group/88888888");
    other.last_used = QDateTime::currentDateTimeUtc().addDays(-3);
    add_planet_link(other);
    add_planet_link(PlanetLink::create("读书星球", c.web_base_url() + "group/51122255"));
    nlohmann::json topics = nlohmann::json::array(
        {talk(1001, "本周读完了《长安的荔枝》，推荐给大家。", "2024-05-20T10:30:00.000+0800"),
         talk(1002, "五月书单：历史、科普和小说各两本。", "2024-05-12T21:05:00.000+0800"),
         {{"topic_id", 1003},
          {"group", {{"group_id", kGroup}}},
          {"type", "q&a"},
          {"question", {{"text", "怎样养成每天阅读的习惯？"}, {"owner", {{"name", "新人"}}}}},
          {"answer", {{"text", "从每天十页开始。"}, {"owner", {{"name", "星主"}}}}},
          {"answered", true},
          {"create_time", "2024-05-02T08:00:00.000+0800"}}});
    // Earlier months for the statistics page, April left out.
    for (int i = 0; i < 12; ++i)
        topics.push_back(talk(1100 + i, "读书笔记 " + std::to_string(i),
                              i < 7 ? "2024-02-1" + std::to_string(i) + "T09:00:00.000+0800"
                                    : "2024-03-0" + std::to_string(i - 6) + "T20:00:00.000+0800"));
    bulk_save_topics(topics);
    close_client();
    server.stop();
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    int qt_argc = 1;
    QApplication qt(qt_argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);

    AppDirs dirs;
    const int port = free_loopback_port();
    const std::string failed = seed(dirs, port);
    if (!failed.empty()) {
        std::fprintf(stderr, "cannot seed the archive: %s\n", failed.c_str());
        return 1;
    }

    AppOptions options;
    options.config.home_dir = dirs.home;
    options.config.app_dir = dirs.app;
    options.config.db_port = port;
    int saved = 0;
    const std::vector<Shot> all = shots();
    options.on_window = [&](App& app) {
        settle();
        for (std::size_t i = 0; i < all.size(); ++i) {
            QPointer<QWidget> window = all[i].prepare(app);
            settle();
            if (!window) {
                std::fprintf(stderr, "%s: nothing to capture\n", all[i].name.c_str());
                continue;
            }
            const QString file = QStringLiteral("%1/%2-%3.png")
                                     .arg(out)
                                     .arg(i + 1, 2, 10, QLatin1Char('0'))
                                     .arg(QString::fromStdString(all[i].name));
            if (window->grab().save(file)) {
                std::printf("%s\n", file.toLocal8Bit().constData());
                ++saved;
            }
            if (window != &app) window->close();
            settle(100);
        }
        app.close();
    };
    const int status = run_app(options);
    return status == 0 && saved == int(all.size()) ? 0 : 1;
}
