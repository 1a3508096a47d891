#pragma once

#include <QCoreApplication>

#include <chrono>
#include <thread>

// Long enough for a loaded machine under the sanitizers; a wait that comes true returns at once.
inline constexpr std::chrono::milliseconds kEventuallyLimit{30000};

// Polls `holds` every `step` until it is true or `limit` has passed; returns its last answer.
// For waits on other threads or processes; nothing of this thread's event loop runs meanwhile.
template <class F>
bool eventually(F&& holds, std::chrono::milliseconds limit = kEventuallyLimit,
                std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (holds()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(step);
    }
}

// The same with this thread's events processed between polls, deferred deletes included, so
// widgets, timers and queued signals move on while the test waits for them.
template <class F>
bool eventually_with_events(F&& holds, std::chrono::milliseconds limit = kEventuallyLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (holds()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}
