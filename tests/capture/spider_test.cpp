/*
 * Runs the round-handling steps of Spider one at a time, without a session thread or a real
 * browser, and checks the pure helpers for names, XPath and launch options as tables. A test hands
 * made-up performance log entries or topic lists to a step; bodies and clicks go to a FakeBrowser,
 * images and avatars come from a loopback HTTP server. Results come back through store callbacks
 * that fill two vectors, through files in a temporary home and through log lines in the sink. The
 * fixture's setup puts the spider in group 1234, so URLs must carry that id to count as its own.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <chrono>
#include <fstream>

#include "capture/httpclient.h"
#include "capture/spider.h"
#include "capture_fakes.h"
#include "capture_sockets.h"
#include "core/config.h"
#include "temp_home.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string API = "https://api.example.test/";
// The query is part of the match: EntryFilter expects the same path without "?" to have its body
// read but its topics left unstored.
const std::string GROUP = API + "v2/groups/1234/topics?scope=all&count=20";

// The JSON library turns a braced list into an object when each item is a pair that starts with a
// string, and into an array otherwise. So {{{"name", "a.pdf"}}} arrives here as an array holding
// one object, which is the shape of a file list.
json talk(std::int64_t id, json files = json::array()) {
    return {{"topic_id", id}, {"type", "talk"}, {"talk", {{"text", "t"}, {"files", files}}}};
}

// Both parts of this envelope are needed before anything is stored: a reply with "succeeded" false
// or missing is dropped, and so is one with an empty topic list. It is dumped to text because the
// browser hands a body over as a string.
std::string reply_with(const json& topics) {
    return json{{"succeeded", true}, {"resp_data", {{"topics", topics}}}}.dump();
}

class SpiderTest : public ::testing::Test {
protected:
    // The configuration has to be made before its settings are changed and before the spider is
    // built. The download folder is only named here, not created, so a test that wants files in it
    // makes it first.
    void SetUp() override {
        home.make_config({.app_dir = home.path() / "app",
                          .api_url = API,
                          .web_base_url = "https://wx.example.test/"});
        // These settings do not stop tests that call _download_images or _download_files directly:
        // the attachment tests leave skip_download_files on and still expect clicks.
        config().update_setting([](Setting& s) {
            s.skip_download_images = true;
            s.skip_download_files = true;
        });
        sink = std::make_shared<CaptureSink>();
        spider = std::make_unique<Spider>(sink);
        SpiderStore store;
        // Keeps the ids in the order they arrive and answers with the pair (stored, duplicates).
        // One topic therefore gives (1, 0), which the log shows as 1 stored and 0 repeated. A
        // topic without an id makes at() throw.
        store.bulk_save_topics = [this](json& topics) {
            for (const auto& t : topics) saved.push_back(t.at("topic_id").get<std::int64_t>());
            return std::pair<std::int64_t, std::int64_t>(std::int64_t(topics.size()), 0);
        };
        // Looks through what save_account has recorded, so a member saved earlier in the same call
        // already counts as stored when met again.
        store.account_exist = [this](std::int64_t id) {
            for (const auto& a : accounts)
                if (a.user_id == id) return true;
            return false;
        };
        store.save_account = [this](const Account& a) { accounts.push_back(a); };
        spider->set_store(store);
        // The attachment clicks' waits pass at once.
        spider->set_clock(clock.hooks());
        browser = std::make_shared<FakeBrowser>();
        download_dir = home.path() / "download" / "1234";
        spider->set_session_for_testing(browser, "1234", download_dir);
    }
    // Members are destroyed in reverse order of declaration, so saved and accounts would go before
    // spider. Resetting it here ends the spider while everything its callbacks and clock hooks
    // refer to still exists.
    void TearDown() override { spider.reset(); }

    TempHome home;
    VirtualClock clock;
    std::shared_ptr<CaptureSink> sink;
    std::unique_ptr<Spider> spider;
    std::shared_ptr<FakeBrowser> browser;
    fs::path download_dir;
    std::vector<std::int64_t> saved;
    std::vector<Account> accounts;
};

}  // namespace

TEST(XpathLiteral, MatchesAnyQuotes) {
    // XPath 1.0 has no escape for quotes inside a literal. A text with one kind is wrapped in the
    // other, and only a text with both needs concat: it's "x".pdf is cut at the apostrophe into
    // 'it', "'" and 's "x".pdf'. Empty pieces are left out, as the case that starts with an
    // apostrophe shows.
    const std::pair<std::string, std::string> cases[] = {
        {"a.pdf", "'a.pdf'"},
        {"it's.pdf", "\"it's.pdf\""},
        {"say \"hi\".pdf", "'say \"hi\".pdf'"},
        {"it's \"x\".pdf", "concat('it', \"'\", 's \"x\".pdf')"},
        {"'\"", "concat(\"'\", '\"')"},
        {"''", "\"''\""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(xpath_literal(in), out) << in;
    }
}

TEST(FileTypes, ExtensionRuleAndSift) {
    struct Case {
        std::string name;
        std::string extension;
        bool wanted_pdf_only;
    };
    // The extension runs from the last dot and keeps its case, but is compared without regard to
    // case, so "REPORT.PDF" passes a ".pdf" filter. A dot at the very start or end gives no
    // extension, and a name without one is refused by a filter that is not empty.
    const Case cases[] = {
        {"report.pdf", ".pdf", true},
        {"REPORT.PDF", ".PDF", true},
        {"archive.tar.gz", ".gz", false},
        {"noext", "", false},
        {".pdf", "", false},
        {"trailing.", "", false},
        {"a.b.pdf", ".pdf", true},
        {"中文.Pdf", ".Pdf", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file_extension(c.name), c.extension) << c.name;
        EXPECT_EQ(file_type_wanted(c.name, {".pdf"}), c.wanted_pdf_only) << c.name;
        // An empty filter means that no type is left out, so even names without an extension are
        // wanted.
        EXPECT_TRUE(file_type_wanted(c.name, {})) << c.name;
    }
}

// What Chromium was seen to save each suggested name as (the session tests check the rule
// against the real browser).
TEST(BrowserDownloadName, FollowsTheBrowsersRules) {
    // The order of the replacements shows in the results. In "../../escape.pdf" the slashes become
    // underscores first, giving ".._.._escape.pdf", and then the leading dots go, leaving
    // "_.._escape.pdf". In ".~x.pdf" the dot goes before the tilde is looked at, so the tilde is
    // then first and becomes an underscore. In "trail. " the final space is replaced, so the dot
    // is no longer last and stays. Of two leading spaces only the outer one changes.
    const std::pair<std::string, std::string> cases[] = {
        {"report.pdf", "report.pdf"},
        {"it's \"quoted\".pdf", "it's _quoted_.pdf"},
        {".hidden", "hidden"},
        {"..double.pdf", "double.pdf"},
        {"trail.", "trail"},
        {"dots...", "dots"},
        {"...pdf", "pdf"},
        {"../../escape.pdf", "_.._escape.pdf"},
        {"a/b\\c.pdf", "a_b_c.pdf"},
        {"co:lon*q?<a>|.pdf", "co_lon_q__a__.pdf"},
        {"tilde~name.pdf", "tilde~name.pdf"},
        {"~start~", "_start_"},
        {".~x.pdf", "_x.pdf"},
        {"x~.", "x_"},
        {" lead space.pdf", "_lead space.pdf"},
        {"trail space.pdf ", "trail space.pdf_"},
        {"  two.pdf", "_ two.pdf"},
        {" .lead.pdf", "_.lead.pdf"},
        {"trail. ", "trail._"},
        {" ", "_"},
        {"a  b.pdf", "a  b.pdf"},
        {"tab\tnew\nline\x7f.pdf", "tab_new_line_.pdf"},
        {std::string("nul\0.pdf", 8), "nul_.pdf"},
        {"zero\u200Bwidth\u00ADsoft\uFEFFbom.pdf", "zero_width_soft_bom.pdf"},
        {"\u202Eevil.pdf", "_evil.pdf"},
        {"tag\U000E0041.pdf", "tag_.pdf"},
        {"nonchar\uFDD0\uFFFE.pdf", "nonchar__.pdf"},
        {"c1\u0085x.pdf", "c1_x.pdf"},
        {"nbsp\u00A0mid.pdf", "nbsp\u00A0mid.pdf"},
        {"\u3000ideo.pdf\u3000", "_ideo.pdf_"},
        {"line\u2028sep.pdf", "line\u2028sep.pdf"},
        {"\u2028ls.pdf", "_ls.pdf"},
        {"中文 附件.pdf", "中文 附件.pdf"},
        {"emoji \U0001F600.pdf", "emoji \U0001F600.pdf"},
        {"pua\uE000 filler\u3164.pdf", "pua\uE000 filler\u3164.pdf"},
        {"CON.pdf", "CON.pdf"},
        {"%41%2F #;,'&.pdf", "%41%2F #;,'&.pdf"},
        {"..", "download"},
        {"", "download"},
        {"bad\xff\xc3.pdf", "bad__.pdf"},
    };
    // A name with nothing left after trimming, such as "..", falls back to "download". Each
    // invalid UTF-8 byte gives its own underscore, so two bad bytes give two. The case with a NUL
    // is built with an explicit length of 8, because a plain literal would end at the NUL.
    for (const auto& [suggested, saved] : cases) {
        EXPECT_EQ(browser_download_name(suggested), saved) << suggested;
    }
}

TEST(BrowserOptions, ProgramArgumentsAndPreferences) {
    // The vectors are compared whole, so the order of the arguments is fixed as well as their
    // text.
    EXPECT_EQ(
        browser_arguments("/ws/data/cache"),
        (std::vector<std::string>{"user-data-dir=/ws/data/cache", "--offline", "--no-sandbox"}));
    const json prefs = browser_preferences("/ws/data/download/1234");
    EXPECT_EQ(prefs["download.default_directory"], "/ws/data/download/1234");
    EXPECT_EQ(prefs["savefile.default_directory"], "/ws/data/download/1234");
    EXPECT_EQ(prefs["download.prompt_for_download"], false);
    EXPECT_EQ(prefs["profile.default_content_settings.popups"], 0);
    ChromeLaunch launch;
    launch.binary = "/b/chrome";
    launch.args = {"--x"};
    launch.prefs = prefs;
    // The driver only keeps a performance log when the session asks for one. Without this
    // preference there would be no Network events for _process_events to read.
    launch.logging_prefs = {{"performance", "ALL"}};
    const json body = new_session_request(launch)["capabilities"]["alwaysMatch"];
    EXPECT_EQ(body["goog:loggingPrefs"]["performance"], "ALL");
    EXPECT_EQ(body["goog:chromeOptions"]["binary"], "/b/chrome");
    EXPECT_EQ(body["goog:chromeOptions"]["prefs"], prefs);
}

TEST_F(SpiderTest, EntryFilter) {
    // The two flags separate two stages. An entry refused by method, type, URL or request id must
    // not cost a body request, while one refused by its reply or its group is known to be unwanted
    // only after the first check has passed, so its body is fetched and nothing is saved.
    struct Case {
        const char* what;
        json entry;
        std::string body;  // for request id "r"
        bool fetches_body;
        bool saves;
    };
    const json topics = json::array({talk(7)});
    const std::string good = reply_with(topics);
    const std::vector<Case> cases = {
        {"stored", perf_entry("Network.responseReceived", "XHR", GROUP, "r"), good, true, true},
        {"method prefix passes, no type",
         perf_entry("Network.responseReceivedExtraInfo", "", GROUP, "r"), good, false, false},
        {"other method", perf_entry("Network.requestWillBeSent", "XHR", GROUP, "r"), good, false,
         false},
        {"Fetch, not XHR", perf_entry("Network.responseReceived", "Fetch", GROUP, "r"), good, false,
         false},
        {"not the API",
         perf_entry("Network.responseReceived", "XHR", "https://wx.example.test/x", "r"), good,
         false, false},
        {"no request id", perf_entry("Network.responseReceived", "XHR", GROUP, ""), good, false,
         false},
        {"succeeded false", perf_entry("Network.responseReceived", "XHR", GROUP, "r"),
         json{{"succeeded", false}, {"resp_data", {{"topics", topics}}}}.dump(), true, false},
        {"succeeded missing", perf_entry("Network.responseReceived", "XHR", GROUP, "r"),
         json{{"resp_data", {{"topics", topics}}}}.dump(), true, false},
        {"empty topics", perf_entry("Network.responseReceived", "XHR", GROUP, "r"),
         reply_with(json::array()), true, false},
        {"other endpoint with topics",
         perf_entry("Network.responseReceived", "XHR", API + "v2/users/self/topics?x=1", "r"), good,
         true, false},
        {"topic pattern needs the query",
         perf_entry("Network.responseReceived", "XHR", API + "v2/groups/1234/topics", "r"), good,
         true, false},
        {"another group",
         perf_entry("Network.responseReceived", "XHR", API + "v2/groups/999/topics?count=20", "r"),
         good, true, false},
        {"hashtag of another group is exempt",
         perf_entry("Network.responseReceived", "XHR", API + "v2/hashtags/555/topics?count=20",
                    "r"),
         good, true, true},
        {"api host as a mere prefix of another host",
         perf_entry("Network.responseReceived", "XHR",
                    "https://api.example.test.evil/v2/groups/1234/topics?x", "r"),
         good, false, false},
    };
    for (const auto& c : cases) {
        // The same spider serves all cases, so what the last one saved or asked for is cleared
        // first. The sink is left alone on purpose of the counts after the loop.
        saved.clear();
        browser->cdp_requests.clear();
        browser->bodies = {{"r", c.body}};
        // The result counts the entries gone through, not those stored, so an ignored entry also
        // gives 1.
        EXPECT_EQ(spider->_process_events(json::array({c.entry})), 1u) << c.what;
        EXPECT_EQ(!browser->cdp_requests.empty(), c.fetches_body) << c.what;
        EXPECT_EQ(saved, c.saves ? std::vector<std::int64_t>{7} : std::vector<std::int64_t>{})
            << c.what;
    }
    // The lines of all cases have piled up in the sink, so a count of one shows that group 999
    // alone was refused as a switch, and that neither the hashtag nor the other endpoints raised
    // this error.
    EXPECT_EQ(sink->count("error",
                          "监测到浏览器切换到了另一个星球,请切回, 或者'退出下载'后更换星球重新'"
                          "打开星球'"),
              1u);
    EXPECT_TRUE(sink->contains("info", "成功保存了1条数据, 其中有0条重复"));
}

TEST_F(SpiderTest, StickyListIsReplacedAndNotStored) {
    const std::string sticky_url = API + "v2/groups/1234/topics/sticky";
    browser->bodies = {
        {"s1", reply_with(json::array(
                   {talk(1, {{{"name", "a.pdf"}}, {{"name", ""}}, {{"name", "b.docx"}}})}))},
        {"s2", reply_with(json::array({talk(2)}))},
    };
    spider->_process_events(
        json::array({perf_entry("Network.responseReceived", "XHR", sticky_url, "s1")}));
    EXPECT_EQ(spider->sticky_files(), (std::vector<std::string>{"a.pdf", "b.docx"}));
    EXPECT_TRUE(sink->contains("info", "发现置顶帖的附件 ['a.pdf', 'b.docx']"));
    EXPECT_TRUE(saved.empty());
    // The second sticky reply has a topic without files. The list must become empty; if replies
    // were merged, "a.pdf" and "b.docx" would still be there.
    spider->_process_events(
        json::array({perf_entry("Network.responseReceived", "XHR", sticky_url, "s2")}));
    EXPECT_TRUE(spider->sticky_files().empty());
}

// A failing entry ends only its own handling; the later ones of the round are still taken.
TEST_F(SpiderTest, FailureIsHandledPerEntry) {
    // There is no body for "gone-body", so the fake browser fails that request with the message
    // checked below. "shape" is valid JSON whose topics are a string instead of a list.
    browser->bodies = {
        {"garbage", "<html>oops"},
        {"shape", R"({"succeeded":true,"resp_data":{"topics":"not a list"}})"},
        {"good", reply_with(json::array({talk(11), talk(12)}))},
    };
    const json events = {
        perf_entry("Network.responseReceived", "XHR", GROUP, "garbage"),
        {{"message", R"({"message":{"method":"Network.responseReceived", broken)"}},
        {{"nomessage", 1}},
        perf_entry("Network.responseReceived", "XHR", GROUP, "gone-body"),
        perf_entry("Network.responseReceived", "XHR", GROUP, "shape"),
        perf_entry("Network.responseReceived", "XHR", GROUP, "good"),
    };
    EXPECT_EQ(spider->_process_events(events), 6u);
    EXPECT_EQ(saved, (std::vector<std::int64_t>{11, 12}));
    EXPECT_TRUE(
        sink->contains("warning", "unknown error: No resource with given identifier found"));
    // Neither the missing body, which is a warning, nor the topics of the wrong shape, which are
    // passed over, add to this count.
    size_t errors = 0;
    for (const auto& l : sink->lines()) errors += l.starts_with("error ");
    EXPECT_EQ(errors, 3u);  // garbage body, unparsable entry, entry without message text
}

TEST_F(SpiderTest, InvalidSessionEndsTheRound) {
    // Other driver failures end one entry, but a lost session makes every later request pointless,
    // so this exception has to leave _process_events. The single request counted below shows that
    // entry "b" was not tried.
    browser->cdp_hook = [](const std::string&, int) -> json {
        throw InvalidSessionIdException("invalid session id", "invalid session id");
    };
    const json events = {perf_entry("Network.responseReceived", "XHR", GROUP, "a"),
                         perf_entry("Network.responseReceived", "XHR", GROUP, "b")};
    EXPECT_THROW(spider->_process_events(events), InvalidSessionIdException);
    EXPECT_EQ(browser->cdp_requests.size(), 1u);
}

TEST_F(SpiderTest, BodyNotYetCompleteIsRetriedForTwoSeconds) {
    const std::string good = reply_with(json::array({talk(21)}));
    // Complete half a second after it is first asked for.
    const auto ready_at = clock.now() + 500ms;
    // "late" fails until the clock reaches ready_at, "never" fails for good, and any other id gets
    // the body at once. The time is the virtual clock's, so the two seconds of retries do not slow
    // the test.
    browser->cdp_hook = [&](const std::string& id, int) -> json {
        if (id == "late" && clock.now() < ready_at) {
            throw WebDriverException(
                "unknown error", "unknown error: No data found for resource with given identifier");
        }
        if (id == "never") {
            throw WebDriverException(
                "unknown error", "unknown error: No data found for resource with given identifier");
        }
        return {{"body", good}};
    };
    spider->_process_events(
        json::array({perf_entry("Network.responseReceived", "XHR", GROUP, "late")}));
    EXPECT_EQ(saved, (std::vector<std::int64_t>{21}));
    EXPECT_GT(browser->cdp_requests.size(), 1u);
    EXPECT_GE(clock.now(), ready_at);
    // The two bounds set how closely the body is polled: ready at 500 ms, it must be picked up
    // before 600 ms.
    EXPECT_LT(clock.now(), ready_at + 100ms) << "asked again long after it was ready";

    saved.clear();
    browser->cdp_requests.clear();
    const auto start = clock.now();
    spider->_process_events(
        json::array({perf_entry("Network.responseReceived", "XHR", GROUP, "never"),
                     perf_entry("Network.responseReceived", "XHR", GROUP, "after")}));
    const auto took = clock.now() - start;
    // The retries must last the full two seconds, yet stop within 100 ms after that. The body of
    // "after" is there at once and so adds no wait.
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 2100ms);
    EXPECT_EQ(saved, (std::vector<std::int64_t>{21}));  // the entry after it still counts
    EXPECT_TRUE(sink->contains("warning",
                               "unknown error: No data found for resource with given identifier"));
}

TEST_F(SpiderTest, ExtractFilesKeepsOrderAndDuplicates) {
    const json topics = {
        talk(1, {{{"name", "a.pdf"}}, {{"name", ""}}, {{"size", 3}}, {{"name", "a.pdf"}}}),
        {{"type", "q&a"}, {"question", {{"files", {{{"name", "q.pdf"}}}}}}},
        {{"type", "talk"}, {"talk", {{"files", "wrong shape"}}}},
        "not an object",
        talk(2, {{{"name", "b.docx"}}}),
    };
    // "a.pdf" stays twice because both copies are named in the topic. Files with an empty or
    // missing name are dropped, those of a question are not looked at, and values of the wrong
    // shape are passed over without an exception.
    EXPECT_EQ(spider->_extract_files(topics),
              (std::vector<std::string>{"a.pdf", "a.pdf", "b.docx"}));
}

TEST_F(SpiderTest, AttachmentClicksAndTheirFailures) {
    const std::string link_a = "//div[(@class='file-name' or @class='name') and text()='a.pdf']";
    const std::string button = "//div[contains(@class, 'download') and text()='下载']";
    config().update_setting([](Setting& s) { s.sift_file_types = {".pdf"}; });

    // Skipped by type, clicked with its button, and a missing button only warns.
    browser->present_xpaths = {link_a, button};
    spider->_download_files(json::array({talk(1, {{{"name", "x.tar.gz"}}, {{"name", "a.pdf"}}})}));
    EXPECT_TRUE(sink->contains("info", "根据设置主动跳过下载文件: x.tar.gz"));
    EXPECT_TRUE(sink->contains("info", "开始下载文件：a.pdf"));
    // "x.tar.gz" leaves no call at all, since the type filter acts before the browser is touched.
    // The click at offset 400,0 comes last, and the next part expects it even when the button was
    // not found.
    EXPECT_EQ(browser->calls,
              (std::vector<std::string>{"find " + link_a, "click " + link_a, "find " + button,
                                        "click " + button, "offset 400,0"}));
    browser->calls.clear();
    browser->present_xpaths = {link_a};
    spider->_download_files(json::array({talk(1, {{{"name", "a.pdf"}}})}));
    EXPECT_TRUE(
        sink->contains("warning", "无法找到文件下载按钮: a.pdf, 很可能是当前星球禁止文件的下载"));
    EXPECT_EQ(browser->calls.back(), "offset 400,0");

    // An ordinary attachment that cannot be located ends the step.
    browser->present_xpaths = {};
    // Caught by hand because the text matters too. rfind with position 0 tests for a prefix, so
    // whatever follows the driver's reason is left open.
    try {
        spider->_download_files(json::array({talk(1, {{{"name", "a.pdf"}}, {{"name", "b.pdf"}}})}));
        FAIL() << "expected a locating failure";
    } catch (const FileLocateError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(
                      "a.pdf 文件链接无法用 " + link_a + " 定位, 错误原因：no such element", 0),
                  0u)
            << e.what();
    }
    // A sticky topic's attachment only warns.
    browser->bodies = {{"s", reply_with(json::array({talk(5, {{{"name", "a.pdf"}}})}))}};
    // Going through a sticky reply is what makes "a.pdf" a sticky attachment; the same name failed
    // as an ordinary one just above.
    spider->_process_events(json::array({perf_entry("Network.responseReceived", "XHR",
                                                    API + "v2/groups/1234/topics/sticky", "s")}));
    browser->calls.clear();
    EXPECT_THROW(
        spider->_download_files(json::array({talk(1, {{{"name", "a.pdf"}}, {{"name", "b.pdf"}}})})),
        FileLocateError);
    EXPECT_TRUE(sink->contains("warning", "置顶帖附件 a.pdf 无法自动下载, 请手动下载"));
    EXPECT_EQ(browser->calls.size(), 2u);  // a.pdf's link, then b.pdf's, which ends the step
}

// A browser that is gone while an attachment is clicked is not a locating failure (nor a
// sticky attachment's warning): it ends the session.
TEST_F(SpiderTest, BrowserGoneWhileClickingIsNotALocatingFailure) {
    // Only the lookup fails here, which is the first browser call for an attachment, so no click
    // is reached.
    class GoneBrowser : public FakeBrowser {
        WebElement find_element_by_xpath(const std::string&) override {
            throw InvalidSessionIdException("invalid session id", "invalid session id");
        }
    };
    auto gone = std::make_shared<GoneBrowser>();
    browser->bodies = {{"s", reply_with(json::array({talk(5, {{{"name", "a.pdf"}}})}))}};
    spider->_process_events(json::array({perf_entry("Network.responseReceived", "XHR",
                                                    API + "v2/groups/1234/topics/sticky", "s")}));
    // The browser is swapped only after the sticky reply has been read, as that needs the first
    // one's bodies. The sticky list has to outlast the swap, or "a.pdf" would be tested as an
    // ordinary attachment.
    spider->set_session_for_testing(gone, "1234", download_dir);
    for (const char* name : {"a.pdf", "b.pdf"}) {  // sticky, then ordinary
        EXPECT_THROW(spider->_download_files(json::array({talk(1, {{{"name", name}}})})),
                     InvalidSessionIdException)
            << name;
    }
    for (const auto& l : sink->lines()) EXPECT_FALSE(l.starts_with("warning ")) << l;
}

// A file is known by the name the browser saved it under, which may not be the attachment's.
TEST_F(SpiderTest, ExistingAttachmentIsSkippedUnlessDuplicatesAllowed) {
    fs::create_directories(download_dir);
    std::ofstream(download_dir / "a.pdf") << "x";
    std::ofstream(download_dir / "it's _quoted_.pdf") << "x";
    // "../evil.pdf" is saved under this name: the slash becomes an underscore, giving
    // ".._evil.pdf", and the leading dots are dropped.
    std::ofstream(download_dir / "_evil.pdf") << "x";
    spider->_download_files(json::array({talk(
        1, {{{"name", "a.pdf"}}, {{"name", "it's \"quoted\".pdf"}}, {{"name", "../evil.pdf"}}})}));
    EXPECT_TRUE(sink->contains("info", "文件 a.pdf 已存在, 跳过下载"));
    EXPECT_TRUE(sink->contains("info", "文件 it's \"quoted\".pdf 已存在, 跳过下载"));
    EXPECT_TRUE(sink->contains("info", "文件 ../evil.pdf 已存在, 跳过下载"));
    EXPECT_TRUE(browser->calls.empty());

    config().update_setting([](Setting& s) { s.allow_download_duplicates = true; });
    const std::string link_a = "//div[(@class='file-name' or @class='name') and text()='a.pdf']";
    // The download button is left out, which only warns, so the call returns and the first lookup
    // can be checked. "a.pdf" is still on disk, so that lookup happens because of the setting.
    browser->present_xpaths = {link_a};
    spider->_download_files(json::array({talk(1, {{{"name", "a.pdf"}}})}));
    EXPECT_EQ(browser->calls.front(), "find " + link_a);
}

namespace {

// The type becomes the extension of the saved file. The URL names the size and the id, such as
// "/o1" for the original of image 1, and the server echoes it, so a file's content tells which URL
// it came from. Without all_sizes only the thumbnail exists.
json image(std::int64_t id, const std::string& base, const std::string& type = "jpg",
           bool all_sizes = true) {
    json i = {{"image_id", id},
              {"type", type},
              {"thumbnail", {{"url", base + "/t" + std::to_string(id)}}}};
    if (all_sizes) {
        i["large"] = {{"url", base + "/l" + std::to_string(id)}};
        i["original"] = {{"url", base + "/o" + std::to_string(id)}};
    }
    return i;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void serve_path(int fd, const std::string& request) {
    const auto sp = request.find(' ');
    // Takes the text between the first two spaces of the request line. For "GET /o1 HTTP/1.1"
    // these are at 3 and 7, so 7 - 3 - 1 = 3 characters give "/o1".
    const std::string target = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
    const bool missing = target.starts_with("/404");
    const std::string body = missing ? "" : "bytes of " + target;
    capture_send_all(fd, std::string("HTTP/1.1 ") + (missing ? "404 Not Found" : "200 OK") +
                             "\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body);
}

}  // namespace

TEST_F(SpiderTest, ImagesAreFetchedOncePerSizeAndStayInTheirFolder) {
    LoopbackServer server(serve_path);
    const std::string base = server.url("").substr(0, server.url("").size());
    const std::string dead = "http://127.0.0.1:" + std::to_string(capture_refused_port());
    const json topics = {
        {{"type", "talk"},
         {"talk",
          {{"images",
            {image(1, base), image(2, base, "png", false), image(3, base, "../../x"),
             image(4, dead), image(5, base)}}}},
         {"question", {{"images", {image(90, base)}}}}},
        {{"type", "q&a"},
         {"question", {{"images", {image(6, base)}}}},
         {"answer", {{"images", {image(7, base, "gif", false)}}}}},
    };
    spider->_download_images(topics);
    const fs::path images = config().images_dir();
    EXPECT_EQ(read_file(images / "1" / "original.jpg"), "bytes of /o1");
    EXPECT_EQ(read_file(images / "1" / "large.jpg"), "bytes of /l1");
    EXPECT_EQ(read_file(images / "1" / "thumbnail.jpg"), "bytes of /t1");
    EXPECT_TRUE(fs::exists(images / "2" / "thumbnail.png"));
    EXPECT_FALSE(fs::exists(images / "2" / "large.png"));
    // The type of image 3 would lead out of its folder as an extension, so the image is passed
    // over before a folder is made or a request is sent.
    EXPECT_FALSE(fs::exists(images / "3"));
    EXPECT_FALSE(fs::exists(images.parent_path() / "x"));
    // A refused connection is handled like a timeout: image 4 warns and the step goes on to image
    // 5.
    EXPECT_TRUE(sink->contains("warning", "下载图片超时"));
    EXPECT_TRUE(fs::exists(images / "5" / "original.jpg"));  // after the failed one
    EXPECT_FALSE(fs::exists(images / "90"));                 // talk images win
    EXPECT_TRUE(fs::exists(images / "6" / "large.jpg"));
    EXPECT_TRUE(fs::exists(images / "7" / "thumbnail.gif"));
    const size_t fetched = server.requests().size();
    // The terms are images 1, 2, 5, 6 and 7, eleven requests in all. Image 3 is never asked for,
    // image 4 goes to the dead port, and image 90 is ignored because its topic is a talk.
    EXPECT_EQ(fetched, 3u + 1u + 3u + 3u + 1u);
    spider->_download_images(topics);
    EXPECT_EQ(server.requests().size(), fetched) << "a stored size was fetched again";

    // An error status is not a timeout: it ends the step.
    const json broken = {
        {{"type", "talk"},
         {"talk",
          {{"images",
            {{{"image_id", 8}, {"type", "jpg"}, {"thumbnail", {{"url", base + "/404"}}}}}}}}}};
    EXPECT_THROW(spider->_download_images(broken), HttpRequestException);
}

TEST_F(SpiderTest, CommentImagesOnlyFromShownComments) {
    LoopbackServer server(serve_path);
    const std::string base = server.url("").substr(0, server.url("").size());
    // The topic's own images, and comments the reply does not show, are left to others.
    const json topics = {
        {{"type", "talk"},
         {"talk", {{"images", {image(32, base)}}}},
         {"comments", {{{"images", {image(33, base)}}}}},
         {"show_comments",
          {{{"images", {image(31, base)}}}, {{"text", "none"}, {"images", {image(34, base)}}}}}},
        {{"type", "q&a"}, {"question", {{"images", {image(35, base)}}}}}};
    spider->_download_images_in_comments(topics);
    for (const int id : {31, 34})
        EXPECT_TRUE(fs::exists(config().images_dir() / std::to_string(id) / "original.jpg")) << id;
    // Not even a folder may appear for these, and the request count below shows that nothing was
    // fetched for them either.
    for (const int id : {32, 33, 35})
        EXPECT_FALSE(fs::exists(config().images_dir() / std::to_string(id))) << id;
    EXPECT_EQ(server.requests().size(), 2u * 3u);  // three sizes of each shown one
}

TEST_F(SpiderTest, AccountsOfQuestionsAndAnswers) {
    LoopbackServer server(serve_path);
    const std::string base = server.url("").substr(0, server.url("").size());
    auto person = [&](std::int64_t id, const std::string& name) {
        return json{{"user_id", id},
                    {"name", name},
                    {"avatar_url", base + "/a" + std::to_string(id)},
                    {"location", "上海"},
                    {"alias", "al"}};
    };
    // The asker is stored without the owner flag and the questionee with it. The third topic swaps
    // the roles of 2 and 3, but both are stored by then, so the flags from the first meeting stay.
    // The talk's owner is not taken, and member 4, who has no avatar URL, is passed over without
    // an error.
    const json topics = {
        {{"type", "talk"}, {"talk", {{"owner", person(1, "talker")}}}},
        {{"type", "q&a"},
         {"question", {{"owner", person(2, "asker")}, {"questionee", person(3, "answerer")}}}},
        {{"type", "q&a"},
         {"question", {{"owner", person(3, "answerer")}, {"questionee", person(2, "asker")}}}},
        {{"type", "q&a"}, {"question", {{"owner", json{{"user_id", 4}, {"name", "no avatar"}}}}}},
    };
    spider->_download_accounts(topics);
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0].user_id, 2);
    EXPECT_FALSE(accounts[0].owner);
    EXPECT_EQ(accounts[0].location, "上海");
    EXPECT_EQ(std::string(accounts[0].avatar.begin(), accounts[0].avatar.end()), "bytes of /a2");
    EXPECT_EQ(accounts[1].user_id, 3);
    EXPECT_TRUE(accounts[1].owner);
    EXPECT_EQ(server.requests().size(), 2u);  // stored members are not fetched again

    // The two uses differ in what fails. Member 9 has a full record but an avatar on a refused
    // port, which only warns. Member 10 has an avatar that can be fetched but no name, so the
    // exception comes from the record and not from the network.
    auto qa_asked_by = [](json owner) {
        json topic = {{"type", "q&a"}};
        topic["question"]["owner"] = std::move(owner);
        return json::array({topic});
    };
    const std::string dead = "http://127.0.0.1:" + std::to_string(capture_refused_port());
    spider->_download_accounts(qa_asked_by(
        {{"user_id", 9}, {"name", "n"}, {"avatar_url", dead + "/a"}, {"location", ""}}));
    EXPECT_TRUE(sink->contains("warning", "下载用户信息超时"));
    // A member that breaks the record's rules ends the step.
    EXPECT_THROW(spider->_download_accounts(qa_asked_by(
                     {{"user_id", 10}, {"avatar_url", base + "/a10"}, {"location", ""}})),
                 std::invalid_argument);
}
