#pragma once

#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/schemas.h"

// Date-time values "with an optional zone" are QDateTime:
//  - timeSpec Qt::LocalTime stands for a value without zone (a bare clock value, as
//    QDateTime::fromString gives for text without offset). Such a value is read as a UTC clock
//    value, never in the computer's zone: a local clock value in a daylight-saving gap does
//    not exist (Qt calls it invalid), and its meaning would change with the machine;
//  - Qt::UTC, Qt::OffsetFromUTC or Qt::TimeZone carry that zone.
// QDateTime keeps milliseconds, not microseconds: sub-millisecond parts do not exist here.

// dt itself when it carries a zone; a value without zone as the same clock value in UTC.
// Invalid when dt's date or time is.
QDateTime with_zone(const QDateTime& dt);

// The zone in which the archive stores every date.
QTimeZone UTC();
// "Asia/Shanghai" from the system's time-zone database: everything shown or written uses it.
QTimeZone CST();

// Day 1, 00:00:00.000 of the month after dt's month, in the zone dt carries (UTC for a value
// without zone). An invalid dt gives an invalid result.
QDateTime start_of_next_month(const QDateTime& dt);
// dt moved to the last day of its month at 23:59:59, milliseconds kept, zone kept (UTC for a
// value without zone).
QDateTime end_of_month(const QDateTime& dt);

// The computer's local time now as "yyyy-MM-dd_HH-mm-ss" (names of bulk export folders).
std::string current_datetime_str_2();

// The four formats read dt's clock value as UTC, whatever zone dt carries (the zone is
// replaced, not converted from), and write it in CST. An invalid dt gives "".
std::string format_datetime(const QDateTime& dt);    // "yyyy-MM-dd HH:mm"
std::string format_datetime_2(const QDateTime& dt);  // "yyyy-MM-dd_HH-mm-ss"
std::string format_datetime_3(const QDateTime& dt);  // "yyyy-MM-dd"
std::string format_datetime_4(const QDateTime& dt);  // "yyyy-MM"

// The web app's inline <e .../> elements replaced by their percent-decoded titles.
std::string format_topic_text(std::string_view text);
QString format_topic_text(const QString& text);
// The same text, and its web links' places in it with their percent-decoded addresses.
std::string format_topic_text(std::string_view text, std::vector<TextLink>& links);

// Percent-decoding of a title: "%XX" is one byte, the bytes are read as UTF-8 with every
// invalid sequence replaced by U+FFFD; anything else (a lone "%", "+") stays.
std::string percent_decode(std::string_view text);

// The longest name that safe_file_name gives, in bytes: a file system allows 255, and the
// writers add an extension and a temporary suffix (".pdf.<pid>-<n>.part") beside it.
inline constexpr std::size_t kMaxSafeNameBytes = 200;

// One name (UTF-8) made into one file or folder name that means the same on every platform
// and never leads out of its folder:
//  - "/", "\", ":", "*", "?", '"', "<", ">", "|", control characters and bytes that are no
//    UTF-8 become "_"; so does a leading or trailing dot or blank (Windows drops trailing
//    ones, a leading dot hides a file), and the empty name is "_";
//  - a Windows device name (CON, nul.txt, com1.log, ...) gets "_" in front, in any case;
//  - a name longer than kMaxSafeNameBytes is cut on a character boundary.
// A name that had to change ends in "~" and eight hex digits of a hash of the original, so
// two different names never become one ("a/b" and "a\b" stay apart). A name that needs no
// change, letter case included, comes back as it is.
std::string safe_file_name(std::string_view name);

// Paths of the built-in resources of the application directory; nothing is opened.
std::filesystem::path open_builtin_font(const std::string& name);
std::filesystem::path builtin_image_path(const std::string& name);
std::filesystem::path not_found_image_path();

// Opens the picture in the system's viewer and waits for the launcher to return.
// Never throws: a missing file or a failure is only logged (logger "utils").
void explore_image(const std::filesystem::path& image_path);

// Opens the directory itself in the system's file manager without waiting.
// Throws std::runtime_error when the file manager cannot be started.
void reveal_dir(const std::filesystem::path& path);

// Opens an http, https or file address in the system's default web browser without waiting.
// Throws std::invalid_argument for any other address and std::runtime_error when the browser
// cannot be started.
void open_in_browser(const std::string& url);

// Names the calling thread for debuggers and `top` (at most 15 bytes show).
void name_this_thread(const char* name);
