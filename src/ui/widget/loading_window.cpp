/*
 * A modal busy window with a text and a spinner driven by a 100 ms timer. The constructor shows
 * it, takes the input grab and starts the timer; update_text then changes the text from within a
 * busy caller. Both the caller and the title bar finish it through close(), where _is_running
 * makes sure that the shutdown happens once.
 */
#include "ui/widget/loading_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QVBoxLayout>

#include "ui/accessibility.h"
#include "ui/input_grab.h"

namespace {

constexpr int kWidth = 250;
constexpr int kHeight = 100;

// Integer division that rounds down, also for a negative difference.
int floor_div2(int value) { return value >= 0 ? value / 2 : -((-value + 1) / 2); }

}  // namespace

// Centres the window, rounding down on both sides of zero: an owner 201 wide gives 201 - 250 = -49
// and an offset of -25, where plain division would give -24.
QRect LoadingWindow::geometry_for(const QRect& owner) {
    return {owner.x() + floor_div2(owner.width() - kWidth),
            owner.y() + floor_div2(owner.height() - kHeight), kWidth, kHeight};
}

LoadingWindow::LoadingWindow(QWidget* owner, const QString& text)
    // A dialog with an owner stays above it and has no task-bar entry of its own.
    : QWidget(owner ? owner->window() : nullptr,
              Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
    install_accessible_roles();
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("LoadingWindow"));
    setWindowTitle(QStringLiteral("处理中"));
    setAccessibleName(QStringLiteral("处理中"));
    setGeometry(geometry_for(owner ? owner->window()->geometry() : QRect(0, 0, kWidth, kHeight)));
    setFixedSize(kWidth, kHeight);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    label = new QLabel(text, this);
    label->setObjectName(QStringLiteral("label"));
    label->setAlignment(Qt::AlignCenter);
    label->setContentsMargins(0, 10, 0, 10);
    animation_label = new QLabel(this);
    animation_label->setObjectName(QStringLiteral("animation_label"));
    animation_label->setAccessibleName(QStringLiteral("进度"));
    animation_label->setAlignment(Qt::AlignCenter);
    animation_label->setContentsMargins(0, 5, 0, 5);
    layout->addStretch(1);
    layout->addWidget(label);
    layout->addWidget(animation_label);
    layout->addStretch(1);

    show();
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    input_grab::take(this);

    _timer.setInterval(100);
    connect(&_timer, &QTimer::timeout, this, &LoadingWindow::animate);
    // Draws the first character now; the timer's first tick comes 100 ms later.
    animate();
    _timer.start();
}

LoadingWindow::~LoadingWindow() { input_grab::release(this); }

void LoadingWindow::animate() {
    if (!_is_running) return;
    animation_label->setText(QString(QChar(animation_chars[_animation_index])));
    animation_label->repaint();
    // Wraps after the last of the four characters, so a full turn takes 400 ms.
    _animation_index = (_animation_index + 1) % static_cast<int>(animation_chars.size());
}

void LoadingWindow::update_text(const QString& text) {
    label->setText(text);
    label->repaint();
    // Other queued events, timers included, are handled here, so slots may run before this returns
    // to the caller.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

// Hides QWidget::close, which is not virtual; a call through a QWidget pointer gets here by way of
// closeEvent. Repeated calls do nothing, and the object itself lives on until the event loop
// deletes it.
void LoadingWindow::close() {
    if (!_is_running) return;
    _is_running = false;
    _timer.stop();
    input_grab::release(this);
    hide();
    deleteLater();
}

void LoadingWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    close();
}
