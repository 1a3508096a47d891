#pragma once

#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <vector>

class MessageBox;

// What a test saw of one message box.
struct SeenBox {
    QString title;
    QString message;
    QRect geometry;
    QString owner;  // objectName of the window it was placed over
};

// Answers message boxes as a user would: each box that opens while this object lives gets the
// next planned answer, a button's objectName ("ok", "cancel", "yes", "no") or "" for closing
// it from its title bar. Boxes beyond the plan are answered "ok"/"yes"/"" as `fallback` says.
class BoxAnswerer {
public:
    explicit BoxAnswerer(std::deque<QString> plan = {}, QString fallback = QStringLiteral("ok"));
    ~BoxAnswerer();
    BoxAnswerer(const BoxAnswerer&) = delete;
    BoxAnswerer& operator=(const BoxAnswerer&) = delete;

    void plan(QString answer) { _plan.push_back(std::move(answer)); }
    const std::vector<SeenBox>& seen() const { return _seen; }
    // Waits, with the event loop running, until `count` boxes have been seen.
    bool wait_for(std::size_t count, int timeout_ms = 30000);

private:
    void poll();

    std::deque<QString> _plan;
    QString _fallback;
    std::vector<SeenBox> _seen;
    std::vector<QPointer<QWidget>> _answered;
    QTimer _timer;
};

// A stand-in for the desktop's opener (xdg-open), first on PATH while this object lives, that
// records each path or address it is asked to open and returns at once.
class FakeOpener {
public:
    FakeOpener();
    ~FakeOpener();
    FakeOpener(const FakeOpener&) = delete;
    FakeOpener& operator=(const FakeOpener&) = delete;

    // What it was asked to open so far, one entry per call, in order.
    QStringList opened() const;
    // Waits, with the event loop running, until `count` calls have been recorded.
    bool wait_for(int count, int timeout_ms = 30000) const;

private:
    QTemporaryDir _dir;
    QByteArray _old_path;
};

// Runs the event loop until `done()` holds or the time is up; returns done().
template <class F>
bool wait_until(F done, int timeout_ms = 30000);

// The visible top-level widgets of class T (newest last).
template <class T>
std::vector<T*> open_windows();

#include "ui_support_impl.h"
