// The catalog: collections and their indexes, index keys, and the commands that change them.
#include <algorithm>
#include <cstring>

#include "engine_impl.h"

namespace dbs {

// ---------------------------------------------------------------- index keys

namespace {

// A string or symbol contributes the grams of its text, a regex value the one code kNgramOtherCode
// instead of grams of its pattern, and other types nothing. A field holding a number therefore
// leaves no posting, so a document may end up with no grams at all.
void add_text_grams(const bson_value_t& v, std::vector<uint64_t>& grams) {
    switch (v.value_type) {
        case BSON_TYPE_UTF8:
            text_grams({v.value.v_utf8.str, v.value.v_utf8.len}, grams);
            break;
        case BSON_TYPE_SYMBOL:
            text_grams({v.value.v_symbol.symbol, v.value.v_symbol.len}, grams);
            break;
        case BSON_TYPE_REGEX:
            grams.push_back(kNgramOtherCode);
            break;
        default:
            break;
    }
}

// Pools the grams of every indexed field into one list, so a posting records that a gram occurs in
// the document but not in which field. Arrays are expanded first: for {t: ["ab", "cd"]} both
// strings feed the same list. The multikey result of the expansion is dropped, and keys and values
// stay empty because text indexes use grams alone.
DocKeys text_keys(const IndexInfo& ix, const bson_t* doc) {
    DocKeys out;
    // Grams as numbers until they are unique: a text repeats most of its grams.
    std::vector<uint64_t> codes;
    for (const auto& parts : ix.parts) {
        PathValues pv;
        collect_path(doc, parts, pv);
        std::vector<bson_value_t> values;
        bool mk = false;
        expand_for_keys(pv, values, &mk);
        for (const auto& v : values) add_text_grams(v, codes);
    }
    // unique() drops only neighbouring repeats, hence the sort first. Without this step add_keys
    // would hand over the same record id several times for one gram.
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    out.grams = std::move(codes);
    return out;
}

}  // namespace

// Builds the index entries of one document. For an ordinary index, out.keys[i] is the encoded form
// of the compound value out.values[i]; the two stay parallel because check_unique reports a
// position in keys that callers use to look up the values for an error message. The direction
// stored in ix.fields plays no part in the encoding.
DocKeys compute_keys(const IndexInfo& ix, const bson_t* doc) {
    if (ix.text) return text_keys(ix, doc);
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
    // A sparse index skips a document only when none of its fields is found; with {a: 1, b: 1}
    // sparse, a document having just a is still indexed, with null for b. Returning no keys also
    // means check_unique has nothing to compare, so documents lacking the field do not collide.
    // Without sparse, they share the null key and do collide in a unique index.
    if (ix.sparse && all_missing) return out;
    if (array_fields > 1) {
        fail(171, "CannotIndexParallelArrays",
             "cannot index parallel arrays [" + ix.fields[1].first + "] [" + ix.fields[0].first +
                 "]");
    }
    // Cartesian product; at most one field has several values.
    std::vector<size_t> idx(ix.fields.size(), 0);
    // The map merges combinations that encode alike: [5, 5.0] gives one key, and the first value
    // met is kept. A repeated key would otherwise be inserted twice for the same record and break
    // the primary key of the index table.
    std::map<std::string, std::vector<bson_value_t>> uniq;
    while (true) {
        std::string key;
        std::vector<bson_value_t> vals;
        for (size_t f = 0; f < per_field.size(); ++f) {
            encode_key(per_field[f][idx[f]], key);
            vals.push_back(per_field[f][idx[f]]);
        }
        uniq.emplace(std::move(key), std::move(vals));
        // Advances idx like an odometer, with field 0 turning fastest; a position that wraps to 0
        // carries into the next field. For {a: 1, b: [2, 3]} idx goes 0,0 then 0,1, after which
        // both wrap, f reaches 2 and the loop ends. It relies on expand_for_keys giving at least
        // one value per field, null or undefined if need be, since position 0 is read
        // unconditionally.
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

namespace {

// A keyword index: posting blocks of record ids per gram.
std::string text_table_sql(const std::string& table) {
    // One row is one block: first is its smallest record id, n the number of ids, and rids the
    // encoded ids. With (key, first) as primary key, the blocks of a gram lie in ascending order,
    // which lets add_postings and remove_posting seek directly to the block that covers an id.
    return "CREATE TABLE " + table +
           "(key BLOB NOT NULL, first INTEGER NOT NULL, n INTEGER NOT NULL, rids BLOB NOT NULL, "
           "PRIMARY KEY(key, first)) WITHOUT ROWID";
}

// Keyword indexes written before the posting blocks hold one row per gram and document.
bool old_text_layout(Conn& w, const std::string& table) {
    Stmt s(w, "SELECT 1 FROM pragma_table_info(?) WHERE name='rids'");
    s.bind_text(1, table);
    return !s.step();
}

[[noreturn]] void damaged_postings(const std::string& table) {
    fail(1, "InternalError", "damaged keyword index block in " + table);
}

// Builds the in-memory index from its stored spec, both for a new index and when loading the
// catalog. The spec and key pattern are copied into Docs, so the caller's bytes may go away
// afterwards. The multikey flag is passed in because it lives in its own column, not in the spec.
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
            if (BSON_ITER_HOLDS_UTF8(&k) && std::strcmp(bson_iter_utf8(&k, nullptr), "text") == 0) {
                ix->text = true;
            }
            // A non-numeric direction such as "text" counts as 1, and numbers are reduced to their
            // sign: {a: 1, b: -1} becomes (a, 1), (b, -1).
            double d = is_number(bson_iter_type(&k)) ? number_as_double(value_of(k)) : 1;
            ix->fields.emplace_back(bson_iter_key(&k), d < 0 ? -1 : 1);
        }
    }
    // The stored spec of the _id index carries no unique field, so uniqueness follows from the
    // name here. Without this its table would be created with the non-unique layout and
    // check_unique would skip it.
    if (ix->name == "_id_") ix->unique = true;
    // parts[f] must belong to fields[f], as compute_keys walks both with one index.
    for (const auto& f : ix->fields) ix->parts.push_back(split_path(f.first));
    return ix;
}

}  // namespace

// Rebuilds the catalog in two passes: collections first, remembered by id, then indexes attached
// to them through that id. Table names are not stored but derived from the ids, "d" for a
// collection and "x" for an index. Ordering indexes by id restores creation order.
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
        // An index row whose spec cannot be read as BSON, or whose collection is not known, is
        // passed over and loading goes on with the next row.
        if (!bson_init_static(&spec, reinterpret_cast<const uint8_t*>(blob.data()), blob.size())) {
            continue;
        }
        auto it = by_id.find(s.int64(1));
        if (it == by_id.end()) continue;
        it->second->indexes.push_back(make_index_info(s.int64(0), &spec, s.int64(3) != 0));
    }
}

// Each index is rebuilt in a transaction of its own, so the drop, the new table and its postings
// become visible together. If the process stops between two indexes, those already done have the
// rids column and are skipped on the next run.
void Engine::Impl::upgrade_text_indexes() {
    Conn& w = *writer;
    // An archive from before the posting blocks gets its keyword indexes built anew.
    for (auto& [name, coll] : catalog) {
        for (auto& ix : coll->indexes) {
            if (!ix->text || !old_text_layout(w, ix->table)) continue;
            Txn txn(w, true);
            w.forget_statements();
            w.exec("DROP TABLE IF EXISTS " + ix->table);
            w.exec(text_table_sql(ix->table));
            index_existing_text(*coll, ix);
            txn.commit();
        }
    }
}
// ---------------------------------------------------------------- catalog changes

std::shared_ptr<CollInfo> Engine::Impl::create_collection(const std::string& db,
                                                          const std::string& name) {
    // Must run inside the caller's transaction, since it writes catalog rows and creates tables
    // without committing. The result is not entered into the catalog; cmd_create_indexes does that
    // after its commit, so a failed command leaves no collection behind in memory.
    Conn& w = *writer;
    // A cursor names its collection by id: a new collection must never take a dropped one's.
    int64_t id = next_id("collections", "id");
    {
        Stmt s(w, "INSERT INTO collections(id, db, name) VALUES(?, ?, ?)");
        s.bind(1, id).bind_text(2, db).bind_text(3, name);
        s.step();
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

// Records the index, creates its table, fills it from the existing documents, and only then
// appends it to coll.indexes. A duplicate key throws halfway, which is why the caller must hold a
// transaction and pass a CollInfo that is not yet published.
std::shared_ptr<IndexInfo> Engine::Impl::create_index(CollInfo& coll, const bson_t* spec_doc,
                                                      const std::string& name, const bson_t* key,
                                                      bool unique, bool sparse) {
    (void)name;
    (void)key;
    (void)unique;
    (void)sparse;
    Conn& w = *writer;
    int64_t id = next_id("indexes", "id");
    {
        Stmt s(w, "INSERT INTO indexes(id, coll, name, spec) VALUES(?, ?, ?, ?)");
        s.bind(1, id)
            .bind(2, coll.id)
            .bind_text(3, name)
            .bind(4, std::string_view(reinterpret_cast<const char*>(bson_get_data(spec_doc)),
                                      spec_doc->len));
        s.step();
    }
    auto ix = make_index_info(id, spec_doc, false);
    if (ix->text) {
        w.exec(text_table_sql(ix->table));
        index_existing_text(coll, ix);
        coll.indexes.push_back(ix);
        return ix;
    }
    // In a unique index the key alone is the primary key, so one key maps to one record. Otherwise
    // the record id is part of the primary key, and many records may share a key.
    if (ix->unique) {
        w.exec("CREATE TABLE " + ix->table +
               "(key BLOB PRIMARY KEY, rid INTEGER NOT NULL) WITHOUT ROWID");
    } else {
        w.exec("CREATE TABLE " + ix->table +
               "(key BLOB NOT NULL, rid INTEGER NOT NULL, PRIMARY KEY(key, rid)) WITHOUT ROWID");
    }
    // Index what is already there.
    std::vector<DocKeys> one(1);
    // A stand-alone collection holding just the new index. check_unique and add_keys pair keys[i]
    // with indexes[i], so the one-element key list fits it, and the other indexes of the
    // collection do not get their entries a second time.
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
        // Checking and adding alternate row by row, so each document is compared with the entries
        // of those before it. With a unique index on a and records 1 {a: 5} and 2 {a: 5.0}, record
        // 1 is added and record 2 then finds the key taken by rid 1 and fails.
        if (!check_unique(only, one, s.int64(0), &bi, &bk)) {
            fail(11000, "DuplicateKey",
                 dup_key_message(coll.db + "." + coll.name, *ix, one[0].values[bk]));
        }
        add_keys(only, one, s.int64(0));
    }
    // The index row was inserted before the documents were scanned, so the flag found during the
    // scan has to be written back; load_catalog reads it from this column.
    if (ix->multikey) {
        Stmt u(w, "UPDATE indexes SET multikey=1 WHERE id=?");
        u.bind(1, id);
        u.step();
    }
    coll.indexes.push_back(ix);
    return ix;
}

// keys must be in the order of coll.indexes, as all_keys returns them. An entry owned by self_rid
// is no conflict, which lets a document keep its own key when it is rewritten. One step per key is
// enough because a unique table has at most one row for it. bad_index and bad_key are set only
// when the result is false.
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

// keys must match coll.indexes position by position. Inserts here are plain INSERTs, so for unique
// indexes check_unique has to come first: a taken key would violate the table's primary key.
void Engine::Impl::add_keys(const CollInfo& coll, const std::vector<DocKeys>& keys, int64_t rid) {
    for (size_t i = 0; i < coll.indexes.size(); ++i) {
        const auto& ix = *coll.indexes[i];
        // In deferred mode the ids are merely collected in memory by table and gram; the index
        // table does not show them until write_postings runs. This turns many small block rewrites
        // into one per gram and batch.
        if (ix.text && defer_postings) {
            auto& lists = postings[ix.table];
            for (uint64_t g : keys[i].grams) lists[g].push_back(rid);
            continue;
        }
        if (ix.text) {
            for (uint64_t g : keys[i].grams) add_postings(ix.table, gram_key(g), &rid, 1);
            continue;
        }
        // A sparse index can yield no keys for a document; then there is no statement to prepare.
        if (keys[i].keys.empty()) continue;
        Stmt s(*writer, "INSERT INTO " + ix.table + "(key, rid) VALUES(?, ?)");
        for (const auto& k : keys[i].keys) {
            s.bind(1, k).bind(2, rid);
            s.step();
            s.reset();
        }
    }
}

// Flushes the collected ids of all tables, not just those of one index. The ids of a gram are
// sorted and made unique first because add_postings requires ascending input.
void Engine::Impl::write_postings() {
    for (auto& [table, lists] : postings) {
        // In key order, which the grams' numbers follow.
        std::vector<std::pair<uint64_t, std::vector<int64_t>*>> order;
        order.reserve(lists.size());
        // The pointers refer into lists, which must not change until the loop below is done;
        // add_postings writes to the database and leaves postings alone.
        for (auto& [gram, rids] : lists) order.emplace_back(gram, &rids);
        std::sort(order.begin(), order.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [gram, rids] : order) {
            // Documents come in record order; anything else is put in order here.
            if (!std::is_sorted(rids->begin(), rids->end())) {
                std::sort(rids->begin(), rids->end());
            }
            rids->erase(std::unique(rids->begin(), rids->end()), rids->end());
            add_postings(table, gram_key(gram), rids->data(), rids->size());
        }
    }
    postings.clear();
}

// Merges ascending record ids into the blocks of one gram, one block range per round. If blocks
// start at 10 and 50 and the ids are 12, 48, 60, the first round puts 12 and 48 into the block at
// 10, and the second puts 60 into the block at 50. This keeps block ranges from overlapping, which
// the lookups by first depend on. Ids already present are absorbed by the union.
void Engine::Impl::add_postings(const std::string& table, const std::string& gram,
                                const int64_t* rids, size_t n) {
    Conn& w = *writer;
    std::vector<int64_t> block, merged;
    for (size_t i = 0; i < n;) {
        // The block whose range the next id falls in (the last one starting at or before it),
        // and where the following block starts: ids below that go into this one.
        bool have = false;
        block.clear();
        {
            Stmt s(w, "SELECT first, rids FROM " + table +
                          " WHERE key=? AND first<=? ORDER BY first DESC LIMIT 1");
            s.bind(1, gram).bind(2, rids[i]);
            if (s.step()) {
                have = true;
                if (!decode_postings(s.int64(0), s.blob(1), block)) damaged_postings(table);
            }
        }
        // Stays at the maximum when no block follows, so the remaining ids go into this round.
        int64_t next = INT64_MAX;
        {
            Stmt s(w, "SELECT first FROM " + table +
                          " WHERE key=? AND first>? ORDER BY first LIMIT 1");
            s.bind(1, gram).bind(2, rids[i]);
            if (s.step()) next = s.int64(0);
        }
        size_t j = i;
        while (j < n && rids[j] < next) ++j;
        merged.clear();
        // A full block past which the ids come is left alone: they start their own.
        if (have && !(block.size() >= kPostingBlock && rids[i] > block.back())) {
            std::set_union(block.begin(), block.end(), rids + i, rids + j,
                           std::back_inserter(merged));
        } else {
            merged.assign(rids + i, rids + j);
        }
        Stmt put(w, "INSERT OR REPLACE INTO " + table + "(key, first, n, rids) VALUES(?, ?, ?, ?)");
        // Cuts the merged ids into blocks of at most kPostingBlock. If that were 4, the ids 1, 2,
        // 3, 5, 8, 9 would become a block with first 1 and n 4, and one with first 8 and n 2.
        // After a merge the first piece keeps the old first, so REPLACE overwrites the old row.
        for (size_t k = 0; k < merged.size(); k += kPostingBlock) {
            const size_t m = std::min(kPostingBlock, merged.size() - k);
            put.bind(1, gram)
                .bind(2, merged[k])
                .bind(3, static_cast<int64_t>(m))
                .bind(4, encode_postings(merged.data() + k, m));
            put.step();
            put.reset();
        }
        i = j;
    }
}

// Finds the one block whose range covers rid, takes the id out and writes the block back. A
// missing block or id is accepted silently, so removing something twice does no harm.
void Engine::Impl::remove_posting(const std::string& table, const std::string& gram, int64_t rid) {
    Conn& w = *writer;
    std::vector<int64_t> block;
    {
        Stmt s(w, "SELECT first, rids FROM " + table +
                      " WHERE key=? AND first<=? ORDER BY first DESC LIMIT 1");
        s.bind(1, gram).bind(2, rid);
        if (!s.step()) return;
        if (!decode_postings(s.int64(0), s.blob(1), block)) damaged_postings(table);
    }
    auto at = std::lower_bound(block.begin(), block.end(), rid);
    if (at == block.end() || *at != rid) return;
    const int64_t first = block.front();
    block.erase(at);
    // first is part of the primary key, so when the smallest id goes, the row must move. Removing
    // 5 from 5, 8, 9 deletes the row at 5 and writes 8, 9 as a row at 8; without the delete both
    // rows would remain. Removing 8 instead keeps first at 5, and the REPLACE below is enough. An
    // emptied block is deleted and not written again.
    if (block.empty() || rid == first) {
        Stmt del(w, "DELETE FROM " + table + " WHERE key=? AND first=?");
        del.bind(1, gram).bind(2, first);
        del.step();
    }
    if (block.empty()) return;
    Stmt put(w, "INSERT OR REPLACE INTO " + table + "(key, first, n, rids) VALUES(?, ?, ?, ?)");
    put.bind(1, gram)
        .bind(2, block.front())
        .bind(3, static_cast<int64_t>(block.size()))
        .bind(4, encode_postings(block.data(), block.size()));
    put.step();
}

// Reuses add_keys in deferred mode on a collection holding just this index, and flushes after
// every 4096 indexed documents and once more at the end for the remainder. The index table must
// already exist in the posting-block layout. The previous deferral setting is put back afterwards,
// so a caller that was itself deferring carries on as before.
void Engine::Impl::index_existing_text(const CollInfo& coll, const std::shared_ptr<IndexInfo>& ix) {
    // In record order a few thousand documents at a time: each gram's ids then extend its
    // last block, and the pending rows stay small however large the collection.
    const bool was_deferred = defer_postings;
    defer_postings = true;
    CollInfo only;
    only.table = coll.table;
    only.indexes.push_back(ix);
    std::vector<DocKeys> one(1);
    size_t pending = 0;
    Stmt s(*writer, "SELECT rid, doc FROM " + coll.table + " ORDER BY rid");
    while (s.step()) {
        auto b = s.blob(1);
        bson_t d;
        if (!bson_init_static(&d, reinterpret_cast<const uint8_t*>(b.data()), b.size())) continue;
        one[0] = compute_keys(*ix, &d);
        add_keys(only, one, s.int64(0));
        if (++pending >= 4096) {
            write_postings();
            pending = 0;
        }
    }
    write_postings();
    defer_postings = was_deferred;
}

// keys must be computed from the document as it was indexed, not from its new content, or old
// entries stay behind. It works on the index tables directly and does not look at ids still
// waiting in postings.
void Engine::Impl::remove_keys(const CollInfo& coll, const std::vector<DocKeys>& keys,
                               int64_t rid) {
    for (size_t i = 0; i < coll.indexes.size(); ++i) {
        const auto& ix = *coll.indexes[i];
        if (ix.text) {
            for (uint64_t g : keys[i].grams) remove_posting(ix.table, gram_key(g), rid);
            continue;
        }
        // Matching rid as well as key protects an entry of the same key that belongs to another
        // record.
        const std::string sql = "DELETE FROM " + ix.table + " WHERE key=? AND rid=?";
        Stmt s(*writer, sql);
        for (const auto& k : keys[i].keys) {
            s.bind(1, k).bind(2, rid);
            s.step();
            s.reset();
        }
    }
}

// Marks indexes multikey before the write that needs it commits, so no reader trusts a
// two-sided range on an index that already holds arrays.
void note_multikey(Conn& w, const CollInfo& coll, const std::vector<DocKeys>& keys) {
    for (size_t i = 0; i < coll.indexes.size(); ++i) {
        auto& ix = *coll.indexes[i];
        // The flag is only ever raised here: one document with an array is enough, and later
        // documents without arrays do not clear it. Testing it first limits the UPDATE to the
        // write that first brings an array.
        if (keys[i].multikey && !ix.multikey) {
            ix.multikey = true;
            Stmt u(w, "UPDATE indexes SET multikey=1 WHERE id=?");
            u.bind(1, ix.id);
            u.step();
        }
    }
}

// The result has one entry per index in the order of coll.indexes, including empty entries for
// sparse indexes that skip the document. check_unique, add_keys, remove_keys and note_multikey
// depend on that alignment.
std::vector<DocKeys> all_keys(const CollInfo& coll, const bson_t* doc) {
    std::vector<DocKeys> keys;
    keys.reserve(coll.indexes.size());
    for (const auto& ix : coll.indexes) keys.push_back(compute_keys(*ix, doc));
    return keys;
}

namespace {

// Field order counts, since {a: 1, b: 1} and {b: 1, a: 1} are different indexes, while numbers
// compare by value, so {a: 1} equals {a: 1.0}. Two patterns match only if they end together: {a:
// 1} against {a: 1, b: 1} stops in the second round with one side exhausted and gives false.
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

}  // namespace

// Works in two phases. The whole request is parsed and validated into reqs before a lock is taken,
// so a malformed spec costs no writer time. The second phase compares the requests with the
// existing indexes and creates what is new in a single transaction, so either all requested
// indexes appear or none.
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
        int nk = 0, n_text = 0;
        while (bson_iter_next(&k)) {
            ++nk;
            bson_value_t kv = value_of(k);
            if (kv.value_type == BSON_TYPE_UTF8 &&
                std::string_view(kv.value.v_utf8.str, kv.value.v_utf8.len) == "text") {
                ++n_text;
                if (bson_iter_key_len(&k) == 0)
                    fail(67, "CannotCreateIndex", "Index key cannot be empty");
                if (!default_name.empty()) default_name += "_";
                default_name += std::string(bson_iter_key(&k)) + "_text";
                continue;
            }
            // A value that is not a number becomes 0 and so fails the same test as an unsupported
            // number like 2. 1, 1L and 1.0 are all accepted.
            double d = is_number(kv.value_type) ? number_as_double(kv) : 0;
            if (d != 1 && d != -1) {
                fail(67, "CannotCreateIndex",
                     "Values in the index key pattern can only be 1 or -1 here: " +
                         render_doc(&key));
            }
            if (bson_iter_key_len(&k) == 0)
                fail(67, "CannotCreateIndex", "Index key cannot be empty");
            if (!default_name.empty()) default_name += "_";
            // The default name joins field and direction: {a: 1, b: -1} gives a_1_b_-1, and {t:
            // "text"} gives t_text.
            default_name += std::string(bson_iter_key(&k)) + (d < 0 ? "_-1" : "_1");
        }
        if (nk == 0) fail(67, "CannotCreateIndex", "Index keys cannot be empty.");
        if (n_text > 0 && n_text != nk) {
            fail(67, "CannotCreateIndex",
                 "a text index of this server covers text fields only: " + render_doc(&key));
        }
        bson_value_t nv;
        if (find_field(&spec_view, "name", &nv)) {
            if (nv.value_type != BSON_TYPE_UTF8)
                wrong_type("createIndexes", "name", nv.value_type, "string");
            r.name.assign(nv.value.v_utf8.str, nv.value.v_utf8.len);
        } else {
            r.name = default_name;
        }
        // A name with a NUL byte is refused too, because it is later appended to the spec as a C
        // string and would be cut short there.
        if (r.name.empty() || r.name.find('\0') != std::string::npos) {
            fail(67, "CannotCreateIndex", "Index name cannot be empty");
        }
        r.unique = bool_arg(&spec_view, "createIndexes.indexes", "unique", false);
        r.sparse = bool_arg(&spec_view, "createIndexes.indexes", "sparse", false);
        // check_unique selects a rid column by key, which the posting-block table of a text index
        // does not have.
        if (n_text > 0 && r.unique) {
            fail(67, "CannotCreateIndex", "a text index cannot be unique");
        }
        bson_value_t pfe;
        if (find_field(&spec_view, "partialFilterExpression", &pfe)) {
            fail(67, "CannotCreateIndex", "partial indexes are not supported by this server");
        }
        r.key_doc = Doc(&key);
        r.spec_doc = Doc(&spec_view);
        reqs.push_back(r);
    }
    if (reqs.empty()) bad_value("Must specify at least one index to create");

    // write_mu is taken before ddl_mu, as in cmd_drop; keep this order in both, or two commands
    // could wait for each other.
    std::lock_guard wl(write_mu);
    std::unique_lock dl(ddl_mu);
    check_open();
    Txn txn(*writer, true);
    auto existing = coll(db, name);
    bool created = !existing;
    // Changes go to a copy, so an error in the loop below leaves the published collection with its
    // old index list. The copy is shallow: the existing IndexInfo objects are shared with the
    // original.
    auto work = created ? create_collection(db, name) : std::make_shared<CollInfo>(*existing);
    // A new collection already has its _id index at this point, hence 1.
    int before = created ? 1 : static_cast<int>(work->indexes.size());
    int added = 0;
    for (const auto& r : reqs) {
        const bson_t* key = r.key_doc.view();
        const bson_t* spec_view = r.spec_doc.view();
        const IndexInfo* same_name = nullptr;
        const IndexInfo* same_keys = nullptr;
        // work->indexes grows as requests are carried out, so a request is also compared with
        // earlier ones of the same command. Naming the same index twice creates it once.
        for (const auto& ix : work->indexes) {
            if (ix->name == r.name) same_name = ix.get();
            if (same_key(ix->key_pattern.view(), key)) same_keys = ix.get();
        }
        // For the _id index the unique and sparse options are not compared, so a request for {_id:
        // 1} named _id_ without unique is taken as already present.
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
        // The stored spec is rebuilt from the fields handled here, so other options in the request
        // are not kept.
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
    // Published only after the commit, so memory does not show an index the database lacks. Code
    // still holding the previous CollInfo pointer keeps a valid object.
    catalog[{db, name}] = work;
    writer->forget_statements();
    BSON_APPEND_INT32(reply, "numIndexesBefore", before);
    BSON_APPEND_INT32(reply, "numIndexesAfter", static_cast<int>(work->indexes.size()));
    BSON_APPEND_BOOL(reply, "createdCollectionAutomatically", created);
    if (added == 0) BSON_APPEND_UTF8(reply, "note", "all indexes already exist");
}

// Removes the index tables, the document table and the catalog rows in one transaction, and takes
// the collection out of memory after the commit. The shared pointer c keeps the CollInfo alive
// past the erase, which the reply needs for its index count.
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
    {
        Stmt s(*writer, "DELETE FROM sequences WHERE name=?");  // its name is never used again
        s.bind_text(1, c->table);
        s.step();
    }
    last_ids.erase(c->table);
    txn.commit();
    catalog.erase({db, name});
    BSON_APPEND_INT32(reply, "nIndexesWas", static_cast<int>(c->indexes.size()));
    std::string ns = db + "." + name;
    BSON_APPEND_UTF8(reply, "ns", ns.c_str());
}

void Engine::Impl::cmd_drop_database(const std::string& db, const bson_t* cmd, bson_t* reply) {
    (void)cmd;
    // The names are copied under the lock, which is then released because cmd_drop takes write_mu
    // itself. The copy also avoids walking the catalog while cmd_drop erases from it. Each
    // collection is dropped in its own transaction, so an error partway leaves the earlier ones
    // dropped.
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
            // Code 26 means the collection vanished between the listing and its drop, which is the
            // wanted outcome; other errors end the command.
            if (e.code != 26) throw;
        }
    }
    BSON_APPEND_UTF8(reply, "dropped", db.c_str());
}

void Engine::Impl::cmd_list_indexes(const std::string& db, const bson_t* cmd, bson_t* reply) {
    std::string name = collection_arg(cmd, "listIndexes");
    Impl::ReadScope rs(*this);
    auto c = coll(db, name);
    if (!c) fail(26, "NamespaceNotFound", "ns does not exist: " + db + "." + name);
    std::vector<Doc> batch;
    for (const auto& ix : c->indexes) batch.push_back(ix->spec);
    append_cursor(reply, 0, db + "." + name, batch, true);
}

void Engine::Impl::cmd_list_collections(const std::string& db, const bson_t* cmd, bson_t* reply) {
    bson_t filter;
    BsonBuf empty;
    bool has_filter = doc_arg(cmd, "listCollections", "filter", &filter);
    bool name_only = bool_arg(cmd, "listCollections", "nameOnly", false);
    // Built before the read scope is entered, so parsing the filter does not happen inside it.
    // Without a filter the empty document stands in and lets every collection pass.
    Matcher m(has_filter ? &filter : empty.get());
    Impl::ReadScope rs(*this);
    std::vector<Doc> batch;
    for (const auto& [key, c] : catalog) {
        if (key.first != db) continue;
        BsonBuf d;
        BSON_APPEND_UTF8(d.get(), "name", c->name.c_str());
        BSON_APPEND_UTF8(d.get(), "type", "collection");
        if (!name_only) {
            BsonBuf opts, info;
            BSON_APPEND_DOCUMENT(d.get(), "options", opts.get());
            BSON_APPEND_BOOL(info.get(), "readOnly", false);
            BSON_APPEND_DOCUMENT(d.get(), "info", info.get());
        }
        // The filter sees the entry as built for the reply, so with nameOnly it can test name and
        // type but finds no options or info.
        if (m.matches(&d.b)) batch.push_back(d.doc());
    }
    append_cursor(reply, 0, db + ".$cmd.listCollections", batch, true);
}

}  // namespace dbs
