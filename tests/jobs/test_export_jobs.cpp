/*
 * Runs whole exports against a seeded archive and checks the folders, documents and progress
 * messages they produce. Two tests of plain functions come first, on the time range and on column
 * names; the rest use the shared fixture to seed a new group, build a job, run it to its end and
 * compare the results. A new group keeps one test's topics out of another's counts, and a test
 * that runs several jobs gives them separate batch folders so that their trees do not mix. The
 * later tests cover topics on the edge of the range, failing queries, leftovers of dead processes
 * and larger batches.
 */
#include <QImage>
#include <QProcess>

#include <sys/wait.h>
#include <unistd.h>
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
#include "jobs/export_jobs.h"
#include "store/repository.h"
#include "store_fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;

// The export runs with no window: the month, day, column and no-merge documents against a
// seeded archive, their progress, and their failures.

namespace {

using namespace export_archive_test;

TEST(ExportTimeRange, CstBoundsOfTheWholeLastSecondGoToTheArchiveInUtc) {
    // China time is eight hours ahead of UTC, so midnight on 1 March becomes 16:00 on 29 February,
    // 2024 being a leap year.
    const QDateTime first = cst_day_start(QDate(2024, 3, 1));
    const QDateTime last = end_of_month(cst_day_start(QDate(2024, 3, 1)));
    const ExtraCondition c = time_filter(first, last);
    EXPECT_EQ(c.field(), "create_time");
    EXPECT_EQ(c.from, QDateTime(QDate(2024, 2, 29), QTime(16, 0), QTimeZone::utc()));
    // The end keeps its milliseconds: 23:59:59.999 on 31 March is 15:59:59.999 UTC. Without them,
    // topics created within the last second would fall outside.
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
        // One object per case, because it remembers the names it has handed out; a fresh one would
        // see no collisions.
        ColumnNames names;
        std::vector<std::string> got;
        for (const std::string& column : c.columns) got.push_back(names.take(column));
        // Compares names case-folded, as a file system that ignores case would.
        std::set<QString> folded;
        for (std::size_t k = 0; k < got.size(); ++k) {
            const std::string& name = got[k];
            // An empty expectation means the name has to change in a way this table does not fix;
            // the checks below still apply to it.
            if (!c.exact[k].empty()) {
                EXPECT_EQ(name, c.exact[k]) << c.columns[k];
            }
            const fs::path p = u8path(name);
            // Equal only if the name is a single path component, so it cannot lead into another
            // folder.
            EXPECT_EQ(p.filename(), p) << name;
            EXPECT_EQ(name.find_first_of("/\\:*?\"<>|"), std::string::npos) << name;
            EXPECT_FALSE(name.empty());
            EXPECT_NE(name.front(), '.') << name;
            EXPECT_NE(name.back(), '.') << name;
            EXPECT_NE(name.back(), ' ') << name;
            EXPECT_NE(QString::fromStdString(name).toUpper(), QStringLiteral("CON")) << name;
            // The insert reports false when the folded name is already there, which means two
            // columns would share a folder.
            EXPECT_TRUE(folded.insert(QString::fromStdString(name).toCaseFolded()).second)
                << "collides: " << name;
        }
    }
}

TEST(ExportColumnNames, OverlongNamesAreCutAtCharacterBoundariesAndStayApart) {
    std::string long_name;
    // Three bytes per character in UTF-8. The two names built from this differ only in the
    // character after those 360 bytes, so cutting alone would make them equal.
    for (int i = 0; i < 120; ++i) long_name += "专";  // 360 bytes
    ColumnNames names;
    const std::string first = names.take(long_name + "甲");
    const std::string second = names.take(long_name + "乙");
    for (const std::string& name : {first, second}) {
        EXPECT_LE(name.size(), ColumnNames::kMaxBytes);
        // A character cut in half turns into a replacement character in QString, so the text would
        // not come back byte for byte.
        EXPECT_TRUE(QString::fromStdString(name).toStdString() == name) << "valid UTF-8";
    }
    // 150 bytes are 50 whole characters, so a recognisable part of the name has to survive the
    // cut.
    EXPECT_TRUE(first.starts_with(long_name.substr(0, 150))) << first;
    EXPECT_NE(first, second);
}

using ExportJobsTest = ExportArchiveTest;

TEST_F(ExportJobsTest, EachModeAndTypeGivesItsFoldersFilesAndProgress) {
    const std::int64_t g = new_group();
    const std::int64_t other = new_group();
    // January and March hold two talks each and February two questions, so a month without topics
    // lies between the others for either type. The March talks sit on the month's first and last
    // second, and the second group's topics must not be counted.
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
    // Month and day merges report once per period, also for an empty one. For the monthly talks
    // the figures are 2 after January, still 2 after February and 4 after March, yet February gets
    // no folder. The daily questions, both on 10 February, give nine zeros and then 2 for the 19
    // days from the 10th to the 28th. Without merging there is one message per topic. The "2023-3"
    // also checks that a month may be written with one digit.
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
        // Replaces the default folder, so the tree of this case holds nothing from the cases
        // before it.
        j.batch_dir = batch_dir(c.name);
        ASSERT_EQ(j.count, c.count);
        const std::vector<ProgressMessage> messages = run(j);
        EXPECT_EQ(labels_of(messages), progress_labels(c.done, c.count));
        // Bounded by both sizes: if messages are lacking, the label comparison above has already
        // reported it and this loop must not read past the end.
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
    // Runs in the default batch folder, which none of the cases above has used.
    run(month);
    EXPECT_EQ(titles_in(month.batch_dir / "2023-01" / "2023-01.md"),
              (std::vector<std::string>{"2023-01-05_10-00-00", "2023-01-20_12-00-00"}));
}

// Every mode writes the formats the job asks for, and only those.
TEST_F(ExportJobsTest, EachModeWritesTheChosenFormatsOnly) {
    const std::int64_t g = new_group();
    // Two talks on different days in one column: one set when merged by month or column, two when
    // merged by day or not at all.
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
    // The first row asks for EPUB alone, the second for Markdown, PDF and EPUB. Neither asks for
    // .docx, which the default extension list of add_set() contains, so the list is passed
    // explicitly.
    const std::vector<Formats> choices{
        {{false, false, false, true}, {".epub"}},
        {{true, false, true, true}, {".md", ".pdf", ".epub"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (const Formats& f : choices) {
            // The number of extensions, 1 or 3, tells the two format choices apart in a failure
            // message.
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(f.extensions.size()));
            ExportJob j = job(g, "2023-07", "2023-07", c.mode, TopicType::TALK);
            // The counter gives each pairing of mode and formats its own folder, from formats0 to
            // formats7.
            j.batch_dir = batch_dir("formats" + std::to_string(n++));
            j.formats = f.formats;
            const auto messages = run(j);
            ASSERT_FALSE(messages.empty());
            EXPECT_EQ(messages.back().second, "导出完成, 总贴数2个");
            std::set<std::string> expected;
            for (const std::string& s : c.sets) add_set(expected, s, false, f.extensions);
            // The sets are compared whole, so a format that was not asked for fails the test just
            // as one that is absent does.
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
        // Seeded out of time order, so neither the order of insertion nor its reverse matches
        // newest first. The stream brings .700, .400 and then .100, and the folder name has no
        // milliseconds, so all three aim at the same files.
        for (const char* ms : {".700", ".100", ".400"}) {
            topics.push_back(talk(g, second + ms + "+0800"));
        }
        // The text of the talk written last, which must be what the shared document holds in the
        // end.
        oldest_texts.push_back("正文 " + second + ".100+0800");
        add_set(expected, fmt::format("2022-06-{:02d}_10-00-00", i + 1));
    }
    // Four talks with a second to themselves, at 10 to 13 o'clock, mixed in with the groups that
    // share one.
    for (int i = 0; i < 4; ++i) {
        const std::string name = fmt::format("2022-06-20_1{}-00-00", i);
        topics.push_back(talk(g, fmt::format("2022-06-20T1{}:00:00.000+0800", i)));
        add_set(expected, name);
    }
    seed(topics);
    const ExportJob j = job(g, "2022-06", "2022-06", MergeOptions::NoMerge, TopicType::TALK);
    // Six days with three talks each and four single ones: 18 + 4 = 22 topics, but only 6 + 4 = 10
    // document sets.
    ASSERT_EQ(j.count, 22);
    std::vector<int> done(22);
    for (int i = 0; i < 22; ++i) done[i] = i + 1;
    const std::vector<ProgressMessage> messages = run(j);
    // Compares the whole sequence 1/22 to 22/22, so a count that is skipped, repeated or out of
    // order is noticed even though several threads write.
    EXPECT_EQ(labels_of(messages), progress_labels(done, 22));
    EXPECT_EQ(tree(j.batch_dir), expected);
    for (int i = 0; i < 6; ++i) {
        const std::string name = fmt::format("2022-06-{:02d}_10-00-00", i + 1);
        const std::string markdown = read_file(j.batch_dir / name / (name + ".md"));
        // A document left over from the .400 or .700 talk would not contain this text, as the
        // seeded text carries the full time with its milliseconds.
        EXPECT_NE(markdown.find(oldest_texts[i]), std::string::npos) << markdown;
    }
}

TEST_F(ExportJobsTest, TopicsAtTheFirstAndLastSecondOfTheRangeAreInside) {
    const std::int64_t g = new_group();
    // Four of the six lie inside May. The first and the last miss the range by one millisecond and
    // by none to spare: the range ends at 23:59:59.999 and June starts right after it.
    seed({talk(g, "2022-04-30T23:59:59.999+0800"),    // before
          talk(g, "2022-05-01T00:00:00.000+0800"),    // first instant
          talk(g, "2022-05-01T23:59:59.500+0800"),    // within the last second of a day
          talk(g, "2022-05-31T23:59:59.000+0800"),    // last second
          talk(g, "2022-05-31T23:59:59.999+0800"),    // its last millisecond
          talk(g, "2022-06-01T00:00:00.000+0800")});  // after
    for (MergeOptions mode : {MergeOptions::ByMonth, MergeOptions::ByDay, MergeOptions::NoMerge}) {
        ExportJob j = job(g, "2022-05", "2022-05", mode, TopicType::TALK);
        EXPECT_EQ(j.count, 4);
        // The folder takes the mode's text name, which is why the checks below look in "merge_day"
        // and "merge_month".
        j.batch_dir = batch_dir(std::string(to_string(mode)));
        const auto messages = run(j);
        EXPECT_EQ(messages.back().second, "导出完成, 总贴数4个");
        // The last message is the closing one, so the one before it holds the final progress
        // figure. It reaches 4/4 only if the periods together cover every counted topic.
        EXPECT_EQ(messages[messages.size() - 2].second, "导出进度: 4/4");
    }
    const fs::path days = batch_dir("merge_day");
    EXPECT_EQ(titles_in(days / "2022-05-01" / "2022-05-01.md"),
              (std::vector<std::string>{"2022-05-01_00-00-00", "2022-05-01_23-59-59"}));
    // Both talks fall in the same second and so have the same title; the number of titles shows
    // that neither was dropped.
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
    // Saved before the job is counted, so that the archive knows which user is the owner.
    save_account(account);
    // One talk by the owner, one by somebody else and one question, so filtering lowers the talks
    // from 2 to 1 while the questions stay at 1 either way.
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
        // Type and filter flag together name the folder, since the four runs would otherwise write
        // into the same one.
        j.batch_dir = batch_dir(std::string(to_string(c.type)) + std::to_string(c.only_owner));
        EXPECT_EQ(run(j).back().second, "导出完成, 总贴数" + std::to_string(c.count) + "个");
        // One document set is four entries, the folder and its three default formats, so two talks
        // give eight.
        EXPECT_EQ(tree(j.batch_dir).size(), std::size_t(c.count) * 4);
    }
}

TEST_F(ExportJobsTest, ColumnsGetSafeDistinctFoldersAndATalkInTwoColumnsIsExportedTwice) {
    const std::int64_t g = new_group();
    // The first talk is in two columns, and "a/b" and "a_b" are chosen because replacing the slash
    // would make them alike.
    seed({talk(g, "2023-04-02T10:00:00.000+0800", {"基础", "a/b"}),
          talk(g, "2023-04-03T10:00:00.000+0800", {"a_b"}),
          talk(g, "2023-04-04T10:00:00.000+0800", {"基础"}),
          talk(g, "2023-04-05T10:00:00.000+0800"),                // in no column
          talk(g, "2023-06-01T10:00:00.000+0800", {"旧专栏"})});  // outside the range
    ExportJob j = job(g, "2023-04", "2023-05", MergeOptions::ByColumn, TopicType::TALK);
    // The talks of 2, 3 and 4 April. The one of 5 April has no column and the one of 1 June lies
    // after the range.
    ASSERT_EQ(j.count, 3);  // talks in some column
    const auto messages = run(j);

    // One message per column with talks; the done figure passes the total.
    ASSERT_EQ(messages.size(), 4u);
    // The column holding two talks and the two holding one add up to 4 exports, against a total of
    // 3 distinct talks. Only the last progress figure is checked, as it does not depend on the
    // order of the columns.
    EXPECT_EQ(messages[2].second, "导出进度: 4/3");
    EXPECT_DOUBLE_EQ(messages[2].first, 4.0 / 3.0);
    EXPECT_EQ(messages[3].second, "导出完成, 总贴数3个");

    // The folder names are whatever the column naming gives, in the order columns are met.
    ColumnNames names;
    // Taken in the order the export meets them, because the name a colliding column gets depends
    // on which came first.
    const std::string slash = names.take("a/b");
    const std::string plain = names.take("a_b");
    ASSERT_NE(slash, plain);
    std::set<std::string> expected;
    for (const std::string& name : {std::string("基础"), slash, plain}) add_set(expected, name);
    EXPECT_EQ(tree(j.batch_dir), expected);
    // Newest first within a column; "a/b" and "a_b" each keep their own talk.
    EXPECT_EQ(titles_in(j.batch_dir / u8path("基础") / u8path("基础.md")),
              (std::vector<std::string>{"2023-04-04_10-00-00", "2023-04-02_10-00-00"}));
    // Gathers the single title of each folder, so the test shows that the two talks were kept
    // apart.
    std::set<std::string> shared;
    for (const std::string& name : {slash, plain}) {
        const auto titles = titles_in(j.batch_dir / u8path(name) / u8path(name + ".md"));
        ASSERT_EQ(titles.size(), 1u) << name;
        shared.insert(titles.front());
    }
    EXPECT_EQ(shared, (std::set<std::string>{"2023-04-02_10-00-00", "2023-04-03_10-00-00"}));
}

// Inside the documents a column keeps its own name, whatever its folder is called: the PDF's top
// bookmark and the EPUB's title, also for a name that looks like a month and one that no file
// name may hold.
TEST_F(ExportJobsTest, ColumnDocumentsCarryTheColumnsOwnName) {
    const std::int64_t g = new_group();
    // The first could be mistaken for a month's document, and the second holds markup characters,
    // quotes and a slash, which need escaping in the EPUB and cannot all appear in a folder name.
    const std::vector<std::string> columns{"2025-06", "专栏 <&> \"q\"/.."};
    seed({talk(g, "2025-06-02T10:00:00.000+0800", {columns[0]}),
          talk(g, "2025-06-03T10:00:00.000+0800", {columns[1]})});
    ExportJob j = job(g, "2025-06", "2025-06", MergeOptions::ByColumn, TopicType::TALK);
    // Only PDF and EPUB are read back here, so the other two formats are switched off.
    j.formats = {false, false, true, true};
    const auto messages = run(j);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().second, "导出完成, 总贴数2个");
    // What a reader shows as the book's title and the document's top bookmark.
    const char* kRead = R"(
import sys, json, zipfile, subprocess
import xml.etree.ElementTree as ET
opf = ET.fromstring(zipfile.ZipFile(sys.argv[1]).read("OEBPS/content.opf"))
title = opf.find(".//{http://purl.org/dc/elements/1.1/}title").text
outline = json.loads(subprocess.run(["qpdf", "--json=2", "--json-key=outlines", sys.argv[2]],
                                    capture_output=True, check=True).stdout)["outlines"]
print(json.dumps({"title": title, "top": [o["title"] for o in outline]}, ensure_ascii=False))
)";
    ColumnNames names;
    // Naming the columns again with a fresh object gives the folder names, while the documents
    // must show the unchanged column text.
    for (const std::string& column : columns) {
        SCOPED_TRACE(column);
        const std::string name = names.take(column);
        const fs::path folder = j.batch_dir / u8path(name);
        QProcess python;
        // Needs python3 and qpdf on the machine. check=True makes a failing qpdf end the script
        // with an error, which the exit code below reveals together with the error output.
        python.start(QStringLiteral("python3"),
                     {QStringLiteral("-c"), QString::fromUtf8(kRead),
                      QString::fromStdString((folder / u8path(name + ".epub")).string()),
                      QString::fromStdString((folder / u8path(name + ".pdf")).string())});
        ASSERT_TRUE(python.waitForFinished(60000));
        ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
        const json read = json::parse(python.readAllStandardOutput().toStdString());
        EXPECT_EQ(read["title"], column);
        // Compared with a one-element list, so a second bookmark at the top level would fail as
        // well.
        EXPECT_EQ(read["top"], json::array({column}));
    }
}

// A run killed during a batch leaves partial documents and EPUB scratch folders in folders that
// no later export writes into: the next export clears those of dead runs from the export folder
// and the batch and topic folders below it.
TEST_F(ExportJobsTest, LeftoversOfKilledRunsGoWithTheNextExport) {
    // The child only supplies the number of a process that has ended. It leaves through _exit so
    // that it does not run the exit handlers or flush the buffers it inherited from the test
    // program.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    // Until it is waited for, an ended child remains as a zombie and its number still counts as in
    // use.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string dead = std::to_string(child);
    const std::string self = std::to_string(::getpid());
    const fs::path old_topic = batch_dir("旧批次") / u8path("2023-01-01_10-00-00");
    struct Case {
        fs::path path;
        bool stays;
    };
    // The first four carry the dead process's number, as EPUB scratch folders or .part files, and
    // lie in an old topic folder, an old month folder and the new batch folder. The fifth has the
    // same form but belongs to this living process, and the last is a finished document; both must
    // stay.
    const std::vector<Case> cases{
        {old_topic / u8path(".epub-" + dead + "-Ab12cD") / "t00001.xhtml", false},
        {old_topic / u8path("2023-01-01_10-00-00.pdf." + dead + "-3.part"), false},
        {batch_dir("旧批次") / u8path("2023-01") / u8path("2023-01.epub." + dead + "-0.part"),
         false},
        {batch_dir() / u8path(".epub-" + dead + "-XyZ123") / "nav-items", false},
        {old_topic / u8path(".epub-" + self + "-Ab12cD") / "t00001.xhtml", true},
        {old_topic / u8path("2023-01-01_10-00-00.pdf"), true},
    };
    for (const Case& c : cases) {
        fs::create_directories(c.path.parent_path());
        std::ofstream(c.path) << "partial";
    }
    const std::int64_t g = new_group();
    seed({talk(g, "2023-03-01T10:00:00.000+0800")});
    const ExportJob j = job(g, "2023-03", "2023-03", MergeOptions::ByMonth, TopicType::TALK);
    // The old batch has to lie beside the new one, since the clearing starts from the folder that
    // holds the batches.
    ASSERT_EQ(j.batch_dir.parent_path(), batch_dir("旧批次").parent_path());
    run(j);
    for (const Case& c : cases)
        EXPECT_EQ(fs::exists(c.path.parent_path() / c.path.filename()), c.stays) << c.path;
    // The scratch folder itself must be gone, not just the file that was in it.
    EXPECT_FALSE(fs::exists(old_topic / u8path(".epub-" + dead + "-Ab12cD")));
}

TEST_F(ExportJobsTest, AFailedUnitIsCountedAndTheExportGoesOn) {
    const std::int64_t g = new_group();
    seed({talk(g, "2021-01-10T10:00:00.000+0800"), talk(g, "2021-02-10T10:00:00.000+0800"),
          talk(g, "2021-02-11T10:00:00.000+0800")});
    ExportJob j = job(g, "2021-01", "2021-02", MergeOptions::ByMonth, TopicType::TALK);
    // A file where January's folder belongs: its document set cannot be written.
    fs::create_directories(j.batch_dir);
    // A plain file blocks the creation of a folder with the same name, which makes the January
    // unit fail without any special source.
    std::ofstream(j.batch_dir / "2021-01") << "x";
    // January's talk is counted although nothing was written for it: 1/3, then 3/3 after
    // February's two, and the closing message is the usual one.
    EXPECT_EQ(labels_of(run(j)), progress_labels({1, 3}, 3));
    // The blocking file is listed by itself, with no documents below it.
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
    // A failed query ends the run with its reason in place of the closing message, and what was
    // written before it stays. By month, March is query 1 and April query 2, so one set exists.
    // Without merging, the newest talk, of 10 May, comes first and is written before the stream
    // breaks. By column, query 1 is the list of columns, so no progress is reported at all.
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
        // These talks are in no column, so counting by column would not give 3. Fixing the total
        // lets the four cases expect the same "/3" in their labels.
        j.count = 3;
        j.batch_dir = batch_dir(c.name);
        // Made anew for each case because its call counter is not reset.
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
    // The last topic, number 89, comes 1424 hours after the first, that is 59 days and 8 hours, on
    // 29 February. The batch therefore reaches the end of the exported range without passing it.
    // The extra seven seconds keep the times off exact midnight.
    for (int i = 0; i < topics; ++i) {
        // Every 16 hours from 2020-01-01 00:00 CST: into February.
        const QDateTime at = cst_day_start(QDate(2020, 1, 1)).addSecs(i * 16 * 3600 + 7);
        // The offset is literal text in the format, which is right only because the value is
        // already in China time.
        const std::string time =
            at.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'+0800'")).toStdString();
        days.insert(at.toString(QStringLiteral("yyyy-MM-dd")).toStdString());
        // Every third topic is a question, giving 30 questions and 60 talks.
        json t = i % 3 == 0 ? qa(g, time) : talk(g, time);
        if (i % 5 == 0) {  // pictures for talks and questions alike
            const std::int64_t id = 990000 + i;
            Image image;
            image.image_id = id;
            image.type = "jpg";
            // The picture is written where Image itself says its large file lies, so the export
            // finds it on disk under the same id as in the topic's JSON.
            fs::create_directories(image.large_file().parent_path());
            QImage picture(64, 48, QImage::Format_RGB32);
            picture.fill(Qt::darkCyan);
            ASSERT_TRUE(picture.save(QString::fromStdString(image.large_file().string()), "JPEG"));
            const json object{{"image_id", id}, {"type", "jpg"}, {"large", {{"url", "u"}}}};
            // Pictures sit under "talk" in one kind of topic and under "question" in the other.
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
            // Two months, or 31 + 29 = 60 days of the leap year 2020, and one closing message: 3
            // or 61 in total.
            EXPECT_EQ(messages.size(), (mode == MergeOptions::ByMonth ? 2u : 60u) + 1);
            std::size_t titles = 0;
            for (const auto& entry : fs::recursive_directory_iterator(j.batch_dir)) {
                // Counts titles over all Markdown files of the batch, so the sum matches the job's
                // count only if no topic is lost or written into two periods.
                if (entry.path().extension() == ".md") titles += titles_in(entry.path()).size();
            }
            EXPECT_EQ(titles, std::size_t(j.count));
            // Added for one mode only; with both, every topic would be counted twice. The talks
            // and questions together must give the 90 seeded.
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
        // The root does not exist before the first call, so that call has to create it as well as
        // the batch folder.
        const fs::path dir = new_batch_dir(root);
        EXPECT_TRUE(fs::is_directory(dir));
        EXPECT_EQ(dir.parent_path(), root);
        // Only a part of the name is checked, as the rest differs from one folder to the next.
        EXPECT_TRUE(
            QString::fromStdString(u8text(dir.filename())).contains(QStringLiteral("-批量导出")));
        made.insert(dir);
    }
    // A set drops equal paths, so its size is 3 only if the quick repeated calls gave three
    // different folders.
    EXPECT_EQ(made.size(), 3u);
}

}  // namespace
