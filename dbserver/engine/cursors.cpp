// Cursors and the read commands: find, getMore, killCursors, count, distinct.
#include <algorithm>
#include <map>
#include <random>

#include "engine_impl.h"

namespace dbs {

namespace {

const size_t kBatchBytes = 16 * 1024 * 1024 - 64 * 1024;

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool Engine::Impl::next_batch(Conn& c, Cursor& cur, int64_t max_docs, std::vector<Doc>& out,
                              bool later_snapshot) {
    size_t bytes = 0;
    if (cur.stream) {
        Doc d;
        while (!cur.stream_done && static_cast<int64_t>(out.size()) < max_docs &&
               bytes < kBatchBytes) {
            if (!cur.stream->next(c, later_snapshot, d)) {
                cur.stream_done = true;
                break;
            }
            bytes += d.size();
            out.push_back(std::move(d));
        }
        return cur.stream_done;
    }
    std::shared_ptr<CollInfo> coll_info = coll(cur.db, cur.coll);
    if (!coll_info || coll_info->id != cur.coll_id) return true;  // dropped meanwhile
    while (static_cast<int64_t>(out.size()) < max_docs && bytes < kBatchBytes) {
        if (cur.limit == 0 || cur.pos >= cur.rids.size()) break;
        Doc d;
        if (!load(c, *coll_info, cur.rids[cur.pos++], d)) continue;
        // Since the records were chosen a document may have changed: it must still match.
        bool match = later_snapshot
                         ? !cur.filter || cur.filter->matches(d.view())
                         : !cur.matcher || cur.matcher->matches_except(d.view(), cur.covered);
        if (!match) continue;
        if (cur.skip > 0) {
            --cur.skip;
            continue;
        }
        if (cur.projection) d = cur.projection->apply(d.view());
        bytes += d.size();
        out.push_back(std::move(d));
        if (cur.limit > 0) --cur.limit;
    }
    return cur.limit == 0 || cur.pos >= cur.rids.size();
}

std::shared_ptr<Cursor> Engine::Impl::drop_cursor(int64_t id) {
    auto it = cursors.find(id);
    if (it == cursors.end()) return nullptr;
    std::shared_ptr<Cursor> c = std::move(it->second);
    cursors.erase(it);
    cursor_bytes_total -= std::min(cursor_bytes_total, c->bytes);
    return c;
}

int64_t Engine::Impl::register_cursor(std::shared_ptr<Cursor> cur, const OpContext& op) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    // Record ids and the stream's buffers: what stays in memory until the cursor ends.
    cur->bytes = sizeof(Cursor) + cur->rids.capacity() * sizeof(int64_t) +
                 (cur->stream ? cur->stream->held_bytes() : 0);
    std::lock_guard lk(cursor_mu);
    if (op.connection != 0) {
        size_t open = 0;
        for (const auto& [id, c] : cursors) open += c->owner == op.connection;
        if (open >= options.max_cursors_per_client) {
            fail(96, "OperationFailed",
                 "too many open cursors on this connection (at most " +
                     std::to_string(options.max_cursors_per_client) +
                     "); close the cursors that are no longer needed");
        }
    }
    if (cursors.size() >= options.max_cursors) {
        fail(96, "OperationFailed",
             "too many open cursors on this server (at most " +
                 std::to_string(options.max_cursors) +
                 "); close the cursors that are no longer needed");
    }
    if (cursor_bytes_total + cur->bytes > options.cursor_bytes) {
        fail(146, "ExceededMemoryLimit",
             "open cursors would hold more than " + std::to_string(options.cursor_bytes) +
                 " bytes; close the cursors that are no longer needed");
    }
    int64_t id;
    do {
        id = static_cast<int64_t>(rng() >> 1);
    } while (id == 0 || cursors.count(id));
    cur->id = id;
    cur->owner = op.connection;
    cur->in_session = op.session;
    cur->last_used_ns = now_ns();
    cursor_bytes_total += cur->bytes;
    cursors[id] = std::move(cur);
    return id;
}

void Engine::Impl::reap_cursors() {
    const int64_t oldest =
        now_ns() -
        std::chrono::duration_cast<std::chrono::nanoseconds>(options.cursor_idle).count();
    std::vector<std::shared_ptr<Cursor>> gone;  // destroyed outside the lock
    std::lock_guard lk(cursor_mu);
    for (auto it = cursors.begin(); it != cursors.end();) {
        std::unique_lock in_use(it->second->mu, std::try_to_lock);
        if (in_use.owns_lock() && it->second->last_used_ns.load() < oldest) {
            in_use.unlock();
            cursor_bytes_total -= std::min(cursor_bytes_total, it->second->bytes);
            gone.push_back(std::move(it->second));
            it = cursors.erase(it);
        } else {
            ++it;
        }
    }
}

void Engine::Impl::cmd_find(const std::string& db, const bson_t* cmd, bson_t* reply,
                            const OpContext& op) {
    std::string name = collection_arg(cmd, "find");
    bson_t filter, proj;
    bool has_filter = doc_arg(cmd, "find", "filter", &filter);
    bool has_proj = doc_arg(cmd, "find", "projection", &proj);
    SortSpec sort;
    bson_value_t sv;
    if (find_field(cmd, "sort", &sv) && sv.value_type != BSON_TYPE_NULL) {
        bson_t sd;
        if (sv.value_type == BSON_TYPE_DOCUMENT && doc_of(sv, &sd) && bson_count_keys(&sd) == 0) {
        } else {
            sort = SortSpec::parse(sv);
        }
    }
    int64_t skip = int_arg(cmd, "find", "skip", 0);
    int64_t limit = int_arg(cmd, "find", "limit", 0);
    int64_t batch_size = int_arg(cmd, "find", "batchSize", -1);
    bool single_batch = bool_arg(cmd, "find", "singleBatch", false);
    if (skip < 0) {
        fail(51024, "Location51024",
             "BSON field 'skip' value must be >= 0, actual value '" + std::to_string(skip) + "'");
    }
    if (find_field(cmd, "batchSize", &sv) && batch_size < 0) {
        fail(51024, "Location51024",
             "BSON field 'batchSize' value must be >= 0, actual value '" +
                 std::to_string(batch_size) + "'");
    }
    if (limit < 0) {
        // A negative limit asks for one batch of that many.
        limit = limit == INT64_MIN ? INT64_MAX : -limit;
        single_batch = true;
    }
    BsonBuf empty;
    auto matcher = std::make_shared<Matcher>(has_filter ? &filter : empty.get());
    auto projection = has_proj ? std::make_shared<Projection>(&proj, false) : nullptr;
    if (projection && projection->empty()) projection.reset();
    const std::string ns = db + "." + name;

    Impl::ReadScope rs(*this);
    auto c = coll(db, name);
    if (!c) {
        append_cursor(reply, 0, ns, {}, true);
        return;
    }
    Plan p = plan(*rs.conn, *c, *matcher, sort, skip, limit);
    auto cur = std::make_shared<Cursor>();
    cur->db = db;
    cur->coll = name;
    cur->ns = ns;
    cur->coll_id = c->id;
    cur->rids = std::move(p.rids);
    cur->filter = matcher;
    if (p.residual) {
        cur->matcher = matcher;
        cur->covered = p.covered;
        cur->skip = skip;
        cur->limit = limit > 0 ? limit : -1;
    }
    cur->projection = projection;
    int64_t first = batch_size >= 0 ? batch_size : kDefaultFirstBatch;
    if (limit > 0 && (batch_size < 0 || limit < first)) first = std::min(first, limit);
    if (single_batch && limit > 0 && batch_size < 0) first = limit;
    std::vector<Doc> batch;
    bool done = next_batch(*rs.conn, *cur, first, batch);
    int64_t id = 0;
    if (!done && !single_batch) id = register_cursor(cur, op);
    append_cursor(reply, id, ns, batch, true);
}

void Engine::Impl::cmd_get_more(const std::string& db, const bson_t* cmd, bson_t* reply) {
    bson_iter_t it;
    bson_iter_init(&it, cmd);
    bson_iter_next(&it);
    int64_t id = 0;
    if (!number_as_int64(value_of(it), &id)) {
        type_mismatch(std::string("BSON field 'getMore.getMore' is the wrong type '") +
                      type_name(bson_iter_type(&it)) + "', expected type 'long'");
    }
    bson_value_t cv;
    if (!find_field(cmd, "collection", &cv)) {
        fail(40414, "Location40414",
             "BSON field 'getMore.collection' is missing but a required field");
    }
    if (cv.value_type != BSON_TYPE_UTF8) {
        wrong_type("getMore", "collection", cv.value_type, "string");
    }
    int64_t batch_size = int_arg(cmd, "getMore", "batchSize", 0);
    if (batch_size < 0) {
        fail(51024, "Location51024",
             "BSON field 'batchSize' value must be >= 0, actual value '" +
                 std::to_string(batch_size) + "'");
    }
    const std::string ns = db + "." + std::string(cv.value.v_utf8.str, cv.value.v_utf8.len);
    std::shared_ptr<Cursor> cur;
    {
        std::lock_guard lk(cursor_mu);
        auto found = cursors.find(id);
        if (found != cursors.end()) cur = found->second;
    }
    if (!cur) fail(43, "CursorNotFound", "cursor id " + std::to_string(id) + " not found");
    if (cur->ns != ns) {
        fail(13, "Unauthorized",
             "Requested getMore on namespace '" + ns +
                 "', but cursor belongs to a different namespace " + cur->ns);
    }
    std::unique_lock cl(cur->mu, std::try_to_lock);
    if (!cl.owns_lock())
        fail(143, "CursorInUse", "cursor id " + std::to_string(id) + " is already in use");
    std::vector<Doc> batch;
    bool done;
    try {
        Impl::ReadScope rs(*this);
        done = next_batch(*rs.conn, *cur, batch_size > 0 ? batch_size : INT64_MAX, batch, true);
    } catch (...) {
        // A failed batch leaves the cursor's stages half way: it cannot go on.
        std::lock_guard lk(cursor_mu);
        drop_cursor(id);
        throw;
    }
    cur->last_used_ns = now_ns();
    if (done) {
        std::lock_guard lk(cursor_mu);
        drop_cursor(id);
    }
    append_cursor(reply, done ? 0 : id, ns, batch, false);
}

void Engine::Impl::cmd_kill_cursors(const std::string& db, const bson_t* cmd, bson_t* reply) {
    std::string name = collection_arg(cmd, "killCursors");
    bson_value_t v;
    if (!find_field(cmd, "cursors", &v)) {
        fail(40414, "Location40414",
             "BSON field 'killCursors.cursors' is missing but a required field");
    }
    if (v.value_type != BSON_TYPE_ARRAY)
        wrong_type("killCursors", "cursors", v.value_type, "array");
    bson_t arr;
    doc_of(v, &arr);
    BsonBuf killed, not_found;
    int nk = 0, nn = 0;
    bson_iter_t it;
    bson_iter_init(&it, &arr);
    const std::string ns = db + "." + name;
    while (bson_iter_next(&it)) {
        int64_t id = 0;
        if (!number_as_int64(value_of(it), &id)) {
            type_mismatch("BSON field 'killCursors.cursors' must hold longs");
        }
        bool found = false;
        std::shared_ptr<Cursor> gone;  // destroyed outside the lock
        {
            std::lock_guard lk(cursor_mu);
            auto f = cursors.find(id);
            if (f != cursors.end() && f->second->ns == ns) {
                gone = drop_cursor(id);
                found = true;
            }
        }
        std::string k = std::to_string(found ? nk++ : nn++);
        BSON_APPEND_INT64(found ? killed.get() : not_found.get(), k.c_str(), id);
    }
    BSON_APPEND_ARRAY(reply, "cursorsKilled", killed.get());
    BSON_APPEND_ARRAY(reply, "cursorsNotFound", not_found.get());
    BsonBuf none;
    BSON_APPEND_ARRAY(reply, "cursorsAlive", none.get());
    BSON_APPEND_ARRAY(reply, "cursorsUnknown", none.get());
}

void Engine::Impl::cmd_count(const std::string& db, const bson_t* cmd, bson_t* reply) {
    std::string name = collection_arg(cmd, "count");
    bson_t query;
    bool has_query = doc_arg(cmd, "count", "query", &query);
    int64_t skip = int_arg(cmd, "count", "skip", 0);
    int64_t limit = int_arg(cmd, "count", "limit", 0);
    if (skip < 0) {
        fail(51024, "Location51024",
             "BSON field 'skip' value must be >= 0, actual value '" + std::to_string(skip) + "'");
    }
    if (limit < 0) limit = -limit;
    BsonBuf empty;
    Matcher m(has_query ? &query : empty.get());
    Impl::ReadScope rs(*this);
    auto c = coll(db, name);
    int64_t n = c ? count(*rs.conn, *c, m, skip, limit) : 0;
    if (n <= INT32_MAX) {
        BSON_APPEND_INT32(reply, "n", static_cast<int32_t>(n));
    } else {
        BSON_APPEND_INT64(reply, "n", n);
    }
}

void Engine::Impl::cmd_distinct(const std::string& db, const bson_t* cmd, bson_t* reply) {
    std::string name = collection_arg(cmd, "distinct");
    bson_value_t kv;
    if (!find_field(cmd, "key", &kv)) {
        fail(40414, "Location40414", "BSON field 'distinct.key' is missing but a required field");
    }
    if (kv.value_type != BSON_TYPE_UTF8) wrong_type("distinct", "key", kv.value_type, "string");
    std::string key(kv.value.v_utf8.str, kv.value.v_utf8.len);
    if (key.empty()) bad_value("FieldPath cannot be constructed with empty string");
    auto parts = split_path(key);
    bson_t query;
    BsonBuf empty;
    bool has_query = doc_arg(cmd, "distinct", "query", &query);
    Matcher m(has_query ? &query : empty.get());

    // Values in BSON order, equal ones (5, 5L, 5.0) once; array elements count one by one.
    std::map<std::string, Val> values;
    size_t bytes = 0;
    {
        Impl::ReadScope rs(*this);
        auto c = coll(db, name);
        if (c) {
            Doc d;
            for (int64_t rid : matching(*rs.conn, *c, m, 0)) {
                if (!load(*rs.conn, *c, rid, d)) continue;
                PathValues pv;
                collect_path(d.view(), parts, pv);
                std::vector<bson_value_t> found;
                for (const auto& v : pv.values) {
                    bson_t arr;
                    bson_iter_t it;
                    if (v.value_type == BSON_TYPE_ARRAY && doc_of(v, &arr) &&
                        bson_iter_init(&it, &arr)) {
                        while (bson_iter_next(&it)) found.push_back(value_of(it));
                    } else if (v.value_type != BSON_TYPE_ARRAY) {
                        found.push_back(v);
                    }
                }
                for (const auto& v : found) {
                    auto [pos, fresh] = values.try_emplace(key_string(v));
                    if (!fresh) continue;
                    pos->second = Val(v);
                    bytes += pos->first.size() + 16;
                    if (bytes > static_cast<size_t>(kMaxDocSize)) {
                        fail(17217, "Location17217", "distinct too big, 16mb cap");
                    }
                }
            }
        }
    }
    bson_t arr;
    bson_append_array_begin(reply, "values", -1, &arr);
    size_t i = 0;
    for (const auto& [k, v] : values) {
        std::string idx = std::to_string(i++);
        bson_value_t bv = v.get();
        bson_append_value(&arr, idx.c_str(), -1, &bv);
    }
    bson_append_array_end(reply, &arr);
}

}  // namespace dbs
