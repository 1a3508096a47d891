#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

// One logger per module, named after it ("spider", "repository", ...). Every record reaches
// the root file sink that setup_logging() installs; debug records are dropped everywhere.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// Opens config().log_file() as the rotating root sink (replacing any earlier one).
void setup_logging();
// Closes and detaches the root sink, releasing the log file.
void close_logging();

// The download page's own handler: receives the spider logger's records, and only those.
// Set-up and tear-down of the root sink leave it in place.
void attach_spider_sink(spdlog::sink_ptr sink);
void detach_spider_sink(const spdlog::sink_ptr& sink);

// Logs `message` at ERROR followed by the failure's trace: its type, text and nested causes.
void log_exception(spdlog::logger& logger, std::string_view message,
                   std::exception_ptr failure = std::current_exception());
