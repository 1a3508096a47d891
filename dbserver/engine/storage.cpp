#include "storage.h"

#include "bsonutil.h"
#include "interrupt.h"

namespace dbs {

namespace {
const int kWalCheckpointPages = 8192;
}  // namespace

namespace {

// SQLite asks this every so many virtual machine steps; a long scan or sort inside one step
// then stops as soon as its command has to.
int on_progress(void*) { return interrupt_pending() ? 1 : 0; }

// One mapping of SQLite failures to mongod's codes, whichever call met them.
[[noreturn]] void storage_failure(int code, const std::string& msg) {
    if (code == SQLITE_INTERRUPT) check_interrupt();  // throws the reason
    if (code == SQLITE_FULL) fail(14031, "OutOfDiskSpace", msg);
    if (code == SQLITE_ERROR && msg.find("no such table") != std::string::npos) {
        fail(175, "QueryPlanKilled", "collection dropped during the operation");
    }
    fail(1, "InternalError", msg);
}

}  // namespace

void sql_fail(sqlite3* db, const char* what) {
    storage_failure(db ? sqlite3_errcode(db) : SQLITE_ERROR,
                    std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "no database"));
}

Conn::Conn(const std::filesystem::path& file, bool writer, bool durable) {
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (writer) flags |= SQLITE_OPEN_CREATE;
    if (sqlite3_open_v2(file.c_str(), &_db, flags, nullptr) != SQLITE_OK) {
        std::string msg = _db ? sqlite3_errmsg(_db) : "out of memory";
        sqlite3_close(_db);
        _db = nullptr;
        throw std::runtime_error("cannot open " + file.string() + ": " + msg);
    }
    sqlite3_busy_timeout(_db, 10000);
    sqlite3_progress_handler(_db, 4000, on_progress, nullptr);
    sqlite3_extended_result_codes(_db, 0);
    try {
        if (writer) {
            exec("PRAGMA journal_mode=WAL");
            // FULL fsyncs the log at every commit, so an acknowledged write outlives a power
            // cut; NORMAL would only outlive a killed process.
            exec(durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
            exec("PRAGMA cache_size=-32000");
            // Small commits touch many index pages; checkpointing rarely writes each hot page
            // once per checkpoint instead of once per few commits, and syncs far less often.
            exec("PRAGMA wal_autocheckpoint=" + std::to_string(kWalCheckpointPages));
        } else {
            exec("PRAGMA cache_size=-16000");
        }
        // Reads of a large archive from the map rather than a read call per page: a keyword
        // search checks its candidates one by one all over the file. SQLite caps it at its
        // build's limit.
        exec("PRAGMA mmap_size=" +
             std::to_string(sizeof(void*) >= 8 ? (int64_t(8) << 30) : (int64_t(256) << 20)));
        exec("PRAGMA temp_store=MEMORY");
    } catch (...) {
        sqlite3_close(_db);
        throw;
    }
}

Conn::~Conn() {
    forget_statements();
    sqlite3_close(_db);
}

void Conn::forget_statements() {
    for (auto& [sql, s] : _stmts) sqlite3_finalize(s);
    _stmts.clear();
}

void Conn::exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : "unknown error";
        sqlite3_free(err);
        storage_failure(rc, "storage: " + msg);
    }
}

sqlite3_stmt* Conn::prepare(const std::string& sql) {
    auto it = _stmts.find(sql);
    if (it != _stmts.end()) return it->second;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(_db, sql.c_str(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
        sql_fail(_db, "prepare");
    }
    _stmts.emplace(sql, s);
    return s;
}

Stmt& Stmt::bind(int i, int64_t v) {
    sqlite3_bind_int64(_s, i, v);
    return *this;
}

Stmt& Stmt::bind(int i, std::string_view blob) {
    sqlite3_bind_blob64(_s, i, blob.data(), blob.size(), SQLITE_TRANSIENT);
    return *this;
}

Stmt& Stmt::bind_text(int i, std::string_view text) {
    sqlite3_bind_text64(_s, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}

bool Stmt::step() {
    check_interrupt();
    int rc = sqlite3_step(_s);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    sql_fail(_db, "step");
}

Txn::Txn(Conn& c, bool write) : _c(c) {
    _c.exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
    _open = true;
}

Txn::~Txn() {
    InterruptPause pause;
    if (_open) sqlite3_exec(_c.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Txn::commit() {
    // Once the work is done, it is kept: a commit is never cut short.
    InterruptPause pause;
    _c.exec("COMMIT");
    _open = false;
}

}  // namespace dbs
