/*
 * Checks how topics, accounts, planet links and dates are read from JSON documents and written
 * back. Time texts and zoneless values are compared as milliseconds since the epoch, so the
 * machine's own zone can't affect a result. Record tests run on a fixture that sets up a temporary
 * home and a config before each test, because links are built and validated against the configured
 * base address. Where a broken document must be reported, a log capture is attached before parsing
 * and its text is read afterwards.
 */
#include <gtest/gtest.h>

#include <QTimeZone>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "core/config.h"
#include "core/log.h"
#include "core/models.h"
#include "temp_home.h"
#include "time_zone.h"

using nlohmann::json;

namespace {

// Expected instants are built in UTC, whatever zone the machine runs in. Months and days count
// from 1, and seconds and milliseconds may be left out.
QDateTime utc(int y, int mo, int d, int h, int mi, int s = 0, int ms = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), QTimeZone::utc());
}

// The double braces around "url" make a nested object: a list holding one key-value pair becomes
// {"url": ...}, whereas single braces would give a two-element array.
json image(std::int64_t id) {
    return json{{"image_id", id}, {"type", "jpg"}, {"large", {{"url", "https://x/l"}}}};
}

// Records what the "models" logger writes while it lives.
class LogCapture {
public:
    // The sink keeps a reference to _out, not a copy, so _out has to be declared before _sink to
    // exist when the sink is built.
    LogCapture() : _sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(_out)) {
        // Each line is the level name followed by the message, which is what lets the tests search
        // the text for "warning".
        _sink->set_pattern("%l %v");
        get_logger("models")->sinks().push_back(_sink);
    }
    // Detaching is required, not just tidy: the logger outlives this object and holds its own
    // shared pointer to the sink, so a later message would otherwise be written into a destroyed
    // stream.
    ~LogCapture() {
        auto& sinks = get_logger("models")->sinks();
        std::erase(sinks, _sink);
    }
    std::string text() const { return _out.str(); }

private:
    std::ostringstream _out;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> _sink;
};

// GoogleTest builds a new fixture object for each test, so no test sees another's home. The base
// address deliberately ends in a slash, while the expected links hold just one slash after the
// host: joining must not double it.
class ModelsTest : public ::testing::Test {
protected:
    void SetUp() override { _home.make_config({.web_base_url = "https://wx.example.com/"}); }
    TempHome _home;
};

}  // namespace

// Covers the accepted spellings: "T" or a space between date and time, seconds optional, a dot or
// comma before the fraction, and offsets as Z, +08, +0800 or +08:00. The offset is subtracted to
// reach UTC, so 10:30:00.5-0130 becomes 12:00:00.500. Fractions are scaled to milliseconds: ",25"
// is 250 ms, and ".123456" is cut to 123 ms.
TEST(IsoDateTime, ParsesOffsetsAsUtcInstants) {
    struct Case {
        const char* text;
        QDateTime expected;
    };
    const Case cases[] = {
        {"2024-05-01T18:30:00.000+0800", utc(2024, 5, 1, 10, 30)},
        {"2024-05-01T18:30:00.123+08:00", utc(2024, 5, 1, 10, 30, 0, 123)},
        {"2024-05-01T00:10:00+0800", utc(2024, 4, 30, 16, 10)},  // crosses the day back
        {"2024-05-01T10:30:00Z", utc(2024, 5, 1, 10, 30)},
        {"2024-05-01T10:30:00", utc(2024, 5, 1, 10, 30)},  // no offset: UTC
        {"2024-05-01 10:30", utc(2024, 5, 1, 10, 30)},
        {"2024-05-01T10:30:00.5-0130", utc(2024, 5, 1, 12, 0, 0, 500)},
        {"2024-05-01T10:30:00.123456+00:00", utc(2024, 5, 1, 10, 30, 0, 123)},
        {"2024-05-01T10:30:00,25+08", utc(2024, 5, 1, 2, 30, 0, 250)},
        {"2024-02-29T12:00:00Z", utc(2024, 2, 29, 12, 0)},
        {"2000-02-29T12:00:00Z", utc(2000, 2, 29, 12, 0)},
        {"2024-01-01T07:59:59.999+0800", utc(2023, 12, 31, 23, 59, 59, 999)},
        {"1969-12-31T23:59:59.999Z", utc(1969, 12, 31, 23, 59, 59, 999)},  // before the epoch
        {"1900-03-01T00:00:00Z", utc(1900, 3, 1, 0, 0)},
    };
    for (const auto& c : cases) {
        const auto got = parse_iso_datetime(c.text);
        // Must be an ASSERT, since the next line dereferences the optional.
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(got->toMSecsSinceEpoch(), c.expected.toMSecsSinceEpoch()) << c.text;
        // The millisecond variant has to agree with the QDateTime one on each input, including the
        // negative value just before the epoch, where 23:59:59.999 is -1.
        EXPECT_EQ(parse_iso_datetime_ms(c.text), c.expected.toMSecsSinceEpoch()) << c.text;
    }
}

// Parsing is strict: the whole text must match, so a leading "x" or a trailing space is enough to
// refuse it. Fields are range-checked against the calendar, which is why 29 February fails for
// 2023 and 1900 but passes above for 2000 and 2024. A date alone, a fraction without seconds, a
// ten-digit fraction, a lowercase z and a half-written offset are refused as well.
TEST(IsoDateTime, RefusesWhatIsNotADateTime) {
    for (const char* text : {"",
                             "yesterday",
                             "2024-13-01T10:30:00",
                             "2024-02-30T10:30:00",
                             "2024-05-01T25:00:00",
                             "2024-05-01T10:30:00+0800 ",
                             "1714559400",
                             "2024-05-01T10:30:00+2500",
                             "x2024-05-01T10:30:00",
                             "2023-02-29T10:30:00",
                             "1900-02-29T10:30:00",
                             "0000-01-01T00:00:00",
                             "2024-04-31T10:30:00",
                             "2024-05-01T10:60",
                             "2024-05-01T10:30:60",
                             "2024-05-01T10:30:00.",
                             "2024-05-01T10:30:00.1234567890",
                             "2024-05-01T10:30:00+08:",
                             "2024-05-01T10:30:00+08:0",
                             "2024-05-01T10:30:00+0860",
                             "2024-05-01T10:30:00z",
                             "2024-05-01T10:30.5",
                             "2024-5-01T10:30:00",
                             "2024-05-01"}) {
        EXPECT_FALSE(parse_iso_datetime(text).has_value()) << text;
        EXPECT_FALSE(parse_iso_datetime_ms(text).has_value()) << text;
    }
}

// A date is a special JSON value that only the program's own helpers create. Negative milliseconds
// must survive too, so -1000 comes back as -1000, one second before the epoch.
TEST(JsonDate, RoundTripsAndIsNeverTakenFromText) {
    const QDateTime t = utc(2024, 5, 1, 10, 30, 15, 250);
    const json d = json_date(t);
    EXPECT_TRUE(is_json_date(d));
    EXPECT_EQ(date_from_json(d)->toMSecsSinceEpoch(), t.toMSecsSinceEpoch());
    EXPECT_EQ(date_from_json(json_date_ms(-1000))->toMSecsSinceEpoch(), -1000);
    // Whatever the web app sends parses to plain JSON, never to a date.
    const json parsed = json::parse(R"({"$date": 1714559400000})");
    EXPECT_FALSE(is_json_date(parsed));
    EXPECT_FALSE(date_from_json(parsed).has_value());
    EXPECT_FALSE(is_json_date(json::binary({1, 2, 3, 4, 5, 6, 7, 8})));  // bytes, no subtype
}

// A value with no explicit zone keeps its clock reading and is taken as UTC, not converted. With
// conversion, 02:30 in Shanghai would be stored as 18:30 on the previous day, and the result would
// depend on the machine.
TEST(JsonDate, ValueWithoutZoneIsStoredAsItsUtcClockInAnyZone) {
    for (const char* zone : {"Europe/Berlin", "America/New_York", "Asia/Shanghai"}) {
        SCOPED_TRACE(zone);
        // The zone has to be in place before the QDateTime below is built, because Qt resolves
        // local times against the current zone.
        ScopedTimeZone tz(zone);
        // 02:30 on the day Berlin springs forward: no such local time there.
        const QDateTime zoneless(QDate(2024, 3, 31), QTime(2, 30), Qt::LocalTime);
        EXPECT_EQ(date_from_json(json_date(zoneless))->toMSecsSinceEpoch(),
                  utc(2024, 3, 31, 2, 30).toMSecsSinceEpoch());
    }
}

// Only the fields a topic needs are given here. Missing lists come back empty, missing counts as 0
// and missing flags as false, and the extra keys "_id" and "unknown" are ignored without a
// warning.
TEST_F(ModelsTest, TalkWithoutOptionalFieldsTakesDefaults) {
    const json doc = {{"topic_id", 42},
                      {"group", {{"group_id", 7}, {"name", "G"}}},
                      {"type", "talk"},
                      {"talk", {{"text", "hello"}, {"owner", {{"name", "Ann"}}}}},
                      {"create_time", json_date(utc(2024, 5, 1, 10, 30))},
                      {"_id", {{"$oid", "0123456789abcdef01234567"}}},
                      {"unknown", {1, 2}}};
    // Attached before parsing, as it sees only what is logged while it exists.
    LogCapture log;
    const Talk t = Talk::from_document(doc);
    EXPECT_EQ(t.topic_id, 42);
    EXPECT_EQ(t.group_id(), 7);
    EXPECT_EQ(t.text(), "hello");
    EXPECT_EQ(t.owner_name(), "Ann");
    EXPECT_TRUE(t.columns.empty());
    EXPECT_TRUE(t.column_names().empty());
    EXPECT_TRUE(t.comments().empty());
    EXPECT_TRUE(t.images().empty());
    EXPECT_EQ(
        t.likes_count + t.rewards_count + t.comments_count + t.reading_count + t.readers_count, 0);
    EXPECT_FALSE(t.digested);
    EXPECT_FALSE(t.sticky);
    // The display time is eight hours ahead of the stored UTC value: 10:30 becomes 18:30.
    EXPECT_EQ(t.ctime_cst(), "2024-05-01 18:30");
    EXPECT_EQ(t.topic_link(), "https://wx.example.com/dweb2/index/topic_detail/42");
    EXPECT_EQ(log.text(), "");  // nothing required is missing
}

// The topic id is 2^53 + 1, the first whole number a double can't hold. If it passed through a
// floating-point value anywhere, it would come back as 9007199254740992.
TEST_F(ModelsTest, TalkKeepsExactIdsCountsCommentsAndColumns) {
    const json doc = json::parse(R"({
        "topic_id": 9007199254740993, "group": {"group_id": 88885555222211}, "type": "talk",
        "talk": {"text": "t", "images": [{"image_id": 1, "type": "png"}, {"image_id": 2}]},
        "show_comments": [{"owner": {"name": "Bo"}, "text": "c1", "images": [{"image_id": 5}]},
                          {"text": "c2"}],
        "likes_count": 3, "rewards_count": 4, "comments_count": 2, "reading_count": 100,
        "readers_count": 50, "digested": true, "sticky": true,
        "columns": [{"name": "A"}, {"name": "B"}]})");
    const Talk t = Talk::from_document(doc);
    EXPECT_EQ(t.topic_id, 9007199254740993LL);
    EXPECT_EQ(t.group_id(), 88885555222211LL);
    ASSERT_EQ(t.images().size(), 2u);
    EXPECT_EQ(t.images()[0].image_id, 1);
    EXPECT_EQ(t.images()[0].type, "png");
    const auto comments = t.comments();
    ASSERT_EQ(comments.size(), 2u);
    EXPECT_EQ(comments[0].owner, "Bo");
    EXPECT_EQ(comments[0].text, "c1");
    ASSERT_EQ(comments[0].images.size(), 1u);
    EXPECT_EQ(comments[0].images[0].image_id, 5);
    // A comment without an owner keeps its place in the list and gets an empty name.
    EXPECT_EQ(comments[1].owner, "");
    EXPECT_TRUE(comments[1].images.empty());
    EXPECT_EQ(t.likes_count, 3);
    EXPECT_EQ(t.readers_count, 50);
    EXPECT_TRUE(t.digested && t.sticky);
    EXPECT_EQ(t.column_names(), (std::vector<std::string>{"A", "B"}));
}

// Reading a damaged document must not throw. Each field of the wrong type falls back to an empty
// value of the right type, so the accessors can be called without checks, and a warning names the
// topic id and the field.
TEST_F(ModelsTest, BrokenDocumentsGiveEmptyValuesAndAWarningNamingTheTopic) {
    struct Case {
        const char* name;
        json doc;
        const char* field;  // expected in the warning
    };
    const Case cases[] = {
        {"talk missing", json{{"topic_id", 1001}, {"type", "talk"}, {"group", json::object()}},
         "talk"},
        {"talk not an object",
         json{{"topic_id", 1002}, {"type", "talk"}, {"group", json::object()}, {"talk", "x"}},
         "talk"},
        {"group a number", json{{"topic_id", 1003}, {"type", "talk"}, {"group", 5}, {"talk", {}}},
         "group"},
        {"counts as text",
         json{{"topic_id", 1004},
              {"type", "talk"},
              {"group", json::object()},
              {"talk", json::object()},
              {"likes_count", "many"},
              {"show_comments", "none"},
              {"create_time", "not a date"}},
         "likes_count"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        // Declared outside the assertion so that the record can still be examined after the
        // statement inside the macro ends.
        Talk t;
        ASSERT_NO_THROW(t = Talk::from_document(c.doc)) << c.name;
        EXPECT_TRUE(t.talk.is_object()) << c.name;
        EXPECT_TRUE(t.group.is_object()) << c.name;
        EXPECT_TRUE(t.show_comments.is_array()) << c.name;
        EXPECT_EQ(t.text(), "") << c.name;
        EXPECT_TRUE(t.comments().empty()) << c.name;
        // Each case has its own id, so finding it in the log shows that the warning belongs to
        // this document.
        const std::string id = std::to_string(c.doc["topic_id"].get<int>());
        EXPECT_NE(log.text().find("warning"), std::string::npos) << c.name << log.text();
        EXPECT_NE(log.text().find(id), std::string::npos) << c.name << log.text();
        EXPECT_NE(log.text().find(c.field), std::string::npos) << c.name << log.text();
    }
    // Not even an object: still a record.
    LogCapture log;
    // A string or an array has no fields at all, so every lookup has to cope with a document that
    // isn't an object.
    EXPECT_NO_THROW(Qa::from_document(json("garbage")));
    EXPECT_NO_THROW(Qa::from_document(json::array({1, 2})));
    // Comments of the wrong shape inside a valid list are skipped field by field.
    Talk t = Talk::from_document(json{{"topic_id", 1},
                                      {"group", json::object()},
                                      {"type", "talk"},
                                      {"talk", {{"text", 5}, {"images", "none"}}},
                                      {"show_comments", {1, "x", {{"owner", "Ann"}}}}});
    EXPECT_EQ(t.text(), "");
    EXPECT_TRUE(t.images().empty());
    // All three entries count, although 1 and "x" aren't objects and the third has a text where an
    // owner object belongs. Bad entries lose their fields, not their place.
    EXPECT_EQ(t.comments().size(), 3u);
}

// Images of both halves are joined into one list, question first and answer second, each in
// document order: 11, 12, then 21.
TEST_F(ModelsTest, QaImagesPutTheQuestionFirst) {
    const json doc = {
        {"topic_id", 7},
        {"group", {{"group_id", 1}}},
        {"type", "q&a"},
        {"question",
         {{"text", "why?"},
          {"owner", {{"name", "Q"}}},
          {"questionee", {{"name", "E"}}},
          {"images", {image(11), image(12)}}}},
        {"answer", {{"text", "because"}, {"owner", {{"name", "A"}}}, {"images", {image(21)}}}},
        {"answered", true},
        {"silenced", true},
    };
    const Qa q = Qa::from_document(doc);
    const auto images = q.images();
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[0].image_id, 11);
    EXPECT_EQ(images[1].image_id, 12);
    EXPECT_EQ(images[2].image_id, 21);
    EXPECT_EQ(q.type, "q&a");
    EXPECT_EQ(q.question_text(), "why?");
    EXPECT_EQ(q.answer_text(), "because");
    EXPECT_EQ(q.questioner_name(), "Q");
    EXPECT_EQ(q.questionee_name(), "E");
    EXPECT_EQ(q.answer_owner_name(), "A");
    EXPECT_TRUE(q.answered && q.silenced);

    // Unanswered: the answer defaults to an empty object and adds no images.
    const Qa open = Qa::from_document({{"topic_id", 8},
                                       {"group", json::object()},
                                       {"type", "q&a"},
                                       {"question", {{"images", {image(1)}}}}});
    EXPECT_TRUE(open.answer.is_object());
    EXPECT_EQ(open.images().size(), 1u);
    EXPECT_FALSE(open.answered);
}

// What one side writes the other must read back unchanged, including ids beyond 32 bits and
// non-ASCII names.
TEST_F(ModelsTest, AccountRoundTripsThroughItsDocument) {
    Account a;
    a.user_id = 5555666677778888LL;
    a.name = "成员";
    // The zero byte and 0xff are there on purpose: a zero would end a C string early and 0xff is
    // not valid UTF-8, so the picture survives only as binary.
    a.avatar = {0x89, 'P', 'N', 'G', 0x00, 0xff};
    a.avatar_url = "https://images.example/a.png";
    a.location = "上海";
    a.owner = true;
    const json doc = a.to_document();
    ASSERT_TRUE(doc["avatar"].is_binary());
    // Both pictures and dates can be binary values, so a picture must not be mistaken for a date.
    EXPECT_FALSE(is_json_date(doc["avatar"]));
    // Every key is written even when its field was never set, as with alias and description here.
    for (const char* key :
         {"user_id", "name", "alias", "avatar", "avatar_url", "location", "description", "owner"})
        EXPECT_TRUE(doc.contains(key)) << key;
    const Account b = Account::from_document(doc);
    EXPECT_EQ(b.user_id, a.user_id);
    EXPECT_EQ(b.name, a.name);
    EXPECT_EQ(b.avatar, a.avatar);
    EXPECT_EQ(b.location, a.location);
    EXPECT_EQ(b.alias, "");
    EXPECT_TRUE(b.owner);
}

// A link is valid only if it is the configured base, "/group/" and ASCII digits, with nothing
// before or after. The newline case matters because an end anchor in many regex engines also
// matches just before a final newline, and the full-width one because a Unicode-aware digit class
// would accept it.
TEST_F(ModelsTest, PlanetLinkValidation) {
    struct Case {
        const char* link;
        bool valid;
    };
    const Case cases[] = {
        {"https://wx.example.com/group/1234", true},
        {"https://wx.example.com/group/9", true},
        {"https://wx.example.com/group/1234/", false},
        {"https://wx.example.com/group/1234/topics", false},
        {"https://wx.example.com/group/1234?x=1", false},
        {"https://wx.example.com/group/1234\n", false},
        {"https://wx.example.com/group/", false},
        {"https://wx.example.com/group/12a4", false},
        {"https://wxxexample.com/group/1234", false},  // the dot of the base is literal
        {"https://other.example.com/group/1234", false},
        {"http://wx.example.com/group/1234", false},
        {" https://wx.example.com/group/1234", false},
        {"https://wx.example.com/group/１２３", false},  // full-width digits
    };
    for (const auto& c : cases) EXPECT_EQ(PlanetLink::valid_link(c.link), c.valid) << c.link;

    EXPECT_TRUE(PlanetLink::valid_name("a"));
    EXPECT_FALSE(PlanetLink::valid_name(""));
    // Creation checks both parts and throws, so an invalid name or link never yields an object
    // this way.
    EXPECT_THROW(PlanetLink::create("", "https://wx.example.com/group/1"), std::invalid_argument);
    EXPECT_THROW(PlanetLink::create("a", "https://wx.example.com/group/1/"), std::invalid_argument);
    const PlanetLink p = PlanetLink::create("星", "https://wx.example.com/group/1234");
    EXPECT_EQ(p.group_id(), "1234");
    // The time of creation is taken from the clock, so a few seconds of tolerance are allowed in
    // either direction.
    EXPECT_LE(std::abs(p.last_used.secsTo(QDateTime::currentDateTimeUtc())), 5);

    // Setting the field directly skips the checks in create, so group_id must cope with any link
    // and gives an empty text when there is no group part.
    PlanetLink other;
    other.link = "https://wx.example.com/topics/99";
    EXPECT_EQ(other.group_id(), "");

    const PlanetLink back = PlanetLink::from_document(p.to_document());
    EXPECT_EQ(back.name, p.name);
    EXPECT_EQ(back.link, p.link);
    // The time of last use must keep its milliseconds through the document.
    EXPECT_EQ(back.last_used.toMSecsSinceEpoch(), p.last_used.toMSecsSinceEpoch());
}
