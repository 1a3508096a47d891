#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

namespace dbs {

// One SQLite connection with a cache of prepared statements. Used by one thread at a time.
class Conn {
public:
    // `durable`: a writer's commits are fsynced before they return.
    Conn(const std::filesystem::path& file, bool writer, bool durable);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    void exec(const std::string& sql);
    sqlite3_stmt* prepare(const std::string& sql);
    sqlite3* handle() { return _db; }
    // Drops cached statements (before DDL that may invalidate them).
    void forget_statements();

private:
    sqlite3* _db = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> _stmts;
};

// A cached statement in use; reset when it goes out of scope. Not reentrant per SQL text.
class Stmt {
public:
    Stmt(Conn& c, const std::string& sql) : _s(c.prepare(sql)), _db(c.handle()) {}
    ~Stmt() {
        sqlite3_reset(_s);
        sqlite3_clear_bindings(_s);
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int i, int64_t v);
    Stmt& bind(int i, std::string_view blob);
    Stmt& bind_text(int i, std::string_view text);
    bool step();  // true while a row is available
    void reset() { sqlite3_reset(_s); }
    int64_t int64(int col) { return sqlite3_column_int64(_s, col); }
    std::string_view blob(int col) {
        auto* p = static_cast<const char*>(sqlite3_column_blob(_s, col));
        return {p ? p : "", static_cast<size_t>(sqlite3_column_bytes(_s, col))};
    }
    std::string text(int col) {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(_s, col));
        return {p ? p : "", static_cast<size_t>(sqlite3_column_bytes(_s, col))};
    }

private:
    sqlite3_stmt* _s;
    sqlite3* _db;
};

// Turns an SQLite failure into a CommandError.
[[noreturn]] void sql_fail(sqlite3* db, const char* what);

// BEGIN / COMMIT with ROLLBACK when left by an exception.
class Txn {
public:
    Txn(Conn& c, bool write);
    ~Txn();
    void commit();

private:
    Conn& _c;
    bool _open = false;
};

}  // namespace dbs
