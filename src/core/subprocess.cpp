#include "core/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace {

// What the program tells the watchdog, one datagram each.
struct WatchMessage {
    std::int32_t op;  // kWatch or kForget
    std::int32_t group;
};
constexpr std::int32_t kWatch = 1;
constexpr std::int32_t kForget = 2;
constexpr int kMaxGroups = 256;

void close_from(int first) {
    if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
    for (int fd = first; fd < 4096; ++fd) ::close(fd);
}

// The watchdog, a forked copy of the program that runs only this (and so only calls what is
// safe after fork in a threaded program). Its input is a socket whose other end only the
// program holds: when that reads as closed, the program is gone, and every group still on
// the list is killed.
[[noreturn]] void watchdog_main(int socket_fd) {
    // The signals that end the program (Ctrl-C, a terminal hang-up, a polite kill) must not
    // end its cleaner first.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(s, &ignore, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setpgid(0, 0);  // outside the program's group, which may be killed as a whole
    ::prctl(PR_SET_NAME, "qb-watchdog", 0, 0, 0);
    if (socket_fd != 0) {
        ::dup2(socket_fd, 0);
    }
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
    }
    close_from(3);

    static pid_t groups[kMaxGroups];
    int count = 0;
    for (;;) {
        WatchMessage m;
        const ssize_t n = ::read(0, &m, sizeof m);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof m)) break;  // closed: the program has ended
        if (m.op == kWatch && count < kMaxGroups && m.group > 1) {
            groups[count++] = m.group;
        } else if (m.op == kForget) {
            for (int i = 0; i < count; ++i) {
                if (groups[i] == m.group) {
                    groups[i] = groups[--count];
                    break;
                }
            }
        }
    }
    for (int i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
    ::_exit(0);
}

constexpr char kOwnerName[] = "QUILLBROOK_OWNER=";

// Field 22 of /proc/<pid>/stat, the start time in clock ticks since boot: with the pid, it names
// one process for good, as pids are reused. Empty when the process is gone.
std::string process_start_time(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The command name, in parentheses, may itself hold blanks and parentheses.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::size_t pos = close + 2;  // field 3
    for (int field = 3; field < 22; ++field) {
        pos = stat.find(' ', pos);
        if (pos == std::string::npos) return {};
        ++pos;
    }
    return stat.substr(pos, stat.find(' ', pos) - pos);
}

struct Job {
    const ChildSpec* spec = nullptr;
    pid_t pid = -1;
    int error = 0;
    bool done = false;
};

// Lives until the process ends: never destroyed, so its thread can never outlive it.
class Spawner {
public:
    static Spawner& instance() {
        static Spawner* spawner = new Spawner();
        return *spawner;
    }

    pid_t spawn(const ChildSpec& spec) {
        Job job;
        job.spec = &spec;
        std::unique_lock lock(_mutex);
        _jobs.push_back(&job);
        _wake.notify_all();
        _done.wait(lock, [&] { return job.done; });
        if (job.pid < 0) {
            throw std::system_error(job.error, std::generic_category(),
                                    "无法启动 " + spec.program.string());
        }
        return job.pid;
    }

    void tell(std::int32_t op, pid_t group) {
        std::lock_guard lock(_send_mutex);
        if (_watch_fd < 0) return;
        const WatchMessage m{op, static_cast<std::int32_t>(group)};
        while (::send(_watch_fd, &m, sizeof m, MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
    }

    pid_t watchdog_pid() {
        std::lock_guard lock(_send_mutex);
        return _watchdog_pid;
    }

private:
    Spawner() {
        std::thread([this] { _run(); }).detach();
    }

    void _run() {
        _start_watchdog();
        std::unique_lock lock(_mutex);
        for (;;) {
            _wake.wait(lock, [&] { return !_jobs.empty(); });
            Job* job = _jobs.front();
            _jobs.pop_front();
            lock.unlock();
            job->pid = _fork_exec(*job->spec, job->error);
            if (job->pid > 0 && job->spec->own_group) tell(kWatch, job->pid);
            lock.lock();
            job->done = true;
            _done.notify_all();
        }
    }

    void _start_watchdog() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            watchdog_main(fds[1]);
        }
        ::close(fds[1]);
        if (pid < 0) {
            ::close(fds[0]);
            return;
        }
        std::lock_guard lock(_send_mutex);
        _watch_fd = fds[0];
        _watchdog_pid = pid;
    }

    // Everything the child needs is made before the fork: after it, in a threaded program,
    // the child may only make calls that are safe in a signal handler.
    static pid_t _fork_exec(const ChildSpec& spec, int& error) {
        const std::string path = spec.program.string();
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // The environment with this run named as the owner, in place of any inherited one, and
        // the child's own entries over the program's.
        static const std::string owner = owner_environment_entry();
        std::vector<char*> envp;
        for (char** e = environ; e && *e; ++e) {
            const std::string_view entry(*e);
            if (entry.starts_with(kOwnerName)) continue;
            const bool replaced =
                std::any_of(spec.env.begin(), spec.env.end(), [&](const std::string& mine) {
                    const std::string_view name(mine.data(), std::min(mine.find('='), mine.size()));
                    return entry.starts_with(name) && entry.size() > name.size() &&
                           entry[name.size()] == '=';
                });
            if (!replaced) envp.push_back(*e);
        }
        for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(const_cast<char*>(owner.c_str()));
        envp.push_back(nullptr);
        const int out_fd = spec.stdout_fd;
        const int err_fd = spec.stderr_fd;
        const bool own_group = spec.own_group;
        const pid_t parent = ::getpid();

        int report[2];  // the errno of a failed exec; closed unread when the exec works
        if (::pipe2(report, O_CLOEXEC) != 0) {
            error = errno;
            return -1;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
            if (::getppid() != parent) ::_exit(127);  // the program ended before the line above
            if (own_group) ::setpgid(0, 0);
            for (int s = 1; s < NSIG; ++s) {
                struct sigaction old {};
                if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
                    struct sigaction dfl {};
                    dfl.sa_handler = SIG_DFL;
                    ::sigaction(s, &dfl, nullptr);
                }
            }
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            // Out of the way of 0 to 2 first, in case a given descriptor is one of them.
            const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            const int in = ::fcntl(null_fd, F_DUPFD_CLOEXEC, 10);
            const int out = ::fcntl(out_fd >= 0 ? out_fd : null_fd, F_DUPFD_CLOEXEC, 10);
            const int err = ::fcntl(err_fd >= 0 ? err_fd : null_fd, F_DUPFD_CLOEXEC, 10);
            if (null_fd < 0 || in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 ||
                ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
                const int e = errno;
                (void)!::write(report[1], &e, sizeof e);
                ::_exit(127);
            }
            // Whatever else the program has open stays with the program.
            ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            ::execve(argv[0], argv.data(), envp.data());
            const int e = errno;
            (void)!::write(report[1], &e, sizeof e);
            ::_exit(127);
        }
        ::close(report[1]);
        if (pid < 0) {
            error = errno;
            ::close(report[0]);
            return -1;
        }
        int child_error = 0;
        ssize_t n;
        while ((n = ::read(report[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) {
        }
        ::close(report[0]);
        if (n == static_cast<ssize_t>(sizeof child_error)) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            error = child_error;
            return -1;
        }
        return pid;
    }

    std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _done;
    std::deque<Job*> _jobs;
    std::mutex _send_mutex;
    int _watch_fd = -1;
    pid_t _watchdog_pid = 0;
};

}  // namespace

pid_t spawn_child(const ChildSpec& spec) { return Spawner::instance().spawn(spec); }

void release_child_group(pid_t group) {
    if (group > 1) Spawner::instance().tell(kForget, group);
}

pid_t child_watchdog_pid() { return Spawner::instance().watchdog_pid(); }

std::string owner_environment_entry() {
    return kOwnerName + std::to_string(::getpid()) + ":" + process_start_time(::getpid());
}

bool left_by_dead_program(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string environment((std::istreambuf_iterator<char>(in)), {});
    std::size_t at = environment.find(kOwnerName);
    while (at != std::string::npos && at > 0 && environment[at - 1] != '\0')
        at = environment.find(kOwnerName, at + 1);
    if (at == std::string::npos) return false;
    const std::size_t start = at + sizeof kOwnerName - 1;
    const std::string value = environment.substr(start, environment.find('\0', start) - start);
    const std::size_t colon = value.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    pid_t owner = 0;
    try {
        owner = static_cast<pid_t>(std::stol(value.substr(0, colon)));
    } catch (const std::exception&) {
        return false;
    }
    if (owner <= 0 || owner == pid) return false;
    // The same pid with the same start time is that run, still alive: hands off.
    const std::string started = process_start_time(owner);
    return started.empty() || started != value.substr(colon + 1);
}
