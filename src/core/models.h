#pragma once

#include <QDateTime>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/schemas.h"

// Stored documents reach the records as nlohmann::json converted from BSON by the repository:
//  - a date is a json binary value of subtype kJsonDateSubtype holding the UTC milliseconds
//    since the epoch (8 bytes, little-endian): JSON text can never produce one, so nothing
//    the web app sends is ever taken for a date;
//  - a byte string is a json binary value without subtype (stored as the generic subtype);
//  - the document id is {"$oid": "<hex>"} and is never read.
// Records hold dates as instants in UTC (QDateTime with timeSpec Qt::UTC); the formatting
// helpers of utils.h show them in CST.
inline constexpr std::uint8_t kJsonDateSubtype = 0xD7;

// The json date value of an instant (kept to the millisecond); a value without zone is a UTC
// clock value (utils.h).
nlohmann::json json_date(const QDateTime& instant);
nlohmann::json json_date_ms(std::int64_t utc_ms);
bool is_json_date(const nlohmann::json& value);
// The instant of a json date value; also accepts ISO 8601 text (no offset means UTC), as
// topics have before they are stored. Empty for anything else.
std::optional<QDateTime> date_from_json(const nlohmann::json& value);

// ISO 8601 date-time text ("2024-05-01T18:30:00.000+0800", "+08:00", "Z", or no offset,
// taken as UTC) as a UTC instant; empty when the text is not such a date-time.
std::optional<QDateTime> parse_iso_datetime(std::string_view text);
// The same instant as UTC milliseconds since the epoch.
std::optional<std::int64_t> parse_iso_datetime_ms(std::string_view text);

// The text at a dotted path ("owner.name") of an object, "" when missing or not a string.
std::string json_text(const nlohmann::json& object, std::string_view dotted_path);

// A comment as shown and exported, built from one entry of a topic's show_comments. A
// top-level comment holds its replies (the entry's replied_comments), in time order.
struct Comment {
    std::int64_t comment_id = 0;  // 0 when the entry has none
    std::string owner;            // the author's name
    std::string repliee;          // the name of the member a reply answers, "" when none
    std::string text;
    std::vector<Image> images;
    std::optional<QDateTime> create_time;
    bool sticky = false;
    std::int64_t likes_count = 0;
    std::vector<Comment> replies;

    // Never fails: missing or wrongly typed parts give empty values.
    static Comment from_dict(const nlohmann::json& entry);
};

// A long article of a talk (collection "article"): its body kept as sanitised HTML whose
// pictures point at files of the images folder.
struct ArticleImage {
    std::string url;   // the picture's address on the web
    std::string name;  // its file in the images folder, "" while it is not downloaded
};

// The article_id of an object (a talk's "article", a stored article) as text; the web app
// sends it as text, numbers are taken too. "" when missing.
std::string article_id_of(const nlohmann::json& holder);

struct Article {
    std::string article_id;
    std::int64_t topic_id = 0;
    std::int64_t group_id = 0;
    std::string title;
    std::string article_url;
    std::string html;  // only the elements and attributes the sanitiser lets through
    std::string text;  // the body as plain text, paragraphs separated by "\n"
    std::vector<ArticleImage> images;
    std::optional<QDateTime> fetched_time;
    std::optional<QDateTime> updated_time;

    nlohmann::json to_document() const;
    // Never fails: missing or wrongly typed fields give empty values.
    static Article from_document(const nlohmann::json& doc);
};

// Fields shared by the two topic records, in the stored document's terms.
struct TopicBase {
    std::int64_t topic_id = 0;
    nlohmann::json group = nlohmann::json::object();  // group_id (int64), name, ...
    std::string type;
    nlohmann::json latest_likes = nlohmann::json::array();
    nlohmann::json show_comments = nlohmann::json::array();
    std::int64_t likes_count = 0;
    std::int64_t rewards_count = 0;
    std::int64_t comments_count = 0;
    std::int64_t reading_count = 0;
    std::int64_t readers_count = 0;
    bool digested = false;
    bool sticky = false;
    QDateTime create_time = QDateTime::currentDateTimeUtc();
    nlohmann::json user_specific = nlohmann::json::object();

    // group.group_id, 0 when missing.
    std::int64_t group_id() const;
    // create_time in CST, "2024-05-01 18:30".
    std::string ctime_cst() const;
    // One Comment per entry of show_comments, in order, each with its replies.
    std::vector<Comment> comments() const;
    // The comments and replies stored, to set against comments_count.
    std::int64_t stored_comment_count() const;
};

// A talk topic (collection "talk").
struct Talk : TopicBase {
    Talk() { type = "talk"; }

    nlohmann::json talk = nlohmann::json::object();  // owner, text, images, files
    nlohmann::json columns = nlohmann::json::array();

    // topic_url + "/" + topic id.
    std::string topic_link() const;
    // The talk's images, in order.
    std::vector<Image> images() const;
    std::string text() const;        // talk.text
    std::string owner_name() const;  // talk.owner.name
    // The names of the talk's columns, in order.
    std::vector<std::string> column_names() const;

    // Builds the record from a stored document (or a topic object as the web app sends
    // it). Missing optional fields take their defaults; a missing or wrongly typed required
    // field gives an empty value and a WARNING naming the topic id. Never throws.
    static Talk from_document(const nlohmann::json& doc);
};

// A question-and-answer topic (collection "qa").
struct Qa : TopicBase {
    Qa() { type = "q&a"; }

    nlohmann::json question = nlohmann::json::object();  // owner, questionee, text, images
    nlohmann::json answer = nlohmann::json::object();    // owner, text, images
    bool answered = false;
    bool silenced = false;

    // The question's images followed by the answer's.
    std::vector<Image> images() const;
    std::string question_text() const;      // question.text
    std::string answer_text() const;        // answer.text
    std::string questioner_name() const;    // question.owner.name
    std::string questionee_name() const;    // question.questionee.name
    std::string answer_owner_name() const;  // answer.owner.name

    // As Talk::from_document.
    static Qa from_document(const nlohmann::json& doc);
};

// A member's profile (collection "account").
struct Account {
    std::int64_t user_id = 0;
    std::string name;
    std::string alias;
    std::vector<std::uint8_t> avatar;  // the downloaded picture
    std::string avatar_url;
    std::string location;
    std::string description;
    bool owner = false;

    // All fields; avatar as a byte string of the generic subtype.
    nlohmann::json to_document() const;
    static Account from_document(const nlohmann::json& doc);
};

// A saved group link (collection "links").
struct PlanetLink {
    std::string name;
    std::string link;
    QDateTime last_used = QDateTime::currentDateTimeUtc();

    // "" when link holds no "group", otherwise the text after its last "/".
    std::string group_id() const;

    // At least one character.
    static bool valid_name(const std::string& name);
    // web_base_url taken literally, "group/", one or more digits, nothing else.
    static bool valid_link(const std::string& link);
    // From user input: throws std::invalid_argument when name or link is not valid.
    static PlanetLink create(const std::string& name, const std::string& link);

    // name, link, last_used.
    nlohmann::json to_document() const;
    static PlanetLink from_document(const nlohmann::json& doc);
};

// A key/value entry (collection "setting"); nothing reads or writes entries.
struct SettingEntry {
    std::string key;
    nlohmann::json value;

    nlohmann::json to_document() const;
    static SettingEntry from_document(const nlohmann::json& doc);
};
