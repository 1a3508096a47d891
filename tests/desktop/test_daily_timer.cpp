/*
 * Checks the systemd user units behind the daily update, from writing and enabling them to
 * removing them, and the parsing of times of day. A fake systemctl stands between the code and the
 * real manager: it records each call, can be told to fail, and supplies the directory where the
 * units are written. The tests read the unit files back, compare the recorded calls in order and,
 * where systemd-analyze is installed, let systemd judge the units too.
 */
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/daily_timer.h"
#include "fake_systemctl.h"

namespace fs = std::filesystem;

namespace {

// A missing file reads as an empty string, so the searches in the unit texts then fail and print
// nothing.
std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Whatever systemd itself says of the units; "" when it has nothing to say. Nothing when its
// checker is not installed.
std::optional<std::string> systemd_verdict(const fs::path& unit_dir) {
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty()) return std::nullopt;
    // Lives until the function returns, so the folder is there for as long as the checker runs.
    QTemporaryDir runtime;
    QProcess check;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Its user mode needs a runtime folder, not a running manager.
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    check.setProcessEnvironment(environment);
    // Warnings arrive on the error channel, and merging it in means that a warning with exit code
    // 0 still gives a verdict that is not empty.
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.start(analyze, {QStringLiteral("--user"), QStringLiteral("verify"),
                          QString::fromStdString((unit_dir / kUpdateTimerUnit).string()),
                          QString::fromStdString((unit_dir / kUpdateServiceUnit).string())});
    check.waitForFinished(60000);
    const std::string said = check.readAll().toStdString();
    // With a code other than zero the text starts with "exit", so a silent failure cannot pass for
    // a clean verdict.
    return check.exitCode() == 0 ? said : "exit " + std::to_string(check.exitCode()) + ": " + said;
}

TEST(DailyTimer, TheUnitsPassSystemdsCheckAndRunTheProgramsUpdate) {
    FakeSystemctl systemctl;
    // A program path with what a unit file would otherwise split or expand.
    for (const std::string name : {"quillbrook", "墨舟 100% $HOME"}) {
        SCOPED_TRACE(name);
        const fs::path program = systemctl.dir() / "app dir" / name;
        fs::create_directories(program.parent_path());
        // A real executable is needed, because the checker looks for the program named in the
        // unit.
        fs::copy_file("/bin/true", program, fs::copy_options::overwrite_existing);
        // The second round installs over the units of the first, with no removal in between.
        systemctl.systemd().install(QTime(6, 45), program);

        const std::string timer = read_text(systemctl.unit_dir() / kUpdateTimerUnit);
        const std::string service = read_text(systemctl.unit_dir() / kUpdateServiceUnit);
        // The newlines on both sides make this a match of a whole line, so a longer or
        // commented-out setting does not count.
        EXPECT_NE(timer.find("\nOnCalendar=*-*-* 06:45:00\n"), std::string::npos) << timer;
        EXPECT_NE(timer.find("\nPersistent=true\n"), std::string::npos) << timer;
        EXPECT_NE(timer.find("\nWantedBy=timers.target\n"), std::string::npos) << timer;
        EXPECT_NE(service.find("\nType=oneshot\n"), std::string::npos) << service;
        // Only the plain name is compared literally. In the other, % and $ have a meaning to
        // systemd and need escaping, which is left to systemd's own check. The path is quoted
        // because its folder name contains a blank.
        if (name == "quillbrook") {
            EXPECT_NE(service.find("\nExecStart=\"" + program.string() + "\" update --scheduled\n"),
                      std::string::npos)
                << service;
        }
        // systemd's own reading: a program it would not find or not run fails the check.
        if (const auto verdict = systemd_verdict(systemctl.unit_dir())) {
            EXPECT_EQ(*verdict, "") << service;
        }
    }
}

TEST(DailyTimer, OnEnablesTheTimerAndOffDisablesAndRemovesIt) {
    FakeSystemctl systemctl;
    const UserSystemd systemd = systemctl.systemd();
    EXPECT_TRUE(systemd.available());
    EXPECT_FALSE(systemd.installed());
    // Drops the calls made by the queries above, so the next list begins with the installation.
    systemctl.take_calls();

    systemd.install(QTime(7, 0), "/opt/quillbrook/quillbrook");
    EXPECT_TRUE(systemd.installed());
    // The order counts: the manager must reload before it can enable a new unit, and the restart
    // makes a timer that is already running take up a changed time.
    EXPECT_EQ(
        systemctl.take_calls(),
        (std::vector<std::string>{"--user daemon-reload", "--user enable quillbrook-update.timer",
                                  "--user restart quillbrook-update.timer"}));

    systemd.remove();
    EXPECT_FALSE(fs::exists(systemctl.unit_dir() / kUpdateTimerUnit));
    EXPECT_FALSE(fs::exists(systemctl.unit_dir() / kUpdateServiceUnit));
    // Starts with show-environment, which succeeds only where the manager answers. The timer is
    // stopped and disabled before the reload that makes the manager forget the units.
    EXPECT_EQ(systemctl.take_calls(),
              (std::vector<std::string>{"--user show-environment",
                                        "--user disable --now quillbrook-update.timer",
                                        "--user daemon-reload"}));
    // Removing what is not there is no failure.
    EXPECT_NO_THROW(systemd.remove());
}

TEST(DailyTimer, AStepThatFailsLeavesNoUnitAndSaysWhy) {
    FakeSystemctl systemctl;
    systemctl.set("fail-enable");
    try {
        systemctl.systemd().install(QTime(7, 0), "/opt/quillbrook/quillbrook");
        // Reached only when install returns normally, which would mean that the failure was
        // swallowed.
        ADD_FAILURE() << "no failure";
    } catch (const DailyTimerError& e) {
        EXPECT_NE(std::string(e.what()).find("systemctl --user enable 失败"), std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("has a bad setting"), std::string::npos) << e.what();
    }
    // Enabling comes after the unit files are written, so their absence shows that install cleaned
    // up after itself.
    EXPECT_FALSE(fs::exists(systemctl.unit_dir() / kUpdateTimerUnit));
    EXPECT_FALSE(fs::exists(systemctl.unit_dir() / kUpdateServiceUnit));
}

TEST(DailyTimer, AvailableOnlyWhereTheUsersManagerAnswers) {
    FakeSystemctl systemctl;
    EXPECT_TRUE(systemctl.systemd().available());
    systemctl.set("unavailable");
    EXPECT_FALSE(systemctl.systemd().available());
    // A systemctl that does not exist counts as not available and raises no exception.
    EXPECT_FALSE(UserSystemd(systemctl.unit_dir(), systemctl.dir() / "missing").available());
}

TEST(DailyTimer, TimesOfDayAreHoursAndMinutes) {
    EXPECT_EQ(parse_time_of_day("7:05"), QTime(7, 5));
    EXPECT_EQ(parse_time_of_day(" 23:59 "), QTime(23, 59));
    // Refused input gives an invalid QTime and no exception, so callers have to test isValid.
    // Hours end at 23 and minutes at 59, and the minutes may not be left out.
    for (const char* bad : {"24:00", "7", "07:60", "", "seven"})
        EXPECT_FALSE(parse_time_of_day(bad).isValid()) << bad;
    // Written with two digits each, although reading also accepts "7:05".
    EXPECT_EQ(time_of_day_text(QTime(6, 5)), "06:05");
}

}  // namespace
