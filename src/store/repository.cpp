#include "store/repository.h"

#include <mongoc/mongoc.h>

#include <fmt/format.h>

#include <QString>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <limits>
#include <mutex>

#include "core/config.h"
#include "core/log.h"
#include "core/utils.h"
#include "store/bson_convert.h"

using nlohmann::json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("repository"); }

constexpr std::int32_t kDuplicateKey = 11000;
constexpr std::int32_t kExternalSelectionTimeoutMs = 5000;

// ---- client pool ----

std::mutex g_pool_mutex;
mongoc_client_pool_t* g_pool = nullptr;

void mongoc_init_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        mongoc_init();
        // The driver's own log handler prints to stderr; route it to ours, warnings and up.
        mongoc_log_set_handler(
            [](mongoc_log_level_t level, const char* domain, const char* message, void*) {
                if (level > MONGOC_LOG_LEVEL_WARNING) return;
                logger()->warn("mongoc {}: {}", domain ? domain : "", message ? message : "");
            },
            nullptr);
    });
}

bool server_refused(const bson_error_t& error) {
    switch (error.domain) {
        case MONGOC_ERROR_SERVER:
        case MONGOC_ERROR_QUERY:
        case MONGOC_ERROR_WRITE_CONCERN:
        case MONGOC_ERROR_COLLECTION:
            return true;
        case MONGOC_ERROR_CLIENT:
            return error.code == MONGOC_ERROR_CLIENT_AUTHENTICATE;
        default:
            return false;
    }
}

[[noreturn]] void raise(const bson_error_t& error) {
    throw MongoError(error.message, error.domain, error.code, server_refused(error));
}

// A pooled connection to a server that has since been restarted fails once with a network
// error; the failure drops that connection, so one more attempt gets a fresh one. Only for
// operations that are safe to repeat.
template <class F>
auto retrying_once(F&& operation) {
    try {
        return operation();
    } catch (const MongoError& e) {
        if (e.domain() != MONGOC_ERROR_STREAM) throw;
    }
    return operation();
}

// The URI with the options of the process's client. The bundled server is one server on the
// loopback address; an external deployment keeps the topology its string names (a replica set
// is discovered) and writes with retryable writes and, unless the string says otherwise, the
// majority write concern, so an acknowledged write survives a failover. Never put the URI's
// text into a message: it holds the password.
mongoc_uri_t* make_uri(const std::string& text, bool external) {
    mongoc_init_once();
    bson_error_t error;
    mongoc_uri_t* uri = mongoc_uri_new_with_error(text.c_str(), &error);
    if (!uri) throw MongoError("数据库连接地址无效", error.domain, error.code, false);
    if (!external) {
        mongoc_uri_set_option_as_bool(uri, MONGOC_URI_DIRECTCONNECTION, true);
        mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 10000);
        mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, 10000);
        return uri;
    }
    const bson_t* options = mongoc_uri_get_options(uri);
    auto given = [options](const char* name) {
        bson_iter_t it;
        return options && bson_iter_init(&it, options) && bson_iter_find_case(&it, name);
    };
    if (!given(MONGOC_URI_CONNECTTIMEOUTMS))
        mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 10000);
    // The driver's 30 s is what a search waited for a deployment that is down; a few seconds
    // tell the user as much.
    if (!given(MONGOC_URI_SERVERSELECTIONTIMEOUTMS))
        mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
                                       kExternalSelectionTimeoutMs);
    if (!given(MONGOC_URI_RETRYWRITES))
        mongoc_uri_set_option_as_bool(uri, MONGOC_URI_RETRYWRITES, true);
    const mongoc_write_concern_t* stated = mongoc_uri_get_write_concern(uri);
    if (mongoc_write_concern_get_w(stated) == MONGOC_WRITE_CONCERN_W_DEFAULT &&
        !mongoc_write_concern_get_wmajority(stated)) {
        mongoc_write_concern_t* concern = mongoc_write_concern_copy(stated);
        mongoc_write_concern_set_wmajority(concern, 0);
        mongoc_uri_set_write_concern(uri, concern);
        mongoc_write_concern_destroy(concern);
    }
    return uri;
}

std::string g_uri;  // what the pool was made from (guarded by g_pool_mutex)
bool g_external = false;

mongoc_client_pool_t* make_pool(const std::string& text, bool external) {
    mongoc_uri_t* uri = make_uri(text, external);
    bson_error_t error;
    mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri, &error);
    mongoc_uri_destroy(uri);
    if (!pool) throw MongoError("无法创建数据库客户端", error.domain, error.code, false);
    mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
    mongoc_client_pool_set_appname(pool, "quillbrook");
    return pool;
}

mongoc_client_pool_t* pool() {
    std::lock_guard lock(g_pool_mutex);
    if (!g_pool) {
        g_uri = config().db_uri();
        g_external = config().external_archive();
        g_pool = make_pool(g_uri, g_external);
    }
    return g_pool;
}

// One client taken from the pool for one operation (or one stream of results).
class Lease {
public:
    Lease() : _pool(pool()), _client(mongoc_client_pool_pop(_pool)) {}
    ~Lease() {
        if (_client) mongoc_client_pool_push(_pool, _client);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    mongoc_collection_t* collection(const char* name) {
        return mongoc_client_get_collection(_client, config().db_name.c_str(), name);
    }
    mongoc_client_t* client() { return _client; }

private:
    mongoc_client_pool_t* _pool;
    mongoc_client_t* _client;
};

struct CollectionHandle {
    explicit CollectionHandle(mongoc_collection_t* c) : get(c) {}
    ~CollectionHandle() { mongoc_collection_destroy(get); }
    CollectionHandle(const CollectionHandle&) = delete;
    CollectionHandle& operator=(const CollectionHandle&) = delete;
    mongoc_collection_t* get;
};

// A heap bson_t (from to_bson or bson_copy), owned from the moment it is made. (Not a
// unique_ptr: bson_t's alignment attribute is lost on a template argument.)
class BsonPtr {
public:
    explicit BsonPtr(bson_t* b) : _b(b) {}
    ~BsonPtr() {
        if (_b) bson_destroy(_b);
    }
    BsonPtr(const BsonPtr&) = delete;
    BsonPtr& operator=(const BsonPtr&) = delete;
    bson_t* get() const { return _b; }

private:
    bson_t* _b;
};

// A bson_t on the stack that is always destroyed.
struct Bson {
    Bson() { bson_init(&b); }
    ~Bson() { bson_destroy(&b); }
    Bson(const Bson&) = delete;
    Bson& operator=(const Bson&) = delete;
    bson_t* operator&() { return &b; }
    bson_t b;
};

// ---- filters ----

void append_regex_contains(bson_t* doc, const char* field, const std::string& keyword) {
    const std::string pattern = escape_pattern(keyword);
    BSON_APPEND_REGEX(doc, field, pattern.c_str(), "i");
}

// White space of any script counts as blank: Chinese input methods type the full-width
// U+3000.
bool has_text(const std::string& keyword) {
    const QString text = QString::fromUtf8(keyword.data(), static_cast<qsizetype>(keyword.size()));
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return !c.isSpace(); });
}

// Appends the extra conditions; a later one on the same field replaces an earlier one.
void append_extra(bson_t* filter, const ExtraConditions& extra) {
    std::vector<const ExtraCondition*> effective;
    for (const auto& c : extra) {
        bool replaced = false;
        for (auto& e : effective)
            if (e->field() == c.field()) {
                e = &c;
                replaced = true;
            }
        if (!replaced) effective.push_back(&c);
    }
    for (const ExtraCondition* c : effective) {
        switch (c->kind) {
            case ExtraCondition::Kind::CreatedBetween: {
                bson_t range;
                BSON_APPEND_DOCUMENT_BEGIN(filter, "create_time", &range);
                BSON_APPEND_DATE_TIME(&range, "$gte", with_zone(c->from).toMSecsSinceEpoch());
                BSON_APPEND_DATE_TIME(&range, "$lte", with_zone(c->to).toMSecsSinceEpoch());
                bson_append_document_end(filter, &range);
                break;
            }
            case ExtraCondition::Kind::InSomeColumn: {
                bson_t exists;
                BSON_APPEND_DOCUMENT_BEGIN(filter, "columns.name", &exists);
                BSON_APPEND_BOOL(&exists, "$exists", true);
                bson_append_document_end(filter, &exists);
                break;
            }
            case ExtraCondition::Kind::InColumn:
                bson_append_utf8(filter, "columns.name", -1, c->column.data(),
                                 static_cast<int>(c->column.size()));
                break;
        }
    }
}

void talk_filter(bson_t* filter, const std::string& keyword, std::int64_t group_id, bool only_owner,
                 const ExtraConditions& extra) {
    if (has_text(keyword)) append_regex_contains(filter, "talk.text", keyword);
    if (group_id != 0) BSON_APPEND_INT64(filter, "group.group_id", group_id);
    if (only_owner) {
        const auto owners = list_owner_id();
        bson_t in, list;
        BSON_APPEND_DOCUMENT_BEGIN(filter, "talk.owner.user_id", &in);
        BSON_APPEND_ARRAY_BEGIN(&in, "$in", &list);
        for (std::size_t i = 0; i < owners.size(); ++i)
            BSON_APPEND_INT64(&list, std::to_string(i).c_str(), owners[i]);
        bson_append_array_end(&in, &list);
        bson_append_document_end(filter, &in);
    }
    append_extra(filter, extra);
}

void qa_filter(bson_t* filter, const std::string& keyword, std::int64_t group_id,
               const ExtraConditions& extra) {
    if (has_text(keyword)) {
        bson_t any, first, second;
        BSON_APPEND_ARRAY_BEGIN(filter, "$or", &any);
        BSON_APPEND_DOCUMENT_BEGIN(&any, "0", &first);
        append_regex_contains(&first, "question.text", keyword);
        bson_append_document_end(&any, &first);
        BSON_APPEND_DOCUMENT_BEGIN(&any, "1", &second);
        append_regex_contains(&second, "answer.text", keyword);
        bson_append_document_end(&any, &second);
        bson_append_array_end(filter, &any);
    }
    if (group_id != 0) BSON_APPEND_INT64(filter, "group.group_id", group_id);
    append_extra(filter, extra);
}

std::int64_t count_once(const char* collection, const bson_t* filter) {
    Lease lease;
    CollectionHandle coll(lease.collection(collection));
    bson_error_t error;
    const std::int64_t n =
        mongoc_collection_count_documents(coll.get, filter, nullptr, nullptr, nullptr, &error);
    if (n < 0) raise(error);
    return n;
}

std::int64_t count(const char* collection, const bson_t* filter) {
    return retrying_once([&] { return count_once(collection, filter); });
}

}  // namespace

// ---- results stream ----

struct DocumentStream::Impl {
    std::string name;
    BsonPtr filter;
    BsonPtr opts;
    std::unique_ptr<Lease> lease;
    mongoc_collection_t* collection = nullptr;
    mongoc_cursor_t* cursor = nullptr;
    // Once a document has been handed out the query cannot be repeated without giving it
    // again, so only a failure before the first one is retried.
    bool yielded = false;
    bool retried = false;

    Impl(const char* collection_name, const bson_t* filter_doc, const bson_t* opts_doc)
        : name(collection_name), filter(bson_copy(filter_doc)), opts(bson_copy(opts_doc)) {
        open();
    }
    ~Impl() { close(); }

    void open() {
        lease = std::make_unique<Lease>();
        collection = lease->collection(name.c_str());
        cursor = mongoc_collection_find_with_opts(collection, filter.get(), opts.get(), nullptr);
    }
    void close() {
        if (cursor) mongoc_cursor_destroy(cursor);
        if (collection) mongoc_collection_destroy(collection);
        cursor = nullptr;
        collection = nullptr;
        lease.reset();
    }
};

DocumentStream::DocumentStream(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}
DocumentStream::DocumentStream(DocumentStream&&) noexcept = default;
DocumentStream& DocumentStream::operator=(DocumentStream&&) noexcept = default;
DocumentStream::~DocumentStream() = default;

std::optional<json> DocumentStream::next() {
    if (!_impl) return std::nullopt;
    for (;;) {
        const bson_t* doc = nullptr;
        if (mongoc_cursor_next(_impl->cursor, &doc)) {
            _impl->yielded = true;
            return to_json(doc);
        }
        bson_error_t error;
        const bool failed = mongoc_cursor_error(_impl->cursor, &error);
        if (failed && error.domain == MONGOC_ERROR_STREAM && !_impl->yielded && !_impl->retried) {
            _impl->retried = true;
            _impl->close();
            _impl->open();
            continue;
        }
        _impl.reset();  // the client goes back to the pool now, not when the caller lets go
        if (failed) raise(error);
        return std::nullopt;
    }
}

namespace {

DocumentStream find(const char* collection, const bson_t* filter, std::int64_t skip,
                    std::int64_t limit, const char* sort_field, int direction,
                    const bson_t* projection = nullptr) {
    Bson opts;
    if (sort_field) {
        bson_t sort;
        BSON_APPEND_DOCUMENT_BEGIN(&opts, "sort", &sort);
        BSON_APPEND_INT32(&sort, sort_field, direction);
        bson_append_document_end(&opts, &sort);
    }
    if (skip > 0) BSON_APPEND_INT64(&opts, "skip", skip);
    if (limit > 0) BSON_APPEND_INT64(&opts, "limit", limit);
    if (projection) BSON_APPEND_DOCUMENT(&opts, "projection", projection);
    return DocumentStream(std::make_unique<DocumentStream::Impl>(collection, filter, &opts));
}

}  // namespace

// ---- client ----

void init_client() { init_client(config().db_uri(), config().external_archive()); }

void init_client(const std::string& uri, bool external) {
    mongoc_client_pool_t* fresh = make_pool(uri, external);
    std::lock_guard lock(g_pool_mutex);
    if (g_pool) mongoc_client_pool_destroy(g_pool);
    g_pool = fresh;
    g_uri = uri;
    g_external = external;
}

void close_client() {
    std::lock_guard lock(g_pool_mutex);
    if (g_pool) mongoc_client_pool_destroy(g_pool);
    g_pool = nullptr;
}

// ---- extra conditions ----

ExtraCondition ExtraCondition::created_between(const QDateTime& from, const QDateTime& to) {
    return ExtraCondition{Kind::CreatedBetween, from, to, {}};
}
ExtraCondition ExtraCondition::in_some_column() {
    return ExtraCondition{Kind::InSomeColumn, {}, {}, {}};
}
ExtraCondition ExtraCondition::in_column(const std::string& name) {
    return ExtraCondition{Kind::InColumn, {}, {}, name};
}
std::string ExtraCondition::field() const {
    return kind == Kind::CreatedBetween ? "create_time" : "columns.name";
}

std::string escape_pattern(const std::string& keyword) {
    std::string out;
    out.reserve(keyword.size() * 2);
    for (const char ch : keyword) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == 0) {
            out += "\\x00";
        } else if (c >= 0x80 || std::isalnum(c)) {
            out += ch;  // letters, digits and UTF-8 bytes never have a pattern meaning
        } else {
            out += '\\';
            out += ch;
        }
    }
    return out;
}

// ---- indexes ----

namespace {

const std::array<const char*, 5> kCollections{"qa", "talk", "account", "setting", "links"};

void ensure_indexes_on(mongoc_client_t* client) {
    struct Index {
        const char* key;
        bool unique;
    };
    struct Collection {
        const char* name;
        std::vector<Index> indexes;
    };
    const std::array<Collection, 5> collections{{
        {"qa", {{"topic_id", true}, {"create_time", false}, {"group.group_id", false}}},
        {"talk",
         {{"topic_id", true},
          {"create_time", false},
          {"talk.owner.user_id", false},
          {"group.group_id", false}}},
        {"account", {{"user_id", true}, {"owner", false}}},
        {"setting", {{"key", true}}},
        {"links", {{"name", true}, {"link", true}}},
    }};
    for (const auto& c : collections) {
        Bson command;
        BSON_APPEND_UTF8(&command, "createIndexes", c.name);
        bson_t list;
        BSON_APPEND_ARRAY_BEGIN(&command, "indexes", &list);
        for (std::size_t i = 0; i < c.indexes.size(); ++i) {
            bson_t index, key;
            BSON_APPEND_DOCUMENT_BEGIN(&list, std::to_string(i).c_str(), &index);
            BSON_APPEND_DOCUMENT_BEGIN(&index, "key", &key);
            BSON_APPEND_INT32(&key, c.indexes[i].key, 1);
            bson_append_document_end(&index, &key);
            const std::string name = std::string(c.indexes[i].key) + "_1";
            BSON_APPEND_UTF8(&index, "name", name.c_str());
            if (c.indexes[i].unique) BSON_APPEND_BOOL(&index, "unique", true);
            bson_append_document_end(&list, &index);
        }
        bson_append_array_end(&command, &list);
        CollectionHandle coll(
            mongoc_client_get_collection(client, config().db_name.c_str(), c.name));
        Bson reply;
        bson_error_t error;
        const bool ok =
            mongoc_collection_write_command_with_opts(coll.get, &command, nullptr, &reply, &error);
        if (!ok) raise(error);
    }
}

// A client of its own, outside the pool, for a check or a copy.
struct OwnClient {
    OwnClient(const std::string& text, bool external, int timeout_ms = 0) {
        mongoc_uri_t* uri = make_uri(text, external);
        if (timeout_ms > 0) {
            mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, timeout_ms);
            mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, timeout_ms);
        }
        bson_error_t error;
        get = mongoc_client_new_from_uri_with_error(uri, &error);
        mongoc_uri_destroy(uri);
        if (!get) throw MongoError("无法创建数据库客户端", error.domain, error.code, false);
        mongoc_client_set_error_api(get, MONGOC_ERROR_API_VERSION_2);
        mongoc_client_set_appname(get, "quillbrook");
    }
    ~OwnClient() { mongoc_client_destroy(get); }
    OwnClient(const OwnClient&) = delete;
    OwnClient& operator=(const OwnClient&) = delete;
    mongoc_collection_t* collection(const char* name) {
        return mongoc_client_get_collection(get, config().db_name.c_str(), name);
    }
    mongoc_client_t* get;
};

std::int64_t count_all(OwnClient& client, const char* name) {
    CollectionHandle coll(client.collection(name));
    Bson filter;
    bson_error_t error;
    const std::int64_t n =
        mongoc_collection_count_documents(coll.get, &filter, nullptr, nullptr, nullptr, &error);
    if (n < 0) raise(error);
    return n;
}

// Documents on their way into the target; a plain array, as bson_t's alignment attribute
// rules out std::vector<bson_t*>.
struct CopyBatch {
    static constexpr std::size_t kCapacity = 1000;
    CopyBatch() : items(static_cast<const bson_t**>(bson_malloc0(kCapacity * sizeof(bson_t*)))) {}
    ~CopyBatch() {
        clear();
        bson_free(items);
    }
    CopyBatch(const CopyBatch&) = delete;
    CopyBatch& operator=(const CopyBatch&) = delete;
    void clear() {
        for (std::size_t i = 0; i < size; ++i) bson_destroy(const_cast<bson_t*>(items[i]));
        size = 0;
    }
    const bson_t** items;
    std::size_t size = 0;
};

// Inserts what the target lacks; a document already there (same _id or same unique key) is
// left as it is. Returns how many were added.
std::int64_t insert_missing(mongoc_collection_t* target, CopyBatch& batch) {
    if (batch.size == 0) return 0;
    Bson opts, reply;
    BSON_APPEND_BOOL(&opts, "ordered", false);
    BSON_APPEND_BOOL(&opts, "validate", false);
    bson_error_t error;
    const bool ok =
        mongoc_collection_insert_many(target, batch.items, batch.size, &opts, &reply, &error);
    const auto size = static_cast<std::int64_t>(batch.size);
    batch.clear();
    if (ok) return size;
    std::int64_t inserted = 0;
    bool other = false;
    bson_iter_t it, errors;
    if (bson_iter_init_find(&it, &reply, "insertedCount")) inserted = bson_iter_as_int64(&it);
    if (bson_iter_init_find(&it, &reply, "writeErrors") && BSON_ITER_HOLDS_ARRAY(&it) &&
        bson_iter_recurse(&it, &errors)) {
        while (bson_iter_next(&errors)) {
            bson_iter_t code;
            if (!BSON_ITER_HOLDS_DOCUMENT(&errors) || !bson_iter_recurse(&errors, &code) ||
                !bson_iter_find(&code, "code") || bson_iter_as_int64(&code) != kDuplicateKey)
                other = true;
        }
    } else {
        other = true;
    }
    if (bson_iter_init_find(&it, &reply, "writeConcernErrors")) other = true;
    if (other) raise(error);
    return inserted;
}

}  // namespace

void ensure_indexes() {
    retrying_once([&] {
        Lease lease;
        ensure_indexes_on(lease.client());
    });
}

void check_archive(int timeout_ms) {
    std::string uri;
    bool external = false;
    {
        std::lock_guard lock(g_pool_mutex);
        uri = g_pool ? g_uri : config().db_uri();
        external = g_pool ? g_external : config().external_archive();
    }
    OwnClient client(uri, external, timeout_ms);
    Bson command, reply;
    BSON_APPEND_INT32(&command, "ping", 1);
    bson_error_t error;
    if (!mongoc_client_command_simple(client.get, config().db_name.c_str(), &command, nullptr,
                                      &reply, &error))
        raise(error);
}

std::string archive_uri_problem(const std::string& text) {
    mongoc_init_once();
    ArchiveUriParts parts;
    try {
        parts = split_archive_uri(text);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    bson_error_t error;
    mongoc_uri_t* uri = mongoc_uri_new_with_error(text.c_str(), &error);
    if (uri) {
        mongoc_uri_destroy(uri);
        return {};
    }
    std::string reason = error.message;
    // Should the driver quote the user information, the reason goes unsaid.
    if (reason.find('@') != std::string::npos ||
        (!parts.password.empty() && reason.find(parts.password) != std::string::npos))
        reason.clear();
    return reason.empty() ? std::string("连接地址无效") : "连接地址无效: " + reason;
}

bool login_refused(const MongoError& e) {
    return (e.domain() == MONGOC_ERROR_CLIENT && e.code() == MONGOC_ERROR_CLIENT_AUTHENTICATE) ||
           (e.server_refused() && e.code() == 18);
}

std::vector<CollectionCopy> copy_archive(const ArchiveEndpoint& from, const ArchiveEndpoint& to,
                                         const std::function<void(const CollectionCopy&)>& done) {
    OwnClient source(from.uri, from.external);
    OwnClient target(to.uri, to.external);
    // Unique keys hold in the target before anything arrives.
    ensure_indexes_on(target.get);
    std::vector<CollectionCopy> result;
    for (const char* name : kCollections) {
        CollectionCopy copy;
        copy.collection = name;
        copy.source = count_all(source, name);
        copy.target_before = count_all(target, name);
        CollectionHandle in(source.collection(name));
        CollectionHandle out(target.collection(name));
        Bson filter, opts;
        BSON_APPEND_INT32(&opts, "batchSize", 1000);
        mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(in.get, &filter, &opts, nullptr);
        CopyBatch batch;
        try {
            const bson_t* doc = nullptr;
            while (mongoc_cursor_next(cursor, &doc)) {
                batch.items[batch.size++] = bson_copy(doc);
                if (batch.size == CopyBatch::kCapacity)
                    copy.added += insert_missing(out.get, batch);
            }
            bson_error_t error;
            if (mongoc_cursor_error(cursor, &error)) raise(error);
            copy.added += insert_missing(out.get, batch);
        } catch (...) {
            mongoc_cursor_destroy(cursor);
            throw;
        }
        mongoc_cursor_destroy(cursor);
        copy.target_after = count_all(target, name);
        if (done) done(copy);
        result.push_back(copy);
    }
    return result;
}

// ---- topics ----

namespace {

void transform_one(json& topic) {
    if (!topic.is_object()) return;
    for (const char* field : {"modify_time", "stick_time", "create_time"}) {
        auto it = topic.find(field);
        if (it == topic.end() || is_json_date(*it)) continue;  // already converted
        std::optional<std::int64_t> instant;
        if (it->is_string()) instant = parse_iso_datetime_ms(it->get_ref<const std::string&>());
        if (!instant)
            throw std::invalid_argument(
                fmt::format("无法解析时间字段 {}: {}", field, it->dump().substr(0, 80)));
        *it = json_date_ms(*instant);
    }
}

// One attempt at the unordered insert: (total, duplicated).
std::pair<std::int64_t, std::int64_t> insert_topics(const char* collection,
                                                    const bson_t** documents, std::size_t n,
                                                    const bson_t* opts) {
    Lease lease;
    CollectionHandle coll(lease.collection(collection));
    Bson reply;
    bson_error_t error;
    const bool ok = mongoc_collection_insert_many(coll.get, documents, n, opts, &reply, &error);
    const auto total = static_cast<std::int64_t>(n);
    if (ok) return {total, 0};

    std::int64_t duplicated = 0;
    bool other_failure = false;
    std::string first_other;
    bson_iter_t it, errors;
    if (bson_iter_init_find(&it, &reply, "writeErrors") && BSON_ITER_HOLDS_ARRAY(&it) &&
        bson_iter_recurse(&it, &errors)) {
        while (bson_iter_next(&errors)) {
            bson_iter_t entry;
            std::int32_t code = 0;
            std::string message;
            if (BSON_ITER_HOLDS_DOCUMENT(&errors) && bson_iter_recurse(&errors, &entry)) {
                while (bson_iter_next(&entry)) {
                    if (std::strcmp(bson_iter_key(&entry), "code") == 0)
                        code = static_cast<std::int32_t>(bson_iter_as_int64(&entry));
                    else if (std::strcmp(bson_iter_key(&entry), "errmsg") == 0 &&
                             BSON_ITER_HOLDS_UTF8(&entry))
                        message = bson_iter_utf8(&entry, nullptr);
                }
            }
            if (code == kDuplicateKey)
                ++duplicated;
            else if (!other_failure) {
                other_failure = true;
                first_other = message;
                error.code = static_cast<std::uint32_t>(code);
            }
        }
    } else {
        other_failure = true;  // no per-document errors: the whole insert failed
    }
    bson_iter_t wce;
    if (bson_iter_init_find(&wce, &reply, "writeConcernErrors") && BSON_ITER_HOLDS_ARRAY(&wce)) {
        std::uint32_t len = 0;
        const std::uint8_t* data = nullptr;
        bson_iter_array(&wce, &len, &data);
        if (len > 5) other_failure = true;  // a non-empty array
    }
    if (other_failure) {
        if (!first_other.empty())
            throw MongoError(first_other, MONGOC_ERROR_SERVER, error.code, true);
        raise(error);
    }
    return {total, duplicated};
}

// One unordered insert of the given topics into one collection: (total, duplicated).
std::pair<std::int64_t, std::int64_t> save_into(const char* collection,
                                                const std::vector<json*>& topics) {
    for (json* t : topics) transform_one(*t);
    // A plain array: bson_t's alignment attribute rules out std::vector<bson_t*>.
    struct Documents {
        explicit Documents(std::size_t n)
            : items(static_cast<const bson_t**>(bson_malloc0(n * sizeof(bson_t*)))) {}
        ~Documents() {
            for (std::size_t i = 0; i < size; ++i) bson_destroy(const_cast<bson_t*>(items[i]));
            bson_free(items);
        }
        const bson_t** items;
        std::size_t size = 0;
    } docs(topics.size());
    for (json* t : topics) docs.items[docs.size++] = to_bson(*t);

    Bson opts;
    BSON_APPEND_BOOL(&opts, "ordered", false);
    // Web app data may hold "$" or "." in keys; the driver must pass them as they are.
    BSON_APPEND_BOOL(&opts, "validate", false);

    // Safe to send again: a document the first attempt stored is only a duplicate now.
    return retrying_once([&] { return insert_topics(collection, docs.items, docs.size, &opts); });
}

template <class Batch>
std::pair<std::int64_t, std::int64_t> save_batch(Batch& topics) {
    std::vector<json*> questions, talks;
    for (json& t : topics) {
        if (!t.is_object()) continue;
        auto type = t.find("type");
        if (type == t.end() || !type->is_string()) continue;
        if (*type == "q&a")
            questions.push_back(&t);
        else if (*type == "talk")
            talks.push_back(&t);
    }
    std::pair<std::int64_t, std::int64_t> result{0, 0};
    for (auto [name, list] : {std::pair{"qa", &questions}, std::pair{"talk", &talks}}) {
        if (list->empty()) continue;
        const auto [total, duplicated] = save_into(name, *list);
        result.first += total;
        result.second += duplicated;
    }
    return result;
}

}  // namespace

json& RecordTransformer::transform_time_field(json& topics) {
    if (topics.is_array())
        for (json& t : topics) transform_one(t);
    else
        transform_one(topics);
    return topics;
}

std::vector<json>& RecordTransformer::transform_time_field(std::vector<json>& topics) {
    for (json& t : topics) transform_one(t);
    return topics;
}

std::pair<std::int64_t, std::int64_t> bulk_save_topics(json& topics) {
    if (!topics.is_array()) throw std::invalid_argument("topics must be a list");
    return save_batch(topics);
}

std::pair<std::int64_t, std::int64_t> bulk_save_topics(std::vector<json>& topics) {
    return save_batch(topics);
}

// ---- accounts ----

bool account_exist(std::int64_t user_id) {
    Bson filter;
    BSON_APPEND_INT64(&filter, "user_id", user_id);
    return count("account", &filter) > 0;
}

void save_account(const Account& account) {
    Bson filter, opts, reply;
    BSON_APPEND_INT64(&filter, "user_id", account.user_id);
    BSON_APPEND_BOOL(&opts, "upsert", true);
    const BsonPtr doc(to_bson(account.to_document()));
    retrying_once([&] {
        Lease lease;
        CollectionHandle coll(lease.collection("account"));
        bson_reinit(&reply);
        bson_error_t error;
        if (!mongoc_collection_replace_one(coll.get, &filter, doc.get(), &opts, &reply, &error))
            raise(error);
    });
}

std::vector<std::int64_t> list_owner_id() {
    Bson filter, projection;
    BSON_APPEND_BOOL(&filter, "owner", true);
    BSON_APPEND_INT32(&projection, "user_id", 1);
    BSON_APPEND_INT32(&projection, "_id", 0);
    auto stream = find("account", &filter, 0, 0, nullptr, 0, &projection);
    std::vector<std::int64_t> ids;
    while (auto doc = stream.next()) {
        auto it = doc->find("user_id");
        if (it != doc->end() && it->is_number_integer()) ids.push_back(it->get<std::int64_t>());
    }
    return ids;
}

// ---- links ----

std::vector<PlanetLink> list_planet_links() {
    Bson filter;
    auto stream = find("links", &filter, 0, 0, "last_used", -1);
    std::vector<PlanetLink> links;
    while (auto doc = stream.next()) links.push_back(PlanetLink::from_document(*doc));
    return links;
}

void add_planet_link(const PlanetLink& link) {
    const BsonPtr doc(to_bson(link.to_document()));
    int attempt = 0;
    const bool stored = retrying_once([&] {
        ++attempt;
        Lease lease;
        CollectionHandle coll(lease.collection("links"));
        Bson reply;
        bson_error_t error;
        if (mongoc_collection_insert_one(coll.get, doc.get(), nullptr, &reply, &error)) return true;
        if (error.code != kDuplicateKey) raise(error);
        if (attempt == 1) return false;
        // The attempt whose reply was lost may have stored this very link: that is no duplicate.
        const std::int64_t same = mongoc_collection_count_documents(coll.get, doc.get(), nullptr,
                                                                    nullptr, nullptr, &error);
        if (same < 0) raise(error);
        return same > 0;
    });
    if (!stored)
        throw std::invalid_argument(fmt::format("星球 {} 的名称或链接已经存在", link.name));
}

void update_planet_link_time(const std::string& name) {
    Bson filter, update, reply;
    BSON_APPEND_UTF8(&filter, "name", name.c_str());
    bson_t set;
    BSON_APPEND_DOCUMENT_BEGIN(&update, "$set", &set);
    BSON_APPEND_DATE_TIME(&set, "last_used", QDateTime::currentMSecsSinceEpoch());
    bson_append_document_end(&update, &set);
    retrying_once([&] {
        Lease lease;
        CollectionHandle coll(lease.collection("links"));
        bson_error_t error;
        bson_reinit(&reply);
        if (!mongoc_collection_update_one(coll.get, &filter, &update, nullptr, &reply, &error))
            raise(error);
    });
}

void delete_planet_link(const std::string& name) {
    Bson filter, reply;
    BSON_APPEND_UTF8(&filter, "name", name.c_str());
    retrying_once([&] {
        Lease lease;
        CollectionHandle coll(lease.collection("links"));
        bson_error_t error;
        bson_reinit(&reply);
        if (!mongoc_collection_delete_one(coll.get, &filter, nullptr, &reply, &error)) raise(error);
    });
}

// ---- searches ----

SearchResults<Talk> search_talk(const std::string& keyword, std::int64_t skip, std::int64_t limit,
                                std::int64_t group_id, bool only_owner,
                                const ExtraConditions& extra, Sorting sorting) {
    Bson filter;
    talk_filter(&filter, keyword, group_id, only_owner, extra);
    return SearchResults<Talk>(
        find("talk", &filter, skip, limit, "create_time", static_cast<int>(sorting)));
}

std::int64_t count_talk(const std::string& keyword, std::int64_t group_id, bool only_owner,
                        const ExtraConditions& extra) {
    Bson filter;
    talk_filter(&filter, keyword, group_id, only_owner, extra);
    return count("talk", &filter);
}

SearchResults<Qa> search_qa(const std::string& keyword, std::int64_t skip, std::int64_t limit,
                            std::int64_t group_id, const ExtraConditions& extra, Sorting sorting) {
    Bson filter;
    qa_filter(&filter, keyword, group_id, extra);
    return SearchResults<Qa>(
        find("qa", &filter, skip, limit, "create_time", static_cast<int>(sorting)));
}

std::int64_t count_qa(const std::string& keyword, std::int64_t group_id,
                      const ExtraConditions& extra) {
    Bson filter;
    qa_filter(&filter, keyword, group_id, extra);
    return count("qa", &filter);
}

std::vector<std::string> list_columns(std::int64_t group_id) {
    const json pipeline = json::array({
        {{"$match", {{"group.group_id", group_id}}}},
        {{"$unwind", "$columns"}},
        {{"$group",
          {{"_id", "$group.group_id"}, {"column_names", {{"$addToSet", "$columns.name"}}}}}},
        {{"$project", {{"_id", 0}, {"group_id", "$_id"}, {"column_names", 1}}}},
    });
    const BsonPtr command(to_bson(json{{"pipeline", pipeline}}));
    return retrying_once([&] {
        Lease lease;
        CollectionHandle coll(lease.collection("talk"));
        mongoc_cursor_t* cursor = mongoc_collection_aggregate(coll.get, MONGOC_QUERY_NONE,
                                                              command.get(), nullptr, nullptr);
        std::vector<std::string> names;
        const bson_t* doc = nullptr;
        bool first = true;
        while (mongoc_cursor_next(cursor, &doc)) {
            if (!first) continue;  // drain the cursor; only the first group counts
            first = false;
            const json result = to_json(doc);
            auto it = result.find("column_names");
            if (it != result.end() && it->is_array())
                for (const auto& name : *it)
                    if (name.is_string()) names.push_back(name.get<std::string>());
        }
        bson_error_t error;
        const bool failed = mongoc_cursor_error(cursor, &error);
        mongoc_cursor_destroy(cursor);
        if (failed) raise(error);
        return names;
    });
}
