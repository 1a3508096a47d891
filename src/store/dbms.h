#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/clock.h"
#include "core/errors.h"

class ServerProcess;

// Owns the database server child process: refuses a taken port, launches the server with
// access control on the loopback address, waits for it, has the repository create the
// indexes, and stops it. start() and stop() block their thread and are never overlapped.
class MongoManager {
public:
    // `program` is a file name looked up in the application directory's bin/, or a full path.
    MongoManager(std::filesystem::path dbpath, std::filesystem::path logpath, std::string host,
                 int port, std::filesystem::path program = "mongod");
    // For an archive in a deployment of the user's own: start() checks the connection (within
    // `timeout_ms`) and the indexes, and nothing is ever launched or stopped. `hosts` is the
    // connection string's host part, for the messages.
    static std::unique_ptr<MongoManager> for_external(std::string hosts, int timeout_ms = 5000);
    ~MongoManager();  // stop(); a failure there is only logged
    MongoManager(const MongoManager&) = delete;
    MongoManager& operator=(const MongoManager&) = delete;

    // Throws DatabaseError ("数据库端口已被占用", "数据库启动超时: {error}",
    // "数据库操作错误: {reason}"); a launch failure (program missing) as std::system_error.
    void start();
    // Throws DatabaseError("停止数据库时发生错误: {reason}"). Safe when nothing runs.
    void stop();
    // A server that a dead run of the program left on this data directory (it holds the data
    // lock, so no new server could start there) is stopped. start() does it first; a first start
    // calls it before provisioning, which needs the directory too. Throws DatabaseError when
    // the leftover does not end.
    void stop_leftover();
    // Takes effect at the next start().
    void update_environment(std::filesystem::path dbpath, std::filesystem::path logpath);

    bool holds_process() const;
    bool external() const { return _external; }
    // The pid of the held process, -1 when none (tests).
    long long process_id() const;
    const std::filesystem::path& program_path() const { return _program; }
    const std::filesystem::path& dbpath() const { return _dbpath; }
    const std::filesystem::path& logpath() const { return _logpath; }

    // Runs on the calling thread when start() is about to have the keyword indexes made: an
    // archive without them (one from an earlier version) has them built then, which can take
    // a minute on a big one.
    void set_on_keyword_indexes(std::function<void()> notice) {
        _on_keyword_indexes = std::move(notice);
    }

    // Test hook: the clock of the wait for a starting server.
    void set_clock(WaitClock clock) { _clock = std::move(clock); }

    // Whether something accepts TCP connections on host:port (1-second timeout).
    static bool port_in_use(const std::string& host, int port);

private:
    // Probes until the port answers; false after the limit or when the server ends first (its
    // standard error then in `exit_error`).
    bool _wait_ready(double limit_seconds, std::string* exit_error) const;
    void _start_external();

    std::shared_ptr<spdlog::logger> _logger;
    std::filesystem::path _program;
    std::filesystem::path _dbpath;
    std::filesystem::path _logpath;
    std::unique_ptr<ServerProcess> _process;
    bool _said_not_running = false;  // since the last launch
    std::string _host;
    int _port;
    bool _external = false;
    int _check_timeout_ms = 5000;
    WaitClock _clock;
    std::function<void()> _on_keyword_indexes;
};

// The process's one manager, made from config() at its first use (and again for a new one).
MongoManager& dbm();
