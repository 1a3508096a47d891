// Sessions of the capture engine with a stand-in browser: stop, start and destruction timing,
// and what a browser that goes away leaves in the log.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "capture/spider.h"
#include "capture_fakes.h"
#include "core/config.h"
#include "eventually.h"
#include "temp_home.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string URL = "https://wx.example.test/group/1234";

// A browser whose feed grows on every scroll; its log read and its quit can be made to fail
// or to wait.
class StandInBrowser : public FakeBrowser {
public:
    std::atomic<int> height{0};
    std::function<json()> log_hook;
    std::function<void()> quit_hook;

    json execute_script(const std::string&) override { return height += 100; }
    json get_log(const std::string&) override { return log_hook ? log_hook() : json::array(); }
    void quit() override {
        if (quit_hook) quit_hook();
        FakeBrowser::quit();
    }
};

// Counts the records of one text as they arrive, so a test can wait for the next one.
class CountingSink : public CaptureSink {
public:
    explicit CountingSink(std::string text) : _text(std::move(text)) {}
    std::atomic<int> seen{0};

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        CaptureSink::sink_it_(msg);
        if (std::string_view(msg.payload.data(), msg.payload.size()) == _text) ++seen;
    }

private:
    std::string _text;
};

// Opens and closes like a door; tests hold a browser's quit with it.
class Gate {
public:
    void open() {
        std::lock_guard lock(_mutex);
        _open = true;
        _changed.notify_all();
    }
    void pass() {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [&] { return _open; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _open = false;
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        home.make_config(
            {.app_dir = home.path() / "app", .web_base_url = "https://wx.example.test/"});
        config().update_setting([](Setting& s) {
            s.time_login_wait = 30;
            s.time_wait_scratch = 0;
            s.skip_download_images = true;
            s.skip_download_files = true;
        });
    }

    // An engine whose every session gets a new stand-in browser, prepared by `prepare`.
    std::unique_ptr<Spider> make_spider(
        std::shared_ptr<CaptureSink> sink,
        std::function<void(StandInBrowser&)> prepare = [](StandInBrowser&) {}) {
        auto spider = std::make_unique<Spider>(sink);
        spider->set_browser_factory([this, prepare](const ChromeLaunch&) {
            auto b = std::make_shared<StandInBrowser>();
            prepare(*b);
            std::lock_guard lock(_mutex);
            _browsers.push_back(b);
            return std::shared_ptr<Browser>(b);
        });
        SpiderStore store;
        store.bulk_save_topics = [](json& t) {
            return std::pair<std::int64_t, std::int64_t>(std::int64_t(t.size()), 0);
        };
        store.account_exist = [](std::int64_t) { return true; };
        store.save_account = [](const Account&) {};
        spider->set_store(store);
        return spider;
    }

    size_t launches() {
        std::lock_guard lock(_mutex);
        return _browsers.size();
    }
    std::shared_ptr<StandInBrowser> browser(size_t i) {
        std::lock_guard lock(_mutex);
        return _browsers.at(i);
    }

    TempHome home;

private:
    std::mutex _mutex;
    std::vector<std::shared_ptr<StandInBrowser>> _browsers;
};

size_t line_index_of(const std::vector<std::string>& lines, const std::string& line) {
    return size_t(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

}  // namespace

// A stop that comes just as the session goes to sleep is heard: the session ends at once
// instead of sleeping out its 30-second login wait. Many tries, each stopping the moment the
// session announces its wait.
TEST_F(EngineTest, StopIsHeardTheMomentTheSessionSleeps) {
    const std::string waiting = "等待30秒进行登陆认证";
    auto sink = std::make_shared<CountingSink>(waiting);
    auto spider = make_spider(sink);
    for (int i = 0; i < 400; ++i) {
        auto session = std::async(std::launch::async, [&] { spider->start(URL); });
        // No pause between looks: the stop has to land the moment the wait begins.
        eventually([&] { return sink->seen.load() != i; }, 10s, 0ms);
        ASSERT_EQ(sink->seen.load(), i + 1) << "try " << i << ": the session never waited";
        spider->stop();
        ASSERT_EQ(session.wait_for(10s), std::future_status::ready)
            << "try " << i << ": the session slept through its stop";
    }
}

// While a session stops, one start waits to run after it; more starts are refused, and a
// later stop cancels the waiting one: no browser opens that nobody asked for.
TEST_F(EngineTest, OneStartWaitsAndAStopCancelsIt) {
    auto sink = std::make_shared<CaptureSink>();
    Gate closing;
    std::atomic<int> quits{0};
    auto spider = make_spider(sink, [&](StandInBrowser& b) {
        b.quit_hook = [&] {
            ++quits;
            closing.pass();
        };
    });
    auto first = std::async(std::launch::async, [&] { spider->start(URL); });
    ASSERT_TRUE(eventually([&] { return spider->browser() != nullptr; }, 10s));
    // The browser takes its time to close.
    auto stopping = std::async(std::launch::async, [&] { spider->stop(); });
    ASSERT_TRUE(eventually([&] { return quits == 1; }, 10s));

    auto waiting = std::async(std::launch::async, [&] { spider->start(URL); });
    // A second start while one waits is refused at once.
    ASSERT_TRUE(eventually([&] { return spider->start_waiting(); }, 10s));
    auto refused = std::async(std::launch::async, [&] { spider->start(URL); });
    ASSERT_EQ(refused.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sink->count("warning", "浏览器已打开, 无需重复点击"), 1u);
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);

    auto cancelling = std::async(std::launch::async, [&] { spider->stop(); });
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the stop did not cancel it";
    closing.open();
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    stopping.get();
    cancelling.get();
    EXPECT_EQ(launches(), 1u);
    EXPECT_FALSE(spider->session_active());

    // Without a stop in between, the waiting start runs once the browser has closed.
    Gate reopen;
    auto second = std::async(std::launch::async, [&] { spider->start(URL); });
    ASSERT_TRUE(eventually([&] { return launches() == 2 && spider->browser() != nullptr; }, 10s));
    std::atomic<bool> second_closing{false};
    browser(1)->quit_hook = [&] {
        second_closing = true;
        reopen.pass();
    };
    auto stop_second = std::async(std::launch::async, [&] { spider->stop(); });
    ASSERT_TRUE(eventually([&] { return second_closing.load(); }, 10s));
    auto third = std::async(std::launch::async, [&] { spider->start(URL); });
    ASSERT_TRUE(eventually([&] { return spider->start_waiting(); }, 10s));
    EXPECT_EQ(launches(), 2u) << "a browser opened while the last one was closing";
    reopen.open();
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(eventually([&] { return launches() == 3; }, 10s));
    spider->stop();
    ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
    stop_second.get();
}

// The engine destroyed while its session sleeps: destruction ends the session and returns
// only after the capture thread has left the engine.
TEST_F(EngineTest, DestructionWaitsForTheCaptureThread) {
    auto sink = std::make_shared<CaptureSink>();
    auto spider = make_spider(sink);
    std::atomic<bool> returned{false};
    std::thread capture([&] {
        spider->start(URL);
        returned = true;
    });
    ASSERT_TRUE(eventually([&] { return spider->browser() != nullptr; }, 10s));
    auto destroyed = std::async(std::launch::async, [&] { spider.reset(); });
    EXPECT_EQ(destroyed.wait_for(10s), std::future_status::ready);
    destroyed.wait();
    // start() has returned by now: all that is left of the thread is the line after it.
    EXPECT_TRUE(eventually([&] { return returned.load(); }, 10s))
        << "the capture thread still runs in a destroyed engine";
    EXPECT_TRUE(browser(0)->quit_called);
    capture.join();
}

// A browser that goes away during a round ends the session with one error line and nothing
// else; the engine can open a new session at once.
TEST_F(EngineTest, BrowserGoneIsOneErrorLine) {
    auto sink = std::make_shared<CaptureSink>();
    config().update_setting([](Setting& s) { s.time_login_wait = 0; });
    const std::string api = config().api_url();
    int sessions = 0;
    auto spider = make_spider(sink, [&](StandInBrowser& b) {
        if (++sessions > 1) return;  // later browsers live
        b.log_hook = [api] {
            return json::array({perf_entry("Network.responseReceived", "XHR",
                                           api + "v2/groups/1234/topics?count=20", "r1")});
        };
        b.cdp_hook = [](const std::string&, int) -> json {
            throw InvalidSessionIdException(
                "invalid session id",
                "invalid session id: session deleted as the browser has closed the connection");
        };
    });
    spider->start(URL);  // returns when the session has ended
    const auto lines = sink->lines();
    size_t errors = 0, warnings = 0;
    for (const auto& l : lines) {
        errors += l.starts_with("error ");
        warnings += l.starts_with("warning ");
    }
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(warnings, 0u);
    EXPECT_TRUE(sink->contains("error",
                               "浏览器已关闭或失去响应, 本次下载结束: invalid session id: session "
                               "deleted as the browser has closed the connection"));
    EXPECT_EQ(spider->browser(), nullptr);
    EXPECT_FALSE(spider->session_active());
    EXPECT_TRUE(browser(0)->quit_called);

    // The page can open the group again.
    auto again = std::async(std::launch::async, [&] { spider->start(URL); });
    ASSERT_TRUE(eventually([&] { return launches() == 2; }, 10s));
    spider->stop();
    EXPECT_EQ(again.wait_for(10s), std::future_status::ready);
}

namespace {

// Where a session is when the stops come.
enum class Moment { browser_starting, login_wait, round, paused };

struct StopCase {
    const char* name;
    Moment moment;
};

}  // namespace

// However the stops come (the page's "退出下载" and the program's quit, in either order, at any
// point of a session), the session logs one "等待退出浏览器"/"退出浏览器" pair, the second
// line only once its browser has been quit, and nothing of the session after the first.
TEST_F(EngineTest, OneStopPairInEveryOrderOfEvents) {
    const std::string api = config().api_url();
    const std::vector<StopCase> cases = {{"browser starting", Moment::browser_starting},
                                         {"login wait", Moment::login_wait},
                                         {"round", Moment::round},
                                         {"paused", Moment::paused}};
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        config().update_setting([&](Setting& s) {
            s.time_login_wait = c.moment == Moment::login_wait ? 30 : 0;
            s.allow_automatic_download = c.moment != Moment::paused;
        });
        auto sink = std::make_shared<CaptureSink>();
        Gate launch, body;
        std::atomic<bool> in_launch{false}, in_round{false};
        std::atomic<long> announced_at_quit{-1};
        auto spider = make_spider(sink, [&](StandInBrowser& b) {
            if (c.moment == Moment::browser_starting) {
                in_launch = true;
                launch.pass();
            }
            if (c.moment == Moment::round) {
                b.log_hook = [api] {
                    return json::array({perf_entry("Network.responseReceived", "XHR",
                                                   api + "v2/groups/1234/topics?count=20", "r1")});
                };
                b.cdp_hook = [&](const std::string&, int) -> json {
                    in_round = true;
                    body.pass();
                    return {{"body", "{}"}};
                };
            }
            b.quit_hook = [&] { announced_at_quit = long(sink->count("info", "退出浏览器")); };
        });
        auto session = std::async(std::launch::async, [&] { spider->start(URL); });
        switch (c.moment) {
            case Moment::browser_starting:
                ASSERT_TRUE(eventually([&] { return in_launch.load(); }, 10s));
                break;
            case Moment::login_wait:
                ASSERT_TRUE(eventually(
                    [&] { return sink->contains("info", "等待30秒进行登陆认证"); }, 10s));
                break;
            case Moment::round:
                ASSERT_TRUE(eventually([&] { return in_round.load(); }, 10s));
                break;
            case Moment::paused:
                ASSERT_TRUE(eventually(
                    [&] {
                        return sink->contains("info",
                                              "自动下载已关闭, 等待手动触发, 请点击'开始下载'按钮");
                    },
                    10s));
                break;
        }
        auto first = std::async(std::launch::async, [&] { spider->stop(); });
        ASSERT_TRUE(eventually([&] { return sink->contains("info", "等待退出浏览器"); }, 10s));
        auto second = std::async(std::launch::async, [&] { spider->stop(true); });
        if (c.moment == Moment::browser_starting || c.moment == Moment::round) {
            // Neither stop is done while the browser starts or the round saves.
            EXPECT_EQ(first.wait_for(200ms), std::future_status::timeout);
            EXPECT_EQ(sink->count("info", "退出浏览器"), 0u);
            launch.open();
            body.open();
        }
        ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
        ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
        ASSERT_EQ(session.wait_for(30s), std::future_status::ready);
        spider->stop();  // after the end: nothing more to say

        const auto lines = sink->lines();
        EXPECT_EQ(sink->count("info", "等待退出浏览器"), 1u);
        EXPECT_EQ(sink->count("info", "退出浏览器"), 1u);
        EXPECT_EQ(announced_at_quit.load(), 0) << "\"退出浏览器\" came before the browser quit";
        const size_t stopping = line_index_of(lines, "info 等待退出浏览器");
        ASSERT_LT(stopping, lines.size());
        for (size_t i = stopping; i < lines.size(); ++i) {
            EXPECT_FALSE(lines[i].starts_with("info 打开链接")) << lines[i];
            EXPECT_FALSE(lines[i].starts_with("info 开启新一轮数据下载")) << lines[i];
            EXPECT_FALSE(lines[i].starts_with("info 自动下载已关闭")) << lines[i];
        }
        EXPECT_EQ(line_index_of(lines, "info 退出浏览器"), lines.size() - 1) << lines.back();
        EXPECT_EQ(spider->browser(), nullptr);
        EXPECT_FALSE(spider->session_active());
        launch.open();
        body.open();
    }
}

namespace {

// A topic list of one talk with one attachment, as the log entry `id` delivers it.
std::string talk_list(int i) {
    return json({{"succeeded", true},
                 {"resp_data",
                  {{"topics",
                    json::array({{{"topic_id", 5000 + i},
                                  {"type", "talk"},
                                  {"talk",
                                   {{"files", json::array({{{"name", "f" + std::to_string(i) +
                                                                         ".pdf"}}})}}}}})}}}})
        .dump();
}

}  // namespace

// The program quits during an attachment's download: that download ends, the rest are
// skipped, and every topic list of the round is still stored before the browser closes.
TEST_F(EngineTest, QuitSavesTheRoundAndSkipsTheDownloadsLeft) {
    config().update_setting([](Setting& s) {
        s.time_login_wait = 0;
        s.skip_download_files = false;
    });
    const std::string api = config().api_url();
    const int lists = 4;
    auto sink = std::make_shared<CaptureSink>();
    std::atomic<int> saved{0};
    auto spider = make_spider(sink, [&](StandInBrowser& b) {
        auto entries = std::make_shared<json>(json::array());
        for (int i = 1; i <= lists; ++i) {
            const std::string id = "r" + std::to_string(i);
            entries->push_back(perf_entry("Network.responseReceived", "XHR",
                                          api + "v2/groups/1234/topics?count=20", id));
            b.bodies[id] = talk_list(i);
            b.present_xpaths.push_back("//div[(@class='file-name' or @class='name') and text()='f" +
                                       std::to_string(i) + ".pdf']");
        }
        b.present_xpaths.push_back("//div[contains(@class, 'download') and text()='下载']");
        b.log_hook = [entries] { return std::exchange(*entries, json::array()); };
    });
    SpiderStore store;
    store.bulk_save_topics = [&](json& t) {
        ++saved;
        return std::pair<std::int64_t, std::int64_t>(std::int64_t(t.size()), 0);
    };
    store.account_exist = [](std::int64_t) { return true; };
    store.save_account = [](const Account&) {};
    spider->set_store(store);

    auto session = std::async(std::launch::async, [&] { spider->start(URL); });
    ASSERT_TRUE(eventually([&] { return sink->contains("info", "开始下载文件：f1.pdf"); }, 30s));
    spider->stop(true);
    EXPECT_EQ(saved.load(), lists);
    EXPECT_TRUE(sink->contains("info", "聚焦 f1.pdf 下载按钮"))
        << "the download in progress was cut";
    for (int i = 2; i <= lists; ++i)
        EXPECT_FALSE(sink->contains("info", "开始下载文件：f" + std::to_string(i) + ".pdf")) << i;
    EXPECT_FALSE(sink->contains("warning", "程序正在退出, 本轮其余数据不再处理"));
    ASSERT_EQ(session.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(browser(0)->quit_called);
}

// A round whose saves go on and on is cut between two topic lists a few seconds after the
// quit: every save that began has ended, the rest are left, and the browser closes.
TEST_F(EngineTest, QuitCutsALongRoundBetweenTwoLists) {
    config().update_setting([](Setting& s) { s.time_login_wait = 0; });
    const std::string api = config().api_url();
    const int lists = 10;
    auto sink = std::make_shared<CaptureSink>();
    std::atomic<int> began{0}, ended{0};
    auto spider = make_spider(sink, [&](StandInBrowser& b) {
        auto entries = std::make_shared<json>(json::array());
        for (int i = 1; i <= lists; ++i) {
            const std::string id = "r" + std::to_string(i);
            entries->push_back(perf_entry("Network.responseReceived", "XHR",
                                          api + "v2/groups/1234/topics?count=20", id));
            b.bodies[id] = talk_list(i);
        }
        b.log_hook = [entries] { return std::exchange(*entries, json::array()); };
    });
    SpiderStore store;
    store.bulk_save_topics = [&](json& t) {
        ++began;
        // Each list takes longer than the whole grace allows for the rest of them.
        std::this_thread::sleep_for(Spider::kQuitGrace / 2);
        ++ended;
        return std::pair<std::int64_t, std::int64_t>(std::int64_t(t.size()), 0);
    };
    store.account_exist = [](std::int64_t) { return true; };
    store.save_account = [](const Account&) {};
    spider->set_store(store);

    auto session = std::async(std::launch::async, [&] { spider->start(URL); });
    ASSERT_TRUE(eventually([&] { return began.load() == 1; }, 30s));
    spider->stop(true);
    ASSERT_EQ(session.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(began.load(), ended.load()) << "a save was cut in the middle";
    EXPECT_GE(ended.load(), 1);
    EXPECT_LT(ended.load(), lists) << "the round was not cut";
    EXPECT_TRUE(sink->contains("warning", "程序正在退出, 本轮其余数据不再处理"));
    EXPECT_TRUE(browser(0)->quit_called);
}

// A browser that exits as it starts (as it may on a loaded machine) is started once more
// without a word to the user; only a second failure ends the session with the error, and no
// third start is tried.
TEST_F(EngineTest, AFailedBrowserStartIsRetriedOnceQuietly) {
    const std::string exited = "session not created: Chrome instance exited";
    struct Case {
        int failures;
        bool session_runs;
    };
    for (const Case c : {Case{0, true}, Case{1, true}, Case{2, false}}) {
        SCOPED_TRACE("failures: " + std::to_string(c.failures));
        auto sink = std::make_shared<CaptureSink>();
        auto spider = make_spider(sink);
        std::atomic<int> starts{0};
        spider->set_browser_factory([&](const ChromeLaunch&) -> std::shared_ptr<Browser> {
            if (++starts <= c.failures) throw WebDriverException("session not created", exited);
            return std::make_shared<StandInBrowser>();
        });
        auto session = std::async(std::launch::async, [&] { spider->start(URL); });
        if (c.session_runs) {
            ASSERT_TRUE(
                eventually([&] { return sink->contains("info", "等待30秒进行登陆认证"); }, 30s));
            spider->stop();
        }
        ASSERT_EQ(session.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(starts.load(), std::min(c.failures + 1, 2));
        std::vector<std::string> errors;
        for (const auto& l : sink->lines())
            if (l.starts_with("error ") || l.starts_with("warning ")) errors.push_back(l);
        if (c.session_runs) {
            EXPECT_TRUE(errors.empty()) << errors.front();
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].find(exited), std::string::npos) << errors[0];
        }
    }
}
