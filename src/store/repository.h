#pragma once

#include <QDateTime>

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/models.h"

// The only code that talks to the database. Every operation is a free function over the one
// client pool of the process and may be called from any thread.

// A failure reported by the driver or the server. `server_refused()` is true when the server
// answered with an error (authentication failed, conflicting index, write error), false when
// it could not be reached or the driver gave up.
class MongoError : public std::runtime_error {
public:
    MongoError(const std::string& message, std::uint32_t domain, std::uint32_t code,
               bool server_refused)
        : std::runtime_error(message),
          _domain(domain),
          _code(code),
          _server_refused(server_refused) {}
    std::uint32_t domain() const { return _domain; }
    std::uint32_t code() const { return _code; }
    bool server_refused() const { return _server_refused; }

private:
    std::uint32_t _domain;
    std::uint32_t _code;
    bool _server_refused;
};

// Makes the process's client pool from config().db_uri() without connecting (direct
// connection, 10 s connect and socket timeouts). Called once at start-up; the operations call
// it themselves if nobody has. Calling it again rebuilds the pool for the current config
// (tests only: no client may be in use, and no search results may be alive).
void init_client();
// The same for a given URI; `external` says whether it names a deployment of the user's own
// (its topology as written, retryable writes, majority write concern unless it says otherwise)
// rather than the bundled server (a direct connection).
void init_client(const std::string& uri, bool external);
// Destroys the pool (tests and process exit); the next operation makes a new one.
void close_client();

// One of the callers' extra search conditions.
struct ExtraCondition {
    enum class Kind { CreatedBetween, InSomeColumn, InColumn };
    Kind kind;
    QDateTime from;  // CreatedBetween: UTC instants, both inclusive
    QDateTime to;
    std::string column;  // InColumn

    static ExtraCondition created_between(const QDateTime& from, const QDateTime& to);
    static ExtraCondition in_some_column();
    static ExtraCondition in_column(const std::string& name);
    // The stored field the condition tests ("create_time" or "columns.name").
    std::string field() const;
};
using ExtraConditions = std::vector<ExtraCondition>;

enum class Sorting { Ascending = 1, Descending = -1 };

// Stored documents streamed from a server cursor in batches; the client it uses goes back to
// the pool when the stream ends or is destroyed. Belongs to the thread that iterates it.
class DocumentStream {
public:
    struct Impl;
    explicit DocumentStream(std::unique_ptr<Impl> impl);
    DocumentStream(DocumentStream&&) noexcept;
    DocumentStream& operator=(DocumentStream&&) noexcept;
    ~DocumentStream();

    // The next document, or nothing at the end. Throws MongoError when the server fails.
    std::optional<nlohmann::json> next();

private:
    std::unique_ptr<Impl> _impl;
};

// Records built one at a time as the caller iterates; stopping early fetches no more.
template <class Record>
class SearchResults {
public:
    explicit SearchResults(DocumentStream stream) : _stream(std::move(stream)) {}

    std::optional<Record> next() {
        auto doc = _stream.next();
        if (!doc) return std::nullopt;
        return Record::from_document(*doc);
    }

    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Record;
        using difference_type = std::ptrdiff_t;
        using pointer = const Record*;
        using reference = const Record&;

        iterator() = default;
        explicit iterator(SearchResults* owner) : _owner(owner) { ++*this; }
        reference operator*() const { return *_current; }
        pointer operator->() const { return &*_current; }
        iterator& operator++() {
            _current = _owner->next();
            if (!_current) _owner = nullptr;
            return *this;
        }
        void operator++(int) { ++*this; }
        bool operator==(const iterator& other) const { return _owner == other._owner; }

    private:
        SearchResults* _owner = nullptr;
        std::optional<Record> _current;
    };

    iterator begin() { return iterator(this); }
    iterator end() { return iterator(); }

    // Drains the rest into a list.
    std::vector<Record> to_vector() {
        std::vector<Record> out;
        while (auto r = next()) out.push_back(std::move(*r));
        return out;
    }

private:
    DocumentStream _stream;
};

// The collections' indexes, collection by collection (qa, talk, account, setting, links).
// `before_keyword_indexes` runs before the keyword indexes, which an archive that lacks them
// builds there and then, for a long while on a big one. Throws MongoError when the server
// refuses.
void ensure_indexes(const std::function<void()>& before_keyword_indexes = {});

// Opens a connection of its own to the archive that the client addresses and asks it to answer,
// logging in as the URI says; gives up after `timeout_ms`. Throws MongoError.
void check_archive(int timeout_ms);
// Why the driver would refuse the connection string ("" when it takes it). Never holds the
// password.
std::string archive_uri_problem(const std::string& uri);
// Whether the failure is a refused login (wrong user or password), not an unreachable host.
bool login_refused(const MongoError& e);

// An archive to copy from or into.
struct ArchiveEndpoint {
    std::string uri;  // holds the password: never log or show it
    bool external = false;
};
struct CollectionCopy {
    std::string collection;
    std::int64_t source = 0;         // documents in the source
    std::int64_t target_before = 0;  // in the target before the copy
    std::int64_t added = 0;          // documents the copy added
    std::int64_t target_after = 0;
};
// Copies every collection's documents that the target lacks (same _id or same unique key:
// left as they are), after creating the target's indexes. The source is only read. `done`
// hears about each collection as it is finished. Throws MongoError.
std::vector<CollectionCopy> copy_archive(
    const ArchiveEndpoint& from, const ArchiveEndpoint& to,
    const std::function<void(const CollectionCopy&)>& done = {});

// Converts the time fields of every topic in place (ISO 8601 text to json dates) and returns
// the same batch. Throws std::invalid_argument for a value that is not ISO 8601 text.
struct RecordTransformer {
    static nlohmann::json& transform_time_field(nlohmann::json& topics);
    static std::vector<nlohmann::json>& transform_time_field(std::vector<nlohmann::json>& topics);
};

// What a save of captured topics did.
struct SavedTopics {
    std::int64_t total = 0;       // topics of a stored type offered
    std::int64_t duplicated = 0;  // of them, already in the archive (changed or not)
    std::int64_t updated = 0;     // of the duplicates, those whose content changed

    SavedTopics() = default;
    SavedTopics(std::int64_t total_, std::int64_t duplicated_, std::int64_t updated_ = 0)
        : total(total_), duplicated(duplicated_), updated(updated_) {}
    // Where only (total, duplicated) is known: nothing counts as updated.
    SavedTopics(std::pair<std::int64_t, std::int64_t> counts)  // NOLINT: implicit on purpose
        : total(counts.first), duplicated(counts.second) {}
    std::int64_t added() const { return total - duplicated; }
    bool operator==(const SavedTopics&) const = default;
};

// Stores a batch of topic objects as received: questions into "qa", talks into "talk"; other
// types are left out. Time fields are converted in place. A topic not yet stored is inserted
// with its first capture time; one that is stored is merged with the stored copy
// (merge_topic_copies) and replaced when that changed anything, with its last update time. A
// write error other than a duplicate key throws MongoError after the other documents are
// stored.
SavedTopics save_topics(nlohmann::json& topics);
SavedTopics save_topics(std::vector<nlohmann::json>& topics);
// The same, as (total, duplicated).
std::pair<std::int64_t, std::int64_t> bulk_save_topics(nlohmann::json& topics);
std::pair<std::int64_t, std::int64_t> bulk_save_topics(std::vector<nlohmann::json>& topics);

// The stored document of a topic ("talk" or "q&a"), as the archive holds it.
std::optional<nlohmann::json> find_topic(const std::string& type, std::int64_t topic_id);

// Fields of a stored topic that the program adds: when it was first stored and when its
// stored copy last changed (database dates).
inline constexpr const char* kFirstCaptureTime = "first_capture_time";
inline constexpr const char* kLastUpdateTime = "last_update_time";

// The stored copy of a topic brought up to date by a newer copy of it, losing nothing: a
// member the newer copy lacks (or holds empty) keeps its stored value; a text the newer copy
// cuts short keeps its stored value; lists are joined (an entry is known by its id where it
// has one: comment_id, image_id, ...; the newer version of an entry wins), and comments are
// kept in time order. A question stays answered. The program's own fields (_id, the capture
// and update times) are the stored copy's.
nlohmann::json merge_topic_copies(const nlohmann::json& stored, const nlohmann::json& newer);

// How a merged copy differs from the stored one: not at all, only in the readers' activity
// (read, like and reward counters, recent likes, the viewer's own flags), or in content.
enum class TopicChange { None, Activity, Content };
TopicChange topic_change(const nlohmann::json& stored, const nlohmann::json& merged);

bool account_exist(std::int64_t user_id);
// Upsert by user_id.
void save_account(const Account& account);
std::vector<std::int64_t> list_owner_id();

// Most recently used first.
std::vector<PlanetLink> list_planet_links();
// Throws std::invalid_argument("星球 {name} 的名称或链接已经存在") on a duplicate name or link.
void add_planet_link(const PlanetLink& link);
void update_planet_link_time(const std::string& name);
void delete_planet_link(const std::string& name);

// limit 0 means no limit; group_id 0 means all groups.
SearchResults<Talk> search_talk(const std::string& keyword, std::int64_t skip = 0,
                                std::int64_t limit = 0, std::int64_t group_id = 0,
                                bool only_owner = false, const ExtraConditions& extra = {},
                                Sorting sorting = Sorting::Descending);
std::int64_t count_talk(const std::string& keyword, std::int64_t group_id = 0,
                        bool only_owner = false, const ExtraConditions& extra = {});
SearchResults<Qa> search_qa(const std::string& keyword, std::int64_t skip = 0,
                            std::int64_t limit = 0, std::int64_t group_id = 0,
                            const ExtraConditions& extra = {},
                            Sorting sorting = Sorting::Descending);
std::int64_t count_qa(const std::string& keyword, std::int64_t group_id = 0,
                      const ExtraConditions& extra = {});

// The distinct column names of the group's talks, in the server's order.
std::vector<std::string> list_columns(std::int64_t group_id);

// Whether a session has once read the group's feed down to its end, so the archive holds its
// whole history; only then may a later session stop at what is stored.
bool group_history_complete(std::int64_t group_id);
void mark_group_history_complete(std::int64_t group_id);

// Whether the keyword sets a text condition: it holds something other than blanks.
bool keyword_has_text(const std::string& keyword);
// The keyword as a pattern that matches it literally (every pattern character escaped).
std::string escape_pattern(const std::string& keyword);

// ---- statistics ----
// Counted by the server; group_id 0 means every group.

// Topics counted together, as the server counted them: by CST month and flags, or by member
// and flags.
struct TopicCell {
    std::string month;           // "2024-05" in CST; "": no date, or a member's cell
    std::int64_t member_id = 0;  // a talk's author, a question's answerer; 0: none, or a month's
    std::string member_name;     // as the topics store it
    bool digested = false;
    bool answered = false;  // questions only
    std::int64_t topics = 0;
    std::int64_t comments = 0;  // the sum of comments_count
};
struct TopicTally {
    // By month × digested (× answered): every topic in exactly one cell.
    std::vector<TopicCell> talks;
    std::vector<TopicCell> questions;
    // By member: the talks' authors and the answered questions' answerers.
    std::vector<TopicCell> authors;
    std::vector<TopicCell> answerers;
    std::optional<QDateTime> first_topic;  // UTC
    std::optional<QDateTime> last_topic;
    std::optional<QDateTime> last_saved;  // when the newest topic was stored (its id's time)
};
// Months and members in separate groupings, so the cells stay few however long the archive.
TopicTally tally_topics(std::int64_t group_id);

// The distinct pictures that the topics show (talk, question and answer) and those of their
// shown comments, with their addresses; an image id seen twice is listed once.
std::vector<Image> list_topic_images(std::int64_t group_id);

// One attachment of a talk.
struct AttachmentRef {
    std::int64_t group_id = 0;
    std::int64_t topic_id = 0;
    std::string name;
    std::optional<QDateTime> create_time;  // the topic's
};
std::vector<AttachmentRef> list_topic_files(std::int64_t group_id);

// A member named by the questions (asker or the member asked) with an avatar address, once per
// user id: the member object as the first topic stores it.
struct QuestionMember {
    nlohmann::json member;
    bool asked = false;  // asked a question somewhere: marks the members who answer
};
std::vector<QuestionMember> list_question_members(std::int64_t group_id);

// The user_id of every stored account (the avatars are not fetched).
std::vector<std::int64_t> list_account_ids();
