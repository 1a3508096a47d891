#pragma once
// Starts the real server binary on a free loopback port with a temporary dbpath.

#include <mongoc/mongoc.h>

#include <filesystem>
#include <string>
#include <vector>

namespace dbs_test {

namespace fs = std::filesystem;

struct TempDir {
    TempDir();
    ~TempDir();
    fs::path path;
};

int free_port();
bool port_open(int port);
std::string read_text(const fs::path& p);

struct RunResult {
    int exit_code = -1;
    std::string out, err;
};
// Runs a program to its end, capturing its output.
RunResult run_program(const std::vector<std::string>& args, int timeout_seconds = 60);

class ServerProcess {
public:
    ServerProcess(const fs::path& dbpath, int port, bool auth);
    ~ServerProcess();
    void start();
    bool wait_ready(int timeout_ms = 10000);
    // SIGTERM; returns the exit code (-1 on a signal or a hang beyond the limit).
    int terminate(int timeout_ms = 5000, int* elapsed_ms = nullptr);
    void kill9();
    pid_t pid() const { return _pid; }
    int port() const { return _port; }
    fs::path log_path() const { return _dbpath / "server.log"; }

private:
    fs::path _dbpath;
    int _port;
    bool _auth;
    pid_t _pid = -1;
};

// Provisions `dbpath` with qb-provision and returns the stored password.
std::string provision(const fs::path& dbpath);

std::string uri_for(int port, const std::string& user, const std::string& password);

}  // namespace dbs_test
