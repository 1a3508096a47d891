#include "ui/accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QDialog>
#include <QMainWindow>
#include <QWidget>

#include <mutex>

#include "ui/messagebox/messagebox.h"

namespace {

// Windows whose whole content is their title and a message: the title is their name.
class WindowAccessible : public QAccessibleWidget {
public:
    WindowAccessible(QWidget* w, QAccessible::Role role) : QAccessibleWidget(w, role) {}

    QString text(QAccessible::Text t) const override {
        QString s = QAccessibleWidget::text(t);
        if (t == QAccessible::Name && s.isEmpty()) s = widget()->windowTitle();
        if (t == QAccessible::Description && s.isEmpty())
            if (auto* box = qobject_cast<const MessageBox*>(widget())) s = box->message();
        return s;
    }
};

QAccessibleInterface* window_roles(const QString& class_name, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget || !widget->isWindow()) return nullptr;
    // Qt's own dialogs and main windows describe themselves; the program's main window is a
    // frame, not a dialog.
    if (qobject_cast<QDialog*>(widget) || qobject_cast<QMainWindow*>(widget) ||
        widget->inherits("BaseApp"))
        return nullptr;
    if (class_name != QLatin1String(widget->metaObject()->className())) return nullptr;
    if (auto* box = qobject_cast<MessageBox*>(widget))
        return new WindowAccessible(box,
                                    box->asks() ? QAccessible::Dialog : QAccessible::AlertMessage);
    return new WindowAccessible(widget, QAccessible::Dialog);
}

}  // namespace

void install_accessible_roles() {
    static std::once_flag once;
    std::call_once(once, [] { QAccessible::installFactory(window_roles); });
}
