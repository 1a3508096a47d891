/*
 * Starts the server and its helper programs as child processes for the wire tests and gathers
 * their exit codes and output. A child is spawned with stdout and stderr appended to files, then
 * reaped by a polling wait with a deadline. The server wrapper treats a positive pid as a child
 * not yet reaped, so each path that reaps it resets the pid to -1. Starting returns only once the
 * port accepts a connection, so a test can connect right after construction. Provisioning runs as
 * a separate program and hands back its result through a file in the data directory.
 */
#include "server_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace dbs_test {

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "dbs-wire-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer itself, so the real name is known only after
    // the call and path is set from it afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters inside a destructor.
    fs::remove_all(path, ec);
}

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // sin_port stays zero, so bind lets the kernel pick an unused port and getsockname reads it
    // back.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

bool port_open(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

namespace {

pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
    std::vector<char*> argv;
    // posix_spawn wants mutable char pointers. They point into this copy, which must neither
    // change nor go away before the call.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // O_APPEND keeps the output of an earlier start when a server is restarted on the same
    // directory.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    // The error comes back as the return value, not in errno. The program path is used as given,
    // without a PATH search.
    int rc = posix_spawn(&pid, copy[0].c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

// Returns the exit code, -1 if a signal ended the child, or -2 if it outlived the limit and was
// killed. The child is reaped in all three cases.
int wait_exit(pid_t pid, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -2;
}

}  // namespace

RunResult run_program(const std::vector<std::string>& args, int timeout_seconds) {
    TempDir tmp;
    std::string out = (tmp.path / "out").string(), err = (tmp.path / "err").string();
    pid_t pid = spawn(args, out, err);
    RunResult r;
    r.exit_code = wait_exit(pid, timeout_seconds * 1000);
    // Both files must be read before tmp goes out of scope and removes them.
    r.out = read_text(out);
    r.err = read_text(err);
    return r;
}

ServerProcess::ServerProcess(const fs::path& dbpath, int port, bool auth)
    : _dbpath(dbpath), _port(port), _auth(auth) {
    start();
}

ServerProcess::~ServerProcess() {
    if (_pid > 0) terminate();
}

void ServerProcess::start() {
    std::vector<std::string> args = {
        DBS_MONGOD,  "--dbpath",  _dbpath.string(), "--logpath",          log_path().string(),
        "--bind_ip", "127.0.0.1", "--port",         std::to_string(_port)};
    if (_auth) args.push_back("--auth");
    args.push_back("--logappend");
    _pid = spawn(args, (_dbpath / "server.out").string(), (_dbpath / "server.err").string());
    if (!wait_ready()) throw std::runtime_error("server did not start: " + read_text(log_path()));
}

bool ServerProcess::wait_ready(int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (port_open(_port)) return true;
        int status = 0;
        // A child that died early is noticed here, so a bad start fails at once instead of using
        // up the whole timeout.
        if (::waitpid(_pid, &status, WNOHANG) == _pid) {
            _pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int ServerProcess::terminate(int timeout_ms, int* elapsed_ms) {
    if (_pid <= 0) return -1;
    auto begin = std::chrono::steady_clock::now();
    ::kill(_pid, SIGTERM);
    int code = wait_exit(_pid, timeout_ms);
    if (elapsed_ms)
        *elapsed_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - begin)
                                           .count());
    // The pid has been reaped and the system may reuse it, so it must not be signalled again.
    _pid = -1;
    return code;
}

void ServerProcess::kill9() {
    if (_pid <= 0) return;
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
    _pid = -1;
}

std::string provision(const fs::path& dbpath) {
    RunResult r = run_program({DBS_PROVISION, "--mongod", DBS_MONGOD, "--dbpath", dbpath.string()});
    if (r.exit_code != 0) throw std::runtime_error("qb-provision failed: " + r.err);
    std::string pw = read_text(dbpath / "zsxq.credential");
    while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r')) pw.pop_back();
    return pw;
}

// An empty user leaves out both the credentials and authSource. User and password go in unescaped,
// so they must not contain characters reserved in a URI.
std::string uri_for(int port, const std::string& user, const std::string& password) {
    std::string auth = user.empty() ? "" : user + ":" + password + "@";
    return "mongodb://" + auth + "127.0.0.1:" + std::to_string(port) + "/zsxq?" +
           (user.empty() ? "" : "authSource=zsxq&") +
           "directConnection=true&serverSelectionTimeoutMS=5000&connectTimeoutMS=5000";
}

}  // namespace dbs_test
