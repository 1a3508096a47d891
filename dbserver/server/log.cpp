#include "log.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <system_error>

namespace dbs {

Logger::~Logger() {
    if (_file) std::fclose(_file);
}

void Logger::open(const std::filesystem::path& path, bool append) {
    std::FILE* f = std::fopen(path.c_str(), append ? "ae" : "we");
    if (!f)
        throw std::system_error(errno, std::generic_category(),
                                "cannot open log file " + path.string());
    std::lock_guard lock(_mutex);
    if (_file) std::fclose(_file);
    _file = f;
}

void Logger::write(char severity, std::string_view component, std::string_view message) {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t secs = system_clock::to_time_t(now);
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    char line_head[64];
    std::snprintf(line_head, sizeof line_head, "%s.%03dZ %c %-8.*s ", stamp, static_cast<int>(ms),
                  severity, static_cast<int>(component.size()), component.data());
    std::string line = line_head;
    line.append(message);
    line.push_back('\n');
    std::lock_guard lock(_mutex);
    std::FILE* f = _file ? _file : stdout;
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
}

}  // namespace dbs
