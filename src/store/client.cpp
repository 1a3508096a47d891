#include "store/client.h"

#include <mutex>

#include "core/config.h"
#include "store/bson_convert.h"

using nlohmann::json;

namespace store_internal {

std::shared_ptr<spdlog::logger> logger() { return get_logger("repository"); }

namespace {

constexpr std::int32_t kExternalSelectionTimeoutMs = 3000;

std::mutex g_pool_mutex;
mongoc_client_pool_t* g_pool = nullptr;
std::string g_uri;  // what the pool was made from (guarded by g_pool_mutex)
bool g_external = false;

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

}  // namespace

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

namespace {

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

std::int64_t count_once(const char* collection, const bson_t* filter) {
    Lease lease;
    CollectionHandle coll(lease.collection(collection));
    bson_error_t error;
    const std::int64_t n =
        mongoc_collection_count_documents(coll.get, filter, nullptr, nullptr, nullptr, &error);
    if (n < 0) raise(error);
    return n;
}

}  // namespace

Lease::Lease() : _pool(pool()), _client(mongoc_client_pool_pop(_pool)) {}

Lease::~Lease() {
    if (_client) mongoc_client_pool_push(_pool, _client);
}

mongoc_collection_t* Lease::collection(const char* name) {
    return mongoc_client_get_collection(_client, config().db_name.c_str(), name);
}

OwnClient::OwnClient(const std::string& text, bool external, int timeout_ms) {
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

mongoc_collection_t* OwnClient::collection(const char* name) {
    return mongoc_client_get_collection(get, config().db_name.c_str(), name);
}

std::int64_t count(const char* collection, const bson_t* filter) {
    return retrying_once([&] { return count_once(collection, filter); });
}

}  // namespace store_internal

using namespace store_internal;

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

DocumentStream store_internal::find(const char* collection, const bson_t* filter, std::int64_t skip,
                                    std::int64_t limit, const char* sort_field, int direction,
                                    const bson_t* projection) {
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
