#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "core/subprocess.h"
#include "eventually.h"

namespace {

// The child's standard output, once it has ended.
std::string output_of(ChildSpec spec) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    spec.stdout_fd = p[1];
    const pid_t pid = spawn_child(spec);
    ::close(p[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    ::close(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

std::string status_line(const std::string& status, const std::string& key) {
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key + ":")) return line;
    return "";
}

bool running(pid_t pid) {  // not a zombie
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace

// Blocked and ignored signals of the program never reach a child, nor do its descriptors.
TEST(SpawnChild, StartsCleanWhateverTheProgramHasSetUp) {
    struct sigaction ignore {
    }, old_pipe{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
    const int stray = ::open("/dev/null", O_RDONLY);  // without close-on-exec
    ASSERT_GE(stray, 3);

    std::string status, fds;
    std::thread([&] {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        sigaddset(&blocked, SIGINT);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        status = output_of({"/bin/cat", {"/proc/self/status"}});
        fds = output_of({"/bin/ls", {"/proc/self/fd"}});
    }).join();
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::close(stray);

    EXPECT_EQ(status_line(status, "SigBlk"), "SigBlk:\t0000000000000000");
    EXPECT_EQ(status_line(status, "SigIgn"), "SigIgn:\t0000000000000000");
    // Its three standard streams, and the directory ls itself is reading.
    EXPECT_EQ(fds, "0\n1\n2\n3\n");
}

// Running, and no kill on its way: neither a zombie nor with SIGKILL pending.
bool alive_and_spared(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::stringstream s;
    s << in.rdbuf();
    const std::string status = s.str();
    const std::string state = status_line(status, "State");
    if (state.empty() || state.find("zombie") != std::string::npos) return false;
    for (const char* key : {"SigPnd", "ShdPnd"}) {
        const std::string line = status_line(status, key);
        const auto mask = std::stoull(line.substr(line.find('\t') + 1), nullptr, 16);
        if (mask & (1ULL << (SIGKILL - 1))) return false;
    }
    return true;
}

// The kernel ties a child's death signal to the thread that forked it; a child started from a
// worker that has since ended must live on.
TEST(SpawnChild, OutlivesTheThreadThatAskedForIt) {
    pid_t pid = -1;
    pid_t worker = 0;
    std::thread([&] {
        worker = ::gettid();
        pid = spawn_child({"/bin/sleep", {"30"}});
    }).join();
    ASSERT_GT(pid, 0);
    // Once the worker's task is gone the kernel has sent whatever death signal it was to send.
    const std::string task = "/proc/self/task/" + std::to_string(worker);
    eventually([&] { return ::access(task.c_str(), F_OK) != 0; }, std::chrono::seconds(30),
               std::chrono::milliseconds(5));
    EXPECT_NE(::access(task.c_str(), F_OK), 0);
    EXPECT_TRUE(alive_and_spared(pid));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST(SpawnChild, MissingProgramFailsWithItsErrno) {
    try {
        spawn_child({"/nonexistent/program", {}});
        FAIL() << "started a missing program";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
    EXPECT_GT(child_watchdog_pid(), 0);
    EXPECT_TRUE(running(child_watchdog_pid()));
}

// A child leading its own group is in that group at once, together with what it starts.
TEST(SpawnChild, OwnGroupTakesItsChildrenAlong) {
    ChildSpec spec{"/bin/sh", {"-c", "sleep 30 & echo $!; wait"}};
    spec.own_group = true;
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    spec.stdout_fd = p[1];
    const pid_t pid = spawn_child(spec);
    ::close(p[1]);
    char buf[32] = {};
    ASSERT_GT(::read(p[0], buf, sizeof buf - 1), 0);
    ::close(p[0]);
    const pid_t grandchild = std::stoi(buf);
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_EQ(::getpgid(grandchild), pid);
    ::kill(-pid, SIGKILL);
    release_child_group(pid);
    ::waitpid(pid, nullptr, 0);
}
