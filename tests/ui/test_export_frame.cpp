/*
 * Drives the export page as a user would, through its named widgets, and checks the dialogs, the
 * job built from the form and the files that end up on disk. The fixture hosts the page in a plain
 * window, waits for its group list to load, and remembers which batch folders were there
 * beforehand. A typical test seeds posts, refreshes the menu, fills in the form, has a box
 * answerer ready, presses export and waits for the progress window to unlock. Replaceable topic
 * sources let a test hold a run open or make it fail. Since the workspace is shared, tests use
 * their own groups and months and compare only what they added.
 */
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/utils.h"
#include "export_archive.h"
#include "store/repository.h"
#include "ui/frame/export_frame.h"
#include "ui/widget/export_window.h"
#include "ui_support.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using namespace export_archive_test;

// ---- month input: no archive needed ----

TEST(ExportMonthInput, FourDigitYearDashAndMonthOneToTwelve) {
    // An invalid month marks text that must be refused, so one table covers both outcomes.
    struct Case {
        const char* text;
        QDate month;  // invalid: refused
    };
    const std::vector<Case> cases{
        {"2024-3", QDate(2024, 3, 1)},
        {"2024-03", QDate(2024, 3, 1)},
        {" 2024-12\t", QDate(2024, 12, 1)},
        {"1999-1", QDate(1999, 1, 1)},
        {"2024/03", {}},
        {"24-03", {}},
        {"2024-13", {}},
        {"", {}},
        {"   ", {}},
        {"2024-0", {}},
        {"2024-00", {}},
        {"2024-003", {}},
        {"2024-03-01", {}},
        {"2024-3x", {}},
        {"02024-03", {}},
        {"2024 -03", {}},
        {"２０２４-03", {}},  // full-width digits are not a year
        {"0000-01", {}},      // no such calendar year
    };
    // The validator must agree with the table on every row, while parse_month is compared only for
    // accepted text. Surrounding blanks and a one-digit month are fine: " 2024-12\t" gives 1
    // December 2024 and "2024-3" gives 1 March.
    for (const Case& c : cases) {
        const QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(ExportFrame::_validate_date_format(text), c.month.isValid()) << c.text;
        if (c.month.isValid()) {
            EXPECT_EQ(parse_month(text), c.month) << c.text;
        }
    }
}

// ---- the page ----

class ExportPageTest : public ExportArchiveTest {
protected:
    void SetUp() override {
        ExportArchiveTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so it has to be
        // checked here before a page is built on a half-made archive.
        if (HasFatalFailure()) return;
        _main.setObjectName(QStringLiteral("main"));
        _main.setGeometry(100, 100, 800, 600);
        // The page is a child of _main, which deletes it. _page only observes it.
        _page = new ExportFrame(&_main);
        _page->setGeometry(0, 0, 800, 600);
        _main.show();
        // The group list loads in the background from construction on. Without this wait a test
        // could read a menu that is still being filled.
        ASSERT_TRUE(wait_until([&] { return !_page->loading_links(); }));
    }

    void TearDown() override {
        // No worker may outlive the test's archive.
        if (_page) {
            // _page is still null when SetUp stopped early, hence the test around this wait.
            EXPECT_TRUE(wait_until([&] { return !_page->export_running(); }));
        }
    }

    // Looks a control up by object name at any depth below the page. A missing one, or one of
    // another type, is reported by name and returned as null.
    template <class T>
    T* find(const char* name) {
        T* w = _page->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }

    // The group id is the last part of the link. The run test expects to get that same id back in
    // the job's group_id.
    static std::string link_for(std::int64_t group) {
        return config().web_base_url() + "group/" + std::to_string(group);
    }
    void add_link(const std::string& name, std::int64_t group) {
        add_planet_link(PlanetLink::create(name, link_for(group)));
    }
    // Returns void because ASSERT_ macros need it. A failure leaves only this helper, not the test
    // that called it.
    void refresh() {
        find<QPushButton>("refresh")->click();
        ASSERT_TRUE(wait_until([&] { return !_page->loading_links(); }));
    }
    // Fills in the whole form without starting anything. mode and type are object names of radio
    // buttons, and an empty planet leaves the menu as it is.
    void choose(const std::string& planet, const char* from, const char* to, const char* mode,
                const char* type, bool only_owner = false) {
        if (!planet.empty()) {
            auto* menu = find<QComboBox>("planet_menu");
            const int index = menu->findText(QString::fromStdString(planet));
            ASSERT_GE(index, 0) << planet;
            menu->setCurrentIndex(index);
            // Setting the index from code does not emit activated as a user's pick does, so the
            // page's handler is called by hand.
            _page->_select_planet(menu->currentText());
        }
        find<QLineEdit>("start_month")->setText(QString::fromUtf8(from));
        find<QLineEdit>("end_month")->setText(QString::fromUtf8(to));
        // click() sends the same signals as a press of the mouse, which setChecked() would not do
        // for clicked.
        find<QRadioButton>(mode)->click();
        find<QRadioButton>(type)->click();
        find<QCheckBox>("only_owner")->setChecked(only_owner);
    }
    void press_export() { find<QPushButton>("export_button")->click(); }
    // Needs all three: no run in progress, a progress window present, and that window unlocked.
    // Checking export_running() alone would also succeed when no export had ever started.
    bool wait_finished() {
        return wait_until([&] {
            ExportProgressWindow* w = _page->progress_window();
            return !_page->export_running() && w && !w->locked();
        });
    }
    // Call this only while a progress window exists, since the pointer is used unchecked.
    QString label() const {
        return _page->progress_window()->findChild<QLabel*>(QStringLiteral("label"))->text();
    }
    static std::set<fs::path> all_batch_folders() {
        std::set<fs::path> out;
        // directory_iterator throws on a missing directory, and the export folder may not exist
        // before the first export.
        if (!fs::exists(config().export_dir())) return out;
        for (const auto& e : fs::directory_iterator(config().export_dir())) out.insert(e.path());
        return out;
    }
    // The batch folders this test made (the suite shares one workspace).
    std::vector<fs::path> batch_folders() const {
        std::vector<fs::path> out;
        // Walks an ordered set, so the result is sorted by path.
        for (const fs::path& p : all_batch_folders()) {
            if (!_before.count(p)) out.push_back(p);
        }
        return out;
    }

    // The next widget that Tab reaches.
    static QWidget* next_focus(QWidget* w) {
        // Follows the focus chain without sending key events, and ends once it is back at the
        // start. The policy is a bit mask: StrongFocus (11) has the TabFocus bit (1) set and is a
        // stop, while ClickFocus (2) is skipped.
        for (QWidget* n = w->nextInFocusChain(); n && n != w; n = n->nextInFocusChain()) {
            if ((n->focusPolicy() & Qt::TabFocus) && n->isVisibleTo(w->window())) return n;
        }
        return nullptr;
    }

    // Filled when the fixture object is constructed, before SetUp runs, so it cannot contain a
    // folder made by this test.
    std::set<fs::path> _before = all_batch_folders();
    QWidget _main;
    QPointer<ExportFrame> _page;
};

TEST_F(ExportPageTest, ControlsStartAsTheUserExpectsThem) {
    EXPECT_TRUE(find<QRadioButton>("no_merge")->isChecked());
    EXPECT_TRUE(find<QRadioButton>("talk")->isChecked());
    EXPECT_FALSE(find<QCheckBox>("only_owner")->isChecked());
    EXPECT_TRUE(find<QLineEdit>("start_month")->text().isEmpty());
    EXPECT_EQ(find<QLineEdit>("start_month")->placeholderText(),
              QStringLiteral("起始月份 (YYYY-MM)"));
    EXPECT_EQ(find<QLineEdit>("end_month")->placeholderText(),
              QStringLiteral("结束月份 (YYYY-MM)"));
    EXPECT_EQ(find<QComboBox>("planet_menu")->width(), 150);
    EXPECT_EQ(find<QPushButton>("export_button")->width(), 100);
    // Reading order, and a name for every control.
    const std::vector<const char*> order{
        "planet_menu", "refresh",  "start_month", "end_month", "merge_column", "merge_month",
        "merge_day",   "no_merge", "talk",        "qa",        "only_owner",   "export_button"};
    // Each control is compared with its successor in the list. The last one, export_button, is
    // checked for its name only, because what follows it is not fixed here.
    for (std::size_t i = 0; i < order.size(); ++i) {
        QWidget* w = find<QWidget>(order[i]);
        ASSERT_NE(w, nullptr);
        EXPECT_FALSE(w->accessibleName().isEmpty()) << order[i];
        if (i + 1 < order.size()) {
            EXPECT_EQ(next_focus(w), find<QWidget>(order[i + 1])) << order[i];
        }
    }
}

TEST_F(ExportPageTest, RefreshListsTheSavedGroupsMostRecentFirst) {
    const std::int64_t g = new_group();
    add_link("刷新后的星球", g);
    // Gives this link the newest time, which must put it first and make it the current entry after
    // the refresh.
    update_planet_link_time("刷新后的星球");
    refresh();
    auto* menu = find<QComboBox>("planet_menu");
    EXPECT_EQ(menu->currentText(), QStringLiteral("刷新后的星球"));
    EXPECT_EQ(_page->selected_planet(), QStringLiteral("刷新后的星球"));
    // Compared with the stored list and not with 1, because links saved by other tests may still
    // be there.
    EXPECT_EQ(menu->count(), int(list_planet_links().size()));
}

TEST_F(ExportPageTest, BadInputIsRefusedWithItsMessageAndNothingElseHappens) {
    const std::int64_t g = new_group();
    const std::int64_t without_columns = new_group();
    add_link("专栏星球", g);
    add_link("无专栏星球", without_columns);
    // Both groups have a single talk in June 2020 and no qa post. That makes July to August an
    // empty range, and June empty for qa, in the rows that expect no posts.
    seed({talk(g, "2020-06-01T10:00:00.000+0800", {"专栏一"}),
          talk(without_columns, "2020-06-01T11:00:00.000+0800")});
    refresh();
    struct Case {
        const char* planet;
        const char* from;
        const char* to;
        const char* mode;
        const char* type;
        const char* title;
        const char* message;
    };
    const char* kFormat = "请输入正确的月份格式 (YYYY-MM)";
    // The rows also fix the order of the checks. "2024-04" to "2024-3" must be compared as months:
    // as text, '0' sorts before '3' and the range would look valid. The row from 2025-01 to
    // 2024-12 asks for columns of qa posts as well, yet the month order is what gets reported.
    const std::vector<Case> cases{
        {"专栏星球", "2024/03", "2024-03", "no_merge", "talk", "错误", kFormat},
        {"专栏星球", "2024-03", "24-03", "no_merge", "talk", "错误", kFormat},
        {"专栏星球", "2024-13", "2024-12", "no_merge", "talk", "错误", kFormat},
        {"专栏星球", "", "2024-03", "no_merge", "talk", "错误", kFormat},
        {"专栏星球", "2024-03", "", "no_merge", "talk", "错误", kFormat},
        // The month format is checked before the order of the months.
        {"专栏星球", "2024-04", "2024-3x", "no_merge", "talk", "错误", kFormat},
        {"专栏星球", "2024-04", "2024-3", "no_merge", "talk", "错误", "起始月份不能晚于结束月份"},
        {"专栏星球", "2025-01", "2024-12", "merge_column", "qa", "错误",
         "起始月份不能晚于结束月份"},
        // A group without columns gets that message whatever the type.
        {"无专栏星球", "2020-06", "2020-06", "merge_column", "qa", "错误", "该星球不存在专栏"},
        {"无专栏星球", "2020-06", "2020-06", "merge_column", "talk", "错误", "该星球不存在专栏"},
        {"专栏星球", "2020-06", "2020-06", "merge_column", "qa", "错误",
         "只有话题类型帖子才存在专栏"},
        {"专栏星球", "2020-07", "2020-08", "merge_month", "talk", "提示", "没有找到任何帖子"},
        {"专栏星球", "2020-07", "2020-08", "merge_column", "talk", "提示", "没有找到任何帖子"},
        {"无专栏星球", "2020-06", "2020-06", "no_merge", "qa", "提示", "没有找到任何帖子"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.planet) + " " + c.from + " " + c.to + " " + c.mode + " " +
                     c.type);
        choose(c.planet, c.from, c.to, c.mode, c.type);
        // A new answerer for each row, so seen() holds the boxes of this row alone.
        BoxAnswerer answerer;
        press_export();
        ASSERT_TRUE(answerer.wait_for(1));
        ASSERT_EQ(answerer.seen().size(), 1u);
        EXPECT_EQ(answerer.seen()[0].title, QString::fromUtf8(c.title));
        EXPECT_EQ(answerer.seen()[0].message, QString::fromUtf8(c.message));
        EXPECT_EQ(answerer.seen()[0].owner, QStringLiteral("main"));
        // No refusal may leave a run or a progress window behind, or the next row would start from
        // a different state.
        EXPECT_FALSE(_page->export_running());
        EXPECT_EQ(_page->progress_window(), nullptr);
    }
    EXPECT_TRUE(batch_folders().empty());
    // The fields stay as typed.
    EXPECT_EQ(find<QLineEdit>("start_month")->text(), QStringLiteral("2020-06"));
}

TEST_F(ExportPageTest, ARunIsConfirmedLockedWhileItRunsAndEndsUnlocked) {
    const std::int64_t g = new_group();
    add_link("导出星球", g);
    // Two talks and one qa post lie in the range. The confirmation must count 2, which shows that
    // the type filter is applied before the user is asked.
    seed({talk(g, "2020-09-03T10:00:00.000+0800"), talk(g, "2020-10-04T10:00:00.000+0800"),
          qa(g, "2020-09-05T10:00:00.000+0800")});
    refresh();
    // Keeps the run in progress until open() is called, so the locked window and the second press
    // can be examined without racing the worker.
    auto gated = std::make_shared<GatedSource>();
    _page->set_topic_source(gated);
    choose("导出星球", "2020-09", " 2020-10 ", "merge_month", "talk");
    // The export writes the formats chosen in the settings.
    const ExportFormats before = config().setting().export_formats;
    // Puts the formats back from a destructor, so they are restored even when an ASSERT_ leaves
    // the test early. Later tests expect the earlier setting.
    struct Restore {
        ExportFormats formats;
        ~Restore() {
            config().update_setting([this](Setting& s) { s.export_formats = formats; });
        }
    } restore{before};
    // The first and last flags are on, and the file list further down expects .md and .epub for
    // them.
    config().update_setting([](Setting& s) { s.export_formats = {true, false, false, true}; });

    BoxAnswerer answerer({QStringLiteral("yes")});
    press_export();
    ASSERT_TRUE(answerer.wait_for(1));
    EXPECT_EQ(answerer.seen()[0].title, QStringLiteral("确认"));
    EXPECT_EQ(answerer.seen()[0].message, QStringLiteral("共有2个帖子导出，确定吗？"));
    EXPECT_EQ(answerer.seen()[0].owner, QStringLiteral("main"));

    ASSERT_TRUE(_page->export_running());
    // A QPointer turns null when the window is deleted, which is how the end of the test sees that
    // it is gone.
    QPointer<ExportProgressWindow> window = _page->progress_window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->locked());
    EXPECT_TRUE(
        wait_until([&] { return label() == QStringLiteral("正在导出2个帖子，请稍候..."); }));
    const ExportJob& job = _page->last_job();
    EXPECT_EQ(job.group_id, g);
    EXPECT_EQ(job.formats, (ExportFormats{true, false, false, true}));
    // The months typed become a closed range in CST(): from midnight on 1 September to 23:59:59 on
    // 31 October, the last day of the end month. The blanks around " 2020-10 " do not matter.
    EXPECT_EQ(job.start, QDateTime(QDate(2020, 9, 1), QTime(0, 0), CST()));
    EXPECT_EQ(job.end, QDateTime(QDate(2020, 10, 31), QTime(23, 59, 59), CST()));

    // A second export is refused while the first runs.
    press_export();
    // The same answerer goes on counting, so the second box is entry 1.
    ASSERT_TRUE(answerer.wait_for(2));
    EXPECT_EQ(answerer.seen()[1].title, QStringLiteral("提示"));
    EXPECT_EQ(answerer.seen()[1].message, QStringLiteral("导出正在进行中, 请稍后再试"));
    EXPECT_TRUE(window->locked());

    gated->open();
    ASSERT_TRUE(wait_finished());
    // Still the first window: the refused press must not have replaced it.
    EXPECT_EQ(_page->progress_window(), window.data());
    EXPECT_EQ(label(), QStringLiteral("导出完成, 总贴数2个"));
    auto* bar = window->findChild<QProgressBar*>(QStringLiteral("progress"));
    EXPECT_EQ(bar->value(), bar->maximum());

    const auto folders = batch_folders();
    ASSERT_EQ(folders.size(), 1u);
    // Anchored at both ends: date, underscore, time with dashes, then the suffix, as in
    // 2024-05-01_10-11-12-批量导出.
    static const QRegularExpression name(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2}_\\d{2}-\\d{2}-\\d{2}-批量导出$"));
    EXPECT_TRUE(name.match(QString::fromStdString(u8text(folders[0].filename()))).hasMatch());
    // Merging by month gives one set of files for each month that has posts, named after the
    // month.
    std::set<std::string> expected;
    add_set(expected, "2020-09", false, {".md", ".epub"});
    add_set(expected, "2020-10", false, {".md", ".epub"});
    EXPECT_EQ(tree(folders[0]), expected);
    EXPECT_EQ(folders[0], job.batch_dir);
    // The fields stay as the user left them.
    EXPECT_EQ(find<QLineEdit>("end_month")->text(), QStringLiteral(" 2020-10 "));
    EXPECT_TRUE(find<QRadioButton>("merge_month")->isChecked());
    window->findChild<QPushButton*>(QStringLiteral("close"))->click();
    // Waits because the window need not be deleted by the time click() returns.
    EXPECT_TRUE(wait_until([&] { return window.isNull(); }));
}

TEST_F(ExportPageTest, NoStopsBeforeAnythingIsWrittenAndAClosedBoxGoesOn) {
    const std::int64_t g = new_group();
    add_link("确认星球", g);
    seed({qa(g, "2020-11-03T10:00:00.000+0800")});
    refresh();
    // With only_owner on, the single qa post is still counted and exported.
    choose("确认星球", "2020-11", "2020-11", "no_merge", "qa", true);
    {
        BoxAnswerer answerer({QStringLiteral("no")});
        press_export();
        ASSERT_TRUE(answerer.wait_for(1));
        EXPECT_EQ(answerer.seen()[0].message, QStringLiteral("共有1个帖子导出，确定吗？"));
    }
    EXPECT_EQ(_page->progress_window(), nullptr);
    // The form is not filled in again for the second press, so a refusal must leave it ready for
    // use.
    EXPECT_TRUE(batch_folders().empty());
    {
        BoxAnswerer answerer({QString()});
        press_export();
        ASSERT_TRUE(answerer.wait_for(1));
    }
    ASSERT_TRUE(wait_finished());
    EXPECT_EQ(label(), QStringLiteral("导出完成, 总贴数1个"));
    const auto folders = batch_folders();
    ASSERT_EQ(folders.size(), 1u);
    // Unmerged output is named after the post's own time: 10:00:00 on 3 November 2020 becomes
    // 2020-11-03_10-00-00.
    std::set<std::string> expected;
    add_set(expected, "2020-11-03_10-00-00");
    EXPECT_EQ(tree(folders[0]), expected);
}

TEST_F(ExportPageTest, AFailingQueryEndsTheRunUnlockedAndTheNextExportWorks) {
    const std::int64_t g = new_group();
    add_link("故障星球", g);
    seed({talk(g, "2020-12-03T10:00:00.000+0800"), talk(g, "2020-12-04T10:00:00.000+0800")});
    refresh();
    auto failing = std::make_shared<FailingSource>();
    failing->fail_at = 1;
    _page->set_topic_source(failing);
    choose("故障星球", "2020-12", "2020-12", "merge_day", "talk");
    {
        BoxAnswerer answerer({QStringLiteral("yes")});
        press_export();
        // The confirmation still appears, so the failure has to come up after the user has agreed,
        // in the run itself.
        ASSERT_TRUE(answerer.wait_for(1));
    }
    ASSERT_TRUE(wait_finished());
    // A failed run counts as finished too: the window unlocks and the label carries the error text
    // after a fixed prefix.
    EXPECT_EQ(label(), QStringLiteral("导出失败: 数据库连接中断"));
    QPointer<ExportProgressWindow> failed = _page->progress_window();
    failed->findChild<QPushButton*>(QStringLiteral("close"))->click();
    ASSERT_TRUE(wait_until([&] { return failed.isNull(); }));

    // Only the source changes. The form stays as it was, so the second press repeats the same
    // export of 2 posts.
    _page->set_topic_source(archive_source());
    {
        BoxAnswerer answerer({QStringLiteral("yes")});
        press_export();
        ASSERT_TRUE(answerer.wait_for(1));
    }
    ASSERT_TRUE(wait_finished());
    EXPECT_EQ(label(), QStringLiteral("导出完成, 总贴数2个"));
}

TEST_F(ExportPageTest, WithoutSavedGroupsEveryGroupIsExportedAndColumnsAreRefused) {
    // The links stay deleted after this test. The others add the ones they need themselves.
    for (const PlanetLink& link : list_planet_links()) delete_planet_link(link.name);
    const std::int64_t a = new_group();
    const std::int64_t b = new_group();
    // With no group chosen, every post of February 2019 counts. The expected total of 2 holds only
    // while no other test seeds that month in the shared archive.
    seed({talk(a, "2019-02-03T10:00:00.000+0800", {"专栏"}),
          talk(b, "2019-02-04T10:00:00.000+0800")});
    refresh();
    auto* menu = find<QComboBox>("planet_menu");
    EXPECT_EQ(menu->count(), 0);
    EXPECT_EQ(menu->placeholderText(), QStringLiteral("请先新增星球链接"));
    EXPECT_EQ(_page->selected_planet(), QStringLiteral("请先新增星球链接"));

    // Group a does have a column, yet merging by column is refused because no single group is
    // selected.
    choose("", "2019-02", "2019-02", "merge_column", "talk");
    {
        BoxAnswerer answerer;
        press_export();
        ASSERT_TRUE(answerer.wait_for(1));
        EXPECT_EQ(answerer.seen()[0].message, QStringLiteral("该星球不存在专栏"));
    }
    choose("", "2019-02", "2019-02", "no_merge", "talk");
    {
        BoxAnswerer answerer({QStringLiteral("yes")});
        press_export();
        ASSERT_TRUE(answerer.wait_for(1));
        EXPECT_EQ(answerer.seen()[0].message, QStringLiteral("共有2个帖子导出，确定吗？"));
    }
    ASSERT_TRUE(wait_finished());
    // Group id 0 stands for all groups, and the two files below come from different ones.
    EXPECT_EQ(_page->last_job().group_id, 0);
    std::set<std::string> expected;
    add_set(expected, "2019-02-03_10-00-00");
    add_set(expected, "2019-02-04_10-00-00");
    EXPECT_EQ(tree(_page->last_job().batch_dir), expected);
}

}  // namespace
