/*
 * Moves real workspaces between real directories and checks three things: the messages sent, the
 * order of the outside steps, and what is left on disk and in the configuration. The tests
 * typically snapshot the folders, give a destination to StepRecorder, which stands in for the
 * logging, database and pause steps, and then compare snapshots. The configured workspace is
 * shared state, so a test that builds its own workspace must point the configuration at it before
 * the run. TwoVolumes supplies separate file systems for the cases where a folder has to be copied
 * rather than renamed.
 */
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "capture_sockets.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/log.h"
#include "dbserver_fixture.h"
#include "jobs/relocation.h"
#include "relocation_fixture.h"
#include "store/dbms.h"
#include "store/repository.h"

// Moving the workspace with no window: the steps, their failures, and copies across volumes.

namespace {

using namespace relocation_test;

TEST_F(RelocationTest, MovesTheThreeFoldersStepByStep) {
    const auto before = snapshot_folders(_old);
    // Two new levels with a space and non-ASCII characters in the name, so directory creation and
    // the paths handed to the database step are exercised on more than plain names.
    const fs::path target = _root / "新的 目录" / "工作区";
    StepRecorder r;
    r.run(target);

    EXPECT_EQ(r.texts(),
              (std::vector<std::string>{"progress:正在日志服务...", "progress:正在停止数据库...",
                                        "progress:正在移动数据...", "progress:正在启动数据库...",
                                        "progress:正在重新配置日志服务...", "success:"}));
    const std::string db = (target / "data" / "mongo").string();
    const std::string db_log = (target / "log" / "db.log").string();
    // Each entry is a step followed by the message showing when it ran. The log must close and the
    // server stop before files move, and the environment must carry the new paths before the
    // server starts, or it would start on the old ones.
    EXPECT_EQ(r.calls, (std::vector<std::string>{
                           "close_logging@正在日志服务...",
                           "pause 500@正在日志服务...",
                           "stop_database@正在停止数据库...",
                           "pause 500@正在停止数据库...",
                           "pause 500@正在移动数据...",
                           "update_environment " + db + " " + db_log + "@正在启动数据库...",
                           "start_database@正在启动数据库...",
                           "setup_logging@正在重新配置日志服务...",
                           "pause 500@正在重新配置日志服务...",
                       }));

    // Equality between two locations works because the snapshot does not depend on where the
    // folders stand.
    EXPECT_EQ(snapshot_folders(target), before);
    for (const std::string& f : kFolders) EXPECT_FALSE(fs::exists(_old / f)) << f;
    EXPECT_EQ(read_bytes(_old / "其他文件.txt"), "stays where it is");
    EXPECT_FALSE(fs::exists(target / "其他文件.txt"));

    // Every derived path follows at once; the settings file is the page's business.
    EXPECT_EQ(config().workspace(), target);
    EXPECT_EQ(config().log_file(), target / "log" / "app.log");
    EXPECT_EQ(config().download_dir(), target / "data" / "download");
    EXPECT_EQ(config().export_dir(), target / "data" / "export");
    EXPECT_EQ(config().browser_cache_dir(), target / "data" / "cache");
    EXPECT_FALSE(fs::exists(config().setting_file()));
}

// Table-driven: a case fails either by a throwing step (fail_at) or by a folder already present in
// the destination (conflict). Folders that moved before the failure stay at the destination, so
// the rule checked is that a folder is complete in exactly one place, not that the move is undone.
TEST_F(RelocationTest, AFailureEndsTheMoveAndLeavesEveryFolderWhole) {
    enum Where { Old, New };
    struct Case {
        const char* name;
        std::string fail_at;   // a step that throws
        std::string conflict;  // a folder of that name already in the destination
        bool conflict_empty;   // a rename alone would have replaced it
        std::vector<std::string> calls;
        std::array<Where, 3> folders;  // chrome-linux64, data, log
        bool workspace_moved;
    };
    // The expected call lists are built as growing prefixes of one successful run: a failing step
    // is itself recorded, and nothing after it is.
    const std::vector<std::string> to_stop{"close_logging", "pause", "stop_database"};
    std::vector<std::string> to_move = to_stop;
    // This pause belongs to stopping the server. A conflict is met while the folders move, before
    // the pause that ends that stage, so those cases end here.
    to_move.push_back("pause");
    std::vector<std::string> to_start = to_move;
    for (const char* n : {"pause", "update_environment", "start_database"}) to_start.push_back(n);
    std::vector<std::string> to_setup = to_start;
    to_setup.push_back("setup_logging");

    // Folders move in the order chrome-linux64, data, log. With "data" already there, the first
    // folder has moved and the other two have not, giving New, Old, Old while the workspace
    // setting stays old. It changes once all three have moved, so a failure while starting the
    // server leaves it at the new place.
    const std::vector<Case> cases{
        {"closing the log", "close_logging", "", false, {"close_logging"}, {Old, Old, Old}, false},
        {"stopping the server", "stop_database", "", false, to_stop, {Old, Old, Old}, false},
        {"data already there", "", "data", false, to_move, {New, Old, Old}, false},
        {"empty log folder already there", "", "log", true, to_move, {New, New, Old}, false},
        {"starting the server", "start_database", "", false, to_start, {New, New, New}, true},
        {"setting up the log", "setup_logging", "", false, to_setup, {New, New, New}, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter is raised here and only read on the next line, so both paths fall under the
        // same directory, such as case1/old and case1/new.
        const fs::path old = _root / ("case" + std::to_string(++n)) / "old";
        const fs::path target = _root / ("case" + std::to_string(n)) / "new";
        make_workspace(old);
        config().update_setting([&](Setting& s) { s.workspace = old; });
        fs::path conflict;
        std::map<std::string, std::string> conflict_before;
        if (!c.conflict.empty()) {
            conflict = target / c.conflict;
            fs::create_directories(conflict);
            // Leaving the folder empty matters: rename() replaces an empty directory without an
            // error, so only an explicit check can protect it.
            if (!c.conflict_empty) write_file(conflict / "keep.txt", "the user's own");
            conflict_before = snapshot(conflict);
        }
        const auto before = snapshot_folders(old);

        StepRecorder r;
        r.fail_at = c.fail_at;
        r.run(target);

        ASSERT_FALSE(r.messages.empty());
        const TaskMessage& last = r.messages.back();
        EXPECT_EQ(last.kind, TaskKind::error);
        if (c.conflict.empty()) {
            EXPECT_EQ(last.text, c.fail_at + " 失败");
        } else {
            EXPECT_EQ(last.text, "目标目录中已有同名文件夹: " + conflict.string());
            EXPECT_EQ(snapshot(conflict), conflict_before) << "the user's folder is untouched";
        }
        for (const TaskMessage& m : r.messages) EXPECT_NE(m.kind, TaskKind::success);
        EXPECT_EQ(r.names(), c.calls);

        // For a folder that stayed, only the source is checked, since the destination may
        // legitimately hold the conflicting folder of the same name.
        for (size_t i = 0; i < kFolders.size(); ++i) {
            const std::string& f = kFolders[i];
            if (c.folders[i] == New) {
                EXPECT_EQ(snapshot(target / f), before.at(f)) << f;
                EXPECT_FALSE(fs::exists(old / f)) << f;
            } else {
                EXPECT_EQ(snapshot(old / f), before.at(f)) << f;
            }
        }
        EXPECT_EQ(config().workspace(), c.workspace_moved ? target : old);
        // Recorded for the next start exactly when the folders are no longer all in one place
        // that the settings file names.
        const bool any_moved =
            std::find(c.folders.begin(), c.folders.end(), New) != c.folders.end();
        EXPECT_EQ(fs::exists(relocation_journal_file()), any_moved);
        // The record outlives the run, so it is dropped here; otherwise the next case would start
        // with it and its own existence check would prove nothing.
        forget_relocation();
    }
}

// The missing folder is the first in moving order, so the error comes before data or log is
// touched.
TEST_F(RelocationTest, AWorkspaceWithoutItsBrowserFolderMovesNothing) {
    fs::remove_all(_old / "chrome-linux64");
    const auto before = snapshot_folders(_old);
    const fs::path target = _root / "new";
    StepRecorder r;
    r.run(target);
    ASSERT_FALSE(r.messages.empty());
    EXPECT_EQ(r.messages.back().kind, TaskKind::error);
    EXPECT_EQ(r.messages.back().text,
              "要移动的文件夹不存在: " + (_old / "chrome-linux64").string());
    EXPECT_EQ(snapshot_folders(_old), before);
    // is_empty throws on a path that does not exist, so this also requires that the destination
    // was created.
    EXPECT_TRUE(fs::is_empty(target));
    EXPECT_EQ(config().workspace(), _old);
}

// Refused before the log closes or the server stops, whichever folder holds the destination.
TEST_F(RelocationTest, ADestinationInsideAMovedFolderIsRefusedBeforeAnythingStops) {
    for (const std::string& folder : kFolders) {
        for (bool force_copy : {false, true}) {
            SCOPED_TRACE(folder + (force_copy ? " copying" : " renaming"));
            // The workspace sits below a directory named like the folder under test, for example
            // data/copy/ws. Only the folder inside the workspace may be reported, so a match on
            // the name alone would not be enough.
            const fs::path old = _root / folder / (force_copy ? "copy" : "rename") / "ws";
            make_workspace(old);
            config().update_setting([&](Setting& s) { s.workspace = old; });
            const auto before = snapshot_folders(old);
            const fs::path target = old / folder / "inner";

            StepRecorder r;
            r.run(target, force_copy);
            EXPECT_EQ(r.texts(),
                      (std::vector<std::string>{"error:目标目录位于要移动的文件夹之内: " +
                                                (old / folder).string()}));
            EXPECT_TRUE(r.calls.empty());
            // The refusal has to come before the destination is created, or an empty "inner" would
            // be left in the user's folder.
            EXPECT_FALSE(fs::exists(target));
            EXPECT_EQ(snapshot_folders(old), before);
            EXPECT_EQ(config().workspace(), old);
            EXPECT_FALSE(fs::exists(relocation_journal_file()));
        }
    }
}

// The destination contains the old workspace but lies in none of the moved folders, so it is
// allowed: old/data simply becomes a sibling of old.
TEST_F(RelocationTest, TheParentOfTheWorkspaceBecomesTheWorkspace) {
    const auto before = snapshot_folders(_old);
    const fs::path parent = _old.parent_path();
    StepRecorder r;
    // A path with a trailing separator compares unequal to the same path without it, so the stored
    // value shows whether the input was normalised.
    r.run(parent.string() + "/");
    ASSERT_FALSE(r.messages.empty());
    EXPECT_EQ(r.messages.back().kind, TaskKind::success);
    EXPECT_EQ(snapshot_folders(parent), before);
    EXPECT_EQ(config().workspace(), parent) << "stored without the trailing separator";
    EXPECT_EQ(read_bytes(_old / "其他文件.txt"), "stays where it is");
}

TEST_F(RelocationTest, SameDirectorySeesThroughSpellingAndLinks) {
    fs::create_directories(_root / "a" / "b");
    fs::create_directories(_root / "other");
    fs::create_directory_symlink(_root / "a" / "b", _root / "link");
    const std::string a = (_root / "a").string();
    struct Case {
        std::string left;
        std::string right;
        bool same;
    };
    // Existing paths must match by the directory they lead to, through dots, doubled slashes and
    // the symlink. The last two rows have nothing on disk to compare, so there the spelling
    // decides: "missing/" equals "missing", but "missing2" does not.
    const std::vector<Case> cases{
        {a + "/b", a + "/b", true},
        {a + "/b", a + "/b/", true},
        {a + "/b", a + "//b", true},
        {a + "/b", a + "/./b/.", true},
        {a + "/b", (_root / "other" / ".." / "a" / "b").string(), true},
        {a + "/b", (_root / "link").string(), true},
        {a + "/b", (_root / "link").string() + "/", true},
        {a + "/b", a, false},
        {a + "/b", (_root / "other").string(), false},
        {a + "/b", a + "/b/missing", false},
        {a + "/missing", a + "/missing/", true},
        {a + "/missing", a + "/missing2", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(same_directory(c.left, c.right), c.same) << c.left << " vs " << c.right;
        // Swapping the arguments checks that the answer does not depend on which side is the link
        // or the missing path.
        EXPECT_EQ(same_directory(c.right, c.left), c.same) << c.right << " vs " << c.left;
    }
}

TEST(DatabaseStopped, AnythingStillAnsweringOnThePortKeepsTheFilesWhereTheyAre) {
    // The handler does nothing: accepting a connection is enough to count as still running,
    // whatever is or is not answered.
    LoopbackServer listener([](int, const std::string&) {});
    try {
        ensure_database_stopped("127.0.0.1", listener.port());
        ADD_FAILURE() << "a listening port passed";
    } catch (const DatabaseError& e) {
        EXPECT_STREQ(e.what(), "数据库端口仍有程序在响应，数据库可能仍在运行，未移动任何数据");
    }
    EXPECT_NO_THROW(ensure_database_stopped("127.0.0.1", capture_refused_port()));
}

// Two tmpfs file systems, mounted in a mount namespace of this thread's own so that nothing
// is left mounted on the machine whatever happens to the test. Unmounted when destroyed.
class TwoVolumes {
public:
    // Returns at the first call that fails, which is normal without the privilege to mount;
    // callers must ask ready() before relying on two volumes. The thread stays in its new
    // namespace afterwards.
    TwoVolumes(const fs::path& a, const fs::path& b, const std::string& b_size) : _a(a), _b(b) {
        fs::create_directories(a);
        fs::create_directories(b);
        if (::unshare(CLONE_NEWNS) != 0) return;
        // A new namespace can still share mount events with the one it was copied from. Making the
        // whole tree private keeps the mounts below from spreading back.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
        if (::mount("tmpfs", a.c_str(), "tmpfs", 0, "size=64m") != 0) return;
        _mounted_a = true;
        // The second volume takes its size from the caller, so a test can make it too small for
        // what is copied.
        const std::string options = "size=" + b_size;
        if (::mount("tmpfs", b.c_str(), "tmpfs", 0, options.c_str()) != 0) return;
        _mounted_b = true;
    }
    ~TwoVolumes() {
        // Only what was mounted is undone. MNT_DETACH removes the mount point even while something
        // still holds a file open there, where a plain unmount would fail as busy.
        if (_mounted_b) ::umount2(_b.c_str(), MNT_DETACH);
        if (_mounted_a) ::umount2(_a.c_str(), MNT_DETACH);
    }
    bool ready() const { return _mounted_a && _mounted_b; }

private:
    fs::path _a, _b;
    bool _mounted_a = false, _mounted_b = false;
};

dev_t device_of(const fs::path& path) {
    struct stat st {};
    // A failed stat gives 0, so two missing paths compare equal and the check for different
    // devices fails instead of passing by accident.
    return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

TEST_F(RelocationTest, AcrossVolumesTheFoldersAreCopiedCheckedThenDeleted) {
    const fs::path from = _root / "volume1";
    const fs::path to = _root / "volume2";
    TwoVolumes volumes(from, to, "64m");
    const bool separate = volumes.ready();
    // Where this machine does not let the test mount, the copy path is forced on one volume.
    std::cout << (separate ? "[ cross-volume: two tmpfs file systems ]\n"
                           : "[ cross-volume: no mount allowed, copy forced on one volume ]\n");
    RecordProperty("cross_volume", separate ? "tmpfs" : "forced copy");
    if (separate) {
        ASSERT_NE(device_of(from), device_of(to));
    }

    const fs::path old = from / "ws";
    make_workspace(old);
    ::mkfifo((old / "data" / "cache-lock").c_str(), 0600);  // no data: neither copied nor lost
    config().update_setting([&](Setting& s) { s.workspace = old; });
    auto before = snapshot_folders(old);
    // The snapshot of the source lists the named pipe, which the copy leaves out, so it is removed
    // from the expectation.
    before["data"].erase("cache-lock");

    const fs::path target = to / "ws";
    StepRecorder r;
    // With two real volumes the copy is not forced, so the move has to notice by itself that a
    // rename cannot cross file systems.
    r.run(target, !separate);
    ASSERT_FALSE(r.messages.empty());
    ASSERT_EQ(r.messages.back().kind, TaskKind::success) << r.messages.back().text;
    EXPECT_EQ(snapshot_folders(target), before) << "content, links and permissions kept";
    for (const std::string& f : kFolders) EXPECT_FALSE(fs::exists(old / f)) << f;
    // Nothing with ".moving" in its name may remain once the move has succeeded.
    for (const auto& entry : fs::directory_iterator(target))
        EXPECT_EQ(entry.path().filename().string().find(".moving"), std::string::npos)
            << entry.path();
    EXPECT_EQ(config().workspace(), target);
}

TEST_F(RelocationTest, ACopyThatFailsLeavesTheSourceWholeAndNoPartialCopy) {
    const fs::path from = _root / "volume1";
    const fs::path to = _root / "volume2";
    TwoVolumes volumes(from, to, "1m");
    // A forced copy cannot replace the mount here, because the failure depends on the small volume
    // running full.
    if (!volumes.ready()) GTEST_SKIP() << "this machine does not let the test mount a file system";

    const fs::path old = from / "ws";
    make_workspace(old);
    // 3 << 20 bytes is 3 MiB against a volume of 1 MiB, so copying data must fail, while
    // chrome-linux64 before it fits.
    write_file(old / "data" / "mongo" / "large.db", std::string(3 << 20, 'x'));
    config().update_setting([&](Setting& s) { s.workspace = old; });
    const auto before = snapshot_folders(old);

    const fs::path target = to / "ws";
    StepRecorder r;
    r.run(target);
    ASSERT_FALSE(r.messages.empty());
    EXPECT_EQ(r.messages.back().kind, TaskKind::error);
    EXPECT_TRUE(r.messages.back().text.starts_with("无法复制 " + (old / "data").string()))
        << r.messages.back().text;
    // The folder finished before the failure stays at the destination; data and log remain at the
    // source, and the workspace setting still names the old place.
    EXPECT_EQ(snapshot(target / "chrome-linux64"), before.at("chrome-linux64"));
    EXPECT_EQ(snapshot(old / "data"), before.at("data"));
    EXPECT_EQ(snapshot(old / "log"), before.at("log"));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(target))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"chrome-linux64"}) << "no partial copy remains";
    EXPECT_EQ(config().workspace(), old);
}

}  // namespace
