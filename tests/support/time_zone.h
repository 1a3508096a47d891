#pragma once

#include <string>

// Runs the rest of a scope as if the computer were in another zone: sets TZ and re-reads it,
// and puts the old value back at the end. For tests that show a result never depends on the
// machine's zone; not for tests that run threads while it changes.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& zone);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool _had_value = false;
    std::string _old;
};
