#include "log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <system_error>

namespace dbs {
namespace {

// A message longer than this is cut: no single event needs more.
constexpr std::size_t kMaxMessageBytes = 2048;

}  // namespace

std::string printable(std::string_view text, std::size_t max_bytes) {
    std::string out;
    const std::size_t shown = std::min(text.size(), max_bytes);
    out.reserve(shown + 32);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f || c == '\\') {
            static const char* digits = "0123456789abcdef";
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (shown < text.size()) out += "...(" + std::to_string(text.size() - shown) + " more bytes)";
    return out;
}

Logger::~Logger() {
    if (_file) std::fclose(_file);
}

void Logger::open(const std::filesystem::path& path, bool append, std::uintmax_t max_bytes) {
    std::FILE* f = std::fopen(path.c_str(), append ? "ae" : "we");
    if (!f)
        throw std::system_error(errno, std::generic_category(),
                                "cannot open log file " + path.string());
    std::error_code ec;
    std::uintmax_t size = append ? std::filesystem::file_size(path, ec) : 0;
    if (ec) size = 0;
    std::lock_guard lock(_mutex);
    if (_file) std::fclose(_file);
    _file = f;
    _path = path;
    _max_bytes = max_bytes;
    _size = size;
    if (_size >= _max_bytes) rotate();
}

void Logger::rotate() {
    std::filesystem::path old = _path;
    old += ".1";
    std::error_code ec;
    std::filesystem::rename(_path, old, ec);
    std::FILE* f = std::fopen(_path.c_str(), "we");
    if (!f) {
        // Keep writing where we were rather than lose the log; the next line tries again.
        if (!ec) std::filesystem::rename(old, _path, ec);
        return;
    }
    std::fclose(_file);
    _file = f;
    _size = 0;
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
    // Whatever a caller passes, one event stays one line.
    for (std::size_t i = 0; i < message.size() && i < kMaxMessageBytes; ++i) {
        const char c = message[i];
        line.push_back(c == '\n' || c == '\r' || c == '\0' ? ' ' : c);
    }
    if (message.size() > kMaxMessageBytes) line += "...";
    line.push_back('\n');
    std::lock_guard lock(_mutex);
    if (_file && _size > 0 && _size + line.size() > _max_bytes) rotate();
    std::FILE* f = _file ? _file : stdout;
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
    _size += line.size();
}

}  // namespace dbs
