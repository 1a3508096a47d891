#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

#include "ui/input_grab.h"
#include "ui/messagebox/messagebox.h"
#include "ui_support.h"

namespace {

QString repeat(int characters, int line_breaks) {
    QString text(characters - line_breaks, QChar(u'字'));
    for (int i = 0; i < line_breaks; ++i) text.insert(i * 10 + 5, QLatin1Char('\n'));
    return text;
}

TEST(MessageBoxGeometry, SizeFollowsLinesAndPlaceFollowsOwner) {
    struct Case {
        QRect owner;
        QString message;
        QRect expected;
    };
    const std::vector<Case> cases{
        // Fewer than 40 characters, no line break: the smallest box.
        {{0, 0, 800, 600}, QStringLiteral("请先添加一个星球链接"), {182, 245, 450, 150}},
        // 85 characters with 2 line breaks: n = 85 div 40 + 2 = 4, height 150 + 36.
        {{100, 50, 800, 600}, repeat(85, 2), {282, 277, 450, 186}},
        // 40 characters exactly make one line; odd sizes are truncated, not rounded.
        {{0, 0, 801, 601}, QString(40, QLatin1Char('x')), {182, 241, 450, 159}},
        // Line breaks alone count.
        {{10, 10, 400, 300}, QStringLiteral("a\nb\nc"), {-8, 96, 450, 168}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MessageBox::geometry_for(c.owner, c.message), c.expected)
            << c.message.toStdString();
    }
}

TEST(MessageBoxGeometry, ARealBoxTakesThatGeometryAndCannotBeResized) {
    QWidget owner;
    owner.setGeometry(100, 50, 800, 600);
    owner.show();
    BoxAnswerer answerer;
    const QString message = repeat(85, 2);
    showinfo(&owner, QStringLiteral("提示"), message);
    ASSERT_EQ(answerer.seen().size(), 1u);
    EXPECT_EQ(answerer.seen()[0].geometry, MessageBox::geometry_for(owner.geometry(), message));
}

TEST(MessageBoxAnswers, EachFunctionItsButtonsAndAnswers) {
    using Fn = std::function<Answer(QWidget*, const QString&, const QString&)>;
    struct Case {
        const char* name;
        Fn function;
        std::vector<std::string> buttons;  // labels left to right
        std::string press;                 // objectName, "" for the title bar
        Answer expected;
    };
    const std::vector<Case> cases{
        {"showinfo", showinfo, {"OK"}, "ok", Answer::OK},
        {"showinfo closed", showinfo, {"OK"}, "", Answer::Empty},
        {"showsuccess", showsuccess, {"OK"}, "ok", Answer::OK},
        {"showerror", showerror, {"OK"}, "ok", Answer::OK},
        {"askyesno yes", askyesno, {"Yes", "No"}, "yes", Answer::YES},
        {"askyesno no", askyesno, {"Yes", "No"}, "no", Answer::NO},
        {"askyesno closed", askyesno, {"Yes", "No"}, "", Answer::Empty},
        {"askokcancel ok", askokcancel, {"OK", "Cancel"}, "ok", Answer::OK},
        {"askokcancel cancel", askokcancel, {"OK", "Cancel"}, "cancel", Answer::CANCEL},
        {"askokcancel closed", askokcancel, {"OK", "Cancel"}, "", Answer::Empty},
    };
    QWidget owner;
    owner.setGeometry(0, 0, 800, 600);
    owner.show();
    for (const Case& c : cases) {
        std::vector<std::string> labels;
        bool on_top = false;
        bool fixed = false;
        // Looks at the box before answering it.
        QTimer inspect;
        inspect.setInterval(5);
        QObject::connect(&inspect, &QTimer::timeout, [&] {
            auto boxes = open_windows<MessageBox>();
            if (boxes.empty()) return;
            MessageBox* box = boxes.back();
            for (auto* b : box->findChildren<QPushButton*>())
                labels.push_back(b->text().toStdString());
            on_top = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
            fixed = box->minimumSize() == box->maximumSize();
            inspect.stop();
            if (c.press.empty()) {
                box->QWidget::close();
            } else {
                box->findChild<QPushButton*>(QString::fromStdString(c.press))->click();
            }
        });
        inspect.start();
        const Answer answer = c.function(&owner, QStringLiteral("标题"), QStringLiteral("消息"));
        EXPECT_EQ(answer, c.expected) << c.name;
        EXPECT_EQ(labels, c.buttons) << c.name;
        EXPECT_TRUE(on_top) << c.name;
        EXPECT_TRUE(fixed) << c.name;
        EXPECT_TRUE(open_windows<MessageBox>().empty()) << c.name;
    }
}

TEST(MessageBoxModal, GrabIsTakenAfter150MsAndThenOnlyTheBoxGetsClicks) {
    QWidget other;
    other.setGeometry(0, 0, 300, 200);
    auto* button = new QPushButton(QStringLiteral("other"), &other);
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    other.show();

    QElapsedTimer clock;
    clock.start();
    auto* box = new MessageBox(&other, QStringLiteral("提示"), QStringLiteral("消息"), Icon::INFO,
                               ButtonSet::Ok);
    QPointer<MessageBox> alive(box);
    // At once the box is open, and the other window still takes clicks. The grab comes from a
    // timer, so however slow the machine it cannot come before events are processed again.
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(input_grab::holder(), nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
    ASSERT_TRUE(wait_until([&] { return input_grab::holder() == box; }));
    EXPECT_GE(clock.elapsed(), 140);
    const int before = clicks;
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(clicks, before);

    // The box's own button still works, and the grab ends with it.
    box->findChild<QPushButton*>(QStringLiteral("ok"))->click();
    EXPECT_EQ(box->get(), Answer::OK);
    ASSERT_TRUE(wait_until([&] { return alive.isNull(); }));
    EXPECT_EQ(input_grab::holder(), nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(clicks, before + 1);
}

TEST(MessageBoxModal, TimersKeepRunningWhileGetWaits) {
    QWidget owner;
    owner.show();
    int ticks = 0;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        ++ticks;
        // Answered only once the page's timer has fired a few times inside the wait.
        if (ticks == 5) {
            for (MessageBox* box : open_windows<MessageBox>()) box->close();
        }
    });
    ticker.start();
    EXPECT_EQ(askyesno(&owner, QStringLiteral("提示"), QStringLiteral("继续?")), Answer::Empty);
    EXPECT_GE(ticks, 5);
}

TEST(MessageBoxModal, NestedGrabsHandTheGrabBack) {
    QWidget first;
    first.show();
    input_grab::take(&first);
    {
        BoxAnswerer answerer;
        showinfo(&first, QStringLiteral("提示"), QStringLiteral("消息"));
        ASSERT_EQ(answerer.seen().size(), 1u);
    }
    EXPECT_EQ(input_grab::holder(), &first);
    input_grab::release(&first);
    EXPECT_EQ(input_grab::holder(), nullptr);
}

}  // namespace
