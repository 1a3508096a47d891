/*
 * Shows a message with an icon and one or two buttons and gives back the answer clicked. The free
 * functions at the end create a MessageBox and block in get(), whose nested event loop runs until
 * the box is destroyed. The constructor shows the box, which takes the input grab 150 ms later. A
 * button stores its answer and then closes; the title bar only closes. Both go through close(),
 * which schedules the deletion, so the answer sits in a shared result that can outlive the box.
 */
#include "ui/messagebox/messagebox.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "core/config.h"
#include "core/paths.h"
#include "ui/accessibility.h"
#include "ui/input_grab.h"

namespace {

constexpr int kWidth = 450;

// The pictures belong to the message box: they live beside its own files, not in img/.
QString icon_file(Icon icon) {
    const char* name = "info-icon.png";
    switch (icon) {
        case Icon::INFO:
            name = "info-icon.png";
            break;
        case Icon::SUCCESS:
            name = "ok-icon.png";
            break;
        case Icon::ERROR:
            name = "error-icon.png";
            break;
        case Icon::QUESTION:
            name = "ask-icon.png";
            break;
    }
    const auto path = config().resource_dir() / "messagebox" / "icons" / name;
    return path_to_qstring(path);
}

// Resolves a child widget to its top-level window, so the box is centred on the whole window and
// not on the control that asked.
QRect owner_geometry(QWidget* owner) {
    if (owner) return owner->window()->geometry();
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry() : QRect(0, 0, 800, 600);
}

}  // namespace

// Estimates the height from the text and centres the box with a small offset. For 100 characters,
// one of them a line break, n is 100 / 40 + 1 = 3 and the height 150 + 27 = 177; over an owner of
// 800 by 600 at the origin, left is 400 - 225 + 7 = 182 and top is 300 - 88.5 + 20, cut to 231.
// toUcs4() makes a character stored as a surrogate pair count once.
QRect MessageBox::geometry_for(const QRect& owner, const QString& message) {
    // Lines as the box counts them: one per 40 characters, plus one per line break.
    const qsizetype characters = message.toUcs4().size();
    const qsizetype n = characters / 40 + message.count(QLatin1Char('\n'));
    const int height = static_cast<int>(150 + 9 * n);
    const int left = static_cast<int>(owner.x() + owner.width() * 0.5 - kWidth * 0.5 + 7);
    const int top = static_cast<int>(owner.y() + owner.height() * 0.5 - height * 0.5 + 20);
    return {left, top, kWidth, height};
}

MessageBox::MessageBox(QWidget* owner, const QString& title, const QString& message, Icon icon,
                       ButtonSet buttons)
    : QWidget(owner ? owner->window() : nullptr, Qt::Dialog | Qt::WindowStaysOnTopHint |
                                                     Qt::WindowTitleHint |
                                                     Qt::WindowCloseButtonHint),
      _message(message),
      _asks(buttons != ButtonSet::Ok) {
    install_accessible_roles();
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("MessageBox"));
    setWindowTitle(title);
    setAccessibleName(title);
    setGeometry(geometry_for(owner_geometry(owner), message));
    // The height is only an estimate, so text that needs more room scrolls inside the read-only
    // text edit.
    setFixedSize(size());

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* message_row = new QHBoxLayout;
    message_row->setContentsMargins(20, 20, 20, 0);
    auto* picture = new QLabel(this);
    picture->setObjectName(QStringLiteral("icon"));
    picture->setFixedSize(60, 60);
    picture->setAlignment(Qt::AlignCenter);
    QPixmap pixmap(icon_file(icon));
    // If the picture cannot be loaded, the label stays empty but keeps its 60 by 60 place, so the
    // text does not shift.
    if (!pixmap.isNull()) {
        picture->setPixmap(pixmap.scaled(50, 50, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    }
    message_row->addWidget(picture, 0, Qt::AlignTop);
    auto* text = new QTextEdit(this);
    text->setObjectName(QStringLiteral("message"));
    text->setAccessibleName(QStringLiteral("消息"));
    text->setReadOnly(true);
    text->setFrameShape(QFrame::NoFrame);
    text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    text->setStyleSheet(QStringLiteral("background: transparent;"));
    text->setMinimumHeight(20);
    // Set as plain text, so a message containing markup is shown literally.
    text->setPlainText(message);
    text->setContentsMargins(5, 5, 5, 5);
    message_row->addWidget(text, 1);
    layout->addLayout(message_row, 1);

    auto* button_row = new QHBoxLayout;
    button_row->setContentsMargins(20, 20, 20, 20);
    button_row->setSpacing(10);
    button_row->addStretch(1);
    // The click handler copies answer, because it runs long after this call's arguments are gone.
    auto add_button = [&](const char* label, const char* name, Answer answer) {
        auto* button = new QPushButton(QString::fromLatin1(label), this);
        button->setObjectName(QString::fromLatin1(name));
        button->setAccessibleName(QString::fromLatin1(label));
        button->setFixedWidth(100);
        connect(button, &QPushButton::clicked, this, [this, answer] { _answer(answer); });
        button_row->addWidget(button);
        return button;
    };
    QPushButton* first = nullptr;
    // Each case has to set first, which is dereferenced after the switch.
    switch (buttons) {
        case ButtonSet::Ok:
            first = add_button("OK", "ok", Answer::OK);
            break;
        case ButtonSet::OkCancel:
            first = add_button("OK", "ok", Answer::OK);
            add_button("Cancel", "cancel", Answer::CANCEL);
            break;
        case ButtonSet::YesNo:
            first = add_button("Yes", "yes", Answer::YES);
            add_button("No", "no", Answer::NO);
            break;
    }
    button_row->addStretch(1);
    layout->addLayout(button_row);
    first->setDefault(true);

    show();
    // With this as the context object, the call is dropped if the box is destroyed before the 150
    // ms are over.
    QTimer::singleShot(150, this, &MessageBox::_make_modal);
}

// Covers deletion by the parent window, which does not pass through close().
MessageBox::~MessageBox() { input_grab::release(this); }

void MessageBox::_make_modal() {
    input_grab::take(this);
    // Has to follow take(), which puts the focus on the box itself. The lookup finds the button
    // created first, OK or Yes.
    if (QWidget* button = findChild<QPushButton*>()) button->setFocus(Qt::OtherFocusReason);
}

void MessageBox::_answer(Answer answer) {
    *_result = answer;
    close();
}

// Runs its steps once, however often it is called. Deletion is deferred because the call can come
// from a button's clicked signal or from closeEvent(), where the box is still in use.
void MessageBox::close() {
    if (_closing) return;
    _closing = true;
    input_grab::release(this);
    hide();
    deleteLater();
}

void MessageBox::closeEvent(QCloseEvent* event) {
    // The title bar's close: the answer stays empty.
    event->ignore();
    // With the event ignored, Qt neither hides nor deletes the box by itself, so both are left to
    // this call.
    close();
}

Answer MessageBox::get() {
    // A copy of the shared pointer, since the loop below ends through the box's destruction and
    // its members are gone by then.
    std::shared_ptr<Answer> result = _result;
    // Already closed: the stored answer is returned without starting a loop.
    if (_closing) return *result;
    QPointer<MessageBox> self(this);
    QEventLoop loop;
    connect(this, &QObject::destroyed, &loop, &QEventLoop::quit);
    if (self) loop.exec();
    return *result;
}

namespace {

Answer ask(QWidget* owner, const QString& title, const QString& message, Icon icon,
           ButtonSet buttons) {
    // Not deleted here: the box schedules its own deletion on closing, and the pointer must not be
    // used after get().
    auto* box = new MessageBox(owner, title, message, icon, buttons);
    return box->get();
}

}  // namespace

Answer showinfo(QWidget* owner, const QString& title, const QString& message) {
    return ask(owner, title, message, Icon::INFO, ButtonSet::Ok);
}
Answer showsuccess(QWidget* owner, const QString& title, const QString& message) {
    return ask(owner, title, message, Icon::SUCCESS, ButtonSet::Ok);
}
Answer showerror(QWidget* owner, const QString& title, const QString& message) {
    return ask(owner, title, message, Icon::ERROR, ButtonSet::Ok);
}
Answer askyesno(QWidget* owner, const QString& title, const QString& message) {
    // A close from the title bar stores neither YES nor NO.
    return ask(owner, title, message, Icon::QUESTION, ButtonSet::YesNo);
}
Answer askokcancel(QWidget* owner, const QString& title, const QString& message) {
    return ask(owner, title, message, Icon::QUESTION, ButtonSet::OkCancel);
}
