/*
 * A small top-level dialog that shows the progress of an export and keeps an input grab while it
 * is open. The constructor builds the layout, shows the window and takes the grab; after that the
 * owner feeds it through set_progress and set_label. The button and the title bar both end in
 * _on_close, which refuses while the lock is set and otherwise releases the grab, hides the window
 * and schedules its deletion.
 */
#include "ui/widget/export_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "core/utils.h"
#include "ui/accessibility.h"
#include "ui/input_grab.h"
#include "ui/messagebox/messagebox.h"

namespace {

constexpr int kWidth = 350;
constexpr int kHeight = 150;
constexpr int kSteps = 1000;

}  // namespace

// Centres the window on the given rectangle. The fraction is cut after the sum: x 100 and width
// 801 give 100 + 225.5, so 325. A main window smaller than this one gives an offset to the left or
// upwards.
QRect ExportProgressWindow::geometry_for(const QRect& main_window) {
    const int x = static_cast<int>(main_window.x() + (main_window.width() - kWidth) / 2.0);
    const int y = static_cast<int>(main_window.y() + (main_window.height() - kHeight) / 2.0);
    return {x, y, kWidth, kHeight};
}

ExportProgressWindow::ExportProgressWindow(QWidget* parent, std::filesystem::path export_dir)
    : QWidget(parent ? parent->window() : nullptr,
              Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      _export_dir(std::move(export_dir)) {
    install_accessible_roles();
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("ExportProgressWindow"));
    setWindowTitle(QStringLiteral("导出进度"));
    setAccessibleName(QStringLiteral("导出进度"));
    setGeometry(geometry_for(parent ? parent->window()->geometry() : QRect(0, 0, kWidth, kHeight)));
    setFixedSize(kWidth, kHeight);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The space goes around the label, not into it: a frame's own contents margins are
    // reset when the style polishes it.
    auto* label_row = new QHBoxLayout;
    label_row->setContentsMargins(20, 20, 0, 10);
    _label = new QLabel(this);
    _label->setObjectName(QStringLiteral("label"));
    _label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label_row->addWidget(_label);
    layout->addLayout(label_row);

    auto* bar_row = new QHBoxLayout;
    bar_row->setContentsMargins(40, 10, 40, 10);
    _bar = new QProgressBar(this);
    _bar->setObjectName(QStringLiteral("progress"));
    _bar->setAccessibleName(QStringLiteral("导出进度"));
    _bar->setRange(0, kSteps);
    _bar->setValue(0);
    _bar->setTextVisible(false);
    // The row is 350 wide less 40 on each side, so 270; the stretch after the bar takes the
    // remaining 20.
    _bar->setFixedWidth(250);
    bar_row->addWidget(_bar);
    bar_row->addStretch(1);
    layout->addLayout(bar_row);

    auto* buttons = new QHBoxLayout;
    // 20 for the bar and 20 on each side of each button.
    buttons->setContentsMargins(40, 10, 0, 20);
    buttons->setSpacing(40);
    auto* close_button = new QPushButton(QStringLiteral("关闭"), this);
    close_button->setObjectName(QStringLiteral("close"));
    close_button->setAccessibleName(QStringLiteral("关闭"));
    close_button->setMinimumWidth(50);
    auto* open_button = new QPushButton(QStringLiteral("打开导出位置"), this);
    open_button->setObjectName(QStringLiteral("open"));
    open_button->setAccessibleName(QStringLiteral("打开导出位置"));
    open_button->setMinimumWidth(50);
    buttons->addWidget(close_button);
    buttons->addWidget(open_button);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    layout->addStretch(1);

    connect(close_button, &QPushButton::clicked, this, &ExportProgressWindow::_on_close);
    connect(open_button, &QPushButton::clicked, this, &ExportProgressWindow::_open_export_dir);

    show();
    // Handles the events pending for the new window before the grab is taken. User input stays
    // queued, so no click reaches a handler while the constructor still runs.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    input_grab::take(this);
}

// Covers a window destroyed without _on_close, for instance together with its parent.
ExportProgressWindow::~ExportProgressWindow() { input_grab::release(this); }

void ExportProgressWindow::set_progress(double fraction) {
    // NaN would pass through clamp unchanged and has no integer value to round to. Infinity is
    // caught here too, so it shows an empty bar, not a full one.
    if (!std::isfinite(fraction)) fraction = 0;
    fraction = std::clamp(fraction, 0.0, 1.0);
    _bar->setValue(static_cast<int>(std::lround(fraction * kSteps)));
}

void ExportProgressWindow::set_label(const QString& text) { _label->setText(text); }

void ExportProgressWindow::_on_close() {
    if (_close_locked) {
        showinfo(this, QStringLiteral("提示"), QStringLiteral("导出正在进行中, 请不要关闭窗口"));
        return;
    }
    // deleteLater leaves the object alive until the event loop runs again, so a second click or a
    // queued close request can still arrive here.
    if (_closing) return;
    _closing = true;
    input_grab::release(this);
    hide();
    deleteLater();
}

void ExportProgressWindow::closeEvent(QCloseEvent* event) {
    // An accepted event would let Qt hide and delete the window even while it is locked.
    event->ignore();
    // Answered after the window manager's request has been handled, as the button would be.
    QTimer::singleShot(0, this, &ExportProgressWindow::_on_close);
}

// A slot must not let an exception escape into Qt's event loop, so a failure ends in the log and
// an error box.
void ExportProgressWindow::_open_export_dir() {
    try {
        reveal_dir(_export_dir);
    } catch (const std::exception& e) {
        log_exception(*get_logger("export"), "打开导出位置失败");
        showerror(this, QStringLiteral("错误"),
                  QStringLiteral("操作失败: ") + QString::fromStdString(e.what()));
    }
}
