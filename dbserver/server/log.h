#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace dbs {

// How much of a client-chosen name (a user, a database) a log line shows.
constexpr std::size_t kLoggedNameBytes = 64;

// `text` made safe for one log line: control characters and backslashes escaped (\x0a), cut to
// `max_bytes` of the original with a note of how much was left out.
std::string printable(std::string_view text, std::size_t max_bytes = 256);

// The server's own log: one timestamped line per event, flushed at once. Never given a
// command body, so no password or key can reach it. A full file is moved aside to "<path>.1"
// (replacing the one before) and started afresh, so the log never holds more than twice its
// limit, whoever keeps the server busy.
class Logger {
public:
    static constexpr std::uintmax_t kDefaultMaxBytes = 16 * 1024 * 1024;

    Logger() = default;
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Without a call to open() the log goes to stdout. Throws std::system_error.
    void open(const std::filesystem::path& path, bool append,
              std::uintmax_t max_bytes = kDefaultMaxBytes);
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
    void rotate();  // _mutex held

    std::mutex _mutex;
    std::FILE* _file = nullptr;
    std::filesystem::path _path;
    std::uintmax_t _max_bytes = kDefaultMaxBytes;
    std::uintmax_t _size = 0;
};

}  // namespace dbs
