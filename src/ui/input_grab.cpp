/*
 * Drops mouse and keyboard input aimed outside the window that holds the grab, using one event
 * filter on the application object. take() and release() edit the filter's stack of holders, and
 * eventFilter() checks input against the newest one still alive. The filter is installed on first
 * use, so the QApplication must exist before any call here.
 */
#include "ui/input_grab.h"

#include <QApplication>
#include <QEvent>

#include <algorithm>
#include <vector>

namespace {

bool is_input(QEvent::Type type) {
    switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::ContextMenu:
        case QEvent::TouchBegin:
        case QEvent::TabletPress:
            return true;
        default:
            return false;
    }
}

class GrabFilter : public QObject {
public:
    std::vector<QPointer<QWidget>> holders;

    // Pops destroyed windows off the end, where QPointer has turned them null, so the grab falls
    // back to an earlier holder.
    QWidget* top() {
        while (!holders.empty() && !holders.back()) holders.pop_back();
        return holders.empty() ? nullptr : holders.back().data();
    }

protected:
    bool eventFilter(QObject* target, QEvent* event) override {
        if (!is_input(event->type()) || !target->isWidgetType()) return false;
        QWidget* holder = top();
        if (!holder) return false;
        // Allowed when the target's window is the holder or a window the holder owns.
        for (QWidget* w = static_cast<QWidget*>(target); w; w = w->parentWidget()) {
            if (w == holder) return false;
        }
        return true;
    }
};

GrabFilter& filter() {
    static GrabFilter* f = [] {
        auto* made = new GrabFilter;
        qApp->installEventFilter(made);
        return made;
    }();
    return *f;
}

}  // namespace

namespace input_grab {

void take(QWidget* window) {
    GrabFilter& f = filter();
    // A window that takes the grab again moves to the top instead of being stacked twice, so one
    // release() is enough.
    std::erase_if(f.holders, [window](const QPointer<QWidget>& p) { return !p || p == window; });
    f.holders.emplace_back(window);
    window->raise();
    window->activateWindow();
    window->setFocus(Qt::ActiveWindowFocusReason);
}

void release(QWidget* window) {
    GrabFilter& f = filter();
    std::erase_if(f.holders, [window](const QPointer<QWidget>& p) { return !p || p == window; });
    if (QWidget* previous = f.top()) previous->activateWindow();
}

QWidget* holder() { return filter().top(); }

}  // namespace input_grab
