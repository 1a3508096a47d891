/*
 * Implements the polling wait, a millisecond wrapper around eventually_with_events, and the window
 * search, which casts each top-level widget to T and skips hidden ones.
 */
#pragma once

#include "eventually.h"

#include <QApplication>

#include <utility>

template <class F>
bool wait_until(F done, int timeout_ms) {
    return eventually_with_events(std::move(done), std::chrono::milliseconds(timeout_ms));
}

template <class T>
std::vector<T*> open_windows() {
    std::vector<T*> found;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* t = qobject_cast<T*>(w); t && t->isVisible()) found.push_back(t);
    }
    return found;
}
