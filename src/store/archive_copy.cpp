#include "store/client.h"

#include <mongoc/mongoc.h>

#include <cstdint>
#include <functional>
#include <vector>

using namespace store_internal;

namespace {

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
