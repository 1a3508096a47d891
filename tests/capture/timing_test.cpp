// Pause, resume and stop of a session with real Chromium, and when each takes effect.
#include "capture_fixture.h"

using namespace capture_test;

namespace {

const std::string ROUND = "开启新一轮数据下载";

void only_topics(Setting& s) {
    s.skip_download_images = true;
    s.skip_download_images_in_comments = true;
    s.skip_download_files = true;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

TEST_F(CaptureSession, PausedDuringLoginWaitStartsPausedThenResumes) {
    config().update_setting([](Setting& s) {
        only_topics(s);
        s.time_login_wait = 2;
    });
    auto sink = std::make_shared<CaptureSink>();
    auto spider = make_spider(sink);
    SessionThread capture(*spider, group_url(), group_dir());
    ASSERT_TRUE(wait_for([&] { return sink->contains("info", "等待2秒进行登陆认证"); }, 30s));
    spider->pause();
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(sink->count("info", ROUND), 0u);
    EXPECT_EQ(stored_talks(), 0);
    spider->resume();
    EXPECT_TRUE(wait_for([&] { return stored_talks() > 0; }, 20s));
    const auto before = std::chrono::steady_clock::now();
    spider->stop();
    capture.join();
    EXPECT_LT(seconds_since(before), 10.0);
    EXPECT_EQ(spider->browser(), nullptr);
}

// With automatic download off the loop starts paused and a resume during the login wait is
// overridden; "开始下载" (resume) then starts the rounds.
TEST_F(CaptureSession, AutomaticDownloadOffWaitsForResume) {
    config().update_setting([](Setting& s) {
        only_topics(s);
        s.time_login_wait = 2;
        s.allow_automatic_download = false;
    });
    auto sink = std::make_shared<CaptureSink>();
    auto spider = make_spider(sink);
    SessionThread capture(*spider, group_url(), group_dir());
    ASSERT_TRUE(wait_for([&] { return sink->contains("info", "等待2秒进行登陆认证"); }, 30s));
    spider->resume();
    ASSERT_TRUE(wait_for(
        [&] {
            return sink->contains("info", "自动下载已关闭, 等待手动触发, 请点击'开始下载'按钮");
        },
        10s));
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(sink->count("info", ROUND), 0u);
    spider->resume();
    EXPECT_TRUE(wait_for([&] { return stored_talks() > 0; }, 20s));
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
    const std::string name = "it's \"quoted\".pdf";
    SessionThread capture(*spider, group_url(), group_dir());
    ASSERT_TRUE(wait_for([&] { return sink->contains("info", "开始下载文件：" + name); }, 40s));
    spider->pause();
    const size_t rounds = sink->count("info", ROUND);
    ASSERT_TRUE(wait_for([&] { return sink->contains("info", "暂停1秒"); }, 15s));
    auto lines = sink->lines();
    const size_t paused = line_index(lines, "info", "待当前滞留任务处理完毕后暂停浏览器");
    // The round finished its attachment and its wait after the pause was pressed.
    EXPECT_LT(paused, line_index(lines, "info", "聚焦 " + name + " 下载按钮"));
    EXPECT_LT(paused, line_index(lines, "info", "本轮数据处理完毕"));
    EXPECT_LT(paused, line_index(lines, "info", "暂停1秒"));
    std::this_thread::sleep_for(4500ms);
    EXPECT_EQ(sink->count("info", ROUND), rounds) << "a round ran while paused";

    auto browser = std::dynamic_pointer_cast<WebDriver>(spider->browser());
    ASSERT_NE(browser, nullptr);
    const pid_t driver_pid = browser->driver_pid();
    browser.reset();
    const auto before = std::chrono::steady_clock::now();
    spider->stop();
    EXPECT_LT(seconds_since(before), 3.0);
    EXPECT_TRUE(wait_for([&] { return capture.ended(); }, 3s));
    EXPECT_EQ(sink->count("info", ROUND), rounds);
    EXPECT_EQ(spider->browser(), nullptr);
    EXPECT_TRUE(wait_for([&] { return !process_alive(driver_pid); }, 5s));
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
    SessionThread capture(*spider, group_url(), group_dir());
    ASSERT_TRUE(wait_for([&] { return sink->contains("info", "等待30秒进行登陆认证"); }, 30s));
    const auto before = std::chrono::steady_clock::now();
    spider->stop();
    EXPECT_LT(seconds_since(before), 3.0);
    EXPECT_TRUE(wait_for([&] { return capture.ended(); }, 3s));
    EXPECT_EQ(sink->count("info", ROUND), 0u);
    EXPECT_EQ(spider->browser(), nullptr);
    EXPECT_EQ(stored_talks(), 0);
}

// Stop waits for the round in progress (here clicking an attachment, two waits of 3 s) to
// finish before it quits the browser.
TEST_F(CaptureSession, StopWaitsForTheRoundInProgress) {
    config().update_setting([](Setting& s) {
        only_topics(s);
        s.skip_download_files = false;
    });
    auto sink = std::make_shared<CaptureSink>();
    auto spider = make_spider(sink);
    const std::string name = "it's \"quoted\".pdf";
    SessionThread capture(*spider, group_url(), group_dir());
    ASSERT_TRUE(wait_for([&] { return sink->contains("info", "开始下载文件：" + name); }, 40s));
    const auto before = std::chrono::steady_clock::now();
    spider->stop();
    const double took = seconds_since(before);
    EXPECT_TRUE(wait_for([&] { return capture.ended(); }, 3s));
    EXPECT_GE(took, 5.0) << "stop did not wait for the attachment's two waits";
    EXPECT_LT(took, 15.0);
    const auto all = sink->lines();
    const size_t started = line_index(all, "info", "开始下载文件：" + name);
    ASSERT_NE(started, std::string::npos);
    const std::vector<std::string> lines(all.begin() + long(started), all.end());
    const size_t button = line_index(lines, "info", "聚焦 " + name + " 下载按钮");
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
