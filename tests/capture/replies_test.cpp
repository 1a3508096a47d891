// Replies that go wrong, a group that forbids downloads and a browser switched to another
// group, with real Chromium against the fake web app and the real archive.
#include "capture_fixture.h"

using namespace capture_test;

namespace {

const std::string SWITCHED =
    "监测到浏览器切换到了另一个星球,请切回, 或者'退出下载'后更换星球重新'打开星球'";

void only_topics(Setting& s) {
    s.skip_download_images = true;
    s.skip_download_images_in_comments = true;
    s.skip_download_files = true;
}

bool whole_feed_stored() { return stored_talks() == TOPICS - 1 && count_qa("", GROUP_ID) == 1; }

}  // namespace

// A garbage body, a failed reply and a body held back past the log read each end only their
// own entry: the page retries, the session goes on and every later topic is stored.
TEST_F(CaptureSession, BadRepliesEndOnlyTheirEntry) {
    config().update_setting(only_topics);
    auto sink = std::make_shared<CaptureSink>();
    auto spider = make_spider(sink);
    {
        SessionThread capture(*spider, group_url(), group_dir());
        ASSERT_TRUE(wait_for([] { return stored_talks() >= 4; }, 40s));
        // The next three list replies: garbage, 500, then a body that arrives 1.5 s after
        // its headers (the round after the one that scrolled reads it while incomplete).
        control("reply=garbage,fail,stall&stall=1.5");
        EXPECT_TRUE(wait_for(whole_feed_stored, 60s)) << stored_talks();
        ASSERT_TRUE(wait_for([&] { return count_starting(sink->lines(), "error ") > 0; }, 60s));
        // The feed may have ended in the very round of the error; a taller page makes the
        // session scroll into one more round, which must come.
        auto browser = spider->browser();
        ASSERT_NE(browser, nullptr);
        browser->execute_script(
            "var d = document.createElement('div'); d.style.height = '2000px';"
            "document.body.appendChild(d); return 0;");
        EXPECT_TRUE(wait_for(
            [&] {
                const auto l = sink->lines();
                size_t e = 0;
                while (e < l.size() && !l[e].starts_with("error ")) ++e;
                const std::vector<std::string> rest(l.begin() + long(e), l.end());
                return line_index(rest, "info", "开启新一轮数据下载") != std::string::npos;
            },
            60s));
        EXPECT_FALSE(capture.ended());
        spider->stop();
    }
    const auto lines = sink->lines();
    // Only the garbage body is an error; the session logged rounds after it.
    ASSERT_EQ(count_starting(lines, "error "), 1u);
    size_t error_at = 0;
    while (!lines[error_at].starts_with("error ")) ++error_at;
    EXPECT_NE(lines[error_at].find("parse"), std::string::npos) << lines[error_at];
    const std::vector<std::string> after(lines.begin() + long(error_at), lines.end());
    EXPECT_NE(line_index(after, "info", "本轮数据处理完毕"), std::string::npos);
    EXPECT_NE(line_index(after, "info", "开启新一轮数据下载"), std::string::npos);
    // The incomplete body was waited for, not given up.
    EXPECT_EQ(count_starting(lines, "warning "), 0u);
}

// A group that hides the download button: each attachment warns and the round goes on.
TEST_F(CaptureSession, ForbiddenDownloadWarnsAndTheRoundGoesOn) {
    config().update_setting([](Setting& s) {
        only_topics(s);
        s.skip_download_files = false;
    });
    control("forbid_download=1");
    auto sink = std::make_shared<CaptureSink>();
    auto spider = make_spider(sink);
    const std::string name = "it's \"quoted\".pdf";
    {
        SessionThread capture(*spider, group_url(), group_dir());
        EXPECT_TRUE(wait_for(whole_feed_stored, 60s)) << stored_talks();
        spider->stop();
    }
    const auto lines = sink->lines();
    const size_t clicked = line_index(lines, "info", "聚焦 " + name + " 文件链接");
    const size_t warned = line_index(
        lines, "warning", "无法找到文件下载按钮: " + name + ", 很可能是当前星球禁止文件的下载");
    ASSERT_NE(clicked, std::string::npos);
    ASSERT_NE(warned, std::string::npos);
    EXPECT_LT(clicked, warned);
    // The same round went on to the members' profiles and ended normally.
    const std::vector<std::string> after(lines.begin() + long(warned), lines.end());
    EXPECT_NE(line_index(after, "info", "开始下载帖子里的用户信息"), std::string::npos);
    EXPECT_NE(line_index(after, "info", "本轮数据处理完毕"), std::string::npos);
    EXPECT_EQ(count_starting(lines, "error "), 0u);
    EXPECT_TRUE(fs::is_empty(group_dir()));
}

// Lists of another group are refused with an error line and nothing of them is stored; the
// lists of a hashtag are stored whatever group they belong to.
TEST_F(CaptureSession, GroupSwitchIsRefusedButHashtagsAreStored) {
    config().update_setting(only_topics);
    auto sink = std::make_shared<CaptureSink>();
    auto spider = make_spider(sink);
    const std::int64_t other = std::stoll(OTHER_GROUP);
    {
        SessionThread capture(*spider, group_url(), group_dir());
        ASSERT_TRUE(wait_for([] { return stored_talks() >= 4; }, 40s));
        auto browser = spider->browser();
        ASSERT_NE(browser, nullptr);
        browser->get(group_url(OTHER_GROUP));
        EXPECT_TRUE(wait_for([&] { return sink->count("error", SWITCHED) > 0; }, 30s));
        EXPECT_EQ(stored_talks(other), 0);
        EXPECT_EQ(count_qa("", other), 0);

        browser->get(web("hashtag/" + OTHER_GROUP));
        ASSERT_TRUE(wait_for([&] { return stored_talks(other) > 0; }, 30s));
        // A round still reading the other group's page may refuse its last lists; once it is
        // over, the hashtag's lists add no refusal.
        const std::string round_end = "暂停1秒";
        const size_t rounds = sink->count("info", round_end);
        ASSERT_TRUE(wait_for([&] { return sink->count("info", round_end) > rounds; }, 30s));
        const size_t refusals = sink->count("error", SWITCHED);
        EXPECT_TRUE(wait_for([&] { return stored_talks(other) >= TOPICS - 1; }, 20s));
        EXPECT_EQ(sink->count("error", SWITCHED), refusals);
        EXPECT_FALSE(capture.ended());
        spider->stop();
    }
    // The hashtag's topics keep their own ids.
    for (const auto& t : search_talk("", 0, 0, other).to_vector()) {
        EXPECT_GE(t.topic_id, OTHER_TOPIC_BASE);
        EXPECT_LT(t.topic_id, OTHER_TOPIC_BASE + TOPICS);
    }
}
