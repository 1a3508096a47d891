// Catching up with the archive, with a stand-in browser and archive: which runs of rounds make a
// session stop descending, and what it does once it has.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "capture/spider.h"
#include "capture_fakes.h"
#include "core/config.h"
#include "eventually.h"
#include "temp_home.h"

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string URL = "https://wx.example.test/group/1234";
const std::string API = "https://api.example.test/";

// What one round's log brings: a topic list whose save returns `saved` (or fails), or nothing.
struct Round {
    // End: the feed's empty last page; Short: a last page of 2; Stall: a full page after
    // which the feed stops growing (a list still on its way, not the feed's end).
    enum Kind { Topics, Nothing, Fails, End, Short, Stall } kind = Topics;
    SavedTopics saved;
};
Round known() { return {Round::Topics, SavedTopics(5, 5, 0)}; }
Round fresh(int n) { return {Round::Topics, SavedTopics(5, 5 - n, 0)}; }
Round updated(int n) { return {Round::Topics, SavedTopics(5, 5, n)}; }
Round nothing() { return {Round::Nothing, {}}; }
Round failing() { return {Round::Fails, {}}; }
Round end() { return {Round::End, {}}; }
Round short_end() { return {Round::Short, SavedTopics(2, 0, 0)}; }
Round stall() { return {Round::Stall, SavedTopics(5, 0, 0)}; }

std::string reply_of(int count) {
    json topics = json::array();
    for (int i = 0; i < count; ++i) topics.push_back({{"topic_id", i}, {"type", "talk"}});
    return json{{"succeeded", true}, {"resp_data", {{"topics", topics}}}}.dump();
}

// A feed that grows on every scroll until its end; each log read is the next scripted round,
// then nothing.
class ScriptedBrowser : public FakeBrowser {
public:
    explicit ScriptedBrowser(std::vector<Round> script) : _script(std::move(script)) {}
    std::atomic<int> scrolls{0};
    std::atomic<int> reads{0};
    std::atomic<int> refreshes{0};
    // Rounds served after the script (a reload's newest topics, say).
    std::mutex mutex;
    std::deque<Round> later;

    std::atomic<int> to_top{0};
    json execute_script(const std::string& script) override {
        if (script.find("scrollHeight") == std::string::npos) return ++to_top;
        const int n = ++scrolls;
        if (!ended) height = 100 * n;
        return height.load();
    }
    void refresh() override { ++refreshes; }
    json get_log(const std::string&) override {
        const int r = reads++;
        Round round = nothing();
        if (r < int(_script.size())) {
            round = _script[size_t(r)];
        } else {
            std::lock_guard lock(mutex);
            if (!later.empty()) {
                round = later.front();
                later.pop_front();
            }
        }
        if (round.kind == Round::Nothing) return json::array();
        const std::string id = "r" + std::to_string(r);
        {
            std::lock_guard lock(mutex);
            bodies[id] = reply_of(round.kind == Round::End     ? 0
                                  : round.kind == Round::Short ? 2
                                                               : 5);
            if (round.kind == Round::End || round.kind == Round::Short ||
                round.kind == Round::Stall)
                ended = true;
            _rounds[id] = round;
        }
        return json::array({perf_entry("Network.responseReceived", "XHR",
                                       API + "v2/groups/1234/topics?scope=all&count=5", id)});
    }
    json execute_cdp_cmd(const std::string& cmd, const json& params) override {
        std::lock_guard lock(mutex);
        last_round = _rounds.at(params.at("requestId").get<std::string>());
        return FakeBrowser::execute_cdp_cmd(cmd, params);
    }
    Round last_round;  // the round whose body was fetched last (read by the store)
    std::atomic<bool> ended{false};
    std::atomic<int> height{0};

private:
    std::vector<Round> _script;
    std::map<std::string, Round> _rounds;
};

class CatchUpTest : public ::testing::Test {
protected:
    void SetUp() override {
        home.make_config({.app_dir = home.path() / "app",
                          .api_url = API,
                          .web_base_url = "https://wx.example.test/"});
        config().update_setting([](Setting& s) {
            s.time_login_wait = 0;
            s.time_wait_scratch = 0;
            s.skip_download_images = true;
            s.skip_download_files = true;
        });
    }

    // A session over `script` in a group the archive holds (or not); returns once `done`
    // holds, then stops it.
    void run(std::vector<Round> script, bool group_stored,
             const std::function<bool(ScriptedBrowser&)>& done) {
        browser = std::make_shared<ScriptedBrowser>(std::move(script));
        spider = std::make_unique<Spider>(sink);
        spider->set_browser_factory([this](const ChromeLaunch&) { return browser; });
        SpiderStore store;
        store.bulk_save_topics = [this](json&) -> SavedTopics {
            ++saves;
            if (browser->last_round.kind == Round::Fails) throw std::runtime_error("数据库不可用");
            return browser->last_round.saved;
        };
        store.account_exist = [](std::int64_t) { return true; };
        store.save_account = [](const Account&) {};
        store.group_stored = [group_stored](std::int64_t group) {
            if (group != 1234) throw std::runtime_error("wrong group");
            return group_stored;
        };
        if (history) {
            store.history_complete = [this](std::int64_t group) {
                if (group != 1234) throw std::runtime_error("wrong group");
                return history();
            };
        }
        store.mark_history_complete = [this](std::int64_t group) {
            marked_group = group;
            ++marks;
        };
        spider->set_store(store);
        auto session = std::async(std::launch::async, [this] { spider->start(URL); });
        eventually([&] { return done(*browser); }, 30s, 2ms);
        EXPECT_TRUE(done(*browser)) << "timed out";
        spider->stop();
        EXPECT_EQ(session.wait_for(30s), std::future_status::ready);
    }

    // The position of the catch-up line among the round ends, or -1.
    int caught_up_after_round() {
        int rounds = 0;
        for (const auto& l : sink->lines()) {
            if (l == "info 本轮数据处理完毕") ++rounds;
            if (l.starts_with("info 已追上存档")) return rounds;
        }
        return -1;
    }

    TempHome home;
    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
    std::shared_ptr<ScriptedBrowser> browser;
    std::unique_ptr<Spider> spider;
    std::atomic<int> saves{0};
    std::function<bool()> history;  // unset: the archive counts a stored group as whole
    std::atomic<int> marks{0};
    std::atomic<std::int64_t> marked_group{0};
};

bool said(CaptureSink& sink, const std::string& prefix) {
    for (const auto& l : sink.lines())
        if (l.starts_with(prefix)) return true;
    return false;
}

}  // namespace

TEST_F(CatchUpTest, WhichRunsOfRoundsCatchUp) {
    struct Case {
        const char* name;
        std::vector<Round> script;
        bool group_stored = true;
        bool setting_on = true;
        int rounds_needed = 3;
        int caught_up_after = -1;  // -1: never
        const char* line = nullptr;
    };
    const std::vector<Case> cases{
        {"new topics, then three rounds of stored ones",
         {fresh(3), known(), known(), known()},
         true,
         true,
         3,
         4,
         "已追上存档, 本次下载新增3条数据, 更新0条数据, 不再向下翻页"},
        {"an updated topic starts the count again",
         {known(), known(), updated(1), known(), known(), known()},
         true,
         true,
         3,
         6,
         "已追上存档, 本次下载新增0条数据, 更新1条数据, 不再向下翻页"},
        {"rounds that meet no topic neither count nor break the run",
         {known(), nothing(), known(), nothing(), known()},
         true,
         true,
         3,
         5},
        {"a failed save starts the count again",
         {known(), known(), failing(), known(), known(), known()},
         true,
         true,
         3,
         6},
        {"one round is enough when the setting says so", {fresh(5), known()}, true, true, 1, 2},
        {"setting off: the session goes on",
         {known(), known(), known(), known(), known()},
         true,
         false},
        {"first capture of the group is never cut short",
         {known(), known(), known(), known(), known()},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink = std::make_shared<CaptureSink>();
        config().update_setting([&](Setting& s) {
            s.stop_when_caught_up = c.setting_on;
            s.caught_up_rounds = c.rounds_needed;
        });
        const int script_rounds = int(c.script.size());
        run(c.script, c.group_stored, [&](ScriptedBrowser& b) {
            // Caught up and waiting, or one round past the script without catching up.
            return said(*sink, "info 没有更多内容需要下载") || b.reads > script_rounds + 1;
        });
        EXPECT_EQ(caught_up_after_round(), c.caught_up_after);
        if (c.line) {
            EXPECT_TRUE(sink->contains("info", c.line));
        }
        if (c.caught_up_after > 0) {
            // Nothing was scrolled after the round that caught up.
            EXPECT_EQ(browser->scrolls.load(), c.caught_up_after);
            EXPECT_EQ(sink->count("info", "没有更多内容需要下载"), 1u);
        } else {
            EXPECT_GT(browser->scrolls.load(), script_rounds);
        }
        // The save line keeps its form.
        EXPECT_TRUE(sink->contains("info", "成功保存了5条数据, 其中有5条重复"));
        spider.reset();
    }
}

// An archive that cannot be asked: the session takes the whole feed, and says why.
TEST_F(CatchUpTest, UnknownArchiveNeverCatchesUp) {
    sink = std::make_shared<CaptureSink>();
    browser = std::make_shared<ScriptedBrowser>(std::vector<Round>(5, known()));
    spider = std::make_unique<Spider>(sink);
    spider->set_browser_factory([this](const ChromeLaunch&) { return browser; });
    SpiderStore store;
    store.bulk_save_topics = [](json&) { return SavedTopics(5, 5, 0); };
    store.account_exist = [](std::int64_t) { return true; };
    store.save_account = [](const Account&) {};
    store.group_stored = [](std::int64_t) -> bool { throw std::runtime_error("连接超时"); };
    spider->set_store(store);
    auto session = std::async(std::launch::async, [this] { spider->start(URL); });
    eventually([&] { return browser->reads >= 7; }, 30s, 2ms);
    spider->stop();
    ASSERT_EQ(session.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(caught_up_after_round(), -1);
    EXPECT_TRUE(sink->contains("warning",
                               "无法查询存档中是否已有该星球的帖子, 本次将下载全部帖子: 连接超时"));
}

// Caught up with automatic refresh on: each pass reloads the page and takes the newest topics
// without scrolling down; with it off, a pass only waits.
TEST_F(CatchUpTest, CaughtUpReloadsTheNewestTopicsWithoutScrolling) {
    config().update_setting([](Setting& s) {
        s.enable_automatic_refresh_latest = true;
        s.threshold_automatic_refresh_latest = 1000;
        s.caught_up_rounds = 2;
    });
    int scrolled = -1;
    run({fresh(1), known(), known()}, true, [&](ScriptedBrowser& b) {
        if (scrolled < 0 && caught_up_after_round() > 0) {
            scrolled = b.scrolls;
            std::lock_guard lock(b.mutex);
            b.later.push_back(fresh(2));  // what the reload brings
        }
        return saves >= 4;
    });
    EXPECT_EQ(caught_up_after_round(), 3);
    EXPECT_EQ(browser->scrolls.load(), scrolled);
    EXPECT_GE(browser->refreshes.load(), 1);
    EXPECT_GE(browser->to_top.load(), browser->refreshes.load()) << "reloads start at the top";
    const auto lines = sink->lines();
    const auto refreshed =
        std::find(lines.begin(), lines.end(), "info 已启用自动抓新, 自动刷新当前页面");
    ASSERT_NE(refreshed, lines.end());
    EXPECT_NE(std::find(refreshed, lines.end(), "info 成功保存了5条数据, 其中有3条重复"),
              lines.end());
    EXPECT_EQ(sink->count("info", "没有更多内容需要下载"), 0u);
}

// Only a group whose feed was once read to its end may stop at what is stored: a first capture
// cut short must not leave the older topics out for good. Reading the feed to its empty last
// page without a failed round records it.
TEST_F(CatchUpTest, TheWholeHistoryIsReadOnceBeforeAnySessionStopsEarly) {
    struct Case {
        const char* name;
        std::vector<Round> script;
        bool group_stored;
        bool history_complete;
        bool recorded;  // the feed's end recorded as the whole history read
    };
    const std::vector<Case> cases{
        {"a stored group whose end was never reached goes down to it",
         {known(), known(), known(), known(), end()},
         true,
         false,
         true},
        {"a first capture that reaches the end records it",
         {fresh(5), fresh(5), end()},
         false,
         false,
         true},
        {"a last page shorter than the page size ends the feed too",
         {fresh(5), short_end()},
         false,
         false,
         true},
        {"a feed that stops growing after a full page has not ended",
         {fresh(5), stall()},
         false,
         false,
         false},
        {"a failed round leaves a gap: not recorded",
         {fresh(5), failing(), fresh(5), end()},
         false,
         false,
         false},
    };
    config().update_setting([](Setting& s) {
        s.stop_when_caught_up = true;
        s.caught_up_rounds = 3;
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink = std::make_shared<CaptureSink>();
        marks = 0;
        marked_group = 0;
        const bool complete = c.history_complete;
        history = [complete] { return complete; };
        run(c.script, c.group_stored,
            [&](ScriptedBrowser&) { return said(*sink, "info 没有更多内容需要下载"); });
        // Never cut short: every scripted round was read and the feed's end reached.
        EXPECT_EQ(caught_up_after_round(), -1);
        EXPECT_GE(browser->reads.load(), int(c.script.size()));
        EXPECT_EQ(marks.load(), c.recorded ? 1 : 0);
        if (c.recorded) {
            EXPECT_EQ(marked_group.load(), 1234);
            EXPECT_TRUE(said(*sink, "info 已下载该星球的全部历史帖子"));
        }
        spider.reset();
    }
    history = nullptr;
}
