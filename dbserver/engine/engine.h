#pragma once

#include <bson/bson.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dbs {

// A command failure in mongod's terms; the wire layer turns it into {ok:0, errmsg, code, codeName}.
class CommandError : public std::runtime_error {
public:
    CommandError(int code, std::string code_name, const std::string& errmsg)
        : std::runtime_error(errmsg), code(code), code_name(std::move(code_name)) {}
    int code;
    std::string code_name;
};

// Salted SCRAM keys of one mechanism; the clear password is never stored.
struct ScramKeys {
    int iteration_count = 0;
    std::string salt;        // raw bytes
    std::string stored_key;  // raw bytes
    std::string server_key;  // raw bytes
};

struct UserRecord {
    std::string db;
    std::string user;
    std::vector<std::pair<std::string, std::string>> roles;  // (role, db)
    std::optional<ScramKeys> sha1;
    std::optional<ScramKeys> sha256;
};

// Who runs a command and what may stop it before it ends.
struct OpContext {
    uint64_t connection = 0;  // 0: none
    // The command named a logical session (lsid): its cursors may outlive the connection.
    bool session = false;
    // The client's maxTimeMS; none without one.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Asked now and then while the command runs: true once the client has gone.
    std::function<bool()> client_gone;
};

struct EngineOptions {
    // Every acknowledged write is fsynced. Only a benchmark turns this off, to measure the cost.
    bool durable = true;
    // Cursors that nobody has asked for more for this long are closed, as mongod does.
    std::chrono::milliseconds cursor_idle = std::chrono::minutes(10);
    std::chrono::milliseconds cursor_reap_interval = std::chrono::seconds(10);
    // Open cursors one client may hold at once.
    std::size_t max_cursors_per_client = 100;
    // Open cursors of all clients together, and the memory they may hold.
    std::size_t max_cursors = 1000;
    std::size_t cursor_bytes = 512 * 1024 * 1024;
    // Memory one blocking stage (a sort, a $group) may hold, as in mongod.
    std::size_t blocking_stage_bytes = 100 * 1024 * 1024;
};

// The data side of the server: durable storage in SQLite (WAL) under dbpath, documents as
// BSON, indexes, query matching, cursors and the user store. Safe to call from many
// connection threads at once.
class Engine {
public:
    explicit Engine(const std::filesystem::path& dbpath, EngineOptions options = {});
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Runs one of the data commands that commands.h marks as the engine's, on database `db`.
    // `command` has the OP_MSG kind-1 sections already merged in as arrays. Appends the reply's
    // fields (without "ok") to `reply`, which the caller has initialised. A write is durable before
    // this returns. Throws CommandError.
    // `client` names the connection (0: none), for the limit on its open cursors.
    void run_command(const std::string& db, const bson_t& command, bson_t* reply,
                     uint64_t client = 0);
    // The same, stopped early (CommandError 50, 279 or 11600) when `op` says so.
    void run_command(const std::string& db, const bson_t& command, bson_t* reply,
                     const OpContext& op);

    // Running and later commands fail with InterruptedAtShutdown; safe from any thread.
    void interrupt_all();
    // Closes the cursors that the connection opened outside a session.
    void connection_closed(uint64_t connection);

    std::optional<UserRecord> find_user(const std::string& db, const std::string& user) const;
    // Throws CommandError 51003 when the user exists.
    void create_user(const UserRecord& user);
    bool has_any_user() const;

    // Flushes and closes storage; later calls throw.
    void close();

    // Counters for tests and benchmarks.
    struct Stats {
        uint64_t documents_read = 0;  // documents loaded from storage and decoded
        std::size_t open_cursors = 0;
        std::size_t cursor_bytes = 0;  // what the open cursors hold, as estimated
    };
    Stats stats() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace dbs
