// Runs the program's command line in a process of its own for the command tests, with the home
// directory, application directory and database port given first (the program itself takes
// them from the system):
//   qb_cli_harness --home H --app-dir A --db-port P [--pause] [--capture SPEC] -- ARGS...
// --pause        once the command may use the archive, writes "HARNESS READY" on standard
//                error and waits for a line (or the end) on standard input, answering the
//                requests of other runs meanwhile;
// --capture SPEC captures the saved groups in order as SPEC says, one item per group:
//                "A/U" (A new, U changed topics), "login" (the login has expired) or "fail";
// A click on a notification that would open the window writes "HARNESS OPEN <page>" on
// standard output instead.
#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/run.h"
#include "fake_update_capture.h"

int main(int argc, char** argv) {
    CommandEnv env;
    std::vector<std::string> args;
    bool pause = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--") {
            args.assign(argv + i + 1, argv + argc);
            break;
        } else if (a == "--home") {
            env.config.home_dir = value;
            ++i;
        } else if (a == "--app-dir") {
            env.config.app_dir = value;
            ++i;
        } else if (a == "--db-port") {
            env.config.db_port = std::stoi(value);
            ++i;
        } else if (a == "--capture") {
            env.update_capture = fake_update_capture(value);
            ++i;
        } else if (a == "--pause") {
            pause = true;
        } else {
            std::fprintf(stderr, "unknown harness option %s\n", a.c_str());
            return 3;
        }
    }
    if (pause) {
        env.on_archive_ready = [] {
            std::fputs("HARNESS READY\n", stderr);
            std::fflush(stderr);
            QEventLoop loop;
            QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
            QObject::connect(&input, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
            loop.exec();
        };
    }
    env.open_window = [](const std::string& page) {
        std::printf("HARNESS OPEN %s\n", page.c_str());
        std::fflush(stdout);
    };
    std::string page;
    const std::optional<int> status = run_command_line(args, env, &page);
    if (!status) {
        std::printf("HARNESS WINDOW %s\n", page.c_str());
        return 0;
    }
    return *status;
}
