#pragma once

#include <QDateTime>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cli/command_line.h"
#include "core/config.h"
#include "jobs/update_job.h"

class Terminal;
class StopSignals;

// What a command runs with. The program passes the defaults; the tests' harness points the
// home directory, the application directory and the port elsewhere.
struct CommandEnv {
    ConfigOptions config;
    // Runs once the command may use the archive, before its work (tests hold it there).
    std::function<void()> on_archive_ready;
    // How an update captures a group (tests); empty: the browser's unattended session.
    GroupCapture update_capture;
    // Opens the window on `page` when nothing runs that could show it (a click on a
    // notification); empty: the program itself, started apart.
    std::function<void(const std::string& page)> open_window;
};

struct CommandContext {
    const ParsedCommand& parsed;
    const CommandEnv& env;
    Terminal& terminal;
    StopSignals& stop;
};

int run_export_command(CommandContext& context);
int run_search_command(CommandContext& context);
int run_stats_command(CommandContext& context);
int run_groups_command(CommandContext& context);
int run_update_command(CommandContext& context);

// An export's range from --from and --to: a month (YYYY-MM) stands for its first or last day,
// a day (YYYY-MM-DD) for itself; 00:00:00 CST of the first day to 23:59:59 CST of the last.
// Throws UsageError for text that is neither.
struct DateBound {
    QDateTime instant;
    bool month = false;
};
DateBound parse_date_bound(const std::string& command, const std::string& option,
                           const std::string& text, bool end);

// --format's list ("md,docx"); throws UsageError for an empty list or an unknown name.
ExportFormats parse_formats(const std::string& command, const std::string& text);

// Moves a finished export folder into `parent` under the first free name of "{base}",
// "{base} (2)", ...; never over anything there. Returns where it went. Throws
// std::filesystem::filesystem_error.
std::filesystem::path move_into_place(const std::filesystem::path& folder,
                                      const std::filesystem::path& parent, const std::string& base);
