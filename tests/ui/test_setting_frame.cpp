#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/config.h"
#include "fake_systemctl.h"
#include "jobs/update_job.h"
#include "temp_home.h"
#include "ui/frame/setting_frame.h"
#include "ui_support.h"

namespace fs = std::filesystem;

namespace {

std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class SettingFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        Config& c = _home.make_config({.app_dir = QB_APP_DIR});
        fs::create_directories(c.setting_dir());
        _main.setObjectName(QStringLiteral("main"));
        _main.setGeometry(100, 100, 800, 600);
        _main.show();
    }

    SettingFrame* make_frame() {
        _frame = new SettingFrame(&_main);
        _frame->setGeometry(0, 0, 800, 600);
        _frame->show();
        // Lay the page out now: positions and sizes are what the first tests look at.
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
        return _frame;
    }

    template <class T>
    T* child(const char* name) {
        auto* widget = _frame->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    void type(const char* entry, const QString& text) { child<QLineEdit>(entry)->setText(text); }

    // Presses "保存设置" and returns the one box it opened.
    SeenBox save() {
        BoxAnswerer answerer;
        child<QPushButton>("save_button")->click();
        EXPECT_TRUE(answerer.wait_for(1));
        EXPECT_EQ(answerer.seen().size(), 1u);
        return answerer.seen().empty() ? SeenBox{} : answerer.seen()[0];
    }

    TempHome _home;
    QWidget _main;
    SettingFrame* _frame = nullptr;
};

TEST_F(SettingFrameTest, ControlsInTheirOrderWithLabelsPlaceholdersAndSizes) {
    make_frame();
    struct Entry {
        const char* name;
        const char* label;
        const char* placeholder;
        int width;
        int above;  // the row's own space
        int below;
    };
    const std::vector<Entry> entries{
        {"text_font_size", "帖子显示字体大小:", "输入整数", 100, 5, 5},
        {"time_login_wait", "等待登录时间(秒):", "输入整数", 100, 5, 5},
        {"sift_file_types", "只下载指定文件类型:", "输入文件扩展名,例如.pdf,.docx", 200, 10, 10},
        {"time_wait_scratch", "下载间隔时间(秒):", "输入整数", 100, 10, 10},
        {"threshold_automatic_refresh_latest", "自动抓新前N条:", "输入整数", 100, 5, 5},
        {"caught_up_rounds", "连续几轮无新内容视为追上:", "输入正整数", 100, 5, 5},
    };
    for (const Entry& e : entries) {
        auto* entry = child<QLineEdit>(e.name);
        auto* label = child<QLabel>((std::string(e.name) + "_label").c_str());
        auto* row = child<QWidget>((std::string(e.name) + "_row").c_str());
        ASSERT_TRUE(entry && label && row) << e.name;
        EXPECT_EQ(label->text(), QString::fromUtf8(e.label));
        EXPECT_EQ(label->buddy(), entry);
        EXPECT_EQ(entry->placeholderText(), QString::fromUtf8(e.placeholder));
        EXPECT_EQ(entry->width(), e.width) << e.name;
        EXPECT_LT(label->x(), entry->x()) << "label first";
        EXPECT_EQ(row->layout()->contentsMargins(), QMargins(20, e.above, 20, e.below)) << e.name;
        EXPECT_FALSE(entry->accessibleName().isEmpty());
    }
    const std::vector<std::pair<const char*, const char*>> checks{
        {"allow_download_duplicates", "允许重复下载相同名称的文件"},
        {"skip_download_files", "跳过下载帖子的附件"},
        {"skip_download_images", "跳过下载帖子的图片"},
        {"skip_download_images_in_comments", "跳过下载帖子评论中的图片"},
        {"allow_automatic_download", "打开星球后自动下载"},
        {"enable_automatic_refresh_latest", "启用自动抓新"},
        {"stop_when_caught_up", "追上存档后停止下载"},
    };
    for (const auto& [name, text] : checks) {
        auto* check = child<QCheckBox>(name);
        ASSERT_NE(check, nullptr);
        EXPECT_EQ(check->text(), QString::fromUtf8(text));
        EXPECT_EQ(child<QWidget>((std::string(name) + "_row").c_str())->layout()->contentsMargins(),
                  QMargins(20, 5, 20, 5));
    }
    EXPECT_EQ(child<QWidget>("workspace_row")->layout()->contentsMargins(),
              QMargins(20, 20, 20, 10));
    EXPECT_EQ(child<QLabel>("export_formats_label")->text(), QStringLiteral("导出格式:"));
    const std::vector<std::pair<const char*, const char*>> formats{{"export_markdown", "Markdown"},
                                                                   {"export_docx", "DOCX"},
                                                                   {"export_pdf", "PDF"},
                                                                   {"export_epub", "EPUB"}};
    int last_x = child<QLabel>("export_formats_label")->x();
    for (const auto& [name, text] : formats) {
        auto* check = child<QCheckBox>(name);
        ASSERT_NE(check, nullptr) << name;
        EXPECT_EQ(check->text(), QString::fromUtf8(text));
        EXPECT_GT(check->x(), last_x) << name << " after the one before it";
        last_x = check->x();
    }
    EXPECT_EQ(child<QWidget>("buttons_row")->layout()->contentsMargins(), QMargins(20, 10, 20, 10));
    EXPECT_EQ(child<QFrame>("divider")->height(), 2);
    EXPECT_EQ(child<QPushButton>("workspace_button")->text(), QStringLiteral("选择数据目录"));
    EXPECT_GE(child<QPushButton>("workspace_button")->width(), 80);
    EXPECT_GE(child<QLabel>("workspace_label")->width(), 200);
    auto* save = child<QPushButton>("save_button");
    auto* help = child<QPushButton>("help_button");
    EXPECT_EQ(save->text(), QStringLiteral("保存设置"));
    EXPECT_EQ(help->text(), QStringLiteral("打开设置帮助"));
    EXPECT_EQ(save->width(), 120);
    EXPECT_EQ(help->width(), 120);
    EXPECT_EQ(help->x() - (save->x() + save->width()), 10);

    // Top to bottom, and the keyboard follows the same order.
    const std::vector<const char*> order{"workspace_button",
                                         "text_font_size",
                                         "time_login_wait",
                                         "allow_download_duplicates",
                                         "skip_download_files",
                                         "skip_download_images",
                                         "skip_download_images_in_comments",
                                         "sift_file_types",
                                         "allow_automatic_download",
                                         "time_wait_scratch",
                                         "enable_automatic_refresh_latest",
                                         "threshold_automatic_refresh_latest",
                                         "stop_when_caught_up",
                                         "caught_up_rounds",
                                         "export_markdown",
                                         "export_docx",
                                         "export_pdf",
                                         "export_epub",
                                         "markdown_link_addresses",
                                         "daily_update",
                                         "daily_update_time",
                                         "notifications",
                                         "archive_uri",
                                         "archive_button",
                                         "bundled_button",
                                         "save_button",
                                         "help_button"};
    QWidget* focus = child<QWidget>(order[0]);
    int last_y = -1;
    for (const char* name : order) {
        QWidget* widget = child<QWidget>(name);
        ASSERT_NE(widget, nullptr);
        const int y = widget->mapTo(_frame, QPoint(0, 0)).y();
        const std::string n = name;
        if (n == "help_button" || n == "archive_button" || n == "bundled_button" ||
            n == "daily_update_time" || (n.rfind("export_", 0) == 0 && n != "export_markdown")) {
            EXPECT_EQ(y, last_y) << "beside the control before it";
        } else {
            EXPECT_GT(y, last_y) << name;
            last_y = y;
        }
        EXPECT_EQ(focus, widget) << "tab order at " << name;
        EXPECT_FALSE(widget->accessibleName().isEmpty()) << name;
        do {
            focus = focus->nextInFocusChain();
        } while (!(focus->focusPolicy() & Qt::TabFocus) || !_frame->isAncestorOf(focus));
    }
}

TEST_F(SettingFrameTest, FilledFromTheSettingsWhenBuilt) {
    config().update_setting([](Setting& s) {
        s.workspace = "/srv/墨舟 数据";
        s.text_font_size = -2;
        s.time_login_wait = 40;
        s.skip_download_files = true;
        s.skip_download_images_in_comments = false;
        s.sift_file_types = {".pdf", " .docx"};
        s.time_wait_scratch = 0;
        s.enable_automatic_refresh_latest = true;
        s.threshold_automatic_refresh_latest = 99;
        s.stop_when_caught_up = false;
        s.caught_up_rounds = 7;
        s.export_formats = {false, true, false, true, true};
    });
    make_frame();
    EXPECT_EQ(child<QLabel>("workspace_label")->text(), QStringLiteral("/srv/墨舟 数据"));
    EXPECT_EQ(child<QLineEdit>("text_font_size")->text(), QStringLiteral("-2"));
    EXPECT_EQ(child<QLineEdit>("time_login_wait")->text(), QStringLiteral("40"));
    EXPECT_EQ(child<QLineEdit>("sift_file_types")->text(), QStringLiteral(".pdf, .docx"));
    EXPECT_EQ(child<QLineEdit>("time_wait_scratch")->text(), QStringLiteral("0"));
    EXPECT_EQ(child<QLineEdit>("threshold_automatic_refresh_latest")->text(), QStringLiteral("99"));
    EXPECT_FALSE(child<QCheckBox>("allow_download_duplicates")->isChecked());
    EXPECT_TRUE(child<QCheckBox>("skip_download_files")->isChecked());
    EXPECT_FALSE(child<QCheckBox>("skip_download_images")->isChecked());
    EXPECT_FALSE(child<QCheckBox>("skip_download_images_in_comments")->isChecked());
    EXPECT_TRUE(child<QCheckBox>("allow_automatic_download")->isChecked());
    EXPECT_TRUE(child<QCheckBox>("enable_automatic_refresh_latest")->isChecked());
    EXPECT_FALSE(child<QCheckBox>("stop_when_caught_up")->isChecked());
    EXPECT_EQ(child<QLineEdit>("caught_up_rounds")->text(), QStringLiteral("7"));
    EXPECT_FALSE(child<QCheckBox>("export_markdown")->isChecked());
    EXPECT_TRUE(child<QCheckBox>("export_docx")->isChecked());
    EXPECT_FALSE(child<QCheckBox>("export_pdf")->isChecked());
    EXPECT_TRUE(child<QCheckBox>("export_epub")->isChecked());
    EXPECT_TRUE(child<QCheckBox>("markdown_link_addresses")->isChecked());
}

TEST_F(SettingFrameTest, SaveAssignsEveryFieldAndWritesTheFile) {
    make_frame();
    type("text_font_size", QStringLiteral(" 14 "));
    type("time_login_wait", QStringLiteral("-3"));
    child<QCheckBox>("allow_download_duplicates")->setChecked(true);
    child<QCheckBox>("skip_download_files")->setChecked(true);
    child<QCheckBox>("skip_download_images")->setChecked(true);
    child<QCheckBox>("skip_download_images_in_comments")->setChecked(false);
    type("sift_file_types", QStringLiteral("  .PDF,.Docx "));
    child<QCheckBox>("allow_automatic_download")->setChecked(false);
    type("time_wait_scratch", QStringLiteral("0"));
    child<QCheckBox>("enable_automatic_refresh_latest")->setChecked(true);
    type("threshold_automatic_refresh_latest", QStringLiteral("+7"));
    child<QCheckBox>("stop_when_caught_up")->setChecked(false);
    type("caught_up_rounds", QStringLiteral(" 5 "));
    child<QCheckBox>("export_pdf")->setChecked(false);
    child<QCheckBox>("export_epub")->setChecked(true);

    const SeenBox box = save();
    EXPECT_EQ(box.title, QStringLiteral("提示"));
    EXPECT_EQ(box.message, QStringLiteral("所有设置已保存"));
    EXPECT_EQ(box.owner, QStringLiteral("main"));

    const std::string expected = "{\n  \"workspace\": \"" + _home.path().string() +
                                 "/quillbrook\",\n"
                                 "  \"text_font_size\": 14,\n"
                                 "  \"time_login_wait\": -3,\n"
                                 "  \"allow_download_duplicates\": true,\n"
                                 "  \"skip_download_files\": true,\n"
                                 "  \"skip_download_images\": true,\n"
                                 "  \"skip_download_images_in_comments\": false,\n"
                                 "  \"time_wait_scratch\": 0,\n"
                                 "  \"allow_automatic_download\": false,\n"
                                 "  \"enable_automatic_refresh_latest\": true,\n"
                                 "  \"threshold_automatic_refresh_latest\": 7,\n"
                                 "  \"stop_when_caught_up\": false,\n"
                                 "  \"caught_up_rounds\": 5,\n"
                                 "  \"export_formats\": [\n"
                                 "    \"markdown\",\n"
                                 "    \"docx\",\n"
                                 "    \"epub\"\n"
                                 "  ],\n"
                                 "  \"sift_file_types\": [\n"
                                 "    \".pdf\",\n"
                                 "    \".docx\"\n"
                                 "  ]\n"
                                 "}";
    EXPECT_EQ(read_bytes(config().setting_file()), expected);

    // Saving again unchanged writes the same bytes.
    EXPECT_EQ(save().message, QStringLiteral("所有设置已保存"));
    EXPECT_EQ(read_bytes(config().setting_file()), expected);

    // Link addresses in Markdown: off above and not written; on, a key of its own. The box says
    // that only the Markdown changes.
    EXPECT_TRUE(child<QCheckBox>("markdown_link_addresses")->text().startsWith(u"Markdown"));
    EXPECT_FALSE(child<QCheckBox>("markdown_link_addresses")->isChecked());
    child<QCheckBox>("markdown_link_addresses")->setChecked(true);
    EXPECT_EQ(save().message, QStringLiteral("所有设置已保存"));
    EXPECT_TRUE(config().setting().export_formats.markdown_link_addresses);
    const std::string with_links = read_bytes(config().setting_file());
    EXPECT_NE(with_links.find("\"markdown_link_addresses\": true"), std::string::npos)
        << with_links;
}

TEST_F(SettingFrameTest, InvalidIntegerStopsAtItsFieldAndKeepsTheFile) {
    // Field order of the save: 0 workspace, 1 font size, 2 login wait, 3 the four checkboxes,
    // 4 file types, 5 automatic download, 6 interval, 7 automatic refresh, 8 threshold.
    struct Case {
        const char* entry;
        QString value;
        int position;
    };
    const std::vector<Case> cases{
        {"text_font_size", QStringLiteral("abc"), 1},
        {"text_font_size", QStringLiteral("1.5"), 1},
        {"text_font_size", QString(), 1},
        {"text_font_size", QStringLiteral("2 0"), 1},
        {"time_login_wait", QStringLiteral("12a"), 2},
        {"time_login_wait", QStringLiteral("+-3"), 2},
        {"time_login_wait", QStringLiteral("99999999999"), 2},
        {"time_wait_scratch", QStringLiteral("-1"), 6},
        {"time_wait_scratch", QStringLiteral("0x10"), 6},
        {"threshold_automatic_refresh_latest", QStringLiteral("   "), 8},
        {"threshold_automatic_refresh_latest", QStringLiteral("１２"), 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " = '" + c.value.toStdString() + "'");
        const Setting old = config().setting_defaults();
        config().set_setting(old);
        config().save_setting();
        const std::string file_before = read_bytes(config().setting_file());
        make_frame();
        // The page still shows the old workspace, so assigning it is visible in memory.
        config().update_setting([](Setting& s) { s.workspace = "/elsewhere"; });

        type("text_font_size", QStringLiteral("20"));
        type("time_login_wait", QStringLiteral("30"));
        for (const char* name : {"allow_download_duplicates", "skip_download_files",
                                 "skip_download_images", "skip_download_images_in_comments",
                                 "allow_automatic_download", "enable_automatic_refresh_latest"})
            child<QCheckBox>(name)->toggle();
        type("sift_file_types", QStringLiteral(".zip"));
        type("time_wait_scratch", QStringLiteral("9"));
        type("threshold_automatic_refresh_latest", QStringLiteral("50"));
        type(c.entry, c.value);

        const SeenBox box = save();
        EXPECT_EQ(box.title, QStringLiteral("错误"));
        EXPECT_EQ(box.message, QStringLiteral("请输入有效的整数作为间隔时间"));
        EXPECT_EQ(read_bytes(config().setting_file()), file_before);

        Setting expected = old;
        expected.workspace = "/elsewhere";
        if (c.position > 0) expected.workspace = old.workspace;
        if (c.position > 1) expected.text_font_size = 20;
        if (c.position > 2) expected.time_login_wait = 30;
        if (c.position > 3) {
            expected.allow_download_duplicates = !old.allow_download_duplicates;
            expected.skip_download_files = !old.skip_download_files;
            expected.skip_download_images = !old.skip_download_images;
            expected.skip_download_images_in_comments = !old.skip_download_images_in_comments;
        }
        if (c.position > 4) expected.sift_file_types = {".zip"};
        if (c.position > 5) expected.allow_automatic_download = !old.allow_automatic_download;
        if (c.position > 6) expected.time_wait_scratch = 9;
        if (c.position > 7)
            expected.enable_automatic_refresh_latest = !old.enable_automatic_refresh_latest;
        EXPECT_EQ(config().setting(), expected);
        delete _frame;
    }
}

// The catch-up rounds are a count: one or more. A bad one keeps the file, after the settings
// before it (the catch-up checkbox included) are assigned.
TEST_F(SettingFrameTest, CaughtUpRoundsMustBePositive) {
    for (const QString& bad :
         {QStringLiteral("0"), QStringLiteral("-2"), QStringLiteral("abc"), QString()}) {
        SCOPED_TRACE(bad.toStdString());
        const Setting old = config().setting_defaults();
        config().set_setting(old);
        config().save_setting();
        const std::string file_before = read_bytes(config().setting_file());
        make_frame();
        type("threshold_automatic_refresh_latest", QStringLiteral("50"));
        child<QCheckBox>("stop_when_caught_up")->setChecked(false);
        type("caught_up_rounds", bad);
        const SeenBox box = save();
        EXPECT_EQ(box.title, QStringLiteral("错误"));
        EXPECT_EQ(box.message, QStringLiteral("请输入大于0的整数作为追上存档的轮数"));
        EXPECT_EQ(read_bytes(config().setting_file()), file_before);
        EXPECT_EQ(config().setting().threshold_automatic_refresh_latest, 50);
        EXPECT_FALSE(config().setting().stop_when_caught_up);
        EXPECT_EQ(config().setting().caught_up_rounds, old.caught_up_rounds);
        delete _frame;
    }
}

// Any choice of formats is kept; none at all is refused without writing the file, after the
// settings before it are assigned.
TEST_F(SettingFrameTest, ExportFormatsNeedAtLeastOne) {
    struct Case {
        ExportFormats chosen;
        bool saved;
    };
    const std::vector<Case> cases{
        {{true, true, true, false}, true},     {{false, false, false, true}, true},
        {{true, false, false, false}, true},   {{true, true, true, true}, true},
        {{false, false, false, false}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.chosen.markdown << c.chosen.docx << c.chosen.pdf << c.chosen.epub);
        const Setting old = config().setting_defaults();
        config().set_setting(old);
        config().save_setting();
        const std::string file_before = read_bytes(config().setting_file());
        make_frame();
        type("caught_up_rounds", QStringLiteral("4"));
        child<QCheckBox>("export_markdown")->setChecked(c.chosen.markdown);
        child<QCheckBox>("export_docx")->setChecked(c.chosen.docx);
        child<QCheckBox>("export_pdf")->setChecked(c.chosen.pdf);
        child<QCheckBox>("export_epub")->setChecked(c.chosen.epub);
        const SeenBox box = save();
        EXPECT_EQ(config().setting().caught_up_rounds, 4);
        if (c.saved) {
            EXPECT_EQ(box.message, QStringLiteral("所有设置已保存"));
            EXPECT_EQ(config().setting().export_formats, c.chosen);
            Config reread({.home_dir = _home.path()});
            reread.load_setting();
            EXPECT_EQ(reread.setting().export_formats, c.chosen);
        } else {
            EXPECT_EQ(box.title, QStringLiteral("错误"));
            EXPECT_EQ(box.message, QStringLiteral("请至少选择一种导出格式"));
            EXPECT_EQ(read_bytes(config().setting_file()), file_before);
            EXPECT_EQ(config().setting().export_formats, old.export_formats);
        }
        delete _frame;
    }
}

TEST_F(SettingFrameTest, FileTypesAreSplitAtCommasAndLowerCasedButNotTrimmed) {
    struct Case {
        QString typed;
        std::vector<std::string> stored;
    };
    const std::vector<Case> cases{
        {QString(), {}},
        {QStringLiteral("   "), {}},
        {QStringLiteral(".PDF,.Docx"), {".pdf", ".docx"}},
        {QStringLiteral(" .pdf, .docx "), {".pdf", " .docx"}},
        {QStringLiteral(".pdf,,.ZIP"), {".pdf", "", ".zip"}},
        {QStringLiteral(".PDF"), {".pdf"}},
        {QStringLiteral(".文档,"), {".文档", ""}},
    };
    make_frame();
    for (const Case& c : cases) {
        type("sift_file_types", c.typed);
        EXPECT_EQ(save().message, QStringLiteral("所有设置已保存")) << c.typed.toStdString();
        EXPECT_EQ(config().setting().sift_file_types, c.stored) << c.typed.toStdString();
    }
}

TEST_F(SettingFrameTest, WriteFailureShowsTheReasonAndKeepsTheValuesInMemory) {
    make_frame();
    type("text_font_size", QStringLiteral("33"));
    fs::remove_all(config().setting_dir());
    const SeenBox box = save();
    EXPECT_EQ(box.title, QStringLiteral("错误"));
    EXPECT_TRUE(box.message.startsWith(QStringLiteral("保存设置失败: ")))
        << box.message.toStdString();
    EXPECT_GT(box.message.size(), QStringLiteral("保存设置失败: ").size());
    EXPECT_FALSE(fs::exists(config().setting_file()));
    EXPECT_EQ(config().setting().text_font_size, 33);
}

TEST_F(SettingFrameTest, HelpOpensTheLocalSettingsGuideInTheBrowser) {
    FakeOpener opener;
    make_frame();
    child<QPushButton>("help_button")->click();
    ASSERT_TRUE(opener.wait_for(1));
    EXPECT_EQ(opener.opened(), QStringList{QString::fromStdString(config().setting_help_page())});
    EXPECT_TRUE(fs::exists(config().resource_dir() / "guide" / "quillbrook" / "usage.html"));
}

// The external archive: the page shows the host part only, the password goes to its own file,
// and a string the driver would refuse is turned away before anything is written.
TEST_F(SettingFrameTest, ExternalArchiveShowsHostsOnlyAndKeepsThePasswordOutOfTheSettings) {
    make_frame();
    auto* hosts = child<QLabel>("archive_hosts");
    auto* entry = child<QLineEdit>("archive_uri");
    ASSERT_TRUE(hosts && entry);
    EXPECT_EQ(hosts->text(), QStringLiteral("未使用(数据保存在内置数据库中)"));
    EXPECT_EQ(entry->echoMode(), QLineEdit::PasswordEchoOnEdit);
    const Config& c = config();

    struct Case {
        const char* name;
        QString typed;
        QString title;
        QString message;
    };
    const std::vector<Case> refused{
        {"empty", QString(), QStringLiteral("错误"), QStringLiteral("请输入外部数据库的连接地址")},
        {"not a connection string", QStringLiteral("http://u:Secr3t@h/"), QStringLiteral("错误"),
         QStringLiteral("外部数据库设置失败: 连接地址必须以 mongodb:// 或 mongodb+srv:// 开头")},
        {"option the driver refuses", QStringLiteral("mongodb://u:Secr3t@h:1/?w=1&w=&tls=maybe"),
         QStringLiteral("错误"), QStringLiteral("外部数据库设置失败: 连接地址无效")},
    };
    for (const Case& r : refused) {
        SCOPED_TRACE(r.name);
        entry->setText(r.typed);
        BoxAnswerer answerer;
        child<QPushButton>("archive_button")->click();
        ASSERT_TRUE(answerer.wait_for(1));
        EXPECT_EQ(answerer.seen()[0].title, r.title);
        EXPECT_TRUE(answerer.seen()[0].message.startsWith(r.message))
            << answerer.seen()[0].message.toStdString();
        EXPECT_FALSE(answerer.seen()[0].message.contains(QStringLiteral("Secr3t")));
        EXPECT_FALSE(c.external_archive());
        EXPECT_FALSE(fs::exists(c.setting_file()));
    }

    entry->setText(
        QStringLiteral("mongodb://archivist:Secr3t%40x@db1.example:27017,db2.example:27017/"
                       "?replicaSet=rs0&authSource=admin&tls=true"));
    {
        BoxAnswerer answerer;
        child<QPushButton>("archive_button")->click();
        ASSERT_TRUE(answerer.wait_for(1));
        EXPECT_EQ(answerer.seen()[0].message, QStringLiteral("外部数据库设置已保存，请重启软件"));
    }
    EXPECT_EQ(hosts->text(), QStringLiteral("db1.example:27017,db2.example:27017"));
    EXPECT_TRUE(entry->text().isEmpty());
    EXPECT_EQ(read_bytes(c.archive_secret_file()), "Secr3t@x\n");
    const std::string saved = read_bytes(c.setting_file());
    EXPECT_NE(saved.find("\"archive_uri\": \"mongodb://archivist@db1.example:27017,"
                         "db2.example:27017/?replicaSet=rs0&authSource=admin&tls=true\""),
              std::string::npos)
        << saved;
    EXPECT_EQ(saved.find("Secr3t"), std::string::npos) << saved;

    // "保存设置" keeps it; "使用内置数据库" takes it away with its password.
    save();
    EXPECT_NE(read_bytes(c.setting_file()).find("archive_uri"), std::string::npos);
    {
        BoxAnswerer answerer;
        child<QPushButton>("bundled_button")->click();
        ASSERT_TRUE(answerer.wait_for(1));
        EXPECT_EQ(answerer.seen()[0].message, QStringLiteral("已改用内置数据库，请重启软件"));
    }
    EXPECT_EQ(hosts->text(), QStringLiteral("未使用(数据保存在内置数据库中)"));
    EXPECT_FALSE(fs::exists(c.archive_secret_file()));
    EXPECT_EQ(read_bytes(c.setting_file()).find("archive_uri"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(SettingFrameTest, TheDailyUpdateInstallsItsTimerRemovesItAndSaysWhereSystemdIsMissing) {
    FakeSystemctl systemctl;
    make_frame();
    _frame->user_systemd = [&systemctl] { return systemctl.systemd(); };
    auto* daily = child<QCheckBox>("daily_update");
    auto* time = child<QLineEdit>("daily_update_time");
    auto* status = child<QLabel>("daily_update_status");
    ASSERT_TRUE(daily && time && status);
    EXPECT_EQ(daily->text(), QStringLiteral("每天自动更新"));
    EXPECT_FALSE(daily->isChecked());
    EXPECT_EQ(time->text(), QStringLiteral("07:00"));
    EXPECT_EQ(time->placeholderText(), QStringLiteral("HH:MM"));
    EXPECT_EQ(status->text(), QStringLiteral("每天自动更新未开启"));
    EXPECT_TRUE(child<QCheckBox>("notifications")->isChecked());
    const fs::path timer = systemctl.unit_dir() / kUpdateTimerUnit;
    const fs::path service = systemctl.unit_dir() / kUpdateServiceUnit;

    // On: the user's systemd runs the installed program's update at the chosen time.
    daily->setChecked(true);
    // Not a time of day: nothing is installed, the time keeps its old value.
    time->setText(QStringLiteral("25:10"));
    EXPECT_EQ(save().message, QStringLiteral("请输入有效的每天自动更新时间 (HH:MM)"));
    EXPECT_FALSE(fs::exists(timer));
    EXPECT_EQ(config().setting().daily_update_time, "07:00");
    time->setText(QStringLiteral(" 6:45 "));
    EXPECT_EQ(save().message, QStringLiteral("所有设置已保存"));
    EXPECT_EQ(time->text(), QStringLiteral("06:45"));
    EXPECT_NE(read_bytes(timer).find("OnCalendar=*-*-* 06:45:00"), std::string::npos);
    EXPECT_NE(
        read_bytes(service).find("ExecStart=\"" + (config().app_dir() / "quillbrook").string() +
                                 "\" update --scheduled\n"),
        std::string::npos)
        << read_bytes(service);
    EXPECT_TRUE(status->text().contains(QStringLiteral("systemd 用户定时器")))
        << status->text().toStdString();
    EXPECT_TRUE(status->text().contains(QStringLiteral("06:45")));
    const std::string saved = read_bytes(config().setting_file());
    EXPECT_NE(saved.find("\"daily_update\": true,\n  \"daily_update_time\": \"06:45\""),
              std::string::npos)
        << saved;

    // Off: the timer goes.
    daily->setChecked(false);
    EXPECT_EQ(save().message, QStringLiteral("所有设置已保存"));
    EXPECT_FALSE(fs::exists(timer));
    EXPECT_FALSE(fs::exists(service));
    EXPECT_EQ(status->text(), QStringLiteral("每天自动更新未开启"));
    EXPECT_FALSE(config().setting().daily_update);

    // Without the user's systemd: no units, and the page says the window runs it.
    systemctl.set("unavailable");
    daily->setChecked(true);
    EXPECT_EQ(save().message, QStringLiteral("所有设置已保存"));
    EXPECT_FALSE(fs::exists(timer));
    EXPECT_EQ(status->text(),
              QStringLiteral("系统的 systemd 用户服务不可用：墨舟打开时，在每天 06:45 自动更新"));
    EXPECT_TRUE(config().setting().daily_update);
}

TEST_F(SettingFrameTest, ATimerThatCannotBeInstalledIsReportedAndTheSettingsStaySaved) {
    FakeSystemctl systemctl;
    systemctl.set("fail-enable");
    make_frame();
    _frame->user_systemd = [&systemctl] { return systemctl.systemd(); };
    child<QCheckBox>("daily_update")->setChecked(true);
    const SeenBox box = save();
    EXPECT_EQ(box.title, QStringLiteral("错误"));
    EXPECT_TRUE(box.message.startsWith(
        QStringLiteral("设置已保存，但每天自动更新设置失败: systemctl --user enable 失败")))
        << box.message.toStdString();
    EXPECT_FALSE(fs::exists(systemctl.unit_dir() / kUpdateTimerUnit));
    EXPECT_NE(read_bytes(config().setting_file()).find("\"daily_update\": true"),
              std::string::npos);
}

TEST_F(SettingFrameTest, TheLastAutomaticUpdateShowsWhenItRanAndWhatItBrought) {
    make_frame();
    auto* last = child<QLabel>("last_update");
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->text(), QStringLiteral("上次自动更新: 还没有进行过"));

    UpdateRun run;
    run.scheduled = true;
    run.started = QDateTime(QDate(2024, 4, 30), QTime(23, 0), Qt::UTC);
    run.finished = run.started.addSecs(300);
    const auto group = [](std::int64_t id, const char* name, std::int64_t added,
                          std::int64_t updated) {
        GroupUpdate g;
        g.group_id = id;
        g.name = name;
        g.added = added;
        g.updated = updated;
        return g;
    };
    run.groups = {group(1, "甲", 4, 1), group(2, "乙", 1, 0), group(3, "丙", 0, 0)};
    UpdateRun failed = run;
    failed.groups.clear();
    failed.failure = "数据库启动超时";
    const std::vector<std::pair<UpdateRun, QString>> cases{
        {run, QStringLiteral("上次自动更新: 2024-05-01 07:00, 2个星球新增5条, 更新1条")},
        {failed, QStringLiteral("上次自动更新: 2024-05-01 07:00, 更新失败: 数据库启动超时")},
    };
    for (const auto& [record, text] : cases) {
        write_update_record(record);
        // Read again whenever the page comes up: the timer may have run meanwhile.
        _frame->hide();
        _frame->show();
        EXPECT_EQ(last->text(), text);
    }
}

}  // namespace
