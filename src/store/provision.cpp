#include "store/provision.h"

#include <QByteArray>
#include <QString>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/subprocess.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kCredential = "zsxq.credential";

// What the provisioner leaves when it is interrupted: its server's log and the password it
// has not confirmed yet (it picks that one up again on the next run).
bool left_by_provisioning(const fs::path& name) {
    return name == "provision.log" || name == std::string(kCredential) + ".tmp";
}

bool has_credential(const fs::path& dbpath) {
    std::error_code ec;
    const auto size = fs::file_size(dbpath / kCredential, ec);
    return !ec && size > 0;
}

}  // namespace

bool database_has_data(const fs::path& dbpath) {
    std::error_code ec;
    for (fs::directory_iterator it(dbpath, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path name = it->path().filename();
        if (name == kCredential || left_by_provisioning(name)) continue;
        return true;
    }
    return false;
}

bool ensure_database_user(const fs::path& provisioner, const fs::path& mongod,
                          const fs::path& dbpath, int timeout_ms) {
    if (has_credential(dbpath)) return false;
    auto logger = get_logger("dbms");
    // With a password still pending, the data is an unfinished provisioning's own: the
    // provisioner finishes it, and never resets anything.
    std::error_code ec;
    const bool pending = fs::exists(dbpath / (std::string(kCredential) + ".tmp"), ec);
    if (!pending && database_has_data(dbpath)) {
        logger->error("数据库目录 {} 中有数据, 但缺少凭据文件 {}", dbpath.string(), kCredential);
        throw DatabaseError("数据库目录 " + dbpath.string() + " 中已有数据, 但缺少凭据文件 " +
                            kCredential + ", 请从备份中恢复该文件");
    }
    if (!fs::exists(provisioner, ec))
        throw DatabaseError("数据库尚未初始化, 缺少初始化程序 " + provisioner.string());

    logger->info("正在初始化数据库");
    fs::create_directories(dbpath);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw DatabaseError(std::string("数据库初始化失败: ") + std::strerror(errno));
    int err_read = pipe_fds[0];
    ChildSpec spec;
    spec.program = provisioner;
    spec.args = {"--mongod", mongod.string(), "--dbpath", dbpath.string()};
    spec.stderr_fd = pipe_fds[1];
    // A group of its own, watched as a whole: the server it starts dies with this program too.
    spec.own_group = true;
    pid_t pid = -1;
    try {
        pid = spawn_child(spec);
    } catch (const std::system_error& e) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        throw DatabaseError(std::string("数据库初始化失败: ") + e.what());
    }
    ::close(pipe_fds[1]);

    // Reads its messages until it ends (the server it may leave behind could hold the pipe open
    // for ever), or until the time is up.
    std::string errors;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool closed = false;
    auto drain = [&](int wait_ms) {
        pollfd pfd{err_read, POLLIN, 0};
        if (closed || ::poll(&pfd, 1, wait_ms) <= 0) return false;
        char buffer[4096];
        const ssize_t got = ::read(err_read, buffer, sizeof buffer);
        closed = got == 0;
        if (got <= 0) return false;
        if (errors.size() < 64 * 1024) errors.append(buffer, static_cast<std::size_t>(got));
        return true;
    };
    bool ended = false;
    siginfo_t info{};
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        if (closed)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        else
            drain(100);
        info = {};
        ended = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid;
    }
    // Whatever is left of its group (the server of a provisioner that failed) ends with it,
    // before the number of its leader can pass to another process.
    ::kill(-pid, SIGKILL);
    release_child_group(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    while (ended && drain(0)) {
    }
    ::close(err_read);
    const bool timed_out = !ended;
    if (timed_out) throw DatabaseError("数据库初始化超时");
    // The provisioner's messages name paths and failures, never the password.
    errors = QString::fromUtf8(QByteArray::fromStdString(errors)).trimmed().toStdString();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !has_credential(dbpath)) {
        logger->error("数据库初始化失败: {}", errors);
        throw DatabaseError("数据库初始化失败: " + errors);
    }
    logger->info("数据库已初始化");
    return true;
}
