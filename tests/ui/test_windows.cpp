/*
 * Tests the loading and export progress windows as a user meets them: where they open, what they
 * show, how they close and what they refuse. Each test creates a window over an owner widget,
 * drives it through its child widgets or QWidget::close(), then waits with the event loop running
 * until a QPointer reports the window destroyed. input_grab::holder() is shared by the whole
 * program, so the tests check that a window holds it while open and gives it up on closing.
 * Message boxes are answered by BoxAnswerer, and a script placed first on PATH takes the desktop
 * opener's place.
 */
#include <QDir>
#include <QFile>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "ui/input_grab.h"
#include "ui/widget/export_window.h"
#include "ui/widget/loading_window.h"
#include "ui_support.h"

namespace fs = std::filesystem;

namespace {

TEST(LoadingWindow, GeometryIsCentredOverTheOwnerRoundingDown) {
    struct Case {
        QRect owner;
        QPoint expected;
    };
    // Each coordinate is the owner's origin plus half the size difference: 100 + (800 - 250) / 2 =
    // 375 and 0 + (600 - 100) / 2 = 250. The third case tells rounding down from C++ integer
    // division, where (249 - 250) / 2 gives 0 and not -1.
    const std::vector<Case> cases{
        {{100, 0, 800, 600}, {375, 250}},
        {{0, 0, 801, 601}, {275, 250}},  // 275.5 and 250.5 round down
        {{0, 0, 249, 99}, {-1, -1}},     // a smaller owner: -0.5 rounds down too
        {{-300, 20, 800, 600}, {-25, 270}},
    };
    for (const Case& c : cases) {
        const QRect g = LoadingWindow::geometry_for(c.owner);
        EXPECT_EQ(g.topLeft(), c.expected) << c.owner.x() << "," << c.owner.width();
        EXPECT_EQ(g.size(), QSize(250, 100));
    }
}

TEST(LoadingWindow, SpinsInOrderGrabsAndStopsWhenClosed) {
    QWidget owner;
    owner.setGeometry(100, 0, 800, 600);
    owner.show();
    // The QPointer becomes null when the window is destroyed, which is how the last wait notices
    // the deletion that follows close().
    QPointer<LoadingWindow> window =
        new LoadingWindow(&owner, QStringLiteral("正在处理，请稍候..."));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("处理中"));
    EXPECT_EQ(window->geometry().topLeft(), QPoint(375, 250));
    EXPECT_EQ(input_grab::holder(), window.data());
    EXPECT_EQ(window->animation_label->text(), QStringLiteral("|"));

    // Every step shows the next of the four characters, round and round.
    QString seen = window->animation_label->text();
    // Text is appended only when it differs from the last character collected, so several polls of
    // one step count once. Five changes after the first character give six, enough to see the
    // cycle wrap round; a step missed between polls would break the expected string.
    ASSERT_TRUE(wait_until([&] {
        const QString now = window->animation_label->text();
        if (now != seen.right(1)) seen += now;
        return seen.size() >= 6;
    }));
    EXPECT_EQ(seen, QStringLiteral("|/\u2014\\|/"));

    window->update_text(QStringLiteral("正在移动数据"));
    EXPECT_EQ(window->label->text(), QStringLiteral("正在移动数据"));

    window->close();
    EXPECT_FALSE(window->is_running());
    // The event loop has not run since close(), so the grab has to be released by the call itself
    // and not by the later deletion.
    EXPECT_EQ(input_grab::holder(), nullptr);
    ASSERT_TRUE(wait_until([&] { return window.isNull(); }));
}

TEST(LoadingWindow, ClosingFromTheTitleBarDestroysItAndNoStepFollows) {
    QWidget owner;
    owner.show();
    QPointer<LoadingWindow> window =
        new LoadingWindow(&owner, QStringLiteral("正在处理，请稍候..."));
    QLabel* spinner = window->animation_label;
    // The qualified name selects QWidget's own close(), which delivers a close event as the title
    // bar does, whatever close() the window class declares.
    window->QWidget::close();
    EXPECT_FALSE(window->is_running());
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(input_grab::holder(), nullptr);
    // No spinner step between the close and the window's end.
    const QString after_close = spinner->text();
    bool stepped = false;
    ASSERT_TRUE(wait_until([&] {
        // Tested first so that the spinner label is not read once the window is gone.
        if (window.isNull()) return true;
        stepped = stepped || spinner->text() != after_close;
        return false;
    }));
    EXPECT_FALSE(stepped);
}

// Gives each test a shown main window at a known position and an existing export folder inside a
// temporary directory. _main is declared after _tmp, so it is destroyed first, while the directory
// still exists.
class ExportWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body.
        ASSERT_TRUE(_tmp.isValid());
        _main.setObjectName(QStringLiteral("main"));
        _main.setGeometry(100, 100, 800, 600);
        _main.show();
        _dir = fs::path(_tmp.path().toStdString()) / "2024-01-01_00-00-00-批量导出";
        fs::create_directories(_dir);
    }

    // A stand-in for the desktop's opener that records what it was asked to open.
    QString fake_opener() {
        const QString bin = _tmp.path() + QStringLiteral("/bin");
        QDir().mkpath(bin);
        const QString record = _tmp.path() + QStringLiteral("/opened.txt");
        QFile script(bin + QStringLiteral("/xdg-open"));
        EXPECT_TRUE(script.open(QIODevice::WriteOnly));
        // The script appends each argument on a line of its own, so a path passed whole is
        // recorded as one line.
        script.write(
            QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '%1'\n").arg(record).toUtf8());
        script.close();
        // Without the execute permission the search through PATH would pass over the script.
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                              QFileDevice::ExeOwner);
        _old_path = qgetenv("PATH");
        qputenv("PATH", bin.toUtf8() + ":" + _old_path);
        return record;
    }
    void TearDown() override {
        // Empty when the test did not call fake_opener(), in which case PATH was not changed.
        if (!_old_path.isEmpty()) qputenv("PATH", _old_path);
    }

    QTemporaryDir _tmp;
    QWidget _main;
    fs::path _dir;
    QByteArray _old_path;
};

TEST_F(ExportWindowTest, CentredOnTheMainWindowWithItsTitleAndGrab) {
    // Both coordinates come to 325: 100 + (800 - 350) / 2 and 100 + (600 - 150) / 2. In the next
    // case both halves are 225.5 and round down.
    EXPECT_EQ(ExportProgressWindow::geometry_for({100, 100, 800, 600}), QRect(325, 325, 350, 150));
    EXPECT_EQ(ExportProgressWindow::geometry_for({0, 0, 801, 601}), QRect(225, 225, 350, 150));
    QPointer<ExportProgressWindow> window = new ExportProgressWindow(&_main, _dir);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("导出进度"));
    EXPECT_EQ(window->geometry(), QRect(325, 325, 350, 150));
    // Equal minimum and maximum sizes mean that the user cannot resize the window.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_EQ(input_grab::holder(), window.data());
    window->findChild<QPushButton*>(QStringLiteral("close"))->click();
    ASSERT_TRUE(wait_until([&] { return window.isNull(); }));
    EXPECT_EQ(input_grab::holder(), nullptr);
}

TEST_F(ExportWindowTest, LabelAndButtonsKeepTheirSpaceOnceShown) {
    QPointer<ExportProgressWindow> window = new ExportProgressWindow(&_main, _dir);
    window->set_label(QStringLiteral("导出进度: 4/10"));
    auto* label = window->findChild<QLabel*>(QStringLiteral("label"));
    auto* close = window->findChild<QPushButton*>(QStringLiteral("close"));
    auto* open = window->findChild<QPushButton*>(QStringLiteral("open"));
    ASSERT_TRUE(wait_until([&] { return label->width() > 0 && close->width() > 0; }));
    // Where the text begins, in the window: 20 from the left and 20 from the top.
    EXPECT_EQ(label->mapTo(window, label->contentsRect().topLeft()), QPoint(20, 20));
    EXPECT_EQ(close->x(), 40);
    // QRect::right() is left + width - 1, so adding 1 gives the first column past the button, and
    // 40 is the gap.
    EXPECT_EQ(open->x(), close->geometry().right() + 1 + 40);
    EXPECT_EQ(window->findChild<QProgressBar*>(QStringLiteral("progress"))->x(), 40);
    window->QWidget::close();
    ASSERT_TRUE(wait_until([&] { return window.isNull(); }));
}

TEST_F(ExportWindowTest, LockedWindowRefusesBothCloseWaysAndUnlockedCloses) {
    QPointer<ExportProgressWindow> window = new ExportProgressWindow(&_main, _dir);
    window->lock();
    // Created before the click because its timer has to answer the box even if click() does not
    // return until the box is closed.
    BoxAnswerer answerer;
    window->findChild<QPushButton*>(QStringLiteral("close"))->click();
    ASSERT_TRUE(answerer.wait_for(1));
    window->QWidget::close();  // the window manager's close control
    ASSERT_TRUE(answerer.wait_for(2));
    for (const SeenBox& box : answerer.seen()) {
        EXPECT_EQ(box.title, QStringLiteral("提示"));
        EXPECT_EQ(box.message, QStringLiteral("导出正在进行中, 请不要关闭窗口"));
        EXPECT_EQ(box.owner, QStringLiteral("ExportProgressWindow"));
    }
    ASSERT_FALSE(window.isNull());
    EXPECT_TRUE(window->isVisible());
    // The grab is the window's again once the box is gone.
    EXPECT_EQ(input_grab::holder(), window.data());

    window->unlock();
    window->QWidget::close();
    ASSERT_TRUE(wait_until([&] { return window.isNull(); }));
    // Still two, so the close after unlock() asked nothing.
    EXPECT_EQ(answerer.seen().size(), 2u);
}

TEST_F(ExportWindowTest, BarShowsTheFractionClampedAndLabelTheText) {
    QPointer<ExportProgressWindow> window = new ExportProgressWindow(&_main, _dir);
    auto* bar = window->findChild<QProgressBar*>(QStringLiteral("progress"));
    auto* label = window->findChild<QLabel*>(QStringLiteral("label"));
    EXPECT_EQ(label->text(), QString());
    struct Case {
        double fraction;
        int value;
    };
    // The bar counts in thousandths, so 0.5 becomes 500, and fractions outside 0 to 1 stop at the
    // nearer end. NaN needs its own case because it compares false with both limits and so slips
    // through an ordinary clamp.
    for (const Case& c : std::vector<Case>{{0.0, 0},
                                           {0.5, 500},
                                           {1.0, 1000},
                                           {1.5, 1000},
                                           {-0.1, 0},
                                           {std::numeric_limits<double>::quiet_NaN(), 0}}) {
        window->set_progress(c.fraction);
        EXPECT_EQ(bar->value(), c.value) << c.fraction;
    }
    window->set_label(QStringLiteral("导出完成, 总帖数12"));
    EXPECT_EQ(label->text(), QStringLiteral("导出完成, 总帖数12"));
    window->QWidget::close();
    ASSERT_TRUE(wait_until([&] { return window.isNull(); }));
}

TEST_F(ExportWindowTest, OpenExportDirWorksWhileLockedAndReportsAMissingFolder) {
    // PATH has to be changed before the open button is clicked, or the real opener would be found.
    const QString record = fake_opener();
    QPointer<ExportProgressWindow> window = new ExportProgressWindow(&_main, _dir);
    window->lock();
    window->findChild<QPushButton*>(QStringLiteral("open"))->click();
    // The record is written by another process, so it may not exist yet; a failed open just means
    // polling again.
    ASSERT_TRUE(wait_until([&] {
        QFile f(record);
        return f.open(QIODevice::ReadOnly) && f.readAll().contains("批量导出");
    }));
    QFile f(record);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Equality with the whole record, less its final newline, shows one call with the plain folder
    // path as its single argument.
    EXPECT_EQ(QString::fromUtf8(f.readAll()).trimmed(), QString::fromStdString(_dir.string()));

    // The script accepts any path, so the error box expected below has to come from the window
    // noticing that the folder is gone.
    fs::remove_all(_dir);
    BoxAnswerer answerer;
    window->findChild<QPushButton*>(QStringLiteral("open"))->click();
    ASSERT_TRUE(answerer.wait_for(1));
    EXPECT_EQ(answerer.seen()[0].title, QStringLiteral("错误"));
    EXPECT_TRUE(answerer.seen()[0].message.startsWith(QStringLiteral("操作失败: ")));
    // A locked window refuses to close, and the wait below would then run until its timeout.
    window->unlock();
    window->QWidget::close();
    ASSERT_TRUE(wait_until([&] { return window.isNull(); }));
}

}  // namespace
