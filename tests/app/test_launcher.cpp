#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_fixture.h"

namespace {

using namespace app_test;

// The installed launcher, run with an application directory of the test's making and a
// dialog program that notes what it was asked to show.
class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(_tmp.isValid());
        root = fs::path(_tmp.path().toStdString());
        app = root / "app";
        tools = root / "tools";
        fs::create_directories(app / "bin");
        script(tools / "zenity", "printf '%s\\n' \"$@\" > \"" + (root / "box").string() + "\"\n");
    }

    void script(const fs::path& path, const std::string& body) {
        write_text(path, "#!/bin/sh\n" + body);
        fs::permissions(path, fs::perms::owner_all);
    }

    // The workspace the launcher should find, as the program's own helper reports it.
    void workspace_is(const fs::path& ws) {
        script(app / "bin" / "qb-workspace", "echo '" + ws.string() + "'\n");
    }

    int run() {
        QProcess launcher;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QB_APP_DIR"), QString::fromStdString(app.string()));
        env.insert(QStringLiteral("PATH"),
                   QString::fromStdString(tools.string()) + QStringLiteral(":/usr/bin:/bin"));
        launcher.setProcessEnvironment(env);
        launcher.setProgram(QStringLiteral("/bin/sh"));
        launcher.setArguments({QStringLiteral(QB_SOURCE_DIR "/packaging/quillbrook.sh")});
        launcher.start();
        EXPECT_TRUE(launcher.waitForFinished(60000));
        stderr_text = launcher.readAllStandardError().toStdString();
        return launcher.exitStatus() == QProcess::NormalExit ? launcher.exitCode() : -1;
    }

    std::string box() const { return read_text(root / "box"); }

    QTemporaryDir _tmp;
    fs::path root, app, tools;
    std::string stderr_text;
};

TEST_F(LauncherTest, ItsOwnFailuresAreShownInABox) {
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"program missing", [] {}, "找不到程序 " + (app / "quillbrook").string()},
        {"program not executable", [&] { write_text(app / "quillbrook", "not a program"); },
         "程序 " + (app / "quillbrook").string() + " 不可执行"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(root / "box");
        fs::remove(app / "quillbrook");
        workspace_is(root / "ws");
        c.make();
        EXPECT_EQ(run(), 1);
        EXPECT_NE(box().find("墨舟 无法启动: " + c.reason), std::string::npos) << box();
        EXPECT_NE(box().find("--error"), std::string::npos) << box();
        EXPECT_NE(stderr_text.find(c.reason), std::string::npos) << stderr_text;
    }
}

TEST_F(LauncherTest, AWorkspaceThatCannotTakeTheBrowserStillStartsTheProgram) {
    // The program reports the workspace in its own window; the launcher must get it there.
    const fs::path ran = root / "ran";
    script(app / "quillbrook", "touch \"" + ran.string() + "\"\n");
    const fs::path ws = root / "not-a-folder";
    write_text(ws, "a file where the workspace should be");
    workspace_is(ws);
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(fs::exists(ran));
    EXPECT_FALSE(fs::exists(root / "box"));
}

}  // namespace
