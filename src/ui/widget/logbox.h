#pragma once

#include <QFont>
#include <QPlainTextEdit>
#include <QString>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "core/safe_queue.h"

// One log record as the logging thread handed it over; formatted later on the UI thread.
struct LogRecord {
    std::chrono::system_clock::time_point time;
    spdlog::level::level_enum level = spdlog::level::info;
    std::string message;  // a caught failure's trace follows the text on its own lines
};

using LogQueue = SafeQueue<LogRecord>;

// The log view's line: "HH:MM:SS - LEVEL - message" (local time, level padded to five
// characters), ending with a line break.
QString format_log_line(const LogRecord& record);

// A log handler that only puts each record on its queue: no formatting and no waiting on the
// logging thread.
class QueueHandler : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit QueueHandler(std::shared_ptr<LogQueue> queue);

    // The handler's emit (Qt keeps that name for a macro).
    void emit_record(LogRecord record);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    std::shared_ptr<LogQueue> _queue;
};

// A multi-line log view the user cannot type into; it keeps every line until cleared.
class CTkLogBox : public QPlainTextEdit {
    Q_OBJECT
public:
    CTkLogBox(QWidget* parent, const QFont& font);

    // Appends `message` at the end and scrolls so the end is visible.
    void write(const QString& message);
    void clear();
};
