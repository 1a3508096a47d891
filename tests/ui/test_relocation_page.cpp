/*
 * GoogleTest cases that move the application's workspace by pressing the settings page's own
 * buttons, then check the message boxes, the label, the folders on disk and the settings file.
 * MovePageTest replaces the directory chooser and the steps that touch the log and the server, so
 * folders move for real while a Gate decides when the worker gets past the database step.
 * WorkspaceMoveLive leaves the steps alone and moves a workspace whose server and log are running,
 * both started once for the suite. In each test the chosen directory and a BoxAnswerer must be in
 * place before the click, because the first box appears during it.
 */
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
#include "jobs/relocation.h"
#include "relocation_fixture.h"
#include "store/dbms.h"
#include "store/repository.h"
#include "ui/frame/setting_frame.h"
#include "ui/widget/loading_window.h"
#include "ui_support.h"

namespace {

using namespace relocation_test;

// Lets a test hold the worker at its "stop the database" step.
struct Gate {
    // Guards open, which the test thread writes and the waiting worker reads.
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    // The predicate makes a release that came before the wait count, so the call then returns at
    // once. After 120 seconds it returns anyway and reports nothing, so a forgotten release slows
    // a test down instead of hanging it.
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, 120s, [this] { return open; });
    }
    // One-way: nothing sets open back to false, so a test that wants to hold the worker needs a
    // new Gate. The lock ends before the notify so that the woken thread does not immediately
    // block on the mutex.
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

// The move's steps with the log and the server left alone; the database step waits at `gate`.
std::function<RelocationSteps()> gated_steps(std::shared_ptr<Gate> gate) {
    // Both lambdas hold the shared_ptr by value, which keeps the gate alive for the worker even
    // after the fixture has replaced or dropped its own pointer.
    return [gate] {
        RelocationSteps s;
        s.close_logging = [] {};
        s.stop_database = [gate] { gate->wait(); };
        s.update_environment = [](const fs::path&, const fs::path&) {};
        s.start_database = [] {};
        s.setup_logging = [] {};
        s.pause = [](std::chrono::milliseconds) {};
        return s;
    };
}

// The settings page driving a move whose log and server steps do nothing; folders move for real.
class MovePageTest : public RelocationTest {
protected:
    // Saves a settings file first, so the tests have one on disk to compare, block or read back.
    void SetUp() override {
        RelocationTest::SetUp();
        fs::create_directories(config().setting_dir());
        config().save_setting();
        // CancelInTheWarningKeepsEverything looks for this name as the owner of the warning box.
        _main.setObjectName(QStringLiteral("main"));
        _main.setGeometry(100, 100, 800, 600);
        _main.show();
        _frame = new SettingFrame(&_main);
        _frame->show();
        // Takes the place of the real dialog: it records "title|start directory" and returns
        // _chosen. Since it captures this, _chosen is read at the click, so a test can set it any
        // time before that.
        _frame->choose_directory = [this](QWidget*, const QString& title, const QString& start) {
            _chooser.push_back(title + QLatin1Char('|') + start);
            return _chosen;
        };
        _frame->relocation_steps = gated_steps(_gate);
        // Open from the start, so the worker passes the database step without stopping unless a
        // test installs its own gate.
        _gate->release();
    }
    void TearDown() override {
        // A test that failed half-way leaves no worker or box behind.
        _gate->release();
        BoxAnswerer answer_the_rest;
        // The gate has to be open and an answerer present before this wait, since a held worker or
        // an unanswered box would keep the move from ending.
        wait_until([this] { return !_frame->moving(); });
    }

    QLabel* label() { return _frame->findChild<QLabel*>(QStringLiteral("workspace_label")); }
    QPushButton* button(const char* name) {
        return _frame->findChild<QPushButton*>(QString::fromLatin1(name));
    }
    // Reads the workspace from the file on disk and not from config(), so it shows what was really
    // saved. Parsing throws if the content is not valid JSON.
    std::string settings_workspace() {
        return nlohmann::json::parse(read_bytes(config().setting_file()))["workspace"];
    }

    QWidget _main;
    SettingFrame* _frame = nullptr;
    // An empty string stands for a dialog closed without a choice.
    QString _chosen;
    // One "title|start" entry for each time the page asked for a directory.
    std::vector<QString> _chooser;
    std::shared_ptr<Gate> _gate = std::make_shared<Gate>();
};

// Compared as a whole, so a change to the wording in the page must be repeated here.
const QString kWarning = QStringLiteral(
    "软件自带的浏览器是否处于关闭状态？若未关闭，可通过“下载”界面中的“退出下载”关闭，否则可能会导"
    "致工作目录无法修改。");

TEST_F(MovePageTest, TheCurrentWorkspaceInAnotherSpellingChangesNothing) {
    // The folder x must exist because "x/.." is resolved through the file system.
    fs::create_directories(_root / "home" / "x");
    fs::create_directory_symlink(_old, _root / "link");
    const QString old = QString::fromStdString(_old.string());
    const QString home = QString::fromStdString((_root / "home").string());
    const auto before = snapshot_folders(_old);
    // Five spellings of the same directory: a trailing slash, a doubled slash, a final dot, a
    // detour through x and a symlink. Plain text comparison would take each for a new path, and
    // the symlink cannot be recognised without asking the file system.
    const QStringList spellings{old + QLatin1Char('/'), home + QStringLiteral("//quillbrook"),
                                old + QStringLiteral("/."),
                                home + QStringLiteral("/x/../quillbrook/"),
                                QString::fromStdString((_root / "link").string())};
    for (const QString& spelling : spellings) {
        SCOPED_TRACE(spelling.toStdString());
        _chosen = spelling;
        // A new answerer for each spelling, so the count of one below applies to this click alone.
        BoxAnswerer answerer;
        button("workspace_button")->click();
        ASSERT_EQ(answerer.seen().size(), 1u);
        EXPECT_EQ(answerer.seen()[0].title, QStringLiteral("错误"));
        EXPECT_EQ(answerer.seen()[0].message, QStringLiteral("工作目录未更改，不进行任何操作"));
        EXPECT_EQ(label()->text(), old);
        EXPECT_FALSE(_frame->moving());
        EXPECT_TRUE(open_windows<LoadingWindow>().empty());
    }
    // The chooser is opened at the current workspace.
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
    // The zero timer can only fire once an event loop runs, and the first to do so is the warning
    // box's own, inside click(). That captures the label while the question is still open.
    QTimer::singleShot(0, [&] { shown_while_asking = label()->text(); });
    BoxAnswerer answerer({QStringLiteral("cancel")});
    button("workspace_button")->click();
    ASSERT_EQ(answerer.seen().size(), 1u);
    EXPECT_EQ(answerer.seen()[0].title, QStringLiteral("注意"));
    EXPECT_EQ(answerer.seen()[0].message, kWarning);
    EXPECT_EQ(answerer.seen()[0].owner, QStringLiteral("main"));
    // The label already shows the new path during the question and goes back to the old one after
    // the cancel.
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
    // This existing data folder collides with the one to be moved and makes the move fail
    // part-way.
    write_file(target / "data" / "keep.txt", "the user's own");
    _chosen = QString::fromStdString(target.string());
    BoxAnswerer answerer({QStringLiteral("ok"), QStringLiteral("ok")});
    button("workspace_button")->click();
    // The second box comes only when the worker has finished, so it must be waited for, unlike the
    // warning that click() itself brings up.
    ASSERT_TRUE(answerer.wait_for(2));
    EXPECT_EQ(answerer.seen()[1].title, QStringLiteral("错误"));
    EXPECT_EQ(answerer.seen()[1].message, QStringLiteral("操作失败: 目标目录中已有同名文件夹: ") +
                                              QString::fromStdString((target / "data").string()));
    EXPECT_EQ(label()->text(), QString::fromStdString(_old.string()));
    EXPECT_FALSE(_frame->moving());
    EXPECT_TRUE(button("workspace_button")->isEnabled());
    EXPECT_TRUE(button("save_button")->isEnabled());
    EXPECT_TRUE(wait_until([] { return open_windows<LoadingWindow>().empty(); }));
    // The browser folder is moved before the collision on data and is not brought back: after the
    // failure it is in the target, while data and log are still in the old workspace.
    EXPECT_EQ(snapshot(target / "chrome-linux64"), before.at("chrome-linux64"));
    EXPECT_EQ(snapshot(_old / "data"), before.at("data"));
    EXPECT_EQ(snapshot(_old / "log"), before.at("log"));
    EXPECT_EQ(read_bytes(target / "data" / "keep.txt"), "the user's own");
    EXPECT_EQ(read_bytes(config().setting_file()), settings_before);
}

TEST_F(MovePageTest, TheMoveGoesOnWhenTheUserClosesTheBusyWindow) {
    // The steps installed by SetUp hold the old, already open gate. Replacing _gate alone would
    // not stop the worker, so the steps are rebuilt around the new one.
    _gate = std::make_shared<Gate>();
    _frame->relocation_steps = gated_steps(_gate);
    const fs::path target = _root / "new";
    _chosen = QString::fromStdString(target.string());
    // The warning closed from its title bar counts as going on.
    BoxAnswerer answerer({QString(), QStringLiteral("ok")});
    button("workspace_button")->click();
    ASSERT_EQ(answerer.seen().size(), 1u);
    // Once this text shows, the worker is at the closed gate, so the checks that follow see a move
    // that is reliably still in progress.
    ASSERT_TRUE(wait_until([] {
        auto open = open_windows<LoadingWindow>();
        return !open.empty() && open.back()->label->text() == QStringLiteral("正在停止数据库...");
    }));
    EXPECT_TRUE(_frame->moving());
    EXPECT_FALSE(button("workspace_button")->isEnabled());
    EXPECT_FALSE(button("save_button")->isEnabled());
    EXPECT_EQ(label()->text(), _chosen);

    // QPointer becomes null when the window is destroyed, which a raw pointer could not tell.
    QPointer<LoadingWindow> busy = open_windows<LoadingWindow>().back();
    // The qualified name calls QWidget's close, as a user closing the window would, and not a
    // close that LoadingWindow may declare itself.
    busy->QWidget::close();
    // The window must be gone before the gate opens, so that the rest of the move runs without it.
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
    // The child keeps the directory from being empty, so a plain remove cannot clear it either.
    fs::create_directories(config().setting_file() / "in the way");
    SeenBox box;
    {
        // The scope ends this answerer before the one for the save button is made; the box is
        // copied out first because it is checked afterwards.
        BoxAnswerer answerer({QStringLiteral("ok"), QStringLiteral("ok")});
        button("workspace_button")->click();
        ASSERT_TRUE(answerer.wait_for(2));
        box = answerer.seen()[1];
    }
    EXPECT_EQ(box.title, QStringLiteral("错误"));
    // Only the start and the middle are compared, as the rest of the message is the reason for the
    // failed write.
    EXPECT_TRUE(box.message.startsWith(QStringLiteral("工作目录已成功移动到: ") + _chosen))
        << box.message.toStdString();
    EXPECT_TRUE(box.message.contains(QStringLiteral("但保存设置失败: ")))
        << box.message.toStdString();
    // The configuration in memory already names the new workspace, although the file could not be
    // written.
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
    // Runs once for the suite. Whatever prevents the server from running is stored in _skip, and
    // SetUp reports it.
    static void SetUpTestSuite() {
        _skip = BundledDbServer::unavailable_reason();
        if (!_skip.empty()) return;
        _tmp = std::make_unique<TempHome>();
        const fs::path root = _tmp->path();
        // An application directory of its own whose bin/mongod is the bundled server.
        fs::create_directories(root / "app" / "bin");
        fs::create_symlink(BundledDbServer::mongod_path(), root / "app" / "bin" / "mongod");
        fs::create_directory_symlink(fs::path(QB_APP_DIR) / "resource", root / "app" / "resource");
        Config& c =
            _tmp->make_rooted_config({.app_dir = root / "app", .db_port = free_loopback_port()});
        fs::create_directories(c.setting_dir());
        write_file(c.chrome_binary(), "#!/bin/sh\n");
        _skip = BundledDbServer::provision(c.db_dir());
        if (!_skip.empty()) return;
        if (dbm().program_path() != root / "app" / "bin" / "mongod") {
            _skip = "dbm() was made before this suite, for another configuration";
            return;
        }
        // The log, the server's paths and the client are set up before the server starts.
        setup_logging();
        dbm().update_environment(c.db_dir(), c.db_log_file());
        init_client();
        try {
            dbm().start();
        } catch (const std::exception& e) {
            _skip = std::string("the server did not start: ") + e.what();
        }
    }
    // Also runs when the setup gave up early, so errors from stopping are swallowed. The server,
    // client and log are shut down before the temporary directory that holds their files is
    // deleted.
    static void TearDownTestSuite() {
        try {
            dbm().stop();
        } catch (...) {
        }
        close_client();
        close_logging();
        _tmp.reset();
    }
    // Despite the field's name, a reason in _skip makes the test fail and does not skip it.
    void SetUp() override {
        if (!_skip.empty()) GTEST_FAIL() << _skip;
    }

    static inline std::string _skip;
    static inline std::unique_ptr<TempHome> _tmp;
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
    // Stored before the move; the count near the end must find this one post again through the
    // restarted server.
    bulk_save_topics(topics);
    get_logger("relocation_test")->info("搬家前的记录");

    QWidget main;
    main.setObjectName(QStringLiteral("main"));
    main.setGeometry(100, 100, 800, 600);
    main.show();
    auto* frame = new SettingFrame(&main);
    frame->show();
    // The non-ASCII name has to survive the settings file, the server's arguments and the log
    // path.
    const fs::path target = _tmp->path() / "新的工作区";
    frame->choose_directory = [&](QWidget*, const QString&, const QString&) {
        return QString::fromStdString(target.string());
    };
    BoxAnswerer answerer({QStringLiteral("ok"), QStringLiteral("ok")});
    frame->findChild<QPushButton*>(QStringLiteral("workspace_button"))->click();
    // Given an explicit, generous limit because a real server has to stop and start again here.
    ASSERT_TRUE(answerer.wait_for(2, 180000));
    EXPECT_EQ(answerer.seen()[1].title, QStringLiteral("提示"));
    // Fatal on a mismatch, since the checks below make sense only after a successful move.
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
    // The kernel separates the arguments with NUL bytes and reports no useful file size, so the
    // file is read to its end through iterators. std::string::find searches past the NULs.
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
    // Checked after the second record, so it also shows that this write did not create the old
    // file again.
    EXPECT_FALSE(fs::exists(old / "log" / "app.log"));

    // Later downloads and exports go below the new workspace at once.
    EXPECT_EQ(config().download_dir(), target / "data" / "download");
    EXPECT_EQ(config().export_dir(), target / "data" / "export");
    EXPECT_EQ(config().images_dir(), target / "data" / "download" / "images");
}

}  // namespace
