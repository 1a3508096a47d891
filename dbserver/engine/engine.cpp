#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "engine_impl.h"

namespace dbs {

// ---------------------------------------------------------------- argument helpers

bool find_field(const bson_t* cmd, const char* key, bson_value_t* out) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, cmd, key)) return false;
    *out = value_of(it);
    return true;
}

namespace {

void check_collection_name(const std::string& db, const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos ||
        name.find('$') != std::string::npos || name.size() > 200) {
        fail(73, "InvalidNamespace", "Invalid namespace specified '" + db + "." + name + "'");
    }
}

void check_db_name(const std::string& db) {
    if (db.empty() || db.size() > 63 ||
        db.find_first_of(std::string("/\\. \"$*<>:|?\0", 13)) != std::string::npos) {
        fail(73, "InvalidNamespace", "Invalid database name: '" + db + "'");
    }
}

}  // namespace

void wrong_type(const char* cmd_name, const char* key, bson_type_t got, const char* expected) {
    type_mismatch(std::string("BSON field '") + cmd_name + "." + key + "' is the wrong type '" +
                  type_name(got) + "', expected type '" + expected + "'");
}

std::string collection_arg(const bson_t* cmd, const char* cmd_name) {
    bson_iter_t it;
    if (!bson_iter_init(&it, cmd) || !bson_iter_next(&it)) bad_value("empty command");
    if (bson_iter_type(&it) != BSON_TYPE_UTF8) {
        fail(73, "InvalidNamespace",
             std::string("collection name has invalid type ") + type_name(bson_iter_type(&it)));
    }
    uint32_t len = 0;
    const char* s = bson_iter_utf8(&it, &len);
    (void)cmd_name;
    return std::string(s, len);
}

int64_t int_arg(const bson_t* cmd, const char* cmd_name, const char* key, int64_t def) {
    bson_value_t v;
    if (!find_field(cmd, key, &v) || v.value_type == BSON_TYPE_NULL) return def;
    int64_t n = 0;
    if (!is_number(v.value_type)) wrong_type(cmd_name, key, v.value_type, "long");
    if (!number_as_int64(v, &n)) {
        double d = number_as_double(v);
        if (!std::isfinite(d)) bad_value(std::string("'") + key + "' must be a finite number");
        n = d > 9e18 ? INT64_MAX : d < -9e18 ? INT64_MIN : static_cast<int64_t>(d);
    }
    return n;
}

bool bool_arg(const bson_t* cmd, const char* cmd_name, const char* key, bool def) {
    bson_value_t v;
    if (!find_field(cmd, key, &v) || v.value_type == BSON_TYPE_NULL) return def;
    if (v.value_type == BSON_TYPE_BOOL) return v.value.v_bool;
    if (is_number(v.value_type)) return number_as_double(v) != 0;
    wrong_type(cmd_name, key, v.value_type, "bool");
}

bool doc_arg(const bson_t* cmd, const char* cmd_name, const char* key, bson_t* out) {
    bson_value_t v;
    if (!find_field(cmd, key, &v) || v.value_type == BSON_TYPE_NULL) return false;
    if (v.value_type != BSON_TYPE_DOCUMENT) wrong_type(cmd_name, key, v.value_type, "object");
    if (!doc_of(v, out)) bad_value(std::string("invalid document in '") + key + "'");
    return true;
}

void append_cursor(bson_t* reply, int64_t id, const std::string& ns, const std::vector<Doc>& batch,
                   bool first) {
    bson_t cur, arr;
    bson_append_document_begin(reply, "cursor", -1, &cur);
    bson_append_array_begin(&cur, first ? "firstBatch" : "nextBatch", -1, &arr);
    char buf[16];
    for (size_t i = 0; i < batch.size(); ++i) {
        const char* k;
        size_t kl = bson_uint32_to_string(static_cast<uint32_t>(i), &k, buf, sizeof buf);
        bson_append_document(&arr, k, static_cast<int>(kl), batch[i].view());
    }
    bson_append_array_end(&cur, &arr);
    bson_append_int64(&cur, "id", 2, id);  // always int64, also when 0
    bson_append_utf8(&cur, "ns", 2, ns.data(), static_cast<int>(ns.size()));
    bson_append_document_end(reply, &cur);
}

std::string dup_key_message(const std::string& ns, const IndexInfo& ix,
                            const std::vector<bson_value_t>& values) {
    std::string s =
        "E11000 duplicate key error collection: " + ns + " index: " + ix.name + " dup key: { ";
    for (size_t i = 0; i < ix.fields.size() && i < values.size(); ++i) {
        if (i) s += ", ";
        s += ix.fields[i].first + ": " + render_value(values[i]);
    }
    return s + " }";
}

void append_key_value(bson_t* out, const char* name, const IndexInfo& ix,
                      const std::vector<bson_value_t>& values) {
    bson_t kv;
    bson_append_document_begin(out, name, -1, &kv);
    for (size_t i = 0; i < ix.fields.size() && i < values.size(); ++i) {
        bson_append_value(&kv, ix.fields[i].first.c_str(), -1, &values[i]);
    }
    bson_append_document_end(out, &kv);
}

// ---------------------------------------------------------------- index keys

DocKeys compute_keys(const IndexInfo& ix, const bson_t* doc) {
    DocKeys out;
    std::vector<std::vector<bson_value_t>> per_field(ix.fields.size());
    bool all_missing = true;
    int array_fields = 0;
    for (size_t f = 0; f < ix.fields.size(); ++f) {
        PathValues pv;
        collect_path(doc, ix.parts[f], pv);
        if (!pv.values.empty()) all_missing = false;
        bool mk = false;
        expand_for_keys(pv, per_field[f], &mk);
        if (mk) {
            out.multikey = true;
            if (per_field[f].size() > 1) ++array_fields;
        }
    }
    if (ix.sparse && all_missing) return out;
    if (array_fields > 1) {
        fail(171, "CannotIndexParallelArrays",
             "cannot index parallel arrays [" + ix.fields[1].first + "] [" + ix.fields[0].first +
                 "]");
    }
    // Cartesian product; at most one field has several values.
    std::vector<size_t> idx(ix.fields.size(), 0);
    std::map<std::string, std::vector<bson_value_t>> uniq;
    while (true) {
        std::string key;
        std::vector<bson_value_t> vals;
        for (size_t f = 0; f < per_field.size(); ++f) {
            encode_key(per_field[f][idx[f]], key);
            vals.push_back(per_field[f][idx[f]]);
        }
        uniq.emplace(std::move(key), std::move(vals));
        size_t f = 0;
        for (; f < idx.size(); ++f) {
            if (++idx[f] < per_field[f].size()) break;
            idx[f] = 0;
        }
        if (f == idx.size()) break;
    }
    for (auto& [k, v] : uniq) {
        out.keys.push_back(k);
        out.values.push_back(std::move(v));
    }
    return out;
}

// ---------------------------------------------------------------- set-up

Engine::Engine(const std::filesystem::path& dbpath) : _impl(std::make_unique<Impl>()) {
    std::filesystem::create_directories(dbpath);
    _impl->file = dbpath / "collections.sqlite3";
    _impl->writer = std::make_unique<Conn>(_impl->file, true);
    Conn& w = *_impl->writer;
    w.exec(
        "CREATE TABLE IF NOT EXISTS collections(id INTEGER PRIMARY KEY, db TEXT NOT NULL, "
        "name TEXT NOT NULL, UNIQUE(db, name))");
    w.exec(
        "CREATE TABLE IF NOT EXISTS indexes(id INTEGER PRIMARY KEY, coll INTEGER NOT NULL, "
        "name TEXT NOT NULL, spec BLOB NOT NULL, multikey INTEGER NOT NULL DEFAULT 0, "
        "UNIQUE(coll, name))");
    w.exec(
        "CREATE TABLE IF NOT EXISTS users(db TEXT NOT NULL, user TEXT NOT NULL, doc BLOB NOT "
        "NULL, PRIMARY KEY(db, user))");
    _impl->load_catalog();
}

Engine::~Engine() {
    try {
        close();
    } catch (...) {
    }
}

namespace {

std::shared_ptr<IndexInfo> make_index_info(int64_t id, const bson_t* spec, bool multikey) {
    auto ix = std::make_shared<IndexInfo>();
    ix->id = id;
    ix->spec = Doc(spec);
    ix->table = "x" + std::to_string(id);
    ix->multikey = multikey;
    bson_iter_t it;
    if (bson_iter_init_find(&it, spec, "name") && BSON_ITER_HOLDS_UTF8(&it)) {
        ix->name = bson_iter_utf8(&it, nullptr);
    }
    if (bson_iter_init_find(&it, spec, "unique")) ix->unique = bson_iter_as_bool(&it);
    if (bson_iter_init_find(&it, spec, "sparse")) ix->sparse = bson_iter_as_bool(&it);
    if (bson_iter_init_find(&it, spec, "key") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
        bson_t key;
        doc_of(value_of(it), &key);
        ix->key_pattern = Doc(&key);
        bson_iter_t k;
        bson_iter_init(&k, &key);
        while (bson_iter_next(&k)) {
            double d = is_number(bson_iter_type(&k)) ? number_as_double(value_of(k)) : 1;
            ix->fields.emplace_back(bson_iter_key(&k), d < 0 ? -1 : 1);
        }
    }
    if (ix->name == "_id_") ix->unique = true;
    for (const auto& f : ix->fields) ix->parts.push_back(split_path(f.first));
    return ix;
}

}  // namespace

void Engine::Impl::load_catalog() {
    Conn& w = *writer;
    std::map<int64_t, std::shared_ptr<CollInfo>> by_id;
    {
        Stmt s(w, "SELECT id, db, name FROM collections");
        while (s.step()) {
            auto c = std::make_shared<CollInfo>();
            c->id = s.int64(0);
            c->db = s.text(1);
            c->name = s.text(2);
            c->table = "d" + std::to_string(c->id);
            by_id[c->id] = c;
            catalog[{c->db, c->name}] = c;
        }
    }
    Stmt s(w, "SELECT id, coll, spec, multikey FROM indexes ORDER BY id");
    while (s.step()) {
        auto blob = s.blob(2);
        bson_t spec;
        if (!bson_init_static(&spec, reinterpret_cast<const uint8_t*>(blob.data()), blob.size())) {
            continue;
        }
        auto it = by_id.find(s.int64(1));
        if (it == by_id.end()) continue;
        it->second->indexes.push_back(make_index_info(s.int64(0), &spec, s.int64(3) != 0));
    }
}

std::unique_ptr<Conn> Engine::Impl::lease() {
    {
        std::lock_guard lk(pool_mu);
        if (!pool.empty()) {
            auto c = std::move(pool.back());
            pool.pop_back();
            return c;
        }
    }
    return std::make_unique<Conn>(file, false);
}

void Engine::Impl::give_back(std::unique_ptr<Conn> c) {
    std::lock_guard lk(pool_mu);
    if (pool.size() < 16) pool.push_back(std::move(c));
}

bool Engine::Impl::load(Conn& c, const CollInfo& coll, int64_t rid, Doc& out) {
    Stmt s(c, "SELECT doc FROM " + coll.table + " WHERE rid=?");
    s.bind(1, rid);
    if (!s.step()) return false;
    auto b = s.blob(0);
    out = Doc(std::string(b));
    ++docs_read;
    return true;
}

bool Engine::Impl::stored_matches(Conn& c, const CollInfo& coll, int64_t rid, const Matcher& m,
                                  const std::vector<bool>& skip) {
    Stmt s(c, "SELECT doc FROM " + coll.table + " WHERE rid=?");
    s.bind(1, rid);
    if (!s.step()) return false;
    auto b = s.blob(0);
    bson_t d;
    ++docs_read;
    return bson_init_static(&d, reinterpret_cast<const uint8_t*>(b.data()), b.size()) &&
           m.matches_except(&d, skip);
}

void Engine::close() {
    if (!_impl || _impl->closed) return;
    std::lock_guard wl(_impl->write_mu);
    std::unique_lock dl(_impl->ddl_mu);
    if (_impl->closed) return;
    _impl->closed = true;
    {
        std::lock_guard cl(_impl->cursor_mu);
        _impl->cursors.clear();
    }
    {
        std::lock_guard pl(_impl->pool_mu);
        _impl->pool.clear();
    }
    try {
        _impl->writer->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (...) {
    }
    _impl->writer.reset();
}

Engine::Stats Engine::stats() const {
    Stats s;
    s.documents_read = _impl->docs_read.load();
    return s;
}

bool Engine::handles(std::string_view name) {
    static const std::set<std::string_view> names = {
        "createIndexes", "insert",      "find",           "getMore", "killCursors",
        "count",         "aggregate",   "update",         "delete",  "drop",
        "dropDatabase",  "listIndexes", "listCollections"};
    return names.count(name) > 0;
}

void Engine::run_command(const std::string& db, const bson_t& command, bson_t* reply) {
    if (!bson_validate(&command, BSON_VALIDATE_NONE, nullptr)) {
        fail(22, "InvalidBSON", "invalid BSON in command");
    }
    bson_iter_t it;
    if (!bson_iter_init(&it, &command) || !bson_iter_next(&it)) {
        fail(59, "CommandNotFound", "no such command: ''");
    }
    std::string name = bson_iter_key(&it);
    if (!handles(name)) fail(59, "CommandNotFound", "no such command: '" + name + "'");
    check_db_name(db);
    _impl->check_open();
    const bson_t* cmd = &command;
    Impl& m = *_impl;
    if (name == "find") return m.cmd_find(db, cmd, reply);
    if (name == "getMore") return m.cmd_get_more(db, cmd, reply);
    if (name == "killCursors") return m.cmd_kill_cursors(db, cmd, reply);
    if (name == "count") return m.cmd_count(db, cmd, reply);
    if (name == "aggregate") return m.cmd_aggregate(db, cmd, reply);
    if (name == "listIndexes") return m.cmd_list_indexes(db, cmd, reply);
    if (name == "listCollections") return m.cmd_list_collections(db, cmd, reply);
    if (name == "createIndexes") return m.cmd_create_indexes(db, cmd, reply);
    if (name == "insert") return m.cmd_insert(db, cmd, reply);
    if (name == "update") return m.cmd_update(db, cmd, reply);
    if (name == "delete") return m.cmd_delete(db, cmd, reply);
    if (name == "drop") return m.cmd_drop(db, cmd, reply);
    if (name == "dropDatabase") return m.cmd_drop_database(db, cmd, reply);
}

// ---------------------------------------------------------------- catalog changes

std::shared_ptr<CollInfo> Engine::Impl::create_collection(const std::string& db,
                                                          const std::string& name) {
    Conn& w = *writer;
    int64_t id;
    {
        Stmt s(w, "INSERT INTO collections(db, name) VALUES(?, ?)");
        s.bind_text(1, db).bind_text(2, name);
        s.step();
        id = sqlite3_last_insert_rowid(w.handle());
    }
    auto c = std::make_shared<CollInfo>();
    c->id = id;
    c->db = db;
    c->name = name;
    c->table = "d" + std::to_string(id);
    w.exec("CREATE TABLE " + c->table + "(rid INTEGER PRIMARY KEY, doc BLOB NOT NULL)");
    BsonBuf spec, key;
    BSON_APPEND_INT32(key.get(), "_id", 1);
    BSON_APPEND_INT32(spec.get(), "v", 2);
    BSON_APPEND_DOCUMENT(spec.get(), "key", key.get());
    BSON_APPEND_UTF8(spec.get(), "name", "_id_");
    create_index(*c, spec.get(), "_id_", key.get(), true, false);
    return c;
}

std::shared_ptr<IndexInfo> Engine::Impl::create_index(CollInfo& coll, const bson_t* spec_doc,
                                                      const std::string& name, const bson_t* key,
                                                      bool unique, bool sparse) {
    (void)name;
    (void)key;
    (void)unique;
    (void)sparse;
    Conn& w = *writer;
    int64_t id;
    {
        Stmt s(w, "INSERT INTO indexes(coll, name, spec) VALUES(?, ?, ?)");
        s.bind(1, coll.id)
            .bind_text(2, name)
            .bind(3, std::string_view(reinterpret_cast<const char*>(bson_get_data(spec_doc)),
                                      spec_doc->len));
        s.step();
        id = sqlite3_last_insert_rowid(w.handle());
    }
    auto ix = make_index_info(id, spec_doc, false);
    if (ix->unique) {
        w.exec("CREATE TABLE " + ix->table +
               "(key BLOB PRIMARY KEY, rid INTEGER NOT NULL) WITHOUT ROWID");
    } else {
        w.exec("CREATE TABLE " + ix->table +
               "(key BLOB NOT NULL, rid INTEGER NOT NULL, PRIMARY KEY(key, rid)) WITHOUT ROWID");
    }
    // Index what is already there.
    std::vector<DocKeys> one(1);
    CollInfo only;
    only.table = coll.table;
    only.db = coll.db;
    only.name = coll.name;
    only.indexes.push_back(ix);
    Stmt s(w, "SELECT rid, doc FROM " + coll.table + " ORDER BY rid");
    while (s.step()) {
        auto b = s.blob(1);
        bson_t d;
        if (!bson_init_static(&d, reinterpret_cast<const uint8_t*>(b.data()), b.size())) continue;
        one[0] = compute_keys(*ix, &d);
        if (one[0].multikey) ix->multikey = true;
        size_t bi, bk;
        if (!check_unique(only, one, s.int64(0), &bi, &bk)) {
            fail(11000, "DuplicateKey",
                 dup_key_message(coll.db + "." + coll.name, *ix, one[0].values[bk]));
        }
        add_keys(only, one, s.int64(0));
    }
    if (ix->multikey) {
        Stmt u(w, "UPDATE indexes SET multikey=1 WHERE id=?");
        u.bind(1, id);
        u.step();
    }
    coll.indexes.push_back(ix);
    return ix;
}

bool Engine::Impl::check_unique(const CollInfo& coll, const std::vector<DocKeys>& keys,
                                int64_t self_rid, size_t* bad_index, size_t* bad_key) {
    for (size_t i = 0; i < coll.indexes.size(); ++i) {
        const auto& ix = *coll.indexes[i];
        if (!ix.unique) continue;
        Stmt s(*writer, "SELECT rid FROM " + ix.table + " WHERE key=?");
        for (size_t k = 0; k < keys[i].keys.size(); ++k) {
            s.bind(1, keys[i].keys[k]);
            bool taken = s.step() && s.int64(0) != self_rid;
            s.reset();
            if (taken) {
                *bad_index = i;
                *bad_key = k;
                return false;
            }
        }
    }
    return true;
}

void Engine::Impl::add_keys(const CollInfo& coll, const std::vector<DocKeys>& keys, int64_t rid) {
    for (size_t i = 0; i < coll.indexes.size(); ++i) {
        const auto& ix = *coll.indexes[i];
        if (keys[i].keys.empty()) continue;
        Stmt s(*writer, "INSERT INTO " + ix.table + "(key, rid) VALUES(?, ?)");
        for (const auto& k : keys[i].keys) {
            s.bind(1, k).bind(2, rid);
            s.step();
            s.reset();
        }
    }
}

void Engine::Impl::remove_keys(const CollInfo& coll, const std::vector<DocKeys>& keys,
                               int64_t rid) {
    for (size_t i = 0; i < coll.indexes.size(); ++i) {
        const auto& ix = *coll.indexes[i];
        const std::string sql = "DELETE FROM " + ix.table + " WHERE key=? AND rid=?";
        Stmt s(*writer, sql);
        for (const auto& k : keys[i].keys) {
            s.bind(1, k).bind(2, rid);
            s.step();
            s.reset();
        }
    }
}

namespace {

// Marks indexes multikey before the write that needs it commits, so no reader trusts a
// two-sided range on an index that already holds arrays.
void note_multikey(Conn& w, const CollInfo& coll, const std::vector<DocKeys>& keys) {
    for (size_t i = 0; i < coll.indexes.size(); ++i) {
        auto& ix = *coll.indexes[i];
        if (keys[i].multikey && !ix.multikey) {
            ix.multikey = true;
            Stmt u(w, "UPDATE indexes SET multikey=1 WHERE id=?");
            u.bind(1, ix.id);
            u.step();
        }
    }
}

std::vector<DocKeys> all_keys(const CollInfo& coll, const bson_t* doc) {
    std::vector<DocKeys> keys;
    keys.reserve(coll.indexes.size());
    for (const auto& ix : coll.indexes) keys.push_back(compute_keys(*ix, doc));
    return keys;
}

bool same_key(const bson_t* a, const bson_t* b) {
    bson_iter_t ia, ib;
    if (!bson_iter_init(&ia, a) || !bson_iter_init(&ib, b)) return false;
    while (true) {
        bool na = bson_iter_next(&ia), nb = bson_iter_next(&ib);
        if (!na || !nb) return na == nb;
        if (std::strcmp(bson_iter_key(&ia), bson_iter_key(&ib)) != 0) return false;
        if (compare_values(value_of(ia), value_of(ib)) != 0) return false;
    }
}

const int kMaxDocSize = 16 * 1024 * 1024;

}  // namespace

void Engine::Impl::cmd_create_indexes(const std::string& db, const bson_t* cmd, bson_t* reply) {
    std::string name = collection_arg(cmd, "createIndexes");
    check_collection_name(db, name);
    bson_value_t indexes;
    if (!find_field(cmd, "indexes", &indexes)) {
        fail(40414, "Location40414",
             "BSON field 'createIndexes.indexes' is missing but a required field");
    }
    if (indexes.value_type != BSON_TYPE_ARRAY) {
        wrong_type("createIndexes", "indexes", indexes.value_type, "array");
    }
    bson_t arr;
    doc_of(indexes, &arr);
    struct Req {
        std::string name;
        Doc key_doc, spec_doc;  // bson_t views cannot be copied
        bool unique, sparse;
    };
    std::vector<Req> reqs;
    bson_iter_t it;
    bson_iter_init(&it, &arr);
    while (bson_iter_next(&it)) {
        if (bson_iter_type(&it) != BSON_TYPE_DOCUMENT) {
            type_mismatch("The elements of the 'indexes' array must be objects");
        }
        Req r{};
        bson_t spec_view, key;
        doc_of(value_of(it), &spec_view);
        if (!doc_arg(&spec_view, "createIndexes.indexes", "key", &key)) {
            failed_to_parse("The 'key' field is a required property of an index specification");
        }
        bson_iter_t k;
        bson_iter_init(&k, &key);
        std::string default_name;
        int nk = 0;
        while (bson_iter_next(&k)) {
            ++nk;
            bson_value_t kv = value_of(k);
            double d = is_number(kv.value_type) ? number_as_double(kv) : 0;
            if (d != 1 && d != -1) {
                fail(67, "CannotCreateIndex",
                     "Values in the index key pattern can only be 1 or -1 here: " +
                         render_doc(&key));
            }
            if (bson_iter_key_len(&k) == 0)
                fail(67, "CannotCreateIndex", "Index key cannot be empty");
            if (!default_name.empty()) default_name += "_";
            default_name += std::string(bson_iter_key(&k)) + (d < 0 ? "_-1" : "_1");
        }
        if (nk == 0) fail(67, "CannotCreateIndex", "Index keys cannot be empty.");
        bson_value_t nv;
        if (find_field(&spec_view, "name", &nv)) {
            if (nv.value_type != BSON_TYPE_UTF8)
                wrong_type("createIndexes", "name", nv.value_type, "string");
            r.name.assign(nv.value.v_utf8.str, nv.value.v_utf8.len);
        } else {
            r.name = default_name;
        }
        if (r.name.empty() || r.name.find('\0') != std::string::npos) {
            fail(67, "CannotCreateIndex", "Index name cannot be empty");
        }
        r.unique = bool_arg(&spec_view, "createIndexes.indexes", "unique", false);
        r.sparse = bool_arg(&spec_view, "createIndexes.indexes", "sparse", false);
        bson_value_t pfe;
        if (find_field(&spec_view, "partialFilterExpression", &pfe)) {
            fail(67, "CannotCreateIndex", "partial indexes are not supported by this server");
        }
        r.key_doc = Doc(&key);
        r.spec_doc = Doc(&spec_view);
        reqs.push_back(r);
    }
    if (reqs.empty()) bad_value("Must specify at least one index to create");

    std::lock_guard wl(write_mu);
    std::unique_lock dl(ddl_mu);
    check_open();
    Txn txn(*writer, true);
    auto existing = coll(db, name);
    bool created = !existing;
    auto work = created ? create_collection(db, name) : std::make_shared<CollInfo>(*existing);
    int before = created ? 1 : static_cast<int>(work->indexes.size());
    int added = 0;
    for (const auto& r : reqs) {
        const bson_t* key = r.key_doc.view();
        const bson_t* spec_view = r.spec_doc.view();
        const IndexInfo* same_name = nullptr;
        const IndexInfo* same_keys = nullptr;
        for (const auto& ix : work->indexes) {
            if (ix->name == r.name) same_name = ix.get();
            if (same_key(ix->key_pattern.view(), key)) same_keys = ix.get();
        }
        bool id_index = r.name == "_id_" || (same_keys && same_keys->name == "_id_");
        auto options_equal = [&](const IndexInfo* ix) {
            return id_index || (ix->unique == r.unique && ix->sparse == r.sparse);
        };
        if (same_name) {
            if (!same_key(same_name->key_pattern.view(), key)) {
                fail(86, "IndexKeySpecsConflict",
                     "An existing index has the same name as the requested index. When index "
                     "names are not specified, they are auto generated and can cause conflicts. "
                     "Please refer to our documentation. Requested index: " +
                         render_doc(spec_view) +
                         ", existing index: " + render_doc(same_name->spec.view()));
            }
            if (!options_equal(same_name)) {
                fail(85, "IndexOptionsConflict",
                     "An equivalent index already exists with the same name but different "
                     "options. Requested index: " +
                         render_doc(spec_view) +
                         ", existing index: " + render_doc(same_name->spec.view()));
            }
            continue;
        }
        if (same_keys) {
            if (options_equal(same_keys)) {
                fail(85, "IndexOptionsConflict",
                     "Index already exists with a different name: " + same_keys->name);
            }
            fail(85, "IndexOptionsConflict",
                 "An existing index has the same name as the requested index or uses the same "
                 "key with other options. Requested index: " +
                     render_doc(spec_view) +
                     ", existing index: " + render_doc(same_keys->spec.view()));
        }
        BsonBuf spec;
        BSON_APPEND_INT32(spec.get(), "v", 2);
        BSON_APPEND_DOCUMENT(spec.get(), "key", key);
        BSON_APPEND_UTF8(spec.get(), "name", r.name.c_str());
        if (r.unique) BSON_APPEND_BOOL(spec.get(), "unique", true);
        if (r.sparse) BSON_APPEND_BOOL(spec.get(), "sparse", true);
        create_index(*work, spec.get(), r.name, key, r.unique, r.sparse);
        ++added;
    }
    txn.commit();
    catalog[{db, name}] = work;
    writer->forget_statements();
    BSON_APPEND_INT32(reply, "numIndexesBefore", before);
    BSON_APPEND_INT32(reply, "numIndexesAfter", static_cast<int>(work->indexes.size()));
    BSON_APPEND_BOOL(reply, "createdCollectionAutomatically", created);
    if (added == 0) BSON_APPEND_UTF8(reply, "note", "all indexes already exist");
}

void Engine::Impl::cmd_drop(const std::string& db, const bson_t* cmd, bson_t* reply) {
    std::string name = collection_arg(cmd, "drop");
    check_collection_name(db, name);
    std::lock_guard wl(write_mu);
    std::unique_lock dl(ddl_mu);
    check_open();
    auto c = coll(db, name);
    if (!c) fail(26, "NamespaceNotFound", "ns not found");
    Txn txn(*writer, true);
    writer->forget_statements();
    for (const auto& ix : c->indexes) writer->exec("DROP TABLE IF EXISTS " + ix->table);
    writer->exec("DROP TABLE IF EXISTS " + c->table);
    {
        Stmt s(*writer, "DELETE FROM indexes WHERE coll=?");
        s.bind(1, c->id);
        s.step();
    }
    {
        Stmt s(*writer, "DELETE FROM collections WHERE id=?");
        s.bind(1, c->id);
        s.step();
    }
    txn.commit();
    catalog.erase({db, name});
    BSON_APPEND_INT32(reply, "nIndexesWas", static_cast<int>(c->indexes.size()));
    std::string ns = db + "." + name;
    BSON_APPEND_UTF8(reply, "ns", ns.c_str());
}

void Engine::Impl::cmd_drop_database(const std::string& db, const bson_t* cmd, bson_t* reply) {
    (void)cmd;
    std::vector<std::string> names;
    {
        std::lock_guard wl(write_mu);
        for (const auto& [k, v] : catalog) {
            if (k.first == db) names.push_back(k.second);
        }
    }
    for (const auto& n : names) {
        BsonBuf c, r;
        BSON_APPEND_UTF8(c.get(), "drop", n.c_str());
        try {
            cmd_drop(db, c.get(), r.get());
        } catch (const CommandError& e) {
            if (e.code != 26) throw;
        }
    }
    BSON_APPEND_UTF8(reply, "dropped", db.c_str());
}

// ---------------------------------------------------------------- writes

namespace {

// The collection for a write, created (with the DDL lock held) when it does not exist yet.
struct WriteTarget {
    std::shared_ptr<CollInfo> coll;
    bool created = false;
};

void write_error(bson_t* arr, int& n_errors, int64_t index, int code, const char* code_name,
                 const std::string& msg) {
    std::string key = std::to_string(n_errors++);
    bson_t e;
    bson_append_document_begin(arr, key.c_str(), -1, &e);
    BSON_APPEND_INT32(&e, "index", static_cast<int32_t>(index));
    BSON_APPEND_INT32(&e, "code", code);
    (void)code_name;
    BSON_APPEND_UTF8(&e, "errmsg", msg.c_str());
    bson_append_document_end(arr, &e);
}

void dup_write_error(bson_t* arr, int& n_errors, int64_t index, const std::string& ns,
                     const IndexInfo& ix, const std::vector<bson_value_t>& values) {
    std::string key = std::to_string(n_errors++);
    bson_t e;
    bson_append_document_begin(arr, key.c_str(), -1, &e);
    BSON_APPEND_INT32(&e, "index", static_cast<int32_t>(index));
    BSON_APPEND_INT32(&e, "code", 11000);
    BSON_APPEND_DOCUMENT(&e, "keyPattern", ix.key_pattern.view());
    append_key_value(&e, "keyValue", ix, values);
    std::string msg = dup_key_message(ns, ix, values);
    BSON_APPEND_UTF8(&e, "errmsg", msg.c_str());
    bson_append_document_end(arr, &e);
}

// Puts `_id` first, adding an ObjectId when missing.
Doc with_id(const bson_t* doc) {
    bson_iter_t it;
    if (bson_iter_init(&it, doc) && bson_iter_next(&it) &&
        std::strcmp(bson_iter_key(&it), "_id") == 0) {
        return Doc(doc);
    }
    BsonBuf out;
    if (bson_iter_init_find(&it, doc, "_id")) {
        bson_value_t v = value_of(it);
        bson_append_value(out.get(), "_id", 3, &v);
    } else {
        bson_oid_t oid;
        bson_oid_init(&oid, nullptr);
        BSON_APPEND_OID(out.get(), "_id", &oid);
    }
    bson_iter_init(&it, doc);
    while (bson_iter_next(&it)) {
        if (std::strcmp(bson_iter_key(&it), "_id") == 0) continue;
        bson_value_t v = value_of(it);
        bson_append_value(out.get(), bson_iter_key(&it), static_cast<int>(bson_iter_key_len(&it)),
                          &v);
    }
    return out.doc();
}

void check_id(const bson_t* doc) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, "_id")) return;
    auto t = bson_iter_type(&it);
    if (t == BSON_TYPE_ARRAY) bad_value("can't use an array for _id");
    if (t == BSON_TYPE_REGEX) bad_value("can't use a regex for _id");
    if (t == BSON_TYPE_UNDEFINED) bad_value("can't use a undefined for _id");
}

}  // namespace

bool Engine::Impl::insert_new(const CollInfo& coll, const Doc& doc, const std::string& ns,
                              int64_t index, bson_t* errors, int& n_errors) {
    auto keys = all_keys(coll, doc.view());
    size_t bi = 0, bk = 0;
    if (!check_unique(coll, keys, -1, &bi, &bk)) {
        dup_write_error(errors, n_errors, index, ns, *coll.indexes[bi], keys[bi].values[bk]);
        return false;
    }
    note_multikey(*writer, coll, keys);
    int64_t rid;
    {
        Stmt s(*writer, "INSERT INTO " + coll.table + "(doc) VALUES(?)");
        s.bind(1, std::string_view(doc.bytes()));
        s.step();
        rid = sqlite3_last_insert_rowid(writer->handle());
    }
    add_keys(coll, keys, rid);
    return true;
}

void Engine::Impl::cmd_insert(const std::string& db, const bson_t* cmd, bson_t* reply) {
    std::string name = collection_arg(cmd, "insert");
    check_collection_name(db, name);
    bson_value_t docs;
    if (!find_field(cmd, "documents", &docs)) {
        fail(40414, "Location40414",
             "BSON field 'insert.documents' is missing but a required field");
    }
    if (docs.value_type != BSON_TYPE_ARRAY)
        wrong_type("insert", "documents", docs.value_type, "array");
    bool ordered = bool_arg(cmd, "insert", "ordered", true);
    bson_t arr;
    doc_of(docs, &arr);
    const std::string ns = db + "." + name;

    std::lock_guard wl(write_mu);
    check_open();
    std::unique_lock<std::shared_mutex> dl;
    auto c = coll(db, name);
    Txn txn(*writer, true);
    bool created = false;
    if (!c) {
        dl = std::unique_lock(ddl_mu);
        c = create_collection(db, name);
        created = true;
    }
    BsonBuf errors;
    int n_errors = 0, n = 0;
    int64_t index = -1;
    bson_iter_t it;
    bson_iter_init(&it, &arr);
    while (bson_iter_next(&it)) {
        ++index;
        try {
            if (bson_iter_type(&it) != BSON_TYPE_DOCUMENT) {
                type_mismatch("BSON field 'insert.documents." + std::to_string(index) +
                              "' is the wrong type '" + type_name(bson_iter_type(&it)) +
                              "', expected type 'object'");
            }
            bson_t raw;
            doc_of(value_of(it), &raw);
            check_id(&raw);
            Doc d = with_id(&raw);
            if (d.size() > static_cast<size_t>(kMaxDocSize)) {
                fail(10334, "BSONObjectTooLarge",
                     "object to insert too large. size in bytes: " + std::to_string(d.size()) +
                         ", max size: " + std::to_string(kMaxDocSize));
            }
            if (!insert_new(*c, d, ns, index, errors.get(), n_errors)) {
                if (ordered) break;
                continue;
            }
            ++n;
        } catch (const CommandError& e) {
            if (e.code == 1 || e.code == 14031) throw;  // storage failure: nothing is kept
            write_error(errors.get(), n_errors, index, e.code, e.code_name.c_str(), e.what());
            if (ordered) break;
        }
    }
    txn.commit();
    if (created) catalog[{db, name}] = c;
    BSON_APPEND_INT32(reply, "n", n);
    if (n_errors) BSON_APPEND_ARRAY(reply, "writeErrors", errors.get());
}

void Engine::Impl::cmd_update(const std::string& db, const bson_t* cmd, bson_t* reply) {
    std::string name = collection_arg(cmd, "update");
    check_collection_name(db, name);
    bson_value_t ups;
    if (!find_field(cmd, "updates", &ups)) {
        fail(40414, "Location40414", "BSON field 'update.updates' is missing but a required field");
    }
    if (ups.value_type != BSON_TYPE_ARRAY) wrong_type("update", "updates", ups.value_type, "array");
    bool ordered = bool_arg(cmd, "update", "ordered", true);
    bson_t arr;
    doc_of(ups, &arr);
    const std::string ns = db + "." + name;

    std::lock_guard wl(write_mu);
    check_open();
    std::unique_lock<std::shared_mutex> dl;
    auto c = coll(db, name);
    bool created = false;
    Txn txn(*writer, true);
    BsonBuf errors, upserted;
    int n_errors = 0, n_upserted = 0;
    int64_t n = 0, n_modified = 0, index = -1;
    bson_iter_t it;
    bson_iter_init(&it, &arr);
    while (bson_iter_next(&it)) {
        ++index;
        try {
            if (bson_iter_type(&it) != BSON_TYPE_DOCUMENT) {
                type_mismatch("BSON field 'update.updates' elements must be objects");
            }
            bson_t stmt, q, u;
            doc_of(value_of(it), &stmt);
            if (!doc_arg(&stmt, "update.updates", "q", &q)) {
                fail(40414, "Location40414",
                     "BSON field 'update.updates.q' is missing but a required field");
            }
            bson_value_t uv;
            if (!find_field(&stmt, "u", &uv)) {
                fail(40414, "Location40414",
                     "BSON field 'update.updates.u' is missing but a required field");
            }
            if (uv.value_type == BSON_TYPE_ARRAY) {
                fail(2, "BadValue", "pipeline-style updates are not supported by this server");
            }
            if (uv.value_type != BSON_TYPE_DOCUMENT)
                wrong_type("update.updates", "u", uv.value_type, "object");
            doc_of(uv, &u);
            bool upsert = bool_arg(&stmt, "update.updates", "upsert", false);
            bool multi = bool_arg(&stmt, "update.updates", "multi", false);
            bool op_update = is_operator_update(&u);
            if (multi && !op_update) {
                fail(9, "FailedToParse",
                     "multi update is not supported for replacement-style update");
            }
            Matcher m(&q);
            std::vector<int64_t> rids;
            if (c) rids = matching(*writer, *c, m, multi ? 0 : 1);
            if (rids.empty()) {
                if (!upsert) continue;
                if (!c) {
                    dl = std::unique_lock(ddl_mu);
                    c = create_collection(db, name);
                    created = true;
                }
                Doc base = op_update ? upsert_seed(&q).to_doc() : Doc(BsonBuf().doc());
                Doc d = apply_update(base.view(), &u, true);
                check_id(d.view());
                Doc final_doc = with_id(d.view());
                if (!insert_new(*c, final_doc, ns, index, errors.get(), n_errors)) {
                    if (ordered) break;
                    continue;
                }
                ++n;
                bson_iter_t idit;
                bson_iter_init_find(&idit, final_doc.view(), "_id");
                bson_value_t idv = value_of(idit);
                std::string k = std::to_string(n_upserted++);
                bson_t e;
                bson_append_document_begin(upserted.get(), k.c_str(), -1, &e);
                BSON_APPEND_INT32(&e, "index", static_cast<int32_t>(index));
                bson_append_value(&e, "_id", 3, &idv);
                bson_append_document_end(upserted.get(), &e);
                continue;
            }
            for (int64_t rid : rids) {
                Doc old;
                if (!load(*writer, *c, rid, old)) continue;
                Doc d = apply_update(old.view(), &u, false);
                ++n;
                if (d.bytes() == old.bytes()) continue;
                if (d.size() > static_cast<size_t>(kMaxDocSize)) {
                    fail(17419, "Location17419",
                         "Resulting document after update is larger than 16777216");
                }
                auto old_keys = all_keys(*c, old.view());
                auto new_keys = all_keys(*c, d.view());
                size_t bi = 0, bk = 0;
                if (!check_unique(*c, new_keys, rid, &bi, &bk)) {
                    dup_write_error(errors.get(), n_errors, index, ns, *c->indexes[bi],
                                    new_keys[bi].values[bk]);
                    --n;
                    break;
                }
                note_multikey(*writer, *c, new_keys);
                remove_keys(*c, old_keys, rid);
                add_keys(*c, new_keys, rid);
                Stmt s(*writer, "UPDATE " + c->table + " SET doc=? WHERE rid=?");
                s.bind(1, std::string_view(d.bytes())).bind(2, rid);
                s.step();
                ++n_modified;
            }
            if (ordered && n_errors) break;
        } catch (const CommandError& e) {
            if (e.code == 1 || e.code == 14031) throw;
            write_error(errors.get(), n_errors, index, e.code, e.code_name.c_str(), e.what());
            if (ordered) break;
        }
    }
    txn.commit();
    if (created) catalog[{db, name}] = c;
    BSON_APPEND_INT32(reply, "n", static_cast<int32_t>(n));
    BSON_APPEND_INT32(reply, "nModified", static_cast<int32_t>(n_modified));
    if (n_upserted) BSON_APPEND_ARRAY(reply, "upserted", upserted.get());
    if (n_errors) BSON_APPEND_ARRAY(reply, "writeErrors", errors.get());
}

void Engine::Impl::cmd_delete(const std::string& db, const bson_t* cmd, bson_t* reply) {
    std::string name = collection_arg(cmd, "delete");
    check_collection_name(db, name);
    bson_value_t dels;
    if (!find_field(cmd, "deletes", &dels)) {
        fail(40414, "Location40414", "BSON field 'delete.deletes' is missing but a required field");
    }
    if (dels.value_type != BSON_TYPE_ARRAY)
        wrong_type("delete", "deletes", dels.value_type, "array");
    bool ordered = bool_arg(cmd, "delete", "ordered", true);
    bson_t arr;
    doc_of(dels, &arr);

    std::lock_guard wl(write_mu);
    check_open();
    auto c = coll(db, name);
    Txn txn(*writer, true);
    BsonBuf errors;
    int n_errors = 0;
    int64_t n = 0, index = -1;
    bson_iter_t it;
    bson_iter_init(&it, &arr);
    while (bson_iter_next(&it)) {
        ++index;
        try {
            if (bson_iter_type(&it) != BSON_TYPE_DOCUMENT) {
                type_mismatch("BSON field 'delete.deletes' elements must be objects");
            }
            bson_t stmt, q;
            doc_of(value_of(it), &stmt);
            if (!doc_arg(&stmt, "delete.deletes", "q", &q)) {
                fail(40414, "Location40414",
                     "BSON field 'delete.deletes.q' is missing but a required field");
            }
            int64_t limit = int_arg(&stmt, "delete.deletes", "limit", -1);
            if (limit != 0 && limit != 1) {
                fail(9, "FailedToParse",
                     "The limit field in delete objects must be 0 or 1. Got " +
                         std::to_string(limit));
            }
            Matcher m(&q);
            if (!c) continue;
            for (int64_t rid : matching(*writer, *c, m, limit)) {
                Doc old;
                if (!load(*writer, *c, rid, old)) continue;
                remove_keys(*c, all_keys(*c, old.view()), rid);
                Stmt s(*writer, "DELETE FROM " + c->table + " WHERE rid=?");
                s.bind(1, rid);
                s.step();
                ++n;
            }
        } catch (const CommandError& e) {
            if (e.code == 1 || e.code == 14031) throw;
            write_error(errors.get(), n_errors, index, e.code, e.code_name.c_str(), e.what());
            if (ordered) break;
        }
    }
    txn.commit();
    BSON_APPEND_INT32(reply, "n", static_cast<int32_t>(n));
    if (n_errors) BSON_APPEND_ARRAY(reply, "writeErrors", errors.get());
}

// ---------------------------------------------------------------- users

namespace {

void append_keys(bson_t* out, const char* name, const ScramKeys& k) {
    bson_t d;
    bson_append_document_begin(out, name, -1, &d);
    BSON_APPEND_INT32(&d, "iterationCount", k.iteration_count);
    auto bin = [&](const char* f, const std::string& s) {
        bson_append_binary(&d, f, -1, BSON_SUBTYPE_BINARY,
                           reinterpret_cast<const uint8_t*>(s.data()),
                           static_cast<uint32_t>(s.size()));
    };
    bin("salt", k.salt);
    bin("storedKey", k.stored_key);
    bin("serverKey", k.server_key);
    bson_append_document_end(out, &d);
}

std::optional<ScramKeys> read_keys(const bson_t* doc, const char* name) {
    bson_iter_t it, sub;
    if (!bson_iter_init_find(&it, doc, name) || !BSON_ITER_HOLDS_DOCUMENT(&it) ||
        !bson_iter_recurse(&it, &sub)) {
        return std::nullopt;
    }
    ScramKeys k;
    while (bson_iter_next(&sub)) {
        std::string_view f = bson_iter_key(&sub);
        if (f == "iterationCount") {
            k.iteration_count = bson_iter_as_int64(&sub);
        } else if (BSON_ITER_HOLDS_BINARY(&sub)) {
            const uint8_t* data;
            uint32_t len;
            bson_subtype_t st;
            bson_iter_binary(&sub, &st, &len, &data);
            std::string v(reinterpret_cast<const char*>(data), len);
            if (f == "salt") k.salt = v;
            if (f == "storedKey") k.stored_key = v;
            if (f == "serverKey") k.server_key = v;
        }
    }
    return k;
}

}  // namespace

std::optional<UserRecord> Engine::find_user(const std::string& db, const std::string& user) const {
    std::shared_lock dl(_impl->ddl_mu);
    _impl->check_open();
    auto conn = _impl->lease();
    std::optional<UserRecord> out;
    {
        Stmt s(*conn, "SELECT doc FROM users WHERE db=? AND user=?");
        s.bind_text(1, db).bind_text(2, user);
        if (s.step()) {
            Doc d(std::string(s.blob(0)));
            UserRecord r;
            r.db = db;
            r.user = user;
            bson_iter_t it, roles;
            if (bson_iter_init_find(&it, d.view(), "roles") && BSON_ITER_HOLDS_ARRAY(&it) &&
                bson_iter_recurse(&it, &roles)) {
                while (bson_iter_next(&roles)) {
                    bson_iter_t rf;
                    std::string role, rdb;
                    if (!BSON_ITER_HOLDS_DOCUMENT(&roles) || !bson_iter_recurse(&roles, &rf))
                        continue;
                    while (bson_iter_next(&rf)) {
                        if (!BSON_ITER_HOLDS_UTF8(&rf)) continue;
                        if (std::strcmp(bson_iter_key(&rf), "role") == 0)
                            role = bson_iter_utf8(&rf, nullptr);
                        if (std::strcmp(bson_iter_key(&rf), "db") == 0)
                            rdb = bson_iter_utf8(&rf, nullptr);
                    }
                    r.roles.emplace_back(role, rdb);
                }
            }
            r.sha1 = read_keys(d.view(), "SCRAM-SHA-1");
            r.sha256 = read_keys(d.view(), "SCRAM-SHA-256");
            out = std::move(r);
        }
    }
    _impl->give_back(std::move(conn));
    return out;
}

void Engine::create_user(const UserRecord& user) {
    std::lock_guard wl(_impl->write_mu);
    _impl->check_open();
    BsonBuf d;
    BSON_APPEND_UTF8(d.get(), "user", user.user.c_str());
    BSON_APPEND_UTF8(d.get(), "db", user.db.c_str());
    bson_t roles;
    bson_append_array_begin(d.get(), "roles", -1, &roles);
    for (size_t i = 0; i < user.roles.size(); ++i) {
        bson_t r;
        std::string k = std::to_string(i);
        bson_append_document_begin(&roles, k.c_str(), -1, &r);
        BSON_APPEND_UTF8(&r, "role", user.roles[i].first.c_str());
        BSON_APPEND_UTF8(&r, "db", user.roles[i].second.c_str());
        bson_append_document_end(&roles, &r);
    }
    bson_append_array_end(d.get(), &roles);
    if (user.sha1) append_keys(d.get(), "SCRAM-SHA-1", *user.sha1);
    if (user.sha256) append_keys(d.get(), "SCRAM-SHA-256", *user.sha256);
    Conn& w = *_impl->writer;
    Txn txn(w, true);
    {
        Stmt s(w, "SELECT 1 FROM users WHERE db=? AND user=?");
        s.bind_text(1, user.db).bind_text(2, user.user);
        if (s.step()) {
            fail(51003, "Location51003",
                 "User \"" + user.user + "@" + user.db + "\" already exists");
        }
    }
    {
        Stmt s(w, "INSERT INTO users(db, user, doc) VALUES(?, ?, ?)");
        s.bind_text(1, user.db).bind_text(2, user.user).bind(3, std::string_view(d.doc().bytes()));
        s.step();
    }
    txn.commit();
}

bool Engine::has_any_user() const {
    std::shared_lock dl(_impl->ddl_mu);
    _impl->check_open();
    auto conn = _impl->lease();
    bool any;
    {
        Stmt s(*conn, "SELECT 1 FROM users LIMIT 1");
        any = s.step();
    }
    _impl->give_back(std::move(conn));
    return any;
}

}  // namespace dbs
