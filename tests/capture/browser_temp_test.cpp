// The browser's temporary folders: which ones a later program may take away.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture/webdriver.h"

namespace fs = std::filesystem;

namespace {

// The number of a process that has ended and been reaped.
pid_t dead_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

std::string ours(pid_t pid, const std::string& tail) {
    return std::string(kBrowserTempPrefix) + std::to_string(pid) + "-" + tail;
}

}  // namespace

TEST(BrowserTemp, OnlyFoldersOfProgramsThatEndedAreRemoved) {
    QTemporaryDir tmp, elsewhere;
    ASSERT_TRUE(tmp.isValid() && elsewhere.isValid());
    const fs::path root = tmp.path().toStdString();
    const pid_t dead = dead_pid();
    const fs::path target = fs::path(elsewhere.path().toStdString()) / "keep";
    fs::create_directories(target);
    std::ofstream(target / "file") << "x";

    struct Entry {
        std::string name;
        bool stays;
    };
    const std::vector<Entry> entries = {
        {ours(dead, "a1B2c3"), false},                               // a program that has ended
        {ours(::getpid(), "d4E5f6"), true},                          // this program's own
        {ours(1, "g7H8i9"), true},                                   // a program that runs
        {"org.chromium.Chromium.Xy12Ab", true},                      // another program's browser
        {"scoped_dir1234_567890", true},                             // another program's driver
        {std::string(kBrowserTempPrefix).append("x-j0K1l2"), true},  // not a number
        {ours(dead, "short"), true},                                 // not a name we make
    };
    for (const Entry& e : entries) {
        fs::create_directories(root / e.name / "org.chromium.Chromium.inner");
        std::ofstream(root / e.name / "org.chromium.Chromium.inner" / "SingletonCookie") << "1";
    }
    // A link with our name is not followed: what it points at is not ours to remove.
    const std::string link = ours(dead, "m3N4o5");
    fs::create_directory_symlink(target, root / link);
    // Nor is a plain file with our name a folder of ours.
    const std::string file = ours(dead, "p6Q7r8");
    std::ofstream(root / file) << "x";

    remove_stale_browser_temp(root);

    for (const Entry& e : entries) EXPECT_EQ(fs::exists(root / e.name), e.stays) << e.name;
    EXPECT_TRUE(fs::is_symlink(root / link));
    EXPECT_TRUE(fs::exists(target / "file"));
    EXPECT_TRUE(fs::exists(root / file));
}

TEST(BrowserTemp, MissingTemporaryFolderIsNoFailure) {
    QTemporaryDir tmp;
    EXPECT_NO_THROW(remove_stale_browser_temp(fs::path(tmp.path().toStdString()) / "absent"));
}
