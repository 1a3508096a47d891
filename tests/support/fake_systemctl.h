#pragma once

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/daily_timer.h"

// Header-only: a systemctl of the test's own. It notes each call's arguments in calls.log and
// answers like the user's service manager, fails a step for which a file "fail-<step>" exists,
// or fails every call once "unavailable" exists, as where the user's systemd does not run.
class FakeSystemctl {
public:
    FakeSystemctl() {
        const std::filesystem::path script = dir() / "systemctl";
        std::ofstream(script)
            << "#!/bin/sh\n"
               "d=\"$(dirname \"$0\")\"\n"
               "echo \"$*\" >> \"$d/calls.log\"\n"
               "[ -e \"$d/unavailable\" ] && { echo 'Failed to connect to bus' >&2; exit 1; }\n"
               "[ -e \"$d/fail-$2\" ] && { echo \"Unit $3 has a bad setting\" >&2; exit 1; }\n"
               "exit 0\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    std::filesystem::path dir() const { return std::filesystem::path(_tmp.path().toStdString()); }
    std::filesystem::path program() const { return dir() / "systemctl"; }
    std::filesystem::path unit_dir() const {
        return dir() / "home" / ".config" / "systemd" / "user";
    }
    UserSystemd systemd() const { return UserSystemd(unit_dir(), program()); }
    void set(const std::string& flag) const { std::ofstream(dir() / flag) << ""; }
    void clear(const std::string& flag) const { std::filesystem::remove(dir() / flag); }
    // The calls so far, one a line, and forgets them.
    std::vector<std::string> take_calls() const {
        std::vector<std::string> calls;
        {
            std::ifstream in(dir() / "calls.log");
            for (std::string line; std::getline(in, line);) calls.push_back(line);
        }
        std::filesystem::remove(dir() / "calls.log");
        return calls;
    }

private:
    QTemporaryDir _tmp;
};
