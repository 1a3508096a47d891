#pragma once

#include <gtest/gtest.h>

#include <QDate>
#include <QDateTime>
#include <QProcess>
#include <QTemporaryDir>
#include <QTime>
#include <QTimeZone>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/httpclient.h"
#include "capture/spider.h"
#include "capture/webdriver.h"
#include "capture_fakes.h"
#include "core/config.h"
#include "dbserver_fixture.h"
#include "eventually.h"
#include "store/repository.h"
#include "temp_home.h"

namespace capture_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the fake web app serves (tests/fixtures/fake_webapp.py).
inline const std::string GROUP = "51122255";
inline constexpr std::int64_t GROUP_ID = 51122255;
inline const std::string OTHER_GROUP = "99900011";
inline constexpr std::int64_t TOPIC_BASE = 18855214851284501;  // above 2^53
inline constexpr std::int64_t OTHER_TOPIC_BASE = 17700000000000001;
inline constexpr std::int64_t STICKY_TOPIC = 18855214851280001;
inline constexpr int TOPICS = 12;  // topic 3 is a question, the others talks

inline bool process_alive(pid_t pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

template <class F>
bool wait_for(F&& done, std::chrono::milliseconds most) {
    return eventually(std::forward<F>(done), most, 50ms);
}

// A wait of the engine's that only a stop ends.
inline constexpr WaitClock::duration kUntilStopped = std::chrono::hours(1);

// Sees each of the engine's waits begin, so a test waits for the engine to reach a wait
// instead of for time to pass. `length` (set before the session starts; called on the capture
// thread with the length asked and how many waits began before) decides how long each one
// lasts; unset, as long as asked.
class WaitWatch {
public:
    using duration = WaitClock::duration;
    std::function<duration(duration asked, size_t index)> length;

    WaitClock hooks() {
        WaitClock c;
        c.wait = [this](duration asked) {
            size_t index = 0;
            {
                std::lock_guard lock(_mutex);
                index = _asked.size();
                _asked.push_back(asked);
            }
            return length ? length(asked, index) : asked;
        };
        return c;
    }
    // The lengths asked so far, in order.
    std::vector<duration> asked() const {
        std::lock_guard lock(_mutex);
        return _asked;
    }
    size_t count() const {
        std::lock_guard lock(_mutex);
        return _asked.size();
    }

private:
    mutable std::mutex _mutex;
    std::vector<duration> _asked;
};

inline WaitClock::duration wait_length(int seconds) { return WaitClock::duration(seconds); }

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Position of the first record equal to "level text", or npos.
inline size_t line_index(const std::vector<std::string>& lines, const std::string& level,
                         const std::string& text) {
    const auto it = std::find(lines.begin(), lines.end(), level + " " + text);
    return it == lines.end() ? std::string::npos : size_t(it - lines.begin());
}

inline size_t count_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.starts_with(prefix); }));
}

// The real repository, remembering the accounts handed to it (the repository has no read of
// an account's avatar).
class RecordingRepository {
public:
    SpiderStore hooks() {
        SpiderStore s = SpiderStore::repository();
        s.save_account = [this](const Account& a) {
            ::save_account(a);
            std::lock_guard lock(_mutex);
            _accounts.push_back(a);
        };
        return s;
    }
    std::vector<Account> accounts() {
        std::lock_guard lock(_mutex);
        return _accounts;
    }

private:
    std::mutex _mutex;
    std::vector<Account> _accounts;
};

// A session on its own thread; a test that ends early still stops and joins it.
class SessionThread {
public:
    SessionThread(Spider& spider, std::string url, fs::path download_dir) : _spider(spider) {
        _thread = std::thread([this, url = std::move(url), dir = std::move(download_dir)] {
            _spider.start(url, dir);
            _ended = true;
        });
    }
    ~SessionThread() {
        if (!_thread.joinable()) return;
        if (!_ended) _spider.stop();
        _thread.join();
    }
    SessionThread(const SessionThread&) = delete;
    SessionThread& operator=(const SessionThread&) = delete;
    bool ended() const { return _ended; }
    void join() {
        if (_thread.joinable()) _thread.join();
    }

private:
    Spider& _spider;
    std::atomic<bool> _ended{false};
    std::thread _thread;
};

inline std::int64_t stored_talks(std::int64_t group_id = GROUP_ID) {
    return count_talk("", group_id);
}

// The fake web app, the bundled database server with the real repository, and real
// ChromeDriver and Chromium, all on 127.0.0.1; a workspace in a temporary home.
class CaptureSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/chromium") || !fs::exists("/usr/bin/chromedriver"))
            GTEST_SKIP() << "chromium and chromedriver are not installed";
        const std::string no_db = BundledDbServer::unavailable_reason();
        ASSERT_TRUE(no_db.empty()) << no_db;
        webapp.setProgram(QStringLiteral("/usr/bin/python3"));
        webapp.setArguments({QStringLiteral(QB_SOURCE_DIR "/tests/fixtures/fake_webapp.py")});
        webapp.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        webapp.start();
        ASSERT_TRUE(webapp.waitForStarted(5000));
        ASSERT_TRUE(webapp.waitForReadyRead(10000));
        const QStringList ready = QString::fromUtf8(webapp.readLine()).trimmed().split(u' ');
        ASSERT_EQ(ready.size(), 3);
        web_port = ready[1].toInt();
        api_port = ready[2].toInt();

        Config& c =
            home.make_config({.app_dir = home.path() / "app",
                              .api_url = "http://127.0.0.1:" + std::to_string(api_port) + "/",
                              .web_base_url = "http://127.0.0.1:" + std::to_string(web_port) + "/",
                              .db_port = free_loopback_port()});
        c.update_setting([](Setting& s) {
            s.time_login_wait = 1;
            s.time_wait_scratch = 1;
            s.skip_download_images_in_comments = false;
        });
        const std::string provisioned = BundledDbServer::provision(c.db_dir());
        ASSERT_TRUE(provisioned.empty()) << provisioned;
        const std::string started = db.start(c.db_dir(), c.db_log_file(), c.db_port);
        ASSERT_TRUE(started.empty()) << started;
        init_client();
        ensure_indexes();
        client_open = true;

        fs::create_directories(c.chrome_binary().parent_path());
        fs::create_symlink("/usr/bin/chromium", c.chrome_binary());
        fs::create_directories(c.chrome_driver().parent_path());
        fs::create_symlink("/usr/bin/chromedriver", c.chrome_driver());

        extra_args = {"--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"};
        if (!std::getenv("DISPLAY")) extra_args.push_back("--headless=new");

        // The browsers' temporary folders, to see that each quit lets the browser clean up.
        ASSERT_TRUE(browser_tmp.isValid());
        if (const char* old = std::getenv("TMPDIR")) old_tmpdir = old;
        ::setenv("TMPDIR", browser_tmp.path().toLocal8Bit().constData(), 1);
        tmpdir_set = true;
    }

    void TearDown() override {
        if (tmpdir_set) {
            if (old_tmpdir)
                ::setenv("TMPDIR", old_tmpdir->c_str(), 1);
            else
                ::unsetenv("TMPDIR");
            if (!browser_killed) {
                for (const auto& e : fs::directory_iterator(browser_tmp.path().toStdString()))
                    ADD_FAILURE() << "a quit browser left " << e.path().filename();
            }
        }
        if (client_open) close_client();
        db.stop();
        if (webapp.state() != QProcess::NotRunning) {
            webapp.closeWriteChannel();
            if (!webapp.waitForFinished(5000)) webapp.kill();
            webapp.waitForFinished(2000);
        }
    }

    ChromeLaunch launch() const {
        ChromeLaunch l;
        l.driver = config().chrome_driver();
        l.binary = config().chrome_binary();
        l.args = browser_arguments(config().browser_cache_dir());
        l.args.insert(l.args.end(), extra_args.begin(), extra_args.end());
        l.prefs = browser_preferences(group_dir());
        l.logging_prefs = {{"performance", "ALL"}};
        return l;
    }

    // The real browser. One that exits as it starts (as it may on a loaded machine) is started
    // once more, as the program does, so that a test about something else does not fail on it.
    std::shared_ptr<WebDriver> start_browser() const {
        try {
            return WebDriver::start(launch());
        } catch (const WebDriverException& e) {
            std::cerr << "the browser did not start, once more: " << e.what() << "\n";
        }
        return WebDriver::start(launch());
    }

    std::string web(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(web_port) + "/" + path;
    }
    std::string group_url(const std::string& group = GROUP) const { return web("group/" + group); }
    fs::path group_dir() const { return config().download_dir() / GROUP; }

    // Switches of the fake web app, e.g. "reply=garbage,fail" or "forbid_download=1".
    void control(const std::string& query) const {
        http_get("http://127.0.0.1:" + std::to_string(api_port) + "/_control?" + query);
    }

    // A spider on the real repository that logs into `sink`.
    std::unique_ptr<Spider> make_spider(const std::shared_ptr<CaptureSink>& sink,
                                        RecordingRepository* repository = nullptr) {
        auto spider = std::make_unique<Spider>(sink);
        if (repository) spider->set_store(repository->hooks());
        spider->set_extra_browser_args(extra_args);
        return spider;
    }

    // Set by tests that kill a browser, which then cannot clean up after itself.
    bool browser_killed = false;
    // The browsers' temporary folder (TMPDIR) while the test runs.
    QTemporaryDir browser_tmp;

    TempHome home;
    QProcess webapp;
    BundledDbServer db;
    bool client_open = false;
    int web_port = 0;
    int api_port = 0;
    std::vector<std::string> extra_args;

private:
    std::optional<std::string> old_tmpdir;
    bool tmpdir_set = false;
};

}  // namespace capture_test
