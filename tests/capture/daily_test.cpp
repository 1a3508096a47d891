// The days after the first: a session in a group the archive holds already, against the fake
// web app and real Chromium. It catches up and stops descending, and keeps topics current.
#include "capture_fixture.h"

using json = nlohmann::json;
using namespace capture_test;

namespace {

constexpr std::int64_t LONG_BASE = 18855214851300001;
constexpr int PAGE = 5;

void only_topics(Setting& s) {
    s.skip_download_images = true;
    s.skip_download_images_in_comments = true;
    s.skip_download_files = true;
}

size_t count_prefix(CaptureSink& sink, const std::string& prefix) {
    return count_starting(sink.lines(), prefix);
}

}  // namespace

class DailySession : public CaptureSession {
protected:
    std::string api(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(api_port) + "/" + path;
    }

    // What an earlier session stored: the group's feed as it is now, down to `topics` (the
    // whole feed, read to its end, unless `cut_short`).
    void archive_the_feed(int topics, bool cut_short = false) {
        for (int page = 0; page * PAGE < topics; ++page) {
            json reply = json::parse(
                http_get(api("v2/groups/" + GROUP + "/topics?count=" + std::to_string(PAGE) +
                             "&page=" + std::to_string(page))));
            save_topics(reply["resp_data"]["topics"]);
        }
        ASSERT_EQ(stored_talks(), topics);
        if (!cut_short) mark_group_history_complete(std::stoll(GROUP));
    }

    // The deepest page of the group's feed asked for so far, -1 for none.
    int deepest_page() const {
        int deepest = -1;
        for (const auto& r : json::parse(http_get(api("_requests"))))
            if (r[0] == "groups/" + GROUP) deepest = std::max(deepest, r[1].get<int>());
        return deepest;
    }
};

// 40 topics archived, 3 new on top: the new ones are stored, three rounds of stored topics
// make the catch-up, and no deeper page is asked for while the session waits. Automatic
// refresh, turned on then, reloads the newest topics and takes two more, still no deeper.
TEST_F(DailySession, CatchesUpThenTakesOnlyTheNewest) {
    config().update_setting(only_topics);
    control("long=40");
    archive_the_feed(40);
    control("long=43&clear_requests=1");

    auto sink = std::make_shared<CaptureSink>();
    auto spider = make_spider(sink);
    SessionThread capture(*spider, group_url(), group_dir());
    const std::string caught_up = "info 已追上存档, 本次下载新增3条数据, 更新0条数据, 不再向下翻页";
    ASSERT_TRUE(wait_for([&] { return count_prefix(*sink, caught_up) == 1; }, 90s));
    EXPECT_EQ(stored_talks(), 43);
    // Idle passes after the catch-up (10 s each).
    const auto idle_after_catch_up = [&] {
        const auto lines = sink->lines();
        const auto at = std::find(lines.begin(), lines.end(), caught_up);
        return std::count(at, lines.end(), std::string("info 没有更多内容需要下载"));
    };
    // The page may still load the one page that the last scroll asked for; after that, two
    // idle passes ask for nothing deeper.
    ASSERT_TRUE(wait_for([&] { return idle_after_catch_up() >= 1; }, 30s));
    const int deepest = deepest_page();
    // Pages 0 to 8 hold topics: the session stopped well before the bottom.
    EXPECT_LT(deepest, 7);
    ASSERT_TRUE(wait_for([&] { return idle_after_catch_up() >= 3; }, 60s));
    EXPECT_EQ(deepest_page(), deepest);
    EXPECT_EQ(count_starting(sink->lines(), "error "), 0u);

    control("long=45&clear_requests=1");
    config().update_setting([](Setting& s) { s.enable_automatic_refresh_latest = true; });
    ASSERT_TRUE(wait_for([&] { return stored_talks() == 45; }, 60s));
    EXPECT_EQ(deepest_page(), 0) << "only the newest page is asked for again";
    EXPECT_TRUE(find_topic("talk", LONG_BASE + 44).has_value());
    spider->stop();
    EXPECT_EQ(count_prefix(*sink, "info 已追上存档"), 1u);
}

// With the setting off the session scrolls to the end of the feed, as it always did.
TEST_F(DailySession, SettingOffGoesToTheEnd) {
    config().update_setting([](Setting& s) {
        only_topics(s);
        s.stop_when_caught_up = false;
    });
    control("long=40");
    archive_the_feed(40);
    control("long=43&clear_requests=1");

    auto sink = std::make_shared<CaptureSink>();
    auto spider = make_spider(sink);
    SessionThread capture(*spider, group_url(), group_dir());
    // Page 9 is the empty one that ends the feed.
    ASSERT_TRUE(wait_for([&] { return deepest_page() == 9; }, 120s)) << deepest_page();
    ASSERT_TRUE(
        wait_for([&] { return count_prefix(*sink, "info 没有更多内容需要下载") >= 1; }, 60s));
    EXPECT_EQ(stored_talks(), 43);
    EXPECT_EQ(count_prefix(*sink, "info 已追上存档"), 0u);
    EXPECT_EQ(count_prefix(*sink, "info 成功保存了5条数据, 其中有5条重复"), 7u);
}

// A first capture stopped half way: the next session must not stop at the stored topics on
// top but go down to the feed's end, and then record that the group's history is whole.
TEST_F(DailySession, AFirstCaptureCutShortIsFinishedByTheNextSession) {
    config().update_setting(only_topics);
    control("long=40");
    archive_the_feed(10, true);
    control("long=43&clear_requests=1");
    ASSERT_FALSE(group_history_complete(std::stoll(GROUP)));

    auto sink = std::make_shared<CaptureSink>();
    auto spider = make_spider(sink);
    SessionThread capture(*spider, group_url(), group_dir());
    ASSERT_TRUE(wait_for([&] { return deepest_page() == 9; }, 120s)) << deepest_page();
    ASSERT_TRUE(
        wait_for([&] { return count_prefix(*sink, "info 已下载该星球的全部历史帖子") == 1; }, 60s));
    EXPECT_EQ(stored_talks(), 43);
    EXPECT_EQ(count_prefix(*sink, "info 已追上存档"), 0u);
    EXPECT_TRUE(group_history_complete(std::stoll(GROUP)));
}

// A question answered and commented between two sessions ends with the answer, its picture
// and both comments; a third session's copy with less content leaves it as it was.
TEST_F(DailySession, ATopicIsKeptCurrentAcrossSessions) {
    config().update_setting([](Setting& s) {
        only_topics(s);
        s.skip_download_images = false;  // the answer's picture is fetched like a new topic's
    });
    const std::int64_t question = TOPIC_BASE + 3;
    auto sink = std::make_shared<CaptureSink>();
    auto spider = make_spider(sink);
    const auto session = [&](int edition, const std::string& saved_line) {
        control("edition=" + std::to_string(edition));
        const size_t before = sink->count("info", saved_line);
        SessionThread capture(*spider, group_url(), group_dir());
        EXPECT_TRUE(wait_for([&] { return sink->count("info", saved_line) > before; }, 60s))
            << "edition " << edition;
        spider->stop();
    };

    session(1, "成功保存了5条数据, 其中有0条重复");
    auto stored = find_topic("q&a", question);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->contains("answer"));
    const json first_capture = stored->at("first_capture_time");

    session(2, "成功保存了5条数据, 其中有5条重复");
    EXPECT_TRUE(sink->contains("info", "其中1条已保存的数据有新内容, 已更新"));
    stored = find_topic("q&a", question);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["answer"]["text"], "回答: 后来补上的完整答案");
    EXPECT_EQ((*stored)["answered"], true);
    EXPECT_EQ((*stored)["likes_count"], 2);
    std::vector<std::string> comments;
    for (const auto& c : (*stored)["show_comments"]) comments.push_back(c["text"]);
    EXPECT_EQ(comments, (std::vector<std::string>{"第一条评论", "第二条评论"}));
    EXPECT_EQ(stored->at("first_capture_time"), first_capture);
    EXPECT_NE(stored->at("last_update_time"), first_capture);
    EXPECT_TRUE(
        wait_for([&] { return fs::exists(config().images_dir() / "9800" / "original.jpg"); }, 10s));
    // The search finds the current copy.
    EXPECT_EQ(count_qa("后来补上", GROUP_ID), 1);

    session(3, "成功保存了5条数据, 其中有5条重复");
    EXPECT_EQ(find_topic("q&a", question), stored);
    EXPECT_EQ(sink->count("info", "其中1条已保存的数据有新内容, 已更新"), 1u);
}
