/*
 * Runs the download page against a fake browser and checks its message boxes, its log view and the
 * life of a session from start to stop. Clicking the page's buttons starts a session on a worker
 * thread, which asks the factory of BrowserStarts for a browser, while the test follows by polling
 * the page, the log view and the recorded starts. Holding the factory lets a test act while a
 * browser is still starting, and that hold has to be lifted before the workers are waited for. The
 * remaining tests cover how a log line is written and which messages reach the view.
 */
#include <QPushButton>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>

#include "capture_fakes.h"
#include "core/log.h"
#include "core/workers.h"
#include "store_fixture.h"
#include "ui/frame/download_frame.h"
#include "ui/frame/planet_links_frame.h"
#include "ui_support.h"

namespace fs = std::filesystem;

namespace {

// A browser whose quit the UI thread may look at while the capture thread calls it.
class WatchedBrowser : public FakeBrowser {
public:
    std::atomic<bool> quit_seen{false};
    bool dead = false;  // as after the user closed the window

    nlohmann::json execute_script(const std::string& script) override {
        // A dead browser is still handed out and counted as a start; the error appears when the
        // session runs its first script.
        if (dead) throw WebDriverException("invalid session id", "invalid session id");
        return FakeBrowser::execute_script(script);
    }
    // Records the call without passing it on to FakeBrowser.
    void quit() override { quit_seen = true; }
};

// Stands in for ChromeDriver: remembers how it was asked to start and can hold the start, as
// a slow browser does.
struct BrowserStarts {
    // Taken by the factory on the session's thread and by count(), release() and browser() on the
    // test's side.
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false;
    bool dead_browsers = false;
    int calls = 0;
    std::string thread_name;
    ChromeLaunch launch;
    std::vector<std::shared_ptr<WatchedBrowser>> made;

    static Spider::BrowserFactory factory(const std::shared_ptr<BrowserStarts>& self) {
        // The lambda holds a share of the record, so a factory kept by a session stays valid even
        // if the fixture has let go of it.
        return [self](const ChromeLaunch& launch) -> std::shared_ptr<Browser> {
            std::unique_lock lock(self->mutex);
            ++self->calls;
            self->launch = launch;
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            self->thread_name = name;
            self->changed.notify_all();
            // Waiting gives up the lock, so count() already returns 1 while the start is being
            // held. The condition is checked again on each wake-up, which makes a stray
            // notification harmless.
            self->changed.wait(lock, [&] { return !self->hold; });
            auto browser = std::make_shared<WatchedBrowser>();
            browser->dead = self->dead_browsers;
            self->made.push_back(browser);
            return browser;
        };
    }
    int count() {
        std::lock_guard lock(mutex);
        return calls;
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            hold = false;
        }
        changed.notify_all();
    }
    std::shared_ptr<WatchedBrowser> browser(std::size_t i) {
        std::lock_guard lock(mutex);
        // Null while a start is held, because the browser is added to the list only after the
        // wait. The index therefore counts browsers made, not calls.
        return i < made.size() ? made[i] : nullptr;
    }
};

class DownloadPageTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A failed ASSERT in the base SetUp leaves just that function, so the failure has to be
        // asked for here before the store is used.
        if (HasFatalFailure()) return;
        config().update_setting([](Setting& s) {
            s.time_login_wait = 0;
            s.allow_automatic_download = true;
        });
        // Begins without links, so a test sees either the request to add one or exactly the link
        // it added itself.
        for (const PlanetLink& l : list_planet_links()) delete_planet_link(l.name);
        main = std::make_unique<QWidget>();
        main->setObjectName(QStringLiteral("main"));
        main->setGeometry(0, 0, 800, 600);
        main->show();
    }

    void TearDown() override {
        // Released first, or a start that is still held would keep its worker busy until the wait
        // below gives up after 60 seconds. The page pointer is cleared because main owns the page
        // and destroys it.
        starts->release();
        page = nullptr;
        main.reset();  // destroys the page, which stops a session nobody stopped
        EXPECT_TRUE(wait_for_workers(std::chrono::seconds(60)));
    }

    void make_page() {
        page = new DownloadFrame(main.get());
        // In place before a click can start a session, so each start goes through the record.
        page->spider.set_browser_factory(BrowserStarts::factory(starts));
        page->show();
    }

    void click(const char* name) {
        auto* button = page->findChild<QPushButton*>(QString::fromLatin1(name));
        // Leaves only click(): a missing button fails the test and is not followed, but the caller
        // carries on.
        ASSERT_NE(button, nullptr) << name;
        button->click();
    }

    QString view() const { return page->log_box()->toPlainText(); }
    bool view_has(const QString& text) const { return view().contains(text); }
    // Waits until the view holds a line "HH:MM:SS - LEVEL - text".
    bool wait_line(const QString& level, const QString& text) {
        // Tied to the start of a line and to its closing newline, so part of a longer message does
        // not count. The level is passed as padded, for example "INFO " with its blank, and
        // escape() makes the text literal.
        const QRegularExpression line(QStringLiteral("(^|\\n)\\d\\d:\\d\\d:\\d\\d - ") +
                                      QRegularExpression::escape(level) + QStringLiteral(" - ") +
                                      QRegularExpression::escape(text) + QStringLiteral("\\n"));
        return wait_until([&] { return line.match(view()).hasMatch(); });
    }

    std::shared_ptr<BrowserStarts> starts = std::make_shared<BrowserStarts>();
    std::unique_ptr<QWidget> main;
    DownloadFrame* page = nullptr;
};

TEST_F(DownloadPageTest, WithoutABrowserEachButtonExplainsWhy) {
    make_page();
    struct Case {
        const char* button;
        QString message;
    };
    const std::vector<Case> cases{
        {"open_planet", QStringLiteral("请先添加一个星球链接")},
        {"start_download", QStringLiteral("浏览器未打开, 请先点击'打开星球'打开浏览器")},
        {"pause_download", QStringLiteral("浏览器未打开, 请先点击'打开星球'打开浏览器")},
        {"stop_download", QStringLiteral("浏览器未打开, 无需退出")},
    };
    BoxAnswerer answerer;
    for (const Case& c : cases) {
        click(c.button);
        ASSERT_FALSE(answerer.seen().empty()) << c.button;
        const SeenBox& box = answerer.seen().back();
        EXPECT_EQ(box.title, QStringLiteral("提示")) << c.button;
        EXPECT_EQ(box.message, c.message) << c.button;
        EXPECT_EQ(box.owner, QStringLiteral("main")) << c.button;
    }
    EXPECT_EQ(answerer.seen().size(), cases.size());
    EXPECT_EQ(starts->count(), 0);
}

TEST_F(DownloadPageTest, OpenRunsTheSessionOnASpiderThreadAndTheButtonsDriveIt) {
    add_planet_link(PlanetLink::create("测试星球", config().web_base_url() + "group/51122255"));
    make_page();
    BoxAnswerer answerer;

    click("open_planet");
    ASSERT_TRUE(wait_until([&] { return page->spider.browser() != nullptr; }));
    EXPECT_TRUE(answerer.seen().empty());
    // Read without the lock, which is fine at this point: the browser is visible to the page only
    // after the factory has returned and finished writing.
    EXPECT_EQ(starts->thread_name, "spider");
    EXPECT_EQ(starts->launch.prefs.at("download.default_directory").get<std::string>(),
              fs::absolute(config().download_dir() / "51122255").string());
    EXPECT_TRUE(wait_line(QStringLiteral("INFO "), QStringLiteral("开始启动浏览器")));

    click("open_planet");
    ASSERT_EQ(answerer.seen().size(), 1u);
    EXPECT_EQ(answerer.seen()[0].message, QStringLiteral("浏览器已打开, 无需重复点击"));
    EXPECT_EQ(starts->count(), 1);

    click("pause_download");
    EXPECT_TRUE(
        wait_line(QStringLiteral("INFO "), QStringLiteral("待当前滞留任务处理完毕后暂停浏览器")));
    click("start_download");
    EXPECT_TRUE(wait_line(QStringLiteral("INFO "), QStringLiteral("恢复浏览器")));
    click("start_download");
    // Counts the text instead of using wait_line, which would be satisfied by the line of the
    // first resume. A second resume is logged again and raises no box.
    ASSERT_TRUE(wait_until([&] { return view().count(QStringLiteral("恢复浏览器")) == 2; }));
    EXPECT_EQ(answerer.seen().size(), 1u);

    // The stop runs on a thread of its own; the page goes on at once.
    click("stop_download");
    EXPECT_TRUE(wait_line(QStringLiteral("INFO "), QStringLiteral("退出浏览器")));
    ASSERT_TRUE(wait_until([&] { return !page->spider.session_active(); }));
    EXPECT_EQ(page->spider.browser(), nullptr);
    EXPECT_TRUE(starts->browser(0)->quit_seen);

    click("stop_download");
    ASSERT_EQ(answerer.seen().size(), 2u);
    EXPECT_EQ(answerer.seen()[1].message, QStringLiteral("浏览器未打开, 无需退出"));
}

TEST_F(DownloadPageTest, ABrowserStillStartingRefusesASecondSession) {
    add_planet_link(PlanetLink::create("测试星球", config().web_base_url() + "group/42"));
    make_page();
    // Set before the click, while no session thread exists that could read it.
    starts->hold = true;
    click("open_planet");
    ASSERT_TRUE(wait_until([&] { return starts->count() == 1; }));

    BoxAnswerer answerer;
    click("open_planet");
    click("start_download");
    ASSERT_EQ(answerer.seen().size(), 2u);
    EXPECT_EQ(answerer.seen()[0].message, QStringLiteral("浏览器已打开, 无需重复点击"));
    // Until its handle is there the buttons treat the browser as closed.
    EXPECT_EQ(answerer.seen()[1].message,
              QStringLiteral("浏览器未打开, 请先点击'打开星球'打开浏览器"));

    starts->release();
    ASSERT_TRUE(wait_until([&] { return page->spider.browser() != nullptr; }));
    EXPECT_EQ(starts->count(), 1);
}

TEST_F(DownloadPageTest, ANewSessionAfterAStopWaitsForTheOldOneAndRuns) {
    add_planet_link(PlanetLink::create("测试星球", config().web_base_url() + "group/42"));
    make_page();
    click("open_planet");
    ASSERT_TRUE(wait_until([&] { return page->spider.browser() != nullptr; }));
    BoxAnswerer answerer;
    click("stop_download");
    // Pressed as soon as the browser is gone, while the old session may still wind down.
    ASSERT_TRUE(wait_until([&] { return page->spider.browser() == nullptr; }));
    click("open_planet");
    // The count goes up at the beginning of a start, before there is a browser, so both conditions
    // are needed before browser(1) is looked at.
    ASSERT_TRUE(wait_until([&] { return starts->count() == 2 && page->spider.browser(); }));
    EXPECT_TRUE(starts->browser(0)->quit_seen);
    EXPECT_FALSE(starts->browser(1)->quit_seen);
    EXPECT_TRUE(answerer.seen().empty());
}

TEST_F(DownloadPageTest, ABrowserClosedByTheUserEndsTheSession) {
    add_planet_link(PlanetLink::create("测试星球", config().web_base_url() + "group/42"));
    starts->dead_browsers = true;
    make_page();
    click("open_planet");
    ASSERT_TRUE(wait_until([&] { return starts->count() == 1; }));
    EXPECT_TRUE(wait_line(QStringLiteral("ERROR"), QStringLiteral("invalid session id")));
    ASSERT_TRUE(wait_until([&] { return !page->spider.session_active(); }));
    BoxAnswerer answerer;
    click("start_download");
    ASSERT_EQ(answerer.seen().size(), 1u);
    EXPECT_EQ(answerer.seen()[0].message,
              QStringLiteral("浏览器未打开, 请先点击'打开星球'打开浏览器"));
}

TEST_F(DownloadPageTest, APageDestroyedWhileItsBrowserStartsStillStopsTheSession) {
    add_planet_link(PlanetLink::create("测试星球", config().web_base_url() + "group/42"));
    make_page();
    starts->hold = true;
    click("open_planet");
    ASSERT_TRUE(wait_until([&] { return starts->count() == 1; }));
    main.reset();
    // The page went with main, so the pointer is cleared. The hold is lifted only afterwards,
    // which makes the browser appear when its page is already gone; the session still has to quit
    // it.
    page = nullptr;
    starts->release();
    ASSERT_TRUE(wait_for_workers(std::chrono::seconds(60)));
    ASSERT_NE(starts->browser(0), nullptr);
    EXPECT_TRUE(starts->browser(0)->quit_seen);
}

// A local time of today as the clock shows it.
std::chrono::system_clock::time_point today_at(int hour, int minute, int second) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // Lets mktime work out whether daylight saving time applies, so the clock time comes back
    // unchanged in either half of the year.
    local.tm_isdst = -1;
    // Rounding would turn 09:05:07.987 into 09:05:08, so the expected text shows that the fraction
    // is cut off.
    return std::chrono::system_clock::from_time_t(std::mktime(&local)) +
           std::chrono::milliseconds(987);
}

TEST(LogLine, TimeOfDayLevelPaddedToFiveAndTheTraceOnItsOwnLines) {
    using spdlog::level::level_enum;
    struct Case {
        level_enum level;
        std::string message;
        QString expected;
    };
    // INFO gets one blank to reach five characters, while WARNING and CRITICAL are longer and
    // appear uncut. A message of two lines carries the time and level on its first line alone.
    const std::vector<Case> cases{
        {spdlog::level::info, "恢复浏览器", QStringLiteral("09:05:07 - INFO  - 恢复浏览器\n")},
        {spdlog::level::debug, "d", QStringLiteral("09:05:07 - DEBUG - d\n")},
        {spdlog::level::warn, "w", QStringLiteral("09:05:07 - WARNING - w\n")},
        {spdlog::level::err, "失败\nstd::runtime_error: 坏",
         QStringLiteral("09:05:07 - ERROR - 失败\nstd::runtime_error: 坏\n")},
        {spdlog::level::critical, "c", QStringLiteral("09:05:07 - CRITICAL - c\n")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_log_line({today_at(9, 5, 7), c.level, c.message}), c.expected);
    }
    EXPECT_EQ(format_log_line({today_at(23, 59, 59), spdlog::level::info, ""}),
              QStringLiteral("23:59:59 - INFO  - \n"));
}

TEST_F(DownloadPageTest, TheViewShowsOnlyTheEngineAndClearingLeavesTheFile) {
    setup_logging();
    make_page();
    auto engine = get_logger("spider");
    engine->info("第一行");
    engine->debug("调试行");
    get_logger("repository")->info("别的模块");
    log_exception(*engine, "出错了", std::make_exception_ptr(std::runtime_error("坏")));
    engine->warn("警告行");
    // The warning is logged last, so once it is visible the earlier lines have had their turn, and
    // the missing debug line and foreign module are really left out rather than late.
    ASSERT_TRUE(wait_line(QStringLiteral("WARNING"), QStringLiteral("警告行")));
    EXPECT_TRUE(wait_line(QStringLiteral("INFO "), QStringLiteral("第一行")));
    EXPECT_TRUE(view().contains(QStringLiteral(" - ERROR - 出错了\nstd::runtime_error: 坏\n")));
    EXPECT_FALSE(view_has(QStringLiteral("调试行")));
    EXPECT_FALSE(view_has(QStringLiteral("别的模块")));
    // In the order logged.
    EXPECT_LT(view().indexOf(QStringLiteral("第一行")), view().indexOf(QStringLiteral("出错了")));
    EXPECT_LT(view().indexOf(QStringLiteral("出错了")), view().indexOf(QStringLiteral("警告行")));

    click("clear_log");
    // The view is empty as soon as the click returns, and a line logged later appears without the
    // old ones coming back.
    EXPECT_EQ(view(), QString());
    engine->info("清除之后");
    EXPECT_TRUE(wait_line(QStringLiteral("INFO "), QStringLiteral("清除之后")));
    EXPECT_FALSE(view_has(QStringLiteral("第一行")));

    // The file still holds the line cleared from the view, and also the message of the other
    // module that the view left out.
    std::ifstream in(config().log_file());
    const std::string file((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(file.find("第一行"), std::string::npos);
    EXPECT_NE(file.find("别的模块"), std::string::npos);
}

}  // namespace
