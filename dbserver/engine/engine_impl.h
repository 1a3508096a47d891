#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bsonutil.h"
#include "docops.h"
#include "engine.h"
#include "interrupt.h"
#include "matcher.h"
#include "ngram.h"
#include "storage.h"

namespace dbs {

struct IndexInfo {
    int64_t id = 0;
    std::string name;
    std::vector<std::pair<std::string, int>> fields;
    std::vector<std::vector<std::string_view>> parts;  // views into `fields`
    bool unique = false;
    bool sparse = false;
    bool text = false;  // the keyword index: its keys are the grams of its fields' strings
    std::atomic<bool> multikey{false};  // set before the write that makes it true commits
    Doc spec;                           // as listIndexes shows it
    Doc key_pattern;
    std::string table;

    bool single_field(std::string_view path) const {
        return !text && fields.size() == 1 && fields[0].first == path;
    }
};

struct CollInfo {
    int64_t id = 0;
    std::string db, name;
    std::string table;
    std::vector<std::shared_ptr<IndexInfo>> indexes;

    const IndexInfo* index_on(std::string_view path) const {
        for (const auto& ix : indexes) {
            if (ix->single_field(path)) return ix.get();
        }
        return nullptr;
    }
    const IndexInfo* text_index_on(std::string_view path) const {
        for (const auto& ix : indexes) {
            if (!ix->text) continue;
            for (const auto& f : ix->fields) {
                if (f.first == path) return ix.get();
            }
        }
        return nullptr;
    }
};

// Keys of one document for one index.
struct DocKeys {
    std::vector<std::string> keys;
    std::vector<std::vector<bson_value_t>> values;  // per key, one value per field
    bool multikey = false;
    std::vector<uint64_t> grams;  // a keyword index's keys instead, sorted (see gram_key)
};
DocKeys compute_keys(const IndexInfo& ix, const bson_t* doc);

// Documents made one at a time, each from the read in progress (an aggregation pipeline).
struct DocStream {
    virtual ~DocStream() = default;
    // Memory the stream holds between batches (sorted or grouped documents, record ids).
    virtual size_t held_bytes() const { return 0; }
    // False when there are no more. `later_snapshot` as for next_batch.
    virtual bool next(Conn& c, bool later_snapshot, Doc& out) = 0;
};

struct Cursor {
    std::mutex mu;
    int64_t id = 0;
    std::string db, coll, ns;
    int64_t coll_id = 0;
    std::shared_ptr<DocStream> stream;  // set: documents come from it, not from `rids`
    bool stream_done = false;
    std::vector<int64_t> rids;
    size_t pos = 0;
    std::shared_ptr<Matcher> matcher;  // null when every candidate is a result
    std::shared_ptr<Matcher> filter;   // the whole filter: a later snapshot tests it again
    std::vector<bool> covered;
    int64_t skip = 0;
    int64_t limit = -1;  // results still allowed; -1 without limit
    std::shared_ptr<Projection> projection;
    uint64_t owner = 0;                    // the client that opened it
    bool in_session = false;               // opened under an lsid: outlives its connection
    size_t bytes = 0;                      // what it holds, as counted when registered
    std::atomic<int64_t> last_used_ns{0};  // steady clock
};

// What the planner hands to a cursor or a counter.
struct Plan {
    std::vector<int64_t> rids;  // in result order when `sorted`
    bool residual = false;      // candidates still need the filter (and skip/limit)
    std::vector<bool> covered;  // conjuncts answered by an index
};

struct Engine::Impl {
    EngineOptions options;
    std::filesystem::path file;
    std::mutex write_mu;       // one writer at a time
    std::shared_mutex ddl_mu;  // readers share; catalog changes exclusive
    std::unique_ptr<Conn> writer;
    std::mutex pool_mu;
    std::vector<std::unique_ptr<Conn>> pool;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<CollInfo>> catalog;
    std::mutex cursor_mu;
    std::unordered_map<int64_t, std::shared_ptr<Cursor>> cursors;
    std::atomic<uint64_t> docs_read{0};
    std::atomic<bool> closed{false};
    std::atomic<bool> interrupted{false};  // the server is stopping

    // A read: shared DDL lock, a pooled connection and one snapshot.
    struct ReadScope {
        Impl& e;
        std::shared_lock<std::shared_mutex> lock;
        std::unique_ptr<Conn> conn;
        std::optional<Txn> txn;
        explicit ReadScope(Impl& impl) : e(impl), lock(impl.ddl_mu) {
            e.check_open();
            conn = e.lease();
            txn.emplace(*conn, false);
        }
        ~ReadScope() {
            try {
                if (txn) txn->commit();
                txn.reset();
                e.give_back(std::move(conn));
            } catch (...) {
            }
        }
    };

    std::shared_ptr<CollInfo> coll(const std::string& db, const std::string& name) const {
        auto it = catalog.find({db, name});
        return it == catalog.end() ? nullptr : it->second;
    }

    // Read side: a connection leased from the pool.
    std::unique_ptr<Conn> lease();
    void give_back(std::unique_ptr<Conn> c);

    void check_open() const {
        if (closed) fail(91, "ShutdownInProgress", "The server is shutting down");
    }

    // Loads a document by record id; false when it is gone.
    bool load(Conn& c, const CollInfo& coll, int64_t rid, Doc& out);
    // Tests a stored document in place, without copying it out.
    bool stored_matches(Conn& c, const CollInfo& coll, int64_t rid, const Matcher& m,
                        const std::vector<bool>& skip);

    Plan plan(Conn& c, const CollInfo& coll, const Matcher& m, const SortSpec& sort, int64_t skip,
              int64_t limit);
    int64_t count(Conn& c, const CollInfo& coll, const Matcher& m, int64_t skip, int64_t limit);
    // Records matching a filter (first `limit` of them when limit > 0), for update and delete.
    std::vector<int64_t> matching(Conn& c, const CollInfo& coll, const Matcher& m, int64_t limit);

    // Fills one batch; returns true when the cursor is exhausted. `later_snapshot`: the records
    // were chosen in an earlier snapshot, so each is tested against the whole filter again.
    bool next_batch(Conn& c, Cursor& cur, int64_t max_docs, std::vector<Doc>& out,
                    bool later_snapshot = false);
    // Keeps a cursor for getMore; refused when its client, or the server as a whole, holds too
    // many already or too much memory in them.
    int64_t register_cursor(std::shared_ptr<Cursor> cur, const OpContext& op);
    size_t cursor_bytes_total = 0;  // cursor_mu held
    // Drops cursors idle for longer than the options allow; run on a timer.
    void reap_cursors();
    std::thread reaper;
    std::mutex reaper_mu;
    std::condition_variable reaper_cv;
    bool reaper_stop = false;

    void cmd_find(const std::string& db, const bson_t* cmd, bson_t* reply, const OpContext& op);
    void cmd_get_more(const std::string& db, const bson_t* cmd, bson_t* reply);
    void cmd_kill_cursors(const std::string& db, const bson_t* cmd, bson_t* reply);
    void cmd_count(const std::string& db, const bson_t* cmd, bson_t* reply);
    void cmd_distinct(const std::string& db, const bson_t* cmd, bson_t* reply);
    void cmd_aggregate(const std::string& db, const bson_t* cmd, bson_t* reply,
                       const OpContext& op);
    // Forgets a cursor; cursor_mu held. Returns it so that it dies outside the lock.
    std::shared_ptr<Cursor> drop_cursor(int64_t id);
    void cmd_list_indexes(const std::string& db, const bson_t* cmd, bson_t* reply);
    void cmd_list_collections(const std::string& db, const bson_t* cmd, bson_t* reply);
    void cmd_create_indexes(const std::string& db, const bson_t* cmd, bson_t* reply);
    void cmd_insert(const std::string& db, const bson_t* cmd, bson_t* reply);
    void cmd_update(const std::string& db, const bson_t* cmd, bson_t* reply);
    void cmd_delete(const std::string& db, const bson_t* cmd, bson_t* reply);
    void cmd_drop(const std::string& db, const bson_t* cmd, bson_t* reply);
    void cmd_drop_database(const std::string& db, const bson_t* cmd, bson_t* reply);

    // Writer side (write_mu held).
    // The next id for `table`, above every id it has ever held; noted in the same transaction.
    int64_t next_id(const std::string& table, const char* column);
    std::unordered_map<std::string, int64_t> last_ids;  // the highest given, per table
    std::shared_ptr<CollInfo> create_collection(const std::string& db, const std::string& name);
    std::shared_ptr<IndexInfo> create_index(CollInfo& coll, const bson_t* spec_doc,
                                            const std::string& name, const bson_t* key, bool unique,
                                            bool sparse);
    void load_catalog();
    // Index maintenance for one document; returns the duplicate's write error when refused.
    bool check_unique(const CollInfo& coll, const std::vector<DocKeys>& keys, int64_t self_rid,
                      size_t* bad_index, size_t* bad_key);
    void add_keys(const CollInfo& coll, const std::vector<DocKeys>& keys, int64_t rid);
    // Keyword index rows of an insert command, held until its end and then written in key
    // order: in document order they land all over the index, one leaf page per gram.
    bool defer_postings = false;
    std::unordered_map<std::string, std::unordered_map<uint64_t, std::vector<int64_t>>> postings;
    void write_postings();
    // Adds sorted, unique record ids to a gram's posting blocks, or removes one.
    void add_postings(const std::string& table, const std::string& gram, const int64_t* rids,
                      size_t n);
    void remove_posting(const std::string& table, const std::string& gram, int64_t rid);
    // Lists the documents already in `coll` in a new keyword index.
    void index_existing_text(const CollInfo& coll, const std::shared_ptr<IndexInfo>& ix);
    // Rebuilds keyword indexes kept in an older layout; at start, after load_catalog.
    void upgrade_text_indexes();
    // Stores a new document with its index keys; a unique-index clash instead becomes write
    // error `index` in `errors` and the result is false.
    bool insert_new(const CollInfo& coll, const Doc& doc, const std::string& ns, int64_t index,
                    bson_t* errors, int& n_errors);
    void remove_keys(const CollInfo& coll, const std::vector<DocKeys>& keys, int64_t rid);
};

// Limits shared by the command files.
const int kMaxDocSize = 16 * 1024 * 1024;
const int64_t kMaxWriteBatch = 100000;  // as the hello reply announces
const int64_t kDefaultFirstBatch = 101;

// Helpers shared by the command files.
// The store itself failed (disk full, damaged): the whole command is rolled back, since a
// document may be half written.
inline bool is_storage_failure(int code) { return code == 1 || code == 14031 || code == 175; }
// Ends a whole write command rather than one statement: a failed store, or a stopped command.
inline bool ends_command(int code) { return is_storage_failure(code) || is_interruption(code); }
void check_collection_name(const std::string& db, const std::string& name);
void check_db_name(const std::string& db);
std::vector<DocKeys> all_keys(const CollInfo& coll, const bson_t* doc);
// Marks indexes multikey before the write that needs it commits.
void note_multikey(Conn& w, const CollInfo& coll, const std::vector<DocKeys>& keys);
[[noreturn]] void wrong_type(const char* cmd_name, const char* key, bson_type_t got,
                             const char* expected);
std::string collection_arg(const bson_t* cmd, const char* cmd_name);
bool find_field(const bson_t* cmd, const char* key, bson_value_t* out);
int64_t int_arg(const bson_t* cmd, const char* cmd_name, const char* key, int64_t def);
bool bool_arg(const bson_t* cmd, const char* cmd_name, const char* key, bool def);
// A document argument viewed in place; false when absent.
bool doc_arg(const bson_t* cmd, const char* cmd_name, const char* key, bson_t* out);
void append_cursor(bson_t* reply, int64_t id, const std::string& ns, const std::vector<Doc>& batch,
                   bool first);
std::string dup_key_message(const std::string& ns, const IndexInfo& ix,
                            const std::vector<bson_value_t>& values);
void append_key_value(bson_t* out, const char* name, const IndexInfo& ix,
                      const std::vector<bson_value_t>& values);

}  // namespace dbs
