/*
 * Hands out named spdlog loggers that share one fan-out sink, so the log file can be opened,
 * replaced or closed without touching the loggers that callers already hold. A record passes from
 * its logger to the root sink and from there to the rotating file sink, if setup_logging has
 * installed one. The spider logger feeds a second fan-out sink as well. The shared state is
 * created on first use, and its mutex guards the logger map, the current file sink and the level.
 * The last functions turn an exception and its nested causes into the text of a single record.
 */
#include "core/log.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <typeinfo>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include "core/config.h"

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

namespace fs = std::filesystem;

namespace {

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        default:
            return "NOTSET";
    }
}

// A name outside these four, including an empty or lower-case one, gives info.
spdlog::level::level_enum level_from_name(const std::string& name) {
    if (name == "DEBUG") return spdlog::level::debug;
    if (name == "WARNING") return spdlog::level::warn;
    if (name == "ERROR") return spdlog::level::err;
    if (name == "CRITICAL") return spdlog::level::critical;
    return spdlog::level::info;
}

// Level names padded on the right to six characters; longer ones are not cut.
class PaddedLevel : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view name = level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
        // "INFO" gets two spaces and "ERROR" one, while "WARNING" with seven characters skips the
        // loop.
        for (size_t i = name.size(); i < 6; ++i) dest.push_back(' ');
    }
    // spdlog clones a formatter when several sinks need their own copy. The class has no state, so
    // a fresh object is an equal copy.
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<PaddedLevel>();
    }
};

std::unique_ptr<spdlog::formatter> file_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flag is registered before set_pattern because the pattern is compiled there, and %* must
    // already be known at that point.
    formatter->add_flag<PaddedLevel>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %* - %v");
    return formatter;
}

std::FILE* open_append(const fs::path& file) {
#if defined(_WIN32)
    // The wide call takes the native path as it is, so names outside the ANSI code page can be
    // opened. Binary mode keeps written bytes equal to the bytes counted in _size.
    return _wfopen(file.c_str(), L"ab");
#else
    return std::fopen(file.c_str(), "ab");
#endif
}

// app.log with two backups. spdlog's own rotating sink names backups app.1.log and rotates
// only past the limit, so this one follows our rule: rotate before a record would bring the
// file to the limit or beyond.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Throws std::system_error when the file cannot be opened, so a constructed sink starts with
    // an open file.
    RotatingFileSink(fs::path file, std::uintmax_t limit) : _path(std::move(file)), _limit(limit) {
        _open();
    }
    ~RotatingFileSink() override { _close_file(); }

    // Releases the file; records that still arrive are dropped.
    void close() {
        // This is the mutex of base_sink, which is also held around sink_it_ and flush_, so the
        // file cannot be closed in the middle of a write.
        std::lock_guard lock(mutex_);
        _close_file();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // Null after close(), or after a rotation that could not reopen the file.
        if (!_file) return;
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        // An empty file is never rotated, so one oversized record cannot push out both backups.
        if (_size > 0 && _size + formatted.size() >= _limit) _rotate();
        // Checked again because _rotate may have left no open file.
        if (!_file) return;
        size_t written = std::fwrite(formatted.data(), 1, formatted.size(), _file);
        // Flushed per record, so a record leaves the stdio buffer at once and is not lost with it
        // if the process dies.
        std::fflush(_file);
        _size += written;
    }

    void flush_() override {
        if (_file) std::fflush(_file);
    }

private:
    void _open() {
        _file = open_append(_path);
        if (!_file)
            throw std::system_error(errno, std::generic_category(),
                                    "cannot open log file " + _path.string());
        // The position after opening in append mode may be the start until the first write.
        // Seeking to the end makes ftell return the size left by earlier runs.
        std::fseek(_file, 0, SEEK_END);
        long at = std::ftell(_file);
        _size = at > 0 ? static_cast<std::uintmax_t>(at) : 0;
    }

    void _close_file() {
        if (_file) std::fclose(_file);
        // Clearing the pointer makes a second call harmless, as happens when the destructor runs
        // after close().
        _file = nullptr;
    }

    fs::path _backup(int n) const {
        fs::path backup = _path;
        // Appends to the whole name, so app.log gives app.log.1 and app.log.2.
        backup += "." + std::to_string(n);
        return backup;
    }

    // Backups move from oldest to newest: .2 is removed, .1 becomes .2, then the current file
    // becomes .1. Any other order would overwrite a backup that is still wanted. The file is
    // closed first because Windows refuses to rename it while it is open this way. The error_code
    // overloads keep a failed step from throwing into the code that is logging.
    void _rotate() {
        _close_file();
        std::error_code ec;
        fs::remove(_backup(2), ec);
        if (fs::exists(_backup(1), ec)) fs::rename(_backup(1), _backup(2), ec);
        fs::rename(_path, _backup(1), ec);
        // If the rename failed the old file is reopened and keeps growing rather than losing
        // records.
        _file = open_append(_path);
        if (!_file) return;
        std::fseek(_file, 0, SEEK_END);
        long at = std::ftell(_file);
        _size = at > 0 ? static_cast<std::uintmax_t>(at) : 0;
    }

    fs::path _path;
    // Reaching the limit counts as exceeding it: with a limit of 100 and 95 bytes in the file, a
    // 5-byte record causes a rotation first.
    std::uintmax_t _limit;
    std::FILE* _file = nullptr;
    // Bytes in the current file, kept here so that a write needs no file system query.
    std::uintmax_t _size = 0;
};

struct LogState {
    // Guards loggers, file and level. The two fan-out sinks have their own locks, and limit is
    // atomic, so those are used without it.
    std::mutex mutex;
    // Every logger writes into `root`; the spider logger also into `spider`. Set-up and
    // tear-down only refill `root`, so handlers attached to `spider` stay.
    std::shared_ptr<spdlog::sinks::dist_sink_mt> root =
        std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::shared_ptr<spdlog::sinks::dist_sink_mt> spider =
        std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    std::shared_ptr<RotatingFileSink> file;
    spdlog::level::level_enum level = spdlog::level::info;
    std::atomic<std::uintmax_t> limit{default_log_size_limit};
};

// Never destroyed: loggers kept in other modules' statics may log during exit.
LogState& state() {
    static LogState* s = new LogState;
    return *s;
}

std::string demangle(const char* name) {
#if defined(__GNUG__)
    int status = 0;
    char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    // A name that cannot be demangled is used raw.
    std::string result = (status == 0 && plain) ? plain : name;
    std::free(plain);
#else
    std::string result = name;
#endif
    for (std::string noise : {"__cxx11::", "__1::"}) {
        for (size_t at; (at = result.find(noise)) != std::string::npos;)
            result.erase(at, noise.size());
    }
    // throw_with_nested wraps the thrown type; name the type the code threw.
    for (std::string wrapper : {"std::_Nested_exception<", "std::__nested<"}) {
        // For example, "std::_Nested_exception<std::runtime_error>" becomes "std::runtime_error":
        // the prefix and the final '>' are cut.
        if (result.rfind(wrapper, 0) == 0 && result.back() == '>')
            result = result.substr(wrapper.size(), result.size() - wrapper.size() - 1);
    }
    return result;
}

}  // namespace

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
    LogState& s = state();
    // Held over both lookup and insertion, so two threads asking for a new name receive the same
    // logger.
    std::lock_guard lock(s.mutex);
    auto found = s.loggers.find(name);
    if (found != s.loggers.end()) return found->second;
    std::vector<spdlog::sink_ptr> sinks{s.root};
    if (name == "spider") sinks.push_back(s.spider);
    auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    // A logger created after set-up starts with the configured level; existing ones are updated by
    // setup_logging.
    logger->set_level(s.level);
    s.loggers.emplace(name, logger);
    return logger;
}

void setup_logging() {
    LogState& s = state();
    // Built before any shared state changes. If opening the file throws, the earlier sink stays
    // installed and keeps working.
    auto sink = std::make_shared<RotatingFileSink>(config().log_file(), s.limit.load());
    sink->set_formatter(file_formatter());
    std::shared_ptr<RotatingFileSink> old;
    {
        std::lock_guard lock(s.mutex);
        old = std::move(s.file);
        s.file = sink;
        s.root->set_sinks({sink});
        s.level = level_from_name(config().log_level);
        for (auto& [name, logger] : s.loggers) logger->set_level(s.level);
    }
    // Closed only after root has stopped pointing to it, and outside the lock, so get_logger does
    // not wait for the file to close.
    if (old) old->close();
    // Installed after the lock is released, because the hook calls get_logger, which takes the
    // same non-recursive mutex. The new sink is already in place, so the warnings reach the file.
    set_config_warning_hook(
        [](std::chrono::system_clock::time_point when, const std::string& text) {
            get_logger("config")->log(when, spdlog::source_loc{}, spdlog::level::warn, text);
        });
}

void close_logging() {
    set_config_warning_hook(nullptr);
    LogState& s = state();
    std::shared_ptr<RotatingFileSink> old;
    {
        std::lock_guard lock(s.mutex);
        old = std::move(s.file);
        // Loggers stay registered with an empty root, so a later setup_logging reconnects them.
        s.root->set_sinks({});
    }
    if (old) old->close();
}

void attach_spider_sink(spdlog::sink_ptr sink) { state().spider->add_sink(std::move(sink)); }

void detach_spider_sink(const spdlog::sink_ptr& sink) { state().spider->remove_sink(sink); }

void set_log_size_limit_for_testing(std::uintmax_t bytes) { state().limit.store(bytes); }

// Walks the chain from the outermost failure inward, rethrowing each one to learn its type. A null
// pointer gives an empty string. A std::runtime_error "save" around a std::logic_error "bad" gives
// "std::runtime_error: save" and, on the next line, "  caused by: std::logic_error: bad".
std::string describe_failure(std::exception_ptr failure) {
    std::string trace;
    for (int depth = 0; failure; ++depth) {
        std::exception_ptr cause;
        std::string line;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            line = demangle(typeid(e).name()) + ": " + e.what();
            try {
                // Does nothing when e carries no nested exception; cause then stays null and the
                // loop ends.
                std::rethrow_if_nested(e);
            } catch (...) {
                cause = std::current_exception();
            }
        } catch (...) {
#if defined(__GNUG__)
            // For a thrown value that is not a std::exception only the type can be named, and the
            // chain stops here.
            const std::type_info* type = abi::__cxa_current_exception_type();
            line = type ? demangle(type->name()) : std::string("unknown failure");
#else
            line = "unknown failure";
#endif
        }
        if (depth > 0) trace += "\n  caused by: ";
        trace += line;
        failure = cause;
    }
    return trace;
}

void log_exception(spdlog::logger& logger, std::string_view message, std::exception_ptr failure) {
    std::string text(message);
    // One record, so the trace lines follow their ERROR line even with many writers.
    if (failure) text += "\n" + describe_failure(failure);
    // Passed as plain text and not as a format string, so braces in an exception message are kept
    // as they are.
    logger.log(spdlog::source_loc{}, spdlog::level::err, text);
}
