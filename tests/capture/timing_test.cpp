// Pause, resume and stop of a session with real Chromium, and when each takes effect. The
// tests act when the engine reaches one of its waits, never after a span of time.
#include <future>

#include "capture_fixture.h"

using namespace capture_test;

namespace {

const std::string ROUND = "开启新一轮数据下载";
const std::string QUOTED_FILE = "it's \"quoted\".pdf";
// A paused session looks again this soon, so a test sees many of its looks quickly.
constexpr WaitClock::duration kQuickLook = std::chrono::milliseconds(10);

void only_topics(Setting& s) {
    s.skip_download_images = true;
    s.skip_download_images_in_comments = true;
    s.skip_download_files = true;
}

// Indices of the waits from `from` on that were not the paused loop's.
std::vector<size_t> not_paused_waits(const std::vector<WaitClock::duration>& asked, size_t from) {
    std::vector<size_t> others;
    for (size_t i = from; i < asked.size(); ++i)
        if (asked[i] != wait_length(config().general_sleep_second)) others.push_back(i);
    return others;
}

// Stops the session on a thread of its own; true once both the stop and the session ended.
bool stop_ends_session(Spider& spider, SessionThread& capture) {
    auto stopping = std::async(std::launch::async, [&] { spider.stop(); });
    const bool stopped = stopping.wait_for(60s) == std::future_status::ready;
    return wait_for([&] { return capture.ended(); }, 60s) && stopped;
}

// A session told during its login wait (by `during_login_wait`) to wait for "开始下载" stays
// in its paused loop, running no round, until it is resumed; it then stores the feed, and a
// stop wakes it from its wait between rounds.
void expect_paused_until_resumed(Spider* spider, CaptureSink* sink, const std::string& url,
                                 const fs::path& download_dir, const std::string& paused_line,
                                 const std::function<void(Spider&)>& during_login_wait) {
    config().update_setting([](Setting& s) {
        only_topics(s);
        s.time_login_wait = 2;
        s.time_wait_scratch = 4;  // told apart from the paused loop's waits
    });
    WaitWatch waits;
    std::atomic<bool> resumed{false};
    waits.length = [&](WaitClock::duration asked, size_t index) {
        if (index == 0) {
            during_login_wait(*spider);
            return asked;
        }
        if (!resumed) return kQuickLook;
        return asked == wait_length(4) ? kUntilStopped : asked;
    };
    spider->set_clock(waits.hooks());
    SessionThread capture(*spider, url, download_dir);
    ASSERT_TRUE(wait_for([&] { return sink->contains("info", "等待2秒进行登陆认证"); }, 30s));
    ASSERT_TRUE(wait_for([&] { return sink->contains("info", paused_line); }, 30s));
    ASSERT_TRUE(wait_for([&] { return waits.count() >= 6; }, 30s));
    EXPECT_EQ(waits.asked()[0], wait_length(2));
    EXPECT_EQ(not_paused_waits(waits.asked(), 1), std::vector<size_t>{});
    EXPECT_EQ(sink->count("info", ROUND), 0u);
    EXPECT_EQ(stored_talks(), 0);

    resumed = true;
    spider->resume();
    EXPECT_TRUE(wait_for([&] { return stored_talks() > 0; }, 20s));
    ASSERT_TRUE(wait_for([&] { return sink->contains("info", "暂停4秒"); }, 30s));
    EXPECT_TRUE(stop_ends_session(*spider, capture)) << "the stop did not wake the session";
    EXPECT_EQ(spider->browser(), nullptr);
}

}  // namespace

TEST_F(CaptureSession, PausedDuringLoginWaitStartsPausedThenResumes) {
    auto sink = std::make_shared<CaptureSink>();
    auto spider = make_spider(sink);
    expect_paused_until_resumed(spider.get(), sink.get(), group_url(), group_dir(),
                                "待当前滞留任务处理完毕后暂停浏览器", [](Spider& s) { s.pause(); });
}

// With automatic download off the loop starts paused and a resume during the login wait is
// overridden; "开始下载" (resume) then starts the rounds.
TEST_F(CaptureSession, AutomaticDownloadOffWaitsForResume) {
    config().update_setting([](Setting& s) { s.allow_automatic_download = false; });
    auto sink = std::make_shared<CaptureSink>();
    auto spider = make_spider(sink);
    expect_paused_until_resumed(spider.get(), sink.get(), group_url(), group_dir(),
                                "自动下载已关闭, 等待手动触发, 请点击'开始下载'按钮",
                                [](Spider& s) { s.resume(); });
}

// A pause pressed during a round (here clicking an attachment, two waits of 3 s) takes effect
// after that round and its wait; stop while paused ends the session at once, without a round.
TEST_F(CaptureSession, PauseDuringARoundThenStopWhilePaused) {
    config().update_setting([](Setting& s) {
        only_topics(s);
        s.skip_download_files = false;
    });
    auto sink = std::make_shared<CaptureSink>();
    auto spider = make_spider(sink);
    WaitWatch waits;
    std::atomic<bool> paused{false};
    std::atomic<size_t> scratch_wait{0};  // the wait that ends the paused round
    std::atomic<bool> hold{false};
    waits.length = [&](WaitClock::duration asked, size_t index) {
        // The attachment's first wait: the round is under way.
        if (!paused && asked == wait_length(config().general_sleep_second) &&
            sink->contains("info", "开始下载文件：" + QUOTED_FILE)) {
            spider->pause();
            paused = true;
            return asked;
        }
        if (!paused) return asked;
        if (scratch_wait == 0) {
            if (asked == wait_length(1)) scratch_wait = index;
            return asked;
        }
        return hold ? kUntilStopped : kQuickLook;
    };
    spider->set_clock(waits.hooks());
    SessionThread capture(*spider, group_url(), group_dir());
    ASSERT_TRUE(wait_for([&] { return paused.load(); }, 40s));
    ASSERT_TRUE(
        wait_for([&] { return scratch_wait != 0 && waits.count() >= scratch_wait + 6; }, 30s));
    const size_t rounds = sink->count("info", ROUND);
    auto lines = sink->lines();
    const size_t pause_line = line_index(lines, "info", "待当前滞留任务处理完毕后暂停浏览器");
    // The round finished its attachment and its wait after the pause was pressed.
    EXPECT_LT(pause_line, line_index(lines, "info", "聚焦 " + QUOTED_FILE + " 下载按钮"));
    EXPECT_LT(pause_line, line_index(lines, "info", "本轮数据处理完毕"));
    EXPECT_LT(pause_line, line_index(lines, "info", "暂停1秒"));
    // Since then only the paused loop's waits, and no round.
    EXPECT_EQ(not_paused_waits(waits.asked(), scratch_wait + 1), std::vector<size_t>{});
    EXPECT_EQ(sink->count("info", ROUND), rounds) << "a round ran while paused";

    auto browser = std::dynamic_pointer_cast<WebDriver>(spider->browser());
    ASSERT_NE(browser, nullptr);
    const pid_t driver_pid = browser->driver_pid();
    browser.reset();
    // Asleep in the paused loop until stopped.
    hold = true;
    const size_t held_from = waits.count() + 1;
    ASSERT_TRUE(wait_for([&] { return waits.count() >= held_from; }, 30s));
    EXPECT_TRUE(stop_ends_session(*spider, capture)) << "the stop did not wake the session";
    EXPECT_EQ(sink->count("info", ROUND), rounds);
    EXPECT_EQ(spider->browser(), nullptr);
    EXPECT_TRUE(wait_for([&] { return !process_alive(driver_pid); }, 30s));
    lines = sink->lines();
    EXPECT_LT(line_index(lines, "info", "等待退出浏览器"), line_index(lines, "info", "退出浏览器"));
    EXPECT_EQ(count_starting(lines, "error "), 0u);
}

// Stop during the login wait quits the browser at once and the session ends without a round.
TEST_F(CaptureSession, StopDuringLoginWaitEndsAtOnce) {
    config().update_setting([](Setting& s) {
        only_topics(s);
        s.time_login_wait = 30;
    });
    auto sink = std::make_shared<CaptureSink>();
    auto spider = make_spider(sink);
    WaitWatch waits;
    waits.length = [](WaitClock::duration, size_t) { return kUntilStopped; };
    spider->set_clock(waits.hooks());
    SessionThread capture(*spider, group_url(), group_dir());
    ASSERT_TRUE(wait_for([&] { return sink->contains("info", "等待30秒进行登陆认证"); }, 30s));
    ASSERT_TRUE(wait_for([&] { return waits.count() == 1; }, 30s));
    EXPECT_TRUE(stop_ends_session(*spider, capture)) << "the stop did not wake the session";
    EXPECT_EQ(waits.asked(), std::vector<WaitClock::duration>{wait_length(30)});
    EXPECT_EQ(sink->count("info", ROUND), 0u);
    EXPECT_EQ(spider->browser(), nullptr);
    EXPECT_EQ(stored_talks(), 0);
}

// Stop waits for the round in progress (here clicking an attachment, two waits of 3 s) to
// finish before it quits the browser, and wakes the session from its wait after the round.
TEST_F(CaptureSession, StopWaitsForTheRoundInProgress) {
    config().update_setting([](Setting& s) {
        only_topics(s);
        s.skip_download_files = false;
    });
    auto sink = std::make_shared<CaptureSink>();
    auto spider = make_spider(sink);
    WaitWatch waits;
    std::atomic<bool> clicking{false};
    waits.length = [&](WaitClock::duration asked, size_t) {
        if (!clicking && asked == wait_length(config().general_sleep_second) &&
            sink->contains("info", "开始下载文件：" + QUOTED_FILE))
            clicking = true;
        // The wait after that round (the login wait is as long) lasts until the stop.
        return clicking && asked == wait_length(1) ? kUntilStopped : asked;
    };
    spider->set_clock(waits.hooks());
    SessionThread capture(*spider, group_url(), group_dir());
    ASSERT_TRUE(wait_for([&] { return clicking.load(); }, 40s));
    spider->stop();
    const auto at_stop = sink->lines();
    EXPECT_NE(line_index(at_stop, "info", "本轮数据处理完毕"), std::string::npos)
        << "stop returned before the round ended";
    EXPECT_TRUE(wait_for([&] { return capture.ended(); }, 60s))
        << "the stop did not wake the session";
    const auto all = sink->lines();
    const size_t started = line_index(all, "info", "开始下载文件：" + QUOTED_FILE);
    ASSERT_NE(started, std::string::npos);
    const std::vector<std::string> lines(all.begin() + long(started), all.end());
    const size_t button = line_index(lines, "info", "聚焦 " + QUOTED_FILE + " 下载按钮");
    const size_t round_done = line_index(lines, "info", "本轮数据处理完毕");
    const size_t quit = line_index(lines, "info", "退出浏览器");
    ASSERT_NE(button, std::string::npos);
    ASSERT_NE(round_done, std::string::npos);
    ASSERT_NE(quit, std::string::npos);
    EXPECT_LT(button, quit);
    EXPECT_LT(round_done, quit);
    EXPECT_EQ(count_starting(all, "error "), 0u);
    EXPECT_EQ(count_starting(all, "warning "), 0u);
}
