// One capture round: 500 performance-log entries read from real Chromium, 20 of them topic
// lists of 20 topics, handed to Spider::_process_events with every download off. The archive
// save is an in-memory stub (the repository has its own benchmark), so the time splits into
// the DevTools body fetches and the program's own work. Baseline in the same run: the same 20
// body fetches sent straight to ChromeDriver.
#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/spider.h"
#include "capture/webdriver.h"
#include "core/config.h"
#include "core/log.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Measured rounds. The loop in main runs two more whose times are dropped but whose topics still
// count: 17 x 20 x 20 = 6800 in all.
constexpr int ROUNDS = 15;
constexpr size_t ENTRIES = 500;
constexpr int LISTS = 20;
constexpr int TOPICS_PER_LIST = 20;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Works on its own copy, so the caller's samples keep their order. With 15 samples it returns
// index 7 of the sorted values; an even count gives the upper of the two middle ones, an empty
// list 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Forwards to the real session and keeps the time spent in DevTools commands.
class TimedBrowser : public Browser {
public:
    // Shares ownership of the session, so main can still call the real driver directly for the
    // baseline without touching these counters.
    explicit TimedBrowser(std::shared_ptr<Browser> inner) : _inner(std::move(inner)) {}
    // Both totals keep growing until main zeroes them at the start of a round.
    double cdp_ms = 0;
    int cdp_calls = 0;

    void get(const std::string& url) override { _inner->get(url); }
    void refresh() override { _inner->refresh(); }
    json execute_script(const std::string& s) override { return _inner->execute_script(s); }
    json get_log(const std::string& t) override { return _inner->get_log(t); }
    // A command that throws leaves both totals as they were, because they are updated only after
    // the reply is back.
    json execute_cdp_cmd(const std::string& cmd, const json& params) override {
        const auto t = Clock::now();
        json r = _inner->execute_cdp_cmd(cmd, params);
        cdp_ms += ms_since(t);
        ++cdp_calls;
        return r;
    }
    WebElement find_element_by_xpath(const std::string& x) override {
        return _inner->find_element_by_xpath(x);
    }
    void click_element(const WebElement& e) override { _inner->click_element(e); }
    void click_at_offset(int x, int y) override { _inner->click_at_offset(x, y); }
    void quit() override { _inner->quit(); }

private:
    std::shared_ptr<Browser> _inner;
};

// Unwraps two layers: the log entry's "message" is JSON text, and the object parsed from it has a
// "message" of its own with the method and params.
json devtools(const json& entry) {
    return json::parse(entry["message"].get<std::string>())["message"];
}

// The method is tested first and && stops there, because other events may have no "response", and
// operator[] on a const json requires the key to exist.
bool is_topic_list(const json& event) {
    return event.value("method", "") == "Network.responseReceived" &&
           event["params"].value("type", "") == "XHR" &&
           event["params"]["response"].value("url", "").find("bench=1") != std::string::npos;
}

// Returns the exit code 1, so that main can report and leave in one statement.
int fail(const std::string& why) {
    std::fprintf(stderr, "qb_bench_capture: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (!fs::exists("/usr/bin/chromium") || !fs::exists("/usr/bin/chromedriver"))
        return fail("chromium and chromedriver are not installed");
    // Declared before the web app process and the browser, so the folder is removed only after
    // they are destroyed.
    QTemporaryDir home;
    QProcess webapp;
    webapp.setProgram(QStringLiteral("/usr/bin/python3"));
    webapp.setArguments({QStringLiteral(QB_SOURCE_DIR "/tests/fixtures/fake_webapp.py")});
    // Only the error channel is forwarded; standard output stays with the QProcess, which has to
    // read the ready line from it.
    webapp.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    webapp.start();
    if (!webapp.waitForStarted(5000) || !webapp.waitForReadyRead(10000))
        return fail("the fake web app did not start");
    // The line must have three words: the second is the web port, the third the API port. Without
    // trimmed() the line break would end up in the API address.
    const QStringList ready = QString::fromUtf8(webapp.readLine()).trimmed().split(u' ');
    if (ready.size() != 3) return fail("the fake web app said no ports");
    const std::string web = "http://127.0.0.1:" + ready[1].toStdString() + "/";
    const std::string api = "http://127.0.0.1:" + ready[2].toStdString() + "/";

    ConfigOptions options;
    options.home_dir = home.path().toStdString();
    options.app_dir = options.home_dir / "app";
    options.api_url = api;
    options.web_base_url = web;
    // Comes before every config() call in main, as the paths and settings used below belong to
    // this temporary home.
    new_config(options);
    setup_logging();  // the spider's records go to the log file, as in the program
    config().update_setting([](Setting& s) {
        s.skip_download_images = true;
        s.skip_download_images_in_comments = true;
        s.skip_download_files = true;
    });

    ChromeLaunch launch;
    launch.driver = "/usr/bin/chromedriver";
    launch.binary = "/usr/bin/chromium";
    launch.args = browser_arguments(config().browser_cache_dir());
    launch.args.push_back("--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1");
    if (!std::getenv("DISPLAY")) launch.args.push_back("--headless=new");
    launch.prefs = browser_preferences(config().download_dir() / "51122255");
    // ChromeDriver records the performance log only if the session asks for it at launch; get_log
    // below depends on this.
    launch.logging_prefs = {{"performance", "ALL"}};
    fs::create_directories(config().browser_cache_dir());
    std::shared_ptr<WebDriver> driver;
    try {
        driver = WebDriver::start(launch);
    } catch (const std::exception& e) {
        return fail(std::string("no browser: ") + e.what());
    }

    // The bench page fires the topic lists and enough other requests to fill the log.
    driver->get(web + "bench?lists=" + std::to_string(LISTS) +
                "&size=" + std::to_string(TOPICS_PER_LIST) + "&others=80");
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    // Until the page sets benchDone the script yields null, which differs from true, so the loop
    // goes on polling every 50 ms for up to 30 seconds.
    while (driver->execute_script("return window.benchDone;") != json(true)) {
        if (Clock::now() > deadline) return fail("the bench page did not finish");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The last network events can reach the log a little after the page itself is done.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Reading the log also empties it in ChromeDriver, so it is read once and the entries are
    // reused for every round.
    const json log = driver->get_log("performance");

    // The round: every topic-list response, then the other entries in recorded order up to
    // 500 (repeated when the log holds fewer).
    json lists = json::array(), others = json::array();
    // Ids of the topic-list requests, for the direct fetches. The browser must stay on this page
    // until the rounds are over, since Chromium may drop response bodies on navigation.
    std::vector<std::string> list_ids;
    for (const auto& entry : log) {
        const json event = devtools(entry);
        if (is_topic_list(event)) {
            lists.push_back(entry);
            list_ids.push_back(event["params"]["requestId"].get<std::string>());
        } else {
            others.push_back(entry);
        }
    }
    // An exact count keeps the subtraction below from wrapping around, and a non-empty "others"
    // keeps the modulo from dividing by zero.
    if (lists.size() != size_t(LISTS) || others.empty())
        return fail("expected " + std::to_string(LISTS) + " topic lists, saw " +
                    std::to_string(lists.size()));
    const size_t other_count = ENTRIES - lists.size();
    // With 20 lists the round needs 480 other entries; if the log held 300 of them, 180 would be
    // repeats.
    const size_t repeated = other_count > others.size() ? other_count - others.size() : 0;
    json round = json::array();
    size_t next_list = 0;
    // 480 / 20 = 24, so a list follows each 24th other entry, the last one after entry 480, which
    // brings the round to 500.
    for (size_t i = 0; i < other_count; ++i) {
        round.push_back(others[i % others.size()]);
        // Spread the lists through the round.
        if ((i + 1) % (other_count / LISTS) == 0 && next_list < lists.size())
            round.push_back(lists[next_list++]);
    }
    while (next_list < lists.size()) round.push_back(lists[next_list++]);

    auto timed = std::make_shared<TimedBrowser>(driver);
    std::int64_t saved = 0;
    double store_ms = 0;
    SpiderStore store;
    // Reports every topic as the first number of the pair and 0 as the second. The topics are only
    // counted, and the time spent here is later taken out of the program's own work.
    store.bulk_save_topics = [&](json& topics) {
        const auto t = Clock::now();
        saved += std::int64_t(topics.size());
        store_ms += ms_since(t);
        return std::pair<std::int64_t, std::int64_t>(std::int64_t(topics.size()), 0);
    };
    store.account_exist = [](std::int64_t) { return true; };
    store.save_account = [](const Account&) {};

    // Declared after the counters that the store's lambdas capture by reference, so it is
    // destroyed before them.
    Spider spider;
    spider.set_store(store);
    spider.set_session_for_testing(timed, "51122255", config().download_dir() / "51122255");

    std::vector<double> total, fetch, own, direct, parse;
    for (int r = -2; r < ROUNDS; ++r) {  // two warm-up rounds
        timed->cdp_ms = 0;
        timed->cdp_calls = 0;
        store_ms = 0;
        const auto t = Clock::now();
        const size_t handled = spider._process_events(round);
        const double ms = ms_since(t);
        if (handled != round.size()) return fail("the round did not count all its entries");

        // The baseline uses the driver rather than the timed wrapper, so these fetches don't add
        // to cdp_ms, which is read further down.
        const auto b = Clock::now();
        std::vector<std::string> bodies;
        for (const auto& id : list_ids)
            bodies.push_back(
                driver->execute_cdp_cmd("Network.getResponseBody", {{"requestId", id}})["body"]);
        const double base = ms_since(b);
        // The least the program must do with them: parse each reply once.
        const auto p = Clock::now();
        size_t parsed = 0;
        for (const auto& body : bodies) parsed += json::parse(body)["resp_data"]["topics"].size();
        const double parse_ms = ms_since(p);
        if (parsed != size_t(LISTS * TOPICS_PER_LIST)) return fail("a body did not parse");
        if (r < 0) continue;
        total.push_back(ms);
        fetch.push_back(timed->cdp_ms);
        // What is left after the DevTools time and the stub's time, so it includes parsing the
        // replies.
        own.push_back(ms - timed->cdp_ms - store_ms);
        direct.push_back(base);
        parse.push_back(parse_ms);
    }
    // The warm-up rounds saved topics too, hence ROUNDS + 2. A different total means a round lost
    // topics or stored some twice.
    if (saved != std::int64_t(ROUNDS + 2) * LISTS * TOPICS_PER_LIST)
        return fail("the round stored " + std::to_string(saved) + " topics");

    std::printf("capture round, real Chromium %s + fake web app, downloads off, store stubbed\n",
                std::getenv("DISPLAY") ? "(visible)" : "(headless)");
    std::printf(
        "  entries per round:         %zu (%zu topic lists x %d topics; %zu read from "
        "the log, %zu repeated)\n",
        round.size(), lists.size(), TOPICS_PER_LIST, log.size(), repeated);
    // The counter is reset each round, so this is the last round's figure.
    std::printf("  body fetches per round:    %d\n", timed->cdp_calls);
    std::printf("  round (median of %d):      %8.2f ms\n", ROUNDS, median(total));
    // The shares are ratios of separately taken medians and need not add up to exactly 100%.
    std::printf("  - DevTools body fetches:   %8.2f ms  (%5.1f%% of the round)\n", median(fetch),
                100 * median(fetch) / median(total));
    std::printf("  - program's own work:      %8.2f ms  (%5.1f%% of the round)\n", median(own),
                100 * median(own) / median(total));
    std::printf("    of which parsing the %d reply bodies once: %6.2f ms (%4.1f%% of the round)\n",
                LISTS, median(parse), 100 * median(parse) / median(total));
    std::printf("  baseline, the same %d fetches sent directly: %8.2f ms\n", LISTS, median(direct));
    std::printf("  ratio round / baseline:    %8.2f\n", median(total) / median(direct));

    // The spider is given an empty session before the browser it was using quits.
    spider.set_session_for_testing(nullptr, "", {});
    driver->quit();
    // Closing its standard input asks the web app to end; it is killed if it is still running
    // after 5 seconds.
    webapp.closeWriteChannel();
    if (!webapp.waitForFinished(5000)) webapp.kill();
    return 0;
}
