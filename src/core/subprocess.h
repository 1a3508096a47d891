#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

// Child processes that never outlive the program, however it ends (kill -9 included).
//
// Every child is forked by one thread that lives as long as the process and is told with
// PR_SET_PDEATHSIG to die with it: the kernel sends that signal when the forking *thread*
// ends, so a child started from a short-lived worker would otherwise be killed with the
// worker. A child that leads a process group of its own has the whole group watched by a
// small watchdog process, which ends the group once the program is gone; that is what
// reaches the grandchildren (the browser that ChromeDriver starts).

struct ChildSpec {
    std::filesystem::path program;
    std::vector<std::string> args;  // after the program itself
    int stdout_fd = -1;             // -1: /dev/null
    int stderr_fd = -1;             // -1: /dev/null
    bool own_group = false;         // lead a new process group, watched as a whole
    // "NAME=value" entries set for the child over the program's own environment.
    std::vector<std::string> env{};
};

// Starts the program with /dev/null as input, default signal handling and an empty signal
// mask; no descriptor of the program but the ones given reaches it. Throws std::system_error
// with the errno of the failed start (ENOENT for a missing program); nothing is left running
// then. The caller reaps the child (waitpid) as with any other.
pid_t spawn_child(const ChildSpec& spec);

// The child of `group` (started with own_group) has ended and the caller has ended the rest
// of its group: the watchdog forgets it, so a later owner of the number is never touched.
// Call before reaping the group's leader.
void release_child_group(pid_t group);

// The watchdog's process id; 0 before the first child was started.
pid_t child_watchdog_pid();

// Every child carries in its environment which run of the program started it (process id and
// start time), and hands that on to its own children. True when `pid` carries it and that run
// has ended: the process was left behind by a program that died. False for a process of a
// running program, one that never was ours, or one that is gone.
bool left_by_dead_program(pid_t pid);

// The environment entry that names this run of the program as the owner ("NAME=VALUE").
std::string owner_environment_entry();
