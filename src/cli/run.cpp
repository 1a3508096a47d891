/*
 * Parses an argument list, runs the command it names without a window and returns the exit status,
 * or returns nothing when the window should open. Usage errors, the version and help are answered
 * before the settings are read. A real command then gets its application object, configuration,
 * log and signal watch, in that order, before dispatch hands it over. Exceptions from a command
 * end here as a status, and background workers get a limited time to finish before the return.
 */
#include "cli/run.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <cstdio>
#include <memory>

#include "cli/terminal.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/workers.h"

namespace {

void print_usage_error(const UsageError& e) {
    std::string text = "quillbrook: " + std::string(e.what()) + "\n";
    // The error's command must be empty or a name find_command knows, because its result is
    // dereferenced.
    if (e.command.empty())
        text += "用法: quillbrook [--page PAGE] | quillbrook COMMAND [选项...]\n";
    else
        text += usage_line(*find_command(e.command)) + "\n";
    text += e.command.empty() ? "详见 quillbrook --help\n"
                              : "详见 quillbrook " + e.command + " --help\n";
    std::fputs(text.c_str(), stderr);
}

// The toolkit's own messages go to the log, not between the command's lines.
void toolkit_message(QtMsgType type, const QMessageLogContext&, const QString& text) {
    const auto logger = get_logger("qt");
    // Critical and fatal messages take the warn branch as well; Qt aborts by itself after a fatal
    // one.
    if (type == QtDebugMsg || type == QtInfoMsg)
        logger->debug("{}", text.toStdString());
    else
        logger->warn("{}", text.toStdString());
}

// The command's own application object: no window ever, and the fonts an export's PDF needs.
std::unique_ptr<QCoreApplication> make_application(const std::string& command) {
    // Static because Qt refers to argc and argv for as long as the application object lives.
    static char name[] = "quillbrook";
    static char platform_option[] = "-platform";
    static char platform[] = "offscreen";
    static char* argv[] = {name, platform_option, platform, nullptr};
    static int argc = 3;
    if (command == "export") return std::make_unique<QGuiApplication>(argc, argv);
    static int core_argc = 1;
    return std::make_unique<QCoreApplication>(core_argc, argv);
}

std::string quoted_command_line(const std::vector<std::string>& args) {
    std::string text = "quillbrook";
    // For the log: the arguments search and a b are shown as quillbrook search "a b".
    for (const std::string& a : args)
        text += a.find_first_of(" \t\"'") == std::string::npos ? " " + a : " \"" + a + "\"";
    return text;
}

int dispatch(CommandContext& context) {
    const std::string& command = context.parsed.command;
    if (command == "export") return run_export_command(context);
    if (command == "search") return run_search_command(context);
    if (command == "stats") return run_stats_command(context);
    if (command == "groups") return run_groups_command(context);
    // Whatever is not matched above runs as an update, so a new command needs its own line before
    // this one.
    return run_update_command(context);
}

}  // namespace

std::optional<int> run_command_line(const std::vector<std::string>& args, const CommandEnv& env,
                                    std::string* first_page) {
    ParsedCommand parsed;
    try {
        parsed = parse_arguments(args);
    } catch (const UsageError& e) {
        print_usage_error(e);
        return kUsageStatus;
    }
    if (parsed.version) {
        std::printf("quillbrook %s\n", QB_VERSION);
        return 0;
    }
    if (parsed.help) {
        const std::string text = command_help(parsed.command);
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    if (parsed.command.empty()) {
        if (first_page) *first_page = parsed.value("--page");
        return std::nullopt;
    }

    qInstallMessageHandler(toolkit_message);
    const auto application = make_application(parsed.command);
    QCoreApplication::setApplicationName(QStringLiteral("quillbrook"));
    try {
        new_config(env.config);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quillbrook: 无法读取设置: %s\n", e.what());
        return 1;
    }
    try {
        setup_logging();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quillbrook: 无法打开日志文件 %s: %s\n",
                     config().log_file().string().c_str(), e.what());
        return 1;
    }
    auto logger = get_logger("cli");
    logger->info("命令行: {}", quoted_command_line(args));

    Terminal terminal;
    // Made after the application object and so destroyed before it, as the socket notifier needs
    // Qt's event handling. It stands outside the try block so that the stop can still be read
    // after a command has thrown.
    StopSignals stop;
    CommandContext context{parsed, env, terminal, stop};
    int status = 1;
    try {
        status = dispatch(context);
    } catch (const UsageError& e) {
        // print_usage_error writes to stderr directly, so the progress line has to be cleared by
        // hand first.
        terminal.end_progress();
        print_usage_error(e);
        status = kUsageStatus;
    } catch (const std::exception& e) {
        terminal.end_progress();
        log_exception(*logger, "命令 " + parsed.command + " 失败");
        terminal.say("quillbrook " + parsed.command + ": " + e.what());
        status = 1;
    } catch (...) {
        terminal.end_progress();
        log_exception(*logger, "命令 " + parsed.command + " 失败");
        terminal.say("quillbrook " + parsed.command + ": 未知错误");
        status = 1;
    }
    // A stop replaces only a success: after SIGINT (2) a status of 0 becomes 130, while a failure
    // keeps its own status.
    if (stop.stopped() && status == 0) status = stop.exit_status();
    if (!wait_for_workers(std::chrono::seconds(10))) logger->warn("后台线程未能及时结束");
    logger->info("命令 {} 结束, 退出码 {}", parsed.command, status);
    return status;
}
