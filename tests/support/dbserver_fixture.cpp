/*
 * Runs the bundled database server as a child process for tests. Provisioning fills one template
 * directory per test program and copies it for each caller; starting spawns the server and polls
 * until its port opens or the process ends. Both use the same helpers to spawn a child with its
 * output in a file, to wait for it with a time limit, and to quote the end of that file in an
 * error. `_pid` is positive only while a child is held, and is reset once the child has been dealt
 * with.
 */
#include "dbserver_fixture.h"

#include "core/ports.h"
#include "eventually.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Output goes to a file, so the child never blocks on a pipe nobody reads.
long long spawn(const std::vector<std::string>& args, const fs::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Appending keeps the output of earlier starts that used the same file. Standard error is then
    // duplicated onto the same descriptor, so both streams share it.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    // The pointers refer into `args`, which outlives the spawn call. The null pointer added
    // afterwards ends the list, as posix_spawn requires.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The program is taken as a path, without a PATH search, so `args` must begin with a full
    // path.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Exit status, or -1 if still running after `seconds`.
int wait_for(long long pid, double seconds) {
    int code = -1;
    eventually(
        [&] {
            int status = 0;
            const pid_t r = waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
            // Death by a signal is reported as the shell does: SIGKILL (9) gives 128 + 9 = 137.
            if (r == pid) code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // An error from waitpid, such as no such child, counts as ended; otherwise the loop
            // would run to its limit.
            if (r < 0) code = 255;
            return code >= 0;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::duration<double>(seconds)),
        std::chrono::milliseconds(10));
    return code;
}

std::string read_file(const fs::path& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        std::fclose(f);
    }
    // Keeps the last 2000 bytes, where the reason for a failure usually stands.
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

std::mutex g_template_mutex;
fs::path g_template;  // a provisioned directory, copied for every later caller

}  // namespace

BundledDbServer::~BundledDbServer() { stop(); }

fs::path BundledDbServer::mongod_path() { return fs::path(QB_APP_DIR) / "bin" / "mongod.bundled"; }

fs::path BundledDbServer::provision_path() { return fs::path(QB_APP_DIR) / "bin" / "qb-provision"; }

std::string BundledDbServer::unavailable_reason() {
    for (const auto& p : {mongod_path(), provision_path()})
        if (access(p.c_str(), X_OK) != 0) return p.string() + " is not built";
    return {};
}

std::string BundledDbServer::provision(const fs::path& dbpath) {
    // Held for the whole call, so callers on other threads wait for the first provisioning instead
    // of starting their own.
    std::lock_guard lock(g_template_mutex);
    std::error_code ec;
    if (g_template.empty()) {
        const fs::path dir =
            fs::temp_directory_path() / ("qb-provisioned-" + std::to_string(getpid()));
        // Clears what an earlier process with the same pid may have left behind.
        fs::remove_all(dir, ec);
        fs::create_directories(dir);
        const fs::path out = dir.parent_path() / (dir.filename().string() + ".out");
        const long long pid = spawn({provision_path().string(), "--mongod", mongod_path().string(),
                                     "--dbpath", dir.string()},
                                    out);
        if (pid < 0) return "cannot run qb-provision";
        const int rc = wait_for(pid, 60);
        if (rc != 0) return "qb-provision failed (" + std::to_string(rc) + "): " + read_file(out);
        fs::remove(out, ec);
        // Set only after exit status 0, so a failed run leaves it empty and the next call
        // provisions again.
        g_template = dir;
    }
    fs::create_directories(dbpath);
    fs::copy(g_template, dbpath, fs::copy_options::recursive | fs::copy_options::overwrite_existing,
             ec);
    if (ec) return "cannot copy the provisioned directory: " + ec.message();
    return {};
}

std::string BundledDbServer::start(const fs::path& dbpath, const fs::path& logpath, int port) {
    // An object holds one server at a time; starting again ends the previous one first.
    stop();
    _port = port ? port : free_loopback_port();
    fs::create_directories(logpath.parent_path());
    const fs::path out = logpath.parent_path() / "server.out";
    _pid =
        spawn({mongod_path().string(), "--dbpath", dbpath.string(), "--logpath", logpath.string(),
               "--bind_ip", "127.0.0.1", "--port", std::to_string(_port), "--auth"},
              out);
    if (_pid < 0) return "cannot start " + mongod_path().string();
    bool ended = false;
    const bool answered = eventually(
        [&] {
            if (loopback_port_open(_port)) return true;
            // A server that dies early, for example on a bad option, ends the wait at once instead
            // of using up the 20 seconds.
            ended = wait_for(_pid, 0) >= 0;
            return ended;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(20));
    if (ended) {
        // The child is already reaped, so the pid is dropped; a later `stop` could otherwise
        // signal an unrelated process that reuses it.
        _pid = -1;
        return "the server ended at once: " + read_file(out);
    }
    if (answered) return {};
    stop();
    return "the server did not answer within 20 s";
}

void BundledDbServer::stop() {
    if (_pid <= 0) return;
    ::kill(static_cast<pid_t>(_pid), SIGTERM);
    // -1 means still running after 5 seconds, and only then is SIGKILL sent. The second wait reaps
    // the child.
    if (wait_for(_pid, 5) < 0) {
        ::kill(static_cast<pid_t>(_pid), SIGKILL);
        wait_for(_pid, 5);
    }
    _pid = -1;
}

void BundledDbServer::kill() {
    if (_pid <= 0) return;
    ::kill(static_cast<pid_t>(_pid), SIGKILL);
    wait_for(_pid, 5);
    _pid = -1;
}
