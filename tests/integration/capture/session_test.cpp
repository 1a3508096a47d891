/*
 * Drives a real browser against a local web app and checks what a capture stores, how it pauses
 * and stops, and that processes end with it. The fixture starts the app, learns its ports from the
 * first line it prints and builds the configuration around them. Two tests use the driver
 * directly; the other three run the spider's start() on a second thread while the test thread
 * polls an in-memory store or the captured log. That thread has to be joined before the store's
 * vectors are read without the lock.
 */
#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "capture_fakes.h"
#include "config.h"
#include "spider.h"
#include "webdriver.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string GROUP = "51122255";

// Signal 0 only asks whether the process exists. A zombie still does, so its state is read from
// /proc and 'Z' counts as ended. The state follows the last ')' because the process name, in
// parentheses, may itself hold spaces or brackets: "42 (a) b) S 1" gives S. If the line can't be
// read, the answer is alive, and a polling caller asks again.
bool process_alive(pid_t pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// Polls every 100 ms and asks once more after the deadline, so a condition met during the last
// sleep still counts. The total can exceed the limit by as long as done() takes.
template <class F>
bool wait_for(F&& done, std::chrono::milliseconds most) {
    const auto end = std::chrono::steady_clock::now() + most;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

// The fake web app, real ChromeDriver and Chromium, a workspace in a temporary home.
class CaptureSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/chromium") || !fs::exists("/usr/bin/chromedriver"))
            GTEST_SKIP() << "chromium and chromedriver are not installed";
        ASSERT_TRUE(home.isValid());
        webapp.setProgram(QStringLiteral("/usr/bin/python3"));
        webapp.setArguments({QStringLiteral(QB_SOURCE_DIR "/tests/fixtures/fake_webapp.py")});
        webapp.start();
        ASSERT_TRUE(webapp.waitForStarted(5000));
        ASSERT_TRUE(webapp.waitForReadyRead(10000));
        // The app announces itself with three words on one line; the second is the web port and
        // the third the API port. Everything after this depends on them, so a different word count
        // stops the setup.
        const QStringList ready = QString::fromUtf8(webapp.readLine()).trimmed().split(u' ');
        ASSERT_EQ(ready.size(), 3);
        web_port = ready[1].toInt();
        api_port = ready[2].toInt();

        ConfigOptions options;
        options.home_dir = home.path().toStdString();
        options.app_dir = options.home_dir / "app";
        options.api_url = "http://127.0.0.1:" + std::to_string(api_port) + "/";
        options.web_base_url = "http://127.0.0.1:" + std::to_string(web_port) + "/";
        new_config(options);
        config().update_setting([](Setting& s) {
            s.time_login_wait = 1;
            s.time_wait_scratch = 1;
            s.skip_download_images_in_comments = false;
        });
        fs::create_directories(config().chrome_binary().parent_path());
        // The configured browser and driver paths become links to the system's binaries. Creating
        // a link fails if the name exists, so this relies on the home directory being new for each
        // test.
        fs::create_symlink("/usr/bin/chromium", config().chrome_binary());
        fs::create_directories(config().chrome_driver().parent_path());
        fs::create_symlink("/usr/bin/chromedriver", config().chrome_driver());

        extra_args = {"--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"};
        if (!std::getenv("DISPLAY")) extra_args.push_back("--headless=new");
    }
    void TearDown() override {
        if (webapp.state() != QProcess::NotRunning) {
            // Closing its standard input gives the app a chance to end by itself before it is
            // killed. This also runs after a skipped or failed setup, hence the state check above.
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
        l.prefs = browser_preferences(config().download_dir() / GROUP);
        // Without this the driver keeps no performance log, and get_log("performance") would have
        // no network events to return.
        l.logging_prefs = {{"performance", "ALL"}};
        return l;
    }
    std::string group_url() const {
        return "http://127.0.0.1:" + std::to_string(web_port) + "/group/" + GROUP;
    }

    QTemporaryDir home;
    QProcess webapp;
    int web_port = 0;
    int api_port = 0;
    std::vector<std::string> extra_args;
};

// An in-memory archive standing in for the repository.
struct MemoryStore {
    // The capture thread fills the vectors while the test thread polls topic_count(), so the hooks
    // and the count take this lock.
    std::mutex mutex;
    std::vector<json> topics;
    std::vector<Account> accounts;

    // The hooks hold a pointer to this store, so it must not move and must outlive their use; the
    // tests declare it before the Spider for that reason.
    SpiderStore hooks() {
        SpiderStore s;
        s.bulk_save_topics = [this](json& batch) {
            std::lock_guard lock(mutex);
            std::int64_t duplicated = 0;
            // Topics are added as the batch is walked, so a repeat inside one batch counts as a
            // duplicate too, and the first copy is the one kept. Five topics of which two are
            // known return {5, 2}.
            for (const auto& t : batch) {
                bool seen = false;
                for (const auto& old : topics) seen |= old["topic_id"] == t["topic_id"];
                if (seen)
                    ++duplicated;
                else
                    topics.push_back(t);
            }
            return std::pair<std::int64_t, std::int64_t>(std::int64_t(batch.size()), duplicated);
        };
        s.account_exist = [this](std::int64_t id) {
            std::lock_guard lock(mutex);
            for (const auto& a : accounts)
                if (a.user_id == id) return true;
            return false;
        };
        // Appends without looking for the id, so an account saved twice would show in the final
        // count.
        s.save_account = [this](const Account& a) {
            std::lock_guard lock(mutex);
            accounts.push_back(a);
        };
        return s;
    }
    size_t topic_count() {
        std::lock_guard lock(mutex);
        return topics.size();
    }
};

}  // namespace

TEST_F(CaptureSession, WebDriverOperationsAndProcessesEnd) {
    fs::create_directories(config().browser_cache_dir());
    auto driver = WebDriver::start(launch());
    ASSERT_GT(driver->driver_pid(), 0);
    const pid_t browser_pid = driver->browser_pid();
    ASSERT_GT(browser_pid, 0);
    driver->get(group_url());
    const json height = driver->execute_script(
        "window.scrollTo(0,document.body.scrollHeight); return document.body.scrollHeight;");
    EXPECT_TRUE(height.is_number());
    // Gives the requests set off by the scroll time to finish and reach the log.
    std::this_thread::sleep_for(1s);
    const json log = driver->get_log("performance");
    ASSERT_TRUE(log.is_array());
    bool saw_topic_list = false;
    for (const auto& entry : log) {
        // Each log entry carries JSON as text, and the event with its method and params sits under
        // that text's own "message". The body is not part of the event and is fetched by request
        // id, while the page is still open.
        const json m = json::parse(entry["message"].get<std::string>())["message"];
        if (m.value("method", "") == "Network.responseReceived" &&
            m["params"].value("type", "") == "XHR" &&
            m["params"]["response"].value("url", "").find("/topics?") != std::string::npos) {
            const json body = driver->execute_cdp_cmd("Network.getResponseBody",
                                                      {{"requestId", m["params"]["requestId"]}});
            // A prefix match on the raw text, space after the colon included: it fits ids such as
            // 8855214851284500 but not the sticky topic's 8855214851280001.
            EXPECT_NE(body["body"].get<std::string>().find("\"topic_id\": 88552148512845"), std::string::npos);
            saw_topic_list = true;
        }
    }
    EXPECT_TRUE(saw_topic_list);
    EXPECT_THROW(driver->find_element_by_xpath("//div[@id='nothing-here']"),
                 NoSuchElementException);
    // Malformed XPath rather than a missing element; any WebDriverException will do here.
    EXPECT_THROW(driver->find_element_by_xpath("//div[@"), WebDriverException);
    driver->quit();
    EXPECT_TRUE(wait_for([&] { return !process_alive(driver->driver_pid()); }, 5s));
    EXPECT_TRUE(wait_for([&] { return !process_alive(browser_pid); }, 5s));
    EXPECT_THROW(driver->get(group_url()), InvalidSessionIdException);
}

TEST_F(CaptureSession, KilledBrowserFailsAndQuitStillEndsTheDriver) {
    fs::create_directories(config().browser_cache_dir());
    auto driver = WebDriver::start(launch());
    ASSERT_GT(driver->browser_pid(), 0);
    ::kill(driver->browser_pid(), SIGKILL);
    EXPECT_TRUE(wait_for([&] { return !process_alive(driver->browser_pid()); }, 5s));
    EXPECT_THROW(driver->execute_script("return 1;"), WebDriverException);
    const pid_t driver_pid = driver->driver_pid();
    driver.reset();  // the destructor quits
    // Checked at once, without wait_for, so the destructor may not return before the driver
    // process has ended.
    EXPECT_FALSE(process_alive(driver_pid));
}

TEST_F(CaptureSession, WholeSessionStoresTopicsImagesAttachmentsAndAccounts) {
    auto sink = std::make_shared<CaptureSink>();
    MemoryStore store;
    Spider spider(sink);
    spider.set_store(store.hooks());
    spider.set_extra_browser_args(extra_args);
    const fs::path download_dir = config().download_dir() / GROUP;
    std::thread capture([&] { spider.start(group_url(), download_dir); });

    // 12 topics come in pages of 5 as the feed is scrolled.
    const bool all = wait_for([&] { return store.topic_count() >= 12; }, 90s);
    // stop() is called from a thread that runs neither start() nor the test. Both threads are
    // joined before the result of the wait is checked, because destroying a joinable std::thread
    // ends the program.
    std::thread stopper([&] { spider.stop(); });
    stopper.join();
    capture.join();
    EXPECT_TRUE(all) << store.topic_count();
    EXPECT_EQ(spider.browser(), nullptr);

    std::set<std::int64_t> ids;
    for (const auto& t : store.topics) ids.insert(t["topic_id"].get<std::int64_t>());
    for (std::int64_t i = 0; i < 12; ++i) EXPECT_TRUE(ids.count(8855214851284500 + i)) << i;
    EXPECT_FALSE(ids.count(8855214851280001)) << "sticky topics are not stored";

    const fs::path images = config().images_dir();
    for (const char* size : {"thumbnail", "large", "original"}) {
        EXPECT_TRUE(fs::exists(images / "9000" / (std::string(size) + ".jpg"))) << size;
        EXPECT_TRUE(fs::exists(images / "9003" / (std::string(size) + ".jpg"))) << size;
        EXPECT_TRUE(fs::exists(images / "9502" / (std::string(size) + ".jpg"))) << size;
    }

    bool attachment = false;
    // The attachment is recognised by its content, whatever its file name. A missing directory
    // makes the iterator throw, which fails the test as well.
    for (const auto& e : fs::directory_iterator(download_dir)) {
        std::ifstream in(e.path());
        std::string content((std::istreambuf_iterator<char>(in)), {});
        attachment |= content == "attachment it's \"quoted\".pdf";
    }
    EXPECT_TRUE(attachment) << "the attachment was not saved into the group's directory";

    // The order matters: account 1001 has to be saved before 1002, and only the latter is the
    // owner.
    ASSERT_EQ(store.accounts.size(), 2u);
    EXPECT_EQ(store.accounts[0].user_id, 1001);
    EXPECT_FALSE(store.accounts[0].owner);
    EXPECT_EQ(std::string(store.accounts[0].avatar.begin(), store.accounts[0].avatar.end()),
              "avatar 1001.jpg");
    EXPECT_EQ(store.accounts[1].user_id, 1002);
    EXPECT_TRUE(store.accounts[1].owner);

    EXPECT_TRUE(sink->contains("info", "发现置顶帖的附件 ['置顶 附件.pdf']"));
    EXPECT_TRUE(sink->contains("info", "打开链接: " + group_url()));
    EXPECT_TRUE(sink->contains("info", "等待1秒进行登陆认证"));
    EXPECT_TRUE(sink->contains("info", "退出浏览器"));
    for (const auto& l : sink->lines()) EXPECT_FALSE(l.starts_with("error ")) << l;
}

TEST_F(CaptureSession, PausedDuringLoginWaitStartsPausedThenResumes) {
    config().update_setting([](Setting& s) {
        s.time_login_wait = 2;
        s.skip_download_files = true;
    });
    auto sink = std::make_shared<CaptureSink>();
    MemoryStore store;
    Spider spider(sink);
    spider.set_store(store.hooks());
    spider.set_extra_browser_args(extra_args);
    std::thread capture([&] { spider.start(group_url(), config().download_dir() / GROUP); });
    ASSERT_TRUE(wait_for([&] { return sink->contains("info", "等待2秒进行登陆认证"); }, 30s));
    spider.pause();
    // Twice the login wait of 2 seconds, so a round that ignored the pause would have had time to
    // begin and be logged.
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(sink->count("info", "开启新一轮数据下载"), 0u);
    spider.resume();
    EXPECT_TRUE(wait_for([&] { return store.topic_count() > 0; }, 20s));
    // The limit covers stop() and the join together, so it measures how long the session takes to
    // end.
    const auto before = std::chrono::steady_clock::now();
    spider.stop();
    capture.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
    EXPECT_EQ(spider.browser(), nullptr);
}

TEST_F(CaptureSession, BrowserKilledMidSessionEndsItWithAnErrorLine) {
    config().update_setting([](Setting& s) { s.skip_download_files = true; });
    auto sink = std::make_shared<CaptureSink>();
    MemoryStore store;
    Spider spider(sink);
    spider.set_store(store.hooks());
    spider.set_extra_browser_args(extra_args);
    std::thread capture([&] { spider.start(group_url(), config().download_dir() / GROUP); });
    ASSERT_TRUE(wait_for([&] { return store.topic_count() > 0; }, 40s));
    auto driver = std::dynamic_pointer_cast<WebDriver>(spider.browser());
    ASSERT_NE(driver, nullptr);
    const pid_t driver_pid = driver->driver_pid();
    ::kill(driver->browser_pid(), SIGKILL);
    // Gives up the test's share of the driver. Holding it would keep the object alive after the
    // spider lets go, and its destructor, which quits the driver process, would not run.
    driver.reset();
    // Nobody calls stop() here: the session has to notice the dead browser and end by itself.
    EXPECT_TRUE(wait_for([&] { return !spider.session_active(); }, 30s));
    capture.join();
    EXPECT_EQ(spider.browser(), nullptr);
    bool error_line = false;
    for (const auto& l : sink->lines()) error_line |= l.starts_with("error ");
    EXPECT_TRUE(error_line);
    EXPECT_TRUE(wait_for([&] { return !process_alive(driver_pid); }, 5s));
}
