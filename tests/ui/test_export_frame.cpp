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
#include "jobs/export_jobs.h"
#include "store/repository.h"
#include "store_fixture.h"
#include "ui/frame/export_frame.h"
#include "ui/widget/export_window.h"
#include "ui_support.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

fs::path u8path(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}
std::string u8text(const fs::path& path) {
    const std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every folder and file below `dir`, as relative UTF-8 paths.
std::set<std::string> tree(const fs::path& dir) {
    std::set<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        out.insert(u8text(fs::relative(entry.path(), dir)));
    }
    return out;
}

// The entries a merged or single document set named `name` adds to a batch folder.
void add_set(std::set<std::string>& out, const std::string& name, bool assets = false,
             const std::vector<std::string>& extensions = {".md", ".docx", ".pdf"}) {
    out.insert(name);
    for (const std::string& ext : extensions) out.insert(name + "/" + name + ext);
    if (assets) out.insert(name + "/assets");
}

// The article titles of a Markdown file, in order.
std::vector<std::string> titles_in(const fs::path& markdown) {
    std::vector<std::string> titles;
    std::istringstream in(read_file(markdown));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("# ", 0) == 0) titles.push_back(line.substr(2));
    }
    return titles;
}

std::vector<std::string> labels_of(const std::vector<ProgressMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.second);
    return out;
}

// "导出进度: {d}/{count}" for each figure, then the final message.
std::vector<std::string> progress_labels(const std::vector<int>& done, int count) {
    std::vector<std::string> out;
    for (int d : done)
        out.push_back("导出进度: " + std::to_string(d) + "/" + std::to_string(count));
    out.push_back("导出完成, 总贴数" + std::to_string(count) + "个");
    return out;
}

std::vector<int> repeat(int times, int value) { return std::vector<int>(times, value); }
std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A topic source that fails on purpose: the `fail_at`-th query of a kind throws, or a stream
// throws after `records_before_failure` records.
class FailingSource : public TopicSource {
public:
    int fail_at = 0;                  // 1-based number of the failing query; 0: none
    int records_before_failure = -1;  // -1: streams do not fail

    RecordStream<Talk> talks(std::int64_t group_id, bool only_owner, const ExtraConditions& extra,
                             Sorting sorting) override {
        check_call();
        return wrap(_inner->talks(group_id, only_owner, extra, sorting));
    }
    RecordStream<Qa> qas(std::int64_t group_id, const ExtraConditions& extra,
                         Sorting sorting) override {
        check_call();
        return wrap(_inner->qas(group_id, extra, sorting));
    }
    std::vector<std::string> columns(std::int64_t group_id) override {
        check_call();
        return _inner->columns(group_id);
    }

private:
    void check_call() {
        if (++_calls == fail_at) throw std::runtime_error("数据库连接中断");
    }
    template <class R>
    RecordStream<R> wrap(RecordStream<R> stream) {
        if (records_before_failure < 0) return stream;
        auto left = std::make_shared<int>(records_before_failure);
        return [stream, left]() -> std::optional<R> {
            if ((*left)-- == 0) throw std::runtime_error("游标失效");
            return stream();
        };
    }

    std::shared_ptr<TopicSource> _inner = archive_source();
    int _calls = 0;
};

// The archive, but every query waits until the test opens the gate.
class GatedSource : public TopicSource {
public:
    GatedSource() : _gate(_open.get_future().share()) {}
    ~GatedSource() override { open(); }
    void open() {
        if (!_opened.exchange(true)) _open.set_value();
    }

    RecordStream<Talk> talks(std::int64_t group_id, bool only_owner, const ExtraConditions& extra,
                             Sorting sorting) override {
        _gate.wait();
        return _inner->talks(group_id, only_owner, extra, sorting);
    }
    RecordStream<Qa> qas(std::int64_t group_id, const ExtraConditions& extra,
                         Sorting sorting) override {
        _gate.wait();
        return _inner->qas(group_id, extra, sorting);
    }
    std::vector<std::string> columns(std::int64_t group_id) override {
        _gate.wait();
        return _inner->columns(group_id);
    }

private:
    std::promise<void> _open;
    std::shared_future<void> _gate;
    std::atomic<bool> _opened{false};
    std::shared_ptr<TopicSource> _inner = archive_source();
};

// ---- month input, time ranges and names: no archive needed ----

TEST(ExportMonthInput, FourDigitYearDashAndMonthOneToTwelve) {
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
    for (const Case& c : cases) {
        const QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(ExportFrame::_validate_date_format(text), c.month.isValid()) << c.text;
        if (c.month.isValid()) {
            EXPECT_EQ(parse_month(text), c.month) << c.text;
        }
    }
}

TEST(ExportTimeRange, CstBoundsOfTheWholeLastSecondGoToTheArchiveInUtc) {
    const QDateTime first = cst_day_start(QDate(2024, 3, 1));
    const QDateTime last = end_of_month(cst_day_start(QDate(2024, 3, 1)));
    const ExtraCondition c = time_filter(first, last);
    EXPECT_EQ(c.field(), "create_time");
    EXPECT_EQ(c.from, QDateTime(QDate(2024, 2, 29), QTime(16, 0), QTimeZone::utc()));
    EXPECT_EQ(c.to, QDateTime(QDate(2024, 3, 31), QTime(15, 59, 59, 999), QTimeZone::utc()));
}

TEST(ExportColumnNames, EachASingleSafeNameAndCollisionsKeptApart) {
    struct Case {
        std::vector<std::string> columns;
        std::vector<std::string> exact;  // the names expected as they are; "" where changed
    };
    const std::vector<Case> cases{
        {{"基础篇", "进阶 篇"}, {"基础篇", "进阶 篇"}},
        {{"a/b", "a_b", "a\\b"}, {"", "a_b", ""}},
        {{".", "..", ""}, {"", "", ""}},
        {{"../../etc", "CON", "trail. "}, {"", "", ""}},
        // Names that differ only in case would share one folder where the file system
        // ignores case.
        {{"Go", "GO", "go"}, {"Go", "GO (2)", "go (3)"}},
    };
    for (const Case& c : cases) {
        ColumnNames names;
        std::vector<std::string> got;
        for (const std::string& column : c.columns) got.push_back(names.take(column));
        std::set<QString> folded;
        for (std::size_t k = 0; k < got.size(); ++k) {
            const std::string& name = got[k];
            if (!c.exact[k].empty()) {
                EXPECT_EQ(name, c.exact[k]) << c.columns[k];
            }
            const fs::path p = u8path(name);
            EXPECT_EQ(p.filename(), p) << name;
            EXPECT_EQ(name.find_first_of("/\\:*?\"<>|"), std::string::npos) << name;
            EXPECT_FALSE(name.empty());
            EXPECT_NE(name.front(), '.') << name;
            EXPECT_NE(name.back(), '.') << name;
            EXPECT_NE(name.back(), ' ') << name;
            EXPECT_NE(QString::fromStdString(name).toUpper(), QStringLiteral("CON")) << name;
            EXPECT_TRUE(folded.insert(QString::fromStdString(name).toCaseFolded()).second)
                << "collides: " << name;
        }
    }
}

TEST(ExportColumnNames, OverlongNamesAreCutAtCharacterBoundariesAndStayApart) {
    std::string long_name;
    for (int i = 0; i < 120; ++i) long_name += "专";  // 360 bytes
    ColumnNames names;
    const std::string first = names.take(long_name + "甲");
    const std::string second = names.take(long_name + "乙");
    for (const std::string& name : {first, second}) {
        EXPECT_LE(name.size(), ColumnNames::kMaxBytes);
        EXPECT_TRUE(QString::fromStdString(name).toStdString() == name) << "valid UTF-8";
    }
    EXPECT_TRUE(first.starts_with(long_name.substr(0, 150))) << first;
    EXPECT_NE(first, second);
}

// ---- against a seeded archive ----

// The bundled database and an application directory with the writers' font and pictures.
class ExportArchiveTest : public StoreTest {
protected:
    static void SetUpTestSuite() {
        StoreTest::SetUpTestSuite();
        if (!_skip_reason.empty()) return;
        ConfigOptions options;
        options.home_dir = config().home_dir();
        options.app_dir = fs::path(QB_APP_DIR);
        options.db_port = config().db_port;
        new_config(options);
        init_client();
        if (!fs::exists(config().resource_dir() / "font" / "SimSun.ttf"))
            _skip_reason = "build the qb_resources target first";
    }

    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_TRUE(_tmp.isValid());
    }

    fs::path batch_dir(const std::string& name = "batch") const {
        return fs::path(_tmp.path().toStdString()) / name;
    }

    static json talk(std::int64_t group, const std::string& time,
                     const std::vector<std::string>& columns = {}, std::int64_t owner = 0) {
        json t = talk_topic(new_topic_id(), group, "正文 " + time, time);
        if (owner) t["talk"]["owner"]["user_id"] = owner;
        if (!columns.empty()) {
            t["columns"] = json::array();
            for (const std::string& c : columns) t["columns"].push_back({{"name", c}});
        }
        return t;
    }
    static json qa(std::int64_t group, const std::string& time) {
        return qa_topic(new_topic_id(), group, "问题 " + time, "回答", time);
    }
    static void seed(std::vector<json> topics) { bulk_save_topics(topics); }

    // A job over the months [from, to] as the page makes it, counted.
    ExportJob job(std::int64_t group, const char* from, const char* to, MergeOptions mode,
                  TopicType type, bool only_owner = false) const {
        ExportJob j;
        j.batch_dir = batch_dir();
        j.start = cst_day_start(*parse_month(QString::fromLatin1(from)));
        j.end = end_of_month(cst_day_start(*parse_month(QString::fromLatin1(to))));
        j.group_id = group;
        j.only_owner = only_owner;
        j.mode = mode;
        j.type = type;
        j.count = count_topics(j);
        return j;
    }

    static std::vector<ProgressMessage> run(const ExportJob& j, TopicSource& source) {
        fs::create_directories(j.batch_dir);
        ProgressQueue queue;
        std::atomic<bool> running{true};
        run_export(j, source, queue, running);
        EXPECT_FALSE(running.load());
        std::vector<ProgressMessage> out;
        while (auto m = queue.get_nowait()) out.push_back(*m);
        return out;
    }
    static std::vector<ProgressMessage> run(const ExportJob& j) {
        return run(j, *archive_source());
    }

    QTemporaryDir _tmp;
};

using ExportJobsTest = ExportArchiveTest;

TEST_F(ExportJobsTest, EachModeAndTypeGivesItsFoldersFilesAndProgress) {
    const std::int64_t g = new_group();
    const std::int64_t other = new_group();
    seed({talk(g, "2023-01-05T10:00:00.000+0800"), talk(g, "2023-01-20T12:00:00.000+0800"),
          talk(g, "2023-03-01T00:00:00.000+0800"), talk(g, "2023-03-31T23:59:59.000+0800"),
          qa(g, "2023-02-10T08:00:00.000+0800"), qa(g, "2023-02-10T09:30:00.000+0800"),
          talk(other, "2023-01-06T10:00:00.000+0800"), qa(other, "2023-02-11T10:00:00.000+0800")});

    struct Case {
        const char* name;
        MergeOptions mode;
        TopicType type;
        const char* from;
        const char* to;
        std::vector<std::string> sets;  // document sets in the batch folder
        std::vector<int> done;          // the done figure of every progress message
        int count;
    };
    const std::vector<Case> cases{
        {"month talk",
         MergeOptions::ByMonth,
         TopicType::TALK,
         "2023-01",
         "2023-03",
         {"2023-01", "2023-03"},
         {2, 2, 4},
         4},
        {"month q&a",
         MergeOptions::ByMonth,
         TopicType::QA,
         "2023-01",
         "2023-3",
         {"2023-02"},
         {0, 2, 2},
         2},
        {"day q&a, every day of the month",
         MergeOptions::ByDay,
         TopicType::QA,
         "2023-02",
         "2023-02",
         {"2023-02-10"},
         repeat(9, 0) + repeat(19, 2),
         2},
        {"day talk",
         MergeOptions::ByDay,
         TopicType::TALK,
         "2023-03",
         "2023-03",
         {"2023-03-01", "2023-03-31"},
         repeat(30, 1) + repeat(1, 2),
         2},
        {"no merge talk",
         MergeOptions::NoMerge,
         TopicType::TALK,
         "2023-01",
         "2023-03",
         {"2023-01-05_10-00-00", "2023-01-20_12-00-00", "2023-03-01_00-00-00",
          "2023-03-31_23-59-59"},
         {1, 2, 3, 4},
         4},
        {"no merge q&a",
         MergeOptions::NoMerge,
         TopicType::QA,
         "2023-02",
         "2023-02",
         {"2023-02-10_08-00-00", "2023-02-10_09-30-00"},
         {1, 2},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExportJob j = job(g, c.from, c.to, c.mode, c.type);
        j.batch_dir = batch_dir(c.name);
        ASSERT_EQ(j.count, c.count);
        const std::vector<ProgressMessage> messages = run(j);
        EXPECT_EQ(labels_of(messages), progress_labels(c.done, c.count));
        for (std::size_t i = 0; i < c.done.size() && i < messages.size(); ++i) {
            EXPECT_DOUBLE_EQ(messages[i].first, double(c.done[i]) / c.count);
        }
        EXPECT_DOUBLE_EQ(messages.back().first, 1.0);
        std::set<std::string> expected;
        for (const std::string& s : c.sets) add_set(expected, s);
        EXPECT_EQ(tree(j.batch_dir), expected);
    }

    // Month and day merges list their topics oldest first.
    ExportJob month = job(g, "2023-01", "2023-01", MergeOptions::ByMonth, TopicType::TALK);
    run(month);
    EXPECT_EQ(titles_in(month.batch_dir / "2023-01" / "2023-01.md"),
              (std::vector<std::string>{"2023-01-05_10-00-00", "2023-01-20_12-00-00"}));
}

// Every mode writes the formats the job asks for, and only those.
TEST_F(ExportJobsTest, EachModeWritesTheChosenFormatsOnly) {
    const std::int64_t g = new_group();
    seed({talk(g, "2023-07-05T10:00:00.000+0800", {"专栏"}),
          talk(g, "2023-07-06T10:00:00.000+0800", {"专栏"})});
    struct Case {
        const char* name;
        MergeOptions mode;
        std::vector<std::string> sets;
    };
    const std::vector<Case> cases{
        {"month", MergeOptions::ByMonth, {"2023-07"}},
        {"day", MergeOptions::ByDay, {"2023-07-05", "2023-07-06"}},
        {"column", MergeOptions::ByColumn, {"专栏"}},
        {"no merge", MergeOptions::NoMerge, {"2023-07-05_10-00-00", "2023-07-06_10-00-00"}},
    };
    struct Formats {
        ExportFormats formats;
        std::vector<std::string> extensions;
    };
    const std::vector<Formats> choices{
        {{false, false, false, true}, {".epub"}},
        {{true, false, true, true}, {".md", ".pdf", ".epub"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (const Formats& f : choices) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(f.extensions.size()));
            ExportJob j = job(g, "2023-07", "2023-07", c.mode, TopicType::TALK);
            j.batch_dir = batch_dir("formats" + std::to_string(n++));
            j.formats = f.formats;
            const auto messages = run(j);
            ASSERT_FALSE(messages.empty());
            EXPECT_EQ(messages.back().second, "导出完成, 总贴数2个");
            std::set<std::string> expected;
            for (const std::string& s : c.sets) add_set(expected, s, false, f.extensions);
            EXPECT_EQ(tree(j.batch_dir), expected);
        }
    }
}

// The no-merge export writes topics on more than one thread: the progress still counts up
// one by one, and topics created in the same second, which share one document set, are
// written in stream order (newest first), so the oldest of them owns the files in the end.
TEST_F(ExportJobsTest, NoMergeKeepsProgressAndSameSecondTopicsInStreamOrder) {
    const std::int64_t g = new_group();
    std::vector<json> topics;
    std::vector<std::string> oldest_texts;
    std::set<std::string> expected;
    for (int i = 0; i < 6; ++i) {
        const std::string second = fmt::format("2022-06-{:02d}T10:00:00", i + 1);
        for (const char* ms : {".700", ".100", ".400"}) {
            topics.push_back(talk(g, second + ms + "+0800"));
        }
        oldest_texts.push_back("正文 " + second + ".100+0800");
        add_set(expected, fmt::format("2022-06-{:02d}_10-00-00", i + 1));
    }
    for (int i = 0; i < 4; ++i) {
        const std::string name = fmt::format("2022-06-20_1{}-00-00", i);
        topics.push_back(talk(g, fmt::format("2022-06-20T1{}:00:00.000+0800", i)));
        add_set(expected, name);
    }
    seed(topics);
    const ExportJob j = job(g, "2022-06", "2022-06", MergeOptions::NoMerge, TopicType::TALK);
    ASSERT_EQ(j.count, 22);
    std::vector<int> done(22);
    for (int i = 0; i < 22; ++i) done[i] = i + 1;
    const std::vector<ProgressMessage> messages = run(j);
    EXPECT_EQ(labels_of(messages), progress_labels(done, 22));
    EXPECT_EQ(tree(j.batch_dir), expected);
    for (int i = 0; i < 6; ++i) {
        const std::string name = fmt::format("2022-06-{:02d}_10-00-00", i + 1);
        const std::string markdown = read_file(j.batch_dir / name / (name + ".md"));
        EXPECT_NE(markdown.find(oldest_texts[i]), std::string::npos) << markdown;
    }
}

TEST_F(ExportJobsTest, TopicsAtTheFirstAndLastSecondOfTheRangeAreInside) {
    const std::int64_t g = new_group();
    seed({talk(g, "2022-04-30T23:59:59.999+0800"),    // before
          talk(g, "2022-05-01T00:00:00.000+0800"),    // first instant
          talk(g, "2022-05-01T23:59:59.500+0800"),    // within the last second of a day
          talk(g, "2022-05-31T23:59:59.000+0800"),    // last second
          talk(g, "2022-05-31T23:59:59.999+0800"),    // its last millisecond
          talk(g, "2022-06-01T00:00:00.000+0800")});  // after
    for (MergeOptions mode : {MergeOptions::ByMonth, MergeOptions::ByDay, MergeOptions::NoMerge}) {
        ExportJob j = job(g, "2022-05", "2022-05", mode, TopicType::TALK);
        EXPECT_EQ(j.count, 4);
        j.batch_dir = batch_dir(std::string(to_string(mode)));
        const auto messages = run(j);
        EXPECT_EQ(messages.back().second, "导出完成, 总贴数4个");
        EXPECT_EQ(messages[messages.size() - 2].second, "导出进度: 4/4");
    }
    const fs::path days = batch_dir("merge_day");
    EXPECT_EQ(titles_in(days / "2022-05-01" / "2022-05-01.md"),
              (std::vector<std::string>{"2022-05-01_00-00-00", "2022-05-01_23-59-59"}));
    EXPECT_EQ(titles_in(days / "2022-05-31" / "2022-05-31.md").size(), 2u);
    EXPECT_EQ(titles_in(batch_dir("merge_month") / "2022-05" / "2022-05.md").size(), 4u);
}

TEST_F(ExportJobsTest, OwnerFilterAppliesToTalksOnly) {
    const std::int64_t g = new_group();
    const std::int64_t owner = 7700000000001LL;
    Account account;
    account.user_id = owner;
    account.name = "星主";
    account.avatar_url = "https://images.invalid/a";
    account.owner = true;
    save_account(account);
    seed({talk(g, "2021-07-01T10:00:00.000+0800", {}, owner),
          talk(g, "2021-07-02T10:00:00.000+0800", {}, 123), qa(g, "2021-07-03T10:00:00.000+0800")});
    struct Case {
        TopicType type;
        bool only_owner;
        std::int64_t count;
    };
    for (const Case& c : std::vector<Case>{{TopicType::TALK, false, 2},
                                           {TopicType::TALK, true, 1},
                                           {TopicType::QA, false, 1},
                                           {TopicType::QA, true, 1}}) {
        ExportJob j = job(g, "2021-07", "2021-07", MergeOptions::NoMerge, c.type, c.only_owner);
        EXPECT_EQ(j.count, c.count) << to_string(c.type) << c.only_owner;
        j.batch_dir = batch_dir(std::string(to_string(c.type)) + std::to_string(c.only_owner));
        EXPECT_EQ(run(j).back().second, "导出完成, 总贴数" + std::to_string(c.count) + "个");
        EXPECT_EQ(tree(j.batch_dir).size(), std::size_t(c.count) * 4);
    }
}

TEST_F(ExportJobsTest, ColumnsGetSafeDistinctFoldersAndATalkInTwoColumnsIsExportedTwice) {
    const std::int64_t g = new_group();
    seed({talk(g, "2023-04-02T10:00:00.000+0800", {"基础", "a/b"}),
          talk(g, "2023-04-03T10:00:00.000+0800", {"a_b"}),
          talk(g, "2023-04-04T10:00:00.000+0800", {"基础"}),
          talk(g, "2023-04-05T10:00:00.000+0800"),                // in no column
          talk(g, "2023-06-01T10:00:00.000+0800", {"旧专栏"})});  // outside the range
    ExportJob j = job(g, "2023-04", "2023-05", MergeOptions::ByColumn, TopicType::TALK);
    ASSERT_EQ(j.count, 3);  // talks in some column
    const auto messages = run(j);

    // One message per column with talks; the done figure passes the total.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[2].second, "导出进度: 4/3");
    EXPECT_DOUBLE_EQ(messages[2].first, 4.0 / 3.0);
    EXPECT_EQ(messages[3].second, "导出完成, 总贴数3个");

    // The folder names are whatever the column naming gives, in the order columns are met.
    ColumnNames names;
    const std::string slash = names.take("a/b");
    const std::string plain = names.take("a_b");
    ASSERT_NE(slash, plain);
    std::set<std::string> expected;
    for (const std::string& name : {std::string("基础"), slash, plain}) add_set(expected, name);
    EXPECT_EQ(tree(j.batch_dir), expected);
    // Newest first within a column; "a/b" and "a_b" each keep their own talk.
    EXPECT_EQ(titles_in(j.batch_dir / u8path("基础") / u8path("基础.md")),
              (std::vector<std::string>{"2023-04-04_10-00-00", "2023-04-02_10-00-00"}));
    std::set<std::string> shared;
    for (const std::string& name : {slash, plain}) {
        const auto titles = titles_in(j.batch_dir / u8path(name) / u8path(name + ".md"));
        ASSERT_EQ(titles.size(), 1u) << name;
        shared.insert(titles.front());
    }
    EXPECT_EQ(shared, (std::set<std::string>{"2023-04-02_10-00-00", "2023-04-03_10-00-00"}));
}

TEST_F(ExportJobsTest, AFailedUnitIsCountedAndTheExportGoesOn) {
    const std::int64_t g = new_group();
    seed({talk(g, "2021-01-10T10:00:00.000+0800"), talk(g, "2021-02-10T10:00:00.000+0800"),
          talk(g, "2021-02-11T10:00:00.000+0800")});
    ExportJob j = job(g, "2021-01", "2021-02", MergeOptions::ByMonth, TopicType::TALK);
    // A file where January's folder belongs: its document set cannot be written.
    fs::create_directories(j.batch_dir);
    std::ofstream(j.batch_dir / "2021-01") << "x";
    EXPECT_EQ(labels_of(run(j)), progress_labels({1, 3}, 3));
    std::set<std::string> expected{"2021-01"};
    add_set(expected, "2021-02");
    EXPECT_EQ(tree(j.batch_dir), expected);
}

TEST_F(ExportJobsTest, AQueryThatFailsEndsTheExportWithItsReason) {
    const std::int64_t g = new_group();
    seed({talk(g, "2021-03-10T10:00:00.000+0800"), talk(g, "2021-04-10T10:00:00.000+0800"),
          talk(g, "2021-05-10T10:00:00.000+0800")});
    struct Case {
        const char* name;
        MergeOptions mode;
        int fail_at;
        int records_before_failure;
        std::vector<std::string> labels;
        std::set<std::string> sets;
    };
    const std::vector<Case> cases{
        {"second month's query",
         MergeOptions::ByMonth,
         2,
         -1,
         {"导出进度: 1/3", "导出失败: 数据库连接中断"},
         {"2021-03"}},
        {"stream breaks after one topic",
         MergeOptions::NoMerge,
         0,
         1,
         {"导出进度: 1/3", "导出失败: 游标失效"},
         {"2021-05-10_10-00-00"}},
        {"column list", MergeOptions::ByColumn, 1, -1, {"导出失败: 数据库连接中断"}, {}},
        {"day merge's first query", MergeOptions::ByDay, 1, -1, {"导出失败: 数据库连接中断"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExportJob j = job(g, "2021-03", "2021-05", c.mode, TopicType::TALK);
        j.count = 3;
        j.batch_dir = batch_dir(c.name);
        FailingSource source;
        source.fail_at = c.fail_at;
        source.records_before_failure = c.records_before_failure;
        const auto messages = run(j, source);
        EXPECT_EQ(labels_of(messages), c.labels);
        std::set<std::string> expected;
        for (const std::string& s : c.sets) add_set(expected, s);
        EXPECT_EQ(tree(j.batch_dir), expected);
    }
}

// A seeded group with pictures, exported by month and by day: every topic lands once.
TEST_F(ExportJobsTest, SeededGroupByMonthAndByDay) {
    const std::int64_t g = new_group();
    const int topics = 90;
    std::vector<json> batch;
    std::set<std::string> days;
    for (int i = 0; i < topics; ++i) {
        // Every 16 hours from 2020-01-01 00:00 CST: into February.
        const QDateTime at = cst_day_start(QDate(2020, 1, 1)).addSecs(i * 16 * 3600 + 7);
        const std::string time =
            at.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'+0800'")).toStdString();
        days.insert(at.toString(QStringLiteral("yyyy-MM-dd")).toStdString());
        json t = i % 3 == 0 ? qa(g, time) : talk(g, time);
        if (i % 5 == 0) {  // pictures for talks and questions alike
            const std::int64_t id = 990000 + i;
            Image image;
            image.image_id = id;
            image.type = "jpg";
            fs::create_directories(image.large_file().parent_path());
            QImage picture(64, 48, QImage::Format_RGB32);
            picture.fill(Qt::darkCyan);
            ASSERT_TRUE(picture.save(QString::fromStdString(image.large_file().string()), "JPEG"));
            const json object{{"image_id", id}, {"type", "jpg"}, {"large", {{"url", "u"}}}};
            if (t["type"] == "talk") {
                t["talk"]["images"] = json::array({object});
            } else {
                t["question"]["images"] = json::array({object});
            }
        }
        batch.push_back(std::move(t));
    }
    seed(std::move(batch));

    std::size_t all_titles = 0;
    for (TopicType type : {TopicType::TALK, TopicType::QA}) {
        for (MergeOptions mode : {MergeOptions::ByMonth, MergeOptions::ByDay}) {
            ExportJob j = job(g, "2020-01", "2020-02", mode, type);
            j.batch_dir = batch_dir(std::string(to_string(mode)) + std::string(to_string(type)));
            const auto messages = run(j);
            EXPECT_EQ(messages.back().second, "导出完成, 总贴数" + std::to_string(j.count) + "个");
            EXPECT_EQ(messages.size(), (mode == MergeOptions::ByMonth ? 2u : 60u) + 1);
            std::size_t titles = 0;
            for (const auto& entry : fs::recursive_directory_iterator(j.batch_dir)) {
                if (entry.path().extension() == ".md") titles += titles_in(entry.path()).size();
            }
            EXPECT_EQ(titles, std::size_t(j.count));
            if (mode == MergeOptions::ByDay) all_titles += titles;
        }
    }
    EXPECT_EQ(all_titles, std::size_t(topics));
    // Topic 5, a talk 80 hours in, brought its picture.
    EXPECT_EQ(tree(batch_dir("merge_daytalk")).count("2020-01-04/assets/990005.jpg"), 1u);
}

TEST_F(ExportJobsTest, ExportsStartedInTheSameSecondGetTheirOwnBatchFolders) {
    const fs::path root = batch_dir("export");
    std::set<fs::path> made;
    for (int i = 0; i < 3; ++i) {
        const fs::path dir = new_batch_dir(root);
        EXPECT_TRUE(fs::is_directory(dir));
        EXPECT_EQ(dir.parent_path(), root);
        EXPECT_TRUE(
            QString::fromStdString(u8text(dir.filename())).contains(QStringLiteral("-批量导出")));
        made.insert(dir);
    }
    EXPECT_EQ(made.size(), 3u);
}

// ---- the page ----

class ExportPageTest : public ExportArchiveTest {
protected:
    void SetUp() override {
        ExportArchiveTest::SetUp();
        if (HasFatalFailure()) return;
        _main.setObjectName(QStringLiteral("main"));
        _main.setGeometry(100, 100, 800, 600);
        _page = new ExportFrame(&_main);
        _page->setGeometry(0, 0, 800, 600);
        _main.show();
        ASSERT_TRUE(wait_until([&] { return !_page->loading_links(); }));
    }

    void TearDown() override {
        // No worker may outlive the test's archive.
        if (_page) {
            EXPECT_TRUE(wait_until([&] { return !_page->export_running(); }));
        }
    }

    template <class T>
    T* find(const char* name) {
        T* w = _page->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }

    static std::string link_for(std::int64_t group) {
        return config().web_base_url() + "group/" + std::to_string(group);
    }
    void add_link(const std::string& name, std::int64_t group) {
        add_planet_link(PlanetLink::create(name, link_for(group)));
    }
    void refresh() {
        find<QPushButton>("refresh")->click();
        ASSERT_TRUE(wait_until([&] { return !_page->loading_links(); }));
    }
    void choose(const std::string& planet, const char* from, const char* to, const char* mode,
                const char* type, bool only_owner = false) {
        if (!planet.empty()) {
            auto* menu = find<QComboBox>("planet_menu");
            const int index = menu->findText(QString::fromStdString(planet));
            ASSERT_GE(index, 0) << planet;
            menu->setCurrentIndex(index);
            _page->_select_planet(menu->currentText());
        }
        find<QLineEdit>("start_month")->setText(QString::fromUtf8(from));
        find<QLineEdit>("end_month")->setText(QString::fromUtf8(to));
        find<QRadioButton>(mode)->click();
        find<QRadioButton>(type)->click();
        find<QCheckBox>("only_owner")->setChecked(only_owner);
    }
    void press_export() { find<QPushButton>("export_button")->click(); }
    bool wait_finished() {
        return wait_until([&] {
            ExportProgressWindow* w = _page->progress_window();
            return !_page->export_running() && w && !w->locked();
        });
    }
    QString label() const {
        return _page->progress_window()->findChild<QLabel*>(QStringLiteral("label"))->text();
    }
    static std::set<fs::path> all_batch_folders() {
        std::set<fs::path> out;
        if (!fs::exists(config().export_dir())) return out;
        for (const auto& e : fs::directory_iterator(config().export_dir())) out.insert(e.path());
        return out;
    }
    // The batch folders this test made (the suite shares one workspace).
    std::vector<fs::path> batch_folders() const {
        std::vector<fs::path> out;
        for (const fs::path& p : all_batch_folders()) {
            if (!_before.count(p)) out.push_back(p);
        }
        return out;
    }

    // The next widget that Tab reaches.
    static QWidget* next_focus(QWidget* w) {
        for (QWidget* n = w->nextInFocusChain(); n && n != w; n = n->nextInFocusChain()) {
            if ((n->focusPolicy() & Qt::TabFocus) && n->isVisibleTo(w->window())) return n;
        }
        return nullptr;
    }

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
    update_planet_link_time("刷新后的星球");
    refresh();
    auto* menu = find<QComboBox>("planet_menu");
    EXPECT_EQ(menu->currentText(), QStringLiteral("刷新后的星球"));
    EXPECT_EQ(_page->selected_planet(), QStringLiteral("刷新后的星球"));
    EXPECT_EQ(menu->count(), int(list_planet_links().size()));
}

TEST_F(ExportPageTest, BadInputIsRefusedWithItsMessageAndNothingElseHappens) {
    const std::int64_t g = new_group();
    const std::int64_t without_columns = new_group();
    add_link("专栏星球", g);
    add_link("无专栏星球", without_columns);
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
        BoxAnswerer answerer;
        press_export();
        ASSERT_TRUE(answerer.wait_for(1));
        ASSERT_EQ(answerer.seen().size(), 1u);
        EXPECT_EQ(answerer.seen()[0].title, QString::fromUtf8(c.title));
        EXPECT_EQ(answerer.seen()[0].message, QString::fromUtf8(c.message));
        EXPECT_EQ(answerer.seen()[0].owner, QStringLiteral("main"));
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
    seed({talk(g, "2020-09-03T10:00:00.000+0800"), talk(g, "2020-10-04T10:00:00.000+0800"),
          qa(g, "2020-09-05T10:00:00.000+0800")});
    refresh();
    auto gated = std::make_shared<GatedSource>();
    _page->set_topic_source(gated);
    choose("导出星球", "2020-09", " 2020-10 ", "merge_month", "talk");
    // The export writes the formats chosen in the settings.
    const ExportFormats before = config().setting().export_formats;
    struct Restore {
        ExportFormats formats;
        ~Restore() {
            config().update_setting([this](Setting& s) { s.export_formats = formats; });
        }
    } restore{before};
    config().update_setting([](Setting& s) { s.export_formats = {true, false, false, true}; });

    BoxAnswerer answerer({QStringLiteral("yes")});
    press_export();
    ASSERT_TRUE(answerer.wait_for(1));
    EXPECT_EQ(answerer.seen()[0].title, QStringLiteral("确认"));
    EXPECT_EQ(answerer.seen()[0].message, QStringLiteral("共有2个帖子导出，确定吗？"));
    EXPECT_EQ(answerer.seen()[0].owner, QStringLiteral("main"));

    ASSERT_TRUE(_page->export_running());
    QPointer<ExportProgressWindow> window = _page->progress_window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->locked());
    EXPECT_TRUE(
        wait_until([&] { return label() == QStringLiteral("正在导出2个帖子，请稍候..."); }));
    const ExportJob& job = _page->last_job();
    EXPECT_EQ(job.group_id, g);
    EXPECT_EQ(job.formats, (ExportFormats{true, false, false, true}));
    EXPECT_EQ(job.start, QDateTime(QDate(2020, 9, 1), QTime(0, 0), CST()));
    EXPECT_EQ(job.end, QDateTime(QDate(2020, 10, 31), QTime(23, 59, 59), CST()));

    // A second export is refused while the first runs.
    press_export();
    ASSERT_TRUE(answerer.wait_for(2));
    EXPECT_EQ(answerer.seen()[1].title, QStringLiteral("提示"));
    EXPECT_EQ(answerer.seen()[1].message, QStringLiteral("导出正在进行中, 请稍后再试"));
    EXPECT_TRUE(window->locked());

    gated->open();
    ASSERT_TRUE(wait_finished());
    EXPECT_EQ(_page->progress_window(), window.data());
    EXPECT_EQ(label(), QStringLiteral("导出完成, 总贴数2个"));
    auto* bar = window->findChild<QProgressBar*>(QStringLiteral("progress"));
    EXPECT_EQ(bar->value(), bar->maximum());

    const auto folders = batch_folders();
    ASSERT_EQ(folders.size(), 1u);
    static const QRegularExpression name(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2}_\\d{2}-\\d{2}-\\d{2}-批量导出$"));
    EXPECT_TRUE(name.match(QString::fromStdString(u8text(folders[0].filename()))).hasMatch());
    std::set<std::string> expected;
    add_set(expected, "2020-09", false, {".md", ".epub"});
    add_set(expected, "2020-10", false, {".md", ".epub"});
    EXPECT_EQ(tree(folders[0]), expected);
    EXPECT_EQ(folders[0], job.batch_dir);
    // The fields stay as the user left them.
    EXPECT_EQ(find<QLineEdit>("end_month")->text(), QStringLiteral(" 2020-10 "));
    EXPECT_TRUE(find<QRadioButton>("merge_month")->isChecked());
    window->findChild<QPushButton*>(QStringLiteral("close"))->click();
    EXPECT_TRUE(wait_until([&] { return window.isNull(); }));
}

TEST_F(ExportPageTest, NoStopsBeforeAnythingIsWrittenAndAClosedBoxGoesOn) {
    const std::int64_t g = new_group();
    add_link("确认星球", g);
    seed({qa(g, "2020-11-03T10:00:00.000+0800")});
    refresh();
    choose("确认星球", "2020-11", "2020-11", "no_merge", "qa", true);
    {
        BoxAnswerer answerer({QStringLiteral("no")});
        press_export();
        ASSERT_TRUE(answerer.wait_for(1));
        EXPECT_EQ(answerer.seen()[0].message, QStringLiteral("共有1个帖子导出，确定吗？"));
    }
    EXPECT_EQ(_page->progress_window(), nullptr);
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
        ASSERT_TRUE(answerer.wait_for(1));
    }
    ASSERT_TRUE(wait_finished());
    EXPECT_EQ(label(), QStringLiteral("导出失败: 数据库连接中断"));
    QPointer<ExportProgressWindow> failed = _page->progress_window();
    failed->findChild<QPushButton*>(QStringLiteral("close"))->click();
    ASSERT_TRUE(wait_until([&] { return failed.isNull(); }));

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
    for (const PlanetLink& link : list_planet_links()) delete_planet_link(link.name);
    const std::int64_t a = new_group();
    const std::int64_t b = new_group();
    seed({talk(a, "2019-02-03T10:00:00.000+0800", {"专栏"}),
          talk(b, "2019-02-04T10:00:00.000+0800")});
    refresh();
    auto* menu = find<QComboBox>("planet_menu");
    EXPECT_EQ(menu->count(), 0);
    EXPECT_EQ(menu->placeholderText(), QStringLiteral("请先新增星球链接"));
    EXPECT_EQ(_page->selected_planet(), QStringLiteral("请先新增星球链接"));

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
    EXPECT_EQ(_page->last_job().group_id, 0);
    std::set<std::string> expected;
    add_set(expected, "2019-02-03_10-00-00");
    add_set(expected, "2019-02-04_10-00-00");
    EXPECT_EQ(tree(_page->last_job().batch_dir), expected);
}

}  // namespace
