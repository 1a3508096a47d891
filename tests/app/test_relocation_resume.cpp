#include <QProcess>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_fixture.h"
#include "core/config.h"
#include "jobs/relocation.h"

namespace {

using namespace app_test;

struct Outcome {
    int exit_code = -1;
    bool finished = false;
    std::vector<QStringList> boxes;  // owner, owner visible, title, message
    int windows = 0;
    std::string output;
};

// A workspace move cut short by a folder that did not fit, then the next start.
class UnfinishedMoveTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string reason = BundledDbServer::unavailable_reason();
        ASSERT_TRUE(reason.empty()) << reason;
        port = free_loopback_port();
    }

    Outcome start(const AppDirs& where, const QString& answer) {
        QProcess process;
        process.setProgram(QStringLiteral(QB_APP_HARNESS));
        process.setArguments(
            {QStringLiteral("--home"), QString::fromStdString(where.home.string()),
             QStringLiteral("--app-dir"), QString::fromStdString(where.app.string()),
             QStringLiteral("--db-port"), QString::number(port), QStringLiteral("--answer"), answer,
             QStringLiteral("--quit-when-shown")});
        process.start();
        Outcome r;
        r.finished = process.waitForFinished(180000);
        if (!r.finished) {
            process.kill();
            process.waitForFinished();
        }
        r.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        const QByteArray out = process.readAllStandardOutput();
        r.output = out.toStdString() + process.readAllStandardError().toStdString();
        for (const QString& line : QString::fromUtf8(out).split(u'\n')) {
            QStringList fields = line.split(u'\t');
            const QString kind = fields.takeFirst();
            for (QString& f : fields) f.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
            if (kind == QStringLiteral("BOX")) r.boxes.push_back(fields);
            if (kind == QStringLiteral("WINDOW")) ++r.windows;
        }
        return r;
    }

    int port = 0;
};

std::string settings_workspace(const fs::path& home) {
    return nlohmann::json::parse(read_text(home / ".quillbrook" / "setting.json"))
        .value("workspace", "");
}

TEST_F(UnfinishedMoveTest, TheNextStartFinishesOrUndoesItAndNeverOpensAnEmptyArchive) {
    enum Where { Old, New };
    struct Case {
        const char* name;
        std::string conflict;   // a folder of the user's in the destination that stops the move
        bool fail_to_start;     // the server does not come up after all three moved
        bool conflict_cleared;  // the user takes the folder away before the next start
        QString answer;         // to the question, if one comes
        std::vector<QString> titles;  // of the boxes, in order
        bool starts;
        Where data;  // where the archive is after the start
        Where workspace;
        bool journal;  // still recorded after the start
    };
    const QString ask = QStringLiteral("注意"), info = QStringLiteral("提示"),
                  error = QStringLiteral("错误");
    const std::vector<Case> cases{
        {"split, no choice",
         "log",
         false,
         false,
         QStringLiteral("close"),
         {ask, info},
         false,
         New,
         Old,
         true},
        {"split, finish refused again",
         "log",
         false,
         false,
         QStringLiteral("yes"),
         {ask, error},
         false,
         New,
         Old,
         true},
        {"split, finished",
         "log",
         false,
         true,
         QStringLiteral("yes"),
         {ask},
         true,
         New,
         New,
         false},
        {"split, undone", "log", false, false, QStringLiteral("no"), {ask}, true, Old, Old, false},
        {"all moved, server did not start",
         "",
         true,
         false,
         QStringLiteral("yes"),
         {info},
         true,
         New,
         New,
         false},
        {"nothing moved",
         "chrome-linux64",
         false,
         false,
         QStringLiteral("yes"),
         {},
         true,
         Old,
         Old,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppDirs dirs;
        ConfigOptions o;
        o.home_dir = dirs.home;
        o.app_dir = dirs.app;
        o.db_port = port;
        Config& cfg = new_config(o);
        fs::create_directories(cfg.setting_dir());
        cfg.save_setting();
        const fs::path old = cfg.workspace();
        const fs::path target = dirs.root / "新目录";
        ASSERT_EQ(BundledDbServer::provision(cfg.db_dir()), "");
        const std::string credential = read_text(cfg.credential_file());
        write_text(cfg.chrome_dir() / "chrome", "#!/bin/sh\n");
        write_text(cfg.log_dir() / "app.log", "earlier\n");
        if (!c.conflict.empty()) write_text(target / c.conflict / "keep.txt", "the user's own");

        TaskQueue queue;
        RelocationSteps steps;
        steps.close_logging = [] {};
        steps.stop_database = [] {};
        steps.update_environment = [](const fs::path&, const fs::path&) {};
        steps.start_database = [&c] {
            if (c.fail_to_start) throw std::runtime_error("数据库没有启动");
        };
        steps.setup_logging = [] {};
        steps.pause = [](std::chrono::milliseconds) {};
        migrate_workspace(target, queue, steps);
        std::optional<TaskMessage> last;
        while (auto m = queue.get_nowait()) last = m;
        ASSERT_TRUE(last && last->kind == TaskKind::error);
        if (c.conflict_cleared) fs::remove_all(target / c.conflict);

        const Outcome r = start(dirs, c.answer);
        ASSERT_TRUE(r.finished) << r.output;
        std::vector<QString> titles;
        for (const QStringList& box : r.boxes) titles.push_back(box[2]);
        EXPECT_EQ(titles, c.titles) << r.output;
        EXPECT_EQ(r.exit_code, c.starts ? 0 : 1) << r.output;
        EXPECT_EQ(r.windows, c.starts ? 1 : 0) << r.output;
        if (!r.boxes.empty() && r.boxes[0][2] == ask) {
            // The question says where each folder is.
            const QString& message = r.boxes[0][3];
            EXPECT_TRUE(message.contains(QString::fromStdString(target.string())));
            EXPECT_TRUE(message.contains(QString::fromStdString(old.string())));
            EXPECT_TRUE(message.contains(QStringLiteral("data")));
        }
        if (!c.starts) {
            // The user is told where the archive is.
            EXPECT_TRUE(r.boxes.back()[3].contains(QString::fromStdString(target.string())))
                << r.boxes.back()[3].toStdString();
        }

        // The archive is whole in one place, and no empty one was made in the other.
        const fs::path here = c.data == New ? target : old;
        const fs::path there = c.data == New ? old : target;
        EXPECT_EQ(read_text(here / "data" / "mongo" / "zsxq.credential"), credential);
        EXPECT_FALSE(fs::exists(there / "data"));
        EXPECT_EQ(settings_workspace(dirs.home), (c.workspace == New ? target : old).string());
        EXPECT_EQ(fs::exists(dirs.home / ".quillbrook" / "relocation.json"), c.journal);
        if (!c.conflict.empty() && !c.conflict_cleared) {
            EXPECT_EQ(read_text(target / c.conflict / "keep.txt"), "the user's own");
        }
    }
}

}  // namespace
