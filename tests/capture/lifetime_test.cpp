// The browser's and the server's processes: how long calls on a hung browser may take, what
// quitting leaves behind, and that nothing outlives the program.
#include <dirent.h>

#include <QProcessEnvironment>

#include <map>
#include <set>
#include <sstream>

#include "capture_fixture.h"

using namespace capture_test;

namespace {

// Every process now running, with its parent.
std::map<pid_t, pid_t> process_parents() {
    std::map<pid_t, pid_t> parents;
    DIR* proc = ::opendir("/proc");
    if (!proc) return parents;
    while (dirent* e = ::readdir(proc)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // ") S ppid ..."
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        parents[pid] = ppid;
    }
    ::closedir(proc);
    return parents;
}

std::set<pid_t> descendants_of(pid_t root) {
    const auto parents = process_parents();
    std::set<pid_t> found{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, ppid] : parents)
            if (found.count(ppid) && found.insert(pid).second) grew = true;
    }
    found.erase(root);
    return found;
}

// Processes whose command line mentions `text` (the browser's helpers that leave the tree).
std::set<pid_t> processes_mentioning(const std::string& text) {
    std::set<pid_t> found;
    for (const auto& [pid, ppid] : process_parents()) {
        std::string cmd = read_text("/proc/" + std::to_string(pid) + "/cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        if (cmd.find(text) != std::string::npos) found.insert(pid);
    }
    return found;
}

}  // namespace

// The spider starts its browser from a session thread that ends with the session; a browser
// started from a thread that has ended must still be there and answer.
TEST_F(CaptureSession, BrowserOutlivesTheThreadThatStartedIt) {
    fs::create_directories(config().browser_cache_dir());
    std::shared_ptr<WebDriver> driver;
    std::thread([&] { driver = start_browser(); }).join();
    ASSERT_NE(driver, nullptr);
    driver->get(group_url());
    EXPECT_TRUE(driver->execute_script("return 1;").is_number());
    EXPECT_TRUE(process_alive(driver->browser_pid()));
    driver->quit();
}

// The program killed with SIGKILL in the middle of a capture: the database server,
// ChromeDriver and every browser process are gone within two seconds.
TEST_F(CaptureSession, NothingOutlivesAKilledProgram) {
    QTemporaryDir child_home;
    ASSERT_TRUE(child_home.isValid());
    const fs::path home_dir = child_home.path().toStdString();
    ConfigOptions options;
    options.home_dir = home_dir;
    const std::string provisioned = BundledDbServer::provision(Config(options).db_dir());
    ASSERT_TRUE(provisioned.empty()) << provisioned;
    fs::create_directories(home_dir / "app" / "bin");
    fs::create_symlink("/usr/bin/chromedriver", home_dir / "app" / "bin" / "chromedriver");
    fs::create_directories(Config(options).chrome_binary().parent_path());
    fs::create_symlink("/usr/bin/chromium", Config(options).chrome_binary());

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), child_home.path());  // the browser's helpers say so
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList args = {child_home.path(),
                        QString::fromStdString(BundledDbServer::mongod_path().string()),
                        QString::number(free_loopback_port()),
                        QString::fromStdString(config().api_url()),
                        QString::fromStdString(config().web_base_url()),
                        QString::fromStdString(group_url())};
    for (const auto& a : extra_args) args << QString::fromStdString(a);
    child.start(QStringLiteral(QB_CAPTURE_CHILD), args);
    ASSERT_TRUE(child.waitForStarted(10000));
    // Server start (5 s and more), browser start, login wait, first round.
    ASSERT_TRUE(wait_for(
        [&] {
            child.waitForReadyRead(100);
            return child.canReadLine();
        },
        120s))
        << "the program never reported a capture";
    const QStringList ready = QString::fromUtf8(child.readLine()).trimmed().split(u' ');
    ASSERT_EQ(ready.size(), 4);
    const std::set<pid_t> named = {pid_t(ready[1].toInt()), pid_t(ready[2].toInt()),
                                   pid_t(ready[3].toInt())};
    std::set<pid_t> left = descendants_of(pid_t(child.processId()));
    for (pid_t p : processes_mentioning(home_dir.string())) left.insert(p);
    for (pid_t p : named) {
        EXPECT_GT(p, 0);
        EXPECT_TRUE(left.count(p)) << p << " is not among the program's processes";
    }
    EXPECT_GE(left.size(), 5u);  // server, watchdog, driver, browser and its helpers

    browser_killed = true;
    const pid_t child_pid = pid_t(child.processId());
    ::kill(child_pid, SIGKILL);
    ASSERT_TRUE(child.waitForFinished(10000));
    const bool all_gone = wait_for(
        [&] {
            for (pid_t p : left)
                if (process_alive(p)) return false;
            return true;
        },
        2s);
    EXPECT_TRUE(all_gone);
    for (pid_t p : left) {
        if (process_alive(p))
            ADD_FAILURE() << "still running: " << p << " "
                          << read_text("/proc/" + std::to_string(p) + "/cmdline").c_str();
    }

    // What the killed browser left in the temporary folder is in a folder named after the
    // program; the next program takes it away, and nothing of another program's.
    const fs::path tmp = browser_tmp.path().toStdString();
    const std::string prefix = kBrowserTempPrefix + std::to_string(child_pid) + "-";
    std::vector<fs::path> left_behind;
    for (const auto& e : fs::directory_iterator(tmp)) {
        if (e.path().filename().string().starts_with(prefix)) left_behind.push_back(e.path());
    }
    ASSERT_EQ(left_behind.size(), 1u) << "the browser did not keep its files in its folder";
    bool browser_files = false;
    for (const auto& e : fs::directory_iterator(left_behind[0]))
        browser_files |= e.path().filename().string().starts_with("org.chromium.Chromium.");
    EXPECT_TRUE(browser_files);
    const fs::path other = tmp / "org.chromium.Chromium.other";
    fs::create_directories(other);
    remove_stale_browser_temp(tmp);
    EXPECT_FALSE(fs::exists(left_behind[0]));
    EXPECT_TRUE(fs::exists(other));
}

// Quitting gives the browser time to close: one killed while it closes leaves its temporary
// folders behind, one set of them per session.
// (Every test of this fixture also checks that at its end.)
TEST_F(CaptureSession, QuitLeavesNothingInTheTemporaryFolder) {
    fs::create_directories(config().browser_cache_dir());
    for (int i = 0; i < 4; ++i) {
        auto driver = start_browser();
        driver->get(group_url());
        driver->quit();
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(browser_tmp.path().toStdString()))
            left.push_back(e.path().filename().string());
        ASSERT_TRUE(left.empty()) << "session " << i << " left " << left.front();
    }
}

// A browser that stops answering costs each call seconds, not minutes, and quitting ends it.
TEST_F(CaptureSession, HungBrowserCostsSecondsAndQuitEndsIt) {
    fs::create_directories(config().browser_cache_dir());
    auto driver = start_browser();
    driver->get(group_url());
    const pid_t browser = driver->browser_pid();
    const pid_t chromedriver = driver->driver_pid();
    browser_killed = true;
    ASSERT_EQ(::kill(browser, SIGSTOP), 0);

    auto timed = [](auto&& call) {
        const auto start = std::chrono::steady_clock::now();
        call();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    double took = 0;
    took = timed([&] { EXPECT_THROW(driver->find_element_by_xpath("//div"), WebDriverException); });
    EXPECT_LT(took, 25.0) << "an element lookup waited " << took << " s";
    took = timed([&] { driver->quit(); });
    EXPECT_LT(took, 30.0) << "quitting waited " << took << " s";
    EXPECT_TRUE(
        wait_for([&] { return !process_alive(browser) && !process_alive(chromedriver); }, 10s));
}
