/*
 * Checks the free helpers of core/utils.h: flattening of topic markup, month bounds, date texts,
 * file names, bundled resources and hand-over to the desktop. Tables of cases drive most of the
 * pure helpers, with the case's name in the trace. The desktop tests build on a fixture with its
 * own home directory and put a fake xdg-open first on PATH; its script leaves a marker file that
 * shows whether it ran and with which arguments, while a sink added to the logger shows what was
 * reported. PATH, the time zone, the config and the logger's sinks belong to the whole process, so
 * these tests must not run side by side in threads.
 */
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/utils.h"
#include "eventually.h"
#include "temp_home.h"
#include "time_zone.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// ---------------------------------------------------------------- format_topic_text

struct TopicTextCase {
    // Also becomes part of the test's name, so two cases need names that still differ once
    // punctuation and blanks are underscores.
    const char* name;
    std::string input;
    std::string expected;
};

// Titles are percent-decoded as UTF-8. In "100% %zz %4 %%41" only the last %41 has two hex digits
// behind its sign and becomes A; the other signs stay. Bytes that form no character become U+FFFD:
// a cut-off sequence such as E4 B8 counts once, while C0 AF and ED A0 80 count once per byte.
// Elements whose attributes, order or spacing differ from the known shapes come through unchanged.
const std::vector<TopicTextCase> kTopicTextCases = {
    {"no elements", "普通文本 <b>粗</b> 100% a+b", "普通文本 <b>粗</b> 100% a+b"},
    {"mention with encoded at sign",
     R"(你好 <e type="mention" uid="5121" title="%40%E5%BC%A0%E4%B8%89" /> 早)", "你好 @张三 早"},
    {"web link with style loses its address",
     R"(看 <e type="web" href="https%3A%2F%2Fexample.com%2Fa" title="%E9%93%BE%E6%8E%A5" style="color%3Ared" /> 吧)",
     "看 链接 吧"},
    {"web link without style", R"(<e type="web" href="https://x.test/" title="x.test" />)",
     "x.test"},
    {"hashtag", R"(<e type="hashtag" hid="77" title="%23%E8%AF%9D%E9%A2%98%23" />!)", "#话题#!"},
    {"title directly after type", R"(<e type="text_bold" title="%E7%B2%97%E4%BD%93" />)", "粗体"},
    {"plus is kept", R"(<e type="mention" uid="1" title="a+b%2Bc" />)", "a+b+c"},
    {"bare percent stays", R"(<e type="text" title="100% %zz %4 %%41" />)", "100% %zz %4 %A"},
    {"lower-case hex", R"(<e type="text" title="%e4%b8%ad" />)", "中"},
    {"invalid byte becomes U+FFFD", R"(<e type="text" title="a%FFb" />)", "a\uFFFDb"},
    {"truncated sequence is one U+FFFD", R"(<e type="text" title="%E4%B8x" />)", "\uFFFDx"},
    {"overlong form", R"(<e type="text" title="%C0%AF" />)", "\uFFFD\uFFFD"},
    {"encoded surrogate", R"(<e type="text" title="%ED%A0%80" />)", "\uFFFD\uFFFD\uFFFD"},
    {"four-byte character", R"(<e type="text" title="%F0%9F%98%80" />)", "\U0001F600"},
    {"attributes in another order stay", R"(<e title="x" type="mention" uid="1" />)",
     R"(<e title="x" type="mention" uid="1" />)"},
    {"mention with title before uid stays", R"(<e type="mention" title="%40a" uid="1" />)",
     R"(<e type="mention" title="%40a" uid="1" />)"},
    {"double space stays", R"(<e type="mention"  uid="1" title="x" />)",
     R"(<e type="mention"  uid="1" title="x" />)"},
    {"no blank before slash stays", R"(<e type="hashtag" hid="1" title="x"/>)",
     R"(<e type="hashtag" hid="1" title="x"/>)"},
    {"empty title stays", R"(<e type="text" title="" />)", R"(<e type="text" title="" />)"},
    {"unknown attribute stays", R"(<e type="web" href="h" title="t" cache="1" />)",
     R"(<e type="web" href="h" title="t" cache="1" />)"},
    {"several elements of all kinds",
     R"(<e type="mention" uid="1" title="%40A" /> 和 <e type="mention" uid="2" title="%40B" />)"
     R"( 讨论 <e type="hashtag" hid="3" title="%23T%23" /> 见 <e type="web" href="u" title="L" />)",
     "@A 和 @B 讨论 #T# 见 L"},
    {"adjacent elements", R"(<e type="a" title="1" /><e type="b" title="2" />)", "12"},
    // A title of the first pattern that decodes to a mention is flattened again by the third.
    {"later pattern sees earlier output",
     R"(<e type="text" title="%3Ce%20type%3D%22mention%22%20uid%3D%221%22%20title%3D%22%2540x%22%20%2F%3E" />)",
     "@x"},
    // The first pattern has already run when a hashtag's title turns into its shape.
    {"earlier pattern does not see later output",
     R"(<e type="hashtag" hid="1" title="%3Ce%20type%3D%22text%22%20title%3D%22y%22%20%2F%3E" />)",
     R"(<e type="text" title="y" />)"},
};

class FormatTopicText : public ::testing::TestWithParam<TopicTextCase> {};

// The std::string_view and QString overloads must agree; comparing the second through toStdString
// puts both results in UTF-8.
TEST_P(FormatTopicText, FlattensElements) {
    const TopicTextCase& c = GetParam();
    EXPECT_EQ(format_topic_text(std::string_view(c.input)), c.expected);
    EXPECT_EQ(format_topic_text(QString::fromStdString(c.input)).toStdString(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, FormatTopicText, ::testing::ValuesIn(kTopicTextCases),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "lower-case hex" becomes "lower_case_hex".
                             std::string n = info.param.name;
                             for (char& ch : n) {
                                 // The cast matters for bytes from 0x80 up: where char is signed
                                 // they are negative, and isalnum is undefined for such values.
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return n;
                         });

// Each round adds 49 bytes, so the input reaches 245,000 bytes with 5000 matches. An
// implementation whose stack use or match limit depends on the length of the text would fail here,
// though the short cases pass.
TEST(FormatTopicTextLong, HandlesLongTextWithManyElements) {
    std::string in, expected;
    for (int i = 0; i < 5000; ++i) {
        in += R"(段落 <e type="mention" uid="9" title="%40u" /> )";
        expected += "段落 @u ";
    }
    EXPECT_EQ(format_topic_text(std::string_view(in)), expected);
}

// ---------------------------------------------------------------- month bounds

QTimeZone plus5() { return QTimeZone(5 * 3600); }

// Compares clock value and zone: QDateTime's == would only compare instants.
void expect_same(const QDateTime& actual, const QDateTime& expected) {
    // A fatal assertion needs a function returning void and leaves only this helper, so the caller
    // goes on with its next case.
    ASSERT_TRUE(actual.isValid());
    EXPECT_EQ(actual.date(), expected.date());
    EXPECT_EQ(actual.time(), expected.time());
    // The spec is compared as well as the offset: Qt::UTC and a fixed offset of zero share their
    // clock value and offset, yet are different kinds of value.
    EXPECT_EQ(actual.timeSpec(), expected.timeSpec());
    EXPECT_EQ(actual.offsetFromUtc(), expected.offsetFromUtc());
    // Only a value with a real time zone has an id worth comparing; for the other specs, spec and
    // offset already say everything.
    if (expected.timeSpec() == Qt::TimeZone) {
        EXPECT_EQ(actual.timeZone().id(), expected.timeZone().id());
    }
}

struct MonthCase {
    const char* name;
    QDateTime input;
    QDateTime next_month;
    // The last day at 23:59:59 with the input's own milliseconds: 10:20:30.123 gives 23:59:59.123,
    // and 00:00 gives 23:59:59.000.
    QDateTime end_of_month;
};

// Built on each call, so the zones are looked up while a test runs and not during static
// initialisation.
std::vector<MonthCase> month_cases() {
    const QTime t(10, 20, 30, 123);
    return {
        // A value without zone is a UTC clock value; the results say so.
        {"31 January without zone", QDateTime(QDate(2024, 1, 31), t, Qt::LocalTime),
         QDateTime(QDate(2024, 2, 1), QTime(0, 0), Qt::UTC),
         QDateTime(QDate(2024, 1, 31), QTime(23, 59, 59, 123), Qt::UTC)},
        {"December rolls the year", QDateTime(QDate(2023, 12, 5), t, CST()),
         QDateTime(QDate(2024, 1, 1), QTime(0, 0), CST()),
         QDateTime(QDate(2023, 12, 31), QTime(23, 59, 59, 123), CST())},
        {"leap February keeps milliseconds",
         QDateTime(QDate(2024, 2, 10), QTime(10, 20, 30, 123), Qt::LocalTime),
         QDateTime(QDate(2024, 3, 1), QTime(0, 0), Qt::UTC),
         QDateTime(QDate(2024, 2, 29), QTime(23, 59, 59, 123), Qt::UTC)},
        {"common February in UTC", QDateTime(QDate(2023, 2, 28), QTime(23, 59, 59, 999), UTC()),
         QDateTime(QDate(2023, 3, 1), QTime(0, 0), UTC()),
         QDateTime(QDate(2023, 2, 28), QTime(23, 59, 59, 999), UTC())},
        {"30-day month with a fixed offset", QDateTime(QDate(2024, 4, 1), QTime(0, 0), plus5()),
         QDateTime(QDate(2024, 5, 1), QTime(0, 0), plus5()),
         QDateTime(QDate(2024, 4, 30), QTime(23, 59, 59), plus5())},
        {"UTC spec stays UTC", QDateTime(QDate(2024, 11, 15), t, Qt::UTC),
         QDateTime(QDate(2024, 12, 1), QTime(0, 0), Qt::UTC),
         QDateTime(QDate(2024, 11, 30), QTime(23, 59, 59, 123), Qt::UTC)},
    };
}

// The day of the input must not matter: 31 January leads to 1 February although February has no
// 31st, and 5 December 2023 leads to 1 January 2024.
TEST(MonthBounds, StartOfNextMonthAndEndOfMonthKeepTheZone) {
    for (const MonthCase& c : month_cases()) {
        SCOPED_TRACE(c.name);
        expect_same(start_of_next_month(c.input), c.next_month);
        expect_same(end_of_month(c.input), c.end_of_month);
    }
}

// A default-constructed QDateTime is invalid, and it has to come out as invalid, not as some
// made-up date.
TEST(MonthBounds, InvalidInputGivesInvalidResult) {
    EXPECT_FALSE(start_of_next_month(QDateTime()).isValid());
    EXPECT_FALSE(end_of_month(QDateTime()).isValid());
}

// ---------------------------------------------------------------- format_datetime family

struct FormatCase {
    const char* name;
    QDateTime input;
    // Expected texts of format_datetime and its variants 2, 3 and 4, in that order: to the minute,
    // to the second in a form without colons, the date, and year with month.
    std::string f1, f2, f3, f4;
};

TEST(FormatDatetime, ClockValueIsReadAsUtcAndWrittenInCst) {
    const QDate d(2024, 1, 1);
    const QTime t(16, 30);
    // Each clock value moves forward by 8 hours, so 16:00 is where the date changes: 16:30 on 1
    // January becomes 00:30 on the 2nd, while 06:22 stays on its day as 14:22. Milliseconds are
    // cut off, not rounded: 16:02:07.999 gives 00-02-07.
    const std::vector<FormatCase> cases = {
        {"stored value without zone", QDateTime(d, t, Qt::LocalTime), "2024-01-02 00:30",
         "2024-01-02_00-30-00", "2024-01-02", "2024-01"},
        {"UTC value", QDateTime(d, t, UTC()), "2024-01-02 00:30", "2024-01-02_00-30-00",
         "2024-01-02", "2024-01"},
        // The CST zone is replaced, not converted from: the clock value moves by 8 hours.
        {"value already in CST", QDateTime(d, t, CST()), "2024-01-02 00:30", "2024-01-02_00-30-00",
         "2024-01-02", "2024-01"},
        {"fixed offset is replaced too", QDateTime(d, t, plus5()), "2024-01-02 00:30",
         "2024-01-02_00-30-00", "2024-01-02", "2024-01"},
        {"seconds and month change", QDateTime(QDate(2024, 1, 31), QTime(16, 2, 7, 999), UTC()),
         "2024-02-01 00:02", "2024-02-01_00-02-07", "2024-02-01", "2024-02"},
        {"year change", QDateTime(QDate(2023, 12, 31), QTime(23, 0), Qt::LocalTime),
         "2024-01-01 07:00", "2024-01-01_07-00-00", "2024-01-01", "2024-01"},
        {"same day before 16:00", QDateTime(QDate(2024, 3, 5), QTime(6, 22, 7), UTC()),
         "2024-03-05 14:22", "2024-03-05_14-22-07", "2024-03-05", "2024-03"},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_datetime(c.input), c.f1);
        EXPECT_EQ(format_datetime_2(c.input), c.f2);
        EXPECT_EQ(format_datetime_3(c.input), c.f3);
        EXPECT_EQ(format_datetime_4(c.input), c.f4);
    }
}

// An invalid date gives an empty string and no exception, so a caller that builds a name or path
// from the text has to expect nothing there.
TEST(FormatDatetime, InvalidValueGivesEmptyText) {
    EXPECT_EQ(format_datetime(QDateTime()), "");
    EXPECT_EQ(format_datetime_4(QDateTime()), "");
}

// Values without zone, as text without offset reads, in zones where that clock value does
// not exist (spring gap) or exists twice (autumn): every result is the UTC reading, whatever
// the computer's zone.
TEST(ZonelessDates, NeverDependOnTheComputersZone) {
    struct Case {
        const char* zone;
        const char* text;  // a local gap or overlap in that zone
        std::string f1, f2;
        QDate next_month, end_of_month;
        // The clock value read as UTC, in milliseconds since 1970. For 2024-03-31 02:30 that is
        // 19813 days of 86400 seconds plus 9000 seconds, or 1711852200 seconds.
        std::int64_t utc_ms;
    };
    const Case cases[] = {
        {"Europe/Berlin", "2024-03-31T02:30:00", "2024-03-31 10:30", "2024-03-31_10-30-00",
         QDate(2024, 4, 1), QDate(2024, 3, 31), 1711852200000},
        {"America/New_York", "2024-03-10T02:30:00", "2024-03-10 10:30", "2024-03-10_10-30-00",
         QDate(2024, 4, 1), QDate(2024, 3, 31), 1710037800000},
        {"America/New_York", "2024-11-03T01:30:00", "2024-11-03 09:30", "2024-11-03_09-30-00",
         QDate(2024, 12, 1), QDate(2024, 11, 30), 1730597400000},
        {"Europe/Berlin", "2024-10-27T02:30:00", "2024-10-27 10:30", "2024-10-27_10-30-00",
         QDate(2024, 11, 1), QDate(2024, 10, 31), 1729996200000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.text);
        // Set before the text is parsed: a Qt::LocalTime value is resolved through the system's
        // zone, and the gap or overlap has to be in force for the whole round.
        ScopedTimeZone zone(c.zone);
        const QDateTime dt = QDateTime::fromString(QString::fromLatin1(c.text), Qt::ISODate);
        // Precondition of the case: text without an offset gives a value without zone. With
        // another spec the checks below would no longer test the zoneless path.
        ASSERT_EQ(dt.timeSpec(), Qt::LocalTime);
        EXPECT_EQ(format_datetime(dt), c.f1);
        EXPECT_EQ(format_datetime_2(dt), c.f2);
        // The shorter formats are prefixes of the first text: ten characters give "2024-03-31",
        // seven give "2024-03".
        EXPECT_EQ(format_datetime_3(dt), c.f1.substr(0, 10));
        EXPECT_EQ(format_datetime_4(dt), c.f1.substr(0, 7));
        expect_same(start_of_next_month(dt), QDateTime(c.next_month, QTime(0, 0), Qt::UTC));
        // The parsed text has no fraction of a second, so the end of the month has none either.
        expect_same(end_of_month(dt), QDateTime(c.end_of_month, QTime(23, 59, 59), Qt::UTC));
        EXPECT_EQ(with_zone(dt).toMSecsSinceEpoch(), c.utc_ms);
    }
}

TEST(TimeZones, CstIsShanghaiFromTheZoneDatabase) {
    ASSERT_TRUE(CST().isValid());
    // The id tells the zone from the database apart from a plain offset of 8 hours, which would
    // pass the offset check alone.
    EXPECT_EQ(CST().id(), QByteArrayLiteral("Asia/Shanghai"));
    // A date in July, so a zone that moves its clock in summer would show a different offset.
    EXPECT_EQ(CST().offsetFromUtc(QDateTime(QDate(2024, 7, 1), QTime(0, 0), UTC())), 8 * 3600);
    EXPECT_EQ(UTC().offsetFromUtc(QDateTime::currentDateTimeUtc()), 0);
}

// Unlike format_datetime, this text follows the computer's own zone. The call is bracketed by two
// readings of the clock, with a second of slack on both sides.
TEST(CurrentDatetimeStr2, IsLocalTimeNow) {
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    const std::string text = current_datetime_str_2();
    const QDateTime after = QDateTime::currentDateTime().addSecs(1);
    ASSERT_TRUE(QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d$)"))
                    .match(QString::fromStdString(text))
                    .hasMatch())
        << text;
    // Text without a zone is parsed as local time, so a text written in another zone would miss
    // the window by the difference between the offsets.
    const QDateTime parsed =
        QDateTime::fromString(QString::fromStdString(text), QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
    ASSERT_TRUE(parsed.isValid());
    EXPECT_GE(parsed.toSecsSinceEpoch(), before.toSecsSinceEpoch());
    EXPECT_LE(parsed.toSecsSinceEpoch(), after.toSecsSinceEpoch());
}

// ---------------------------------------------------------------- safe_file_name

// The "~" and eight hex digits that mark a name that had to change.
bool has_mark(const std::string& name) {
    // Nine characters in all, the number that the tests cut off to get at the readable part.
    return QRegularExpression(QStringLiteral("~[0-9a-f]{8}$"))
        .match(QString::fromStdString(name))
        .hasMatch();
}

// Whether `name` is one plain name on every platform the program runs on.
bool portable(const std::string& name) {
    // The length is counted in bytes, not characters. Refusing the empty name here also lets
    // front() and back() be called below.
    if (name.empty() || name.size() > kMaxSafeNameBytes) return false;
    // The explicit length of 10 takes in the final zero byte; without it the string would end
    // before that byte, and a name containing one would pass.
    if (name.find_first_of(std::string("/\\:*?\"<>|\0", 10)) != std::string::npos) return false;
    // Taken as unsigned char, since the bytes of a multi-byte character could otherwise be
    // negative and count as control characters.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return false;
    const char first = name.front(), last = name.back();
    if (first == '.' || first == ' ' || last == '.' || last == ' ') return false;
    // Malformed bytes turn into U+FFFD on the way through QString, so the text that comes back
    // differs from the one that went in.
    return QString::fromStdString(name).toStdString() == name;  // well-formed UTF-8
}

TEST(SafeFileName, OneRuleForEveryName) {
    struct Case {
        std::string name;
        // Compared after the nine characters of the mark are gone.
        std::string expected;  // without the mark; "" when only portability is checked
        bool marked;
    };
    const std::string cjk80 = [] {
        // Three bytes per character in UTF-8, so a cut at an arbitrary byte could split one.
        std::string s;
        for (int i = 0; i < 80; ++i) s += "墨";
        return s;
    }();
    // Each forbidden character, control character or malformed byte becomes one underscore, and so
    // does each dot or blank at either end. "../../escape" thus gives "___.._escape", where the
    // dots inside stay. Windows device names get an underscore in front, in either case and with
    // an extension too, but "COM10" and "console" are no device names and stay as they are.
    const std::vector<Case> cases = {
        {"2024-03-05_14-22-07", "2024-03-05_14-22-07", false},
        {"报告 2024.docx", "报告 2024.docx", false},
        {"a..b", "a..b", false},
        {"Readme", "Readme", false},  // case is kept: "README" stays another name
        {"README", "README", false},
        {"large.jpg", "large.jpg", false},
        {"large.j..pg", "large.j..pg", false},
        {"a/b", "a_b", true},
        {"a\\b", "a_b", true},
        {std::string("a\0b", 3), "a_b", true},
        {"../../escape", "___.._escape", true},
        {"/abs", "_abs", true},
        {"large.jp:g", "large.jp_g", true},
        {"C:evil", "C_evil", true},
        {"w*h?\"q\"<x>|y", "w_h__q__x__y", true},
        {"tab\there\nline\x7f", "tab_here_line_", true},
        {"", "_", true},
        {".", "_", true},
        {"..", "__", true},
        {".hidden", "_hidden", true},
        {" lead", "_lead", true},
        {"trail. ", "trail__", true},
        {"large.", "large_", true},
        {"CON", "_CON", true},
        {"con", "_con", true},
        {"nul.txt", "_nul.txt", true},
        {"Com1.log", "_Com1.log", true},
        {"LPT9", "_LPT9", true},
        {"COM10", "COM10", false},
        {"console", "console", false},
        {"bad\xff\xfeutf8", "bad__utf8", true},
        {cjk80, "", true},  // 240 bytes: cut to fit
        {std::string(300, 'x'), "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string safe = safe_file_name(c.name);
        EXPECT_TRUE(portable(safe)) << safe;
        EXPECT_EQ(has_mark(safe), c.marked) << safe;
        if (!c.expected.empty()) {
            // The mark is cut off by position, because its eight digits depend on the name and are
            // not spelled out in the table.
            EXPECT_EQ(c.marked ? safe.substr(0, safe.size() - 9) : safe, c.expected);
        }
        EXPECT_EQ(safe_file_name(c.name), safe);  // the same every time
    }
    // A long name keeps whole characters up to the limit, then its mark.
    const std::string long_safe = safe_file_name(cjk80);
    // 63 characters of 3 bytes make 189, and the mark brings that to 198. One more whole character
    // would give 192 + 9 = 201.
    EXPECT_EQ(long_safe.size(), 189u + 9u);
    EXPECT_EQ(long_safe.substr(0, 189), cjk80.substr(0, 189));
}

TEST(SafeFileName, DifferentNamesNeverBecomeOne) {
    // The two differ only in byte 251, which is cut away in both results. They can stay apart only
    // if the mark depends on the whole name and not on the part that is kept.
    const std::string long_a = std::string(250, 'x') + "a";
    const std::string long_b = std::string(250, 'x') + "b";
    // Names in a group look alike once cleaned: "a/b" becomes "a_b" plus a mark, while a real
    // "a_b" keeps its form without one, so the mark is what separates them.
    const std::vector<std::vector<std::string>> groups = {
        {"a/b", "a\\b", std::string("a\0b", 3), "a_b", "a:b"},
        {"", ".", "..", "_", "__"},
        {"CON", "con", "_CON"},
        {"large.", "large_", "large"},
        {long_a, long_b},
    };
    for (const auto& group : groups) {
        std::set<std::string> seen;
        for (const std::string& name : group) seen.insert(safe_file_name(name));
        // A set drops duplicates, so it is as large as the group only when every result differs.
        EXPECT_EQ(seen.size(), group.size()) << group.front();
    }
}

// ---------------------------------------------------------------- resources and desktop

// Collects the records of one logger while it lives.
class LogCapture {
public:
    // The sink goes into the logger that get_logger returns for this name, so the name must be the
    // one the tested code logs under. The list of sinks has no lock, so no other thread may be
    // logging while a capture starts or ends.
    explicit LogCapture(const std::string& name) : _logger(get_logger(name)) {
        _sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(_out);
        // Level name, a bar and the message, without time or thread, so that a whole record can be
        // compared as text.
        _sink->set_pattern("%l|%v");
        _logger->sinks().push_back(_sink);
    }
    ~LogCapture() {
        auto& sinks = _logger->sinks();
        // Takes out only the sink added here. It must go before this object does, since it writes
        // into _out and later records would reach a dead stream.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), _sink), sinks.end());
    }
    std::string text() {
        _logger->flush();
        return _out.str();
    }

private:
    // Declared ahead of _sink, which keeps a reference to it: members are destroyed in reverse
    // order, so the stream outlives this object's hold on the sink.
    std::ostringstream _out;
    std::shared_ptr<spdlog::logger> _logger;
    spdlog::sink_ptr _sink;
};

// Puts a directory of fake desktop programs first on PATH for the test's own process.
class FakeOpener {
public:
    // The old PATH is saved before anything changes, and the directory must already exist for the
    // script to be written.
    FakeOpener(const QString& dir, const std::string& script) : _old(qgetenv("PATH")) {
        const QString file = dir + QStringLiteral("/xdg-open");
        QFile f(file);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString("#!/bin/sh\n" + script));
        f.close();
        // Without the execute permission a search of PATH would pass over the script.
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The former PATH stays behind the new directory, because the scripts themselves need
        // programs such as sleep and mv.
        qputenv("PATH", dir.toUtf8() + ':' + _old);
    }
    // Restores the value found at construction, so nested openers have to end in reverse order, as
    // scoped objects do.
    ~FakeOpener() { qputenv("PATH", _old); }

private:
    QByteArray _old;
};

// A file that is missing or cannot be opened reads as an empty string. Tests use this to poll for
// a file that does not exist yet, and magic checks fail on it by themselves.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        _root = _home.path();
        _home.make_rooted_config({.app_dir = _root / "app"});
        fs::create_directories(_root / "bin");
        // Non-ASCII characters and a blank in the name show whether a path reaches the viewer
        // whole and as one argument.
        _picture = _root / "图片 1.jpg";
        // One letter is enough, because explore_image accepts or refuses by the name's ending and
        // not by the content. The temporary stream closes at the end of the statement, so the file
        // is complete for the test.
        std::ofstream(_picture) << "x";
    }

    TempHome _home;
    fs::path _root;
    fs::path _picture;
};

// Every resource that callers name resolves to a file of its kind in the application
// directory that the build lays out.
TEST(BuiltinResources, EveryNamedResourceIsInTheBuiltApplicationDirectory) {
    ConfigOptions options;
    options.home_dir = "/home/user";
    options.app_dir = QB_APP_DIR;
    // Must come before the list below, whose initialisers already ask for the resource paths.
    new_config(options);
    const std::string png_magic = "\x89PNG\r\n\x1a\n";
    const std::string jpeg_magic = "\xFF\xD8\xFF";
    // The s suffix on the font's magic keeps its leading zero byte. As a plain literal it would
    // end at once, and every file would seem to start with it.
    const std::vector<std::pair<fs::path, std::string>> files = {
        {open_builtin_font("SimSun.ttf"), "\x00\x01\x00\x00"s},
        {builtin_image_path("logo.icns"), "icns"},
        {builtin_image_path("logo.jpg"), jpeg_magic},
        {builtin_image_path("logo-trans-no-font.png"), png_magic},
        {not_found_image_path(), jpeg_magic},
    };
    for (const auto& [file, magic] : files) {
        SCOPED_TRACE(file.string());
        // Going up three times from the file must reach the application directory, so each
        // resource lies exactly two folders below it.
        EXPECT_EQ(file.parent_path().parent_path().parent_path(), fs::path(QB_APP_DIR));
        EXPECT_TRUE(read_file(file).starts_with(magic));
    }
}

TEST_F(Desktop, ExploreImageOfMissingFileOnlyLogs) {
    const fs::path marker = _root / "called";
    FakeOpener opener(QString::fromStdString((_root / "bin").string()),
                      "echo called > '" + marker.string() + "'\n");
    LogCapture log("utils");
    const fs::path missing = _root / "nope.jpg";
    EXPECT_NO_THROW(explore_image(missing));
    // Comparing the whole text also proves that there was one record and no more.
    EXPECT_EQ(log.text(), "error|Image file not found: " + missing.string() + "\n");
    // Conclusive right after the call, since explore_image waits for the viewer it starts; the
    // fake would have left its marker by now.
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Desktop, ExploreImageRunsTheViewerAndWaitsForIt) {
    const fs::path marker = _root / "args";
    // Each argument is written with a bar behind it, so a path split at its blank would show two
    // bars.
    FakeOpener opener(QString::fromStdString((_root / "bin").string()),
                      "sleep 0.3\nprintf '%s|' \"$@\" > '" + marker.string() + "'\n");
    LogCapture log("utils");
    explore_image(_picture);
    // Written after the fake viewer's pause: only there if the call waited for it.
    EXPECT_EQ(read_file(marker), _picture.string() + "|");
    EXPECT_EQ(log.text(), "");
}

TEST_F(Desktop, ExploreImageLogsFailuresWithoutThrowing) {
    {
        // A viewer that starts but ends with a code other than zero counts as a failure, and the
        // code appears in the log.
        FakeOpener opener(QString::fromStdString((_root / "bin").string()), "exit 3\n");
        LogCapture log("utils");
        EXPECT_NO_THROW(explore_image(_picture));
        EXPECT_EQ(log.text(), "error|Failed to open image: xdg-open exited with code 3\n");
    }
    {
        // No viewer program at all.
        fs::create_directories(_root / "empty");
        const QByteArray old = qgetenv("PATH");
        // PATH is only an empty directory here, so not even the system's own xdg-open can be
        // found. The checks up to the restoring line do not leave the function, so the old value
        // comes back even when one fails.
        qputenv("PATH", QByteArray::fromStdString((_root / "empty").string()));
        LogCapture log("utils");
        EXPECT_NO_THROW(explore_image(_picture));
        qputenv("PATH", old);
        // Only the start is compared, because the reason that follows is not fixed by this test.
        EXPECT_TRUE(log.text().starts_with("error|Failed to open image: ")) << log.text();
    }
}

TEST_F(Desktop, ExploreImageHandsOnlyPicturesToTheDesktop) {
    const fs::path marker = _root / "called";
    FakeOpener opener(QString::fromStdString((_root / "bin").string()),
                      "echo called > '" + marker.string() + "'\n");
    for (const char* name : {"large.exe", "large.desktop", "large.sh", "large."}) {
        SCOPED_TRACE(name);
        const fs::path file = _root / "7" / name;
        fs::create_directories(file.parent_path());
        // The file has to exist, or the call would stop at the missing-file message and never get
        // to the type.
        std::ofstream(file) << "x";
        // A new capture per round, so the text holds the record of this file alone.
        LogCapture log("utils");
        EXPECT_NO_THROW(explore_image(file));
        EXPECT_EQ(log.text(),
                  "error|Failed to open image: not a picture type: " + std::string(name) + "\n");
        EXPECT_FALSE(fs::exists(marker));
    }
    // The ending is compared without regard to case, so pictures named in capitals still open.
    const fs::path upper = _root / "7" / "large.JPG";
    std::ofstream(upper) << "x";
    explore_image(upper);
    EXPECT_TRUE(fs::exists(marker));
}

TEST_F(Desktop, RevealDirOpensTheDirectoryItself) {
    const fs::path marker = _root / "args";
    const fs::path dir = _root / "导出 dir";
    fs::create_directories(dir);
    // The script writes to a temporary name and then renames it, so the marker appears with its
    // full content and the polling below cannot read half of it.
    FakeOpener opener(QString::fromStdString((_root / "bin").string()),
                      "printf '%s|' \"$@\" > '" + marker.string() + ".tmp' && mv '" +
                          marker.string() + ".tmp' '" + marker.string() + "'\n");
    reveal_dir(dir);
    // Polled because reveal_dir may return before the program it started has done its work, unlike
    // explore_image.
    eventually([&] { return fs::exists(marker); }, kEventuallyLimit, std::chrono::milliseconds(50));
    EXPECT_EQ(read_file(marker), dir.string() + "|");
}

TEST_F(Desktop, RevealDirReportsFailures) {
    EXPECT_THROW(reveal_dir(_root / "missing"), std::runtime_error);
    EXPECT_THROW(reveal_dir(_picture), std::runtime_error);  // a file, not a directory
    fs::create_directories(_root / "empty");
    const QByteArray old = qgetenv("PATH");
    qputenv("PATH", QByteArray::fromStdString((_root / "empty").string()));
    // The directory exists this time, so the failure comes from the program that cannot be
    // started. EXPECT_THROW catches the exception, and PATH is restored on the next line.
    EXPECT_THROW(reveal_dir(_root), std::runtime_error);
    qputenv("PATH", old);
}

TEST_F(Desktop, OpenInBrowserHandsOnlyWebAndFileAddressesToTheDesktop) {
    const fs::path marker = _root / "opened";
    // Appends, since two launches share the marker and the second must not wipe out the line of
    // the first.
    FakeOpener opener(QString::fromStdString((_root / "bin").string()),
                      "printf '%s\\n' \"$@\" >> '" + marker.string() + "'\n");
    // Only http, https and file style addresses are meant to pass: a bare path has no scheme, and
    // "-h" would reach xdg-open as an option.
    for (const char* refused : {"javascript:alert(1)", "-h", "ftp://example.com/a",
                                "smb://host/share", "/etc/passwd", ""}) {
        EXPECT_THROW(open_in_browser(refused), std::invalid_argument) << refused;
    }
    // Query, fragment and percent escapes must arrive byte for byte; decoding or encoding them
    // again would change the lines compared below.
    open_in_browser("https://example.com/a?b=c#d");
    open_in_browser("file:///tmp/%E4%B8%AD%E6%96%87.html#%E8%AE%BE%E7%BD%AE");
    const std::string expected =
        "https://example.com/a?b=c#d\n"
        "file:///tmp/%E4%B8%AD%E6%96%87.html#%E8%AE%BE%E7%BD%AE\n";
    // Waits for the total size and not for the file, which already exists after the first of the
    // two launches.
    eventually([&] { return read_file(marker).size() >= expected.size(); }, kEventuallyLimit,
               std::chrono::milliseconds(50));
    // Both launches are detached, so they may land in either order.
    const std::string got = read_file(marker);
    // The right size together with both lines found leaves room for nothing else, so a refused
    // address that had been launched as well would show up here.
    EXPECT_EQ(got.size(), expected.size()) << got;
    EXPECT_NE(got.find("https://example.com/a?b=c#d\n"), std::string::npos) << got;
    EXPECT_NE(got.find("file:///tmp/%E4%B8%AD%E6%96%87.html#%E8%AE%BE%E7%BD%AE\n"),
              std::string::npos)
        << got;
}

// ---------------------------------------------------------------- committed pictures

std::string source_file(const std::string& rel) {
    // Reads from the source tree, while the resource test above looks at the directory that the
    // build laid out.
    return read_file(fs::path(QB_SOURCE_DIR) / "resource" / rel);
}

TEST(BuiltinPictures, AreSmallFilesOfTheirFormat) {
    const std::string png_magic = "\x89PNG\r\n\x1a\n";
    const std::string jpeg_magic = "\xFF\xD8\xFF";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"img/logo.jpg", jpeg_magic},
        {"img/not-found-image.jpg", jpeg_magic},
        {"img/logo-trans-no-font.png", png_magic},
        {"messagebox/icons/info-icon.png", png_magic},
        {"messagebox/icons/ok-icon.png", png_magic},
        {"messagebox/icons/error-icon.png", png_magic},
        {"messagebox/icons/ask-icon.png", png_magic},
    };
    for (const auto& [rel, magic] : files) {
        SCOPED_TRACE(rel);
        const std::string data = source_file(rel);
        EXPECT_TRUE(data.starts_with(magic));
        // Less than 32768 bytes each, so a larger picture put in its place fails here.
        EXPECT_LT(data.size(), 32u * 1024);
    }
}

}  // namespace
