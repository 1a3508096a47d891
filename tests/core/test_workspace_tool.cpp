#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/config.h"

namespace fs = std::filesystem;

namespace {

struct Answer {
    int exit_code = -1;
    std::string out;
};

// What the set-up scripts hear from the application directory's helper.
Answer ask_workspace(const std::optional<fs::path>& home) {
    QProcess process;
    QStringList args;
    if (home) args << QStringLiteral("--home") << QString::fromStdString(home->string());
    process.start(QStringLiteral(QB_APP_DIR "/bin/qb-workspace"), args);
    Answer answer;
    if (!process.waitForFinished(60000)) return answer;
    answer.exit_code = process.exitCode();
    answer.out = process.readAllStandardOutput().toStdString();
    return answer;
}

// The workspace the program itself takes for that home.
std::string program_workspace(const std::optional<fs::path>& home) {
    ConfigOptions options;
    if (home) options.home_dir = *home;
    Config config(options);
    config.load_setting();
    return config.workspace().string();
}

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

}  // namespace

// The set-up scripts prepare the workspace that the program will use, never a guess of
// their own: the settings file's, the older file's, or the default in the user's home.
TEST(WorkspaceHelper, NamesTheWorkspaceTheProgramUses) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const fs::path root(tmp.path().toStdString());
    struct Case {
        const char* name;
        std::string settings;      // ~/.quillbrook/setting.json, when not empty
        std::string old_settings;  // ~/.quillbrook.json, when not empty
        std::string expected;      // relative to the home, or absolute
    };
    const std::string elsewhere = (root / "别处 ws").string();
    const Case cases[] = {
        {"no settings file", "", "", "quillbrook"},
        {"settings file names another workspace", R"({"workspace": ")" + elsewhere + R"("})", "",
         elsewhere},
        {"only the older file", "", R"({"workspace": ")" + elsewhere + R"("})", elsewhere},
        {"broken settings file", "{not json", "", "quillbrook"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path home = root / ("home" + std::to_string(n++));
        fs::create_directories(home);
        if (!c.settings.empty()) write(home / ".quillbrook" / "setting.json", c.settings);
        if (!c.old_settings.empty()) write(home / ".quillbrook.json", c.old_settings);
        const Answer answer = ask_workspace(home);
        ASSERT_EQ(answer.exit_code, 0);
        const fs::path expected =
            fs::path(c.expected).is_absolute() ? fs::path(c.expected) : home / c.expected;
        EXPECT_EQ(answer.out, expected.string() + "\n");
        EXPECT_EQ(answer.out, program_workspace(home) + "\n");
    }
    // Without a stand-in the user's home comes from where the program takes it, which is not
    // necessarily $HOME.
    const Answer real = ask_workspace(std::nullopt);
    ASSERT_EQ(real.exit_code, 0);
    EXPECT_EQ(real.out, program_workspace(std::nullopt) + "\n");
}
