#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "store_fixture.h"
#include "ui/app.h"
#include "ui/messagebox/messagebox.h"
#include "ui/widget/comments.h"
#include "ui/widget/export_window.h"
#include "ui/widget/loading_window.h"

// A screen reader must be able to say what every control is and what kind of window it is in.

namespace {

QAccessibleInterface* accessible(QWidget* w) { return QAccessible::queryAccessibleInterface(w); }

QString name_of(QWidget* w) {
    QAccessibleInterface* iface = accessible(w);
    return iface ? iface->text(QAccessible::Name).trimmed() : QString();
}

bool inside_combo(QWidget* w) {
    for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
        if (qobject_cast<QComboBox*>(p)) return true;
    return false;
}

// What a user can reach with the keyboard or the mouse to act on; parts of a composite control
// (a combo box's list, a scroll area's bars) are named by the control they belong to.
bool is_control(QWidget* w) {
    if (qobject_cast<QScrollBar*>(w) || inside_combo(w)) return false;
    return qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) ||
           qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractSpinBox*>(w) ||
           qobject_cast<QAbstractSlider*>(w) || qobject_cast<QTextEdit*>(w) ||
           qobject_cast<QPlainTextEdit*>(w) || qobject_cast<QAbstractItemView*>(w);
}

// "objectName (class)" of every control under `root` without an accessible name; `seen`
// counts the controls looked at, so that a walk finding nothing cannot pass.
std::vector<std::string> unnamed_controls(QWidget* root, int* seen = nullptr) {
    std::vector<std::string> unnamed;
    QList<QWidget*> all = root->findChildren<QWidget*>();
    all.push_back(root);
    for (QWidget* w : all) {
        if (!is_control(w)) continue;
        if (seen) ++*seen;
        if (!name_of(w).isEmpty()) continue;
        unnamed.push_back(w->objectName().toStdString() + " (" + w->metaObject()->className() +
                          ")");
    }
    return unnamed;
}

void expect_window(QWidget* window, std::vector<QAccessible::Role> roles, const char* what) {
    QAccessibleInterface* iface = accessible(window);
    ASSERT_NE(iface, nullptr) << what;
    EXPECT_NE(std::find(roles.begin(), roles.end(), iface->role()), roles.end())
        << what << ": role " << iface->role();
    EXPECT_FALSE(iface->text(QAccessible::Name).trimmed().isEmpty()) << what;
    int seen = 0;
    const std::vector<std::string> unnamed = unnamed_controls(window, &seen);
    if (!qobject_cast<LoadingWindow*>(window)) {
        EXPECT_GT(seen, 0) << what;
    }
    EXPECT_TRUE(unnamed.empty()) << what << ": " << testing::PrintToString(unnamed);
}

class Accessibility : public StoreTest {};

TEST_F(Accessibility, EveryPageOfTheMainWindowNamesEachControl) {
    QPointer<App> app = new App;
    for (const char* nav :
         {"nav_download", "nav_search", "nav_export", "nav_stats", "nav_setting", "nav_help"}) {
        auto* button = app->findChild<QPushButton*>(QString::fromLatin1(nav));
        ASSERT_NE(button, nullptr) << nav;
        button->click();
        int seen = 0;
        const std::vector<std::string> unnamed = unnamed_controls(app, &seen);
        EXPECT_GT(seen, 20) << "with " << nav << " selected";
        EXPECT_TRUE(unnamed.empty())
            << "with " << nav << " selected: " << testing::PrintToString(unnamed);
    }
    QAccessibleInterface* iface = accessible(app);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("墨舟"));
    app->on_quit();
    if (app) delete app;
}

TEST_F(Accessibility, WindowsAreDialogsAndBoxesAlertsOrQuestions) {
    struct Case {
        const char* what;
        std::function<QWidget*()> open;
        std::vector<QAccessible::Role> roles;
    };
    const std::vector<Case> cases = {
        {"information box",
         [] {
             return new MessageBox(nullptr, QStringLiteral("提示"), QStringLiteral("已保存"),
                                   Icon::INFO, ButtonSet::Ok);
         },
         {QAccessible::AlertMessage}},
        {"error box",
         [] {
             return new MessageBox(nullptr, QStringLiteral("错误"), QStringLiteral("操作失败"),
                                   Icon::ERROR, ButtonSet::Ok);
         },
         {QAccessible::AlertMessage}},
        {"question box",
         [] {
             return new MessageBox(nullptr, QStringLiteral("提示"), QStringLiteral("确定吗?"),
                                   Icon::QUESTION, ButtonSet::YesNo);
         },
         {QAccessible::Dialog}},
        {"loading window",
         [] { return new LoadingWindow(nullptr, QStringLiteral("正在加载...")); },
         {QAccessible::Dialog}},
        {"export progress window",
         [] { return new ExportProgressWindow(nullptr, std::filesystem::temp_directory_path()); },
         {QAccessible::Dialog}},
        {"comment window",
         [] {
             Comment c;
             c.owner = "评论者";
             c.text = "说得好";
             return new CTkCommentWindow({c});
         },
         {QAccessible::Dialog}},
    };
    for (const Case& c : cases) {
        QPointer<QWidget> window = c.open();
        window->show();
        expect_window(window, c.roles, c.what);
        if (auto* box = qobject_cast<MessageBox*>(window.data()))
            box->close();
        else if (auto* loading = qobject_cast<LoadingWindow*>(window.data()))
            loading->close();
        else
            delete window.data();
    }
}

}  // namespace
