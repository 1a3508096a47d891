// The commands against one archive give what the pages' own jobs give on it: the same files
// byte for byte, the same matches in the same order, the same figures. The test holds the
// archive as a running window would, so every command uses this program's database.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTemporaryDir>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <zip.h>
#include <nlohmann/json.hpp>

#include "app_fixture.h"
#include "cli_process.h"
#include "export_archive.h"
#include "jobs/search_jobs.h"
#include "jobs/stats_worker.h"
#include "ui/instance_link.h"
#include "ui/single_instance.h"

namespace {

using namespace export_archive_test;
using cli_test::CliResult;
using cli_test::run_cli;

// The test's process as the holder of the archive, lending it as the window does.
class Holder {
public:
    // The handler captures this, so a Holder must stay where it was built. It runs from the event
    // loop on the test's own thread, which turns while a command is waited for; that is why the
    // plain counter needs no lock. A request is split into a verb and a rest, and a verb other
    // than "hold" is refused by returning false without being counted.
    Holder() : _instance(config().setting_dir()) {
        // The result is kept instead of asserted here, because a fatal gtest assertion returns
        // from its function and cannot be used in a constructor; SetUp checks it through locked().
        _locked = _instance.try_lock();
        _instance.listen([] { return false; });
        _instance.on_request([this](const std::string& line, int fd) {
            const auto [verb, rest] = instance_line::split(line);
            if (verb != "hold") return false;
            _lender.lend(InstanceLink(fd), rest);
            ++lent;
            return true;
        });
    }
    bool locked() const { return _locked; }
    // Counts the loans of this Holder alone. Each test gets a new one, so the count starts at 0
    // for every test.
    int lent = 0;

private:
    // Declared before the lender, so it is destroyed after it: members go in the reverse of their
    // order here.
    SingleInstance _instance;
    ArchiveLender _lender;
    bool _locked = false;
};

// A package's entries, each its name, a line break, its bytes and a line break, in order.
std::string package_entries(const fs::path& file) {
    int error = 0;
    zip_t* package = zip_open(file.c_str(), ZIP_RDONLY, &error);
    // The function returns a string, so it records a failure that does not end the test and gives
    // back an empty text.
    if (!package) {
        ADD_FAILURE() << file << " is no zip package (" << error << ")";
        return {};
    }
    std::string out;
    const zip_int64_t count = zip_get_num_entries(package, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        // Entries are joined in the order the package stores them, so two packages with the same
        // entries in another order compare as different.
        out += std::string(zip_get_name(package, static_cast<zip_uint64_t>(i), 0)) + "\n";
        zip_file_t* entry = zip_fopen_index(package, static_cast<zip_uint64_t>(i), 0);
        char chunk[8192];
        // zip_fread gives the number of bytes read, 0 at the end and a negative number on an
        // error, and both of the latter end the loop. For an entry that did not open, the test of
        // the pointer stops the loop before any read.
        for (zip_int64_t n; entry && (n = zip_fread(entry, chunk, sizeof chunk)) > 0;)
            out.append(chunk, static_cast<std::size_t>(n));
        if (entry) zip_fclose(entry);
        out += "\n";
    }
    zip_close(package);
    return out;
}

// A file's bytes, but without what each writer stamps on a file when it writes it: a PDF's
// creation time; the entries of a DOCX or EPUB package one after another, without the
// package's own entry times, and an EPUB without its new identifier and time.
std::string comparable(const fs::path& file) {
    if (file.extension() == ".pdf") {
        // Matches a time of exactly fourteen digits followed by Z, such as D:20240501080000Z. A
        // time written in another form would stay in the text and show up as a difference.
        static const std::regex created(R"(/CreationDate \(D:\d{14}Z\))");
        return std::regex_replace(read_file(file), created, "/CreationDate (new)");
    }
    // Every other kind of file must agree in its raw bytes.
    if (file.extension() != ".epub" && file.extension() != ".docx") return read_file(file);
    // The identifier and time every EPUB gets new when it is written.
    static const std::regex fresh(
        R"(urn:uuid:[0-9a-fA-F-]{36}|<meta property="dcterms:modified">[^<]*</meta>)");
    // All matches are replaced, so an identifier that stands in several entries of one package is
    // neutral in each of them. The pattern is run on DOCX packages as well.
    return std::regex_replace(package_entries(file), fresh, "(new)");
}

// One set of topics is seeded for the whole suite and the tests only read it, writing their
// exports to folders of their own. The Holder, by contrast, is made anew for each test. Adding or
// moving a seeded topic changes the figures written out in the tests, such as the two questions
// and the line for April 2024.
class CliArchiveTest : public ExportArchiveTest {
protected:
    static void SetUpTestSuite() {
        // A static function of this name hides the base's, so gtest would not run the base's
        // set-up unless it is called here. It must come first, as it decides _skip_reason and
        // prepares what new_group and seed work on.
        ExportArchiveTest::SetUpTestSuite();
        if (!_skip_reason.empty()) return;
        _dirs = std::make_unique<app_test::AppDirs>();
        _group = new_group();
        Account owner;
        owner.user_id = kOwner;
        owner.name = "星主";
        owner.owner = true;
        save_account(owner);
        // The talks of 31 March 23:59:59 and 1 April 00:00:00 are one second apart on either side
        // of a month's end at +0800, while in UTC both fall on 31 March. Two talks share
        // 2024-04-15 12:30:00, so a listing must also agree on the order of equal times. One
        // column name holds a slash, which cannot stand in a file name, and one talk belongs to
        // two columns.
        seed({talk(_group, "2024-03-02T08:00:00.000+0800", {"专栏甲"}),
              talk(_group, "2024-03-31T23:59:59.000+0800", {}, kOwner),
              talk(_group, "2024-04-01T00:00:00.000+0800", {"专栏甲", "专/栏 乙"}, kOwner),
              talk(_group, "2024-04-15T12:30:00.000+0800"),
              talk(_group, "2024-04-15T12:30:00.000+0800", {"专/栏 乙"}),
              talk(_group, "2024-05-20T09:00:00.000+0800", {}, kOwner),
              qa(_group, "2024-04-02T10:00:00.000+0800"),
              qa(_group, "2024-04-28T22:00:00.000+0800")});
        // Another group's topics, which a search of every group finds too.
        seed({talk(new_group(), "2024-04-10T10:00:00.000+0800")});
        // Gives the group the name that the text form of the statistics is expected to print.
        add_planet_link(PlanetLink::create(
            "测试星球", config().web_base_url() + "group/" + std::to_string(_group)));
    }
    static void TearDownTestSuite() {
        _dirs.reset();
        ExportArchiveTest::TearDownTestSuite();
    }

    void SetUp() override {
        ExportArchiveTest::SetUp();
        _holder = std::make_unique<Holder>();
        // A fatal failure in SetUp keeps the test's body from running, so no command starts while
        // the test lacks the archive.
        ASSERT_TRUE(_holder->locked());
    }
    void TearDown() override { _holder.reset(); }

    // Blocks until the command ends, yet its requests are answered, since the wait inside run_cli
    // turns the event loop that calls the Holder. A command that outlasts the default limit of
    // 300000 ms comes back with exit code -1 and is killed.
    CliResult cli(const std::vector<std::string>& args) {
        const cli_test::Where where{config().home_dir(), _dirs->app, config().db_port};
        return run_cli(where, args);
    }

    static std::string group_text() { return std::to_string(_group); }

    // One fixed id for the saved account and for the talks seeded as the owner's, so that the
    // --only-owner cases find something.
    static constexpr std::int64_t kOwner = 7711000000001LL;
    static inline std::int64_t _group = 0;
    static inline std::unique_ptr<app_test::AppDirs> _dirs;
    std::unique_ptr<Holder> _holder;
};

// Each case is exported twice from the same topics, once by the page's job in this process and
// once by the command, into two folders that are then compared entry by entry.
TEST_F(CliArchiveTest, ExportWritesTheExportPagesFilesByteForByte) {
    // Taken in the CST() zone and not in UTC, because near the end of a month the two can lie in
    // different months.
    const std::string this_month = QDateTime::currentDateTimeUtc()
                                       .toTimeZone(CST())
                                       .toString(QStringLiteral("yyyy-MM"))
                                       .toStdString();
    // The options go to the command and the remaining fields to the page's job, so both halves of
    // a case must describe the same export. The name also forms the two output folders and has to
    // be unique.
    struct Case {
        const char* name;
        std::vector<std::string> options;
        MergeOptions mode;
        TopicType type;
        std::string from, to;
        bool only_owner;
        ExportFormats formats;
    };
    // Where a case leaves out an option, its other fields state the expected default: "none" gives
    // no --merge, --type or --format and is compared with NoMerge, TALK and ExportFormats{}.
    const std::vector<Case> cases{
        {"none",
         {"--from", "2024-03", "--to", "2024-05"},
         MergeOptions::NoMerge,
         TopicType::TALK,
         "2024-03",
         "2024-05",
         false,
         ExportFormats{}},
        {"month",
         {"--from", "2024-03", "--to", "2024-05", "--merge", "month"},
         MergeOptions::ByMonth,
         TopicType::TALK,
         "2024-03",
         "2024-05",
         false,
         ExportFormats{}},
        {"day-qa",
         {"--from", "2024-04", "--to", "2024-04", "--merge", "day", "--type", "qa"},
         MergeOptions::ByDay,
         TopicType::QA,
         "2024-04",
         "2024-04",
         false,
         ExportFormats{}},
        // Without a range: from the first topic's month to this one.
        {"column-owner",
         {"--merge", "column", "--only-owner"},
         MergeOptions::ByColumn,
         TopicType::TALK,
         "2024-03",
         this_month,
         true,
         ExportFormats{}},
        {"formats",
         {"--from", "2024-04", "--to", "2024-04", "--format", "md,epub"},
         MergeOptions::NoMerge,
         TopicType::TALK,
         "2024-04",
         "2024-04",
         false,
         ExportFormats{true, false, false, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExportJob page = job(_group, c.from.c_str(), c.to.c_str(), c.mode, c.type, c.only_owner);
        // Without this, a case that selects nothing could pass by comparing two empty exports.
        ASSERT_GT(page.count, 0);
        page.formats = c.formats;
        page.batch_dir = batch_dir(std::string("page-") + c.name);
        run(page);

        const fs::path out = batch_dir(std::string("cli-") + c.name);
        std::vector<std::string> args{"export", "--group", group_text()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"--out", out.string()});
        const CliResult result = cli(args);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        // The counts are looked for on standard error, as standard output is to hold the folder's
        // path and nothing else.
        EXPECT_NE(result.err.find("共有" + std::to_string(page.count) + "个帖子导出"),
                  std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find("导出完成, 总贴数" + std::to_string(page.count) + "个"),
                  std::string::npos)
            << result.err;
        // The one folder in `out`, named as the page names its batch folders; its path printed.
        const std::set<std::string> made = tree(out);
        // An entry without a slash lies directly in the output folder: of "a" and "a/b.md" only
        // "a" is kept.
        std::set<std::string> top;
        for (const std::string& entry : made)
            if (entry.find('/') == std::string::npos) top.insert(entry);
        // Must be fatal, since the next line dereferences the first element, which an empty set
        // does not have.
        ASSERT_EQ(top.size(), 1u);
        const std::string name = *top.begin();
        // The time in the name differs with every run, so only its form is checked, as in
        // 2024-05-01_09-30-00-批量导出.
        EXPECT_TRUE(QString::fromStdString(name).contains(QRegularExpression(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d-批量导出$"))))
            << name;
        EXPECT_EQ(result.out, u8text(out / u8path(name)) + "\n");

        const fs::path cli_batch = out / u8path(name);
        const std::set<std::string> expected = tree(page.batch_dir);
        ASSERT_FALSE(expected.empty());
        // Comparing the whole sets catches a file too many as well as one missing; the loop below
        // only visits the page's entries.
        EXPECT_EQ(tree(cli_batch), expected);
        for (const std::string& entry : expected) {
            const fs::path a = page.batch_dir / u8path(entry);
            // The tree lists folders too, and they have no bytes to read.
            if (fs::is_directory(a)) continue;
            const std::string mine = comparable(cli_batch / u8path(entry));
            const std::string pages = comparable(a);
            // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not the full
            // contents of both files.
            EXPECT_TRUE(mine == pages)
                << entry << ": " << mine.size() << " bytes, the page's " << pages.size();
        }
    }
    // Each run is to ask for the archive once, so five cases make five loans. A command that did
    // its work without asking would leave the count short.
    EXPECT_EQ(_holder->lent, static_cast<int>(cases.size())) << "every command used this archive";
}

TEST_F(CliArchiveTest, SearchListsTheSearchPagesMatchesInItsOrder) {
    // The query is the page's form of the same search as the arguments. The case without --group
    // has group 0, and a limit of 0 sets no bound.
    struct Case {
        std::vector<std::string> args;
        SearchQuery query;
        std::int64_t limit;
    };
    const std::vector<Case> cases{
        {{"search", "", "--group", group_text()}, {"", TopicType::TALK, _group, false, false}, 0},
        {{"search", "正文 2024-04"}, {"正文 2024-04", TopicType::TALK, 0, true, false}, 0},
        {{"search", "", "--type", "qa", "--group", group_text()},
         {"", TopicType::QA, _group, false, false},
         0},
        {{"search", "", "--only-owner", "--group", group_text()},
         {"", TopicType::TALK, _group, false, true},
         0},
        {{"search", "", "--group", group_text(), "--limit", "2"},
         {"", TopicType::TALK, _group, false, false},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.at(1));
        // Counted apart from the fetched page because a limit shortens the list but not the total:
        // with --limit 2 the group's six talks still give a count of 6 beside two ids.
        const std::int64_t count = count_matches(c.query);
        const MatchPage page = fetch_matches(c.query, 0, c.limit);
        std::vector<std::int64_t> ids;
        for (const Talk& t : page.talks) ids.push_back(t.topic_id);
        for (const Qa& q : page.qas) ids.push_back(q.topic_id);
        // Two empty lists would be equal and prove nothing.
        ASSERT_FALSE(ids.empty());

        std::vector<std::string> args = c.args;
        args.push_back("--json");
        const CliResult result = cli(args);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        const json answer = json::parse(result.out);
        EXPECT_EQ(answer["count"], count);
        std::vector<std::int64_t> listed;
        for (const json& topic : answer["topics"]) listed.push_back(topic["topic_id"]);
        // Vectors are compared position by position, so this checks the order as well, including
        // that of the two talks with the same time.
        EXPECT_EQ(listed, ids);
    }
    // As text: the total, then each match with its link, newest first.
    const CliResult text = cli({"search", "", "--group", group_text(), "--type", "qa"});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_NE(text.err.find("总帖数: 2"), std::string::npos) << text.err;
    const MatchPage qas = fetch_matches({"", TopicType::QA, _group, false, false}, 0, 0);
    ASSERT_EQ(qas.qas.size(), 2u);
    // The slash before and the line break after the id keep it from matching inside a longer
    // number and tie it to the end of a link.
    const std::size_t newest = text.out.find("/" + std::to_string(qas.qas[0].topic_id) + "\n");
    const std::size_t older = text.out.find("/" + std::to_string(qas.qas[1].topic_id) + "\n");
    EXPECT_NE(newest, std::string::npos) << text.out;
    EXPECT_LT(newest, older) << text.out;
    EXPECT_NE(text.out.find("问: 问题 2024-04-28"), std::string::npos) << text.out;
}

TEST_F(CliArchiveTest, StatsGivesTheStatisticsPagesFigures) {
    // Group 0 asks for the figures over every group; the command gets no --group for it.
    for (const std::int64_t group : {_group, std::int64_t{0}}) {
        SCOPED_TRACE(group);
        const GroupStats page = compute_group_stats(group);
        std::vector<std::string> args{"stats", "--json"};
        if (group != 0) args.insert(args.end(), {"--group", std::to_string(group)});
        const CliResult result = cli(args);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        const json s = json::parse(result.out);
        EXPECT_EQ(s["topics"], page.topics());
        EXPECT_EQ(s["talks"], page.talks);
        EXPECT_EQ(s["questions"], page.questions);
        EXPECT_EQ(s["answered"], page.answered);
        EXPECT_EQ(s["unanswered"], page.unanswered());
        EXPECT_EQ(s["digests"], page.digests);
        EXPECT_EQ(s["comments"], page.comments);
        EXPECT_EQ(s["files_bytes"], page.files_bytes);
        EXPECT_EQ(s["attachments"]["referenced"], page.attachments.referenced);
        EXPECT_EQ(s["pictures"]["on_disk"], page.all_pictures().on_disk);
        EXPECT_EQ(s["gap_months"], page.gap_months());
        // Fatal, because the loop uses the page's indices on the command's array and would run
        // past the end of a shorter one.
        ASSERT_EQ(s["months"].size(), page.months.size());
        for (std::size_t i = 0; i < page.months.size(); ++i) {
            EXPECT_EQ(s["months"][i]["month"], page.months[i].month);
            EXPECT_EQ(s["months"][i]["talks"], page.months[i].talks);
            EXPECT_EQ(s["months"][i]["questions"], page.months[i].questions);
        }
        ASSERT_EQ(s["members"].size(), page.members.size());
        for (std::size_t i = 0; i < page.members.size(); ++i) {
            EXPECT_EQ(s["members"][i]["user_id"], page.members[i].user_id);
            EXPECT_EQ(s["members"][i]["talks"], page.members[i].talks);
            EXPECT_EQ(s["members"][i]["answers"], page.members[i].answers);
        }
        ASSERT_TRUE(page.first_topic.has_value());
        // Both sides have to use the same zone, as the text holds local time. Qt::ISODate leaves
        // out the milliseconds.
        EXPECT_EQ(s["first_topic"],
                  page.first_topic->toTimeZone(CST()).toString(Qt::ISODate).toStdString());
    }
    // As text, with the page's labels.
    const CliResult text = cli({"stats", "--group", group_text()});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    const GroupStats page = compute_group_stats(_group);
    EXPECT_NE(text.out.find("星球: 测试星球\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("帖子: " + std::to_string(page.topics()) + "\n"), std::string::npos)
        << text.out;
    // Talks on 1, 15 and 15 April and questions on 2 and 28 April make 3 and 2. Counted by UTC
    // months, the talk of 1 April 00:00 at +0800 would move to March and leave 2 talks.
    EXPECT_NE(text.out.find("  2024-04  话题 3  问答 2\n"), std::string::npos) << text.out;
}

}  // namespace
