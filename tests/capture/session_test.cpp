#include <QByteArray>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>

#include "capture_fixture.h"

using json = nlohmann::json;

using namespace capture_test;

TEST_F(CaptureSession, WebDriverOperationsAndProcessesEnd) {
    fs::create_directories(config().browser_cache_dir());
    auto driver = start_browser();
    ASSERT_GT(driver->driver_pid(), 0);
    const pid_t browser_pid = driver->browser_pid();
    ASSERT_GT(browser_pid, 0);
    driver->get(group_url());
    const json height = driver->execute_script(
        "window.scrollTo(0,document.body.scrollHeight); return document.body.scrollHeight;");
    EXPECT_TRUE(height.is_number());
    // Read until a topic list's reply has loaded whole; each read drains what came so far.
    json log = json::array();
    const auto holds_topic_list = [](const json& entries) {
        std::set<std::string> lists, loaded;
        for (const auto& entry : entries) {
            const json m = json::parse(entry["message"].get<std::string>())["message"];
            const std::string method = m.value("method", "");
            if (!m.contains("params") || !m["params"].contains("requestId")) continue;
            const std::string id = m["params"]["requestId"].get<std::string>();
            if (method == "Network.loadingFinished") loaded.insert(id);
            if (method == "Network.responseReceived" &&
                m["params"]["response"].value("url", "").find("/topics?") != std::string::npos)
                lists.insert(id);
        }
        return std::any_of(lists.begin(), lists.end(),
                           [&](const std::string& id) { return loaded.count(id) > 0; });
    };
    ASSERT_TRUE(wait_for(
        [&] {
            const json more = driver->get_log("performance");
            if (!more.is_array()) return false;
            log.insert(log.end(), more.begin(), more.end());
            return holds_topic_list(log);
        },
        30s));
    bool saw_topic_list = false;
    for (const auto& entry : log) {
        const json m = json::parse(entry["message"].get<std::string>())["message"];
        if (m.value("method", "") == "Network.responseReceived" &&
            m["params"].value("type", "") == "XHR" &&
            m["params"]["response"].value("url", "").find("/topics?") != std::string::npos) {
            const json body = driver->execute_cdp_cmd("Network.getResponseBody",
                                                      {{"requestId", m["params"]["requestId"]}});
            // The text comes through whole: ids above 2^53 stay exact.
            const json reply = json::parse(body["body"].get<std::string>());
            for (const auto& t : reply["resp_data"]["topics"]) {
                EXPECT_GE(t["topic_id"].get<std::int64_t>(), TOPIC_BASE);
                EXPECT_LT(t["topic_id"].get<std::int64_t>(), TOPIC_BASE + TOPICS);
            }
            saw_topic_list |= !reply["resp_data"]["topics"].empty();
        }
    }
    EXPECT_TRUE(saw_topic_list);
    EXPECT_THROW(driver->find_element_by_xpath("//div[@id='nothing-here']"),
                 NoSuchElementException);
    EXPECT_THROW(driver->find_element_by_xpath("//div[@"), WebDriverException);
    driver->quit();
    EXPECT_TRUE(wait_for([&] { return !process_alive(driver->driver_pid()); }, 5s));
    EXPECT_TRUE(wait_for([&] { return !process_alive(browser_pid); }, 5s));
    EXPECT_THROW(driver->get(group_url()), InvalidSessionIdException);
}

TEST_F(CaptureSession, KilledBrowserFailsAndQuitStillEndsTheDriver) {
    fs::create_directories(config().browser_cache_dir());
    auto driver = start_browser();
    ASSERT_GT(driver->browser_pid(), 0);
    browser_killed = true;
    ::kill(driver->browser_pid(), SIGKILL);
    EXPECT_TRUE(wait_for([&] { return !process_alive(driver->browser_pid()); }, 5s));
    EXPECT_THROW(driver->execute_script("return 1;"), WebDriverException);
    const pid_t driver_pid = driver->driver_pid();
    driver.reset();  // the destructor quits
    EXPECT_FALSE(process_alive(driver_pid));
}

TEST_F(CaptureSession, BrowserKilledMidSessionEndsItWithAnErrorLine) {
    config().update_setting([](Setting& s) { s.skip_download_files = true; });
    auto sink = std::make_shared<CaptureSink>();
    auto owned = make_spider(sink);
    Spider& spider = *owned;
    SessionThread capture(spider, group_url(), group_dir());
    ASSERT_TRUE(wait_for([&] { return stored_talks() > 0; }, 40s));
    auto driver = std::dynamic_pointer_cast<WebDriver>(spider.browser());
    ASSERT_NE(driver, nullptr);
    const pid_t driver_pid = driver->driver_pid();
    browser_killed = true;
    ::kill(driver->browser_pid(), SIGKILL);
    driver.reset();
    EXPECT_TRUE(wait_for([&] { return capture.ended(); }, 30s));
    capture.join();
    EXPECT_EQ(spider.browser(), nullptr);
    // One line says so, and nothing else complains.
    const auto lines = sink->lines();
    ASSERT_EQ(count_starting(lines, "error "), 1u);
    EXPECT_EQ(count_starting(lines, "error 浏览器已关闭或失去响应, 本次下载结束: "), 1u);
    EXPECT_EQ(count_starting(lines, "warning "), 0u);
    EXPECT_TRUE(wait_for([&] { return !process_alive(driver_pid); }, 5s));
    EXPECT_FALSE(spider.session_active());
}

// Topics, images, the attachment and the members' profiles of a whole session end up in the
// real archive and workspace.
TEST_F(CaptureSession, WholeSessionStoresIntoTheArchive) {
    auto sink = std::make_shared<CaptureSink>();
    RecordingRepository repository;
    auto spider = make_spider(sink, &repository);
    const fs::path images = config().images_dir();
    {
        SessionThread capture(*spider, group_url(), group_dir());
        // Topics come in pages of 5 as the feed is scrolled; the comment image of the last
        // talk is fetched after its list is stored.
        const bool all = wait_for(
            [&] {
                return stored_talks() == TOPICS - 1 && count_qa("", GROUP_ID) == 1 &&
                       fs::exists(images / "9511" / "original.jpg");
            },
            90s);
        EXPECT_TRUE(all) << stored_talks();
        spider->stop();
    }
    EXPECT_EQ(spider->browser(), nullptr);

    // Exact 64-bit ids and UTC instants: "2024-05-{20-i}T10:{i}:00.123+0800".
    std::map<std::int64_t, QDateTime> created;
    for (const auto& t : search_talk("", 0, 0, GROUP_ID).to_vector())
        created[t.topic_id] = t.create_time;
    for (const auto& q : search_qa("", 0, 0, GROUP_ID).to_vector())
        created[q.topic_id] = q.create_time;
    ASSERT_EQ(created.size(), size_t(TOPICS));
    for (int i = 0; i < TOPICS; ++i) {
        const auto it = created.find(TOPIC_BASE + i);
        ASSERT_NE(it, created.end()) << "topic " << i;
        const QDateTime utc(QDate(2024, 5, 20 - i), QTime(2, i, 0, 123), QTimeZone::utc());
        EXPECT_EQ(it->second.toMSecsSinceEpoch(), utc.toMSecsSinceEpoch())
            << i << ": " << it->second.toString(Qt::ISODateWithMs).toStdString();
    }
    EXPECT_FALSE(created.count(STICKY_TOPIC)) << "sticky topics are not stored";

    // Each size in its own file: talk image, question image, comment image.
    for (const int id : {9000, 9003, 9502}) {
        for (const auto& [size, tag] :
             {std::pair{"thumbnail", "t"}, {"large", "l"}, {"original", "o"}}) {
            EXPECT_EQ(read_text(images / std::to_string(id) / (std::string(size) + ".jpg")),
                      "image " + std::to_string(id) + " " + tag)
                << id << " " << size;
        }
    }

    bool attachment = false;
    for (const auto& e : fs::directory_iterator(group_dir()))
        attachment |= read_text(e.path()) == "attachment it's \"quoted\".pdf";
    EXPECT_TRUE(attachment) << "the attachment was not saved into the group's directory";

    // The asker is stored without, the answerer with the owner flag; each once.
    EXPECT_TRUE(account_exist(1001));
    EXPECT_TRUE(account_exist(1002));
    EXPECT_FALSE(account_exist(2000)) << "authors of talks are not fetched";
    EXPECT_EQ(list_owner_id(), std::vector<std::int64_t>{1002});
    const auto accounts = repository.accounts();
    ASSERT_EQ(accounts.size(), 2u);
    for (const auto& a : accounts) {
        EXPECT_EQ(std::string(a.avatar.begin(), a.avatar.end()),
                  "avatar " + std::to_string(a.user_id) + ".jpg");
        EXPECT_EQ(a.owner, a.user_id == 1002);
    }

    const auto lines = sink->lines();
    EXPECT_NE(line_index(lines, "info", "发现置顶帖的附件 ['置顶 附件.pdf']"), std::string::npos);
    EXPECT_NE(line_index(lines, "info", "打开链接: " + group_url()), std::string::npos);
    EXPECT_NE(line_index(lines, "info", "等待1秒进行登陆认证"), std::string::npos);
    EXPECT_NE(line_index(lines, "info", "成功保存了5条数据, 其中有0条重复"), std::string::npos);
    EXPECT_NE(line_index(lines, "info", "退出浏览器"), std::string::npos);
    EXPECT_EQ(count_starting(lines, "error "), 0u);
    EXPECT_EQ(count_starting(lines, "warning "), 0u);
}

// The rule that foresees the saved name, against the real browser: each hostile name is
// clicked as a download and saved where the rule says.
TEST_F(CaptureSession, BrowserSavesAttachmentsWhereTheRuleSays) {
    const std::vector<std::string> names = {
        "report.pdf",
        "it's \"quoted\".pdf",
        ".hidden",
        "trail.",
        "...pdf",
        "../../escape.pdf",
        "a/b\\c.pdf",
        "co:lon*q?<a>|.pdf",
        "tilde~name.pdf",
        "~start~",
        ".~x.pdf",
        " lead space.pdf",
        "trail space.pdf ",
        " .lead.pdf",
        "trail. ",
        " ",
        "tab\tnew\nline\x7f.pdf",
        "zero\u200Bwidth\u00ADsoft\uFEFFbom.pdf",
        "\u202Eevil.pdf",
        "nonchar\uFDD0\uFFFE.pdf",
        "nbsp\u00A0mid.pdf",
        "\u3000ideo.pdf\u3000",
        "中文 附件.pdf",
        "emoji \U0001F600.pdf",
        "%41%2F #;,'&.pdf",
    };
    std::set<std::string> expected;
    for (const auto& n : names) expected.insert(browser_download_name(n));
    ASSERT_EQ(expected.size(), names.size()) << "two names would be saved alike";

    fs::create_directories(config().browser_cache_dir());
    auto driver = start_browser();
    const QByteArray list = QByteArray::fromStdString(nlohmann::json(names).dump());
    const std::string page = web("downloads?names=") + list.toPercentEncoding().toStdString();
    driver->get(page);
    // Each file holds "attachment <name>": what it was saved as, by what it was. A second
    // click may save a name twice; the first copy must lie where the rule says.
    std::map<std::string, std::set<std::string>> saved_as;
    const auto scan = [&] {
        saved_as.clear();
        // The browser makes the folder with its first download.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(group_dir(), ec)) {
            const std::string file = e.path().filename().string();
            if (file.ends_with(".crdownload") || file.starts_with(".org.chromium.")) continue;
            saved_as[read_text(e.path())].insert(file);
        }
    };
    // One download at a time. On a loaded machine a download now and then never starts; its
    // element is clicked again, up to three times.
    bool all = true;
    for (size_t i = 0; i < names.size() && all; ++i) {
        const std::string content = "attachment " + names[i];
        // A fresh page now and then, so no page starts more than ten downloads.
        if (i > 0 && i % 10 == 0) driver->get(page);
        all = false;
        for (int attempt = 0; attempt < 3 && !all; ++attempt) {
            if (attempt > 0) std::cerr << "clicked again: " << names[i] << "\n";
            driver->click_element(
                driver->find_element_by_xpath("//div[@id='dl-" + std::to_string(i) + "']"));
            all = wait_for(
                [&] {
                    scan();
                    return saved_as.contains(content);
                },
                20s);
        }
        EXPECT_TRUE(all) << "not saved: " << names[i];
    }
    driver->quit();
    std::string seen;
    for (const auto& [content, files] : saved_as)
        for (const auto& file : files) seen += "\n  " + file + " <- " + content;
    EXPECT_TRUE(all) << saved_as.size() << " of " << names.size() << " saved:" << seen;
    for (const auto& n : names) {
        const auto it = saved_as.find("attachment " + n);
        ASSERT_NE(it, saved_as.end()) << n;
        EXPECT_TRUE(it->second.contains(browser_download_name(n))) << n << ":" << seen;
    }
}

// Every ordinary end of a session lets the browser close as a user would: its profile is not
// marked as crashed (no "Restore pages?" next time), a cookie that the web app set in one
// session is sent in the next, and nothing is left in the temporary folder (checked at the
// end of every test of this fixture). The page's "退出下载", then the program's quit.
TEST_F(CaptureSession, StoppedBrowserClosesNormallyAndKeepsItsCookies) {
    config().update_setting([](Setting& s) {
        s.skip_download_images = true;
        s.skip_download_images_in_comments = true;
        s.skip_download_files = true;
    });
    auto sink = std::make_shared<CaptureSink>();
    auto spider = make_spider(sink);
    const fs::path preferences = config().browser_cache_dir() / "Default" / "Preferences";
    auto exit_type = [&] {
        const auto prefs = nlohmann::json::parse(read_text(preferences), nullptr, false);
        if (!prefs.is_object() || !prefs.contains("profile")) return std::string("(none)");
        return prefs["profile"].value("exit_type", std::string("(none)"));
    };
    auto page_cookies = [&] {
        return nlohmann::json::parse(
                   http_get("http://127.0.0.1:" + std::to_string(api_port) + "/_seen"))
            .at("page_cookies");
    };
    for (const bool program_quitting : {false, true}) {
        const size_t rounds = sink->count("info", "本轮数据处理完毕");
        {
            SessionThread capture(*spider, group_url(), group_dir());
            ASSERT_TRUE(
                wait_for([&] { return sink->count("info", "本轮数据处理完毕") > rounds; }, 60s));
            spider->stop(program_quitting);
        }
        EXPECT_EQ(spider->browser(), nullptr);
        EXPECT_EQ(exit_type(), "Normal") << program_quitting;
    }
    const auto cookies = page_cookies();
    ASSERT_EQ(cookies.size(), 2u) << cookies.dump();
    EXPECT_EQ(cookies[0], "");  // a new profile
    EXPECT_NE(cookies[1].get<std::string>().find("qb_login=s1"), std::string::npos)
        << cookies.dump();
}
