/*
 * Converts between stored JSON documents and the program's records, and parses the dates they
 * contain. Top-level records other than articles are read through a FieldReader, which keeps
 * defaults for bad fields and logs one warning per document when it is destroyed. Comments and
 * articles use lenient helpers that fall back silently. Dates are stored as tagged eight-byte
 * binary values, but ISO text is accepted on reading as well. Topics keep nested parts such as the
 * group, comments and talk body as raw JSON, and accessors extract values from them on each call.
 */
#include "core/models.h"

#include <QRegularExpression>
#include <QTimeZone>

#include <stdexcept>

#include "core/config.h"
#include "core/log.h"
#include "core/utils.h"

using nlohmann::json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("models"); }

// What the warnings name a document by: its id as stored (topic, user, link or key), whatever
// its type.
std::string document_label(const json& doc) {
    if (!doc.is_object()) return "?";
    // The first key present wins, so an account, which has both user_id and name, is named by its
    // user_id.
    for (const char* key : {"topic_id", "user_id", "name", "key"}) {
        auto it = doc.find(key);
        if (it == doc.end()) continue;
        // A numeric id is shown through dump(), so 12345 becomes "12345".
        std::string text = it->is_string() ? it->get<std::string>() : it->dump();
        if (text.size() > 40) text = text.substr(0, 40) + "...";
        return text;
    }
    return "?";
}

// Reads one field of a stored document into a record field. A missing optional field keeps
// its default quietly; a missing required field or a wrongly typed one keeps the default
// and is reported once per document.
class FieldReader {
public:
    // Both the document and the record name are kept by reference or pointer and must outlive the
    // reader, as the destructor still uses them.
    FieldReader(const json& doc, const char* record) : _doc(doc), _record(record) {}

    ~FieldReader() {
        if (_problems.empty()) return;
        // An exception leaving a destructor would end the program, so a failure while logging is
        // swallowed and the record is still returned.
        try {
            logger()->warn("{} {} 的字段不完整或类型不符: {}", _record, document_label(_doc),
                           _problems);
        } catch (...) {
        }
    }

    // Returns a pointer into the document, or null when there is nothing to read. An explicit JSON
    // null counts as missing. Only absence is noted here; the typed readers note a value of the
    // wrong type.
    const json* find(const char* key, bool required) {
        if (!_doc.is_object()) {
            if (required) note(key);
            return nullptr;
        }
        auto it = _doc.find(key);
        if (it == _doc.end() || it->is_null()) {
            if (required) note(key);
            return nullptr;
        }
        return &*it;
    }

    // Accepts integers, floats (the fraction is cut off) and decimal text. Other types, and text
    // that does not convert, are noted and leave out unchanged.
    void integer(const char* key, std::int64_t& out, bool required = false) {
        const json* v = find(key, required);
        if (!v) return;
        if (v->is_number_integer())
            out = v->get<std::int64_t>();  // unsigned beyond int64 cannot be an id here
        else if (v->is_number_float())
            out = static_cast<std::int64_t>(v->get<double>());
        else if (v->is_string()) {
            // Some ids arrive as decimal text.
            try {
                std::size_t used = 0;
                const std::string s = v->get<std::string>();
                const long long n = std::stoll(s, &used);
                // stoll stops at the first character it cannot use. For "12ab" used is 2 but the
                // size is 4, so the text is refused rather than read as 12. Text beyond the range
                // of long long throws by itself and ends in the same handler.
                if (used != s.size()) throw std::invalid_argument(s);
                out = n;
            } catch (const std::exception&) {
                note(key);
            }
        } else
            note(key);
    }

    void boolean(const char* key, bool& out) {
        const json* v = find(key, false);
        if (!v) return;
        if (v->is_boolean())
            out = v->get<bool>();
        else
            note(key);
    }

    void text(const char* key, std::string& out, bool required = false) {
        const json* v = find(key, required);
        if (!v) return;
        if (v->is_string())
            out = v->get<std::string>();
        else
            note(key);
    }

    void object(const char* key, json& out, bool required = false) {
        const json* v = find(key, required);
        if (!v) return;
        if (v->is_object())
            out = *v;
        else
            note(key);
    }

    void array(const char* key, json& out) {
        const json* v = find(key, false);
        if (!v) return;
        if (v->is_array())
            out = *v;
        else
            note(key);
    }

    // Takes either form that date_from_json knows, the tagged binary or ISO text.
    void date(const char* key, QDateTime& out) {
        const json* v = find(key, false);
        if (!v) return;
        if (auto d = date_from_json(*v))
            out = *d;
        else
            note(key);
    }

    void bytes(const char* key, std::vector<std::uint8_t>& out, bool required = false) {
        const json* v = find(key, required);
        if (!v) return;
        // The binary subtype is not checked; the bytes are copied whatever it is.
        if (v->is_binary())
            out.assign(v->get_binary().begin(), v->get_binary().end());
        else
            note(key);
    }

private:
    void note(const char* key) {
        // Keys are joined in reading order, for example "group, create_time".
        if (!_problems.empty()) _problems += ", ";
        _problems += key;
    }

    const json& _doc;
    const char* _record;
    std::string _problems;
};

// Fills the part shared by Talk and Qa. It works on the caller's reader, so problems here and in
// the type's own fields end up in one warning.
void read_topic_base(FieldReader& r, TopicBase& t) {
    r.integer("topic_id", t.topic_id, true);
    r.object("group", t.group, true);
    r.text("type", t.type, true);
    r.array("latest_likes", t.latest_likes);
    r.array("show_comments", t.show_comments);
    r.integer("likes_count", t.likes_count);
    r.integer("rewards_count", t.rewards_count);
    r.integer("comments_count", t.comments_count);
    r.integer("reading_count", t.reading_count);
    r.integer("readers_count", t.readers_count);
    r.boolean("digested", t.digested);
    r.boolean("sticky", t.sticky);
    r.date("create_time", t.create_time);
    r.object("user_specific", t.user_specific);
}

// Follows a path such as "owner.name" one object at a time: first "owner", then "name" inside it.
// A missing key or a non-object on the way gives null. The result points into the given object and
// is valid only as long as that object is unchanged.
const json* at_path(const json& object, std::string_view dotted_path) {
    const json* cur = &object;
    while (true) {
        const auto dot = dotted_path.find('.');
        // Without a further dot, find returns npos and substr takes the whole rest, which is then
        // the last key.
        const std::string key(dotted_path.substr(0, dot));
        if (!cur->is_object()) return nullptr;
        auto it = cur->find(key);
        if (it == cur->end()) return nullptr;
        cur = &*it;
        if (dot == std::string_view::npos) return cur;
        dotted_path.remove_prefix(dot + 1);
    }
}

// Adds to out without clearing it, so that several holders can be collected into one list. A
// missing or non-array "images" adds nothing.
void append_images(const json& holder, std::vector<Image>& out) {
    const json* images = at_path(holder, "images");
    if (!images || !images->is_array()) return;
    for (const auto& image : *images) out.push_back(Image::from_dict(image));
}

}  // namespace

json json_date(const QDateTime& instant) {
    return json_date_ms(with_zone(instant).toMSecsSinceEpoch());
}

// Stores the milliseconds as eight bytes, lowest first, under the date subtype. For 258 the bytes
// are 2, 1 and six zeros.
json json_date_ms(std::int64_t ms) {
    std::vector<std::uint8_t> bytes(8);
    // The conversion to unsigned makes the shifts well defined for instants before 1970 and keeps
    // their two's complement bits, which date_from_json turns back into a negative number.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(std::uint64_t(ms) >> (8 * i));
    return json::binary(std::move(bytes), kJsonDateSubtype);
}

// The size is part of the test because date_from_json reads eight bytes without checking again.
bool is_json_date(const json& value) {
    return value.is_binary() && value.get_binary().has_subtype() &&
           value.get_binary().subtype() == kJsonDateSubtype && value.get_binary().size() == 8;
}

// Decodes the binary form by reversing json_date_ms, or parses text. The result is in UTC;
// unparsable text and other types give an empty optional.
std::optional<QDateTime> date_from_json(const json& value) {
    if (is_json_date(value)) {
        std::uint64_t ms = 0;
        const auto& b = value.get_binary();
        for (int i = 0; i < 8; ++i) ms |= std::uint64_t(b[i]) << (8 * i);
        return QDateTime::fromMSecsSinceEpoch(static_cast<std::int64_t>(ms), QTimeZone::utc());
    }
    if (value.is_string()) return parse_iso_datetime(value.get_ref<const std::string&>());
    return std::nullopt;
}

namespace {

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    // January and February count as months of the previous year, so the year starts in March and a
    // leap day falls at its end.
    y -= m <= 2;
    // Eras are blocks of 400 years with 146097 days each. Subtracting 399 first makes the division
    // round down for negative years, where C++ would round towards zero.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Day of the March-based year, from 0. For 1 January, m + 9 is 10, so (153 * 10 + 2) / 5 gives
    // 306.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day number of 1970-01-01 on this scale. That date gives year 1969, era 4 and
    // yoe 369, so doe is 135080 and 4 * 146097 + 135080 - 719468 is 0.
    return era * 146097 + doe - 719468;
}

// 2000 is a leap year through the last test, while 1900 fails both.
bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// Hand-written: every topic saved passes here several times, and a regular expression with
// QString and QDateTime arithmetic cost more than the rest of the conversion.
std::optional<std::int64_t> parse_iso_datetime_ms(std::string_view text) {
    // Shared cursor of the two lambdas below. Each moves it only on success, so an optional part
    // can be tried and skipped.
    std::size_t pos = 0;
    // Reads exactly n ASCII digits. Signs, blanks and a short text fail and leave out untouched.
    auto digits = [&](std::size_t n, int& out) {
        if (pos + n > text.size()) return false;
        int v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const char c = text[pos + i];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        pos += n;
        out = v;
        return true;
    };
    auto literal = [&](char c) {
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
    // The && and || chain stops at the first mismatch, so the parts are consumed strictly from
    // left to right.
    if (!digits(4, year) || !literal('-') || !digits(2, month) || !literal('-') || !digits(2, day))
        return std::nullopt;
    if (!literal('T') && !literal(' ')) return std::nullopt;
    if (!digits(2, hour) || !literal(':') || !digits(2, minute)) return std::nullopt;
    // Seconds are optional, and a fraction is possible only after them.
    if (literal(':')) {
        if (!digits(2, second)) return std::nullopt;
        if (literal('.') || literal(',')) {
            std::size_t n = 0;
            while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
                // Digits beyond the third are consumed but cut off, not rounded: ".1239" gives 123
                // ms.
                if (n < 3) ms = ms * 10 + (text[pos] - '0');
                ++n;
                ++pos;
            }
            if (n == 0 || n > 9) return std::nullopt;
            // Scales a short fraction to milliseconds: ".5" leaves ms at 5 with n at 1, and two
            // rounds make it 500.
            for (; n < 3; ++n) ms *= 10;
        }
    }
    int offset_minutes = 0;
    // A 'Z' needs no work because the offset is already zero. Text without any zone is likewise
    // taken as UTC.
    if (literal('Z')) {
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const int sign = text[pos++] == '-' ? -1 : 1;
        int oh = 0, om = 0;
        if (!digits(2, oh)) return std::nullopt;
        if (pos < text.size()) {
            // The colon is optional, so "+08", "+0800" and "+08:00" all give 480 minutes.
            literal(':');
            if (!digits(2, om)) return std::nullopt;
        }
        if (oh > 23 || om > 59) return std::nullopt;
        offset_minutes = sign * (oh * 60 + om);
    }
    // Trailing characters make the whole text invalid.
    if (pos != text.size()) return std::nullopt;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month range is tested before the month is used as an index into kDays. February gets its
    // 29th day only in a leap year.
    if (year == 0 || month < 1 || month > 12 || day < 1 ||
        day > kDays[month - 1] + (month == 2 && leap_year(year)))
        return std::nullopt;
    // Hour 24 and leap second 60 are refused.
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    // The clock value minus its offset is the UTC instant.
    const std::int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 +
                                 minute * 60 + second - offset_minutes * 60;
    // For "2024-03-01T08:00:00.5+08:00" the hours and the offset cancel out, giving midnight UTC
    // on that day plus 500 ms.
    return seconds * 1000 + ms;
}

// The result is a UTC QDateTime; the offset written in the text is applied but not kept.
std::optional<QDateTime> parse_iso_datetime(std::string_view text) {
    const auto ms = parse_iso_datetime_ms(text);
    if (!ms) return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(*ms, QTimeZone::utc());
}

std::string json_text(const json& object, std::string_view dotted_path) {
    const json* v = at_path(object, dotted_path);
    // Missing and non-string values both give an empty string, so callers cannot tell them apart
    // from stored empty text.
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// ---- Comment ----

namespace {

// Zero stands for missing, a non-object holder and other types. Unlike FieldReader::integer, this
// does not convert decimal text or floats.
std::int64_t integer_at(const json& object, const char* key) {
    if (!object.is_object()) return 0;
    auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

}  // namespace

// Returns the id as text whether it was stored as a string or an integer, so 42 and "42" give the
// same result. Other types give an empty string.
std::string article_id_of(const json& holder) {
    if (!holder.is_object()) return {};
    auto it = holder.find("article_id");
    if (it == holder.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
    return {};
}

// Builds a comment and, by calling itself, its replies to whatever depth the data nests. Bad
// fields keep their fallback values without a warning.
Comment Comment::from_dict(const json& entry) {
    Comment c;
    c.comment_id = integer_at(entry, "comment_id");
    c.owner = json_text(entry, "owner.name");
    c.repliee = json_text(entry, "repliee.name");
    c.text = json_text(entry, "text");
    append_images(entry, c.images);
    if (entry.is_object()) {
        if (auto t = entry.find("create_time"); t != entry.end())
            c.create_time = date_from_json(*t);
        if (auto s = entry.find("sticky"); s != entry.end() && s->is_boolean())
            c.sticky = s->get<bool>();
        c.likes_count = integer_at(entry, "likes_count");
        if (auto r = entry.find("replied_comments"); r != entry.end() && r->is_array())
            for (const json& reply : *r) c.replies.push_back(Comment::from_dict(reply));
    }
    return c;
}

json Article::to_document() const {
    // Created explicitly as an array, so an article without pictures stores [] and not null.
    json pictures = json::array();
    for (const ArticleImage& i : images) pictures.push_back({{"url", i.url}, {"name", i.name}});
    json doc = {{"article_id", article_id},
                {"topic_id", topic_id},
                {"group_id", group_id},
                {"title", title},
                {"article_url", article_url},
                {"html", html},
                {"text", text},
                {"images", pictures}};
    // Unset times are left out of the document; from_document then finds no key and leaves them
    // unset again.
    if (fetched_time) doc["fetched_time"] = json_date(*fetched_time);
    if (updated_time) doc["updated_time"] = json_date(*updated_time);
    return doc;
}

Article Article::from_document(const json& doc) {
    Article a;
    if (!doc.is_object()) return a;
    // Goes through article_id_of because the stored id may be a number, which json_text would turn
    // into an empty string.
    a.article_id = article_id_of(doc);
    a.topic_id = integer_at(doc, "topic_id");
    a.group_id = integer_at(doc, "group_id");
    a.title = json_text(doc, "title");
    a.article_url = json_text(doc, "article_url");
    a.html = json_text(doc, "html");
    a.text = json_text(doc, "text");
    if (auto it = doc.find("images"); it != doc.end() && it->is_array()) {
        for (const json& i : *it) a.images.push_back({json_text(i, "url"), json_text(i, "name")});
    }
    if (auto t = doc.find("fetched_time"); t != doc.end()) a.fetched_time = date_from_json(*t);
    if (auto t = doc.find("updated_time"); t != doc.end()) a.updated_time = date_from_json(*t);
    return a;
}

// ---- topics ----

std::int64_t TopicBase::group_id() const {
    // The id is read from the raw group object on each call and is 0 when it is absent or not an
    // integer.
    const json* v = at_path(group, "group_id");
    return v && v->is_number_integer() ? v->get<std::int64_t>() : 0;
}

std::string TopicBase::ctime_cst() const { return format_datetime(create_time); }

// Parses the stored entries anew on each call, in stored order; keep the result when it is needed
// repeatedly.
std::vector<Comment> TopicBase::comments() const {
    std::vector<Comment> out;
    if (!show_comments.is_array()) return out;
    for (const auto& entry : show_comments) out.push_back(Comment::from_dict(entry));
    return out;
}

// Counts without building Comment objects. Two comments, one of them with three replies, give 5.
// Replies nested inside replies are not counted, and a malformed entry still counts as one.
std::int64_t TopicBase::stored_comment_count() const {
    if (!show_comments.is_array()) return 0;
    std::int64_t n = 0;
    for (const auto& entry : show_comments) {
        ++n;
        if (!entry.is_object()) continue;
        auto replies = entry.find("replied_comments");
        if (replies != entry.end() && replies->is_array())
            n += static_cast<std::int64_t>(replies->size());
    }
    return n;
}

std::string Talk::topic_link() const {
    return config().topic_url() + "/" + std::to_string(topic_id);
}

std::vector<Image> Talk::images() const {
    std::vector<Image> out;
    append_images(talk, out);
    return out;
}

std::string Talk::text() const { return json_text(talk, "text"); }
std::string Talk::owner_name() const { return json_text(talk, "owner.name"); }

// Entries without a string "name" are skipped, so the result can be shorter than columns and
// positions need not match.
std::vector<std::string> Talk::column_names() const {
    std::vector<std::string> out;
    if (!columns.is_array()) return out;
    for (const auto& c : columns)
        if (c.is_object() && c.contains("name") && c["name"].is_string())
            out.push_back(c["name"].get<std::string>());
    return out;
}

// The reader reports when it goes out of scope, after the last field has been read. Missing
// "columns" is normal and is not reported, while a missing "talk" is.
Talk Talk::from_document(const json& doc) {
    Talk t;
    FieldReader r(doc, "talk");
    read_topic_base(r, t);
    r.object("talk", t.talk, true);
    r.array("columns", t.columns);
    return t;
}

std::vector<Image> Qa::images() const {
    std::vector<Image> out;
    // Pictures of the question come first, then those of the answer, in one list without a mark
    // between them.
    append_images(question, out);
    append_images(answer, out);
    return out;
}

std::string Qa::question_text() const { return json_text(question, "text"); }
std::string Qa::answer_text() const { return json_text(answer, "text"); }
std::string Qa::questioner_name() const { return json_text(question, "owner.name"); }
std::string Qa::questionee_name() const { return json_text(question, "questionee.name"); }
std::string Qa::answer_owner_name() const { return json_text(answer, "owner.name"); }

Qa Qa::from_document(const json& doc) {
    Qa q;
    FieldReader r(doc, "q&a");
    read_topic_base(r, q);
    r.object("question", q.question, true);
    // Optional, so a question that has no answer yet causes no warning, and the answer accessors
    // return empty values.
    r.object("answer", q.answer);
    r.boolean("answered", q.answered);
    r.boolean("silenced", q.silenced);
    return q;
}

// ---- Account ----

json Account::to_document() const {
    json doc = json::object();
    doc["user_id"] = user_id;
    doc["name"] = name;
    doc["alias"] = alias;
    // Stored as binary without a subtype, the form that FieldReader::bytes reads back. An empty
    // avatar is still written, so the required field is present.
    doc["avatar"] = json::binary(avatar);
    doc["avatar_url"] = avatar_url;
    doc["location"] = location;
    doc["description"] = description;
    doc["owner"] = owner;
    return doc;
}

Account Account::from_document(const json& doc) {
    Account a;
    FieldReader r(doc, "account");
    r.integer("user_id", a.user_id, true);
    r.text("name", a.name, true);
    r.text("alias", a.alias);
    r.bytes("avatar", a.avatar, true);
    r.text("avatar_url", a.avatar_url, true);
    r.text("location", a.location, true);
    r.text("description", a.description);
    r.boolean("owner", a.owner);
    return a;
}

// ---- PlanetLink ----

std::string PlanetLink::group_id() const {
    // "…/group/123" gives "123". Text without "group" gives an empty string, and so does a link
    // ending in a slash, since nothing follows the last one.
    if (link.find("group") == std::string::npos) return {};
    const auto slash = link.rfind('/');
    return slash == std::string::npos ? link : link.substr(slash + 1);
}

bool PlanetLink::valid_name(const std::string& name) { return !name.empty(); }

// The base address is escaped so that its dots match only dots. "group/" is joined to it directly,
// so the configured base must end with a slash. \A and \z tie the match to the whole text; unlike
// $, \z does not allow a final line break.
bool PlanetLink::valid_link(const std::string& link) {
    const QString base =
        QRegularExpression::escape(QString::fromStdString(config().web_base_url()));
    const QRegularExpression re(QStringLiteral("\\A") + base + QStringLiteral("group/[0-9]+\\z"));
    return re.match(QString::fromStdString(link)).hasMatch();
}

// Throws std::invalid_argument on a bad name or link before a record exists. last_used keeps its
// default for the caller to set.
PlanetLink PlanetLink::create(const std::string& name, const std::string& link) {
    if (!valid_name(name)) throw std::invalid_argument("invalid planet name");
    if (!valid_link(link)) throw std::invalid_argument("invalid planet link");
    PlanetLink p;
    p.name = name;
    p.link = link;
    return p;
}

json PlanetLink::to_document() const {
    json doc = json::object();
    doc["name"] = name;
    doc["link"] = link;
    doc["last_used"] = json_date(last_used);
    return doc;
}

// Stored links are not checked against valid_name or valid_link, so an entry that create would
// refuse can still be loaded.
PlanetLink PlanetLink::from_document(const json& doc) {
    PlanetLink p;
    FieldReader r(doc, "link");
    r.text("name", p.name, true);
    r.text("link", p.link, true);
    r.date("last_used", p.last_used);
    return p;
}

// ---- SettingEntry ----

json SettingEntry::to_document() const { return json{{"key", key}, {"value", value}}; }

SettingEntry SettingEntry::from_document(const json& doc) {
    SettingEntry e;
    FieldReader r(doc, "setting");
    r.text("key", e.key, true);
    // The value may have any JSON type and is copied unchanged. Null and a missing key both keep
    // the default and are not reported.
    if (const json* v = r.find("value", false)) e.value = *v;
    return e;
}
