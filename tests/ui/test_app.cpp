#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "capture_fakes.h"

#include "store_fixture.h"
#include "ui/app.h"
#include "ui/frame/download_frame.h"
#include "ui/frame/export_frame.h"
#include "ui/frame/help_frame.h"
#include "ui/frame/search_frame.h"
#include "ui/frame/setting_frame.h"
#include "ui/frame/stats_frame.h"
#include "ui/theme.h"
#include "ui_support.h"

namespace {

// The main window's download page reads the saved links: every window here has an archive.
class MainWindow : public StoreTest {};

QString background_of(QPushButton* button) {
    const QString sheet = button->styleSheet();
    const int at = sheet.indexOf(QStringLiteral("background: "));
    return sheet.mid(at + 12, sheet.indexOf(QLatin1Char(';'), at) - at - 12);
}

TEST_F(MainWindow, FixedWidthGrowableHeightAndDownloadSelectedFirst) {
    QPointer<App> app = new App;
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(app->windowTitle(), QStringLiteral("墨舟"));
    EXPECT_EQ(app->minimumSize(), QSize(800, 600));
    EXPECT_EQ(app->maximumSize(), QSize(800, std::max(600, screen.height())));
    EXPECT_EQ(app->size(), QSize(800, 600));
    EXPECT_EQ(app->geometry().topLeft(),
              QPoint((screen.width() - 800) / 2, (screen.height() - 600) / 2));
    EXPECT_TRUE(app->isVisible());
    EXPECT_TRUE(open_windows<SplashScreen>().empty());

    EXPECT_EQ(app->selected_frame(), "download");
    EXPECT_TRUE(app->download_frame->isVisible());
    for (QWidget* page :
         std::vector<QWidget*>{app->search_frame, app->export_frame, app->stats_frame,
                               app->setting_frame, app->help_frame}) {
        EXPECT_FALSE(page->isVisible()) << page->objectName().toStdString();
    }
    const QString selected = css(pick(gray(75), gray(25)));
    struct Nav {
        const char* button;
        const char* text;
    };
    for (const Nav& n : std::vector<Nav>{{"nav_download", "下载"},
                                         {"nav_search", "搜索"},
                                         {"nav_export", "导出"},
                                         {"nav_stats", "统计"},
                                         {"nav_setting", "设置"},
                                         {"nav_help", "帮助"}}) {
        auto* button = app->findChild<QPushButton*>(QString::fromLatin1(n.button));
        ASSERT_NE(button, nullptr) << n.button;
        EXPECT_EQ(button->text(), QString::fromUtf8(n.text));
        EXPECT_EQ(button->height(), 40);
        EXPECT_EQ(background_of(button), std::string(n.button) == "nav_download"
                                             ? selected
                                             : QStringLiteral("transparent"))
            << n.button;
    }
    app->on_quit();
    ASSERT_TRUE(wait_until([&] { return app.isNull(); }));
}

TEST_F(MainWindow, SidebarShowsTheWholeHeadingWithItsSpaceAndFullWidthButtons) {
    QPointer<App> app = new App;
    ASSERT_TRUE(wait_until([&] { return app->isVisible(); }));
    auto* heading = app->findChild<QLabel*>(QStringLiteral("heading"));
    auto* sidebar = app->findChild<QWidget*>(QStringLiteral("sidebar"));
    ASSERT_NE(heading, nullptr);
    const QFontMetrics metrics(heading->font());
    const QSize text = metrics.size(0, heading->text());
    EXPECT_EQ(heading->font().pixelSize(), 15);
    EXPECT_TRUE(heading->font().bold());
    // 20 px on every side of the text.
    EXPECT_GE(heading->width(), text.width() + 40);
    EXPECT_GE(heading->height(), text.height() + 40);
    EXPECT_TRUE(sidebar->rect().contains(heading->geometry()));
    // One under the other, in this order.
    int above = heading->geometry().top();
    for (const char* name :
         {"nav_download", "nav_search", "nav_export", "nav_stats", "nav_setting", "nav_help"}) {
        auto* button = app->findChild<QPushButton*>(QString::fromLatin1(name));
        EXPECT_EQ(button->width(), sidebar->width()) << name;
        EXPECT_GE(button->width(), 140) << name;
        EXPECT_GT(button->geometry().top(), above) << name;
        above = button->geometry().top();
    }
    app->on_quit();
    ASSERT_TRUE(wait_until([&] { return app.isNull(); }));
}

TEST_F(MainWindow, SwitchingPagesKeepsWhatWasTyped) {
    QPointer<App> app = new App;
    auto* entry = new QLineEdit(app->search_frame);
    struct Step {
        const char* button;
        QWidget* page;
    };
    const std::vector<Step> steps{
        {"nav_search", app->search_frame}, {"nav_export", app->export_frame},
        {"nav_stats", app->stats_frame},   {"nav_setting", app->setting_frame},
        {"nav_help", app->help_frame},     {"nav_download", app->download_frame},
        {"nav_search", app->search_frame}};
    bool typed = false;
    for (const Step& s : steps) {
        app->findChild<QPushButton*>(QString::fromLatin1(s.button))->click();
        EXPECT_TRUE(s.page->isVisible()) << s.button;
        int visible = 0;
        for (QWidget* page :
             std::vector<QWidget*>{app->download_frame, app->search_frame, app->export_frame,
                                   app->stats_frame, app->setting_frame, app->help_frame}) {
            visible += page->isVisible() ? 1 : 0;
        }
        EXPECT_EQ(visible, 1) << s.button;
        auto* button = app->findChild<QPushButton*>(QString::fromLatin1(s.button));
        EXPECT_EQ(background_of(button), css(pick(gray(75), gray(25))));
        if (!typed) {
            entry->setText(QStringLiteral("关键词"));
            typed = true;
        }
    }
    EXPECT_EQ(entry->text(), QStringLiteral("关键词"));
    EXPECT_TRUE(entry->isVisible());
    // The statistics page counted when it came up; its worker ends before the archive goes.
    EXPECT_TRUE(wait_until([&] { return !app->stats_frame->busy(); }));
    app->on_quit();
    ASSERT_TRUE(wait_until([&] { return app.isNull(); }));
}

TEST_F(MainWindow, CloseWithoutBrowserQuitsAtOnce) {
    QPointer<App> app = new App;
    app->close();
    ASSERT_TRUE(wait_until([&] { return app.isNull(); }));
}

// A browser in the middle of a round: its one topic-list body is held until released.
class RoundBrowser : public FakeBrowser {
public:
    std::mutex mutex;
    std::condition_variable changed;
    bool in_round = false;
    bool released = false;
    std::atomic<bool> quit_after_release{false};
    std::atomic<bool> quit_seen{false};
    int height = 0;
    bool log_read = false;

    nlohmann::json execute_script(const std::string&) override { return height += 100; }
    nlohmann::json get_log(const std::string&) override {
        if (std::exchange(log_read, true)) return nlohmann::json::array();
        return nlohmann::json::array(
            {perf_entry("Network.responseReceived", "XHR",
                        config().api_url() + "v2/groups/42/topics?count=20", "r1")});
    }
    nlohmann::json execute_cdp_cmd(const std::string&, const nlohmann::json&) override {
        std::unique_lock lock(mutex);
        in_round = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        return {{"body", "{}"}};
    }
    void quit() override {
        std::lock_guard lock(mutex);
        quit_after_release = released;
        quit_seen = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
    bool wait_in_round() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return in_round; });
    }
};

// Closing the window during a round hides it at once and leaves the UI thread free; the round
// ends and the browser closes in the background, then the window goes.
TEST_F(MainWindow, ClosingDuringARoundHidesTheWindowAndEndsInTheBackground) {
    config().update_setting([](Setting& s) {
        s.time_login_wait = 0;
        s.allow_automatic_download = true;
    });
    for (const PlanetLink& l : list_planet_links()) delete_planet_link(l.name);
    add_planet_link(PlanetLink::create("测试星球", config().web_base_url() + "group/42"));
    QPointer<App> app = new App;
    auto browser = std::make_shared<RoundBrowser>();
    app->download_frame->spider.set_browser_factory(
        [browser](const ChromeLaunch&) -> std::shared_ptr<Browser> { return browser; });
    app->findChild<QPushButton*>(QStringLiteral("open_planet"))->click();
    ASSERT_TRUE(browser->wait_in_round());

    app->close();  // returns at once, the round still holding
    EXPECT_FALSE(app->isVisible());
    // The stop has begun on its own thread and waits for the round; the UI thread is free.
    ASSERT_TRUE(wait_until([&] {
        return app->download_frame->log_box()->toPlainText().contains(
            QStringLiteral("等待退出浏览器"));
    }));
    EXPECT_FALSE(app.isNull());
    EXPECT_FALSE(browser->quit_seen);
    browser->release();
    ASSERT_TRUE(wait_until([&] { return app.isNull(); }));
    EXPECT_TRUE(browser->quit_seen);
    EXPECT_TRUE(browser->quit_after_release);
    EXPECT_TRUE(wait_for_workers(std::chrono::seconds(60)));
}

TEST(RootWindows, SplashIsCentredWithItsTextAboveTheBar) {
    QWidget owner;
    SplashScreen splash(&owner, QStringLiteral("正在启动..."));
    splash.show();
    ASSERT_TRUE(wait_until([&] { return splash.isVisible(); }));
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(splash.geometry(),
              QRect((screen.width() - 400) / 2, (screen.height() - 150) / 2, 400, 150));
    EXPECT_TRUE(splash.windowFlags().testFlag(Qt::FramelessWindowHint));
    auto* label = splash.findChild<QLabel*>(QStringLiteral("label"));
    auto* bar = splash.findChild<QProgressBar*>(QStringLiteral("progress"));
    EXPECT_EQ(label->text(), QStringLiteral("正在启动..."));
    EXPECT_EQ(bar->size(), QSize(300, 20));
    // 20 px below the text and 10 above the bar.
    EXPECT_GE(bar->geometry().top() - label->geometry().bottom() - 1, 30);
    EXPECT_EQ(bar->value(), 0);
    splash.update_progress(0.6);
    EXPECT_EQ(bar->value(), bar->maximum() * 6 / 10);
}

TEST(RootWindows, HiddenAppIsCentredAndInvisible) {
    HiddenApp hidden;
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_FALSE(hidden.isVisible());
    EXPECT_EQ(hidden.geometry(),
              QRect((screen.width() - 800) / 2, (screen.height() - 600) / 2, 800, 600));
}

TEST(Theme, NamedGreysMatchTheToolkit) {
    EXPECT_EQ(css(gray(95)), QStringLiteral("#f2f2f2"));
    EXPECT_EQ(css(gray(80)), QStringLiteral("#cccccc"));
    EXPECT_EQ(css(gray(75)), QStringLiteral("#bfbfbf"));
    EXPECT_EQ(css(gray(25)), QStringLiteral("#404040"));
    EXPECT_EQ(css(gray(10)), QStringLiteral("#1a1a1a"));
}

}  // namespace
