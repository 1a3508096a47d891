#include "desktop/daily_timer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/secret_file.h"
#include "core/subprocess.h"

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("daily_timer"); }

constexpr std::chrono::seconds kSystemctlLimit{30};

// The program of a unit's command line: quoted, with systemd's specifiers escaped. (Its
// environment variables are expanded in the arguments only, never in the program's path.)
std::string unit_program(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '%') {
            out += "%%";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Replaces the file whole: a reader sees the old unit or the new one, never half of one.
void write_unit(const fs::path& file, const std::string& text) {
    try {
        write_secret_file(file, text);
    } catch (const std::system_error& e) {
        throw DailyTimerError("无法写入 " + path_to_utf8(file) + ": " +
                              system_error_text(e.code()));
    }
}

fs::path system_systemctl() {
    for (const char* candidate : {"/usr/bin/systemctl", "/bin/systemctl"}) {
        std::error_code ec;
        if (fs::exists(candidate, ec)) return candidate;
    }
    return {};
}

std::string first_line(const std::string& text) {
    const std::size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

}  // namespace

fs::path user_unit_dir(const fs::path& home) { return home / ".config" / "systemd" / "user"; }

std::string update_service_unit(const fs::path& program) {
    return fmt::format(
        "[Unit]\n"
        "Description=墨舟: 更新所有星球\n"
        "\n"
        "[Service]\n"
        "Type=oneshot\n"
        "ExecStart={} update --scheduled\n",
        unit_program(path_to_utf8(program)));
}

std::string update_timer_unit(QTime time) {
    return fmt::format(
        "[Unit]\n"
        "Description=墨舟: 每天 {} 自动更新\n"
        "\n"
        "[Timer]\n"
        "OnCalendar=*-*-* {}:00\n"
        "Persistent=true\n"
        "\n"
        "[Install]\n"
        "WantedBy=timers.target\n",
        time_of_day_text(time), time_of_day_text(time));
}

std::string time_of_day_text(QTime time) {
    return time.toString(QStringLiteral("HH:mm")).toStdString();
}

QTime parse_time_of_day(const std::string& text) {
    const QString trimmed = QString::fromStdString(text).trimmed();
    QTime time = QTime::fromString(trimmed, QStringLiteral("H:mm"));
    if (!time.isValid()) time = QTime::fromString(trimmed, QStringLiteral("HH:mm"));
    return time;
}

ProgramResult run_program(const fs::path& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds limit) {
    ProgramResult result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;
    ChildSpec spec;
    spec.program = program;
    spec.args = args;
    spec.stdout_fd = fds[1];
    spec.stderr_fd = fds[1];
    pid_t pid = -1;
    try {
        pid = spawn_child(spec);
    } catch (const std::system_error& e) {
        ::close(fds[0]);
        ::close(fds[1]);
        result.output = e.what();
        return result;
    }
    ::close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timed_out = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd pfd{fds[0], POLLIN, 0};
        const int n = ::poll(&pfd, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (result.output.size() < 64 * 1024)
            result.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!timed_out && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

UserSystemd::UserSystemd(fs::path unit_dir, fs::path systemctl)
    : _unit_dir(std::move(unit_dir)),
      _systemctl(systemctl.empty() ? system_systemctl() : std::move(systemctl)) {}

ProgramResult UserSystemd::_run(const std::vector<std::string>& args) const {
    if (_systemctl.empty()) return {};
    std::vector<std::string> all{"--user"};
    all.insert(all.end(), args.begin(), args.end());
    return run_program(_systemctl, all, kSystemctlLimit);
}

bool UserSystemd::available() const { return _run({"show-environment"}).status == 0; }

bool UserSystemd::installed() const {
    std::error_code ec;
    return fs::exists(_unit_dir / kUpdateTimerUnit, ec);
}

void UserSystemd::install(QTime time, const fs::path& program) const {
    if (!time.isValid()) throw DailyTimerError("自动更新的时间无效");
    std::error_code ec;
    fs::create_directories(_unit_dir, ec);
    if (ec)
        throw DailyTimerError("无法创建 " + path_to_utf8(_unit_dir) + ": " + system_error_text(ec));
    const fs::path service = _unit_dir / kUpdateServiceUnit;
    const fs::path timer = _unit_dir / kUpdateTimerUnit;
    const auto undo = [&] {
        std::error_code ignored;
        fs::remove(timer, ignored);
        fs::remove(service, ignored);
        _run({"daemon-reload"});
    };
    try {
        write_unit(service, update_service_unit(program));
        write_unit(timer, update_timer_unit(time));
    } catch (...) {
        undo();
        throw;
    }
    // A timer that runs already takes its new time with the restart.
    for (const std::vector<std::string>& step : {std::vector<std::string>{"daemon-reload"},
                                                 {"enable", kUpdateTimerUnit},
                                                 {"restart", kUpdateTimerUnit}}) {
        const ProgramResult result = _run(step);
        if (result.status != 0) {
            undo();
            const std::string reason = first_line(result.output);
            throw DailyTimerError(fmt::format("systemctl --user {} 失败{}", step.front(),
                                              reason.empty() ? "" : ": " + reason));
        }
    }
    logger()->info("已安装每天 {} 的自动更新定时器 {}", time_of_day_text(time),
                   path_to_utf8(timer));
}

void UserSystemd::remove() const {
    const bool reachable = available();
    if (reachable) _run({"disable", "--now", kUpdateTimerUnit});
    for (const char* unit : {kUpdateTimerUnit, kUpdateServiceUnit}) {
        std::error_code ec;
        fs::remove(_unit_dir / unit, ec);
        if (ec)
            throw DailyTimerError("无法删除 " + path_to_utf8(_unit_dir / unit) + ": " +
                                  system_error_text(ec));
    }
    if (reachable) _run({"daemon-reload"});
    logger()->info("已移除自动更新定时器");
}
