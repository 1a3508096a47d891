#pragma once

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string_view>

namespace dbs {

// The server's own log: one timestamped line per event, flushed at once. Never given a
// command body, so no password or key can reach it.
class Logger {
public:
    Logger() = default;
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Without a call to open() the log goes to stdout. Throws std::system_error.
    void open(const std::filesystem::path& path, bool append);
    void write(char severity, std::string_view component, std::string_view message);

    void info(std::string_view component, std::string_view message) {
        write('I', component, message);
    }
    void warn(std::string_view component, std::string_view message) {
        write('W', component, message);
    }
    void error(std::string_view component, std::string_view message) {
        write('E', component, message);
    }

private:
    std::mutex _mutex;
    std::FILE* _file = nullptr;
};

}  // namespace dbs
