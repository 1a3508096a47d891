#pragma once

#include <chrono>
#include <functional>

// Where a part of the program tells the time and how long its waits last; tests put in their
// own, as they put in a store. Unset members: the steady clock, and each wait as long as asked.
struct WaitClock {
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::duration<double>;

    std::function<time_point()> now;
    // Told of each wait as it begins, with the length asked; returns how long it lasts. A
    // wait that something else ends early still ends early.
    std::function<duration(duration asked)> wait;

    time_point time() const { return now ? now() : std::chrono::steady_clock::now(); }
    duration length(duration asked) const { return wait ? wait(asked) : asked; }
};
