#include "time_zone.h"

#include <cstdlib>
#include <ctime>

ScopedTimeZone::ScopedTimeZone(const std::string& zone) {
    if (const char* old = std::getenv("TZ")) {
        _had_value = true;
        _old = old;
    }
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    if (_had_value) {
        ::setenv("TZ", _old.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}
