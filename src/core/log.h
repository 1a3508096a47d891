#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

// One logger per module, named after it ("spider", "repository", ...). Every record reaches
// the root file sink that setup_logging() installs; debug records are dropped everywhere.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// Opens config().log_file() as the rotating root sink (replacing any earlier one), and from
// then on writes config's warnings (those kept from before included, with their own time).
void setup_logging();
// Closes and detaches the root sink, releasing the log file.
void close_logging();

// The download page's own handler: receives the spider logger's records, and only those.
// Set-up and tear-down of the root sink leave it in place.
void attach_spider_sink(spdlog::sink_ptr sink);
void detach_spider_sink(const spdlog::sink_ptr& sink);

// The failure's trace as written after an ERROR line: type and text, then each nested cause.
std::string describe_failure(std::exception_ptr failure);

// Size limit of app.log for the sinks that later setup_logging() calls open. Tests only.
void set_log_size_limit_for_testing(std::uintmax_t bytes);
inline constexpr std::uintmax_t default_log_size_limit = 104857600;

// Logs `message` at ERROR followed by the failure's trace: its type, text and nested causes.
void log_exception(spdlog::logger& logger, std::string_view message,
                   std::exception_ptr failure = std::current_exception());
