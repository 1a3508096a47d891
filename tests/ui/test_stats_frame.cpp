/*
 * Drives a real statistics page widget against a seeded archive and checks the month and member
 * charts, the figures, the chart menu, palette changes and the repair of lost files. Fixtures
 * build on one another: the base one owns the window and counts the page's stats_shown signals,
 * one derived from it seeds a group with known numbers, and another runs a local web server for
 * downloads. Topics go in through the store and files straight onto disk, then the window is shown
 * and the test waits on signals and busy(), since the answers arrive asynchronously. Data has to
 * be seeded before the page is asked to count, and the page must be idle before the client or a
 * hook is changed.
 */
#include <QApplication>
#include <QBarCategoryAxis>
#include <QBarSet>
#include <QChart>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <stdexcept>

#include "capture/httpclient.h"
#include "core/config.h"
#include "core/utils.h"
#include "store/repository.h"
#include "store_fixture.h"
#include "ui/frame/stats_frame.h"
#include "ui/theme.h"
#include "ui_support.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Builds a picture entry with a thumbnail and, on request, the bigger sizes. A size that isn't
// wanted is left out as a key rather than set to null, so it counts neither as stored nor as
// missing: image(9001, true, false) adds one to the thumbnails, one to the large pictures and
// nothing to the originals.
json image(std::int64_t id, bool large, bool original) {
    json i = {{"image_id", id},
              {"type", "jpg"},
              {"thumbnail", {{"url", "https://images.example/" + std::to_string(id) + "/t"}}}};
    if (large) i["large"] = {{"url", "https://images.example/" + std::to_string(id) + "/l"}};
    if (original) i["original"] = {{"url", "https://images.example/" + std::to_string(id) + "/o"}};
    return i;
}

// Builds a person with an avatar address. The talk and answer authors seeded below get only an id
// and a name, which is why the member picture figure expects just the two people made here.
json member(std::int64_t id, const std::string& name) {
    return {{"user_id", id},
            {"name", name},
            {"avatar_url", "https://images.example/avatar/" + std::to_string(id)},
            {"location", "上海"}};
}

// The statistics page in a window of its own, over the suite's archive.
class StatsPageTest : public StoreTest {
protected:
    // Keeps the options in _options so that a test which swaps the configuration can rebuild the
    // right one later. The early return leaves them unset when the base suite has found a reason
    // to skip.
    static void SetUpTestSuite() {
        StoreTest::SetUpTestSuite();
        if (!_skip_reason.empty()) return;
        _options.home_dir = _home->path();
        _options.db_port = config().db_port;
        _options.app_dir = fs::path(QB_APP_DIR);
        new_config(_options);
    }

    // Builds the window but doesn't show it, so that a test can seed its data before the first
    // count starts.
    void SetUp() override {
        StoreTest::SetUp();
        _main = std::make_unique<QWidget>();
        _main->setGeometry(100, 100, 800, 600);
        auto* layout = new QVBoxLayout(_main.get());
        layout->setContentsMargins(0, 0, 0, 0);
        // The page is a child of _main and is deleted with it, so the raw pointer in the fixture
        // owns nothing.
        page = new StatsFrame(_main.get());
        layout->addWidget(page);
        // Counts finished answers. Tests compare this number with an earlier reading instead of a
        // fixed value, because showing the window already adds to it.
        QObject::connect(page, &StatsFrame::stats_shown, [this] { ++_shown; });
    }

    void TearDown() override {
        // No worker may outlive the test: the next one may change the client.
        if (page) {
            // EXPECT rather than ASSERT, so that the window is still destroyed and the password
            // restored when the wait times out.
            EXPECT_TRUE(wait_until([&] { return !page->busy(); }));
        }
        // The page goes before the configuration is switched back, so no widget is left that could
        // start a count during the switch.
        _main.reset();
        use_right_password();
    }

    // Shows the window (the page counts when it first comes up) and waits for the answer.
    void show_and_wait() {
        // Read before show(), so an answer that comes quickly is still seen as new. A failed
        // ASSERT in this helper leaves only the helper; the test body carries on after it.
        const int before = _shown;
        _main->show();
        ASSERT_TRUE(wait_until([&] { return _shown > before; })) << "no statistics";
    }
    // Refreshes the page, picks a group by its exact name and waits until the page is idle again.
    // The name is looked up after the click, in the menu as the refresh left it, and a name that
    // isn't there fails at once instead of running into the timeout.
    void select_and_wait(const std::string& name) {
        page->_refresh_btn->click();
        const int before = _shown;
        const int index = page->_planet_menu->findText(QString::fromStdString(name));
        ASSERT_GE(index, 0) << name;
        // A combo box signals a change only when its index really changes. If the wanted group is
        // already selected, setting the index would start nothing, so the count is asked for
        // directly.
        if (index == page->_planet_menu->currentIndex())
            page->refresh_stats();
        else
            page->_planet_menu->setCurrentIndex(index);
        // Both conditions are needed: the click above may have a count of its own under way, and
        // its answer could raise _shown before the selected group's count is finished.
        ASSERT_TRUE(wait_until([&] { return _shown > before && !page->busy(); }));
    }

    // Makes a group id and links a name to it, the name by which the tests find the group in the
    // page's menu. The link is the web base address followed by "group/" and the id.
    std::int64_t add_group(const std::string& name) {
        const std::int64_t group = new_group();
        add_planet_link(
            PlanetLink::create(name, config().web_base_url() + "group/" + std::to_string(group)));
        return group;
    }

    // Creates the parent folders first, because opening a stream doesn't. The stream is a
    // temporary, so the file is flushed and closed by the end of the statement and can be read
    // straight away.
    static void write_file(const fs::path& path, const std::string& bytes = "data") {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }

    // A UTC instant's range of the CST month "yyyy-MM", both ends inclusive.
    static std::pair<QDateTime, QDateTime> cst_month(const std::string& month) {
        // For "2024-03" the parsed date is 1 March. Midnight in CST is eight hours ahead of UTC,
        // so the range runs from 2024-02-29 16:00:00.000 to 2024-03-31 15:59:59.999 UTC. Taking
        // one millisecond off the next month's start keeps neighbouring months from sharing an
        // instant.
        const QDate first =
            QDate::fromString(QString::fromStdString(month), QStringLiteral("yyyy-MM"));
        const QDateTime start(first, QTime(0, 0), CST());
        const QDateTime next(first.addMonths(1), QTime(0, 0), CST());
        return {start.toUTC(), next.addMSecs(-1).toUTC()};
    }

    // Points the configuration at a second home folder whose credential file holds a wrong
    // password and then builds the client again, so that later database work fails. The right home
    // isn't touched.
    void use_wrong_password() {
        _wrong_home = std::make_unique<QTemporaryDir>();
        ConfigOptions wrong = _options;
        wrong.home_dir = _wrong_home->path().toStdString();
        Config& c = new_config(wrong);
        // The folder has to exist before the credential file can be written, and the file has to
        // be complete before init_client() runs.
        fs::create_directories(c.db_dir());
        std::ofstream(c.credential_file()) << "not-the-password";
        init_client();
    }
    void use_right_password() {
        // A set _wrong_home marks that the wrong password is in use. Without it this does nothing,
        // so TearDown can call it whether or not the test has already switched back.
        if (!_wrong_home) return;
        new_config(_options);
        init_client();
        // Deleted last: until the configuration and the client have been replaced, they still
        // belong to this folder.
        _wrong_home.reset();
    }

    // Shared by the tests of a suite and by the derived fixtures, and written again each time a
    // suite is set up.
    static inline ConfigOptions _options;
    std::unique_ptr<QTemporaryDir> _wrong_home;
    std::unique_ptr<QWidget> _main;
    StatsFrame* page = nullptr;
    int _shown = 0;
};

// A group as captures leave it: four months with a gap, eleven authors, an unanswered
// question, pictures of every size some of which are missing, attachments, member pictures.
struct Archive {
    // The group whose numbers the tests check; the other one below has a single topic, from June
    // 2023.
    std::int64_t group = 0;
    std::int64_t other = 0;
};

// Seeds 17 talks and 3 questions, so 20 topics: 14 talks in January, none in February, 2 talks and
// 1 question in March, 1 talk and 2 questions in April. The expected values in the tests follow
// from these entries, so a change here has to be carried through to the charts, the ranking, the
// picture counts and the byte total.
class StatsArchiveTest : public StatsPageTest {
protected:
    Archive seed(const std::string& name = "统计星球") {
        Archive a;
        a.group = add_group(name);
        // This name starts with the first one's whole name. The menu lookup uses findText(), which
        // matches the full text by default, so the two can't be confused.
        a.other = add_group(name + "之外");
        const auto g = a.group;
        json batch = json::array();
        // Adds a talk and returns its index rather than a reference, because a later push_back may
        // move the array's elements and leave a reference dangling.
        auto talk = [&](std::int64_t author, const std::string& name, const std::string& time) {
            json t = talk_topic(new_topic_id(), g, "话题", time);
            t["talk"]["owner"] = {{"user_id", author}, {"name", name}};
            batch.push_back(t);
            return batch.size() - 1;
        };
        // January: member 100 four times, ten others once each.
        for (int i = 0; i < 4; ++i)
            talk(100, "老王🚀", "2024-01-0" + std::to_string(i + 1) + "T10:00:00.000+0800");
        for (int i = 0; i < 10; ++i)
            talk(200 + i, "成员" + std::to_string(i), "2024-01-15T10:00:00.000+0800");
        // February: nothing. March: two talks, one just before midnight of its last day (CST);
        // a talk a few minutes into April (CST) is still March in UTC.
        const auto pictured = talk(300, "画家", "2024-03-05T10:00:00.000+0800");
        batch[pictured]["talk"]["images"] =
            json::array({image(9001, true, false), image(9002, true, true)});
        batch[pictured]["talk"]["files"] =
            json::array({{{"name", "报告.pdf"}}, {{"name", "缺失.docx"}}});
        batch[pictured]["digested"] = true;
        // Together with the 2 set on the later talk this makes the 7 comments the figures expect,
        // although only one comment is spelled out here. The number comes from comments_count, not
        // from the comments shown.
        batch[pictured]["comments_count"] = 5;
        // A picture inside a comment counts as well: 9004 is the fourth thumbnail.
        batch[pictured]["show_comments"] =
            json::array({{{"owner", {{"name", "读者"}}},
                          {"text", "好"},
                          {"images", json::array({image(9004, false, false)})}}});
        const auto again = talk(300, "画家", "2024-03-31T23:30:00.000+0800");
        // Picture 9001 appears a second time here. The expected totals of 4 thumbnails and 2 large
        // pictures hold only if a repeated picture is counted once.
        batch[again]["talk"]["images"] = json::array({image(9001, true, false)});
        batch[again]["comments_count"] = 2;
        talk(301, "夜猫", "2024-04-01T00:10:00.000+0800");
        // Questions: member 400 answers two, one stays unanswered.
        auto qa = [&](const std::string& time, bool answered) {
            // The same asker and guest are used for all the questions, so three questions add only
            // two member pictures.
            json q = qa_topic(new_topic_id(), g, "问题", answered ? "回答" : "", time);
            q["question"]["owner"] = member(501, "提问者");
            q["question"]["questionee"] = member(502, "嘉宾");
            if (answered) {
                q["answer"]["owner"] = {{"user_id", 400}, {"name", "答主"}};
            } else {
                // An unanswered question has no answer object at all and its flag is false; both
                // are set so that the topic doesn't contradict itself.
                q.erase("answer");
                q["answered"] = false;
            }
            batch.push_back(q);
            return batch.size() - 1;
        };
        qa("2024-03-10T10:00:00.000+0800", true);
        // Gives the answer a picture, 9003, that has no file on disk. It is the one missing
        // thumbnail.
        const auto with_picture = qa("2024-04-10T10:00:00.000+0800", true);
        batch[with_picture]["answer"]["images"] = json::array({image(9003, false, false)});
        qa("2024-04-20T10:00:00.000+0800", false);
        // Another group's topic, months earlier: it must widen nothing.
        batch.push_back(
            talk_topic(new_topic_id(), a.other, "别处", "2023-06-01T10:00:00.000+0800"));
        // All the topics are saved in one go, after the edits made through the indexes; a change
        // to batch after this point would not reach the store.
        bulk_save_topics(batch);

        // On disk: 9001 whole, 9002 only its thumbnail, 9003 nothing, 9004 its thumbnail; one
        // of the two attachments; the asker's account but not the guest's.
        const fs::path images = config().images_dir();
        // The lengths matter, since the byte figure is checked exactly: 2 + 7 + 2 + 2 for the
        // pictures and 8 for the attachment make 21. The avatar stored with the account below
        // isn't part of it.
        write_file(images / "9001" / "thumbnail.jpg", "t1");
        write_file(images / "9001" / "large.jpg", "large-1");
        write_file(images / "9002" / "thumbnail.jpg", "t2");
        write_file(images / "9004" / "thumbnail.jpg", "t4");
        write_file(config().download_dir() / std::to_string(g) / "报告.pdf", "%PDF-1.4");
        Account asker;
        asker.user_id = 501;
        asker.name = "提问者";
        asker.avatar = {1, 2, 3};
        asker.avatar_url = "https://images.example/avatar/501";
        save_account(asker);
        return a;
    }
};

// Copies a bar set into a vector so that a whole row of bars can be compared in one expectation.
std::vector<double> values(QBarSet* set) {
    std::vector<double> out;
    for (int i = 0; i < set->count(); ++i) out.push_back(set->at(i));
    return out;
}

// Finds a bar set by the label in the legend. Gives null when there is none, so callers check the
// result before reading from it.
QBarSet* bar_set(QAbstractBarSeries* series, const QString& label) {
    for (QBarSet* set : series->barSets())
        if (set->label() == label) return set;
    return nullptr;
}

// Returns the labels of the first category axis in the given direction and passes over axes of
// other kinds, such as the one with the numbers. The list is empty if there is no category axis.
QStringList categories(QChartView* view, Qt::Orientation orientation) {
    for (QAbstractAxis* axis : view->chart()->axes(orientation))
        if (auto* c = qobject_cast<QBarCategoryAxis*>(axis)) return c->categories();
    return {};
}

// Checks one seeded group from several sides: the bars against the store's own counts and against
// fixed numbers, then the ranking, the figures and the lists of missing files, and last the view
// over all the groups.
TEST_F(StatsArchiveTest, MonthsMembersAndFiguresMatchTheArchive) {
    const Archive a = seed();
    show_and_wait();
    select_and_wait("统计星球");
    ASSERT_EQ(page->selected_group(), a.group);

    // Month bars: the same numbers as a plain count per CST month.
    const QStringList months = categories(page->_month_chart, Qt::Horizontal);
    EXPECT_EQ(months, (QStringList{QStringLiteral("2024-01"), QStringLiteral("2024-02"),
                                   QStringLiteral("2024-03"), QStringLiteral("2024-04")}));
    QBarSet* talks = bar_set(page->_month_series, QStringLiteral("话题"));
    QBarSet* questions = bar_set(page->_month_series, QStringLiteral("问答"));
    QBarSet* gaps = bar_set(page->_month_series, QStringLiteral("无帖子 (可能漏抓)"));
    // Stops here if a label isn't found, because the loop below would read through a null pointer.
    ASSERT_TRUE(talks && questions && gaps);
    for (int i = 0; i < months.size(); ++i) {
        const auto [from, to] = cst_month(months[i].toStdString());
        const ExtraConditions in_month{ExtraCondition::created_between(from, to)};
        EXPECT_EQ(talks->at(i), count_talk("", a.group, false, in_month))
            << months[i].toStdString();
        EXPECT_EQ(questions->at(i), count_qa("", a.group, in_month)) << months[i].toStdString();
        // Only the empty month carries the gap marker.
        EXPECT_EQ(gaps->at(i) > 0, months[i] == QStringLiteral("2024-02"))
            << months[i].toStdString();
    }
    // The talk at 00:10 on 1 April CST is 16:10 on 31 March in UTC. Grouping by UTC month would
    // give 3 and 0 at the end instead of 2 and 1.
    EXPECT_EQ(values(talks), (std::vector<double>{14, 0, 2, 1}));
    EXPECT_EQ(values(questions), (std::vector<double>{0, 0, 1, 2}));
    EXPECT_TRUE(page->_gap_label->text().contains(QStringLiteral("2024-02")));

    // Members: the most active at the top (a horizontal chart lists its categories upwards).
    const auto& ranked = page->shown_stats().members;
    // Fourteen people wrote or answered something: member 100, the ten others of January, 300, 301
    // and 400. The ranking stops at ten.
    ASSERT_EQ(ranked.size(), 10u);
    EXPECT_EQ(ranked[0].name, "老王🚀");
    EXPECT_EQ(ranked[0].talks, 4);
    EXPECT_EQ(ranked[1].user_id, 300);  // two talks
    // Member 400 wrote no talk and is ranked by two answers, so answers count towards activity
    // too. With 2 each, 300 and 400 tie, and the one with talks is expected first.
    EXPECT_EQ(ranked[2].name, "答主");
    EXPECT_EQ(ranked[2].answers, 2);
    EXPECT_EQ(ranked[2].talks, 0);
    const QStringList names = categories(page->_member_chart, Qt::Vertical);
    ASSERT_EQ(names.size(), 10);
    EXPECT_EQ(names.last(), QStringLiteral("老王🚀"));
    EXPECT_EQ(names[names.size() - 3], QStringLiteral("答主"));
    // The chart runs from the least active to the most active, so the third in the ranking stands
    // at index 10 - 3 = 7.
    EXPECT_EQ(values(bar_set(page->_member_series, QStringLiteral("回答问题"))).at(7), 2);

    struct Figure {
        const char* key;
        std::string text;
    };
    // 02:00 UTC is 10:00 CST, the time of the unanswered question on 20 April.
    const std::string last = format_datetime(QDateTime(QDate(2024, 4, 20), QTime(2, 0), Qt::UTC));
    for (const Figure& f : std::vector<Figure>{
             {"topics", "20"},
             {"talks", "17"},
             {"questions", "3"},
             {"answered", "2"},
             {"unanswered", "1"},
             {"digests", "1"},
             {"comments", "7"},
             {"first_topic", "2024-01-01 10:00"},
             {"last_topic", last},
             {"thumbnail", "4 (已存 3, 缺失 1)"},
             {"large", "2 (已存 1, 缺失 1)"},
             {"original", "1 (已存 0, 缺失 1)"},
             {"pictures", "7 (已存 4, 缺失 3)"},
             {"member_pictures", "2 (已存 1, 缺失 1)"},
             {"attachments", "2 (已存 1, 缺失 1)"},
             {"files_bytes", "21 B"},
         }) {
        EXPECT_EQ(page->figure(f.key).toStdString(), f.text) << f.key;
    }
    // The time of saving depends on when the test runs, so it is only checked not to be the dash
    // that stands for no value.
    EXPECT_NE(page->figure("last_saved"), QStringLiteral("—"));
    const GroupStats& s = page->shown_stats();
    // Three picture files are missing but there are two entries, since the list has one entry for
    // a picture and not one for each size.
    ASSERT_EQ(s.missing_pictures.size(), 2u);  // 9002 (large, original) and 9003
    ASSERT_EQ(s.missing_members.size(), 1u);
    EXPECT_EQ(s.missing_members[0].member.at("user_id"), 502);
    EXPECT_TRUE(s.missing_members[0].asked);
    ASSERT_EQ(s.missing_attachments.size(), 1u);
    EXPECT_EQ(s.missing_attachments[0].name, "缺失.docx");

    // Every group: the other group's topic widens the span back to June 2023.
    select_and_wait("全部星球");
    // Group 0 stands for all groups together.
    EXPECT_EQ(page->selected_group(), 0);
    EXPECT_EQ(page->shown_stats().months.front().month, "2023-06");
    // Compared with the store's own counts rather than a literal, so the check holds whatever
    // other groups the archive contains.
    EXPECT_EQ(page->shown_stats().topics(), count_talk("") + count_qa(""));
}

// Holds the worker between the topics' numbers and the file check until it is opened (at the
// latest when the test ends, so no worker outlives it).
class FileCheckGate {
public:
    // _open has to be declared before _opened, because members are initialised in that order and
    // this takes its future from the promise.
    FileCheckGate() : _opened(_open.get_future().share()) {}
    ~FileCheckGate() { open(); }
    // The hook carries its own copy of the shared future, so it stays valid even if it runs after
    // the gate is gone. A plain future couldn't be used: std::function needs a callable that can
    // be copied.
    std::function<void()> hook() const {
        return [opened = _opened] { opened.wait(); };
    }
    void open() {
        // A promise can be fulfilled once; a second set_value() would throw. The flag lets the
        // destructor call open() after the test has already done so.
        if (!_done) _open.set_value();
        _done = true;
    }

private:
    std::promise<void> _open;
    std::shared_future<void> _opened;
    bool _done = false;
};

// Stops the count halfway to see both stages: charts and topic figures in place with the file
// figures still pending, then the file figures filled in once the gate opens.
TEST_F(StatsArchiveTest, TheChartsComeFirstAndTheFilesWhenTheyAreChecked) {
    seed("先图后文件星球");
    show_and_wait();
    page->_refresh_btn->click();
    // The page has to be idle before the hook is set, so that the gate and the charts counter see
    // just the one count started by the selection below.
    ASSERT_TRUE(wait_until([&] { return !page->busy(); }));
    // Local to the test body, so it is opened before TearDown waits for the page to become idle,
    // even when an ASSERT leaves the test early.
    FileCheckGate gate;
    page->before_file_check = gate.hook();
    int charts = 0;
    QObject::connect(page, &StatsFrame::charts_shown, [&charts] { ++charts; });
    const int before = _shown;
    page->_planet_menu->setCurrentIndex(
        page->_planet_menu->findText(QStringLiteral("先图后文件星球")));
    ASSERT_TRUE(wait_until([&] { return charts == 1; }));

    // The topics are there while the disk is still being looked at.
    EXPECT_EQ(categories(page->_month_chart, Qt::Horizontal).size(), 4);
    EXPECT_EQ(page->shown_stats().members.size(), 10u);
    EXPECT_EQ(page->figure("topics"), QStringLiteral("20"));
    for (const char* key : {"pictures", "thumbnail", "member_pictures", "attachments"})
        EXPECT_EQ(page->figure(key), QStringLiteral("正在检查...")) << key;
    EXPECT_TRUE(page->busy());
    // charts_shown has come but stats_shown has not; the second is kept for the end of the file
    // check.
    EXPECT_EQ(_shown, before);
    {
        BoxAnswerer answerer;
        // A repair needs to know which files are missing, so a click during the count gets a
        // message and starts nothing.
        page->_repair_btn->click();
        ASSERT_TRUE(answerer.wait_for(1));
        EXPECT_EQ(answerer.seen()[0].message, QStringLiteral("正在统计, 请稍后再试"));
    }
    EXPECT_FALSE(page->repair_running());

    gate.open();
    ASSERT_TRUE(wait_until([&] { return _shown > before && !page->busy(); }));
    // Still one: the end of the file check doesn't report the charts a second time.
    EXPECT_EQ(charts, 1);
    EXPECT_EQ(page->figure("thumbnail"), QStringLiteral("4 (已存 3, 缺失 1)"));
    EXPECT_EQ(page->figure("attachments"), QStringLiteral("2 (已存 1, 缺失 1)"));
    EXPECT_EQ(page->figure("topics"), QStringLiteral("20"));
}

TEST_F(StatsArchiveTest, AFileCheckThatFailsLeavesTheChartsAndSaysTheFilesWereNotCounted) {
    seed("文件失败星球");
    show_and_wait();
    // Throws at the point between the topic numbers and the file check. The text of the exception
    // has to turn up in the message box after the prefix for failed operations.
    page->before_file_check = [] { throw std::runtime_error("磁盘无法读取"); };
    BoxAnswerer answerer;
    const int before = _shown;
    page->_refresh_btn->click();
    const int index = page->_planet_menu->findText(QStringLiteral("文件失败星球"));
    page->_planet_menu->setCurrentIndex(index);
    // stats_shown comes after a failed file check too, so a failure can be waited for in the same
    // way as a success.
    ASSERT_TRUE(wait_until([&] { return _shown > before && !page->busy(); }));
    ASSERT_TRUE(answerer.wait_for(1));
    EXPECT_EQ(answerer.seen()[0].message, QStringLiteral("操作失败: 磁盘无法读取"));
    EXPECT_EQ(page->figure("topics"), QStringLiteral("20"));
    EXPECT_EQ(categories(page->_month_chart, Qt::Horizontal).size(), 4);
    for (const char* key : {"pictures", "large", "member_pictures", "files_bytes"})
        EXPECT_EQ(page->figure(key), QStringLiteral("未能统计")) << key;

    // Asked again without the fault, the page counts everything.
    page->before_file_check = nullptr;
    select_and_wait("文件失败星球");
    EXPECT_EQ(page->figure("pictures"), QStringLiteral("7 (已存 4, 缺失 3)"));
}

TEST_F(StatsPageTest, AGroupWithoutTopicsShowsEmptyChartsAndZeros) {
    add_group("空星球");
    show_and_wait();
    select_and_wait("空星球");
    EXPECT_EQ(page->figure("topics"), QStringLiteral("0"));
    // With no topic there is no date to show and a dash takes its place, while the counts show a
    // plain 0.
    EXPECT_EQ(page->figure("first_topic"), QStringLiteral("—"));
    EXPECT_TRUE(categories(page->_month_chart, Qt::Horizontal).isEmpty());
    EXPECT_TRUE(page->shown_stats().members.empty());
    EXPECT_EQ(page->_gap_label->text(), QStringLiteral("这个星球还没有帖子"));
}

TEST_F(StatsPageTest, BusyWhileCountingAndAFailureLeavesThePageUsable) {
    add_group("失败星球");
    show_and_wait();
    EXPECT_FALSE(page->_busy_label->isVisible());
    use_wrong_password();
    BoxAnswerer answerer;
    const int before = _shown;
    // Asked for directly, without the refresh button or a change of group. The page has to report
    // busy as soon as the call returns, before the test waits for anything.
    page->refresh_stats();
    EXPECT_TRUE(page->busy());
    EXPECT_TRUE(page->_busy_label->isVisible());
    ASSERT_TRUE(wait_until([&] { return _shown > before; }));
    ASSERT_TRUE(answerer.wait_for(1));
    EXPECT_EQ(answerer.seen()[0].title, QStringLiteral("错误"));
    EXPECT_TRUE(answerer.seen()[0].message.startsWith(QStringLiteral("操作失败: ")))
        << answerer.seen()[0].message.toStdString();
    EXPECT_FALSE(page->busy());
    EXPECT_FALSE(page->_busy_label->isVisible());

    use_right_password();
    select_and_wait("失败星球");
    EXPECT_EQ(page->figure("topics"), QStringLiteral("0"));
    // Still the one box from the failure: the successful count after it showed none.
    EXPECT_EQ(answerer.seen().size(), 1u);
}

TEST_F(StatsPageTest, AnAnswerForAnEarlierSelectionIsDropped) {
    const auto group = add_group("先选星球");
    json batch = json::array({talk_topic(new_topic_id(), group, "一", cst_time(0))});
    bulk_save_topics(batch);
    show_and_wait();
    page->_refresh_btn->click();
    // Waits for the refresh to finish first, so that its answer can't be taken for one of the two
    // requests below.
    ASSERT_TRUE(wait_until([&] { return !page->busy(); }));
    // Two requests in a row: the first one's answer is dropped unseen.
    const int before = _shown;
    page->_planet_menu->setCurrentIndex(page->_planet_menu->findText(QStringLiteral("先选星球")));
    page->_planet_menu->setCurrentIndex(page->_planet_menu->findText(QStringLiteral("全部星球")));
    ASSERT_TRUE(wait_until([&] { return !page->busy(); }));
    // Two requests but one signal. Together with group 0 below it shows that the answer kept is
    // the one for the last selection.
    EXPECT_EQ(_shown - before, 1);
    EXPECT_EQ(page->shown_stats().group_id, 0);
}

TEST_F(StatsArchiveTest, SaveImageWritesAPngAtTwiceTheChartSize) {
    seed("存图星球");
    show_and_wait();
    select_and_wait("存图星球");
    QTemporaryDir out;
    QString asked_title;
    // The subfolder doesn't exist yet and the test doesn't create it, so saving has to.
    const QString target = out.filePath(QStringLiteral("图表/月份.png"));
    // Stands in for the file dialog, which would otherwise block the test, and records the title
    // it was given.
    page->choose_save_file = [&](QWidget*, const QString& title, const QString& suggested) {
        asked_title = title;
        EXPECT_TRUE(suggested.endsWith(QStringLiteral(".png")));
        return target;
    };
    BoxAnswerer answerer;
    for (QChartView* view : {page->_month_chart, page->_member_chart}) {
        // Removes the picture saved in the round before, so the second chart can't pass on the
        // first one's file.
        QFile::remove(target);
        QMenu* menu = page->chart_menu(view);
        QAction* save = nullptr;
        for (QAction* action : menu->actions())
            if (action->text() == QStringLiteral("保存图片")) save = action;
        ASSERT_NE(save, nullptr);
        save->trigger();
        // The menu belongs to the caller, so the test deletes it after use.
        delete menu;
        EXPECT_EQ(asked_title, QStringLiteral("保存图片"));
        const QImage saved(target, "PNG");
        ASSERT_FALSE(saved.isNull()) << view->objectName().toStdString();
        EXPECT_EQ(saved.size(), view->size() * 2);
        // Not a blank picture: the bars are drawn in it.
        EXPECT_GT(saved.convertToFormat(QImage::Format_Indexed8).colorCount(), 8);
    }
    // One message box for each picture saved, so the failure below is the third.
    EXPECT_EQ(answerer.seen().size(), 2u);

    // A place that cannot be written: the failure is shown, nothing breaks.
    page->choose_save_file = [&](QWidget*, const QString&, const QString&) {
        // No folder can be created under /proc, not even by root, so the write fails whatever
        // rights the test runs with.
        return QStringLiteral("/proc/no-such-place/chart.png");
    };
    QMenu* menu = page->chart_menu(page->_month_chart);
    menu->actions().front()->trigger();
    delete menu;
    ASSERT_TRUE(answerer.wait_for(3));
    EXPECT_TRUE(answerer.seen()[2].message.startsWith(QStringLiteral("操作失败: ")));
}

TEST_F(StatsPageTest, ChartsFollowTheLightOrDarkPalette) {
    show_and_wait();
    const QPalette light = QApplication::palette();
    auto title_colour = [&] { return page->_month_chart->chart()->titleBrush().color(); };
    EXPECT_EQ(title_colour(), pick(gray(10), gray(90)));
    QPalette dark = light;
    dark.setColor(QPalette::Window, gray(15));
    dark.setColor(QPalette::WindowText, gray(90));
    QApplication::setPalette(dark);
    // Waits instead of checking at once, because widgets learn of a new palette through events.
    EXPECT_TRUE(wait_until([&] { return title_colour() == gray(90); }));
    // The palette belongs to the whole application and would carry over into later tests. The
    // check before this uses EXPECT, so this line is reached even if it fails.
    QApplication::setPalette(light);
    EXPECT_TRUE(wait_until([&] { return title_colour() == gray(10); }));
}

// The fake web app serves the pictures and member pictures of a seeded group; some of their
// files are deleted and fetched again.
class StatsRepairTest : public StatsPageTest {
protected:
    void SetUp() override {
        StatsPageTest::SetUp();
        webapp.setProgram(QStringLiteral("/usr/bin/python3"));
        webapp.setArguments({QStringLiteral(QB_SOURCE_DIR "/tests/fixtures/fake_webapp.py")});
        webapp.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        webapp.start();
        ASSERT_TRUE(webapp.waitForStarted(5000));
        // The server prints one line of three words when it is ready, the last being its port.
        // Waiting for that line keeps requests from being sent before it listens.
        ASSERT_TRUE(webapp.waitForReadyRead(10000));
        const QStringList ready = QString::fromUtf8(webapp.readLine()).trimmed().split(u' ');
        ASSERT_EQ(ready.size(), 3);
        api = "http://127.0.0.1:" + ready[2].toStdString() + "/";
    }
    void TearDown() override {
        // The page is finished and destroyed first, while the server can still answer a download
        // in progress. Then the server's input is closed, and it is killed if it hasn't ended
        // within five seconds.
        StatsPageTest::TearDown();
        webapp.closeWriteChannel();
        if (!webapp.waitForFinished(5000)) webapp.kill();
    }

    // A picture in all three sizes, with addresses on the local server, so each one adds three
    // files to the counts.
    json served_image(std::int64_t id) const {
        const std::string base = api + "img/" + std::to_string(id);
        return {{"image_id", id},
                {"type", "jpg"},
                {"thumbnail", {{"url", base + "/t"}}},
                {"large", {{"url", base + "/l"}}},
                {"original", {{"url", base + "/o"}}}};
    }
    json served_member(std::int64_t id, const std::string& name) const {
        return {{"user_id", id},
                {"name", name},
                {"alias", ""},
                {"location", "杭州"},
                {"avatar_url", api + "avatar/" + std::to_string(id) + ".jpg"}};
    }

    // Every regular file under the workspace's download folder with its bytes.
    static std::map<fs::path, std::string> snapshot() {
        std::map<fs::path, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(config().download_dir())) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            files[entry.path()] = std::string(std::istreambuf_iterator<char>(in), {});
        }
        return files;
    }

    QProcess webapp;
    std::string api;
};

// Loses two files of one picture, adds a picture the server refuses and two people without stored
// avatars, then runs the repair and checks the messages, the disk, the accounts and the new count.
TEST_F(StatsRepairTest, MissingPicturesComeBackByteEqualARefusedOneIsListedWithItsReason) {
    const std::int64_t group = add_group("补全星球");
    json talk = talk_topic(new_topic_id(), group, "有图", cst_time(0));
    talk["talk"]["images"] = json::array({served_image(7701), served_image(403701)});
    talk["talk"]["files"] = json::array({{{"name", "说明.pdf"}}});
    json question = qa_topic(new_topic_id(), group, "问", "答", cst_time(5));
    question["question"]["owner"] = served_member(7801, "问的人");
    question["question"]["questionee"] = served_member(7802, "被问的人");
    json batch = json::array({talk, question});
    bulk_save_topics(batch);

    // The pictures as a capture left them; then two of one picture's files are lost.
    const Image kept = Image::from_dict(served_image(7701));
    std::map<fs::path, std::string> originals;
    for (PictureSize size : kPictureSizes) {
        const fs::path file = picture_file(kept, size);
        write_file(file, http_get(picture_url(kept, size)));
        originals[file] = http_get(picture_url(kept, size));
    }
    // A picture no topic here refers to. It must not enter the figures, and the repair must leave
    // it as it is.
    write_file(config().images_dir() / "7702" / "thumbnail.jpg", "someone else's");
    fs::remove(kept.large_file());
    fs::remove(kept.original_file());
    // Taken after the two files are removed, so the state after the repair should equal it once
    // the new files are set aside.
    const auto before = snapshot();

    show_and_wait();
    select_and_wait("补全星球");
    EXPECT_EQ(page->figure("large"), QStringLiteral("2 (已存 0, 缺失 2)"));
    EXPECT_EQ(page->figure("member_pictures"), QStringLiteral("2 (已存 0, 缺失 2)"));

    // The first box asks for confirmation and is answered with yes; the second is the summary.
    BoxAnswerer answerer({QStringLiteral("yes")});
    int done = 0;
    QObject::connect(page, &StatsFrame::repair_done, [&] { ++done; });
    page->_repair_btn->click();
    ASSERT_TRUE(wait_until([&] { return done == 1; }));
    ASSERT_GE(answerer.seen().size(), 2u);
    const QString asked = answerer.seen()[0].message;
    // Picture 7701 lacks its large and original files and 403701 lacks all three sizes, which
    // makes 1 thumbnail, 2 large pictures and 2 originals.
    EXPECT_TRUE(asked.contains(QStringLiteral("缩略图 1 张, 大图 2 张, 原图 2 张")))
        << asked.toStdString();
    EXPECT_TRUE(asked.contains(QStringLiteral("成员头像 2 个"))) << asked.toStdString();
    const QString summary = answerer.seen()[1].message;
    EXPECT_TRUE(summary.contains(QStringLiteral("已重新下载图片 2 张, 成员头像 2 个")))
        << summary.toStdString();
    // Each size of the refused picture fails with the server's answer.
    EXPECT_TRUE(summary.contains(QStringLiteral("仍然失败 3 个"))) << summary.toStdString();
    EXPECT_TRUE(summary.contains(QStringLiteral("图片 403701 (缩略图): 403")))
        << summary.toStdString();
    ASSERT_NE(page->repair_window(), nullptr);
    EXPECT_FALSE(page->repair_window()->locked());

    // Back byte-equal; the accounts stored with their pictures, the member asked as an owner.
    for (const auto& [file, bytes] : originals) {
        std::ifstream in(file, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes) << file;
    }
    EXPECT_TRUE(account_exist(7801));
    EXPECT_TRUE(account_exist(7802));
    const auto owners = list_owner_id();
    EXPECT_NE(std::find(owners.begin(), owners.end(), 7802), owners.end());
    EXPECT_EQ(std::find(owners.begin(), owners.end(), 7801), owners.end());

    // Nothing else on disk changed: only the two pictures and the attachment list are new.
    auto after = snapshot();
    const fs::path list = attachment_list_file(group);
    // Checked before the lookups below, because operator[] on a map would quietly add an empty
    // entry for a missing path.
    ASSERT_TRUE(after.count(list));
    EXPECT_NE(after[list].find("说明.pdf"), std::string::npos);
    EXPECT_NE(after[list].find(config().topic_url() + "/" +
                               std::to_string(talk["topic_id"].get<std::int64_t>())),
              std::string::npos);
    // Takes out the three files the repair was meant to write; what is left has to match the
    // earlier snapshot byte for byte.
    after.erase(list);
    after.erase(kept.large_file());
    after.erase(kept.original_file());
    EXPECT_TRUE(after == before);

    // The page counts again: only the refused picture is missing now.
    ASSERT_TRUE(wait_until([&] { return !page->busy(); }));
    // Two pictures in three sizes make six files: the three of 7701 are there and the three of the
    // refused one are still missing.
    EXPECT_EQ(page->figure("pictures"), QStringLiteral("6 (已存 3, 缺失 3)"));
    EXPECT_EQ(page->figure("member_pictures"), QStringLiteral("2 (已存 2, 缺失 0)"));
}

// A group without topics refers to no files, so the repair button answers with a plain message and
// no repair starts.
TEST_F(StatsPageTest, NothingMissingNeedsNoRepair) {
    add_group("完整星球");
    show_and_wait();
    select_and_wait("完整星球");
    BoxAnswerer answerer;
    page->_repair_btn->click();
    ASSERT_TRUE(answerer.wait_for(1));
    EXPECT_EQ(answerer.seen()[0].message, QStringLiteral("没有缺失的文件"));
    EXPECT_FALSE(page->repair_running());
}

}  // namespace
