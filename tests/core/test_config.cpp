#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/log.h"
#include "core/secret_file.h"

namespace fs = std::filesystem;

// Readable failures; internal linkage so other test files may print Setting their own way.
static void PrintTo(const Setting& s, std::ostream* os) {
    *os << "{workspace=" << s.workspace << " text_font_size=" << s.text_font_size
        << " time_login_wait=" << s.time_login_wait << " dup=" << s.allow_download_duplicates
        << " skip_files=" << s.skip_download_files << " skip_images=" << s.skip_download_images
        << " skip_comment_images=" << s.skip_download_images_in_comments
        << " time_wait_scratch=" << s.time_wait_scratch
        << " auto_download=" << s.allow_automatic_download
        << " refresh=" << s.enable_automatic_refresh_latest
        << " threshold=" << s.threshold_automatic_refresh_latest
        << " stop_when_caught_up=" << s.stop_when_caught_up
        << " caught_up_rounds=" << s.caught_up_rounds << " formats=" << s.export_formats.markdown
        << s.export_formats.docx << s.export_formats.pdf << s.export_formats.epub << " sift=[";
    for (const auto& t : s.sift_file_types) *os << t << ",";
    *os << "]}";
}

namespace {

const char* const kDefaultFile = R"({
  "workspace": "/home/user/quillbrook",
  "text_font_size": 12,
  "time_login_wait": 15,
  "allow_download_duplicates": false,
  "skip_download_files": false,
  "skip_download_images": false,
  "skip_download_images_in_comments": true,
  "time_wait_scratch": 3,
  "allow_automatic_download": true,
  "enable_automatic_refresh_latest": false,
  "threshold_automatic_refresh_latest": 20,
  "stop_when_caught_up": true,
  "caught_up_rounds": 3,
  "export_formats": [
    "markdown",
    "docx",
    "pdf"
  ],
  "sift_file_types": []
})";

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_all(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << text;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// Entries of the settings folder other than the settings file itself.
std::vector<std::string> strays(const Config& c) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(c.setting_dir(), ec)) {
        if (entry.path() != c.setting_file()) out.push_back(entry.path().filename().string());
    }
    return out;
}

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(_tmp.isValid());
        _home = fs::path(_tmp.path().toStdString()) / "home" / "user";
        fs::create_directories(_home);
    }
    void TearDown() override { close_logging(); }

    ConfigOptions options() const {
        ConfigOptions o;
        o.home_dir = _home;
        o.app_dir = fs::path(_tmp.path().toStdString()) / "app";
        o.platform = Platform::Linux;
        return o;
    }

    // Logging into this test's own workspace, so the warnings of load_setting can be read.
    fs::path start_logging() {
        Config& c = new_config(options());
        setup_logging();
        return c.log_file();
    }

    QTemporaryDir _tmp;
    fs::path _home;
};

TEST_F(ConfigTest, DefaultSettingsFileMatchesTheDocumentedBytes) {
    ConfigOptions o;
    o.home_dir = "/home/user";
    o.app_dir = "/opt/quillbrook";
    o.platform = Platform::Linux;
    Config c(o);
    EXPECT_EQ(c.setting_json(), kDefaultFile);
}

TEST_F(ConfigTest, SaveWritesExactBytesToTheNewFileOnly) {
    Config c(options());
    fs::create_directories(c.setting_dir());
    c.save_setting();
    std::string expected =
        replace_all(kDefaultFile, "/home/user/quillbrook", (_home / "quillbrook").string());
    EXPECT_EQ(read_all(c.setting_file()), expected);
    EXPECT_FALSE(fs::exists(c.old_setting_file()));
    EXPECT_EQ(strays(c), std::vector<std::string>{});
}

TEST_F(ConfigTest, TheSavedFileIsTheUsersAloneWhateverModeItHadBefore) {
    // Earlier versions and hand-made files left it readable by everyone.
    for (const std::optional<fs::perms> before :
         {std::optional<fs::perms>(), std::optional<fs::perms>(fs::perms(0644)),
          std::optional<fs::perms>(fs::perms(0666)), std::optional<fs::perms>(fs::perms(0600))}) {
        SCOPED_TRACE(before ? static_cast<int>(*before) : -1);
        Config c(options());
        fs::remove_all(c.setting_dir());
        fs::create_directories(c.setting_dir());
        if (before) {
            write_all(c.setting_file(), "{}");
            fs::permissions(c.setting_file(), *before);
        }
        for (int save = 0; save < 2; ++save) {
            c.update_setting([save](Setting& s) { s.text_font_size = 13 + save; });
            c.save_setting();
            EXPECT_EQ(fs::status(c.setting_file()).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write);
        }
        EXPECT_NE(read_all(c.setting_file()).find("\"text_font_size\": 14"), std::string::npos);
    }
}

TEST_F(ConfigTest, SavedListsAndNonAsciiAndWindowsPaths) {
    ConfigOptions o = options();
    o.home_dir = "C:\\Users\\张三";
    o.platform = Platform::Windows;
    Config c(o);
    c.update_setting([](Setting& s) { s.sift_file_types = {".pdf", ".docx"}; });
    std::string text = c.setting_json();
    EXPECT_NE(text.find("  \"workspace\": \"C:\\\\Users\\\\张三\\\\quillbrook\",\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  \"sift_file_types\": [\n    \".pdf\",\n    \".docx\"\n  ]\n}"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.back(), '}');
}

TEST_F(ConfigTest, DailyUpdateKeysAreWrittenOnlyWhenTheyDifferFromTheDefaults) {
    Config c(options());
    const std::string plain = c.setting_json();
    for (const char* key : {"daily_update", "notifications"})
        EXPECT_EQ(plain.find(key), std::string::npos) << key;
    c.update_setting([](Setting& s) {
        s.daily_update = true;
        s.daily_update_time = "06:30";
        s.notifications = false;
    });
    const std::string text = c.setting_json();
    EXPECT_NE(text.find("  \"sift_file_types\": [],\n  \"daily_update\": true,\n"
                        "  \"daily_update_time\": \"06:30\",\n  \"notifications\": false\n}"),
              std::string::npos)
        << text;
    fs::create_directories(c.setting_dir());
    c.save_setting();
    Config back(options());
    back.load_setting();
    EXPECT_EQ(back.setting(), c.setting());
}

TEST_F(ConfigTest, SaveFailuresAreReportedInChineseAndLeaveNothingBehind) {
    struct Case {
        const char* name;
        std::function<void(Config&)> arrange;
        std::string reason;  // Chinese text the message must carry
    };
    const std::vector<Case> cases = {
        {"settings folder missing", [](Config& c) { fs::remove_all(c.setting_dir()); },
         "文件或目录不存在"},
        {"rename onto a folder",
         [](Config& c) {
             fs::remove(c.setting_file());
             fs::create_directories(c.setting_file() / "inside");
         },
         "目标是一个目录"},
        {"workspace path that is no UTF-8",
         [this](Config& c) {
             c.update_setting([this](Setting& s) { s.workspace = _home / "ws\xff\xfe"; });
         },
         "UTF-8"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        fs::remove_all(_home);
        fs::create_directories(_home / ".quillbrook");
        Config c(options());
        c.save_setting();
        const std::string before = read_all(c.setting_file());
        tc.arrange(c);
        c.update_setting([](Setting& s) { s.text_font_size = 20; });
        try {
            c.save_setting();
            ADD_FAILURE() << "no failure";
        } catch (const SettingsError& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find(tc.reason), std::string::npos) << text;
            EXPECT_TRUE(text.starts_with("无法保存设置文件 " + c.setting_file().string() + ": ") ||
                        text.find("无法写入设置文件") != std::string::npos)
                << text;
            EXPECT_EQ(text.find("filesystem error"), std::string::npos) << text;
        }
        EXPECT_EQ(c.setting().text_font_size, 20);  // memory keeps the new values
        EXPECT_EQ(strays(c), std::vector<std::string>{});
        if (fs::is_regular_file(c.setting_file())) {
            EXPECT_EQ(read_all(c.setting_file()), before);
        }
    }
}

// Two windows of the program, or the settings page and a relocation, may save at once:
// every save completes and the file is always one of them whole.
TEST_F(ConfigTest, ConcurrentSavesNeverCollide) {
    fs::create_directories(_home / ".quillbrook");
    std::vector<std::unique_ptr<Config>> configs;
    std::vector<std::string> texts;
    for (int i = 0; i < 4; ++i) {
        configs.push_back(std::make_unique<Config>(options()));
        configs.back()->update_setting([i](Setting& s) {
            s.text_font_size = 10 + i;
            s.sift_file_types.assign(static_cast<std::size_t>(i * 50), ".pdf");
        });
        texts.push_back(configs.back()->setting_json());
    }
    std::vector<std::string> failures(configs.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < configs.size(); ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 100 && failures[i].empty(); ++round) {
                try {
                    configs[i]->save_setting();
                } catch (const std::exception& e) {
                    failures[i] = e.what();
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    for (const std::string& f : failures) EXPECT_EQ(f, "");
    EXPECT_NE(std::find(texts.begin(), texts.end(), read_all(configs[0]->setting_file())),
              texts.end());
    EXPECT_EQ(strays(*configs[0]), std::vector<std::string>{});
}

struct LoadCase {
    const char* name;
    std::optional<std::string> new_file;
    std::optional<std::string> old_file;
    void (*expect)(Setting&);              // turns the defaults into the expected record
    std::vector<std::string> warned_keys;  // keys the WARNING lines must name
    bool warns_file = false;               // a whole-file WARNING
};

void no_change(Setting&) {}

TEST_F(ConfigTest, LoadSettingCases) {
    const std::vector<LoadCase> cases = {
        {"no file anywhere", std::nullopt, std::nullopt, no_change, {}},
        {"only the older file",
         std::nullopt,
         R"({"text_font_size": 16, "sift_file_types": [".pdf"], "workspace": "/data/ws"})",
         [](Setting& s) {
             s.text_font_size = 16;
             s.sift_file_types = {".pdf"};
             s.workspace = "/data/ws";
         },
         {}},
        {"newer file wins and the older is not read",
         R"({"time_login_wait": 30})",
         "this is not json",
         [](Setting& s) { s.time_login_wait = 30; },
         {}},
        {"partial file with unknown keys",
         R"({"skip_download_files": true, "colour": "blue", "time_wait_scratch": 7})",
         std::nullopt,
         [](Setting& s) {
             s.skip_download_files = true;
             s.time_wait_scratch = 7;
         },
         {}},
        {"wrong types fall back one key at a time",
         R"({"text_font_size": "big", "skip_download_images": 1, "workspace": 5,
             "sift_file_types": [".pdf", 3], "time_login_wait": 40,
             "allow_automatic_download": false})",
         std::nullopt,
         [](Setting& s) {
             s.time_login_wait = 40;
             s.allow_automatic_download = false;
         },
         {"text_font_size", "skip_download_images", "workspace", "sift_file_types"}},
        {"integers: integral floats pass, fractions and overflow do not",
         R"({"text_font_size": 14.0, "time_login_wait": 2.5,
             "threshold_automatic_refresh_latest": 99999999999})",
         std::nullopt,
         [](Setting& s) { s.text_font_size = 14; },
         {"time_login_wait", "threshold_automatic_refresh_latest"}},
        {"catch-up settings; rounds below one fall back",
         R"({"stop_when_caught_up": false, "caught_up_rounds": 5})",
         std::nullopt,
         [](Setting& s) {
             s.stop_when_caught_up = false;
             s.caught_up_rounds = 5;
         },
         {}},
        {"catch-up rounds of zero",
         R"({"caught_up_rounds": 0, "stop_when_caught_up": "yes"})",
         std::nullopt,
         no_change,
         {"caught_up_rounds", "stop_when_caught_up"}},
        {"export formats: any of the four, in any order",
         R"({"export_formats": ["epub", "markdown"]})",
         std::nullopt,
         [](Setting& s) {
             s.export_formats = {true, false, false, true};
         },
         {}},
        {"export formats: unknown names are left out",
         R"({"export_formats": ["PDF", "odt", "epub"]})",
         std::nullopt,
         [](Setting& s) {
             s.export_formats = {false, false, false, true};
         },
         {"export_formats"}},
        {"export formats: none left falls back, so an export always writes something",
         R"({"export_formats": ["odt"]})",
         std::nullopt,
         no_change,
         {"export_formats"}},
        {"export formats: an empty list falls back",
         R"({"export_formats": []})",
         std::nullopt,
         no_change,
         {"export_formats"}},
        {"export formats: not a list",
         R"({"export_formats": "epub"})",
         std::nullopt,
         no_change,
         {"export_formats"}},
        {"daily update and notifications",
         R"({"daily_update": true, "daily_update_time": "06:30", "notifications": false})",
         std::nullopt,
         [](Setting& s) {
             s.daily_update = true;
             s.daily_update_time = "06:30";
             s.notifications = false;
         },
         {}},
        {"a daily update time that is no time of day falls back",
         R"({"daily_update_time": "25:00", "daily_update": "yes", "notifications": true})",
         std::nullopt,
         no_change,
         {"daily_update_time", "daily_update"}},
        {"not valid JSON", R"({"text_font_size": 14,)", std::nullopt, no_change, {}, true},
        {"not an object", R"([1, 2, 3])", std::nullopt, no_change, {}, true},
        {"empty file", "", std::nullopt, no_change, {}, true},
    };

    for (const LoadCase& lc : cases) {
        SCOPED_TRACE(lc.name);
        fs::remove_all(_home);
        fs::create_directories(_home);
        fs::path log = start_logging();
        std::string log_before = read_all(log);

        Config c(options());
        if (lc.new_file) write_all(c.setting_file(), *lc.new_file);
        if (lc.old_file) write_all(c.old_setting_file(), *lc.old_file);
        // A load replaces the record whole; without any file it leaves it alone.
        c.update_setting([](Setting& s) { s.text_font_size = 99; });
        c.load_setting();

        Setting expected = c.setting_defaults();
        if (!lc.new_file && !lc.old_file) expected.text_font_size = 99;
        lc.expect(expected);
        EXPECT_EQ(c.setting(), expected);

        // Loading never rewrites the user's files.
        if (lc.new_file) {
            EXPECT_EQ(read_all(c.setting_file()), *lc.new_file);
        }
        if (lc.old_file) {
            EXPECT_EQ(read_all(c.old_setting_file()), *lc.old_file);
        }
        if (!lc.new_file) {
            EXPECT_FALSE(fs::exists(c.setting_file()));
        }

        std::string logged = read_all(log).substr(log_before.size());
        std::string source = (lc.new_file ? c.setting_file() : c.old_setting_file()).string();
        // A whole file given up is kept for the user to be told, naming the file.
        const std::string problem = c.setting_load_problem();
        EXPECT_EQ(!problem.empty(), lc.warns_file) << problem;
        if (lc.warns_file) {
            EXPECT_NE(problem.find(source), std::string::npos) << problem;
        }
        size_t warnings = 0;
        for (size_t at = 0; (at = logged.find("WARNING - ", at)) != std::string::npos; ++at)
            ++warnings;
        EXPECT_EQ(warnings, lc.warned_keys.size() + (lc.warns_file ? 1 : 0)) << logged;
        for (const std::string& key : lc.warned_keys) {
            EXPECT_NE(logged.find("\"" + key + "\""), std::string::npos) << key << "\n" << logged;
        }
        if (warnings > 0) {
            EXPECT_NE(logged.find(source), std::string::npos) << logged;
        }
        close_logging();
    }
}

TEST_F(ConfigTest, UnknownKeysAreGoneAfterTheNextSave) {
    Config c(options());
    write_all(c.setting_file(), R"({"colour": "blue", "text_font_size": 13})");
    c.load_setting();
    c.save_setting();
    std::string saved = read_all(c.setting_file());
    EXPECT_EQ(saved.find("colour"), std::string::npos);
    EXPECT_NE(saved.find("\"text_font_size\": 13,"), std::string::npos);
}

TEST_F(ConfigTest, WarningBeforeLoggingExistsIsWrittenOnceLoggingStarts) {
    close_logging();
    ConfigOptions o = options();
    write_all(_home / ".quillbrook" / "setting.json", R"({"time_wait_scratch": "soon"})");
    Config& c = new_config(o);  // loads before any log file is open
    EXPECT_EQ(c.setting().time_wait_scratch, 3);
    EXPECT_FALSE(fs::exists(c.log_file()));
    setup_logging();
    std::string logged = read_all(c.log_file());
    EXPECT_NE(logged.find("WARNING - "), std::string::npos) << logged;
    EXPECT_NE(logged.find("\"time_wait_scratch\""), std::string::npos) << logged;
    EXPECT_NE(logged.find(c.setting_file().string()), std::string::npos) << logged;
    close_logging();
    setup_logging();  // written once, not again
    EXPECT_EQ(read_all(c.log_file()), logged);
}

TEST_F(ConfigTest, NewConfigInstallsItselfAndCreatesOnlyTheLogDir) {
    Config& first = new_config(options());
    EXPECT_EQ(&config(), &first);
    EXPECT_TRUE(fs::is_directory(_home / "quillbrook" / "log"));
    EXPECT_FALSE(fs::exists(first.setting_file()));
    EXPECT_FALSE(fs::exists(first.setting_dir()));
    EXPECT_FALSE(fs::exists(first.data_dir()));

    ConfigOptions other = options();
    other.home_dir = _home / "other";
    Config& second = new_config(other);
    EXPECT_EQ(&config(), &second);
    // The earlier instance stays usable for anyone who kept a reference.
    EXPECT_EQ(first.workspace(), _home / "quillbrook");
}

TEST_F(ConfigTest, AWorkspaceWithANulByteIsRefusedBeforeAnythingIsCreated) {
    Config probe(options());
    // The system would read the path as ending at the NUL: "<home>/ws".
    write_all(probe.setting_file(), "{\"workspace\": \"" + (_home / "ws").string() + "\\u0000x\"}");
    try {
        new_config(options());
        ADD_FAILURE() << "a workspace with a NUL byte was taken";
    } catch (const SettingsError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find(probe.setting_file().string()), std::string::npos) << text;
        EXPECT_NE(text.find("空字符"), std::string::npos) << text;
    }
    EXPECT_FALSE(fs::exists(_home / "ws"));
}

struct PlatformPaths {
    Platform platform;
    std::string home, app;
    std::map<std::string, std::string> expected;
};

std::map<std::string, std::string> derived(const Config& c) {
    return {
        {"workspace", c.workspace().string()},
        {"setting_dir", c.setting_dir().string()},
        {"setting_file", c.setting_file().string()},
        {"old_setting_file", c.old_setting_file().string()},
        {"log_dir", c.log_dir().string()},
        {"log_file", c.log_file().string()},
        {"db_log_file", c.db_log_file().string()},
        {"data_dir", c.data_dir().string()},
        {"browser_cache_dir", c.browser_cache_dir().string()},
        {"download_dir", c.download_dir().string()},
        {"images_dir", c.images_dir().string()},
        {"db_dir", c.db_dir().string()},
        {"export_dir", c.export_dir().string()},
        {"chrome_dir", c.chrome_dir().string()},
        {"chrome_binary", c.chrome_binary().string()},
        {"chrome_driver", c.chrome_driver().string()},
        {"mongod_binary", c.mongod_binary().string()},
        {"credential_file", c.credential_file().string()},
    };
}

TEST(ConfigPaths, DerivedPathsPerPlatform) {
    const std::vector<PlatformPaths> cases = {
        {Platform::Linux,
         "/home/user",
         "/opt/qb",
         {{"workspace", "/home/user/quillbrook"},
          {"setting_dir", "/home/user/.quillbrook"},
          {"setting_file", "/home/user/.quillbrook/setting.json"},
          {"old_setting_file", "/home/user/.quillbrook.json"},
          {"log_dir", "/home/user/quillbrook/log"},
          {"log_file", "/home/user/quillbrook/log/app.log"},
          {"db_log_file", "/home/user/quillbrook/log/db.log"},
          {"data_dir", "/home/user/quillbrook/data"},
          {"browser_cache_dir", "/home/user/quillbrook/data/cache"},
          {"download_dir", "/home/user/quillbrook/data/download"},
          {"images_dir", "/home/user/quillbrook/data/download/images"},
          {"db_dir", "/home/user/quillbrook/data/mongo"},
          {"export_dir", "/home/user/quillbrook/data/export"},
          {"chrome_dir", "/home/user/quillbrook/chrome-linux64"},
          {"chrome_binary", "/home/user/quillbrook/chrome-linux64/chrome"},
          {"chrome_driver", "/opt/qb/bin/chromedriver"},
          {"mongod_binary", "/opt/qb/bin/mongod"},
          {"credential_file", "/home/user/quillbrook/data/mongo/zsxq.credential"}}},
        {Platform::Windows,
         "C:\\Users\\user",
         "C:\\Program Files\\qb",
         {{"workspace", "C:\\Users\\user\\quillbrook"},
          {"setting_dir", "C:\\Users\\user\\.quillbrook"},
          {"setting_file", "C:\\Users\\user\\.quillbrook\\setting.json"},
          {"old_setting_file", "C:\\Users\\user\\.quillbrook.json"},
          {"log_dir", "C:\\Users\\user\\quillbrook\\log"},
          {"log_file", "C:\\Users\\user\\quillbrook\\log\\app.log"},
          {"db_log_file", "C:\\Users\\user\\quillbrook\\log\\db.log"},
          {"data_dir", "C:\\Users\\user\\quillbrook\\data"},
          {"browser_cache_dir", "C:\\Users\\user\\quillbrook\\data\\cache"},
          {"download_dir", "C:\\Users\\user\\quillbrook\\data\\download"},
          {"images_dir", "C:\\Users\\user\\quillbrook\\data\\download\\images"},
          {"db_dir", "C:\\Users\\user\\quillbrook\\data\\mongo"},
          {"export_dir", "C:\\Users\\user\\quillbrook\\data\\export"},
          {"chrome_dir", "C:\\Users\\user\\quillbrook\\chrome-win64"},
          {"chrome_binary", "C:\\Users\\user\\quillbrook\\chrome-win64\\chrome.exe"},
          {"chrome_driver", "C:\\Program Files\\qb\\bin\\chromedriver.exe"},
          {"mongod_binary", "C:\\Program Files\\qb\\bin\\mongod.exe"},
          {"credential_file", "C:\\Users\\user\\quillbrook\\data\\mongo\\zsxq.credential"}}},
        {Platform::MacOS,
         "/Users/user",
         "/Applications/qb.app/Contents/MacOS",
         {{"workspace", "/Users/user/quillbrook"},
          {"log_file", "/Users/user/quillbrook/log/app.log"},
          {"chrome_dir", "/Users/user/quillbrook/Google Chrome for Testing.app"},
          {"chrome_binary",
           "/Users/user/quillbrook/Google Chrome for Testing.app/Contents/MacOS/"
           "Google Chrome for Testing"},
          {"chrome_driver", "/Applications/qb.app/Contents/MacOS/bin/chromedriver"},
          {"mongod_binary", "/Applications/qb.app/Contents/MacOS/bin/mongod"}}},
    };
    for (const PlatformPaths& pc : cases) {
        ConfigOptions o;
        o.home_dir = pc.home;
        o.app_dir = pc.app;
        o.platform = pc.platform;
        Config c(o);
        auto actual = derived(c);
        for (const auto& [name, value] : pc.expected) {
            EXPECT_EQ(actual.at(name), value) << name;
        }
    }
}

TEST(ConfigPaths, ChangingTheWorkspaceMovesEveryDerivedPathButTheDriver) {
    ConfigOptions o;
    o.home_dir = "/home/user";
    o.app_dir = "/opt/qb";
    o.platform = Platform::Linux;
    Config c(o);
    auto before = derived(c);
    c.update_setting([](Setting& s) { s.workspace = "/mnt/big/ws"; });
    auto after = derived(c);
    const std::set<std::string> fixed = {"setting_dir", "setting_file", "old_setting_file",
                                         "chrome_driver", "mongod_binary"};
    for (const auto& [name, value] : after) {
        if (fixed.count(name)) {
            EXPECT_EQ(value, before.at(name)) << name;
        } else {
            EXPECT_EQ(value.rfind("/mnt/big/ws", 0), 0u) << name << " = " << value;
            EXPECT_EQ(value.substr(11), before.at(name).substr(21)) << name;
        }
    }
}

TEST_F(ConfigTest, DbUriEncodesEveryReservedCharacterOfThePassword) {
    Config c(options());
    EXPECT_EQ(c.db_password(), "");
    EXPECT_EQ(c.db_uri(), "mongodb://zsxq:@127.0.0.1:27018/zsxq?authSource=zsxq");

    const std::string password = ":/?#[]@!$&'()*+,;=% \"aZ9-._~";
    write_all(c.credential_file(), password + "\r\n");
    EXPECT_EQ(c.db_password(), password);
    EXPECT_EQ(c.db_uri(),
              "mongodb://zsxq:%3A%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D%25%20%22"
              "aZ9-._~@127.0.0.1:27018/zsxq?authSource=zsxq");

    // The password follows the workspace, since it lives in its database directory.
    c.update_setting([&](Setting& s) { s.workspace = _home / "moved"; });
    EXPECT_EQ(c.db_password(), "");
}

TEST_F(ConfigTest, PasswordReachesNeitherTheSettingsFileNorTheLog) {
    const std::string password = "Pw0rd:Secret/123";
    // A settings file that names the password (a hand-edited or foreign file) and has a bad
    // value, so that loading logs a warning.
    write_all(_home / ".quillbrook" / "setting.json",
              R"({"db_password": ")" + password + R"(", "text_font_size": "big"})");
    Config& c = new_config(options());
    write_all(c.credential_file(), password + "\n");
    setup_logging();
    ASSERT_EQ(c.db_password(), password);
    EXPECT_NE(c.db_uri().find("Pw0rd%3ASecret%2F123"), std::string::npos);

    c.save_setting();
    // A failing save: its message goes to the user and the log.
    fs::rename(c.setting_dir(), _home / "away");
    try {
        c.save_setting();
        ADD_FAILURE() << "the save did not fail";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()).find("Secret"), std::string::npos) << e.what();
    }
    close_logging();

    const std::string saved = read_all(_home / "away" / "setting.json");
    EXPECT_NE(saved.find("\"text_font_size\": 12"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("Secret"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("db_password"), std::string::npos) << saved;
    const std::string logged = read_all(c.log_file());
    EXPECT_NE(logged.find("\"text_font_size\""), std::string::npos) << logged;  // the warning
    EXPECT_EQ(logged.find("Secret"), std::string::npos) << logged;
}

TEST(ConfigHosts, UrlsAndPatternsFollowTheConfiguredHosts) {
    ConfigOptions o;
    o.home_dir = "/home/user";
    o.app_dir = "/opt/qb";
    o.api_url = "http://127.0.0.1:8123/";
    o.web_base_url = "http://127.0.0.1:8124/";
    o.log_service_url = "http://127.0.0.1:8125";
    Config c(o);
    EXPECT_EQ(c.group_api_url(), "http://127.0.0.1:8123/v2/groups/");
    EXPECT_EQ(c.topic_url(), "http://127.0.0.1:8124/dweb2/index/topic_detail");
    EXPECT_EQ(c.send_log_url(), "http://127.0.0.1:8125/api/log/");

    struct Match {
        std::string pattern, address;
        bool matches;
    };
    const std::vector<Match> matches = {
        {c.topic_api_url(), "http://127.0.0.1:8123/v2/groups/42/topics?scope=all&count=20", true},
        {c.topic_api_url(), "http://127.0.0.1:8123/v2/hashtags/7/topics?count=20", true},
        {c.topic_api_url(), "http://127.0.0.1:8123/v2/groups/42/topics/sticky", false},
        {c.topic_api_url(), "http://127x0.0.1:8123/v2/groups/42/topics?count=20", false},
        {c.topic_api_url(), "xhttp://127.0.0.1:8123/v2/groups/42/topics?count=20", false},
        {c.sticky_api_url(), "http://127.0.0.1:8123/v2/groups/42/topics/sticky", true},
        {c.sticky_api_url(), "http://127.0.0.1:8123/v2/groups/x/topics/sticky", false},
    };
    for (const Match& m : matches) {
        QRegularExpression re(QString::fromStdString(m.pattern));
        ASSERT_TRUE(re.isValid()) << m.pattern;
        auto found = re.match(QString::fromStdString(m.address), 0, QRegularExpression::NormalMatch,
                              QRegularExpression::AnchorAtOffsetMatchOption);
        EXPECT_EQ(found.hasMatch(), m.matches) << m.pattern << " on " << m.address;
    }

    Config real(ConfigOptions{.home_dir = "/home/user", .app_dir = "/opt/qb"});
    EXPECT_EQ(real.api_url(), "https://api.zsxq.com/");
    EXPECT_EQ(real.topic_api_url(), R"(https://api\.zsxq\.com/v2/(groups|hashtags)/\d+/topics\?)");
    EXPECT_EQ(real.web_base_url(), "https://wx.zsxq.com/");
    EXPECT_EQ(real.send_log_url(), "https://log.quillbrook.invalid/api/log/");
}

TEST(ConfigHosts, GuidePagesAreShippedLocalFiles) {
    ConfigOptions o;
    o.home_dir = "/home/user";
    o.app_dir = "/opt/墨舟 app";
    Config c(o);
    QUrl quick(QString::fromStdString(c.quick_start_page()));
    QUrl help(QString::fromStdString(c.setting_help_page()));
    EXPECT_TRUE(quick.isLocalFile());
    EXPECT_EQ(quick.toLocalFile().toStdString(),
              "/opt/墨舟 app/resource/guide/quillbrook/index.html");
    EXPECT_EQ(help.toLocalFile().toStdString(),
              "/opt/墨舟 app/resource/guide/quillbrook/usage.html");
    EXPECT_TRUE(c.setting_help_page().ends_with("usage.html#%E8%AE%BE%E7%BD%AE"));
    EXPECT_EQ(help.fragment().toStdString(), "设置");

    // The pages exist in the source tree and the settings anchor is there.
    fs::path guide = fs::path(QB_SOURCE_DIR) / "resource" / "guide" / "quillbrook";
    EXPECT_TRUE(fs::is_regular_file(guide / "index.html"));
    EXPECT_NE(read_all(guide / "usage.html").find("id=\"设置\""), std::string::npos);
}

// Whether a thread of this process is blocked, from the kernel's view of it.
bool thread_blocked(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
    const char state = stat[paren + 2];
    return state == 'S' || state == 'D';
}

// A reader that comes while a change is half made must wait for the whole change; it never
// sees the half-made state. The reader is started in the middle of the change, which then
// goes on only once the reader has either read (the fault) or is blocked waiting.
TEST(ConfigThreads, ReaderNeverSeesAChangeHalfMade) {
    using Read = std::function<std::string(const Config&)>;
    const std::vector<std::pair<const char*, Read>> readers = {
        {"workspace", [](const Config& c) { return c.workspace().string(); }},
        {"log_file", [](const Config& c) { return c.log_file().string(); }},
        {"setting", [](const Config& c) { return c.setting().workspace.string(); }},
    };
    for (const auto& [name, read] : readers) {
        SCOPED_TRACE(name);
        Config c(ConfigOptions{.home_dir = "/home/user", .app_dir = "/opt/qb"});
        std::atomic<pid_t> reader_tid{0};
        std::atomic<bool> done{false};
        std::string seen;
        std::thread reader;
        c.update_setting([&](Setting& s) {
            s.workspace = "/half/made";
            reader = std::thread([&] {
                reader_tid = static_cast<pid_t>(syscall(SYS_gettid));
                seen = read(c);
                done = true;
            });
            while (!done && !(reader_tid != 0 && thread_blocked(reader_tid)))
                std::this_thread::yield();
            s.workspace = "/whole";
        });
        reader.join();
        EXPECT_EQ(seen.rfind("/whole", 0), 0u) << seen;
    }
}

}  // namespace

namespace {

TEST(ArchiveUri, SplitKeepsThePasswordApartAndTheHostsWhole) {
    struct Case {
        const char* uri;
        const char* user;
        const char* password;
        bool has_password;
        const char* hosts;
        const char* rest;
    };
    const std::vector<Case> cases{
        {"mongodb://u:p%40ss%3Aw%2Fd@h1:27017,h2:27018/zsxq?replicaSet=rs0&tls=true", "u",
         "p@ss:w/d", true, "h1:27017,h2:27018", "/zsxq?replicaSet=rs0&tls=true"},
        {"mongodb+srv://archivist:pw@cluster0.example.net/?authSource=admin", "archivist", "pw",
         true, "cluster0.example.net", "/?authSource=admin"},
        {"mongodb://h:1?w=majority", "", "", false, "h:1", "/?w=majority"},
        {"mongodb://u@h", "u", "", false, "h", ""},
        {"mongodb://u:@h/", "u", "", true, "h", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        const ArchiveUriParts parts = split_archive_uri(c.uri);
        EXPECT_EQ(parts.user, c.user);
        EXPECT_EQ(parts.password, c.password);
        EXPECT_EQ(parts.has_password, c.has_password);
        EXPECT_EQ(parts.hosts, c.hosts);
        EXPECT_EQ(parts.rest, c.rest);
        EXPECT_EQ(archive_hosts(c.uri), c.hosts);
    }
    for (const char* bad :
         {"", "http://h/", "mongodb://", "mongodb://:pw@h/", "mongodb://u:pw@/x"}) {
        SCOPED_TRACE(bad);
        try {
            split_archive_uri(bad);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).find("pw"), std::string::npos) << e.what();
        }
        EXPECT_EQ(archive_hosts(bad), "");
    }
}

TEST_F(ConfigTest, ExternalArchivePasswordLivesInAnOwnerOnlyFileBesideTheSettings) {
    Config& c = new_config(options());
    EXPECT_FALSE(c.external_archive());
    const std::string full =
        "mongodb://archivist:S%40cret%2F9@db1:27017,db2:27017/"
        "?replicaSet=rs0&authSource=admin";
    c.set_external_archive(full);
    c.save_setting();
    EXPECT_TRUE(c.external_archive());
    EXPECT_EQ(c.setting().archive_uri,
              "mongodb://archivist@db1:27017,db2:27017/?replicaSet=rs0&authSource=admin");
    EXPECT_EQ(c.external_archive_uri(), full);
    EXPECT_EQ(c.db_uri(), full);
    EXPECT_EQ(c.bundled_db_uri(), "mongodb://zsxq:@127.0.0.1:27018/zsxq?authSource=zsxq");

    EXPECT_EQ(c.archive_secret_file(), _home / ".quillbrook" / "archive.secret");
    EXPECT_EQ(fs::status(c.archive_secret_file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const std::string saved = read_all(c.setting_file());
    EXPECT_EQ(saved.find("S%40cret"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("S@cret"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"sift_file_types\": [],\n  \"archive_uri\": "
                         "\"mongodb://archivist@db1:27017,db2:27017/"
                         "?replicaSet=rs0&authSource=admin\"\n}"),
              std::string::npos)
        << saved;

    // The next start reads both back.
    Config again(options());
    again.load_setting();
    EXPECT_EQ(again.external_archive_uri(), full);

    // Back to the bundled server: the password file goes, the settings file is as it was.
    c.set_external_archive("");
    c.save_setting();
    EXPECT_FALSE(c.external_archive());
    EXPECT_FALSE(fs::exists(c.archive_secret_file()));
    EXPECT_EQ(read_all(c.setting_file()), replace_all(kDefaultFile, "/home/user", _home.string()));
}

TEST_F(ConfigTest, APasswordWrittenIntoTheSettingsFileIsDroppedWithAWarning) {
    write_all(_home / ".quillbrook" / "setting.json",
              R"({"archive_uri": "mongodb://u:Hidden99@h:1/?authSource=admin"})");
    const fs::path log = start_logging();
    Config& c = config();
    EXPECT_EQ(c.setting().archive_uri, "mongodb://u@h:1/?authSource=admin");
    EXPECT_EQ(c.external_archive_uri(), "mongodb://u@h:1/?authSource=admin");
    c.save_setting();
    close_logging();
    EXPECT_EQ(read_all(c.setting_file()).find("Hidden99"), std::string::npos);
    const std::string logged = read_all(log);
    EXPECT_NE(logged.find("已忽略该密码"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("Hidden99"), std::string::npos) << logged;
}

}  // namespace

// The one writer of secrets (the external archive's password, the bundled server's
// credential): owner-only whatever was there before, a link at the target replaced rather than
// followed, and nothing left behind when it cannot write.
TEST(SecretFile, ReplacesWholeOwnerOnlyAndNeverFollowsALink) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const fs::path root = dir.path().toStdString();
    const auto mode = [](const fs::path& p) {
        return fs::symlink_status(p).permissions() & fs::perms::all;
    };
    const fs::perms owner_only = fs::perms::owner_read | fs::perms::owner_write;
    const auto names = [&root] {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(root)) out.insert(e.path().filename());
        return out;
    };

    // New, and over a readable file with a longer text.
    write_secret_file(root / "new.secret", "abc\n");
    EXPECT_EQ(read_all(root / "new.secret"), "abc\n");
    EXPECT_EQ(mode(root / "new.secret"), owner_only);
    { std::ofstream(root / "old.secret") << "a much longer text than the secret\n"; }
    fs::permissions(root / "old.secret",
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    write_secret_file(root / "old.secret", "xyz\n");
    EXPECT_EQ(read_all(root / "old.secret"), "xyz\n");
    EXPECT_EQ(mode(root / "old.secret"), owner_only);

    // A link planted where the secret goes: the link is replaced, what it pointed at stays.
    { std::ofstream(root / "elsewhere") << "not yours\n"; }
    fs::create_symlink(root / "elsewhere", root / "linked.secret");
    write_secret_file(root / "linked.secret", "s3cret\n");
    EXPECT_FALSE(fs::is_symlink(root / "linked.secret"));
    EXPECT_EQ(read_all(root / "linked.secret"), "s3cret\n");
    EXPECT_EQ(read_all(root / "elsewhere"), "not yours\n");

    // A folder that is not there: the error, and no temporary left anywhere.
    const std::set<std::string> before = names();
    try {
        write_secret_file(root / "missing" / "x.secret", "abc\n");
        ADD_FAILURE() << "a secret was reported written into a folder that does not exist";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
    // A target that is a folder: rename fails, the temporary goes.
    fs::create_directory(root / "a-folder.secret");
    fs::create_directory(root / "a-folder.secret" / "inside");
    EXPECT_THROW(write_secret_file(root / "a-folder.secret", "abc\n"), std::system_error);
    std::set<std::string> after = names();
    after.erase("a-folder.secret");
    EXPECT_EQ(after, before);
}
