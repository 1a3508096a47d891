#include "store/dbms.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/subprocess.h"
#include "store/repository.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kStderrLimit = 64 * 1024;

[[noreturn]] void throw_errno(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }
    void reset(int fd = -1) {
        if (_fd >= 0) ::close(_fd);
        _fd = fd;
    }

private:
    int _fd = -1;
};

}  // namespace

// A launched server: its pid, and a thread that keeps reading both pipes until they close, so
// a chatty server never blocks on a full pipe. Standard error is kept while capturing is on.
class ServerProcess {
public:
    ServerProcess(const fs::path& program, const std::vector<std::string>& args) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
        _out.reset(out[0]);
        Fd out_w(out[1]);
        if (::pipe2(err, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
        _err.reset(err[0]);
        Fd err_w(err[1]);

        ChildSpec spec;
        spec.program = program;
        spec.args = args;
        spec.stdout_fd = out_w.get();
        spec.stderr_fd = err_w.get();
        spec.own_group = true;
        _pid = spawn_child(spec);
        _reader = std::thread([this] { _drain(); });
    }

    ~ServerProcess() {
        _stop_reading = true;
        if (_reader.joinable()) _reader.join();
        // Never leave a zombie behind: reap it if it has ended meanwhile.
        poll_exit();
    }

    long long pid() const { return _pid; }

    // True once the process has ended (and it has been reaped). Whatever it left in its
    // process group is ended first, while its number cannot yet pass to another process.
    bool poll_exit() {
        if (_exited) return true;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == ECHILD) _exited = true;
            return _exited;
        }
        if (info.si_pid != _pid) return false;
        ::kill(-_pid, SIGKILL);
        release_child_group(_pid);
        int status = 0;
        ::waitpid(_pid, &status, 0);
        _exited = true;
        return true;
    }

    bool wait_exit(double seconds) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (!poll_exit()) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // A signal to a process that has already been reaped could hit a new owner of the pid.
    void signal(int sig) {
        if (poll_exit()) return;
        if (::kill(_pid, sig) != 0 && errno != ESRCH) throw_errno(errno, "kill");
    }

    // Everything written to standard error so far, once both pipes are closed (or after a
    // short grace period, should a grandchild still hold them).
    std::string error_text() {
        const auto deadline = Clock::now() + std::chrono::seconds(1);
        while (!_reader_done && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard lock(_mutex);
        return _stderr;
    }

    // From now on the output is read and dropped.
    void stop_capturing() { _capturing = false; }

private:
    void _drain() {
        bool out_open = true, err_open = true;
        char buffer[8192];
        while ((out_open || err_open) && !_stop_reading) {
            pollfd fds[2] = {{out_open ? _out.get() : -1, POLLIN, 0},
                             {err_open ? _err.get() : -1, POLLIN, 0}};
            const int n = ::poll(fds, 2, 100);
            if (n < 0 && errno != EINTR) break;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
                if (got <= 0) {
                    if (got < 0 && errno == EINTR) continue;
                    (i == 0 ? out_open : err_open) = false;
                    continue;
                }
                if (i == 1 && _capturing) {
                    std::lock_guard lock(_mutex);
                    if (_stderr.size() < kStderrLimit)
                        _stderr.append(buffer,
                                       std::min<std::size_t>(got, kStderrLimit - _stderr.size()));
                }
            }
        }
        _reader_done = true;
    }

    Fd _out, _err;
    pid_t _pid = -1;
    bool _exited = false;
    std::thread _reader;
    std::atomic<bool> _stop_reading{false};
    std::atomic<bool> _reader_done{false};
    std::atomic<bool> _capturing{true};
    std::mutex _mutex;
    std::string _stderr;
};

namespace {

fs::path resolve_program(const fs::path& program) {
    if (program.is_absolute()) return program;
    fs::path path = config().app_dir() / "bin" / program;
#if defined(_WIN32)
    if (!path.has_extension()) path += ".exe";
#endif
    return path;
}

// Who holds the lock of a data directory (a server works on one only while it holds
// mongod.lock): the kernel's own list of locks names the process. -1 when nobody does.
pid_t lock_holder(const fs::path& lock_file) {
    struct stat file {};
    if (::stat(lock_file.c_str(), &file) != 0) return -1;
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, id;
        fields >> number >> kind;
        if (kind == "->") continue;  // waiting for the lock, not holding it
        fields >> mode >> access >> pid >> id;
        unsigned dev_major = 0, dev_minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(id.c_str(), "%x:%x:%llu", &dev_major, &dev_minor, &inode) != 3) continue;
        if (dev_major != major(file.st_dev) || dev_minor != minor(file.st_dev) ||
            inode != file.st_ino)
            continue;
        try {
            return static_cast<pid_t>(std::stol(pid));
        } catch (const std::exception&) {
            return -1;
        }
    }
    return -1;
}

bool connect_ipv4(const std::string& host, int port, int timeout_ms) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        addrinfo hints{}, *found = nullptr;
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
        addr.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        ::freeaddrinfo(found);
    }
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return false;
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd pfd{sock.get(), POLLOUT, 0};
    if (::poll(&pfd, 1, timeout_ms) != 1) return false;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
    return error == 0;
}

}  // namespace

MongoManager::MongoManager(fs::path dbpath, fs::path logpath, std::string host, int port,
                           fs::path program)
    : _logger(get_logger("dbms")),
      _program(resolve_program(program)),
      _dbpath(std::move(dbpath)),
      _logpath(std::move(logpath)),
      _host(std::move(host)),
      _port(port) {}

MongoManager::~MongoManager() {
    try {
        stop();
    } catch (...) {
        log_exception(*_logger, "停止数据库失败");
    }
}

bool MongoManager::port_in_use(const std::string& host, int port) {
    return connect_ipv4(host, port, 1000);
}

bool MongoManager::_wait_ready(double limit_seconds, std::string* exit_error) const {
    const auto start = _clock.time();
    const auto limit = std::chrono::duration<double>(limit_seconds);
    while (_clock.time() - start < limit) {
        if (_process && _process->poll_exit()) {
            *exit_error = _process->error_text();
            return false;
        }
        if (port_in_use(_host, _port)) return true;
        // A refused connection returns at once; a short pause keeps this from spinning.
        std::this_thread::sleep_for(_clock.length(std::chrono::milliseconds(20)));
    }
    return false;
}

std::unique_ptr<MongoManager> MongoManager::for_external(std::string hosts, int timeout_ms) {
    auto manager = std::make_unique<MongoManager>(fs::path(), fs::path(), std::move(hosts), 0,
                                                  fs::path("/nonexistent"));
    manager->_external = true;
    manager->_check_timeout_ms = timeout_ms;
    return manager;
}

void MongoManager::_start_external() {
    _logger->info("正在连接外部数据库 {}", _host);
    const std::string problem = archive_uri_problem(config().external_archive_uri());
    if (!problem.empty()) {
        _logger->error("外部数据库 {} 的{}", _host, problem);
        throw DatabaseError("外部数据库 " + _host + " 的" + problem);
    }
    try {
        check_archive(_check_timeout_ms);
        ensure_indexes(_on_keyword_indexes);
    } catch (const MongoError& e) {
        // The driver's text names hosts and reasons, never the password.
        if (login_refused(e)) {
            _logger->error("外部数据库 {} 拒绝登录: {}", _host, e.what());
            throw DatabaseError("外部数据库 " + _host +
                                " 拒绝登录, 请检查用户名、密码和 authSource");
        }
        if (e.server_refused()) {
            _logger->error("外部数据库 {} 拒绝操作: {}", _host, e.what());
            throw DatabaseError("外部数据库 " + _host + " 拒绝操作: " + e.what());
        }
        _logger->error("外部数据库 {} 没有响应: {}", _host, e.what());
        throw DatabaseError("外部数据库 " + _host + " 没有响应: " + e.what());
    }
    _logger->info("已连接外部数据库 {}", _host);
}

void MongoManager::stop_leftover() {
    if (_external) return;
    const fs::path lock_file = _dbpath / "mongod.lock";
    const pid_t pid = lock_holder(lock_file);
    if (pid <= 0 || !left_by_dead_program(pid)) return;
    _logger->warn("发现上次运行遗留的数据库进程 {}，正在停止", pid);
    // Not our child, so it cannot be reaped here: it is gone once it lets go of the lock.
    auto released = [&](double seconds) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (lock_holder(lock_file) == pid) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    };
    ::kill(pid, SIGTERM);
    if (!released(5.0)) {
        ::kill(pid, SIGKILL);
        if (!released(2.0)) {
            const std::string message = "无法停止上次运行遗留的数据库进程 " + std::to_string(pid);
            _logger->error(message);
            throw DatabaseError(message);
        }
    }
    _logger->info("遗留的数据库进程已停止");
}

void MongoManager::start() {
    if (_external) return _start_external();
    stop_leftover();
    if (port_in_use(_host, _port)) {
        _logger->error("数据库端口已被其他程序占用，无法启动服务器");
        throw DatabaseError("数据库端口已被占用");
    }
    fs::create_directories(_dbpath);
    if (_logpath.has_parent_path()) fs::create_directories(_logpath.parent_path());
    if (_process) return;

    _logger->info("正在启动数据库");
    _said_not_running = false;
    _process = std::make_unique<ServerProcess>(
        _program, std::vector<std::string>{"--dbpath", _dbpath.string(), "--logpath",
                                           _logpath.string(), "--bind_ip", _host, "--port",
                                           std::to_string(_port), "--auth", "--logappend"});

    // Ready as soon as the port answers; a server that ends first has failed, and what it
    // wrote to standard error says why.
    std::string error;
    const bool ready = _wait_ready(15.0, &error);
    _process->stop_capturing();
    if (!ready) throw DatabaseError("数据库启动超时: " + error);

    try {
        ensure_indexes(_on_keyword_indexes);
    } catch (const MongoError& e) {
        if (!e.server_refused()) throw;
        throw DatabaseError(std::string("数据库操作错误: ") + e.what());
    }
}

void MongoManager::stop() {
    if (_external) return;  // the deployment is the user's: it keeps running
    if (!_process) {
        // Quitting stops it from several places; one line says the rest had nothing to do.
        if (!_said_not_running) _logger->warn("数据库未在运行");
        _said_not_running = true;
        return;
    }
    std::string failure;
    try {
        _process->signal(SIGTERM);
        if (!_process->wait_exit(5.0)) {
            _logger->warn("数据库未能正常终止，正在强制关闭");
            _process->signal(SIGKILL);
            if (!_process->wait_exit(2.0))
                throw std::runtime_error("强制关闭后 2 秒数据库仍未结束");
        }
        _logger->info("数据库已停止");
    } catch (const std::exception& e) {
        failure = e.what();
    }
    _process.reset();
    if (!failure.empty()) {
        const std::string message = "停止数据库时发生错误: " + failure;
        _logger->error(message);
        throw DatabaseError(message);
    }
}

void MongoManager::update_environment(fs::path dbpath, fs::path logpath) {
    _dbpath = std::move(dbpath);
    _logpath = std::move(logpath);
}

bool MongoManager::holds_process() const { return _process != nullptr; }

long long MongoManager::process_id() const { return _process ? _process->pid() : -1; }

MongoManager& dbm() {
    // Made for the configuration of the moment: a process that builds a new one (a test that
    // runs the program's start-up twice) gets a manager that follows it.
    static std::mutex mutex;
    static std::unique_ptr<MongoManager> manager;
    static const Config* made_for = nullptr;
    std::lock_guard lock(mutex);
    const Config& c = config();
    if (!manager || made_for != &c) {
        manager = c.external_archive()
                      ? MongoManager::for_external(archive_hosts(c.setting().archive_uri))
                      : std::make_unique<MongoManager>(c.db_dir(), c.db_log_file(), c.db_host,
                                                       c.db_port, "mongod");
        made_for = &c;
    }
    return *manager;
}
