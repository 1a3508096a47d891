#pragma once

#include <chrono>
#include <mutex>

#include "core/clock.h"

// Time that passes only when the code under test waits: each wait ends at once and moves the
// clock on by the length asked.
class VirtualClock {
public:
    std::chrono::steady_clock::time_point now() const {
        std::lock_guard lock(_mutex);
        return _now;
    }
    WaitClock hooks() {
        WaitClock c;
        c.now = [this] { return now(); };
        c.wait = [this](WaitClock::duration asked) {
            std::lock_guard lock(_mutex);
            _now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(asked);
            return WaitClock::duration::zero();
        };
        return c;
    }

private:
    mutable std::mutex _mutex;
    std::chrono::steady_clock::time_point _now{std::chrono::hours(1)};
};
