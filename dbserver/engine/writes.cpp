// The write path: insert, update and delete.
#include <cstring>

#include "engine_impl.h"

namespace dbs {

namespace {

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

void check_depth(const Doc& d) {
    if (bson_nesting(d.view(), kMaxStoredDepth) > kMaxStoredDepth) {
        fail(15, "Overflow",
             "Document exceeds maximum nesting depth of " + std::to_string(kMaxStoredDepth));
    }
}

// The statements of a write command: its array argument, and whether the first failing
// statement ends the batch.
struct Statements {
    bson_value_t array;
    bool ordered = true;
};

Statements statements_arg(const bson_t* cmd, const char* command, const char* field) {
    Statements s;
    if (!find_field(cmd, field, &s.array)) {
        fail(40414, "Location40414",
             std::string("BSON field '") + command + "." + field +
                 "' is missing but a required field");
    }
    if (s.array.value_type != BSON_TYPE_ARRAY) {
        wrong_type(command, field, s.array.value_type, "array");
    }
    s.ordered = bool_arg(cmd, command, "ordered", true);
    bson_t array;
    doc_of(s.array, &array);
    const int64_t n = bson_count_keys(&array);
    if (n > kMaxWriteBatch) {
        fail(16, "InvalidLength",
             "Write batch sizes must be between 1 and " + std::to_string(kMaxWriteBatch) +
                 ". Got " + std::to_string(n) + " operations.");
    }
    return s;
}

// Runs `run(index, element)` for each statement. A statement that throws becomes a write
// error, except a storage failure, which ends the command; `run` returns false when it has
// recorded an error of its own. Either ends an ordered batch.
template <typename Run>
void run_statements(const Statements& s, bson_t* errors, int& n_errors, Run run) {
    bson_t array;
    doc_of(s.array, &array);
    int64_t index = -1;
    bson_iter_t it;
    bson_iter_init(&it, &array);
    while (bson_iter_next(&it)) {
        ++index;
        bool ok = false;
        try {
            ok = run(index, it);
        } catch (const CommandError& e) {
            if (ends_command(e.code)) throw;
            write_error(errors, n_errors, index, e.code, e.code_name.c_str(), e.what());
        }
        if (!ok && s.ordered) break;
    }
}

}  // namespace

bool Engine::Impl::insert_new(const CollInfo& coll, const Doc& doc, const std::string& ns,
                              int64_t index, bson_t* errors, int& n_errors) {
    check_depth(doc);
    auto keys = all_keys(coll, doc.view());
    size_t bi = 0, bk = 0;
    if (!check_unique(coll, keys, -1, &bi, &bk)) {
        dup_write_error(errors, n_errors, index, ns, *coll.indexes[bi], keys[bi].values[bk]);
        return false;
    }
    note_multikey(*writer, coll, keys);
    // Never a deleted document's record id: an open cursor may still hold it.
    int64_t rid = next_id(coll.table, "rid");
    {
        Stmt s(*writer, "INSERT INTO " + coll.table + "(rid, doc) VALUES(?, ?)");
        s.bind(1, rid).bind(2, std::string_view(doc.bytes()));
        s.step();
    }
    add_keys(coll, keys, rid);
    return true;
}

void Engine::Impl::cmd_insert(const std::string& db, const bson_t* cmd, bson_t* reply) {
    std::string name = collection_arg(cmd, "insert");
    check_collection_name(db, name);
    const Statements statements = statements_arg(cmd, "insert", "documents");
    const std::string ns = db + "." + name;

    std::lock_guard wl(write_mu);
    check_open();
    std::unique_lock<std::shared_mutex> dl;
    auto c = coll(db, name);
    Txn txn(*writer, true);
    // Only inserts run in this command, so no row of it is removed before it is written.
    struct Deferred {
        Impl& e;
        explicit Deferred(Impl& impl) : e(impl) { e.defer_postings = true; }
        ~Deferred() {
            e.defer_postings = false;
            e.postings.clear();
        }
    } deferred(*this);
    bool created = false;
    if (!c) {
        dl = std::unique_lock(ddl_mu);
        c = create_collection(db, name);
        created = true;
    }
    BsonBuf errors;
    int n_errors = 0, n = 0;
    run_statements(statements, errors.get(), n_errors, [&](int64_t index, bson_iter_t& it) {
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
        if (!insert_new(*c, d, ns, index, errors.get(), n_errors)) return false;
        ++n;
        return true;
    });
    write_postings();
    txn.commit();
    if (created) catalog[{db, name}] = c;
    BSON_APPEND_INT32(reply, "n", n);
    if (n_errors) BSON_APPEND_ARRAY(reply, "writeErrors", errors.get());
}

void Engine::Impl::cmd_update(const std::string& db, const bson_t* cmd, bson_t* reply) {
    std::string name = collection_arg(cmd, "update");
    check_collection_name(db, name);
    const Statements statements = statements_arg(cmd, "update", "updates");
    const std::string ns = db + "." + name;

    std::lock_guard wl(write_mu);
    check_open();
    std::unique_lock<std::shared_mutex> dl;
    auto c = coll(db, name);
    bool created = false;
    Txn txn(*writer, true);
    BsonBuf errors, upserted;
    int n_errors = 0, n_upserted = 0;
    int64_t n = 0, n_modified = 0;
    run_statements(statements, errors.get(), n_errors, [&](int64_t index, bson_iter_t& it) {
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
            fail(9, "FailedToParse", "multi update is not supported for replacement-style update");
        }
        Matcher m(&q);
        std::vector<int64_t> rids;
        if (c) rids = matching(*writer, *c, m, multi ? 0 : 1);
        if (rids.empty()) {
            if (!upsert) return true;
            if (!c) {
                dl = std::unique_lock(ddl_mu);
                c = create_collection(db, name);
                created = true;
            }
            Doc base = op_update ? upsert_seed(&q).to_doc() : Doc(BsonBuf().doc());
            Doc d = apply_update(base.view(), &u, true);
            check_id(d.view());
            Doc final_doc = with_id(d.view());
            if (final_doc.size() > static_cast<size_t>(kMaxDocSize)) {
                fail(17420, "Location17420",
                     "Document to upsert is larger than " + std::to_string(kMaxDocSize));
            }
            if (!insert_new(*c, final_doc, ns, index, errors.get(), n_errors)) return false;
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
            return true;
        }
        const int errors_before = n_errors;
        for (int64_t rid : rids) {
            Doc old;
            if (!load(*writer, *c, rid, old)) continue;
            Doc d = apply_update(old.view(), &u, false);
            if (d.bytes() == old.bytes()) {
                ++n;  // matched, nothing to change
                continue;
            }
            // A refused document is neither matched nor modified in the reply.
            if (d.size() > static_cast<size_t>(kMaxDocSize)) {
                fail(17419, "Location17419",
                     "Resulting document after update is larger than 16777216");
            }
            check_depth(d);
            auto old_keys = all_keys(*c, old.view());
            auto new_keys = all_keys(*c, d.view());
            size_t bi = 0, bk = 0;
            if (!check_unique(*c, new_keys, rid, &bi, &bk)) {
                dup_write_error(errors.get(), n_errors, index, ns, *c->indexes[bi],
                                new_keys[bi].values[bk]);
                break;
            }
            note_multikey(*writer, *c, new_keys);
            remove_keys(*c, old_keys, rid);
            add_keys(*c, new_keys, rid);
            Stmt s(*writer, "UPDATE " + c->table + " SET doc=? WHERE rid=?");
            s.bind(1, std::string_view(d.bytes())).bind(2, rid);
            s.step();
            ++n;
            ++n_modified;
        }
        return n_errors == errors_before;
    });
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
    const Statements statements = statements_arg(cmd, "delete", "deletes");

    std::lock_guard wl(write_mu);
    check_open();
    auto c = coll(db, name);
    Txn txn(*writer, true);
    BsonBuf errors;
    int n_errors = 0;
    int64_t n = 0;
    run_statements(statements, errors.get(), n_errors, [&](int64_t, bson_iter_t& it) {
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
                 "The limit field in delete objects must be 0 or 1. Got " + std::to_string(limit));
        }
        Matcher m(&q);
        if (!c) return true;
        for (int64_t rid : matching(*writer, *c, m, limit)) {
            Doc old;
            if (!load(*writer, *c, rid, old)) continue;
            remove_keys(*c, all_keys(*c, old.view()), rid);
            Stmt s(*writer, "DELETE FROM " + c->table + " WHERE rid=?");
            s.bind(1, rid);
            s.step();
            ++n;
        }
        return true;
    });
    txn.commit();
    BSON_APPEND_INT32(reply, "n", static_cast<int32_t>(n));
    if (n_errors) BSON_APPEND_ARRAY(reply, "writeErrors", errors.get());
}

}  // namespace dbs
