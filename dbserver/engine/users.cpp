// The user store: salted SCRAM keys per (database, user).
#include <cstring>

#include "engine_impl.h"

namespace dbs {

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
