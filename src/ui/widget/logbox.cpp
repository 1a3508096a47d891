/*
 * Carries log records from the threads that log to a text view. QueueHandler, a spdlog sink,
 * copies each message into a LogRecord and queues it; format_log_line turns a record into a line
 * of text, and CTkLogBox appends such text and scrolls to it.
 */
#include "ui/widget/logbox.h"

#include <QScrollBar>
#include <QTextCursor>

#include <ctime>

namespace {

QString level_text(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return QStringLiteral("DEBUG");
        case spdlog::level::info:
            return QStringLiteral("INFO ");
        case spdlog::level::warn:
            return QStringLiteral("WARNING");
        case spdlog::level::err:
            return QStringLiteral("ERROR");
        case spdlog::level::critical:
            return QStringLiteral("CRITICAL");
        default:
            return QStringLiteral("NOTSET");
    }
}

}  // namespace

QString format_log_line(const LogRecord& record) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(record.time);
    std::tm local{};
#if defined(_WIN32)
    // The Windows function takes its arguments in the opposite order to localtime_r; both fill the
    // caller's own struct instead of a shared static one.
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char clock[16];
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    // An info record "done" at five past nine gives "09:05:00 - INFO  - done". WARNING and
    // CRITICAL are longer than the padding and shift the message to the right.
    return QString::fromLatin1(clock) + QStringLiteral(" - ") + level_text(record.level) +
           QStringLiteral(" - ") + QString::fromStdString(record.message) + QLatin1Char('\n');
}

QueueHandler::QueueHandler(std::shared_ptr<LogQueue> queue) : _queue(std::move(queue)) {
    set_level(spdlog::level::trace);
}

void QueueHandler::emit_record(LogRecord record) { _queue->put(std::move(record)); }

void QueueHandler::sink_it_(const spdlog::details::log_msg& msg) {
    // The payload is a view into spdlog's buffer, valid just for this call, so the queue needs its
    // own copy.
    emit_record({msg.time, msg.level, std::string(msg.payload.data(), msg.payload.size())});
}

CTkLogBox::CTkLogBox(QWidget* parent, const QFont& font) : QPlainTextEdit(parent) {
    setFont(font);
    // Read-only rather than disabled: the text stays legible, selectable and scrollable.
    setReadOnly(true);
    // Otherwise every write would add to the undo history of a log that keeps growing.
    setUndoRedoEnabled(false);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
}

void CTkLogBox::write(const QString& message) {
    // A separate cursor leaves the view's own cursor and selection alone; read-only mode stops the
    // user's typing, not edits made through the document.
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(message);
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void CTkLogBox::clear() { QPlainTextEdit::clear(); }
