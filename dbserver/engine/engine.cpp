// Set-up, command dispatch and the argument helpers the command files share.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "commands.h"
#include "engine_impl.h"

namespace dbs {

// ---------------------------------------------------------------- argument helpers

bool find_field(const bson_t* cmd, const char* key, bson_value_t* out) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, cmd, key)) return false;
    *out = value_of(it);
    return true;
}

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

// ---------------------------------------------------------------- set-up

Engine::Engine(const std::filesystem::path& dbpath, EngineOptions options)
    : _impl(std::make_unique<Impl>()) {
    _impl->options = options;
    std::filesystem::create_directories(dbpath);
    _impl->file = dbpath / "collections.sqlite3";
    _impl->writer = std::make_unique<Conn>(_impl->file, true, options.durable);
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
    // The highest id ever handed out per table, so that ids of deleted rows are never reused.
    w.exec(
        "CREATE TABLE IF NOT EXISTS sequences(name TEXT PRIMARY KEY, last INTEGER NOT NULL) "
        "WITHOUT ROWID");
    _impl->load_catalog();
    _impl->upgrade_text_indexes();
    _impl->reaper = std::thread([impl = _impl.get()] {
        std::unique_lock lk(impl->reaper_mu);
        while (!impl->reaper_cv.wait_for(lk, impl->options.cursor_reap_interval,
                                         [impl] { return impl->reaper_stop; })) {
            lk.unlock();
            impl->reap_cursors();
            lk.lock();
        }
    });
}

Engine::~Engine() {
    try {
        close();
    } catch (...) {
    }
}

int64_t Engine::Impl::next_id(const std::string& table, const char* column) {
    Conn& w = *writer;
    auto it = last_ids.find(table);
    if (it == last_ids.end()) {
        int64_t last = 0;
        {
            Stmt s(w, "SELECT last FROM sequences WHERE name=?");
            s.bind_text(1, table);
            if (s.step()) last = s.int64(0);
        }
        {
            // Tables made before the sequences were kept start from their highest row.
            Stmt s(w, std::string("SELECT max(") + column + ") FROM " + table);
            if (s.step()) last = std::max(last, s.int64(0));
        }
        it = last_ids.emplace(table, last).first;
    }
    // Ahead of the disk after a rolled-back write, which only leaves a gap.
    int64_t id = ++it->second;
    Stmt s(w,
           "INSERT INTO sequences(name, last) VALUES(?, ?) ON CONFLICT(name) DO UPDATE SET "
           "last=excluded.last");
    s.bind_text(1, table).bind(2, id);
    s.step();
    return id;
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
    return std::make_unique<Conn>(file, false, false);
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
    if (!_impl) return;
    {
        std::lock_guard lk(_impl->reaper_mu);
        _impl->reaper_stop = true;
    }
    _impl->reaper_cv.notify_all();
    if (_impl->reaper.joinable()) _impl->reaper.join();
    if (_impl->closed) return;
    std::lock_guard wl(_impl->write_mu);
    std::unique_lock dl(_impl->ddl_mu);
    if (_impl->closed) return;
    _impl->closed = true;
    {
        std::lock_guard cl(_impl->cursor_mu);
        _impl->cursors.clear();
        _impl->cursor_bytes_total = 0;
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
    std::lock_guard lk(_impl->cursor_mu);
    s.open_cursors = _impl->cursors.size();
    s.cursor_bytes = _impl->cursor_bytes_total;
    return s;
}

void Engine::run_command(const std::string& db, const bson_t& command, bson_t* reply,
                         uint64_t client) {
    OpContext op;
    op.connection = client;
    run_command(db, command, reply, op);
}

void Engine::interrupt_all() { _impl->interrupted = true; }

void Engine::connection_closed(uint64_t connection) {
    std::vector<std::shared_ptr<Cursor>> gone;  // destroyed outside the lock
    std::lock_guard lk(_impl->cursor_mu);
    std::vector<int64_t> ids;
    for (const auto& [id, c] : _impl->cursors)
        if (c->owner == connection && !c->in_session) ids.push_back(id);
    for (int64_t id : ids) gone.push_back(_impl->drop_cursor(id));
}

void Engine::run_command(const std::string& db, const bson_t& command, bson_t* reply,
                         const OpContext& op) {
    InterruptScope interruptible(op, _impl->interrupted);
    // Bounded before anything recursive looks at it, bson_validate included.
    int depth = bson_nesting(&command, kMaxCommandDepth);
    if (depth < 0) fail(22, "InvalidBSON", "invalid BSON in command");
    if (depth > kMaxCommandDepth) {
        fail(15, "Overflow",
             "BSON document nested deeper than " + std::to_string(kMaxCommandDepth) + " levels");
    }
    if (!bson_validate(&command, BSON_VALIDATE_NONE, nullptr)) {
        fail(22, "InvalidBSON", "invalid BSON in command");
    }
    bson_iter_t it;
    if (!bson_iter_init(&it, &command) || !bson_iter_next(&it)) {
        fail(59, "CommandNotFound", "no such command: ''");
    }
    std::string name = bson_iter_key(&it);
    const CommandInfo* info = find_command(name);
    if (!info || !info->engine) fail(59, "CommandNotFound", "no such command: '" + name + "'");
    check_db_name(db);
    _impl->check_open();
    check_interrupt();
    const bson_t* cmd = &command;
    Impl& m = *_impl;
    switch (info->id) {
        case CommandId::find:
            return m.cmd_find(db, cmd, reply, op);
        case CommandId::get_more:
            return m.cmd_get_more(db, cmd, reply);
        case CommandId::kill_cursors:
            return m.cmd_kill_cursors(db, cmd, reply);
        case CommandId::count:
            return m.cmd_count(db, cmd, reply);
        case CommandId::distinct:
            return m.cmd_distinct(db, cmd, reply);
        case CommandId::aggregate:
            return m.cmd_aggregate(db, cmd, reply, op);
        case CommandId::list_indexes:
            return m.cmd_list_indexes(db, cmd, reply);
        case CommandId::list_collections:
            return m.cmd_list_collections(db, cmd, reply);
        case CommandId::create_indexes:
            return m.cmd_create_indexes(db, cmd, reply);
        case CommandId::insert:
            return m.cmd_insert(db, cmd, reply);
        case CommandId::update:
            return m.cmd_update(db, cmd, reply);
        case CommandId::remove:
            return m.cmd_delete(db, cmd, reply);
        case CommandId::drop:
            return m.cmd_drop(db, cmd, reply);
        case CommandId::drop_database:
            return m.cmd_drop_database(db, cmd, reply);
        default:
            fail(59, "CommandNotFound", "no such command: '" + name + "'");
    }
}

}  // namespace dbs
