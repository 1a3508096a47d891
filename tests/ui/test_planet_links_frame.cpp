#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "store_fixture.h"
#include "ui/frame/planet_links_frame.h"
#include "ui/input_grab.h"
#include "ui/messagebox/messagebox.h"
#include "ui_support.h"

namespace {

// The link bar on a main-window-sized parent, over a links collection emptied per test.
class LinkBarTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (HasFatalFailure()) return;
        for (const PlanetLink& l : list_planet_links()) delete_planet_link(l.name);
        main.setObjectName(QStringLiteral("main"));
        main.setGeometry(100, 50, 800, 600);
        main.show();
    }

    static std::string link_of(const std::string& group) {
        return config().web_base_url() + "group/" + group;
    }
    // A saved link whose last use lies `minutes_ago` in the past.
    static void save(const std::string& name, const std::string& group, int minutes_ago) {
        PlanetLink l = PlanetLink::create(name, link_of(group));
        l.last_used = QDateTime::currentDateTimeUtc().addSecs(-60 * minutes_ago);
        add_planet_link(l);
    }
    static std::vector<std::string> stored_names() {
        std::vector<std::string> names;
        for (const PlanetLink& l : list_planet_links()) names.push_back(l.name);
        return names;
    }
    static std::vector<std::string> menu_entries(PlanetLinksFrame& bar) {
        auto* menu = bar.findChild<QComboBox*>(QStringLiteral("option_menu"));
        std::vector<std::string> names;
        for (int i = 0; i < menu->count(); ++i) names.push_back(menu->itemText(i).toStdString());
        return names;
    }
    static void click(QWidget& parent, const char* name) {
        auto* button = parent.findChild<QPushButton*>(QString::fromLatin1(name));
        ASSERT_NE(button, nullptr) << name;
        button->click();
    }
    // Opens the add dialog and presses "添加" with these texts.
    static QPointer<AddLinkWindow> add(PlanetLinksFrame& bar, const QString& name,
                                       const QString& link) {
        if (!bar.addlink_window()) bar._open_addlink_window();
        QPointer<AddLinkWindow> dialog = bar.addlink_window();
        dialog->name_entry->setText(name);
        dialog->link_entry->setText(link);
        dialog->findChild<QPushButton*>(QStringLiteral("add"))->click();
        return dialog;
    }

    QWidget main;
};

TEST_F(LinkBarTest, WithoutLinksTheHintSelectsNothingAndDeleteDoesNothing) {
    PlanetLinksFrame bar(&main);

    auto* menu = bar.findChild<QComboBox*>(QStringLiteral("option_menu"));
    EXPECT_EQ(bar.shown_text(), QStringLiteral("请先新增星球链接"));
    EXPECT_EQ(menu->placeholderText(), QStringLiteral("请先新增星球链接"));
    EXPECT_EQ(menu->currentIndex(), -1);
    EXPECT_EQ(menu->count(), 0);
    EXPECT_FALSE(bar.selected_link().has_value());

    BoxAnswerer answerer;
    click(bar, "delete_planet");
    EXPECT_TRUE(stored_names().empty());
    EXPECT_TRUE(answerer.seen().empty());
}

TEST_F(LinkBarTest, AddedLinkIsSavedTrimmedListedFirstAndSelected) {
    save("旧的", "1001", 30);
    PlanetLinksFrame bar(&main);
    EXPECT_EQ(bar.shown_text(), QStringLiteral("旧的"));

    // A full-width space and a tab count as white space too.
    BoxAnswerer answerer;
    QPointer<AddLinkWindow> dialog =
        add(bar, QStringLiteral(" 新\t"),
            QStringLiteral("\u3000") + QString::fromStdString(link_of("51122255")) +
                QStringLiteral("  "));
    ASSERT_TRUE(wait_until([&] { return dialog.isNull(); }));
    EXPECT_TRUE(answerer.seen().empty());

    EXPECT_EQ(stored_names(), (std::vector<std::string>{"新", "旧的"}));
    EXPECT_EQ(menu_entries(bar), (std::vector<std::string>{"新", "旧的"}));
    const auto selected = bar.selected_link();
    ASSERT_TRUE(selected.has_value());
    EXPECT_EQ(selected->name, "新");
    EXPECT_EQ(selected->link, link_of("51122255"));
    EXPECT_EQ(selected->group_id(), "51122255");
    EXPECT_EQ(input_grab::holder(), nullptr);
}

TEST_F(LinkBarTest, RefusedInputKeepsTheDialogOpenWithTheRightBox) {
    save("已有", "777", 0);
    PlanetLinksFrame bar(&main);
    const QString rules = QStringLiteral("1. 名字必须长于1个字符\n2. 链接的正确格式类似 ") +
                          QString::fromStdString(config().web_base_url()) +
                          QStringLiteral("group/51122255812424");
    struct Case {
        QString name;
        QString link;
        QString message;
    };
    const QString good = QString::fromStdString(link_of("123"));
    const QString base = QString::fromStdString(config().web_base_url());
    const std::vector<Case> cases{
        {QStringLiteral("  "), good, rules},
        {QStringLiteral("名"), good + QStringLiteral("/"), rules},
        {QStringLiteral("名"), base + QStringLiteral("group/12?x=1"), rules},
        {QStringLiteral("名"), base + QStringLiteral("groups/12"), rules},
        {QStringLiteral("名"), QStringLiteral("https://example.com/group/12"), rules},
        {QStringLiteral("名"), base + QStringLiteral("group/"), rules},
        // The name or the address is taken: the repository's message with the trimmed name.
        {QStringLiteral(" 已有 "), good, QStringLiteral("星球 已有 的名称或链接已经存在")},
        {QStringLiteral("别名"), QString::fromStdString(link_of("777")),
         QStringLiteral("星球 别名 的名称或链接已经存在")},
    };
    BoxAnswerer answerer;
    std::size_t boxes = 0;
    for (const Case& c : cases) {
        QPointer<AddLinkWindow> dialog = add(bar, c.name, c.link);
        ASSERT_TRUE(answerer.wait_for(++boxes)) << c.link.toStdString();
        const SeenBox& box = answerer.seen().back();
        EXPECT_EQ(box.title, QStringLiteral("提示"));
        EXPECT_EQ(box.message, c.message) << c.link.toStdString();
        EXPECT_EQ(box.owner, QStringLiteral("AddLinkWindow"));
        ASSERT_FALSE(dialog.isNull());
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->name_entry->text(), c.name);
        EXPECT_EQ(dialog->link_entry->text(), c.link);
    }
    EXPECT_EQ(stored_names(), std::vector<std::string>{"已有"});
    // Back to the dialog once the boxes are gone.
    EXPECT_EQ(input_grab::holder(), bar.addlink_window());
    bar.addlink_window()->findChild<QPushButton*>(QStringLiteral("cancel"))->click();
    ASSERT_TRUE(wait_until([&] { return bar.addlink_window() == nullptr; }));
    EXPECT_EQ(input_grab::holder(), nullptr);
}

TEST_F(LinkBarTest, DialogIsOneAtATimeCentredOverTheMainWindowAndModal) {
    EXPECT_EQ(AddLinkWindow::geometry_for({100, 50, 800, 600}), QRect(300, 225, 400, 250));
    EXPECT_EQ(AddLinkWindow::geometry_for({0, 0, 801, 601}), QRect(200, 175, 400, 250));
    EXPECT_EQ(AddLinkWindow::geometry_for({0, 0, 399, 249}), QRect(0, 0, 400, 250));

    PlanetLinksFrame bar(&main);
    click(bar, "add_planet");
    QPointer<AddLinkWindow> dialog = bar.addlink_window();
    ASSERT_FALSE(dialog.isNull());
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("新增星球链接"));
    EXPECT_EQ(dialog->geometry(), QRect(300, 225, 400, 250));
    EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
    EXPECT_EQ(dialog->name_entry->placeholderText(), QStringLiteral("输入星球名称"));
    EXPECT_EQ(dialog->link_entry->placeholderText(), QStringLiteral("输入星球链接"));
    EXPECT_EQ(input_grab::holder(), dialog.data());

    // The bar's own buttons get no input while the dialog is open; called directly, a second
    // open makes no second dialog.
    QTest::mouseClick(bar.findChild<QPushButton*>(QStringLiteral("add_planet")), Qt::LeftButton);
    bar._open_addlink_window();
    EXPECT_EQ(open_windows<AddLinkWindow>().size(), 1u);
    EXPECT_EQ(bar.addlink_window(), dialog.data());

    dialog->QWidget::close();  // the title bar's close
    ASSERT_TRUE(wait_until([&] { return dialog.isNull(); }));
    EXPECT_EQ(input_grab::holder(), nullptr);
    click(bar, "add_planet");
    EXPECT_NE(bar.addlink_window(), nullptr);
    bar.addlink_window()->close();
    ASSERT_TRUE(wait_until([&] { return bar.addlink_window() == nullptr; }));
}

TEST_F(LinkBarTest, PickMarksTheLinkUsedForTheNextStartWithoutReordering) {
    save("甲", "1", 20);
    save("乙", "2", 10);
    save("丙", "3", 0);
    PlanetLinksFrame bar(&main);
    EXPECT_EQ(menu_entries(bar), (std::vector<std::string>{"丙", "乙", "甲"}));

    auto* menu = bar.findChild<QComboBox*>(QStringLiteral("option_menu"));
    menu->setCurrentIndex(2);
    emit menu->activated(2);  // what a pick with the mouse sends
    EXPECT_EQ(bar.shown_text(), QStringLiteral("甲"));
    ASSERT_TRUE(bar.selected_link().has_value());
    EXPECT_EQ(bar.selected_link()->name, "甲");
    EXPECT_EQ(menu_entries(bar), (std::vector<std::string>{"丙", "乙", "甲"}));
    EXPECT_EQ(stored_names(), (std::vector<std::string>{"甲", "丙", "乙"}));

    // The next start of the application preselects it.
    PlanetLinksFrame next(&main);
    EXPECT_EQ(next.shown_text(), QStringLiteral("甲"));
    EXPECT_EQ(menu_entries(next), (std::vector<std::string>{"甲", "丙", "乙"}));
}

TEST_F(LinkBarTest, DeleteRemovesTheShownLinkWithoutAskingAndShowsTheMostRecentLeft) {
    save("甲", "1", 20);
    save("乙", "2", 10);
    save("丙", "3", 0);
    PlanetLinksFrame bar(&main);
    bar.select_option(QStringLiteral("乙"));

    BoxAnswerer answerer;
    click(bar, "delete_planet");
    EXPECT_EQ(stored_names(), (std::vector<std::string>{"丙", "甲"}));
    EXPECT_EQ(bar.shown_text(), QStringLiteral("丙"));
    click(bar, "delete_planet");
    click(bar, "delete_planet");
    EXPECT_TRUE(stored_names().empty());
    EXPECT_EQ(bar.shown_text(), QStringLiteral("请先新增星球链接"));
    EXPECT_FALSE(bar.selected_link().has_value());
    EXPECT_TRUE(answerer.seen().empty());
}

}  // namespace
