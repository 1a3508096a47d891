#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "core/utils.h"
#include "temp_home.h"

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The usage error's text, or "" when the line parses.
std::string usage_error(const std::vector<std::string>& args) {
    try {
        parse_arguments(args);
        return "";
    } catch (const UsageError& e) {
        return e.what();
    }
}

TEST(CommandLine, WellFormedLinesSayWhatToRun) {
    struct Case {
        std::vector<std::string> args;
        std::string command;
        std::map<std::string, std::string> values;
        std::optional<std::string> positional;
        bool help = false;
    };
    const std::vector<Case> cases{
        {{}, "", {}, std::nullopt},
        {{"--page", "search"}, "", {{"--page", "search"}}, std::nullopt},
        {{"export", "--group=51", "--out", "/tmp/x", "--only-owner"},
         "export",
         {{"--group", "51"}, {"--out", "/tmp/x"}, {"--only-owner", ""}},
         std::nullopt},
        // A keyword that looks like an option comes after "--".
        {{"search", "--json", "--", "--group"}, "search", {{"--json", ""}}, "--group"},
        {{"search", "", "--limit", "3"}, "search", {{"--limit", "3"}}, ""},
        {{"update", "--help"}, "update", {}, std::nullopt, true},
        // Help needs nothing else the command would.
        {{"export", "-h"}, "export", {}, std::nullopt, true},
        {{"help", "stats"}, "stats", {}, std::nullopt, true},
    };
    for (const Case& c : cases) {
        const ParsedCommand parsed = parse_arguments(c.args);
        EXPECT_EQ(parsed.command, c.command);
        EXPECT_EQ(parsed.values, c.values) << c.command;
        EXPECT_EQ(parsed.positional, c.positional) << c.command;
        EXPECT_EQ(parsed.help, c.help) << c.command;
    }
}

TEST(CommandLine, MalformedLinesAreRefusedWithTheReason) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"frobnicate"}, "未知的命令 frobnicate"},
        {{"--page", "nowhere"}, "选项 --page 的值须为"},
        {{"export", "--out", "/tmp/x"}, "缺少选项 --group"},
        {{"export", "--group", "1"}, "缺少选项 --out"},
        {{"export", "--group", "1", "--group", "2", "--out", "d"}, "只能给一次"},
        {{"export", "--group", "1", "--out", "d", "--merge", "week"}, "none, month, day, column"},
        {{"search"}, "缺少参数 KEYWORD"},
        {{"search", "a", "b"}, "多余的参数 \"b\""},
        {{"stats", "--json=yes"}, "选项 --json 不带值"},
        {{"stats", "--group"}, "选项 --group 需要一个值"},
        {{"update", "--bogus"}, "未知的选项 --bogus"},
        {{"update", "--version"}, "未知的选项 --version"},
        {{"help", "frobnicate"}, "未知的命令 frobnicate"},
    };
    for (const auto& [args, expected] : cases) {
        const std::string error = usage_error(args);
        EXPECT_NE(error.find(expected), std::string::npos)
            << "args[0]=" << (args.empty() ? "" : args[0]) << " error: " << error;
    }
}

TEST(CommandLine, NumbersMustBePositiveWholeNumbers) {
    for (const char* bad : {"0", "-3", "12a", "", "99999999999999999999"}) {
        const ParsedCommand group = parse_arguments({"stats", "--group", bad});
        EXPECT_THROW(group_id_value(group), UsageError) << bad;
        const ParsedCommand minutes = parse_arguments({"update", "--max-minutes", bad});
        EXPECT_THROW(positive_value(minutes, "--max-minutes", 60), UsageError) << bad;
    }
    EXPECT_EQ(group_id_value(parse_arguments({"stats", "--group", "51122188845424"})),
              51122188845424);
    EXPECT_EQ(group_id_value(parse_arguments({"stats"})), 0);
    EXPECT_EQ(positive_value(parse_arguments({"update"}), "--max-minutes", 60), 60);
}

TEST(CommandLine, ExportRangesAreMonthsOrDaysInChinaTime) {
    struct Case {
        const char* text;
        bool end;
        const char* instant;  // CST
        bool month;
    };
    const std::vector<Case> cases{
        {"2024-03", false, "2024-03-01T00:00:00", true},
        {"2024-3", true, "2024-03-31T23:59:59", true},
        {"2024-02", true, "2024-02-29T23:59:59", true},
        {" 2024-04-30 ", false, "2024-04-30T00:00:00", false},
        {"2024-4-5", true, "2024-04-05T23:59:59", false},
    };
    for (const Case& c : cases) {
        const DateBound bound = parse_date_bound("export", "--from", c.text, c.end);
        EXPECT_EQ(bound.instant.toTimeZone(CST()).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")),
                  QString::fromLatin1(c.instant))
            << c.text;
        EXPECT_EQ(bound.month, c.month) << c.text;
    }
    for (const char* bad : {"2024/03", "24-03", "2024-13", "2024-02-30", "", "yesterday"})
        EXPECT_THROW(parse_date_bound("export", "--to", bad, true), UsageError) << bad;
}

TEST(CommandLine, FormatListsNameKnownFormatsOnly) {
    TempHome home;
    home.make_config();
    const ExportFormats both = parse_formats("export", "MD, epub");
    EXPECT_TRUE(both.markdown && both.epub);
    EXPECT_FALSE(both.docx || both.pdf);
    EXPECT_TRUE(parse_formats("export", "docx,pdf,markdown").markdown);
    for (const char* bad : {"", ",", "md,odt", "html"})
        EXPECT_THROW(parse_formats("export", bad), UsageError) << bad;
}

TEST(ExportFolder, AFinishedExportNeverReplacesWhatIsThere) {
    QTemporaryDir tmp;
    const fs::path root(tmp.path().toStdString());
    const fs::path out = root / "out";
    fs::create_directories(out / "2024-05-01_10-00-00-批量导出");
    std::ofstream(out / "2024-05-01_10-00-00-批量导出" / "keep.md") << "earlier";
    // An empty folder of the name is taken too: a rename would silently replace it.
    fs::create_directories(out / "2024-05-01_10-00-00-批量导出 (2)");
    const fs::path staged = out / ".staged";
    fs::create_directories(staged);
    std::ofstream(staged / "new.md") << "new";

    const fs::path placed = move_into_place(staged, out, "2024-05-01_10-00-00-批量导出");
    EXPECT_EQ(placed.filename(), fs::path("2024-05-01_10-00-00-批量导出 (3)"));
    EXPECT_EQ(read_text(placed / "new.md"), "new");
    EXPECT_EQ(read_text(out / "2024-05-01_10-00-00-批量导出" / "keep.md"), "earlier");
    EXPECT_FALSE(fs::exists(staged));
}

// The manual page and the shell completion know every command and option the program takes.
TEST(CommandLineDocs, TheManualPageDocumentsEveryCommandAndOption) {
    const std::string page = read_text(fs::path(QB_SOURCE_DIR) / "packaging" / "quillbrook.1");
    ASSERT_FALSE(page.empty());
    const auto roff = [](std::string text) {
        std::string out;
        for (char c : text) out += c == '-' ? std::string("\\-") : std::string(1, c);
        return out;
    };
    for (const CommandSpec& spec : command_specs()) {
        if (!spec.name.empty()) {
            EXPECT_NE(page.find(".SS " + spec.name + "\n"), std::string::npos) << spec.name;
        }
        for (const OptionSpec& o : spec.options) {
            EXPECT_NE(page.find(roff(o.name)), std::string::npos) << spec.name << " " << o.name;
            for (const std::string& choice : o.choices)
                EXPECT_TRUE(page.find(".B " + choice) != std::string::npos ||
                            page.find(".BR " + choice) != std::string::npos)
                    << spec.name << " " << o.name << " " << choice;
        }
    }
    for (const char* status : {".B 0\n", ".B 1\n", ".B 2\n", ".B 64\n"})
        EXPECT_NE(page.find(status), std::string::npos) << status;
}

// What bash offers at the end of `words` (the last one being typed).
QStringList completions(const QStringList& words) {
    QString line = QStringLiteral("source '%1'; COMP_WORDS=(")
                       .arg(QString::fromUtf8(QB_SOURCE_DIR) +
                            QStringLiteral("/packaging/quillbrook.bash-completion"));
    for (const QString& w : words) line += QStringLiteral("'") + w + QStringLiteral("' ");
    line += QStringLiteral("); COMP_CWORD=%1; _quillbrook; printf '%s\\n' \"${COMPREPLY[@]}\"")
                .arg(words.size() - 1);
    QProcess bash;
    bash.start(QStringLiteral("bash"), {QStringLiteral("-c"), line});
    bash.waitForFinished(60000);
    EXPECT_EQ(bash.exitCode(), 0) << bash.readAllStandardError().toStdString();
    QStringList out = QString::fromUtf8(bash.readAllStandardOutput()).split(QLatin1Char('\n'));
    out.removeAll(QString());
    return out;
}

TEST(CommandLineDocs, BashCompletesEveryCommandOptionAndChoice) {
    QStringList commands = completions({QStringLiteral("quillbrook"), QString()});
    for (const CommandSpec& spec : command_specs()) {
        if (!spec.name.empty()) {
            EXPECT_TRUE(commands.contains(QString::fromStdString(spec.name))) << spec.name;
        }
        QStringList words{QStringLiteral("quillbrook")};
        if (!spec.name.empty()) words << QString::fromStdString(spec.name);
        const QStringList options = completions(words << QStringLiteral("--"));
        for (const OptionSpec& o : spec.options) {
            EXPECT_TRUE(options.contains(QString::fromStdString(o.name)))
                << spec.name << " " << o.name << " in "
                << options.join(QLatin1Char(' ')).toStdString();
            if (o.choices.empty()) continue;
            QStringList value_words = words;
            value_words.removeLast();
            value_words << QString::fromStdString(o.name) << QString();
            const QStringList values = completions(value_words);
            for (const std::string& choice : o.choices)
                EXPECT_TRUE(values.contains(QString::fromStdString(choice)))
                    << spec.name << " " << o.name << " " << choice;
        }
    }
    // A format list goes on after its comma.
    EXPECT_EQ(completions({QStringLiteral("quillbrook"), QStringLiteral("export"),
                           QStringLiteral("--format"), QStringLiteral("md,e")}),
              QStringList{QStringLiteral("md,epub")});
}

}  // namespace
