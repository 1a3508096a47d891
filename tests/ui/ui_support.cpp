#include "ui_support.h"

#include <QPushButton>

#include "ui/messagebox/messagebox.h"

BoxAnswerer::BoxAnswerer(std::deque<QString> plan, QString fallback)
    : _plan(std::move(plan)), _fallback(std::move(fallback)) {
    _timer.setInterval(10);
    QObject::connect(&_timer, &QTimer::timeout, [this] { poll(); });
    _timer.start();
}

BoxAnswerer::~BoxAnswerer() { _timer.stop(); }

bool BoxAnswerer::wait_for(std::size_t count, int timeout_ms) {
    return wait_until([&] { return _seen.size() >= count; }, timeout_ms);
}

void BoxAnswerer::poll() {
    for (MessageBox* box : open_windows<MessageBox>()) {
        bool done = false;
        for (const auto& p : _answered) done = done || p == box;
        if (done) continue;
        _answered.emplace_back(box);
        QWidget* owner = box->parentWidget();
        _seen.push_back({box->windowTitle(), box->message(), box->geometry(),
                         owner ? owner->objectName() : QString()});
        QString answer = _fallback;
        if (!_plan.empty()) {
            answer = _plan.front();
            _plan.pop_front();
        }
        if (answer.isEmpty()) {
            box->QWidget::close();  // the title bar's close
            continue;
        }
        auto* button = box->findChild<QPushButton*>(answer);
        if (!button && answer == QStringLiteral("ok"))
            button = box->findChild<QPushButton*>(QStringLiteral("yes"));
        if (button) {
            QMetaObject::invokeMethod(button, &QPushButton::click, Qt::QueuedConnection);
        } else {
            box->QWidget::close();
        }
    }
}
