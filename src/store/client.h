#pragma once

// The store's connection to the database: the pool of clients and the small owners of
// libmongoc's objects, shared by the store's own sources (no other layer includes this).

#include <mongoc/mongoc.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/log.h"
#include "store/repository.h"

namespace store_internal {

std::shared_ptr<spdlog::logger> logger();

constexpr std::int32_t kDuplicateKey = 11000;
inline const std::array<const char*, 5> kCollections{"qa", "talk", "account", "setting", "links"};

// Whether the server answered with a refusal (as opposed to a connection that failed).
bool server_refused(const bson_error_t& error);
[[noreturn]] void raise(const bson_error_t& error);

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
mongoc_uri_t* make_uri(const std::string& text, bool external);

// One client taken from the pool for one operation (or one stream of results).
class Lease {
public:
    Lease();
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    mongoc_collection_t* collection(const char* name);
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

// A client of its own, outside the pool, for a check or a copy.
struct OwnClient {
    OwnClient(const std::string& text, bool external, int timeout_ms = 0);
    ~OwnClient() { mongoc_client_destroy(get); }
    OwnClient(const OwnClient&) = delete;
    OwnClient& operator=(const OwnClient&) = delete;
    mongoc_collection_t* collection(const char* name);
    mongoc_client_t* get;
};

// count_documents on the pool, once more after a dropped connection.
std::int64_t count(const char* collection, const bson_t* filter);

// A find on the pool whose results are read as they come.
DocumentStream find(const char* collection, const bson_t* filter, std::int64_t skip,
                    std::int64_t limit, const char* sort_field, int direction,
                    const bson_t* projection = nullptr);

// The program's indexes on one client's database; `before_keyword_indexes` runs before the
// keyword indexes, which may take long on a large archive.
void ensure_indexes_on(mongoc_client_t* client,
                       const std::function<void()>& before_keyword_indexes = {});

}  // namespace store_internal
