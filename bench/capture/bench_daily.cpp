// A daily update against a first capture of the same group: real Chromium, the fake web app
// (a feed of plain talks, 20 to a page), the bundled database server and the real repository.
// The first capture takes the whole group (2,000 topics) from "打开星球" (Spider::start) to the
// end of its feed; the daily update, 20 topics newer, goes from "打开星球" to the catch-up line.
// Usage: qb_bench_daily [seconds between rounds, default 1]
#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <spdlog/sinks/base_sink.h>

#include "../bench_server.h"
#include "../bench_util.h"
#include "capture/httpclient.h"
#include "capture/spider.h"
#include "core/config.h"
#include "core/log.h"
#include "store/repository.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using bench::Clock;

namespace {

constexpr int ARCHIVED = 2000;
constexpr int NEW = 20;
constexpr int PAGE_SIZE = 20;
const std::string GROUP = "51122255";

// Notes when a record starting with a given text first arrives, and counts the rounds.
class WatchSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit WatchSink(std::string prefix) : _prefix(std::move(prefix)) {}
    std::optional<Clock::time_point> seen() {
        std::lock_guard lock(mutex_);
        return _seen;
    }
    int rounds() {
        std::lock_guard lock(mutex_);
        return _rounds;
    }
    std::string line() {
        std::lock_guard lock(mutex_);
        return _line;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string text(msg.payload.data(), msg.payload.size());
        if (text == "开启新一轮数据下载") ++_rounds;
        if (!_seen && text.starts_with(_prefix)) {
            _seen = Clock::now();
            _line = text;
        }
    }
    void flush_() override {}

private:
    std::string _prefix;
    std::optional<Clock::time_point> _seen;
    int _rounds = 0;
    std::string _line;
};

int fail(const std::string& why) {
    std::fprintf(stderr, "qb_bench_daily: %s\n", why.c_str());
    return 1;
}

struct Run {
    double seconds = 0;
    int rounds = 0;
    std::string line;
};

// One session from start() until `prefix` is logged and `done` holds; then it is stopped.
std::optional<Run> session(const std::string& url, const std::string& prefix,
                           const std::vector<std::string>& extra_args,
                           const std::function<bool()>& done) {
    auto sink = std::make_shared<WatchSink>(prefix);
    Spider spider(sink);
    spider.set_extra_browser_args(extra_args);
    const auto start = Clock::now();
    std::thread capture([&] { spider.start(url, config().download_dir() / GROUP); });
    const auto give_up = start + std::chrono::minutes(30);
    std::optional<Clock::time_point> done_at;
    while (!(sink->seen() && done_at) && Clock::now() < give_up) {
        if (!done_at && done()) done_at = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto seen = sink->seen();
    spider.stop();
    capture.join();
    if (!seen || !done_at) return std::nullopt;
    // Whichever came last: the line, or the archive holding what the session was to bring.
    return Run{std::chrono::duration<double>(std::max(*seen, *done_at) - start).count(),
               sink->rounds(), sink->line()};
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int wait = argc > 1 ? std::atoi(argv[1]) : 1;
    if (!fs::exists("/usr/bin/chromium") || !fs::exists("/usr/bin/chromedriver"))
        return fail("chromium and chromedriver are not installed");
    QTemporaryDir home;
    QProcess webapp;
    webapp.setProgram(QStringLiteral("/usr/bin/python3"));
    webapp.setArguments({QStringLiteral(QB_SOURCE_DIR "/tests/fixtures/fake_webapp.py")});
    webapp.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    webapp.start();
    if (!webapp.waitForStarted(5000) || !webapp.waitForReadyRead(10000))
        return fail("the fake web app did not start");
    const QStringList ready = QString::fromUtf8(webapp.readLine()).trimmed().split(u' ');
    if (ready.size() != 3) return fail("the fake web app said no ports");
    const std::string web = "http://127.0.0.1:" + ready[1].toStdString() + "/";
    const std::string api = "http://127.0.0.1:" + ready[2].toStdString() + "/";

    ConfigOptions options;
    options.home_dir = home.path().toStdString();
    options.app_dir = options.home_dir / "app";
    options.api_url = api;
    options.web_base_url = web;
    options.db_port = free_loopback_port();
    Config& c = new_config(options);
    setup_logging();  // the spider's records go to the log file, as in the program
    c.update_setting([wait](Setting& s) {
        s.time_login_wait = 0;
        s.time_wait_scratch = wait;
        s.skip_download_files = true;
    });
    const pid_t server = bench::start_bundled_server(c);
    if (server < 0) return fail("the database server could not be provisioned");
    init_client();
    ensure_indexes();

    fs::create_directories(c.chrome_binary().parent_path());
    fs::create_symlink("/usr/bin/chromium", c.chrome_binary());
    fs::create_directories(c.chrome_driver().parent_path());
    fs::create_symlink("/usr/bin/chromedriver", c.chrome_driver());
    std::vector<std::string> extra = {"--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"};
    if (!std::getenv("DISPLAY")) extra.push_back("--headless=new");

    const auto control = [&](const std::string& query) { http_get(api + "_control?" + query); };
    const auto stored = [] { return count_talk("", std::stoll(GROUP)); };
    const std::string url = web + "group/" + GROUP;
    control("long=" + std::to_string(ARCHIVED) + "&page_size=" + std::to_string(PAGE_SIZE));

    int status = 0;
    const auto end = [&](int code) {
        close_client();
        kill(server, SIGTERM);
        waitpid(server, &status, 0);
        webapp.closeWriteChannel();
        if (!webapp.waitForFinished(5000)) webapp.kill();
        return code;
    };

    // The first capture: until the whole group is stored.
    // ... and read to the feed's end, which lets later sessions stop at what is stored.
    const auto first =
        session(url, "已下载该星球的全部历史帖子", extra, [&] { return stored() == ARCHIVED; });
    if (!first) return end(fail("the first capture did not take the whole group"));

    control("long=" + std::to_string(ARCHIVED + NEW) + "&clear_requests=1");
    const auto daily =
        session(url, "已追上存档", extra, [&] { return stored() == ARCHIVED + NEW; });
    if (!daily) return end(fail("the daily update did not catch up"));
    int deepest = -1;
    for (const auto& r : json::parse(http_get(api + "_requests")))
        deepest = std::max(deepest, r[1].get<int>());

    std::printf(
        "daily update vs first capture, real Chromium %s + fake web app + bundled "
        "server; %d topics a page, %d s between rounds, login wait 0, attachments off\n",
        std::getenv("DISPLAY") ? "(visible)" : "(headless)", PAGE_SIZE, wait);
    std::printf(
        "  first capture (%d topics), 打开星球 -> feed read to its end: %8.1f s  (%d rounds)\n",
        ARCHIVED, first->seconds, first->rounds);
    std::printf(
        "  daily update (%d archived, %d new), 打开星球 -> catch-up: %8.1f s  (%d rounds, "
        "deepest page asked %d of %d)\n",
        ARCHIVED, NEW, daily->seconds, daily->rounds, deepest, (ARCHIVED + NEW) / PAGE_SIZE);
    std::printf("    %s\n", daily->line.c_str());
    std::printf("  ratio daily / first:  %.3f\n", daily->seconds / first->seconds);
    return end(0);
}
