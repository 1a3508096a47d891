#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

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
#include "store/dbms.h"
#include "store/repository.h"
#include "ui/frame/relocation.h"
#include "ui/frame/setting_frame.h"
#include "ui/widget/loading_window.h"
#include "ui_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void write_file(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every entry below `root` (not following links) with its type, permissions and content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec))) return entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::file_status status = it->symlink_status();
        const std::string name = it->path().lexically_relative(root).string();
        const std::string perms = std::to_string(static_cast<int>(status.permissions()));
        if (fs::is_symlink(status)) {
            entries[name] = "link " + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(status)) {
            entries[name] = "dir " + perms;
        } else if (fs::is_regular_file(status)) {
            const std::string bytes = read_bytes(it->path());
            entries[name] = "file " + perms + " " + std::to_string(bytes.size()) + " bytes #" +
                            std::to_string(std::hash<std::string>{}(bytes));
        } else {
            entries[name] = "other";
        }
    }
    return entries;
}

const std::vector<std::string> kFolders{"chrome-linux64", "data", "log"};

// A workspace with the three folders and something of the user's beside them.
void make_workspace(const fs::path& ws) {
    write_file(ws / "chrome-linux64" / "chrome", "#!/bin/sh\necho chrome\n");
    fs::permissions(ws / "chrome-linux64" / "chrome", fs::perms::owner_all);
    fs::create_symlink("/usr/bin/chromium", ws / "chrome-linux64" / "chromium");
    write_file(ws / "data" / "mongo" / "zsxq.credential", "0123456789abcdef");
    fs::permissions(ws / "data" / "mongo" / "zsxq.credential",
                    fs::perms::owner_read | fs::perms::owner_write);
    std::string database(300000, '\0');
    for (size_t i = 0; i < database.size(); ++i) database[i] = static_cast<char>(i * 7 % 251);
    write_file(ws / "data" / "mongo" / "archive.db", database);
    write_file(ws / "data" / "download" / "images" / "1" / "large.jpg", "jpeg bytes");
    write_file(ws / "data" / "download" / "某星球" / "附件.pdf", "%PDF-1.4");
    fs::create_directories(ws / "data" / "export");
    write_file(ws / "log" / "app.log", "2024-05-01 10:11:12,345 - INFO   - 正在启动数据库\n");
    write_file(ws / "其他文件.txt", "stays where it is");
}

std::map<std::string, std::map<std::string, std::string>> snapshot_folders(const fs::path& ws) {
    std::map<std::string, std::map<std::string, std::string>> all;
    for (const std::string& f : kFolders) all[f] = snapshot(ws / f);
    return all;
}

// Runs the worker's body on this thread with recording steps in place of the real ones.
struct StepRecorder {
    TaskQueue queue;
    std::vector<TaskMessage> messages;
    std::vector<std::string> calls;  // "name@the progress text shown when it ran"
    std::string fail_at;

    void drain() {
        while (auto m = queue.get_nowait()) messages.push_back(*m);
    }
    std::string last_progress() {
        drain();
        for (auto it = messages.rbegin(); it != messages.rend(); ++it)
            if (it->kind == TaskKind::progress) return it->text;
        return {};
    }
    void act(const std::string& name, const std::string& detail = {}) {
        calls.push_back(name + detail + "@" + last_progress());
        if (name == fail_at) throw std::runtime_error(name + " 失败");
    }
    RelocationSteps steps() {
        RelocationSteps s;
        s.close_logging = [this] { act("close_logging"); };
        s.stop_database = [this] { act("stop_database"); };
        s.update_environment = [this](const fs::path& db, const fs::path& log) {
            act("update_environment", " " + db.string() + " " + log.string());
        };
        s.start_database = [this] { act("start_database"); };
        s.setup_logging = [this] { act("setup_logging"); };
        s.pause = [this](std::chrono::milliseconds d) {
            calls.push_back("pause " + std::to_string(d.count()) + "@" + last_progress());
        };
        return s;
    }
    void run(const fs::path& directory, bool force_copy = false) {
        RelocationSteps s = steps();
        s.force_copy = force_copy;
        migrate_workspace(directory, queue, s);
        drain();
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const TaskMessage& m : messages) {
            const char* kind = m.kind == TaskKind::progress  ? "progress:"
                               : m.kind == TaskKind::success ? "success:"
                                                             : "error:";
            out.push_back(kind + m.text);
        }
        return out;
    }
    // Call names without their details and progress texts.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const std::string& c : calls) out.push_back(c.substr(0, c.find_first_of(" @")));
        return out;
    }
};

class RelocationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(_tmp.isValid());
        _root = _tmp.path().toStdString();
        ConfigOptions options;
        options.home_dir = _root / "home";
        options.app_dir = QB_APP_DIR;
        Config& c = new_config(options);
        _old = c.workspace();
        make_workspace(_old);
    }

    QTemporaryDir _tmp;
    fs::path _root;
    fs::path _old;
};

TEST_F(RelocationTest, MovesTheThreeFoldersStepByStep) {
    const auto before = snapshot_folders(_old);
    const fs::path target = _root / "新的 目录" / "工作区";
    StepRecorder r;
    r.run(target);

    EXPECT_EQ(r.texts(),
              (std::vector<std::string>{"progress:正在日志服务...", "progress:正在停止数据库...",
                                        "progress:正在移动数据...", "progress:正在启动数据库...",
                                        "progress:正在重新配置日志服务...", "success:"}));
    const std::string db = (target / "data" / "mongo").string();
    const std::string db_log = (target / "log" / "db.log").string();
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
    const std::vector<std::string> to_stop{"close_logging", "pause", "stop_database"};
    std::vector<std::string> to_move = to_stop;
    to_move.push_back("pause");
    std::vector<std::string> to_start = to_move;
    for (const char* n : {"pause", "update_environment", "start_database"}) to_start.push_back(n);
    std::vector<std::string> to_setup = to_start;
    to_setup.push_back("setup_logging");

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
        const fs::path old = _root / ("case" + std::to_string(++n)) / "old";
        const fs::path target = _root / ("case" + std::to_string(n)) / "new";
        make_workspace(old);
        config().update_setting([&](Setting& s) { s.workspace = old; });
        fs::path conflict;
        std::map<std::string, std::string> conflict_before;
        if (!c.conflict.empty()) {
            conflict = target / c.conflict;
            fs::create_directories(conflict);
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
        forget_relocation();
    }
}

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
    EXPECT_TRUE(fs::is_empty(target));
    EXPECT_EQ(config().workspace(), _old);
}

// Refused before the log closes or the server stops, whichever folder holds the destination.
TEST_F(RelocationTest, ADestinationInsideAMovedFolderIsRefusedBeforeAnythingStops) {
    for (const std::string& folder : kFolders) {
        for (bool force_copy : {false, true}) {
            SCOPED_TRACE(folder + (force_copy ? " copying" : " renaming"));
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
            EXPECT_FALSE(fs::exists(target));
            EXPECT_EQ(snapshot_folders(old), before);
            EXPECT_EQ(config().workspace(), old);
            EXPECT_FALSE(fs::exists(relocation_journal_file()));
        }
    }
}

TEST_F(RelocationTest, TheParentOfTheWorkspaceBecomesTheWorkspace) {
    const auto before = snapshot_folders(_old);
    const fs::path parent = _old.parent_path();
    StepRecorder r;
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
        EXPECT_EQ(same_directory(c.right, c.left), c.same) << c.right << " vs " << c.left;
    }
}

TEST(DatabaseStopped, AnythingStillAnsweringOnThePortKeepsTheFilesWhereTheyAre) {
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
    TwoVolumes(const fs::path& a, const fs::path& b, const std::string& b_size) : _a(a), _b(b) {
        fs::create_directories(a);
        fs::create_directories(b);
        if (::unshare(CLONE_NEWNS) != 0) return;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
        if (::mount("tmpfs", a.c_str(), "tmpfs", 0, "size=64m") != 0) return;
        _mounted_a = true;
        const std::string options = "size=" + b_size;
        if (::mount("tmpfs", b.c_str(), "tmpfs", 0, options.c_str()) != 0) return;
        _mounted_b = true;
    }
    ~TwoVolumes() {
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
    before["data"].erase("cache-lock");

    const fs::path target = to / "ws";
    StepRecorder r;
    r.run(target, !separate);
    ASSERT_FALSE(r.messages.empty());
    ASSERT_EQ(r.messages.back().kind, TaskKind::success) << r.messages.back().text;
    EXPECT_EQ(snapshot_folders(target), before) << "content, links and permissions kept";
    for (const std::string& f : kFolders) EXPECT_FALSE(fs::exists(old / f)) << f;
    for (const auto& entry : fs::directory_iterator(target))
        EXPECT_EQ(entry.path().filename().string().find(".moving"), std::string::npos)
            << entry.path();
    EXPECT_EQ(config().workspace(), target);
}

TEST_F(RelocationTest, ACopyThatFailsLeavesTheSourceWholeAndNoPartialCopy) {
    const fs::path from = _root / "volume1";
    const fs::path to = _root / "volume2";
    TwoVolumes volumes(from, to, "1m");
    if (!volumes.ready()) GTEST_SKIP() << "this machine does not let the test mount a file system";

    const fs::path old = from / "ws";
    make_workspace(old);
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
    EXPECT_EQ(snapshot(target / "chrome-linux64"), before.at("chrome-linux64"));
    EXPECT_EQ(snapshot(old / "data"), before.at("data"));
    EXPECT_EQ(snapshot(old / "log"), before.at("log"));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(target))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"chrome-linux64"}) << "no partial copy remains";
    EXPECT_EQ(config().workspace(), old);
}

// Lets a test hold the worker at its "stop the database" step.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, 120s, [this] { return open; });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

// The settings page driving a move whose log and server steps do nothing; folders move for real.
class MovePageTest : public RelocationTest {
protected:
    void SetUp() override {
        RelocationTest::SetUp();
        fs::create_directories(config().setting_dir());
        config().save_setting();
        _main.setObjectName(QStringLiteral("main"));
        _main.setGeometry(100, 100, 800, 600);
        _main.show();
        _frame = new SettingFrame(&_main);
        _frame->show();
        _frame->choose_directory = [this](QWidget*, const QString& title, const QString& start) {
            _chooser.push_back(title + QLatin1Char('|') + start);
            return _chosen;
        };
        _frame->relocation_steps = [gate = _gate] {
            RelocationSteps s;
            s.close_logging = [] {};
            s.stop_database = [gate] { gate->wait(); };
            s.update_environment = [](const fs::path&, const fs::path&) {};
            s.start_database = [] {};
            s.setup_logging = [] {};
            s.pause = [](std::chrono::milliseconds) {};
            return s;
        };
        _gate->release();
    }
    void TearDown() override {
        // A test that failed half-way leaves no worker or box behind.
        _gate->release();
        BoxAnswerer answer_the_rest;
        wait_until([this] { return !_frame->moving(); });
    }

    QLabel* label() { return _frame->findChild<QLabel*>(QStringLiteral("workspace_label")); }
    QPushButton* button(const char* name) {
        return _frame->findChild<QPushButton*>(QString::fromLatin1(name));
    }
    std::string settings_workspace() {
        return nlohmann::json::parse(read_bytes(config().setting_file()))["workspace"];
    }

    QWidget _main;
    SettingFrame* _frame = nullptr;
    QString _chosen;
    std::vector<QString> _chooser;
    std::shared_ptr<Gate> _gate = std::make_shared<Gate>();
};

const QString kWarning = QStringLiteral(
    "软件自带的浏览器是否处于关闭状态？若未关闭，可通过“下载”界面中的“退出下载”关闭，否则可能会导"
    "致工作目录无法修改。");

TEST_F(MovePageTest, TheCurrentWorkspaceInAnotherSpellingChangesNothing) {
    fs::create_directories(_root / "home" / "x");
    fs::create_directory_symlink(_old, _root / "link");
    const QString old = QString::fromStdString(_old.string());
    const QString home = QString::fromStdString((_root / "home").string());
    const auto before = snapshot_folders(_old);
    const QStringList spellings{old + QLatin1Char('/'), home + QStringLiteral("//quillbrook"),
                                old + QStringLiteral("/."),
                                home + QStringLiteral("/x/../quillbrook/"),
                                QString::fromStdString((_root / "link").string())};
    for (const QString& spelling : spellings) {
        SCOPED_TRACE(spelling.toStdString());
        _chosen = spelling;
        BoxAnswerer answerer;
        button("workspace_button")->click();
        ASSERT_EQ(answerer.seen().size(), 1u);
        EXPECT_EQ(answerer.seen()[0].title, QStringLiteral("错误"));
        EXPECT_EQ(answerer.seen()[0].message, QStringLiteral("工作目录未更改，不进行任何操作"));
        EXPECT_EQ(label()->text(), old);
        EXPECT_FALSE(_frame->moving());
        EXPECT_TRUE(open_windows<LoadingWindow>().empty());
    }
    EXPECT_EQ(_chooser.back(), QStringLiteral("选择工作目录|") + old);
    EXPECT_EQ(snapshot_folders(_old), before);
    EXPECT_EQ(config().workspace(), _old);
}

TEST_F(MovePageTest, NoDirectoryChosenDoesNothing) {
    _chosen.clear();
    BoxAnswerer answerer;
    button("workspace_button")->click();
    EXPECT_EQ(_chooser.size(), 1u);
    EXPECT_TRUE(answerer.seen().empty());
    EXPECT_FALSE(_frame->moving());
}

TEST_F(MovePageTest, CancelInTheWarningKeepsEverything) {
    const auto before = snapshot_folders(_old);
    const fs::path target = _root / "new";
    _chosen = QString::fromStdString(target.string());
    QString shown_while_asking;
    QTimer::singleShot(0, [&] { shown_while_asking = label()->text(); });
    BoxAnswerer answerer({QStringLiteral("cancel")});
    button("workspace_button")->click();
    ASSERT_EQ(answerer.seen().size(), 1u);
    EXPECT_EQ(answerer.seen()[0].title, QStringLiteral("注意"));
    EXPECT_EQ(answerer.seen()[0].message, kWarning);
    EXPECT_EQ(answerer.seen()[0].owner, QStringLiteral("main"));
    EXPECT_EQ(shown_while_asking, _chosen);
    EXPECT_EQ(label()->text(), QString::fromStdString(_old.string()));
    EXPECT_FALSE(_frame->moving());
    EXPECT_TRUE(open_windows<LoadingWindow>().empty());
    EXPECT_EQ(snapshot_folders(_old), before);
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(MovePageTest, AFailingMoveShowsItsReasonAndTheCurrentWorkspace) {
    const auto before = snapshot_folders(_old);
    const std::string settings_before = read_bytes(config().setting_file());
    const fs::path target = _root / "new";
    write_file(target / "data" / "keep.txt", "the user's own");
    _chosen = QString::fromStdString(target.string());
    BoxAnswerer answerer({QStringLiteral("ok"), QStringLiteral("ok")});
    button("workspace_button")->click();
    ASSERT_TRUE(answerer.wait_for(2));
    EXPECT_EQ(answerer.seen()[1].title, QStringLiteral("错误"));
    EXPECT_EQ(answerer.seen()[1].message, QStringLiteral("操作失败: 目标目录中已有同名文件夹: ") +
                                              QString::fromStdString((target / "data").string()));
    EXPECT_EQ(label()->text(), QString::fromStdString(_old.string()));
    EXPECT_FALSE(_frame->moving());
    EXPECT_TRUE(button("workspace_button")->isEnabled());
    EXPECT_TRUE(button("save_button")->isEnabled());
    EXPECT_TRUE(wait_until([] { return open_windows<LoadingWindow>().empty(); }));
    EXPECT_EQ(snapshot(target / "chrome-linux64"), before.at("chrome-linux64"));
    EXPECT_EQ(snapshot(_old / "data"), before.at("data"));
    EXPECT_EQ(snapshot(_old / "log"), before.at("log"));
    EXPECT_EQ(read_bytes(target / "data" / "keep.txt"), "the user's own");
    EXPECT_EQ(read_bytes(config().setting_file()), settings_before);
}

TEST_F(MovePageTest, TheMoveGoesOnWhenTheUserClosesTheBusyWindow) {
    _gate = std::make_shared<Gate>();
    _frame->relocation_steps = [gate = _gate] {
        RelocationSteps s;
        s.close_logging = [] {};
        s.stop_database = [gate] { gate->wait(); };
        s.update_environment = [](const fs::path&, const fs::path&) {};
        s.start_database = [] {};
        s.setup_logging = [] {};
        s.pause = [](std::chrono::milliseconds) {};
        return s;
    };
    const fs::path target = _root / "new";
    _chosen = QString::fromStdString(target.string());
    // The warning closed from its title bar counts as going on.
    BoxAnswerer answerer({QString(), QStringLiteral("ok")});
    button("workspace_button")->click();
    ASSERT_EQ(answerer.seen().size(), 1u);
    ASSERT_TRUE(wait_until([] {
        auto open = open_windows<LoadingWindow>();
        return !open.empty() && open.back()->label->text() == QStringLiteral("正在停止数据库...");
    }));
    EXPECT_TRUE(_frame->moving());
    EXPECT_FALSE(button("workspace_button")->isEnabled());
    EXPECT_FALSE(button("save_button")->isEnabled());
    EXPECT_EQ(label()->text(), _chosen);

    QPointer<LoadingWindow> busy = open_windows<LoadingWindow>().back();
    busy->QWidget::close();
    ASSERT_TRUE(wait_until([&] { return busy.isNull(); }));
    _gate->release();

    ASSERT_TRUE(answerer.wait_for(2));
    EXPECT_EQ(answerer.seen()[1].title, QStringLiteral("提示"));
    EXPECT_EQ(answerer.seen()[1].message, QStringLiteral("操作成功，请重启软件"));
    EXPECT_EQ(settings_workspace(), target.string());
    // The settings file records the move: nothing is left for the next start to settle.
    EXPECT_FALSE(fs::exists(relocation_journal_file()));
    EXPECT_EQ(label()->text(), _chosen);
    EXPECT_TRUE(button("save_button")->isEnabled());
    EXPECT_FALSE(_frame->moving());
}

TEST_F(MovePageTest, ASettingsFileThatCannotBeWrittenAfterTheMoveSaysWhereTheDataIs) {
    const fs::path target = _root / "new";
    _chosen = QString::fromStdString(target.string());
    // A folder where the settings file should be: it cannot be replaced.
    fs::remove(config().setting_file());
    fs::create_directories(config().setting_file() / "in the way");
    SeenBox box;
    {
        BoxAnswerer answerer({QStringLiteral("ok"), QStringLiteral("ok")});
        button("workspace_button")->click();
        ASSERT_TRUE(answerer.wait_for(2));
        box = answerer.seen()[1];
    }
    EXPECT_EQ(box.title, QStringLiteral("错误"));
    EXPECT_TRUE(box.message.startsWith(QStringLiteral("工作目录已成功移动到: ") + _chosen))
        << box.message.toStdString();
    EXPECT_TRUE(box.message.contains(QStringLiteral("但保存设置失败: ")))
        << box.message.toStdString();
    EXPECT_EQ(config().workspace(), target);
    EXPECT_EQ(label()->text(), _chosen);
    for (const std::string& f : kFolders) EXPECT_TRUE(fs::exists(target / f)) << f;

    // The journal stays until the settings file names the new workspace.
    EXPECT_TRUE(fs::exists(relocation_journal_file()));
    // "保存设置" now records the moved workspace.
    fs::remove_all(config().setting_file());
    BoxAnswerer saved;
    button("save_button")->click();
    ASSERT_TRUE(saved.wait_for(1));
    EXPECT_EQ(saved.seen()[0].message, QStringLiteral("所有设置已保存"));
    EXPECT_EQ(settings_workspace(), target.string());
}

// The whole move on a running bundled server and a running log: one server for the program.
class WorkspaceMoveLive : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        _skip = BundledDbServer::unavailable_reason();
        if (!_skip.empty()) return;
        _tmp = std::make_unique<QTemporaryDir>();
        const fs::path root = _tmp->path().toStdString();
        // An application directory of its own whose bin/mongod is the bundled server.
        fs::create_directories(root / "app" / "bin");
        fs::create_symlink(BundledDbServer::mongod_path(), root / "app" / "bin" / "mongod");
        fs::create_directory_symlink(fs::path(QB_APP_DIR) / "resource", root / "app" / "resource");
        ConfigOptions options;
        options.home_dir = root / "home";
        options.app_dir = root / "app";
        options.db_port = BundledDbServer::free_port();
        Config& c = new_config(options);
        fs::create_directories(c.setting_dir());
        write_file(c.chrome_binary(), "#!/bin/sh\n");
        _skip = BundledDbServer::provision(c.db_dir());
        if (!_skip.empty()) return;
        if (dbm().program_path() != root / "app" / "bin" / "mongod") {
            _skip = "dbm() was made before this suite, for another configuration";
            return;
        }
        setup_logging();
        dbm().update_environment(c.db_dir(), c.db_log_file());
        init_client();
        try {
            dbm().start();
        } catch (const std::exception& e) {
            _skip = std::string("the server did not start: ") + e.what();
        }
    }
    static void TearDownTestSuite() {
        try {
            dbm().stop();
        } catch (...) {
        }
        close_client();
        close_logging();
        _tmp.reset();
    }
    void SetUp() override {
        if (!_skip.empty()) GTEST_FAIL() << _skip;
    }

    static inline std::string _skip;
    static inline std::unique_ptr<QTemporaryDir> _tmp;
};

TEST_F(WorkspaceMoveLive, TheServerAndTheLogCarryOnInTheNewWorkspace) {
    const fs::path old = config().workspace();
    const std::int64_t group = 770000000001;
    nlohmann::json topics = nlohmann::json::array(
        {{{"topic_id", 5566000000000001},
          {"group", {{"group_id", group}, {"name", "测试星球"}}},
          {"type", "talk"},
          {"talk", {{"owner", {{"user_id", 1}, {"name", "作者"}}}, {"text", "搬家前的帖子"}}},
          {"create_time", "2024-05-01T18:30:00.000+0800"}}});
    bulk_save_topics(topics);
    get_logger("relocation_test")->info("搬家前的记录");

    QWidget main;
    main.setObjectName(QStringLiteral("main"));
    main.setGeometry(100, 100, 800, 600);
    main.show();
    auto* frame = new SettingFrame(&main);
    frame->show();
    const fs::path target = fs::path(_tmp->path().toStdString()) / "新的工作区";
    frame->choose_directory = [&](QWidget*, const QString&, const QString&) {
        return QString::fromStdString(target.string());
    };
    BoxAnswerer answerer({QStringLiteral("ok"), QStringLiteral("ok")});
    frame->findChild<QPushButton*>(QStringLiteral("workspace_button"))->click();
    ASSERT_TRUE(answerer.wait_for(2, 180000));
    EXPECT_EQ(answerer.seen()[1].title, QStringLiteral("提示"));
    ASSERT_EQ(answerer.seen()[1].message, QStringLiteral("操作成功，请重启软件"));

    EXPECT_EQ(config().workspace(), target);
    EXPECT_EQ(nlohmann::json::parse(read_bytes(config().setting_file()))["workspace"],
              target.string());
    for (const std::string& f : kFolders) {
        EXPECT_FALSE(fs::exists(old / f)) << f;
        EXPECT_TRUE(fs::is_directory(target / f)) << f;
    }

    // The same server program on the moved files, same address and credentials.
    ASSERT_TRUE(dbm().holds_process());
    EXPECT_EQ(dbm().dbpath(), target / "data" / "mongo");
    std::ifstream cmdline("/proc/" + std::to_string(dbm().process_id()) + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    EXPECT_NE(args.find((target / "data" / "mongo").string()), std::string::npos);
    EXPECT_NE(args.find((target / "log" / "db.log").string()), std::string::npos);
    EXPECT_EQ(count_talk("", group), 1);

    // The log goes on in the moved file.
    get_logger("relocation_test")->info("搬家后的记录");
    const std::string log = read_bytes(target / "log" / "app.log");
    EXPECT_NE(log.find("搬家前的记录"), std::string::npos);
    EXPECT_NE(log.find("搬家后的记录"), std::string::npos);
    EXPECT_FALSE(fs::exists(old / "log" / "app.log"));

    // Later downloads and exports go below the new workspace at once.
    EXPECT_EQ(config().download_dir(), target / "data" / "download");
    EXPECT_EQ(config().export_dir(), target / "data" / "export");
    EXPECT_EQ(config().images_dir(), target / "data" / "download" / "images");
}

}  // namespace
