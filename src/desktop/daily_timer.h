#pragma once

#include <QTime>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

// The daily update as two units of the user's systemd: quillbrook-update.timer starts
// quillbrook-update.service at the chosen time every day, and Persistent=true runs a day that
// was missed while the computer was off at the next start of the user's session.

// A unit could not be written, enabled or removed; the text (Chinese) is meant for the user.
class DailyTimerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr char kUpdateTimerUnit[] = "quillbrook-update.timer";
inline constexpr char kUpdateServiceUnit[] = "quillbrook-update.service";

// ~/.config/systemd/user of `home`, where the user's own units live.
std::filesystem::path user_unit_dir(const std::filesystem::path& home);

// The units' text. `program` is the installed program, run as `program update --scheduled`.
std::string update_service_unit(const std::filesystem::path& program);
std::string update_timer_unit(QTime time);

// "HH:MM" of a time of day, and back (nothing for anything else).
std::string time_of_day_text(QTime time);
QTime parse_time_of_day(const std::string& text);

// Runs a program and collects what it writes; the exit status, or -1 when it could not be
// started or did not end within the limit (it is killed then).
struct ProgramResult {
    int status = -1;
    std::string output;  // standard output and error together
};
ProgramResult run_program(const std::filesystem::path& program,
                          const std::vector<std::string>& args, std::chrono::milliseconds limit);

// The user's service manager, reached through `systemctl --user`.
class UserSystemd {
public:
    // `systemctl`: the program to run (tests put a stand-in there); empty: the system's own.
    UserSystemd(std::filesystem::path unit_dir, std::filesystem::path systemctl = {});

    // Whether the user's service manager answers.
    bool available() const;
    // Writes both units, reloads the manager and enables and starts the timer. A failure
    // leaves no unit file behind. Throws DailyTimerError.
    void install(QTime time, const std::filesystem::path& program) const;
    // Stops and disables the timer where the manager answers, and removes both units (missing
    // ones are no failure). Throws DailyTimerError when a file cannot be removed.
    void remove() const;
    // Whether the timer's unit file is there.
    bool installed() const;

    const std::filesystem::path& unit_dir() const { return _unit_dir; }

private:
    ProgramResult _run(const std::vector<std::string>& args) const;

    std::filesystem::path _unit_dir;
    std::filesystem::path _systemctl;
};
