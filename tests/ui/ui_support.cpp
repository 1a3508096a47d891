/*
 * Plays the user and the desktop for the UI tests. A repeating timer scans the visible message
 * boxes, records each new one and answers it; the waits run the event loop that this timer depends
 * on. For the opener, a shell script goes first on PATH, each run of it leaves one file, and those
 * files are read back as the list of calls.
 */
#include "ui_support.h"

#include <QDir>
#include <QFile>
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
        // A QPointer turns null when its box is destroyed, so a new box at the same address is not
        // mistaken for an answered one.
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
        // Lets the answer "ok" also serve a box that has a "yes" button instead.
        if (!button && answer == QStringLiteral("ok"))
            button = box->findChild<QPushButton*>(QStringLiteral("yes"));
        if (button) {
            // Queued, so the click runs from the event loop and not in the middle of this pass
            // over the boxes.
            QMetaObject::invokeMethod(button, &QPushButton::click, Qt::QueuedConnection);
        } else {
            box->QWidget::close();
        }
    }
}

// With two calls stored, the next one counts n = 2 and is named 00002 plus its process id, so
// sorting by name follows the count. The temporary file's leading dot hides it from both ls and
// opened().
FakeOpener::FakeOpener() {
    const QString bin = _dir.path() + QStringLiteral("/bin");
    QDir().mkpath(bin);
    QFile script(bin + QStringLiteral("/xdg-open"));
    if (script.open(QIODevice::WriteOnly)) {
        // One line per call; written whole, then renamed, so a reader never sees half a line.
        script.write(QStringLiteral("#!/bin/sh\n"
                                    "d='%1'\n"
                                    "n=$(ls \"$d\" | wc -l)\n"
                                    "printf '%s' \"$1\" > \"$d/.tmp$$\"\n"
                                    "mv \"$d/.tmp$$\" \"$d/$(printf '%05d' \"$n\")-$$\"\n")
                         .arg(_dir.path() + QStringLiteral("/calls"))
                         .toUtf8());
        script.close();
    }
    QDir().mkpath(_dir.path() + QStringLiteral("/calls"));
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    _old_path = qgetenv("PATH");
    qputenv("PATH", bin.toUtf8() + ":" + _old_path);
}

// Members are destroyed after this body, so PATH is restored before _dir removes the script.
FakeOpener::~FakeOpener() { qputenv("PATH", _old_path); }

QStringList FakeOpener::opened() const {
    QDir calls(_dir.path() + QStringLiteral("/calls"));
    QStringList out;
    for (const QString& name : calls.entryList(QDir::Files, QDir::Name)) {
        QFile f(calls.filePath(name));
        if (f.open(QIODevice::ReadOnly)) out << QString::fromUtf8(f.readAll());
    }
    return out;
}

bool FakeOpener::wait_for(int count, int timeout_ms) const {
    return wait_until([&] { return opened().size() >= count; }, timeout_ms);
}
